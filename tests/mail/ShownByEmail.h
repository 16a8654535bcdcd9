// What a loaded e-mail shows a user: its plain body and each attachment's
// name and bytes (saved through the e-mail's own call), in the line form the
// tables' python programs print for what they read.
#pragma once

#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "tests/support/OsTestHelpers.h"

#include <fstream>
#include <iterator>
#include <string>

namespace tessaro::testmail {

inline std::string slurpFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string shownByEmail(ClsEmail& e, const std::string& dir) {
    XString plain;
    std::string out = "body ";
    out += e.GetPlainTextBody(plain) ? plain.getUtf8() : "None";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    out += "\n";
    XString d;
    d.setFromUtf8(dir.c_str());
    for (int32_t i = 0; i < e.get_NumAttachments(); ++i) {
        XString name;
        if (!e.GetAttachmentFilename(i, name) || !e.SaveAttachedFile(i, d)) return "unreadable";
        std::string hex;
        for (unsigned char c : slurpFile(dir + "/" + name.getUtf8())) {
            static const char* const kHex = "0123456789abcdef";
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        out += std::string("att ") + name.getUtf8() + " " + hex + "\n";
    }
    return out;
}

// The same, as python3's email package (default policy) reads the message
// in `file`: the plain text and each attachment's name and bytes.
inline std::string pythonShown(const std::string& file) {
    static const char* const kRead = R"PY(
import email, email.policy, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
body, atts = None, []
for p in m.walk():
    if p.is_multipart():
        continue
    if p.get_filename():
        atts.append('att %s %s' % (p.get_filename(), p.get_payload(decode=True).hex()))
    elif body is None and p.get_content_type() == 'text/plain':
        body = p.get_content().rstrip('\r\n')
print('body %s' % body)
for a in atts:
    print(a)
)PY";
    return testhelp::runCommand("python3 - '" + file + "' <<'EOF'\n" + kRead + "\nEOF\n");
}

} // namespace tessaro::testmail
