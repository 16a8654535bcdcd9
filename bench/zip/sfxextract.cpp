// The self-extractor's reader extracting a payload of about 1 GiB (2,000
// files of mixed data, written by WriteExe) against unzip -q -o extracting
// the same files from a zip -6 archive, each into a fresh directory, in the
// same run. The reader runs natively through a small POSIX file system: the
// same code the Windows stub runs. Both sides are whole processes (this
// program runs itself again for ours), taking turns, each after its
// directory is removed and the disks flushed; the median of three.
// Rerun: tools/bench.sh sfxextract
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "zip/handles/ZipDn.h"
#include "zip/sfx/SfxLibraryCodec.h"
#include "zip/sfxstub/SfxExtractor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

namespace {

constexpr int kFiles = 2000;
constexpr uint64_t kTotal = 1ull << 30;
class FdSource : public sfx::SfxSource {
public:
    explicit FdSource(int fd) : m_fd(fd) {}
    bool read(uint8_t* out, size_t n, size_t& got) override {
        ssize_t r = ::read(m_fd, out, n);
        if (r < 0) return false;
        got = size_t(r);
        return true;
    }

private:
    int m_fd;
};

class PosixFs : public sfx::SfxFileSystem {
public:
    char separator() const override { return '/'; }
    bool makeDirs(const std::string& path, std::vector<std::string>& created,
                  std::string&) override {
        for (size_t i = 1; i <= path.size(); ++i) {
            if (i != path.size() && path[i] != '/') continue;
            std::string p = path.substr(0, i);
            if (mkdir(p.c_str(), 0755) == 0)
                created.push_back(p);
            else if (errno != EEXIST)
                return false;
        }
        return true;
    }
    // Written beside its name and renamed once whole, as the stub does.
    int createFile(const std::string& path, bool, std::string&) override {
        const std::string staged = path + ".part";
        const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) m_paths[fd] = path;
        return fd;
    }
    bool writeFile(int fd, const uint8_t* d, size_t n) override {
        return ::write(fd, d, n) == ssize_t(n);
    }
    bool closeFile(int fd, uint64_t t, uint32_t, bool, bool keep, std::string&) override {
        const std::string path = m_paths[fd];
        m_paths.erase(fd);
        const std::string staged = path + ".part";
        // FILETIME to Unix time, as unzip sets the time of what it writes.
        const int64_t unix = int64_t(t / 10000000) - 11644473600LL;
        struct timespec ts[2] = {{unix, 0}, {unix, 0}};
        futimens(fd, ts);
        const bool closed = close(fd) == 0;
        if (!keep || !closed) {
            unlink(staged.c_str());
            return !keep;
        }
        return rename(staged.c_str(), path.c_str()) == 0;
    }
    void setDirTime(const std::string&, uint64_t) override {}
    bool removeFile(const std::string& p) override { return unlink(p.c_str()) == 0; }
    bool removeDir(const std::string& p) override { return rmdir(p.c_str()) == 0; }

private:
    std::map<int, std::string> m_paths; // open handle -> final path
};

// Our side as a process of its own: "--extract exe dir"; prints the
// process's peak memory in MiB and the files extracted.
int ourExtract(const char* exe, const char* dir) {
    int files = -1;
    if (mkdir(dir, 0755) != 0) return 1;
    const int fd = open(exe, O_RDONLY);
    if (fd < 0) return 1;
    {
        FdSource src(fd);
        SfxLibraryCodec codec;
        sfx::SfxReader reader(src, codec);
        PosixFs fs;
        sfx::SfxExtractor x(reader, fs);
        x.setBaseDir(dir);
        std::string err;
        if (reader.open(err) && x.extractAll(err))
            files = x.filesExtracted();
        else
            std::fprintf(stderr, "extraction failed: %s\n", err.c_str());
    }
    close(fd);
    std::printf("%.1f %d\n", peakMemoryMiB(), files);
    return files >= 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) return ourExtract(argv[2], argv[3]);
    const std::string base = "/tmp/ts_bench_sfxextract";
    const std::string zip = base + "/a.zip", exe = base + "/a.exe";
    if (!makeMixedTree(base + "/src", kFiles, kTotal) ||
        std::system(("cd " + base + "/src && zip -q -r -6 ../a.zip .").c_str()) != 0) {
        std::printf("could not make the archive\n");
        return 1;
    }
    {
        ZipDn dn;
        XString spec, out, n;
        n.setFromUtf8("unused.zip");
        spec.setFromUtf8((base + "/src/*").c_str());
        out.setFromUtf8(exe.c_str());
        if (!dn.NewZip(n) || !dn.AppendFiles(spec, true, nullptr) || !dn.WriteExe(out, nullptr)) {
            std::printf("WriteExe failed\n");
            return 1;
        }
    }
    const bool ok =
        compareExtraction("sfx payload extract 1 GiB/2000 files",
                          selfCommand({"--extract", exe, base + "/ours"}), zip, base, -1);
    std::system(("rm -rf " + base).c_str());
    return ok ? 0 : 1;
}
