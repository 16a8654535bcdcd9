// Rendering an e-mail tree as MIME text, into a buffer or streamed to an
// output part by part.
#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "core/output/Output.h"
#include "core/text/ContentCoding.h"
#include "mail/email/AddressIdna.h"
#include "mail/email/Email2.h"
#include "mime/HtmlHelp.h"
#include "mime/MimeHeader.h"
#include "mime/MimeScan.h"

#include <cstring>
#include <functional>
#include <memory>

namespace tessaro {

namespace {

const char* const kPreamble = "This is a multi-part message in MIME format.\r\n\r\n";

// What bytes sent as they are would lose on the way: a NUL, a CR or LF that
// is no CRLF, or a line longer than a server takes; under 7bit an 8-bit byte.
// 'binary' is set when a line-based encoding could not carry them either,
// 'longLine' when a line is longer than a server takes.
bool unsafeAsIs(const DataBuffer& b, bool sevenBit, bool& binary, bool& longLine) {
    const unsigned char* p = b.getData();
    const size_t n = b.getSize();
    size_t lineLen = 0;
    bool unsafe = false;
    binary = false;
    longLine = false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n') {
            ++i;
            lineLen = 0;
            continue;
        }
        if (c == 0 || c == '\r' || c == '\n') {
            binary = true;
            return true;
        }
        if (++lineLen > 998) longLine = true;
        if (longLine || (sevenBit && c >= 0x80)) unsafe = true;
    }
    return unsafe;
}

// Names the field of the first header line longer than a server takes.
void noteLongHeaderLine(const StringBuffer& head, StringBuffer& why) {
    const char* p = head.getString();
    const size_t n = static_cast<size_t>(head.getSize());
    size_t field = 0;
    for (size_t start = 0; start < n;) {
        const char* eol = static_cast<const char*>(std::memchr(p + start, '\n', n - start));
        size_t end = eol ? static_cast<size_t>(eol - p) : n;
        const size_t len = end - start - (end > start && p[end - 1] == '\r' ? 1 : 0);
        if (p[start] != ' ' && p[start] != '\t') field = start;
        if (len > 998) {
            const char* colon = static_cast<const char*>(std::memchr(p + field, ':', end - field));
            why.setString("the ");
            why.appendN(p + field, static_cast<int32_t>(colon ? colon - (p + field) : 0));
            why.append(" field has a line longer than 998 bytes where its form allows no fold");
            return;
        }
        start = end + 1;
    }
}

} // namespace

// The charset a part's header values are encoded in: the root's, else the
// part's own below the root, else the charset of the root's HTML or plain
// text; an attachment's own charset wins.
void Email2::headerCharset(Email2& root, int32_t depth, _tsCharset& hc, LogBase& log,
                           bool verbose) {
    hc.copyFrom(root.cf().charset);
    if (depth > 0) {
        if (hc.getCodePage() == 0) hc.copyFrom(cf().charset);
    } else if (hc.getCodePage() == 0) {
        Email2* h = root.findHtmlPart();
        if (h && h->cf().charset.getCodePage() != 0) {
            hc.copyFrom(h->cf().charset);
        } else if (Email2* p = root.findPlainPart()) {
            hc.copyFrom(p->cf().charset);
        }
    }
    if (hc.getCodePage() == 0 && mf().fallbackCharsetName.getSize())
        hc.setByName(mf().fallbackCharsetName.getString());
    if (isAttachment_A(false, log, verbose) && cf().charset.getCodePage() != 0)
        hc.copyFrom(cf().charset);
    // Header lines are ASCII text: a charset of two- or four-byte units
    // cannot carry them, its header text goes in UTF-8 words.
    if (codeUnitWidth(hc.getCodePage()) != 1) hc.setByCodePage(65001);
}

