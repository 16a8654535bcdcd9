#include "core/text/Uu.h"

#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"

#include <cstring>
#include <memory>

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

namespace {

// One line of [p, end): its bytes without the LF and the CRs before it.
struct SizedLine {
    const char* begin;
    const char* end;
    const char* next;
};

SizedLine sizedLineAt(const char* p, const char* end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    SizedLine l{p, lf ? lf : end, lf ? lf + 1 : end};
    while (l.end > l.begin && l.end[-1] == '\r')
        --l.end;
    return l;
}

bool isEndLine(const SizedLine& l) {
    const char* e = l.end;
    while (e > l.begin && isBlankOrTab(e[-1]))
        --e;
    return e - l.begin == 3 && std::memcmp(l.begin, "end", 3) == 0;
}

bool isUuChar(char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x60;
}

// The "begin <octal mode> [name]" line, the word in lower case.
bool readBeginLine(const SizedLine& l, StringBuffer& name) {
    if (l.end - l.begin < 7 || std::memcmp(l.begin, "begin ", 6) != 0) return false;
    const char* q = l.begin + 6;
    while (q < l.end && isBlankOrTab(*q))
        ++q;
    const char* digits = q;
    while (q < l.end && *q >= '0' && *q <= '7')
        ++q;
    if (q == digits || (q < l.end && !isBlankOrTab(*q))) return false;
    while (q < l.end && isBlankOrTab(*q))
        ++q;
    name.clear();
    return name.appendN(q, static_cast<int32_t>(l.end - q));
}

// One data line: its count character, then every group the count needs
// (characters of the uuencode range only), then at most blanks or "`".
// Appends the bytes; zero for the line that ends the data. An encoder puts
// at most 45 bytes on a line; a larger count is no data line.
constexpr uint32_t kUuMaxLineBytes = 45;

bool readDataLine(const SizedLine& l, DataBuffer& out, uint32_t& count) {
    if (l.end == l.begin || !isUuChar(*l.begin)) return false;
    count = uuValue(*l.begin);
    if (count > kUuMaxLineBytes) return false;
    const char* g = l.begin + 1;
    const char* groupsEnd = g + 4 * ((count + 2) / 3);
    if (groupsEnd > l.end) return false;
    for (const char* c = g; c < l.end; ++c) {
        if (c < groupsEnd ? !isUuChar(*c) : (*c != ' ' && *c != '`')) return false;
    }
    unsigned char bytes[kUuMaxLineBytes];
    uint32_t made = 0;
    for (uint32_t left = count; left > 0; g += 4) {
        const unsigned v0 = uuValue(g[0]), v1 = uuValue(g[1]), v2 = uuValue(g[2]),
                       v3 = uuValue(g[3]);
        const unsigned char three[3] = {static_cast<unsigned char>((v0 << 2) | (v1 >> 4)),
                                        static_cast<unsigned char>((v1 << 4) | (v2 >> 2)),
                                        static_cast<unsigned char>((v2 << 6) | v3)};
        const uint32_t take = left < 3 ? left : 3;
        for (uint32_t i = 0; i < take; ++i)
            bytes[made++] = three[i];
        left -= take;
    }
    return made == 0 || out.append(bytes, made);
}

// A whole block at line l: the begin line, data lines that decode, an
// optional line of count zero, and "end". Anything else is not a block.
bool readBlock(SizedLine l, const char* end, DataBuffer& data, StringBuffer& name,
               const char*& after) {
    if (!readBeginLine(l, name)) return false;
    data.clear();
    bool zeroSeen = false;
    for (const char* p = l.next; p < end;) {
        l = sizedLineAt(p, end);
        if (isEndLine(l)) {
            after = l.next;
            return true;
        }
        uint32_t count = 0;
        if (zeroSeen || !readDataLine(l, data, count)) return false;
        zeroSeen = count == 0;
        if (l.next == p) break;
        p = l.next;
    }
    return false;
}

} // namespace

int32_t Uu::extractAll(const char* text, ExtPtrArray& datas, ExtPtrArray& names) const {
    if (!text) return 0;
    return extractBlocks(text, std::strlen(text), datas, names, nullptr);
}

int32_t Uu::extractBlocks(const char* text, size_t n, ExtPtrArray& datas, ExtPtrArray& names,
                          std::vector<std::pair<size_t, size_t>>* spans) const {
    if (!text) return 0;
    int32_t count = 0;
    const char* end = text + n;
    for (const char* p = text; p < end;) {
        const SizedLine l = sizedLineAt(p, end);
        auto data = std::make_unique<DataBuffer>();
        auto name = std::make_unique<StringBuffer>();
        const char* after = nullptr;
        if (readBlock(l, end, *data, *name, after)) {
            if (spans) spans->emplace_back(size_t(p - text), size_t(after - text));
            datas.appendPtr(data.release());
            names.appendPtr(name.release());
            ++count;
            p = after;
            continue;
        }
        p = l.next;
    }
    return count;
}

int32_t Uu::extractAllFromDb(DataBuffer& text, ExtPtrArray& datas, ExtPtrArray& names,
                             std::vector<std::pair<size_t, size_t>>* spans) const {
    return extractBlocks(reinterpret_cast<const char*>(text.getData()), text.getSize(), datas,
                         names, spans);
}

} // namespace tessaro
