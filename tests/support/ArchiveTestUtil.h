#pragma once

// Helpers shared by the archive and codec tests: files, shell commands and the system's
// own python3 (its tarfile, bz2 and zlib modules are the oracles).

#include "tests/support/OsTestHelpers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessaro::archtest {

using testhelp::readAll;
using testhelp::runCommand;
using testhelp::TempDir;

// Debian's interpreter: the one first on PATH may be another build.
constexpr const char* kPython = "/usr/bin/python3";

inline bool writeFile(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

inline std::string runPy(const std::string& program) {
    char name[] = "/tmp/ts_archpy_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return std::string();
    FILE* f = fdopen(fd, "w");
    std::fwrite(program.data(), 1, program.size(), f);
    std::fclose(f);
    std::string out = runCommand(std::string(kPython) + " " + name);
    std::remove(name);
    return out;
}

// Exit status of a shell command.
inline int shellStatus(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Deterministic test data of three kinds.
inline std::string textData(size_t n) {
    static const char* words[] = {"tar ", "header ", "block ", "member ", "\n", "path/", "data "};
    std::string s;
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 7];
    }
    s.resize(n);
    return s;
}

inline std::string randomData(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        s[i] = static_cast<char>(x >> 56);
    }
    return s;
}

inline std::string runData(size_t n) {
    std::string s;
    while (s.size() < n)
        s.append(1000 + s.size() % 7000, static_cast<char>('a' + s.size() % 3));
    s.resize(n);
    return s;
}

// A FIFO at path, watched: once afterMs have passed and until the object
// goes, a thread keeps opening it for writing and closing it again, so that
// a reader stuck in its open or its first read goes on and reads it as an
// empty file. Code that must never wait on a FIFO then fails its test
// (fired() tells) instead of hanging it. The FIFO is removed at the end if
// it is still there.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::string path, int afterMs = 20000) : m_path(std::move(path)) {
        m_made = ::mkfifo(m_path.c_str(), 0644) == 0;
        m_thread = std::thread([this, afterMs] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_cv.wait_for(lock, std::chrono::milliseconds(afterMs), [this] { return m_stop; }))
                return;
            while (!m_stop) {
                const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    m_fired = true;
                    ::close(fd);
                }
                m_cv.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_stop; });
            }
        });
    }
    ~FifoWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        struct stat st {};
        if (::lstat(m_path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) ::unlink(m_path.c_str());
    }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    bool made() const { return m_made; }
    // Whether a reader was found waiting and let go.
    bool fired() const { return m_fired; }

private:
    std::string m_path;
    bool m_made = false;
    std::atomic<bool> m_fired{false};
    bool m_stop = false;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread m_thread;
};

} // namespace tessaro::archtest
