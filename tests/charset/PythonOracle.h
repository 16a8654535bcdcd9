#pragma once

// Runs small python3 scripts as an independent oracle for the charset tests.
// The script reads its input bytes from stdin and writes bytes to stdout.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace tessaro::test {

using Bytes = std::vector<uint8_t>;

inline bool haveOracle() {
    static const bool have = std::system("python3 -c pass >/dev/null 2>&1") == 0;
    return have;
}

// Runs the script with the input on stdin; the exit status goes to status
// (0 on success) and stdout comes back as bytes.
inline Bytes runPython(const std::string& script, const Bytes& input, int* status = nullptr) {
    namespace fs = std::filesystem;
    static int counter = 0;
    fs::path dir = fs::temp_directory_path() / ("ts_charset_oracle_" + std::to_string(::getpid()) +
                                                "_" + std::to_string(counter++));
    fs::create_directories(dir);
    fs::path scriptPath = dir / "s.py", inPath = dir / "in", outPath = dir / "out";
    std::ofstream(scriptPath) << script;
    std::ofstream(inPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    std::string cmd = "python3 '" + scriptPath.string() + "' < '" + inPath.string() + "' > '" +
                      outPath.string() + "'";
    int rc = std::system(cmd.c_str());
    if (status) *status = rc;
    std::ifstream in(outPath, std::ios::binary);
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    return out;
}

// Shorthand for "read stdin, apply an expression to `data`, write the bytes".
inline Bytes pythonBytes(const std::string& expr, const Bytes& input, int* status = nullptr) {
    return runPython(
        "import sys, codecs\ndata = sys.stdin.buffer.read()\nsys.stdout.buffer.write(" + expr +
            ")\n",
        input, status);
}

// Applies the expression to each input (`data` in the expression) in one
// python3 run, since starting the interpreter is the slow part. An item whose
// expression raises comes back as nullopt-like: flagged in failed[i].
inline std::vector<Bytes> pythonMap(const std::string& expr, const std::vector<Bytes>& inputs,
                                    std::vector<bool>* failed = nullptr) {
    Bytes framed;
    for (const Bytes& in : inputs) {
        uint32_t n = uint32_t(in.size());
        for (int i = 0; i < 4; ++i)
            framed.push_back(uint8_t(n >> (8 * i)));
        framed.insert(framed.end(), in.begin(), in.end());
    }
    std::string script = "import sys, struct, codecs\n"
                         "raw = sys.stdin.buffer.read()\n"
                         "pos = 0\n"
                         "out = []\n"
                         "while pos < len(raw):\n"
                         "    n = struct.unpack_from('<I', raw, pos)[0]\n"
                         "    data = raw[pos + 4:pos + 4 + n]\n"
                         "    pos += 4 + n\n"
                         "    try:\n"
                         "        r = " +
                         expr +
                         "\n"
                         "        out.append(b'\\x00' + struct.pack('<I', len(r)) + r)\n"
                         "    except Exception:\n"
                         "        out.append(b'\\x01' + struct.pack('<I', 0))\n"
                         "sys.stdout.buffer.write(b''.join(out))\n";
    Bytes raw = runPython(script, framed);
    std::vector<Bytes> results;
    if (failed) failed->clear();
    size_t pos = 0;
    while (pos + 5 <= raw.size()) {
        bool bad = raw[pos] != 0;
        uint32_t n = uint32_t(raw[pos + 1]) | uint32_t(raw[pos + 2]) << 8 |
                     uint32_t(raw[pos + 3]) << 16 | uint32_t(raw[pos + 4]) << 24;
        pos += 5;
        if (pos + n > raw.size()) break;
        results.emplace_back(raw.begin() + long(pos), raw.begin() + long(pos + n));
        if (failed) failed->push_back(bad);
        pos += n;
    }
    return results;
}

// Splits a run of (32-bit little-endian length, bytes) frames.
inline std::vector<Bytes> splitFrames(const Bytes& raw) {
    std::vector<Bytes> parts;
    for (size_t pos = 0; pos + 4 <= raw.size();) {
        uint32_t n = uint32_t(raw[pos]) | uint32_t(raw[pos + 1]) << 8 |
                     uint32_t(raw[pos + 2]) << 16 | uint32_t(raw[pos + 3]) << 24;
        if (pos + 4 + n > raw.size()) break;
        parts.emplace_back(raw.begin() + long(pos + 4), raw.begin() + long(pos + 4 + n));
        pos += 4 + n;
    }
    return parts;
}

inline Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Parses "41 2B 2D" (blanks optional) into bytes.
inline Bytes fromHex(const std::string& s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

} // namespace tessaro::test
