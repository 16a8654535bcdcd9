#pragma once

#include <cstdint>
#include <string>

// Facts about the machine and the user the process runs as.
namespace tessaro::platform {

// The name of the user the process runs as (effective user), from the
// password database; false (and out unchanged) when there is no entry.
bool getUserName(std::string& out);

// The machine's host name; false when it cannot be read.
bool getComputerName(std::string& out);

// The OSVERSIONINFO the library asks for. On this platform the platform id is
// kPlatformPosix and the version numbers are those of the kernel release, so
// no Windows-specific version test can match.
constexpr uint32_t kVerPlatformWin32Windows = 1;
constexpr uint32_t kVerPlatformWin32Nt = 2;
constexpr uint32_t kPlatformPosix = 0x100;

struct OsVersionInfo {
    uint32_t size = 148;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    char csdVersion[128] = {};
};

bool getVersionEx(OsVersionInfo& out);

} // namespace tessaro::platform
