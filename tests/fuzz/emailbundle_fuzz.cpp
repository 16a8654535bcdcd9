// libFuzzer target for the e-mail bundle's XML loading: the text is read as
// a bundle file (XML parse, "mime_message" elements to MIME trees, e-mails),
// then written back as XML and that text loaded again. Build and run with
//   tools/fuzz.sh emailbundle 60
// Any crash, leak or undefined behaviour is a finding, and so is a second
// load that fails where the first worked.
#include "core/text/StringBuffer.h"
#include "mail/ClsEmailBundle.h"

#include <cstdint>
#include <cstdlib>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    StringBuffer text(data, static_cast<int32_t>(size), 0);
    ClsEmailBundle bundle;
    // A text cut short fails but keeps what it held: that goes round too.
    if (!bundle.loadXmlSb(text) && bundle.get_MessageCount() == 0) return 0;
    StringBuffer xml;
    bundle.getXmlSb(xml);
    ClsEmailBundle again;
    if (!again.loadXmlSb(xml)) std::abort();
    // What we wrote holds no more entries than were loaded.
    if (again.get_MessageCount() > bundle.get_MessageCount()) std::abort();
    return 0;
}
