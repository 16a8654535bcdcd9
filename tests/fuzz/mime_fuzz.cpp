// libFuzzer target for the MIME reader: header parsing with its line-end
// repairs and code-page detection, the boundary search, the body decoders,
// content-field parameters (a related part's start, values ending in a
// backslash moved last or found before another), address lists and the
// HTML charset scan; then every parsed header is written back. A text
// handed over for good (read in place and given back as it is read) must
// give the same tree as one the reader leaves alone. Build and run with
//   tools/fuzz.sh mime 60
// The first byte picks the options; the rest is the message. Any crash, leak
// or undefined behaviour is a finding and becomes a named fixture in
// tests/data/mime/mime/.
#include "charset/_tsCharset.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "mime/HtmlHelp.h"
#include "mime/MimeMessage2.h"
#include "mime/address/Rfc822Address.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaro;

namespace {

void visit(MimeMessage2& m, LogNull& log, int depth) {
    StringBuffer out;
    m.assembleHeader(out, log, false);
    ExtPtrArray list;
    list.setOwnsItems(true);
    m.getAddressList("to", list);
    for (int32_t i = 0; i < list.getSize(); ++i) {
        auto* a = static_cast<Rfc822Address*>(list.elementAt(i));
        StringBuffer h, d;
        a->appendHeaderForm(h);
        a->appendDisplayForm(d);
    }
    StringBuffer type, start;
    if (m.getHeaderFieldDecoded("content-type", type)) {
        (void)readRelatedStart(type.getString(), start);
        std::string moved;
        (void)backslashParamsLast(std::string_view(type.getString(), type.getSize()), moved);
        (void)backslashValueBeforeAnother(type.getString());
    }
    if (StringBuffer(m.getContentTypeText()).equals("text/html")) {
        StringBuffer html, cs;
        html.appendDb(m.getBodyBuffer());
        HtmlHelp::getCharset(html, cs);
        HtmlHelp::removeMetaContentType(html);
        HtmlHelp::setMetaCharset(html, "utf-8");
    }
    if (depth == 0) m.stripNamePaths();
    for (int32_t i = 0; i < m.getNumParts(); ++i)
        visit(*m.getPart(i), log, depth + 1);
}

bool sameBytes(const DataBuffer& a, const DataBuffer& b) {
    return a.getSize() == b.getSize() &&
           (a.getSize() == 0 || std::memcmp(a.getData(), b.getData(), a.getSize()) == 0);
}

bool sameTree(MimeMessage2& a, MimeMessage2& b, LogNull& log) {
    StringBuffer ha, hb, ta, tb;
    a.assembleHeader(ha, log, false);
    b.assembleHeader(hb, log, false);
    a.getContentType(ta);
    b.getContentType(tb);
    if (!ha.equalsSb(hb) || !ta.equalsSb(tb) || !sameBytes(a.getBodyBuffer(), b.getBodyBuffer()) ||
        !sameBytes(a.getRawBytes(), b.getRawBytes()) || a.getNumParts() != b.getNumParts())
        return false;
    for (int32_t i = 0; i < a.getNumParts(); ++i)
        if (!sameTree(*a.getPart(i), *b.getPart(i), log)) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    LogNull log;
    MimeMessage2 m;
    const bool loaded =
        m.LoadMimeComplete2(reinterpret_cast<const char*>(data + 1), uint32_t(size - 1),
                            (mode & 1) != 0, log, (mode & 2) != 0, (mode & 4) != 0);
    if ((mode & 1) != 0) {
        std::string given(reinterpret_cast<const char*>(data + 1), size - 1);
        MimeMessage2 consumed;
        // The consuming reader must fail exactly where the copying one does.
        const bool consumedOk = consumed.loadMimeConsuming(given.data(), uint32_t(given.size()),
                                                           log, (mode & 2) != 0, (mode & 4) != 0);
        if (consumedOk != loaded || !sameTree(m, consumed, log)) std::abort();
    }
    visit(m, log, 0);
    m.decodeUuencodedBody();
    return 0;
}