// An 8-bit text body with no charset is labelled iso-8859-1 (taking the
// bytes for Latin-1 unless they already look like UTF-8); one still holding
// the bytes it came with goes out as it came.
void Email2::labelUnlabelledEightBitText(const _tsCharset& hc) {
    if (!cf().disposition.equalsIgnoreCase("attachment") && !sentBytesHold() &&
        (cf().contentType.getSize() == 0 || hc.getCodePage() == 0) && getNumParts() == 0 &&
        (cf().contentType.getSize() == 0 || cf().contentType.containsIgnoreCase("text/")) &&
        !cbody().is7bit() && !cbody().containsByte(0)) {
        if (!mimescan::hasUtf8Pair(cbody().getData(), cbody().getSize())) {
            DataBuffer conv;
            if (EncodingConvert().convertByNames("iso-8859-1", "utf-8", cbody().getData(),
                                                 cbody().getSize(), conv) &&
                conv.getSize() > 0)
                body().takeFrom(conv);
        }
        _tsCharset latin1;
        latin1.setByCodePage(28591);
        StringBuffer t(cf().contentType.getSize() ? cf().contentType.getString() : "text/plain");
        setContentType(t.getString(), nullptr, nullptr, nullptr, latin1, nullptr, nullptr, nullptr);
        if (cf().transferEncoding.getSize() == 0) setTransferEncoding("quoted-printable");
    }
}

