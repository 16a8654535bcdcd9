#include "platform/codepage.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace tessaro;

TEST(CodePageSettings, DefaultsAndSetters) {
    int32_t ansi = platform::ansiCodePage();
    int32_t oem = platform::oemCodePage();
    // Without the environment variables the system is a Western one.
    if (std::getenv("TS_ANSI_CODEPAGE") == nullptr) {
        EXPECT_EQ(ansi, 1252);
    }
    if (std::getenv("TS_OEM_CODEPAGE") == nullptr) {
        EXPECT_EQ(oem, 437);
    }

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
