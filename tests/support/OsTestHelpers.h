#pragma once

// Helpers for tests that touch the file system or ask python3 for an
// expected answer. Header-only so each test program takes what it uses.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::testhelp {

// Runs a shell command and returns what it printed on standard output.
inline std::string runCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Runs a python3 program given as text (through a file, so no quoting
// trouble) and returns its standard output.
inline std::string runPython(const std::string& program, const std::string& dir = "/tmp") {
    char name[] = "/tmp/ts_py_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return std::string();
    ssize_t w = write(fd, program.data(), program.size());
    close(fd);
    std::string out;
    if (w == static_cast<ssize_t>(program.size())) out = runCommand("python3 " + std::string(name));
    unlink(name);
    return out;
}

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/ts_test_XXXXXX";
        if (mkdtemp(name) != nullptr) m_path = name;
    }
    ~TempDir() {
        if (!m_path.empty()) {
            // Read-only leftovers must not stop the clean-up.
            runCommand("chmod -R u+w '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'");
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A small file system of its own (a tmpfs of the given size) for a test that
// needs a full disk, unmounted and removed at the end whatever happens.
// Mounting needs root: a test checks mounted() and skips without it.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size = "5m") {
        char name[] = "/tmp/ts_disk_XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        m_path = name;
        m_mounted =
            std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + m_path + "' 2>/dev/null")
                            .c_str()) == 0;
    }
    ~SmallDisk() {
        // A lazy unmount when something still holds the mount.
        if (m_mounted)
            runCommand("umount '" + m_path + "' 2>/dev/null || umount -l '" + m_path + "'");
        if (!m_path.empty()) rmdir(m_path.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    bool m_mounted = false;
};

inline bool pathExists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

inline std::string readAll(const std::string& p) {
    std::string out;
    FILE* f = fopen(p.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline bool writeAll(const std::string& p, const std::string& data) {
    FILE* f = fopen(p.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

} // namespace tessaro::testhelp
