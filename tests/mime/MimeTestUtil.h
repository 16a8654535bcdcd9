/*
 * Turns a parsed message into tab-separated text lines that a test can compare with the oracle's
 * output. The subject comes first as an S line, then A lines for the addresses, and then the part
 * tree, written by recursion into the same stream, one P line for each part. A missing name,
 * charset or body is written as "-" in a P line, which keeps its columns in place. The remaining
 * functions create the corpus directory and move file contents as raw bytes.
 */
#pragma once

// Helpers shared by the MIME reader tests: a text description of a parsed
// tree in the form the python3 oracle script writes, and file access.

#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"
#include "mime/MimeMessage2.h"
#include "mime/address/Rfc822Address.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tessaro::test {

// A fresh directory holding the python3-made corpus (mime_corpus.py); ok
// tells whether the script ran.
inline std::filesystem::path makeMimeCorpus(const std::string& tag, bool& ok) {
    // The process id keeps test processes running at the same time apart; the tag separates
    // callers within one process.
    const auto dir =
        std::filesystem::temp_directory_path() / ("ts_" + tag + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd =
        "python3 '" TS_SOURCE_DIR "/tests/mime/mime_corpus.py' '" + dir.string() + "'";
    ok = std::system(cmd.c_str()) == 0;
    return dir;
}

// A file that cannot be opened reads as an empty string, with no error raised.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

inline std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// Drops a CR only when an LF follows directly: "a\r\r\nb" becomes "a\r\nb", and a lone CR stays.
inline std::string lfOnly(std::string s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
    return r;
}

inline void describePart(const MimeMessage2& m, const std::string& path, std::ostringstream& os) {
    StringBuffer fn;
    m.getFilename(fn);
    if (fn.getSize() == 0) m.getName(fn);
    std::string name = fn.getSize() ? fn.getString() : "-";
    os << "P\t" << path << "\t" << m.getContentTypeText() << "\t";
    // A multipart without parsed parts falls through and is written like a leaf, with its body.
    if (m.isMultipart() && m.getNumParts() > 0) {
        os << "-\t" << name << "\t-\n";
        // Children are numbered from 0, so "0.1.0" is the first child of the root's second part.
        for (int i = 0; i < m.getNumParts(); ++i)
            describePart(*m.getPart(i), path + "." + std::to_string(i), os);
        return;
    }
    const DataBuffer& b = m.getBodyBuffer();
    std::string body(reinterpret_cast<const char*>(b.getData()), b.getSize());
    const bool textType = StringBuffer(m.getContentTypeText()).beginsWith("text");
    if (textType) body = lfOnly(body);
    // The charset is shown only for text that is not an attachment, though line ends are
    // normalised for both.
    if (textType && !m.hasAttachmentDisposition()) {
        os << (m.getCharset().getName()[0] ? m.getCharset().getName() : "-");
    } else {
        os << "-";
    }
    os << "\t" << name << "\t"
       << hex(reinterpret_cast<const unsigned char*>(body.data()), body.size()) << "\n";
}

// Subject, addresses of From, To and Cc, then every part depth first.
inline std::string describe(const MimeMessage2& m) {
    std::ostringstream os;
    StringBuffer subj;
    m.getHeaderFieldDecoded("subject", subj);
    os << "S\t" << subj.getString() << "\n";
    for (const char* field : {"from", "to", "cc"}) {
        // A new list for each field, so one header's addresses are not written again under the
        // next.
        ExtPtrArray list;
        list.setOwnsItems(true);
        m.getAddressList(field, list);
        for (int i = 0; i < list.getSize(); ++i) {
            auto* a = static_cast<Rfc822Address*>(list.elementAt(i));
            StringBuffer n;
            a->appendDecodedName(n);
            os << "A\t" << field << "\t" << n.getString() << "\t" << a->getAddress() << "\n";
        }
    }
    describePart(m, "0", os);
    return os.str();
}

} // namespace tessaro::test
