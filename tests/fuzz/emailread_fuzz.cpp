// libFuzzer target for e-mails made from received MIME text: the repairs of
// the parsed tree (attachment-only messages, text alternatives, uuencoded
// blocks, attached messages, UTF-16 HTML), the POP3 entry point with its
// dot-unstuffing, copies and mail-merge replacements, and the SMTP
// dot-stuffing, which must be undone exactly (line ends made CRLF), the
// IDNA form of addresses in the envelope and the header, and the unwrapping of signed
// and encrypted layers; attachments are saved into a private temporary
// directory, and nothing may appear outside it; the XML writer's short way
// must match its full round trip; a message read from handed-over bytes, its
// sub-parts read only when first used, is written as when read at once.
// Build and run with
//   tools/fuzz.sh emailread 60
// The first byte picks the entry point; the rest is the message.
#include "core/containers/ExtPtrArray.h"
#include "core/containers/StringPair.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/email/AddressIdna.h"
#include "mail/email/Email2.h"
#include "mail/smtp/SmtpConnImpl.h"
#include "pki/SystemCerts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

namespace fs = std::filesystem;

// A sandbox of this process: the save target inside it, and a marker file
// beside the target that no save may touch.
struct Sandbox {
    Sandbox() {
        char tmpl[] = "/tmp/emailread-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        root = tmpl;
        target = root / "target";
        fs::create_directories(target);
        std::FILE* f = std::fopen((root / "marker").c_str(), "wb");
        if (f) std::fclose(f);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Only the target and the marker at the top, and only plain files in the
    // target; then the target is emptied for the next input.
    void checkAndClear() {
        for (auto& e : fs::directory_iterator(root)) {
            const auto name = e.path().filename();
            if (name != "target" && name != "marker") std::abort();
        }
        for (auto& e : fs::directory_iterator(target)) {
            if (!e.is_regular_file() || e.is_symlink()) std::abort();
            fs::remove(e.path());
        }
    }
    fs::path root, target;
};

// The text with each boundary made up while loading ("-" x12, then 24
// digits, drawn at random) replaced by the same marker.
std::string withMadeBoundariesMarked(const StringBuffer& sb) {
    std::string s(sb.getString(), sb.getSize()), out;
    for (size_t i = 0; i < s.size();) {
        size_t k = 0;
        while (k < 12 && i + k < s.size() && s[i + k] == '-')
            ++k;
        size_t d = 0;
        while (k == 12 && d < 24 && i + k + d < s.size() && s[i + k + d] >= '0' &&
               s[i + k + d] <= '9')
            ++d;
        if (k == 12 && d == 24) {
            out += "<made>";
            i += 36;
        } else {
            out += s[i++];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const int32_t n = static_cast<int32_t>(size - 1);

    // Stuffing for SMTP and unstuffing of a POP3 reply are inverse, on the
    // text with its line ends made CRLF (which the stuffing does first).
    StringBuffer raw;
    raw.appendN(text, n);
    StringBuffer in;
    for (int32_t i = 0; i < n; ++i) {
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
            in.append("\r\n");
            ++i;
        } else if (text[i] == '\r' || text[i] == '\n') {
            in.append("\r\n");
        } else {
            in.appendChar(text[i]);
        }
    }
    StringBuffer stuffed;
    SmtpConnImpl::dotStuff(raw, stuffed);
    Email2::undoDotStuffing(stuffed);
    if (!stuffed.equalsSb(in)) std::abort();
    // An envelope address from any text: its domain as A-label or refused.
    StringBuffer envelope;
    bool utf8Local = false;
    if (AddressIdna::addressToAscii(in.getString(), envelope, utf8Local) &&
        envelope.getSize() > in.getSize() + 4096)
        std::abort();

    LogNull log;
    std::unique_ptr<Email2> e;
    StringBuffer sb;
    sb.appendN(text, n);
    static SystemCerts certs;
    SystemCerts* lookup = (mode & 32) ? &certs : nullptr;
    if (mode & 1) {
        e.reset(Email2::createFromPop3MimeText(sb, lookup, log));
    } else {
        e.reset(Email2::createFromMimeText(sb, true, lookup, log, (mode & 2) != 0, false));
    }
    if (!e) return 0;
    if ((mode & 0x23) == 0) {
        // Read from handed-over bytes, sub-parts wait until first used; the
        // written text must be the one of the text read all at once.
        DataBuffer bytes;
        bytes.append(text, static_cast<uint32_t>(n));
        std::unique_ptr<Email2> lazy(
            Email2::createFromMimeBytes(bytes, true, nullptr, log, false, false));
        StringBuffer a, b;
        if (!lazy ||
            !e->AssembleMime(*e, a, nullptr, nullptr, nullptr, log, 0, false, false, false) ||
            !lazy->AssembleMime(*lazy, b, nullptr, nullptr, nullptr, log, 0, false, false, false) ||
            withMadeBoundariesMarked(a) != withMadeBoundariesMarked(b))
            std::abort();
    }
    if (mode & 4) {
        std::unique_ptr<Email2> c(e->clone(log));
    }
    if (mode & 8) {
        ExtPtrArray patterns;
        patterns.setOwnsItems(true);
        patterns.appendPtr(new StringPair("a", "bb"));
        std::unique_ptr<Email2> r(e->cloneWithReplacements(patterns, log));
    }
    if (mode & 16) e->fixMhtContentLocations(log);
    if (mode & 128) {
        // The XML writer's short way (stand-ins for large base64 bodies)
        // writes what the full round trip writes, once writing has settled
        // the e-mail (two full writes agree).
        StringBuffer full1, full2, fast;
        e->getXml(full1, true, log, false);
        e->getXml(full2, true, log, false);
        if (full1.equalsSb(full2)) {
            e->getXml(fast, true, log, true);
            if (!fast.equalsSb(full2)) std::abort();
        }
    }
    StringBuffer out;
    // Only crashes matter; the text is not read.
    (void)e->AssembleMime(*e, out, nullptr, "TSX-", nullptr, log, 0, false, false, false);
    if (mode & 64) {
        static Sandbox box;
        ClsEmail email(e.release());
        XString dir;
        dir.setFromUtf8(box.target.c_str());
        email.SaveAllAttachments(dir);
        box.checkAndClear();
    }
    return 0;
}
