/*
 * Checks how the ANSI and OEM code pages are derived from the locale variables, from two override
 * variables and from explicit setters. The values are cached for the whole process, so a change to
 * the environment takes effect after reloadCodePages. For that reason the tests put back whatever
 * they change.
 */
#include "platform/codepage.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace tessaro;

namespace {

// Sets (or, for null, removes) the variables the code pages follow for the
// life of the object, then puts the old values back.
class ScopedEnv {
public:
    // List a variable once per object: a second entry would save the value set by the first, and
    // the destructor, restoring in list order, would end on it.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // Copied at once because setenv may invalidate the pointer from getenv. An empty
            // optional means the variable was unset, which differs from set but empty.
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, old] : m_saved) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // Must follow the restoring loop, or the cached code pages would still reflect the
        // temporary values.
        platform::reloadCodePages();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace

TEST(CodePageSettings, FollowTheLocaleUnlessOverridden) {
    // A null pointer removes the variable. The lookup order is LC_ALL, LC_CTYPE, LANG, so LC_ALL=C
    // beats LANG=C.UTF-8 and gives 1252 and 437. An override that is not a positive number falls
    // back to the locale.
    struct Case {
        const char *lcAll, *lcCtype, *lang, *ansiVar, *oemVar;
        int32_t ansi, oem;
    } cases[] = {
        {nullptr, nullptr, "C.UTF-8", nullptr, nullptr, 65001, 65001},
        {nullptr, nullptr, "de_DE.utf8", nullptr, nullptr, 65001, 65001},
        {nullptr, nullptr, "en_US.UTF-8@euro", nullptr, nullptr, 65001, 65001},
        {nullptr, nullptr, "C", nullptr, nullptr, 1252, 437},
        {nullptr, nullptr, "de_DE.ISO-8859-1", nullptr, nullptr, 1252, 437},
        {nullptr, nullptr, "xx.UTF-16", nullptr, nullptr, 1252, 437},
        {nullptr, nullptr, nullptr, nullptr, nullptr, 1252, 437},
        // The first variable that is set wins, an empty one counts as unset.
        {"C", nullptr, "C.UTF-8", nullptr, nullptr, 1252, 437},
        {"", "C.UTF-8", "C", nullptr, nullptr, 65001, 65001},
        {nullptr, "POSIX", "C.UTF-8", nullptr, nullptr, 1252, 437},
        // The two overrides still hold, each on its own.
        {nullptr, nullptr, "C.UTF-8", "1251", nullptr, 1251, 65001},
        {nullptr, nullptr, "C", nullptr, "866", 1252, 866},
        {nullptr, nullptr, "C.UTF-8", "bogus", "0", 65001, 65001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcCtype ? c.lcCtype : "-") +
                     " " + (c.lang ? c.lang : "-"));
        // Lives for one pass of the loop, so a row starts from the original environment.
        ScopedEnv env{{"LC_ALL", c.lcAll},
                      {"LC_CTYPE", c.lcCtype},
                      {"LANG", c.lang},
                      {"TS_ANSI_CODEPAGE", c.ansiVar},
                      {"TS_OEM_CODEPAGE", c.oemVar}};
        platform::reloadCodePages();
        EXPECT_EQ(platform::ansiCodePage(), c.ansi);
        EXPECT_EQ(platform::oemCodePage(), c.oem);
    }
}

TEST(CodePageSettings, Setters) {
    // Kept for the end of the test, because the setters change values that other tests read.
    int32_t ansi = platform::ansiCodePage();
    int32_t oem = platform::oemCodePage();
    platform::setAnsiCodePage(932);
    platform::setOemCodePage(850);
    EXPECT_EQ(platform::ansiCodePage(), 932);
    EXPECT_EQ(platform::oemCodePage(), 850);
    // Nonsense is ignored.
    platform::setAnsiCodePage(0);
    platform::setOemCodePage(-1);
    EXPECT_EQ(platform::ansiCodePage(), 932);
    EXPECT_EQ(platform::oemCodePage(), 850);

    platform::setAnsiCodePage(ansi);
    platform::setOemCodePage(oem);
}