bool Email2::AssembleMime(Email2& root, StringBuffer& out, Output* output, const char* skipPrefix,
                          ProgressMonitor* monitor, LogBase& log, int32_t depth, bool sevenBit,
                          bool contentOnly, bool verbose) {
    BodyStandIns* const standIns = root.m_standIns;
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) ctx = std::make_unique<LogContextExitor>(log, "AssembleMime");
    auto fail = [&](const char* msg) {
        if (verbose) log.LogError(msg);
        return false;
    };
    auto emit = [&](const char* p, size_t n) -> bool {
        if (n == 0) return true;
        if (output == nullptr) return out.appendN(p, static_cast<int32_t>(n));
        return output->writeBytesPM(p, static_cast<uint32_t>(n), 1, monitor, log) == 1;
    };

    // The charset the header values are encoded in.
    _tsCharset hc;
    headerCharset(root, depth, hc, log, verbose);

    labelUnlabelledEightBitText(hc);
    if (cf().contentType.equals("multipart/alternative"))
        removeHeaderField("Content-Transfer-Encoding");

    // A text body goes out in the charset its label names only when all of
    // its text converts there and back unchanged; otherwise it goes out in
    // UTF-8, labelled so, as header values do. The part is put back as it
    // was once written.
    MimeHeader keptHeader;
    _tsCharset keptCharset;
    StringBuffer keptEncoding;
    DataBuffer keptBody;
    bool bodySwapped = false;
    struct OnExit {
        std::function<void()> run;
        ~OnExit() {
            if (run) run();
        }
    } restore;
    // A part still holding the bytes it came with goes out with them.
    if (getNumParts() == 0 && bodyIsConverted() && !sentBytesHold()) {
        DataBuffer probe;
        if (!mimescan::convertFromUtf8Exactly(cf().charset.getCodePage(), cbody().getData(),
                                              cbody().getSize(), probe)) {
            log.LogInfo("The body has characters its charset cannot hold; it goes out in utf-8.");
            log.LogData("charset", cf().charset.getName());
            keptHeader.copyFrom(m_header);
            keptCharset.copyFrom(cf().charset);
            keptEncoding.setSb(cf().transferEncoding);
            restore.run = [&, this] {
                m_header.copyFrom(keptHeader);
                cfw().charset.copyFrom(keptCharset);
                cfw().transferEncoding.setSb(keptEncoding);
                if (bodySwapped) body().takeFrom(keptBody);
            };
            _tsCharset utf8;
            utf8.setByCodePage(65001);
            setCharset(utf8);
            const StringBuffer& te = cf().transferEncoding;
            if (!cbody().is7bit() && (te.getSize() == 0 || te.equalsIgnoreCase("7bit")))
                setTransferEncoding("quoted-printable");
            if (cf().contentType.beginsWithIgnoreCase("text/html")) {
                // The declaration inside the HTML names what is sent.
                StringBuffer html;
                html.appendDb(cbody());
                HtmlHelp::ensureHtmlStructure(html);
                HtmlHelp::removeMetaContentType(html);
                HtmlHelp::setMetaCharset(html, "utf-8");
                keptBody.takeFrom(body());
                bodySwapped = true;
                body().appendSb(html);
            }
        }
    }

    // Bytes that would not arrive as they are go out under a label that
    // carries them.
    MimeHeader plainHeader;
    StringBuffer plainEncoding;
    OnExit restorePlain;
    if (depth == 0) root.m_dataFault.clear();
    StringBuffer why;
    if (const char* label = labelNeeded(log, why, sevenBit)) {
        if (why.getSize() != 0 && root.m_dataFault.getSize() == 0) root.m_dataFault.appendSb(why);
        plainHeader.copyFrom(m_header);
        plainEncoding.setSb(cf().transferEncoding);
        restorePlain.run = [&, this] {
            m_header.copyFrom(plainHeader);
            cfw().transferEncoding.setSb(plainEncoding);
        };
        setTransferEncoding(label);
    }

    // Addresses go out unchanged in meaning, and never through the e-mail's
    // charset: a non-ASCII domain as its A-label, a non-ASCII local part in
    // UTF-8 (it has no other form), which makes the header UTF-8; display
    // names stay encoded words.
    MimeHeader asciiDomains;
    StringBuffer keptUtf8;
    const bool rewritten = depth == 0 && !contentOnly &&
                           AddressIdna::addressFieldsToAscii(m_header, asciiDomains, keptUtf8);
    if (keptUtf8.getSize() != 0) hc.setByCodePage(65001);
    StringBuffer head;
    (rewritten ? asciiDomains : m_header)
        .AssembleMimeHeader(head, skipPrefix, hc, contentOnly, log, verbose);
    if (root.m_dataFault.getSize() == 0) noteLongHeaderLine(head, root.m_dataFault);
    // A part without fields starts with the blank line alone; one more would
    // become its body's first line (a digest's message would lose its header).
    head.append(head.getSize() != 0 ? "\r\n\r\n" : "\r\n");
    if (!emit(head.getString(), head.getSize()))
        return fail("Failed to write MIME header to output.");

    // A signed part read from a message and not edited since goes out as it
    // came: written again, its signature would no longer match.
    if (signedBytesHold()) {
        const DataBuffer& kept = m_signed->bytes;
        if (!emit(reinterpret_cast<const char*>(kept.getData()), kept.getSize()))
            return fail("Failed to write the signed part to output.");
        if (sevenBit && root.m_dataFault.getSize() == 0 && !kept.is7bit())
            root.m_dataFault.setString(
                "the multipart/signed part holds 8-bit bytes, and its parts may not be changed");
        bool binary = false, longLine = false;
        // Bytes plain DATA would change cannot be sent as they are, and
        // encoding them would break the signature.
        (void)unsafeAsIs(kept, false, binary, longLine);
        if ((binary || longLine) && root.m_dataFault.getSize() == 0)
            root.m_dataFault.setString(
                binary ? "the multipart/signed part holds a lone CR or a NUL, and its parts may "
                         "not be changed"
                       : "the multipart/signed part holds a line longer than 998 bytes, and its "
                         "parts may not be changed");
        return true;
    }
    if (getNumParts() > 0) {
        if (!cf().contentType.equals("multipart/report") &&
            !emit(kPreamble, std::strlen(kPreamble)))
            return fail("Failed to write MM to output.");
        // A signed part's bytes may not change: under it 8-bit bytes stay and
        // are named below.
        const bool isSigned = cf().contentType.equalsIgnoreCase("multipart/signed");
        const int32_t partsFrom = out.getSize();
        StringBuffer line;
        for (int32_t i = 0; i < getNumParts(); ++i) {
            Email2* s = getPart(i);
            if (s == nullptr) continue;
            line.setString("--");
            line.appendSb(cf().boundary);
            line.append("\r\n");
            if (!emit(line.getString(), line.getSize()))
                return fail("Failed to write boundary to output.");
            if (!s->AssembleMime(root, out, output, skipPrefix, monitor, log, depth + 1,
                                 sevenBit && !isSigned, false, verbose))
                return false;
            if (!emit("\r\n", 2)) return fail("Failed to write CRLF to output.");
        }
        line.setString("--");
        line.appendSb(cf().boundary);
        line.append("--\r\n");
        if (!emit(line.getString(), line.getSize()))
            return fail("Failed to write final boundary to output.");
        if (sevenBit && isSigned && root.m_dataFault.getSize() == 0 &&
            !bytesAre7bit(out.getString() + partsFrom,
                          static_cast<size_t>(out.getSize() - partsFrom)))
            root.m_dataFault.setString(
                "the multipart/signed part holds 8-bit bytes, and its parts may not be changed");
        if (verbose) log.LogInfo("Success.");
        return true;
    }
    if (standIns != nullptr && output == nullptr && cbody().getSize() >= BodyStandIns::kMinimum &&
        cf().transferEncoding.equalsIgnoreCase("base64") && !bodyIsConverted() &&
        !cf().contentType.containsIgnoreCase("text/html") && !startsWithXHtml(cbody())) {
        unsigned char mark[BodyStandIns::kSize];
        if (standIns->make(static_cast<uint32_t>(standIns->list.size()), mark)) {
            const int32_t at = out.getSize();
            if (!ContentCoding().encodeBase64(mark, sizeof mark, out)) return false;
            standIns->list.push_back({&cbody(), at, out.getSize() - at});
            return true;
        }
    }
    bool ok = getEncodedBody(out, monitor, log, output);
    if (verbose) log.LogDataLong("GetEncodedBodyStatus", ok ? 1 : 0);
    return ok;
}

