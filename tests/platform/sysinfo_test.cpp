/*
 * Compares the user name, host name and system version with what Python reports on the same
 * machine, so no expected value is fixed here.
 */
#include "platform/sysinfo.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro::platform;
using tessaro::testhelp::runPython;

TEST(PlatformSysinfo, NamesAgreeWithPython) {
    std::string user, host;
    ASSERT_TRUE(getUserName(user));
    ASSERT_TRUE(getComputerName(host));
    std::string expected = runPython("import os, pwd, socket\n"
                                     "print(pwd.getpwuid(os.geteuid()).pw_name)\n"
                                     "print(socket.gethostname())\n");
    // Each Python print ends its line, hence the newline after both names.
    EXPECT_EQ(user + "\n" + host + "\n", expected);
}

TEST(PlatformSysinfo, VersionIsTheKernelsAndNeverWindows) {
    OsVersionInfo v;
    ASSERT_TRUE(getVersionEx(v));
    EXPECT_EQ(v.size, 148u);
    EXPECT_EQ(v.platformId, kPlatformPosix);
    std::string release = runPython("import platform\nprint(platform.release())\n");
    // Keeps the text before the second dot: "6.8.0-generic" becomes "6.8".
    EXPECT_EQ(std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion),
              release.substr(0, release.find('.', release.find('.') + 1)));
}
