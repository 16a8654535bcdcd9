#pragma once

// Shared pieces of the RAR tests: sample paths, the oracle listings, and
// listings of our own in the oracle's line form.

#include "core/log/LogBase.h"
#include "core/text/XString.h"
#include "rar/ClsRar.h"
#include "rar/ClsRarEntry.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tessaro::rartest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string sample(const std::string& name) {
    return std::string(TS_TEST_DATA) + "/rar/" + name;
}

// The oracle's listings of several archives at once, by path.
// python3-rarfile is installed for Debian's own python3.
inline std::map<std::string, std::string> oracle(const char* which,
                                                 const std::vector<std::string>& paths) {
    std::string cmd =
        std::string("/usr/bin/python3 ") + TS_SOURCE_DIR + "/tests/rar/rar_oracle.py " + which;
    for (const std::string& p : paths)
        cmd += " '" + p + "'";
    std::string out = testhelp::runCommand(cmd + " 2>&1");
    std::map<std::string, std::string> byPath;
    std::string* cur = nullptr;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("== ", 0) == 0)
            cur = &byPath[line.substr(3)];
        else if (cur)
            *cur += line + "\n";
    }
    return byPath;
}

inline void setX(XString& x, const std::string& s) {
    x.setFromUtf8(s.c_str());
}

// The listing of an opened archive in the oracle's line form (separators as
// "/"); withTime adds the broken-down DOS time, else "-".
inline std::string ourListing(ClsRar& rar, bool withTime) {
    std::string out;
    for (int32_t i = 0; i < rar.get_NumEntries(); ++i) {
        std::unique_ptr<ClsRarEntry> e(rar.GetEntryByIndex(i));
        if (!e) return out + "missing entry\n";
        const TessaroRarEntry& r = e->record();
        std::string name = r.m_name.getString();
        for (char& c : name)
            if (c == '\\') c = '/';
        char line[512];
        std::snprintf(line, sizeof line, "|%llu|%llu|%08x|%u|", (unsigned long long)r.m_unpSize,
                      (unsigned long long)r.m_packSize, r.m_crc, r.m_attributes);
        out += name + line;
        if (withTime) {
            const SysTimeRec& t = r.m_lastModified;
            std::snprintf(line, sizeof line, "%04u-%02u-%02u %02u:%02u:%02u", t.m_year, t.m_month,
                          t.m_day, t.m_hour, t.m_minute, t.m_second);
            out += line;
        } else {
            out += "-";
        }
        out += "\n";
    }
    return out;
}

inline std::string logText(ClsRar& rar) {
    StringBuffer sb;
    rar.log().getText(sb);
    return sb.getString();
}

} // namespace tessaro::rartest