namespace {

// Each nonce is used once; a small store per thread, filled from the system's
// random source, saves a system call per rendering.
bool drawNonce(unsigned char (&out)[Email2::BodyStandIns::kNonceSize]) {
    constexpr uint32_t kSize = Email2::BodyStandIns::kNonceSize;
    constexpr uint32_t kStore = 32 * kSize;
    thread_local unsigned char store[kStore];
    thread_local uint32_t left = 0;
    if (left < kSize) {
        if (!TessaroRand::osRandomBytes(store, kStore)) return false;
        left = kStore;
    }
    left -= kSize;
    std::memcpy(out, store + left, kSize);
    std::memset(store + left, 0, kSize);
    return true;
}

} // namespace

bool Email2::BodyStandIns::make(uint32_t index, unsigned char (&out)[kSize]) {
    if (!nonceDrawn) nonceDrawn = drawNonce(nonce);
    if (!nonceDrawn) return false;
    std::memcpy(out, kTag, sizeof kTag);
    std::memcpy(out + sizeof kTag, nonce, kNonceSize);
    for (int k = 0; k < 4; ++k)
        out[sizeof kTag + kNonceSize + k] = static_cast<unsigned char>(index >> (8 * k));
    return true;
}

int64_t Email2::BodyStandIns::indexOf(const unsigned char* p, uint32_t n) const {
    if (!nonceDrawn || n != kSize || std::memcmp(p, kTag, sizeof kTag) != 0 ||
        std::memcmp(p + sizeof kTag, nonce, kNonceSize) != 0)
        return -1;
    uint32_t index = 0;
    for (int k = 0; k < 4; ++k)
        index |= static_cast<uint32_t>(p[sizeof kTag + kNonceSize + k]) << (8 * k);
    return index;
}

bool Email2::startsWithXHtml(const DataBuffer& body) {
    const unsigned char* p = body.getData();
    const size_t n = body.getSize();
    size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n'))
        ++i;
    return n - i >= 8 &&
           StringBuffer(reinterpret_cast<const char*>(p + i), 8, 0).equalsIgnoreCase("<x-html>");
}

// Text bodies in a charset other than UTF-8 are converted before encoding.
bool Email2::bodyIsConverted() const {
    const int32_t cp = cf().charset.getCodePage();
    return cf().contentType.beginsWithIgnoreCase("text/") && cp != 0 && cp != 65001;
}

