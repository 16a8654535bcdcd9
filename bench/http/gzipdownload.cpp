// Download of a gzip-coded page (Content-Encoding: gzip, text that packs
// about as ordinary text does) from nginx, which sends the coded bytes from
// a file as fast as the loopback takes them: to a new file, over an existing
// file and into a FIFO drained by a reader, ours against `curl --compressed
// -o` the same target in the same run (median of three, both as whole
// processes). Aim: our time at most 0.7 of curl's. Also the peak disk space
// the download takes in the target's folder and in the temporary folder
// (both sides get a private TMPDIR), against the page plus its coded form.
// Usage: bench_gzipdownload [MiB]   (default 512)
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "tests/peers/HttpPeers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

int ourSide(char** argv) {
    ClsHttp http;
    XString url, file;
    url.setFromUtf8(argv[2]);
    file.setFromUtf8(argv[3]);
    std::printf("0\n"); // no peak memory kept here
    return http.Download(url, file, nullptr) ? 0 : 1;
}

// Bytes the files directly in these folders take on disk (allocated blocks).
uint64_t diskBytes(const std::vector<std::string>& folders) {
    uint64_t total = 0;
    for (const std::string& d : folders) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                total += static_cast<uint64_t>(st.st_blocks) * 512;
        }
    }
    return total;
}

// Watches the folders while a run goes and keeps the most they held above
// what they held when it started.
class DiskWatch {
public:
    explicit DiskWatch(std::vector<std::string> folders) : m_folders(std::move(folders)) {}
    void start() {
        m_base = diskBytes(m_folders);
        m_peak = 0;
        m_stop = false;
        m_thread = std::thread([this] {
            while (!m_stop) {
                const uint64_t now = diskBytes(m_folders);
                if (now > m_base) m_peak = std::max(m_peak, now - m_base);
                ::usleep(2000);
            }
        });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    uint64_t peak() const { return m_peak; }

private:
    std::vector<std::string> m_folders;
    uint64_t m_base = 0;
    uint64_t m_peak = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Drains a FIFO into nothing, keeping the count and the CRC-32 of what came.
class FifoReader {
public:
    void start(const std::string& path) {
        m_bytes = 0;
        m_crc = ::crc32(0, nullptr, 0);
        m_thread = std::thread([this, path] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) return;
            std::vector<unsigned char> buf(1 << 16);
            ssize_t n;
            while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
                m_bytes += static_cast<uint64_t>(n);
                m_crc = ::crc32(m_crc, buf.data(), static_cast<uInt>(n));
            }
            ::close(fd);
        });
    }
    bool finish(uint64_t size, unsigned long crc) {
        if (m_thread.joinable()) m_thread.join();
        return m_bytes == size && m_crc == crc;
    }

private:
    std::thread m_thread;
    uint64_t m_bytes = 0;
    unsigned long m_crc = 0;
};

