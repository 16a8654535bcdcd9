/*
 * Finds the files of a certificate store on disk and hands their raw bytes to the caller without
 * parsing them. Two process-wide settings, the store root and the CA bundle path, sit behind one
 * mutex and are read afresh by each readCertStore call, so a changed setting takes effect at the
 * next listing. That call gathers the folder's certificates with their keys and markers, then adds
 * the bundle for the local machine's ROOT store. A file that cannot be read is left out rather
 * than failing the listing.
 */
#include "platform/certstore.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace tessaro::platform {

namespace {

std::mutex g_mutex;
// Separate flags let an empty path count as a setting instead of falling back to the default.
bool g_rootSet = false;
std::string g_root;
bool g_bundleSet = false;
std::string g_bundle;

// Store files are certificates and keys, never large: anything bigger is
// not read.
constexpr std::uintmax_t kMaxStoreFileSize = 4u << 20;

bool readFile(const std::filesystem::path& p, std::string& out) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    // Exactly 4194304 bytes still passes; a missing file fails here through ec.
    if (ec || size > kMaxStoreFileSize) return false;
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// One stat for both: the bundle is checked before every handshake's
// certificate check.
bool stampOf(const std::string& path, FileStamp& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.size = static_cast<uint64_t>(st.st_size);
    // Whole nanoseconds in one number: 2 s and 5 ns give 2000000005, so two changes within one
    // second can still differ.
    out.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool isCertExtension(const std::string& ext) {
    // The match is case-sensitive: ".CRT" is not listed.
    return ext == ".der" || ext == ".cer" || ext == ".crt" || ext == ".pem";
}

} // namespace

void setCertStoreRoot(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root = path;
    g_rootSet = true;
}

std::string certStoreRoot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_rootSet) return g_root;
    if (const char* env = std::getenv("TS_CERTSTORE_ROOT"); env && *env) return env;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.tessaro/certstores";
}

void setSystemCaBundle(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bundle = path;
    g_bundleSet = true;
}

std::string systemCaBundle() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bundleSet ? g_bundle : "/etc/ssl/certs/ca-certificates.crt";
}

bool readCertStore(bool localMachine, const std::string& storeName, std::vector<StoreFile>& out,
                   const StoreFile* heldBundle) {
    namespace fs = std::filesystem;
    out.clear();
    // g_mutex must not be held here: certStoreRoot and systemCaBundle each lock it, and it is not
    // recursive.
    const fs::path dir =
        fs::path(certStoreRoot()) / (localMachine ? "LocalMachine" : "CurrentUser") / storeName;
    std::error_code ec;
    bool found = fs::is_directory(dir, ec);
    if (found) {
        std::vector<fs::path> files;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            if (isCertExtension(it->path().extension().string())) files.push_back(it->path());
        }
        // Directory iteration has no set order.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            StoreFile sf;
            sf.path = f.string();
            if (!readFile(f, sf.certBytes)) continue;
            fs::path key = f;
            // site.crt looks for site.key and site.noexport; a site.pem beside it would share
            // both.
            key.replace_extension(".key");
            if (fs::is_regular_file(key, ec) && readFile(key, sf.keyBytes))
                sf.keyPath = key.string();
            fs::path marker = f;
            marker.replace_extension(".noexport");
            sf.keyNotExportable = fs::exists(marker, ec);
            out.push_back(std::move(sf));
        }
    }
    if (localMachine && storeName == "ROOT") {
        const std::string bundle = systemCaBundle();
        StoreFile sf;
        sf.isBundle = true;
        // The stamp first: a change while the file is read shows next time.
        if (!bundle.empty() && stampOf(bundle, sf.stamp)) {
            // Path and stamp must both match, so switching to another bundle forces a read even if
            // size and time agree.
            sf.unchanged = heldBundle != nullptr && heldBundle->path == bundle &&
                           heldBundle->stamp == sf.stamp;
            if (sf.unchanged || readFile(bundle, sf.certBytes)) {
                sf.path = bundle;
                out.push_back(std::move(sf));
                // The bundle alone makes the store exist, even without a folder.
                found = true;
            }
        }
    }
    return found;
}

} // namespace tessaro::platform
