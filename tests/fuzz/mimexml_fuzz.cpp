// libFuzzer target for the header-to-XML writer: arbitrary header text is
// parsed into a MIME node and written as its "header" and "mime_message"
// elements; the XML written must parse again. Build and run with
//   tools/fuzz.sh mimexml 60
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"
#include "mime/MimeMessage2.h"

#include <cstdint>
#include <cstdlib>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 100000) return 0;
    LogNull log;
    MimeMessage2 m;
    m.header().parseMimeHeaderN(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size),
                                log, false);
    m.parseContentFields();
    m.setBodyRaw(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    StringBuffer header;
    m.headerToXml(header, log);
    StringBuffer xml;
    m.toXml(xml, log);
    if (xml.getSize() != 0) {
        TreeNode* root = TreeNode::parseXmlSb(xml, &log, false);
        if (root == nullptr) std::abort();
        root->deleteTree();
    }
    return 0;
}
