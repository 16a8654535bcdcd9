/*
 * Keeps the stub's settings as a map of strings and supplies the text rules around them. The
 * constructor fills in defaults, loadXml swaps in a whole new map, and applyCommandLine overwrites
 * single keys, so it has to run after loadXml or its options are lost. Numbers and booleans are
 * parsed from the strings only when asked for. The remaining functions work on their arguments
 * alone: they split the command line, expand variables, tidy a directory and turn an entry name
 * into a relative path.
 */
#include "zip/sfxstub/SfxSettings.h"

#include <cstdlib>
#include <cstring>

namespace tessaro::sfx {

// These defaults hold only until loadXml succeeds. A key its XML lacks then reads as empty or 0,
// so ShowMain goes from 1 to off unless the XML names it.
SfxSettings::SfxSettings() {
    m_values = {{"AutoTemp", "0"},   {"DeleteAfterSetup", "0"}, {"ShowFin", "0"},
                {"ShowMain", "1"},   {"ShowProgress", "1"},     {"WaitForSetup", "1"},
                {"Encryption", "0"}, {"KeyLength", "128"}};
}

// strtol stops at the first character that does not fit a number and gives 0 when there are no
// digits, so "12a" is 12 and "true" counts as false in getBool.
long SfxSettings::getInt(const std::string& key) const {
    auto it = m_values.find(key);
    if (it == m_values.end()) return 0;
    return std::strtol(it->second.c_str(), nullptr, 10);
}

std::string SfxSettings::get(const std::string& key) const {
    auto it = m_values.find(key);
    return it == m_values.end() ? std::string() : it->second;
}

namespace {

// The lead byte tells the sequence length and each later byte carries six bits: 0xE9 becomes 0xC3
// 0xA9. A value of 0x110000 or more adds nothing.
void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string decodeText(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 9, "<![CDATA[") == 0) {
            size_t end = s.find("]]>", i + 9);
            if (end == std::string::npos) end = s.size();
            out.append(s, i + 9, end - i - 9);
            // The last character of the section's end mark, which the loop's ++i then passes.
            i = end + 2;
            continue;
        }
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i);
        // An ampersand with no semicolon within ten characters is ordinary text: it alone is
        // copied, and scanning goes on right behind it.
        if (semi == std::string::npos || semi - i > 10) {
            out += s[i];
            continue;
        }
        std::string ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (ent.size() > 1 && ent[0] == '#') {
            unsigned long cp = ent[1] == 'x' ? std::strtoul(ent.c_str() + 2, nullptr, 16)
                                             : std::strtoul(ent.c_str() + 1, nullptr, 10);
            appendUtf8(out, cp);
        } else {
            out.append(s, i, semi - i + 1);
        }
        i = semi;
    }
    return out;
}

// Skips the declaration, comments and processing instructions.
size_t skipProlog(const std::string& x, size_t i) {
    for (;;) {
        while (i < x.size() && (x[i] == ' ' || x[i] == '\t' || x[i] == '\r' || x[i] == '\n'))
            ++i;
        if (x.compare(i, 2, "<?") == 0) {
            size_t e = x.find("?>", i);
            if (e == std::string::npos) return std::string::npos;
            i = e + 2;
        } else if (x.compare(i, 4, "<!--") == 0) {
            size_t e = x.find("-->", i);
            if (e == std::string::npos) return std::string::npos;
            i = e + 3;
        } else {
            return i;
        }
    }
}

bool isNameChar(char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '>' && c != '/' && c != '=';
}

} // namespace

// Collects into a local map that is swapped in only on success, which keeps the old settings on
// failure. The root's name is not checked.
bool SfxSettings::loadXml(const std::string& x) {
    size_t i = skipProlog(x, 0);
    if (i == std::string::npos || i >= x.size() || x[i] != '<') return false;
    size_t rootEnd = x.find('>', i);
    if (rootEnd == std::string::npos) return false;
    std::map<std::string, std::string> values;
    // A self-closing root has no children, so success here empties all settings, defaults
    // included.
    if (x[rootEnd - 1] == '/') {
        m_values.swap(values);
        return true;
    }
    i = rootEnd + 1;
    for (;;) {
        size_t lt = x.find('<', i);
        if (lt == std::string::npos) return false;
        if (x.compare(lt, 4, "<!--") == 0) {
            size_t e = x.find("-->", lt);
            if (e == std::string::npos) return false;
            i = e + 3;
            continue;
        }
        if (lt + 1 < x.size() && x[lt + 1] == '/') break; // the root's end tag
        size_t n = lt + 1;
        while (n < x.size() && isNameChar(x[n]))
            ++n;
        std::string name = x.substr(lt + 1, n - lt - 1);
        size_t gt = x.find('>', n);
        if (name.empty() || gt == std::string::npos) return false;
        if (x[gt - 1] == '/') {
            values[name] = "";
            i = gt + 1;
            continue;
        }
        std::string close = "</" + name;
        size_t end = x.find(close, gt + 1);
        // Content may hold CDATA with a "<" inside; the end tag still closes it.
        if (end == std::string::npos) return false;
        // Nested elements are not parsed: their tags stay in the value as text. A key given twice
        // keeps its last value.
        values[name] = decodeText(x.substr(gt + 1, end - gt - 1));
        size_t endGt = x.find('>', end);
        if (endGt == std::string::npos) return false;
        i = endGt + 1;
    }
    m_values.swap(values);
    return true;
}

