#pragma once

// Small helpers of the HTTP tests: a shell command's output and a whole
// file's bytes.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaro::httptest {

// Standard output of a shell command; status gets pclose's result.
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

inline std::string readWholeFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace tessaro::httptest
