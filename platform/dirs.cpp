#include "platform/dirs.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessaro::platform {

namespace {

constexpr int64_t kDirsEpochSeconds = 11644473600LL;

uint64_t dirFileTimeOf(const struct timespec& ts) {
    int64_t ticks = (ts.tv_sec + kDirsEpochSeconds) * 10000000LL + ts.tv_nsec / 100;
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Wildcard match of the whole name; iterative with one backtrack point.
// "*.*" matches every name, dotted or not, as it does on Windows.
bool matchesPattern(const char* name, const char* pat) {
    if (std::strcmp(pat, "*.*") == 0) return true;
    const char* starPat = nullptr;
    const char* starName = nullptr;
    while (*name != '\0') {
        if (*pat == '*') {
            starPat = ++pat;
            starName = name;
        } else if (*pat == '?' || (*pat != '\0' && lowerAscii(*pat) == lowerAscii(*name))) {
            ++pat;
            ++name;
        } else if (starPat != nullptr) {
            pat = starPat;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pat == '*')
        ++pat;
    return *pat == '\0';
}

bool hasWildcard(const std::string& s) {
    return s.find_first_of("*?") != std::string::npos;
}

struct Search {
    std::string dir; // native, ending in "/"
    // The directory read for a wildcard search, kept open so that each
    // name is looked up from it rather than from its full path.
    DIR* handle = nullptr;
    std::vector<std::string> names;
    // Names the folder reports as regular files, for a search whose caller
    // looks at each file itself as it opens it (findFirstFileIn).
    std::vector<bool> regular;
    bool lazyRegular = false;
    size_t next = 0;
    ~Search() {
        if (handle != nullptr) ::closedir(handle);
    }
};

// Fills out for dir + name; false when the entry is not there (or is a
// dangling link). gone is set when a name the folder listed is no longer
// there at all.
bool describe(const Search& s, const std::string& name, FindData& out, bool& gone) {
    gone = false;
    const int at = s.handle != nullptr ? ::dirfd(s.handle) : AT_FDCWD;
    const std::string full = s.handle != nullptr ? name : s.dir + name;
    struct stat lst {};
    if (::fstatat(at, full.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
        gone = errno == ENOENT && s.handle != nullptr;
        return false;
    }
    struct stat st = lst;
    uint32_t attrs = 0;
    if (S_ISLNK(lst.st_mode)) {
        if (::fstatat(at, full.c_str(), &st, 0) != 0) return false;
        attrs |= kFileAttributeReparsePoint;
    }
    if (S_ISDIR(st.st_mode)) attrs |= kFileAttributeDirectory;
    if ((st.st_mode & S_IWUSR) == 0) attrs |= kFileAttributeReadonly;
    if (name.size() > 1 && name[0] == '.' && name != "..") attrs |= kFileAttributeHidden;
    if ((attrs & (kFileAttributeDirectory | kFileAttributeReadonly | kFileAttributeHidden)) == 0 &&
        (attrs & kFileAttributeReparsePoint) == 0)
        attrs |= kFileAttributeArchive;
    out.name = name;
    out.attributes = attrs;
    out.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    out.lastWrite = dirFileTimeOf(st.st_mtim);
    out.lastAccess = dirFileTimeOf(st.st_atim);
    out.creation = out.lastWrite;
    out.unixMode = static_cast<uint32_t>(st.st_mode);
    return true;
}

// A regular file as the folder reported it: its name and kind only.
void describeRegular(const std::string& name, FindData& out) {
    out = FindData{};
    out.name = name;
    const bool hidden = name.size() > 1 && name[0] == '.';
    out.attributes = hidden ? kFileAttributeHidden : kFileAttributeArchive;
    out.unixMode = S_IFREG;
}

bool advance(Search& s, FindData& out) {
    while (s.next < s.names.size()) {
        const size_t at = s.next++;
        const std::string& name = s.names[at];
        if (s.lazyRegular && at < s.regular.size() && s.regular[at]) {
            describeRegular(name, out);
            return true;
        }
        bool gone = false;
        if (describe(s, name, out, gone)) return true;
        if (gone) {
            // Listed, then removed or renamed: the caller hears of it (and
            // may go on with the next name).
            out = FindData{};
            out.name = name;
            setLastError(kErrorFileNotFound);
            return false;
        }
    }
    setLastError(kErrorNoMoreFiles);
    return false;
}

// Reads the names of an open folder that match pattern, in byte order
// after "." and ".."; the search keeps the folder to look each name up.
void listNames(Search& search, DIR* d, const std::string& pattern) {
    search.handle = d;
    // Each name with whether the folder says it is a regular file.
    std::vector<std::pair<std::string, bool>> names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (matchesPattern(e->d_name, pattern.c_str()))
            names.emplace_back(e->d_name, e->d_type == DT_REG);
    }
    std::sort(names.begin(), names.end());
    for (const char* dots : {".", ".."}) {
        if (!matchesPattern(dots, pattern.c_str())) continue;
        search.names.emplace_back(dots);
        search.regular.push_back(false);
    }
    for (auto& n : names) {
        search.names.push_back(std::move(n.first));
        search.regular.push_back(n.second);
    }
}

FindHandle firstOf(std::unique_ptr<Search> search, FindData& out) {
    // "." comes first in a wildcard search; a single name that went is
    // simply not found.
    while (!advance(*search, out)) {
        if (search->next < search->names.size()) continue;
        setLastError(kErrorFileNotFound);
        return kInvalidFindHandle;
    }
    setLastError(kErrorSuccess);
    return reinterpret_cast<FindHandle>(search.release());
}

} // namespace

FindHandle findFirstFile(const char* searchPath, FindData& out) {
    std::string native = nativePath(searchPath);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return kInvalidFindHandle;
    }
    size_t slash = native.find_last_of('/');
    auto search = std::make_unique<Search>();
    std::string pattern;
    if (slash == std::string::npos) {
        search->dir = "./";
        pattern = native;
    } else {
        search->dir = native.substr(0, slash + 1);
        pattern = native.substr(slash + 1);
    }
    if (pattern.empty()) {
        setLastError(kErrorFileNotFound);
        return kInvalidFindHandle;
    }

    if (!hasWildcard(pattern)) {
        search->names.push_back(pattern);
    } else {
        DIR* d = ::opendir(search->dir.c_str());
        if (d == nullptr) {
            int err = errno;
            if (err == ENOENT || err == ENOTDIR)
                setLastError(kErrorPathNotFound);
            else
                setLastErrorFromErrno(err);
            return kInvalidFindHandle;
        }
        listNames(*search, d, pattern);
    }
    return firstOf(std::move(search), out);
}

FindHandle findFirstFileIn(intptr_t folder, FindData& out) {
    DIR* d = folder < 0 ? nullptr : ::fdopendir(static_cast<int>(folder));
    if (d == nullptr) {
        setLastErrorFromErrno(folder < 0 ? EBADF : errno);
        if (folder >= 0) ::close(static_cast<int>(folder));
        return kInvalidFindHandle;
    }
    auto search = std::make_unique<Search>();
    search->lazyRegular = true;
    listNames(*search, d, "*.*");
    return firstOf(std::move(search), out);
}

bool findNextFile(FindHandle h, FindData& out) {
    if (h == kInvalidFindHandle || h == 0) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    return advance(*reinterpret_cast<Search*>(h), out);
}

intptr_t findFolderHandle(FindHandle h) {
    if (h == kInvalidFindHandle || h == 0) return -1;
    const Search& s = *reinterpret_cast<const Search*>(h);
    return s.handle != nullptr ? ::dirfd(s.handle) : -1;
}

bool findClose(FindHandle h) {
    if (h == kInvalidFindHandle || h == 0) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    delete reinterpret_cast<Search*>(h);
    return true;
}

} // namespace tessaro::platform
