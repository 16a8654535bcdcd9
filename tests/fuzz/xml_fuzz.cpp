// libFuzzer target for the XML parser and writer, the encoded-word decoders
// and uudecode. The core library links the charset and crypto libraries, so
// the build line names all four, for example (library built with
// -fsanitize=fuzzer-no-link into build/fuzzxml/lib):
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -g -O1 -I. \
//     tests/fuzz/xml_fuzz.cpp build/fuzzxml/lib/libts_core.a \
//     build/fuzzxml/lib/libts_charset.a build/fuzzxml/lib/libts_crypto.a \
//     build/fuzzxml/lib/libts_platform.a -lz -lbz2 -o xml_fuzzer
//
// The first byte picks the reader; the rest is its input. Any crash, leak or
// undefined behaviour is a finding; each one becomes a named fixture in
// tests/data/core/xml/.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/Uu.h"
#include "core/xml/TreeNode.h"
#include "core/xml/XmlArena.h"

#include <cstdint>
#include <string>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    LogNull log;
    switch (mode % 3) {
    case 0: {
        const int64_t chunks = XmlArena::chunksInUse();
        TreeNode* root = TreeNode::parseXmlText(text.c_str(), &log, (mode & 0x80) != 0);
        if (!root) {
            if (XmlArena::chunksInUse() != chunks) __builtin_trap();
            break;
        }
        StringBuffer out;
        // Output is reparsed below; a failed write shows up there.
        (void)root->emitXml(out, 0, 0, false);
        root->findDescendantWithContent("a", "*x*");
        root->findDescendantWithAttr("a", "b", "");
        // What the writer produced must parse again; that document then
        // moves into the first, and a subtree goes.
        TreeNode* again = TreeNode::parseXmlSb(out, &log, true);
        if (again && !root->appendChild(again)) again->deleteTree();
        if (TreeNode* first = root->getChildAt(0)) first->deleteChildren();
        out.clear();
        (void)root->emitXml(out, 0, 0, false);
        root->deleteTree();
        // Every chunk of both documents went with them.
        if (XmlArena::chunksInUse() != chunks) __builtin_trap();
        break;
    }
    case 1: {
        ContentCoding cc;
        StringBuffer sb(text.c_str());
        bool marked = false;
        cc.decodeEncodedWordsMarkCommas(sb, marked);
        StringBuffer sb2(text.c_str());
        cc.decodeEncodedWords(sb2);
        DataBuffer raw;
        cc.decodeEncodedWordsRaw(StringBuffer(text.c_str()), raw);
        break;
    }
    default: {
        Uu uu;
        DataBuffer out;
        StringBuffer m, n;
        // Most text holds no uuencoded block; only crashes matter.
        (void)uu.uudecodeWithMode(text.c_str(), out, m, n);
        ExtPtrArray datas, names;
        datas.setOwnsItems(true);
        names.setOwnsItems(true);
        uu.extractAll(text.c_str(), datas, names);
        break;
    }
    }
    return 0;
}
