// tsconv FROM TO [infile [outfile]]
//
// Converts text between charsets with the library's conversion engine. FROM
// and TO are charset names ("utf-8", "shift_jis", "ansi", "oem" ...) or code
// page numbers (1252, 65001 ...). Input and output default to stdin and
// stdout. Exit status: 0 when every character converted, 1 when some could
// not be (what converted is still written), 2 for a usage, charset or file
// error. Input is converted a line-ended piece at a time, so memory stays
// small on large files (stateful charsets such as ISO-2022 are taken whole).
#include "charset/CodePageTables.h"
#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/text/DataBuffer.h"
#include "platform/codepage.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// The engine takes 32-bit lengths; a piece that cannot be cut is refused
// well before that.
constexpr uint64_t kMaxInputBytes = 1024ull * 1024 * 1024;
// Input is read and converted a piece at a time, cut after a line end.
constexpr size_t kReadChunk = 1 << 20;

constexpr int32_t kUtf16LE = 1200, kUtf16BE = 1201, kUtf8 = 65001;
constexpr int32_t kUtf32LE = 65005, kUtf32BE = 65006;

// A number names a code page only when the engine has a converter for it.
bool knownCodePage(int32_t cp) {
    return canonicalCharsetName(cp) != nullptr || CodePageTables::hasTables(cp);
}

int32_t parseCharset(const char* arg, bool& numeric) {
    bool digits = *arg != '\0';
    for (const char* p = arg; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) digits = false;
    numeric = digits;
    if (digits) {
        long v = std::strtol(arg, nullptr, 10);
        return v > 0 && v <= 65535 && knownCodePage(int32_t(v)) ? int32_t(v) : -1;
    }
    int32_t cp = charsetNameToCodePage(arg);
    if (cp == 0) {
        // "oem" is known to the charset object rather than the name table.
        _tsCharset cs;
        cs.setByName(arg);
        cp = cs.getCodePage();
    }
    return cp > 0 ? cp : -1;
}

// Charsets whose meaning at a point depends on escapes or a header seen
// earlier: converted in one piece.
bool stateful(int32_t cp) {
    return (cp >= 50220 && cp <= 50229) || cp == 52936;
}

// How many leading bytes of the pending input end at a line end of the
// source charset (0 when none does), so that each piece converts alone.
size_t cutAfterLineEnd(int32_t from, const uint8_t* p, size_t n) {
    size_t unit = (from == kUtf16LE || from == kUtf16BE)   ? 2
                  : (from == kUtf32LE || from == kUtf32BE) ? 4
                                                           : 1;
    size_t lf = from == kUtf16BE ? 1 : from == kUtf32BE ? 3 : 0;
    for (size_t end = n - n % unit; end >= unit; end -= unit) {
        const uint8_t* u = p + end - unit;
        bool isLf = u[lf] == '\n';
        for (size_t k = 0; k < unit && isLf; ++k)
            if (k != lf && u[k] != 0) isLf = false;
        // A piece must not start with what reads as a byte-order mark.
        if (isLf && end < n &&
            (p[end] == 0xEF || p[end] == 0xFE || p[end] == 0xFF || (p[end] == 0 && unit == 4)))
            isLf = false;
        if (isLf) return end;
    }
    return 0;
}

// Converts one piece. UTF-8 output keeps U+0000, which the engine's UTF-16
// to UTF-8 step leaves out: the text goes through UTF-16LE and is converted
// between its NULs.
bool convertPiece(int32_t from, int32_t to, const uint8_t* p, uint32_t n, DataBuffer& out) {
    EncodingConvert engine;
    if (to != kUtf8 || from == kUtf8 || n == 0) return engine.convert(from, to, p, n, out);
    DataBuffer utf16;
    bool ok = true;
    const uint8_t* u = p;
    uint32_t un = n;
    if (from != kUtf16LE) {
        ok = engine.convert(from, kUtf16LE, p, n, utf16);
        u = utf16.getData();
        un = utf16.getSize();
    } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        u += 2;
        un -= 2;
    }
    uint32_t start = 0;
    for (uint32_t i = 0; i + 1 < un; i += 2) {
        if (u[i] != 0 || u[i + 1] != 0) continue;
        ok = engine.utf16ToUtf8(u + start, i - start, out) && ok;
        ok = out.appendCharN(0, 1) && ok;
        start = i + 2;
    }
    return engine.utf16ToUtf8(u + start, un - start, out) && ok;
}

