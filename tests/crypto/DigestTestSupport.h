#pragma once

// Helpers shared by the digest and CRC tests: hex text, deterministic random
// messages, and the independent oracles (python3's hashlib and zlib, the
// openssl command line, and the committed fixtures made with Crypto++).

#include "tests/support/HexBytes.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tessaro::testing {

using Bytes = testhelp::Bytes;

inline std::string toHex(const uint8_t* p, size_t n) {
    return testhelp::hex(p, n);
}
inline std::string toHex(const Bytes& b) {
    return testhelp::hex(b);
}

inline Bytes fromHex(const std::string& hex) {
    return testhelp::unhex(hex);
}

inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(gen());
    return b;
}

inline Bytes asBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Runs a shell command and returns what it wrote to stdout.
inline std::string runCommand(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        m_path = std::filesystem::temp_directory_path() /
                 ("ts_digest_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Digests of every message by every named algorithm, computed by the outside
// world: "md4" by the openssl command line (legacy provider), "crc32" by
// python3's zlib, every other name by python3's hashlib. Result [message][algo]
// as lower-case hex (CRC-32 as 8 hex digits).
inline std::vector<std::vector<std::string>> oracleDigests(const std::vector<Bytes>& messages,
                                                           const std::vector<std::string>& algos) {
    TempDir dir;
    for (size_t i = 0; i < messages.size(); ++i) {
        std::ofstream f(dir.path() / ("m" + std::to_string(i)), std::ios::binary);
        f.write(reinterpret_cast<const char*>(messages[i].data()),
                std::streamsize(messages[i].size()));
    }
    std::string algoList;
    for (auto& a : algos)
        algoList += (algoList.empty() ? "" : ",") + a;
    const std::string script = R"PY(
import hashlib, os, subprocess, sys, zlib
d, n, algos = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(',')
files = [os.path.join(d, 'm%d' % i) for i in range(n)]
md4 = {}
if 'md4' in algos:
    out = subprocess.run(['openssl', 'dgst', '-md4', '-provider', 'legacy', '-provider', 'default', '-r'] + files,
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        h, f = line.split(' ', 1)
        md4[f.lstrip('*')] = h
for f in files:
    data = open(f, 'rb').read()
    row = []
    for a in algos:
        if a == 'md4': row.append(md4[f])
        elif a == 'crc32': row.append('%08x' % zlib.crc32(data))
        else: row.append(hashlib.new(a, data).hexdigest())
    print(' '.join(row))
)PY";
    std::ofstream(dir.path() / "oracle.py") << script;
    const std::string out =
        runCommand("python3 " + (dir.path() / "oracle.py").string() + " " + dir.path().string() +
                   " " + std::to_string(messages.size()) + " " + algoList);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        std::string w;
        while (words >> w)
            row.push_back(w);
        rows.push_back(row);
    }
    return rows;
}

} // namespace tessaro::testing
