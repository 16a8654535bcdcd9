// QuickGetStr of a large HTML page (512 MiB unless given; UTF-8 text, its
// charset named in the page and not in the header, as many servers send
// it) through tshost and the TsHttp plug-in, against Download of the same
// page to a file by our HTTP class, from the same nginx. Both sides are
// whole processes, taking turns, each after the file the download writes is
// removed and the disks flushed; the median of three. Prints our time /
// Download's time (aim at most 3: the text costs a check and a copy more
// than the bytes) and the peak resident memory of the tshost process as a
// multiple of the page (aim at most 2.5: the page, the text the script
// holds and no more than half a page beside).
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "tests/peers/HttpPeers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace tessaro;

namespace {

// "--download url file": prints the process's peak memory in MiB.
int download(const char* url, const char* file) {
    ClsHttp http;
    XString u, f;
    u.setFromUtf8(url);
    f.setFromUtf8(file);
    const bool ok = http.Download(u, f, nullptr);
    std::printf("%.1f\n", bench::peakMemoryMiB());
    return ok ? 0 : 1;
}

// The page: lines of HTML with accented letters and a few symbols outside
// Latin-1, so that the text is checked as UTF-8 throughout.
bool writePage(const std::string& path, long mib) {
    std::ofstream f(path, std::ios::binary);
    f << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>big</title></head><body>\n";
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i)
        block += "<p>Line " + std::to_string(i) +
                 ": Grüße aus Köln, naïve café, 3 € für die Straße — “quoted” ✓</p>\n";
    for (long i = 0; i < mib; ++i)
        f << block;
    f << "</body></html>\n";
    return static_cast<bool>(f);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--download") == 0) return download(argv[2], argv[3]);
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    testpeer::NginxServer nginx(" sendfile on;\n");
    const std::string page = nginx.www() + "page.html";
    if (!writePage(page, mib) || !nginx.start()) return 1;
    const double pageMiB = static_cast<double>(std::filesystem::file_size(page)) / 1048576.0;
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/page.html";
    const std::string script = nginx.dir + "/get.tss";
    const std::string file = nginx.dir + "/out.html";
    std::ofstream(script) << "h = new TsHttp\nt = h.QuickGetStr(\"" << url
                          << "\")\nprint \"status\", h.LastStatus\n";

    double ourPeak = 0, downloadPeak = 0;
    const bench::Side ours{.run = [&] {
        std::string out;
        const bool ok = bench::commandOutputAndPeak(TS_TSHOST " '" + script + "'", out, ourPeak);
        if (!ok || out != "status 200\n") std::printf("unexpected output: %s\n", out.c_str());
        return ok && out == "status 200\n";
    }};
    const bench::Side peer{.run =
                               [&] {
                                   return bench::runReportingPeak(
                                       bench::selfCommand({"--download", url, file}), downloadPeak);
                               },
                           .prepare = [&] { std::remove(file.c_str()); }};
    const bench::Medians m = bench::alternate(ours, peer, {.runs = 3});
    if (!m.ok || std::system(("cmp -s '" + page + "' '" + file + "'").c_str()) != 0) {
        std::fprintf(stderr, "a download failed or its bytes differ\n");
        return 1;
    }
    std::printf("%.0f MiB page: QuickGetStr via tshost %.2f s, Download %.2f s (medians); peaks "
                "%.0f MiB and %.0f MiB\n",
                pageMiB, m.ours, m.peer, ourPeak, downloadPeak);
    const std::string what = std::to_string(mib) + " MiB page QuickGetStr via tshost";
    bench::printRatio(what.c_str(), "ClsHttp Download", m.ours, m.peer, 3.0);
    char detail[64];
    std::snprintf(detail, sizeof detail, " (%.0f MiB page)", pageMiB);
    bench::printMemoryTimes((what + ", peak").c_str(), ourPeak / pageMiB, 2.5, detail);
    return 0;
}
