/*
 * Reads the user name, host name and kernel version, and on failure returns false with the last
 * error set from an errno value. getUserName searches the password database only when its thread
 * has no name cached for the current effective user.
 */
#include "platform/sysinfo.h"

#include "platform/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessaro::platform {

namespace {
// Every operation logs the user name: looking it up reads the password
// database, so each thread keeps the last answer for its effective user.
struct UserNameCache {
    bool valid = false;
    uid_t uid = 0;
    std::string name;
};
thread_local UserNameCache tUserName;

bool lookUpUserName(uid_t uid, std::string& out) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit: 1024 bytes become 2048, then 4096. From 1 MiB on, it
        // is reported as a failure.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) {
            // getpwuid_r returns its error code directly, and a missing user is rc 0 with found
            // null, hence ENOENT.
            setLastErrorFromErrno(rc != 0 ? rc : ENOENT);
            return false;
        }
        out = found->pw_name;
        return true;
    }
}
} // namespace

bool getUserName(std::string& out) {
    const uid_t uid = geteuid();
    if (!tUserName.valid || tUserName.uid != uid) {
        std::string name;
        // A failed lookup is not cached, so the next call tries again.
        if (!lookUpUserName(uid, name)) return false;
        tUserName.name = std::move(name);
        tUserName.uid = uid;
        tUserName.valid = true;
    }
    out = tUserName.name;
    return true;
}

bool getComputerName(std::string& out) {
    char name[256 + 1] = {};
    // Holding back one byte keeps a zero at the end.
    if (gethostname(name, sizeof name - 1) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    out = name;
    return true;
}

bool getVersionEx(OsVersionInfo& out) {
    out = OsVersionInfo{};
    out.platformId = kPlatformPosix;
    struct utsname u {};
    if (uname(&u) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    unsigned major = 0, minor = 0, patch = 0;
    // "5.15.0-91-generic" gives 5, 15 and 0; numbers that cannot be read stay 0.
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    out.majorVersion = major;
    out.minorVersion = minor;
    out.buildNumber = patch;
    // Two parts of at most 63 characters, a space and the NUL fill the 128 bytes exactly.
    std::snprintf(out.csdVersion, sizeof out.csdVersion, "%.63s %.63s", u.sysname, u.release);
    return true;
}

} // namespace tessaro::platform
