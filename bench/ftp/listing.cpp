// Parsing a 1,000,000-line Unix listing and a 1,000,000-line MLSD listing,
// ours (detect, parse, name map over the received text) against python3
// doing the plain field split of the same text (str.split columns; MLSD facts split
// as ftplib does) in the same run. Prints our time / peer time, and the
// peak memory of each listing's parse beside the listing's size.
#include "bench/Ratio.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace tessaro;

namespace {

constexpr int kLines = 1000000;

std::string unixListing() {
    std::string s;
    s.reserve(kLines * 64);
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < kLines; ++i) {
        char line[160];
        if (i % 3 == 0)
            std::snprintf(line, sizeof line,
                          "-rw-r--r--   1 user group %10d %s %2d  20%02d file_%d.dat\r\n", i * 7,
                          months[i % 12], 1 + i % 28, i % 25, i);
        else
            std::snprintf(line, sizeof line, "%s   2 user group %10d %s %2d %02d:%02d entry %d\r\n",
                          i % 3 == 1 ? "drwxr-xr-x" : "-rw-------", i, months[i % 12], 1 + i % 28,
                          i % 24, i % 60, i);
        s += line;
    }
    return s;
}

std::string mlsdListing() {
    std::string s;
    s.reserve(kLines * 80);
    for (int i = 0; i < kLines; ++i) {
        char line[200];
        if (i % 4 == 0)
            std::snprintf(line, sizeof line,
                          "type=dir;modify=2010%02d%02d102030;perm=flcdmpe; dir %d\r\n", 1 + i % 12,
                          1 + i % 28, i);
        else
            std::snprintf(
                line, sizeof line,
                "type=file;size=%d;modify=2010%02d%02d102030.5;perm=adfrw; file %d.txt\r\n", i,
                1 + i % 12, 1 + i % 28, i);
        s += line;
    }
    return s;
}

using bench::seconds;

double ours(const std::string& text, bool mlsd, int& entries) {
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
        Ftp2 ftp;
        LogNull log;
        // The received text, as the listing retrieval holds it (the peer
        // too has its text in memory before its clock starts), parsed where
        // it lies.
        StringBuffer received(text.data(), static_cast<int32_t>(text.size()), 0);
        auto t0 = std::chrono::steady_clock::now();
        if (mlsd)
            ftp.parseMlsdListing(received, log, false);
        else
            ftp.parseDirListing(received, log);
        best = std::min(best, seconds(t0));
        entries = ftp.getNumDirEntries();
    }
    return best;
}

double python(const std::string& text, bool mlsd) {
    char path[] = "/tmp/tsbench-listing-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
    close(fd);
    // The peer's work: cut lines, split columns, read the size and keep a
    // name -> entry dict; MLSD facts as ftplib.FTP.mlsd does.
    const char* unixScript = "import sys,time\n"
                             "data=open(sys.argv[1],'rb').read().decode('utf-8')\n"
                             "best=1e9\n"
                             "for r in range(3):\n"
                             "  t=time.perf_counter(); d={}\n"
                             "  for line in data.split('\\n'):\n"
                             "    f=line.split(None,8)\n"
                             "    if len(f)<9: continue\n"
                             "    d[f[8].strip()]=(f[0][0]=='d',int(f[4]),f[5],f[6],f[7])\n"
                             "  best=min(best,time.perf_counter()-t)\n"
                             "print(best)\n";
    const char* mlsdScript = "import sys,time\n"
                             "data=open(sys.argv[1],'rb').read().decode('utf-8')\n"
                             "best=1e9\n"
                             "for r in range(3):\n"
                             "  t=time.perf_counter(); d={}\n"
                             "  for line in data.split('\\n'):\n"
                             "    line=line.rstrip('\\r')\n"
                             "    if not line: continue\n"
                             "    facts_found,_,name=line.partition(' ')\n"
                             "    entry={}\n"
                             "    for fact in facts_found[:-1].split(';'):\n"
                             "      key,_,value=fact.partition('=')\n"
                             "      entry[key.lower()]=value\n"
                             "    d[name]=entry\n"
                             "  best=min(best,time.perf_counter()-t)\n"
                             "print(best)\n";
    std::string cmd = std::string("/usr/bin/python3 -c \"$TS_SCRIPT\" ") + path;
    setenv("TS_SCRIPT", mlsd ? mlsdScript : unixScript, 1);
    FILE* p = popen(cmd.c_str(), "r");
    double t = -1;
    if (p != nullptr) {
        if (std::fscanf(p, "%lf", &t) != 1) t = -1;
        pclose(p);
    }
    unlink(path);
    return t;
}

// Peak resident memory since the last reset, in MB (Linux: VmHWM, reset by
// writing 5 to clear_refs); -1 when it cannot be read.
void resetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}
double peakMb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    double kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
    std::fclose(f);
    return kb < 0 ? -1 : kb / 1024.0;
}

} // namespace

int main() {
    struct Row {
        const char* what;
        bool mlsd;
    } rows[] = {{"1M-line Unix listing", false}, {"1M-line MLSD listing", true}};
    std::printf("%-24s %10s %10s %8s\n", "", "ours s", "python3 s", "ratio");
    for (const Row& r : rows) {
        std::string text = r.mlsd ? mlsdListing() : unixListing();
        const double listingMb = text.size() / (1024.0 * 1024.0);
        resetPeak();
        int entries = 0;
        double us = ours(text, r.mlsd, entries);
        const double peak = peakMb();
        double peer = python(text, r.mlsd);
        std::printf("%-24s %10.3f %10.3f %8.2f   %d entries, %.0f MB listing, peak %.0f MB (%.1fx "
                    "the listing; aim < 4x)\n",
                    r.what, us, peer, us / peer, entries, listingMb, peak, peak / listingMb);
        bench::printRatio(r.what, "python3", us, peer, 0.33);
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS of the whole run %.0f MB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
