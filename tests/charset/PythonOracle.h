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
