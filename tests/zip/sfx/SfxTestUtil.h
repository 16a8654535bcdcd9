#pragma once

// Helpers of the self-extractor tests: an in-memory source and file system
// for the payload reader, and running the stub under wine.

#include "tests/support/ArchiveTestUtil.h"
#include "zip/sfxstub/SfxExtractor.h"
#include "zip/sfxstub/SfxFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessaro::sfxtest {

// Hands out the bytes in pieces of at most `step`.
class StringSource : public sfx::SfxSource {
public:
    explicit StringSource(std::string s, size_t step = 1 << 30) : m_s(std::move(s)), m_step(step) {}
    bool read(uint8_t* out, size_t n, size_t& got) override {
        got = std::min({n, m_step, m_s.size() - m_pos});
        std::memcpy(out, m_s.data() + m_pos, got);
        m_pos += got;
        return true;
    }

private:
    std::string m_s;
    size_t m_step;
    size_t m_pos = 0;
};

class MemoryFs : public sfx::SfxFileSystem {
public:
    char separator() const override { return '/'; }
    bool makeDirs(const std::string& path, std::vector<std::string>& created,
                  std::string&) override {
        std::string cur;
        size_t i = 0;
        while (i <= path.size()) {
            size_t s = path.find('/', i);
            if (s == std::string::npos) s = path.size();
            cur = path.substr(0, s);
            if (!cur.empty() && dirs.insert(cur).second) created.push_back(cur);
            i = s + 1;
        }
        return true;
    }
    // Files are written aside and take their names when closed with keep;
    // a name in failOpen is in use and cannot be replaced.
    int createFile(const std::string& path, bool, std::string&) override {
        created.push_back(path);
        open[++next] = path;
        staged[next].clear();
        return next;
    }
    bool writeFile(int h, const uint8_t* d, size_t n) override {
        staged[h].append(reinterpret_cast<const char*>(d), n);
        return true;
    }
    bool closeFile(int h, uint64_t t, uint32_t attrs, bool keepAttrs, bool keep,
                   std::string& err) override {
        const std::string path = open[h], data = staged[h];
        open.erase(h);
        staged.erase(h);
        if (!keep) return true;
        if (failOpen.count(path)) {
            err = "The process cannot access the file because it is being used by another process.";
            return false;
        }
        files[path] = data;
        times[path] = t;
        if (!keepAttrs) attributes[path] = attrs;
        return true;
    }
    void setDirTime(const std::string& p, uint64_t t) override { times[p] = t; }
    bool removeFile(const std::string& p) override { return files.erase(p) == 1; }
    bool removeDir(const std::string& p) override { return dirs.erase(p) == 1; }

    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    std::set<std::string> failOpen;
    std::map<std::string, uint64_t> times;
    std::map<std::string, uint32_t> attributes;
    std::map<int, std::string> open;   // handles not closed yet
    std::map<int, std::string> staged; // what they hold
    std::vector<std::string> created;  // every path a file was begun for
    int next = 0;
};

// Reads the first bytes of a file as the reader's source.
inline std::string fileBytes(const std::string& path) {
    return archtest::readAll(path);
}

// Where the parts of each record of a payload lie (offsets into the whole
// file); payload is the offset just past the marker (the reader's
// payloadOffset).
struct RecordLayout {
    uint8_t type = 0;
    size_t typeAt = 0; // the type byte (the magic is the 4 before it)
    size_t nameAt = 0, nameLength = 0;
    size_t timeAt = 0;               // then the attributes, 8 bytes on
    size_t sumAt = 0, sumLength = 0; // a file's size and CRC
    size_t checkAt = 0;
    std::vector<std::pair<size_t, size_t>> chunks; // length word's offset, body length
};
inline std::vector<RecordLayout> payloadRecords(const std::string& p, size_t payload,
                                                bool encrypted) {
    std::vector<RecordLayout> out;
    auto u16 = [&](size_t at) { return size_t(uint8_t(p[at])) | size_t(uint8_t(p[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Version 1 payloads (no size, CRC or check words) are read too, so that
    // a test can show what older writers and readers did.
    const bool checked = u32(payload) >= 2;
    size_t at = payload + 6;
    for (size_t n; (n = u16(at)) != 0;)
        at += 2 + n + 2 + u16(at + 2 + n);
    at += 2;
    if (encrypted) at += 1 + uint8_t(p[at]);
    for (;;) {
        RecordLayout r;
        r.typeAt = at + 4;
        r.type = uint8_t(p[r.typeAt]);
        if (r.type == sfx::kRecordEnd) {
            r.checkAt = r.typeAt + 1;
            out.push_back(r);
            return out;
        }
        r.nameAt = r.typeAt + 3;
        r.nameLength = u16(r.typeAt + 1);
        r.timeAt = r.nameAt + r.nameLength;
        r.sumAt = r.timeAt + 12;
        if (r.type == sfx::kRecordFile && checked)
            r.sumLength = encrypted ? sfx::kFileSumEncrypted : sfx::kFileSumPlain;
        r.checkAt = r.sumAt + r.sumLength;
        at = r.checkAt + (checked ? 4 : 0);
        if (r.type == sfx::kRecordFile) {
            // Bit 31 (stored data) is masked so that the walk also reads
            // payloads that still have it.
            for (size_t n; at + 4 <= p.size() && (n = u32(at) & 0x7FFFFFFF) != 0; at += 4 + n)
                r.chunks.push_back({at, n});
            at += 4;
        }
        out.push_back(r);
        if (at + 5 > p.size()) return out;
    }
}

// Where the bodies of the chunks of a payload's file records lie.
inline std::vector<std::pair<size_t, size_t>> chunkBodies(const std::string& p, size_t payload,
                                                          bool encrypted) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const RecordLayout& r : payloadRecords(p, payload, encrypted))
        for (const auto& [lengthAt, n] : r.chunks)
            out.push_back({lengthAt + 4, n});
    return out;
}

// The 32-bit wine loader and its server (the stub is a 32-bit program), a
// virtual display and xdotool, or the reason they are missing.
constexpr const char* kWine32 = "/usr/lib/wine/wine";
constexpr const char* kWineServer32 = "/usr/lib/wine/wineserver32";
inline std::string wineMissing() {
    for (const char* p : {kWine32, kWineServer32, "/usr/bin/xvfb-run", "/usr/bin/xdotool"})
        if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
    return "";
}

// Whether the kernel starts 32-bit x86 programs at all. Kernels built or
// booted without IA-32 emulation refuse every i386 program with ENOEXEC,
// and a shell then reads the program as a script ("Syntax error"), which
// says nothing about the stub. Asked once, by starting wine's own loader
// directly (posix_spawn reports the exec error instead of trying a shell).
inline bool kernelRuns32Bit() {
    static const bool runs = [] {
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&quiet, 1, 2);
        char* argv[] = {const_cast<char*>(kWine32), const_cast<char*>("--version"), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, kWine32, &quiet, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (rc == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        return rc != ENOEXEC;
    }();
    return runs;
}

} // namespace tessaro::sfxtest
