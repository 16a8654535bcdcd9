// Parsing a 1,000,000-line Unix listing, one whose every line names its
// month in a word of its own (no language's), and a 1,000,000-line MLSD listing,
// ours (detect, parse, name map over the received text) against python3
// doing the plain field split of the same text (str.split columns; MLSD facts split
// as ftplib does) in the same run. Each side times its parse alone (python3
// in a process of its own, its text read before its clock starts); the
// sides take turns and the median of three counts. Prints our time / peer
// time, and the peak memory of each listing's parse beside the listing's
// size.
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"

#include <algorithm>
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

// Every line a month word of its own: the words are gathered once, up to a cap.
std::string unknownMonthWords() {
    std::string s;
    s.reserve(kLines * 64);
    for (int i = 0; i < kLines; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "-rw-r--r--   1 user group %10d W%da %2d 10:20 n%d\r\n", i,
                      i, 1 + i % 28, i);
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
    Ftp2 ftp;
    LogNull log;
    // The received text, as the listing retrieval holds it (the peer too has
    // its text in memory before its clock starts), parsed where it lies.
    StringBuffer received(text.data(), static_cast<int32_t>(text.size()), 0);
    auto t0 = std::chrono::steady_clock::now();
    if (mlsd)
        ftp.parseMlsdListing(received, log, false);
    else
        ftp.parseDirListing(received, log);
    const double secs = seconds(t0);
    entries = ftp.getNumDirEntries();
    return secs;
}

// python3 parsing the listing in the file once; its seconds, -1 on failure.
double python(const std::string& path, bool mlsd) {
    // The peer's work: cut lines, split columns, read the size and keep a
    // name -> entry dict; MLSD facts as ftplib.FTP.mlsd does.
    const char* unixScript = "import sys,time\n"
                             "data=open(sys.argv[1],'rb').read().decode('utf-8')\n"
                             "t=time.perf_counter(); d={}\n"
                             "for line in data.split('\\n'):\n"
                             "  f=line.split(None,8)\n"
                             "  if len(f)<9: continue\n"
                             "  d[f[8].strip()]=(f[0][0]=='d',int(f[4]),f[5],f[6],f[7])\n"
                             "print(time.perf_counter()-t)\n";
    const char* mlsdScript = "import sys,time\n"
                             "data=open(sys.argv[1],'rb').read().decode('utf-8')\n"
                             "t=time.perf_counter(); d={}\n"
                             "for line in data.split('\\n'):\n"
                             "  line=line.rstrip('\\r')\n"
                             "  if not line: continue\n"
                             "  facts_found,_,name=line.partition(' ')\n"
                             "  entry={}\n"
                             "  for fact in facts_found[:-1].split(';'):\n"
                             "    key,_,value=fact.partition('=')\n"
                             "    entry[key.lower()]=value\n"
                             "  d[name]=entry\n"
                             "print(time.perf_counter()-t)\n";
    setenv("TS_SCRIPT", mlsd ? mlsdScript : unixScript, 1);
    return bench::commandSeconds("/usr/bin/python3 -c \"$TS_SCRIPT\" " + path);
}

} // namespace

int main() {
    struct Row {
        const char* what;
        bool mlsd;
        std::string (*make)();
    } rows[] = {{"1M-line Unix listing", false, unixListing},
                {"1M Unix, unknown months", false, unknownMonthWords},
                {"1M-line MLSD listing", true, mlsdListing}};
    std::printf("%-24s %10s %10s %8s\n", "", "ours s", "python3 s", "ratio");
    for (const Row& r : rows) {
        std::string text = r.make();
        const double listingMb = text.size() / (1024.0 * 1024.0);
        char path[] = "/tmp/tsbench-listing-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return 1;
        close(fd);
        bench::resetPeakMemory();
        int entries = 0;
        double peak = 0;
        const bench::Medians m = bench::alternate(
            {.measure =
                 [&] {
                     const double s = ours(text, r.mlsd, entries);
                     peak = std::max(peak, bench::peakMemoryMiB());
                     return s;
                 }},
            {.measure = [&] { return python(path, r.mlsd); }}, {.runs = 3, .sync = false});
        unlink(path);
        if (!m.ok) return 1;
        const double us = m.ours, peer = m.peer;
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
