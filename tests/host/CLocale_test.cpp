// The plug-ins loaded into this test program read their code pages from the
// environment once, on first use, and the tests here cannot reach each
// plug-in's own copy to pin them. So the whole program runs in the C locale
// (windows-1252 and 437), whatever locale the suite was started in; tshost
// runs inherit it unless a test gives them another (the text tests do).
#include <cstdlib>

namespace {

struct CLocaleForPlugins {
    CLocaleForPlugins() {
        setenv("LC_ALL", "C", 1);
        unsetenv("TS_ANSI_CODEPAGE");
        unsetenv("TS_OEM_CODEPAGE");
    }
} g_cLocaleForPlugins;

} // namespace
