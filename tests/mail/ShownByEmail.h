// What a loaded e-mail shows a user: its plain body and each attachment's
// name and bytes (saved through the e-mail's own call), in the line form the
// tables' python programs print for what they read.
#pragma once

#include "core/text/XString.h"
#include "mail/ClsEmail.h"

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

} // namespace tessaro::testmail