// The transfer encoding the body needs to arrive as it is, or null when its
// own label does.
const char* Email2::labelNeeded(LogBase& log, StringBuffer& why, bool sevenBit) {
    if (getNumParts() != 0 || cbody().getSize() == 0) return nullptr;
    const StringBuffer& te = cf().transferEncoding;
    const bool encoded = te.equalsIgnoreCase("base64") || te.equalsIgnoreCase("quoted-printable");
    const bool nested = composite();
    if (encoded && !nested) return nullptr;
    DataBuffer converted;
    const DataBuffer& sent = outgoingBody(converted, log);
    bool binary = false, longLine = false;
    const bool unsafe =
        unsafeAsIs(sent, sevenBit || encoded || te.equalsIgnoreCase("7bit"), binary, longLine);
    if (!nested) {
        if (!unsafe) return nullptr;
        const bool text =
            cf().contentType.getSize() == 0 || cf().contentType.beginsWithIgnoreCase("text/");
        return text && !binary ? "quoted-printable" : "base64";
    }
    // A multipart or message body may not be encoded: its bytes go out as
    // they are, under the label they need.
    if (binary || longLine) {
        why.setString("the ");
        why.appendSb(cf().contentType);
        why.append(binary ? " part holds a bare LF, a lone CR or a NUL"
                          : " part holds a line longer than 998 bytes");
        why.append(", and it may not be encoded");
        log.LogError("A part that may not be encoded holds bytes that are not mail lines; it "
                     "goes out labelled binary.");
        log.LogData("contentType", cf().contentType.getString());
        return "binary";
    }
    if (unsafe && sevenBit) {
        why.setString("the ");
        why.appendSb(cf().contentType);
        why.append(" part holds 8-bit bytes, and it may not be encoded");
    }
    if (unsafe) return "8bit";
    return encoded ? "7bit" : nullptr;
}

bool Email2::composite() const {
    const StringBuffer& ct = cf().contentType;
    // Multipart and message types are never encoded (readers parse a report
    // part's header blocks as they stand); only the UTF-8 message types were
    // later allowed an encoding.
    return ct.beginsWithIgnoreCase("multipart/") ||
           (ct.beginsWithIgnoreCase("message/") && !ct.beginsWithIgnoreCase("message/global"));
}

const DataBuffer& Email2::outgoingBody(DataBuffer& converted, LogBase& log) {
    const DataBuffer* bytes = &cbody();
    const int32_t cp = cf().charset.getCodePage();
    if (sentBytesHold()) {
        bytes = &attachmentBytes();
    } else if (bodyIsConverted()) {
        EncodingConvert conv;
        const bool exact =
            cp == 20127 ? conv.convertToAnsi(65001, cbody().getData(), cbody().getSize(), converted)
                        : conv.convert(65001, cp, cbody().getData(), cbody().getSize(), converted);
        // The body still goes out in the charset it declares; the log says
        // that characters the charset lacks were left out.
        if (!exact)
            log.LogInfo("The body has characters its charset cannot hold; they were left out.");
        if (cf().contentType.beginsWithIgnoreCase("text/html") && cp != 1200 && cp != 1201) {
            StringBuffer html;
            html.appendDb(converted);
            HtmlHelp::ensureHtmlStructure(html);
            StringBuffer declared;
            HtmlHelp::getCharset(html, declared);
            if (!declared.equalsIgnoreCase(cf().charset.getName())) {
                HtmlHelp::removeMetaContentType(html);
                HtmlHelp::setMetaCharset(html, cf().charset.getName());
            }
            converted.clear();
            converted.appendSb(html);
        }
        bytes = &converted;
    }
    return *bytes;
}

bool Email2::getEncodedBody(StringBuffer& out, ProgressMonitor* monitor, LogBase& log,
                            Output* output) {
    DataBuffer converted;
    const DataBuffer* bytes = &outgoingBody(converted, log);
    ContentCoding cc;
    if (cf().transferEncoding.equalsIgnoreCase("base64")) {
        if (output)
            return cc.encodeBase64ToOutput(bytes->getData(), bytes->getSize(), *output, monitor,
                                           log);
        return cc.encodeBase64(bytes->getData(), bytes->getSize(), out);
    }
    if (cf().transferEncoding.equalsIgnoreCase("quoted-printable")) {
        StringBuffer qp;
        cc.encodeQuotedPrintable(bytes->getData(), bytes->getSize(), qp);
        if (output) return output->writeSb(qp, monitor, log);
        return out.appendSb(qp);
    }
    if (output) return output->writeDb(*bytes, monitor, log);
    return out.appendDb(*bytes);
}

} // namespace tessaro