std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> tokens;
    std::string cur;
    bool inToken = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inToken) tokens.push_back(cur);
            cur.clear();
            inToken = false;
            continue;
        }
        inToken = true;
        // An escaped quote does not toggle quoted, so "a \"b\"" is one token, kept with its quotes
        // and backslashes.
        if (c == '\\' && i + 1 < line.size()) {
            cur += c;
            cur += line[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        cur += c;
    }
    if (inToken) tokens.push_back(cur);
    return tokens;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

namespace {
std::string without(const std::string& s, const char* chars) {
    std::string out;
    for (char c : s)
        if (!std::strchr(chars, c)) out += c;
    return out;
}
} // namespace

CommandLineResult applyCommandLine(const std::string& line, SfxSettings& settings) {
    CommandLineResult r;
    std::vector<std::string> t = splitCommandLine(line);
    std::vector<std::string> shown = t;
    for (size_t i = 0; i < t.size(); ++i) {
        const std::string& o = t[i];
        if (o.empty() || o[0] != '-') continue;
        const bool needsValue = o == "-unzipDir" || o == "-pwd" || o == "-ap" || o == "-log";
        // The value is whatever token comes next, even one starting with a dash; only an option
        // standing last lacks one.
        if (needsValue && i + 1 >= t.size()) {
            r.report += "Missing argument for " + o + "\n";
            continue;
        }
        if (o == "-unzipDir") {
            // Taken as given: only the quotes go.
            std::string dir = without(t[++i], "\"'");
            settings.set("UnzipDir", dir);
            settings.set("DefaultDir", dir);
        } else if (o == "-pwd") {
            // Trimmed again once the quotes are gone, so blanks just inside them go too: " abc "
            // gives abc.
            r.password = trim(without(trim(t[++i]), "\"'"));
            shown[i] = "****";
        } else if (o == "-ap") {
            std::string v = trim(t[++i]), out;
            for (size_t k = 0; k < v.size(); ++k) {
                // Only an escaped quote survives: "/f \"a b\"" becomes /f "a b". Other backslashes
                // stay.
                if (v[k] == '\\' && k + 1 < v.size() && v[k + 1] == '"') {
                    out += '"';
                    ++k;
                } else if (v[k] != '"') {
                    out += v[k];
                }
            }
            settings.set("SetupExeArgs", out);
        } else if (o == "-log") {
            r.logPath = without(t[++i], "\"");
        } else if (o == "-cleanup") {
            settings.set("Cleanup", "1");
        } else if (o == "-verbose") {
            settings.set("Verbose", "1");
        } else if (o == "-debug") {
            settings.set("Debug", "1");
        }
    }
    for (size_t i = 0; i < shown.size(); ++i)
        r.masked += (i ? " " : "") + shown[i];
    return r;
}

std::string expandVariables(const std::string& text,
                            const std::function<bool(const std::string&, std::string&)>& getVar) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t a = text.find('%', i);
        if (a == std::string::npos) break;
        size_t b = text.find('%', a + 1);
        // A percent sign without a partner stays as text, copied by the append after the loop.
        if (b == std::string::npos) break;
        out.append(text, i, a - i);
        std::string value;
        // The value is not scanned again, so a percent sign in it starts no further expansion.
        if (getVar(text.substr(a + 1, b - a - 1), value)) out += value;
        i = b + 1;
    }
    out.append(text, i, std::string::npos);
    return out;
}

std::string normaliseDir(const std::string& dir) {
    std::string s = dir;
    for (char& c : s)
        if (c == '/') c = '\\';
    // Slashes are already turned, so "//?/" is caught here as well.
    if (s.compare(0, 4, "\\\\?\\") == 0) s.erase(0, 4);
    const bool unc = s.size() > 2 && s[0] == '\\' && s[1] == '\\' && s[2] != '\\';
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // i == 1 is the second backslash of a UNC path and must stay: "//srv//share" becomes
        // "\\srv\share".
        if (s[i] == '\\' && !out.empty() && out.back() == '\\' && !(unc && i == 1)) continue;
        out += s[i];
    }
    return out;
}

// Splits at both kinds of slash and rejoins the parts with separator: "a//./b\c" with "/" gives
// "a/b/c". On false, out may hold the parts taken so far.
bool safeRelativePath(const std::string& name, char separator, std::string& out) {
    out.clear();
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    std::string part;
    // Closes one part. Empty and "." parts are dropped; ".." is refused outright, not resolved
    // against the part before it.
    auto flush = [&]() {
        if (part.empty() || part == ".") {
            part.clear();
            return true;
        }
        if (part == "..") return false;
        if (!out.empty()) out += separator;
        out += part;
        part.clear();
        return true;
    };
    for (char c : name) {
        if (c == '\0' || c == ':') return false;
        if (c == '/' || c == '\\') {
            if (!flush()) return false;
        } else {
            part += c;
        }
    }
    // A last part with no slash behind it is closed here; a name such as "./" yields no part and
    // fails.
    return flush() && !out.empty();
}

} // namespace tessaro::sfx
