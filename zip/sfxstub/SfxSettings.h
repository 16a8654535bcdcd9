#pragma once

// The stub's settings (the "SfxConfig" XML of the payload), its command line
// and the text rules for the extraction directory.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessaro::sfx {

class SfxSettings {
public:
    SfxSettings();
    // Replaces every setting by the children of the XML's root element.
    // False (settings left as they were) when the text is not such a tree.
    bool loadXml(const std::string& xml);
    std::string get(const std::string& key) const;
    bool has(const std::string& key) const { return m_values.count(key) != 0; }
    // Integers in decimal; booleans are integers, non-zero true.
    long getInt(const std::string& key) const;
    bool getBool(const std::string& key) const { return getInt(key) != 0; }
    void set(const std::string& key, const std::string& value) { m_values[key] = value; }
    const std::map<std::string, std::string>& values() const { return m_values; }

private:
    std::map<std::string, std::string> m_values;
};

// Splits a command line: blanks and tabs separate tokens outside double
// quotes; a double quote stays in its token; a backslash keeps itself and the
// next character.
std::vector<std::string> splitCommandLine(const std::string& line);

struct CommandLineResult {
    std::string password;
    std::string logPath;
    // Missing-argument messages.
    std::string report;
    // The command line with the -pwd value masked, for the log.
    std::string masked;
};

// Applies the options to the settings.
CommandLineResult applyCommandLine(const std::string& line, SfxSettings& settings);

// %NAME% replaced by the variable's value (removed when it is not set).
std::string expandVariables(const std::string& text,
                            const std::function<bool(const std::string&, std::string&)>& getVar);

// "/" turned into "\" and doubled backslashes collapsed, except the leading
// pair of a UNC path; a leading "\\?\" is removed.
std::string normaliseDir(const std::string& dir);

// An entry name as a relative path with the given separator; false for an
// empty, absolute, drive-letter or ".." name, a name with ":" or a NUL.
bool safeRelativePath(const std::string& name, char separator, std::string& out);

std::string trim(const std::string& s);

} // namespace tessaro::sfx