unsigned long fileCrc(const std::string& path, uint64_t& size) {
    unsigned long crc = ::crc32(0, nullptr, 0);
    size = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return crc;
    std::vector<unsigned char> buf(1 << 16);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
        size += n;
    }
    std::fclose(f);
    return crc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--download") == 0) return ourSide(argv);
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    testpeer::NginxServer nginx(" sendfile on;\n default_type text/plain;\n add_header "
                                "Content-Encoding gzip;\n");
    const std::string page = nginx.dir + "/page.txt";
    const std::string coded = nginx.www() + "page";
    // Source text of the system's python library, repeated to the size: far
    // more than deflate's window apart, so it packs as fresh text does.
    const std::string make =
        "find /usr/lib/python3* -name '*.py' -size +8k | head -n 2000 | xargs cat > " + nginx.dir +
        "/corpus && : > " + page + " && while [ $(stat -c %s " + page + ") -lt " +
        std::to_string(mib << 20) + " ]; do cat " + nginx.dir + "/corpus >> " + page +
        "; done && truncate -s " + std::to_string(mib << 20) + " " + page + " && gzip -6 -c " +
        page + " > " + coded;
    if (!bench::runCommand(make) || !nginx.start()) {
        std::fprintf(stderr, "the page could not be made or nginx did not start\n");
        return 1;
    }
    uint64_t pageSize = 0, codedSize = 0;
    const unsigned long pageCrc = fileCrc(page, pageSize);
    (void)fileCrc(coded, codedSize);

    const std::string out = nginx.dir + "/out", tmp = nginx.dir + "/tmp-dl";
    if (!bench::runCommand("mkdir -p " + out + " " + tmp)) return 1;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/page";
    const std::string mine = out + "/mine.txt", theirs = out + "/curl.txt";
    const std::string fifo = out + "/fifo";

    enum class Target { New, Existing, Fifo };
    FifoReader reader;
    DiskWatch watch({out, tmp});
    uint64_t ourPeak = 0, curlPeak = 0;
    // Sets the target up before a run, untimed.
    auto prepare = [&](Target t, const std::string& path) {
        std::remove(path.c_str());
        if (t == Target::Existing) (void)bench::runCommand("head -c 1M " + page + " > " + path);
        if (t == Target::Fifo) {
            (void)::mkfifo(path.c_str(), 0600);
            reader.start(path);
        }
    };
    auto checked = [&](Target t, const std::string& path, bool ran) {
        if (t == Target::Fifo) return reader.finish(pageSize, pageCrc) && ran;
        uint64_t got = 0;
        return ran && fileCrc(path, got) == pageCrc && got == pageSize;
    };
    auto side = [&](Target t, const std::string& path, bool curl, uint64_t& peak) {
        bench::Side s;
        s.prepare = [&, t, path] { prepare(t, path); };
        s.run = [&, t, path, curl] {
            watch.start();
            const bool ran =
                curl ? bench::runCommand("curl -s -S --fail --compressed -o " + path + " " + url)
                     : bench::runCommand(bench::selfCommand({"--download", url, path}) + " > " +
                                         out + "/ours.log");
            watch.stop();
            peak = std::max(peak, watch.peak());
            return checked(t, path, ran);
        };
        return s;
    };
    const bench::Schedule schedule{.runs = 3};
    const char* names[] = {"to a new file", "over an existing file", "into a FIFO"};
    int failures = 0;
    for (Target t : {Target::New, Target::Existing, Target::Fifo}) {
        const std::string a = t == Target::Fifo ? fifo : mine;
        const std::string b = t == Target::Fifo ? fifo : theirs;
        uint64_t ours = 0, peer = 0;
        const bench::Medians m =
            bench::alternate(side(t, a, false, ours), side(t, b, true, peer), schedule);
        std::remove(a.c_str());
        std::remove(b.c_str());
        const std::string what =
            std::to_string(mib) + " MiB gzip-coded Download " + names[static_cast<int>(t)];
        if (!m.ok) {
            std::fprintf(stderr, "%s: a download failed or its bytes differ\n", what.c_str());
            ++failures;
            continue;
        }
        bench::printRatio(what.c_str(), "curl", m.ours, m.peer, 0.7);
        std::printf(
            "disk   %-52s ours %.0f MiB, curl %.0f MiB   aim <= %.0f MiB (page + coded)%s\n",
            what.c_str(), double(ours) / (1 << 20), double(peer) / (1 << 20),
            double(pageSize + codedSize) / (1 << 20),
            ours <= pageSize + codedSize ? "" : "   (over the aim)");
        ourPeak = std::max(ourPeak, ours);
        curlPeak = std::max(curlPeak, peer);
    }
    std::printf("page %.0f MiB, coded %.0f MiB\n", double(pageSize) / (1 << 20),
                double(codedSize) / (1 << 20));
    return failures == 0 ? 0 : 1;
}
