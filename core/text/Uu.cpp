#include "core/text/Uu.h"

#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"

#include <cstring>

namespace tessaro {

namespace {

char uuChar(unsigned v, bool firstOfGroup) {
    v &= 63;
    if (v == 0) return firstOfGroup ? ' ' : '`';
    return static_cast<char>(v + 32);
}

unsigned uuValue(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c) - 32) & 63;
}

// One line of the text: [begin, end) without the LF and without CRs at its
// end; next points past the LF (or at the NUL).
struct Line {
    const char* begin;
    const char* end;
    const char* next;
};

Line lineAt(const char* p) {
    const char* lf = std::strchr(p, '\n');
    Line l{p, lf ? lf : p + std::strlen(p), nullptr};
    l.next = lf ? lf + 1 : l.end;
    while (l.end > l.begin && l.end[-1] == '\r')
        --l.end;
    return l;
}

bool isBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// "begin " at the start of a line, ASCII case ignored.
bool beginsBlock(const char* p) {
    static const char kBegin[] = "begin ";
    for (int i = 0; i < 6; ++i) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kBegin[i]) return false;
    }
    return true;
}

} // namespace

Uu::~Uu() = default;

bool Uu::uuencode(const DataBuffer& data, const char* mode, const char* fileName,
                  StringBuffer& out) const {
    const uint32_t n = data.getSize();
    if (n == 0) return true;
    StringBuffer m(mode ? mode : "");
    m.trimWhitespace();
    if (m.getSize() == 0) m.setString("644");
    StringBuffer name(fileName ? fileName : "");
    name.trimWhitespace();
    if (name.getSize() == 0) name.setString("file.dat");
    bool ok = out.append("begin ") && out.appendSb(m) && out.appendChar(' ') &&
              out.appendSb(name) && out.append("\r\n");
    const unsigned char* p = data.getData();
    char line[64];
    for (uint32_t off = 0; off < n && ok; off += 45) {
        const uint32_t len = n - off < 45 ? n - off : 45;
        int32_t w = 0;
        line[w++] = static_cast<char>(len + 32);
        for (uint32_t i = 0; i < len; i += 3) {
            const unsigned b0 = p[off + i];
            const unsigned b1 = i + 1 < len ? p[off + i + 1] : 0;
            const unsigned b2 = i + 2 < len ? p[off + i + 2] : 0;
            line[w++] = uuChar(b0 >> 2, true);
            line[w++] = uuChar(((b0 << 4) | (b1 >> 4)), false);
            line[w++] = uuChar(((b1 << 2) | (b2 >> 6)), false);
            line[w++] = uuChar(b2, false);
        }
        line[w++] = '\r';
        line[w++] = '\n';
        ok = out.appendN(line, w);
    }
    return ok && out.append("`\r\nend\r\n");
}

bool Uu::decode(const char* text, bool needName, DataBuffer& out, StringBuffer& mode,
                StringBuffer& fileName) const {
    mode.clear();
    fileName.clear();
    if (!text) return false;
    const char* p = text;
    Line l{};
    for (;;) {
        if (!*p) return false;
        l = lineAt(p);
        if (l.end - l.begin >= 6 && beginsBlock(l.begin)) break;
        p = l.next;
    }
    // "begin %o" (and a name for the strict form): lower-case word, octal mode.
    if (std::strncmp(l.begin, "begin", 5) != 0) return false;
    const char* q = l.begin + 5;
    while (q < l.end && isBlankOrTab(*q))
        ++q;
    const char* modeStart = q;
    uint32_t modeValue = 0;
    while (q < l.end && *q >= '0' && *q <= '7') {
        modeValue = (modeValue << 3) | static_cast<uint32_t>(*q - '0');
        ++q;
    }
    if (q == modeStart) return false;
    // The name follows the first blank after the mode (the first tab if there
    // is no blank); extra blanks and tabs are skipped, the rest is the name.
    const char* sep = static_cast<const char*>(std::memchr(modeStart, ' ', l.end - modeStart));
    if (!sep) sep = static_cast<const char*>(std::memchr(modeStart, '\t', l.end - modeStart));
    if (sep) {
        const char* s = sep + 1;
        while (s < l.end && isBlankOrTab(*s))
            ++s;
        fileName.appendN(s, static_cast<int32_t>(l.end - s));
    }
    if (needName && fileName.getSize() == 0) return false;
    char octal[16];
    int32_t k = 15;
    octal[k] = 0;
    do {
        octal[--k] = static_cast<char>('0' + (modeValue & 7));
        modeValue >>= 3;
    } while (modeValue && k > 0);
    mode.setString(octal + k);

    unsigned char stage[200];
    int32_t staged = 0;
    for (p = l.next; *p; p = l.next) {
        l = lineAt(p);
        // A block whose zero-length line is missing still ends at "end".
        if (l.end - l.begin == 3 && std::strncmp(l.begin, "end", 3) == 0) break;
        if (l.end == l.begin) continue;
        uint32_t n = uuValue(*l.begin);
        if (n == 0) break;
        // A line shorter than its count yields only the groups it holds.
        for (const char* g = l.begin + 1; n > 0 && g + 4 <= l.end; g += 4) {
            const unsigned v0 = uuValue(g[0]), v1 = uuValue(g[1]), v2 = uuValue(g[2]),
                           v3 = uuValue(g[3]);
            const unsigned char bytes[3] = {static_cast<unsigned char>((v0 << 2) | (v1 >> 4)),
                                            static_cast<unsigned char>((v1 << 4) | (v2 >> 2)),
                                            static_cast<unsigned char>((v2 << 6) | v3)};
            const uint32_t take = n < 3 ? n : 3;
            for (uint32_t i = 0; i < take; ++i)
                stage[staged++] = bytes[i];
            n -= take;
            if (staged > 195) {
                if (!out.append(stage, static_cast<uint32_t>(staged))) return false;
                staged = 0;
            }
        }
    }
    return staged == 0 || out.append(stage, static_cast<uint32_t>(staged));
}

bool Uu::uudecodeWithMode(const char* text, DataBuffer& out, StringBuffer& mode,
                          StringBuffer& fileName) const {
    return decode(text, false, out, mode, fileName);
}

bool Uu::uudecode(const char* text, DataBuffer& out) {
    StringBuffer mode;
    return decode(text, true, out, mode, m_fileName);
}

bool Uu::uudecodeSb(const StringBuffer& text, DataBuffer& out) {
    return uudecode(text.getString(), out);
}

int32_t Uu::extractAll(const char* text, ExtPtrArray& datas, ExtPtrArray& names) const {
    if (!text) return 0;
    int32_t count = 0;
    for (const char* p = std::strstr(text, "begin "); p; p = std::strstr(p + 6, "begin ")) {
        auto* data = new DataBuffer();
        auto* name = new StringBuffer();
        StringBuffer mode;
        if (decode(p, false, *data, mode, *name)) {
            datas.appendPtr(data);
            names.appendPtr(name);
            ++count;
        } else {
            delete data;
            delete name;
        }
    }
    return count;
}

int32_t Uu::extractAllFromDb(DataBuffer& text, ExtPtrArray& datas, ExtPtrArray& names) const {
    if (!text.appendByte(0)) return 0;
    const int32_t n = extractAll(text.getString(), datas, names);
    text.shorten(1);
    return n;
}

} // namespace tessaro
