// tsconv FROM TO [infile [outfile]]
//
// Converts text between charsets with the library's conversion engine. FROM
// and TO are charset names ("utf-8", "shift_jis", "ansi", "oem" ...) or code
// page numbers (1252, 65001 ...). Input and output default to stdin and
// stdout. Exit status: 0 when every character converted, 1 when some could
// not be (what converted is still written), 2 for a usage, charset or file
// error.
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

using namespace tessaro;

namespace {

// The engine takes 32-bit lengths; inputs are refused well before that.
constexpr uint64_t kMaxInputBytes = 1024ull * 1024 * 1024;

int32_t parseCharset(const char* arg) {
    bool digits = *arg != '\0';
    for (const char* p = arg; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) digits = false;
    if (digits) {
        long v = std::strtol(arg, nullptr, 10);
        return v > 0 && v <= 65535 ? int32_t(v) : -1;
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

bool readAll(std::FILE* f, DataBuffer& out, const char* name) {
    char chunk[65536];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n > 0) {
            if (uint64_t(out.getSize()) + n > kMaxInputBytes) {
                std::fprintf(stderr, "tsconv: %s: input larger than %llu bytes\n", name,
                             static_cast<unsigned long long>(kMaxInputBytes));
                return false;
            }
            if (!out.append(chunk, uint32_t(n))) {
                std::fprintf(stderr, "tsconv: %s: out of memory\n", name);
                return false;
            }
        }
        if (n < sizeof chunk) break;
    }
    if (std::ferror(f)) {
        std::fprintf(stderr, "tsconv: %s: read error\n", name);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: tsconv FROM TO [infile [outfile]]\n"
                             "  FROM, TO: charset names or code page numbers\n");
        return 2;
    }
    int32_t from = parseCharset(argv[1]);
    int32_t to = parseCharset(argv[2]);
    if (from < 0 || to < 0) {
        std::fprintf(stderr, "tsconv: unknown charset: %s\n", from < 0 ? argv[1] : argv[2]);
        return 2;
    }

    const char* inName = argc > 3 ? argv[3] : "-";
    const char* outName = argc > 4 ? argv[4] : "-";
    std::FILE* in = std::strcmp(inName, "-") == 0 ? stdin : std::fopen(inName, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "tsconv: cannot open %s: %s\n", inName, std::strerror(errno));
        return 2;
    }
    DataBuffer input;
    bool readOk = readAll(in, input, inName);
    if (in != stdin) std::fclose(in);
    if (!readOk) return 2;

    DataBuffer output;
    bool converted = EncodingConvert().convert(from, to, input.getData(), input.getSize(), output);

    std::FILE* out = std::strcmp(outName, "-") == 0 ? stdout : std::fopen(outName, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "tsconv: cannot create %s: %s\n", outName, std::strerror(errno));
        return 2;
    }
    bool writeOk = output.getSize() == 0 ||
                   std::fwrite(output.getData(), 1, output.getSize(), out) == output.getSize();
    writeOk = (out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0) && writeOk;
    if (!writeOk) {
        std::fprintf(stderr, "tsconv: write error on %s\n", outName);
        return 2;
    }
    if (!converted) {
        std::fprintf(stderr,
                     "tsconv: some characters could not be converted from %d to %d "
                     "(or the input was malformed)\n",
                     from, to);
        return 1;
    }
    return 0;
}
