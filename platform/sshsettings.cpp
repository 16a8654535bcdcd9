/*
 * Resolves the known-hosts path and the host-key policy: a value set by the program wins over the
 * environment, which wins over the default. g_lock guards the settings, and the environment is
 * read afresh on each call that finds no set value.
 */
#include "platform/sshsettings.h"

#include "platform/certstore.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessaro::platform {

namespace {
std::mutex g_lock;
bool g_pathSet = false;
std::string g_path;
int g_strict = -1; // -1: from the environment
} // namespace

std::string sshKnownHostsPath() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_pathSet) return g_path;
    if (const char* env = std::getenv("TS_SSH_KNOWN_HOSTS"); env && *env) return env;
    // A root of "/a/certs/" loses its last slash and gives "/a/known_hosts"; "certs" gives
    // "./known_hosts"; "/certs" leaves an empty directory, which becomes "/known_hosts".
    std::string root = certStoreRoot();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    size_t slash = root.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : root.substr(0, slash);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + "known_hosts";
}

void setSshKnownHostsPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_path = path;
    g_pathSet = true;
}

bool sshStrictHostKeys() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_strict >= 0) return g_strict == 1;
    const char* env = std::getenv("TS_SSH_HOSTKEY_POLICY");
    return env && std::strcmp(env, "strict") == 0;
}

void setSshStrictHostKeys(bool strict) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_strict = strict ? 1 : 0;
}

void resetSshSettings() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_pathSet = false;
    g_path.clear();
    g_strict = -1;
}

} // namespace tessaro::platform