bool writeAll(std::FILE* f, const DataBuffer& b) {
    return b.getSize() == 0 || std::fwrite(b.getData(), 1, b.getSize(), f) == b.getSize();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: tsconv FROM TO [infile [outfile]]\n"
                             "  FROM, TO: charset names or code page numbers\n");
        return 2;
    }
    bool numeric[2];
    int32_t from = parseCharset(argv[1], numeric[0]);
    int32_t to = parseCharset(argv[2], numeric[1]);
    if (from < 0 || to < 0) {
        bool first = from < 0;
        std::fprintf(stderr, "tsconv: unknown %s: %s\n",
                     numeric[first ? 0 : 1] ? "code page" : "charset", first ? argv[1] : argv[2]);
        return 2;
    }

    const char* inName = argc > 3 ? argv[3] : "-";
    const char* outName = argc > 4 ? argv[4] : "-";
    std::FILE* in = std::strcmp(inName, "-") == 0 ? stdin : std::fopen(inName, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "tsconv: cannot open %s: %s\n", inName, std::strerror(errno));
        return 2;
    }
    std::FILE* out = std::strcmp(outName, "-") == 0 ? stdout : std::fopen(outName, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "tsconv: cannot create %s: %s\n", outName, std::strerror(errno));
        if (in != stdin) std::fclose(in);
        return 2;
    }

    // Read a chunk, convert and write what ends at a line end, keep the rest.
    DataBuffer pending, converted;
    bool ok = true, readOk = true, writeOk = true, atEof = false;
    bool whole = stateful(from);
    // A byte-order mark counts only at the very start: later pieces are
    // converted with the order it gave.
    bool first = true;
    std::vector<char> chunk(kReadChunk);
    while (!atEof && writeOk) {
        size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
        if (n < chunk.size()) {
            atEof = true;
            readOk = !std::ferror(in);
        }
        if (uint64_t(pending.getSize()) + n > kMaxInputBytes) {
            std::fprintf(stderr, "tsconv: %s: more than %llu bytes without a line end\n", inName,
                         static_cast<unsigned long long>(kMaxInputBytes));
            readOk = false;
            break;
        }
        if (n > 0 && !pending.append(chunk.data(), uint32_t(n))) {
            std::fprintf(stderr, "tsconv: %s: out of memory\n", inName);
            readOk = false;
            break;
        }
        size_t take = atEof   ? pending.getSize()
                      : whole ? 0
                              : cutAfterLineEnd(from, pending.getData(), pending.getSize());
        if (take == 0) continue;
        converted.clear();
        ok = convertPiece(from, to, pending.getData(), uint32_t(take), converted) && ok;
        writeOk = writeAll(out, converted);
        if (first) {
            first = false;
            // UTF-16 with a mark in the other order: the rest follows it.
            const uint8_t* p = pending.getData();
            if (from == kUtf16LE && take >= 2 && p[0] == 0xFE && p[1] == 0xFF)
                from = kUtf16BE;
            else if (from == kUtf16BE && take >= 2 && p[0] == 0xFF && p[1] == 0xFE)
                from = kUtf16LE;
        }
        pending.removeChunk(0, uint32_t(take));
    }
    if (in != stdin) std::fclose(in);
    writeOk = (out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0) && writeOk;
    if (!readOk) {
        if (atEof) std::fprintf(stderr, "tsconv: %s: read error\n", inName);
        return 2;
    }
    if (!writeOk) {
        std::fprintf(stderr, "tsconv: write error on %s\n", outName);
        return 2;
    }
    if (!ok) {
        std::fprintf(stderr,
                     "tsconv: some characters could not be converted from %d to %d "
                     "(or the input was malformed)\n",
                     from, to);
        return 1;
    }
    return 0;
}
