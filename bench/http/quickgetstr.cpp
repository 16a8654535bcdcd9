// QuickGetStr of large pages (512 MiB each unless given) through tshost and
// the TsHttp plug-in, from nginx, for the pages users fetch: HTML in UTF-8
// whose charset is named in the page and not in the header, as many servers
// send it; plain ASCII text served as text/plain; and ASCII HTML naming its
// charset in a META tag. Each is compared with Download of the same page to a
// file by our HTTP class, and with python3 holding the page as text
// (urlopen(url).read().decode("utf-8")). All sides are whole processes,
// taking turns, each after the file the download writes is removed and the
// disks flushed; the median of three. Prints our time / Download's time (aim
// at most 3: the text costs a check and a copy more than the bytes), our
// time / python3's (aim at most 1) and the peak resident memory of the
// tshost process as a multiple of the page (aim at most 2.5: the page, the
// text the script holds and no more than half a page beside), with
// python3's beside it.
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

const char kHead[] = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>big</title>"
                     "</head><body>\n";

// Writes `head`, then a block of about 1 MiB made of `line(i)` `mib` times,
// then `tail`.
template <class Line>
bool writePage(const std::string& path, long mib, const char* head, Line line, const char* tail) {
    std::ofstream f(path, std::ios::binary);
    f << head;
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i)
        block += line(i);
    for (long i = 0; i < mib; ++i)
        f << block;
    f << tail;
    return static_cast<bool>(f);
}

// Lines of HTML with accented letters and a few symbols outside Latin-1, so
// that the text is checked as UTF-8 throughout.
std::string utf8HtmlLine(int i) {
    return "<p>Line " + std::to_string(i) +
           ": Grüße aus Köln, naïve café, 3 € für die Straße — “quoted” ✓</p>\n";
}
std::string asciiHtmlLine(int i) {
    return "<p>Line " + std::to_string(i) + ": <a href=\"/docs/item-" + std::to_string(i % 977) +
           ".html\">plain ASCII markup</a> &amp; text</p>\n";
}
std::string asciiTextLine(int i) {
    return std::to_string(i) + " 2024-05-17T10:42:07Z INFO request served in 12 ms, 4096 bytes\n";
}

struct Page {
    // The row's words after the size; the first page's rows keep the names
    // they had when it was the only one.
    const char* name;
    const char* file; // served as text/html for .html, text/plain otherwise
    bool (*write)(const std::string& path, long mib);
};

const Page kPages[] = {
    {"page", "page.html",
     [](const std::string& p, long mib) {
         return writePage(p, mib, kHead, utf8HtmlLine, "</body></html>\n");
     }},
    {"ASCII text/plain", "page.txt",
     [](const std::string& p, long mib) { return writePage(p, mib, "", asciiTextLine, ""); }},
    {"ASCII HTML meta", "ascii.html",
     [](const std::string& p, long mib) {
         return writePage(p, mib, kHead, asciiHtmlLine, "</body></html>\n");
     }},
};

// python3 holding the page as text, printing its length in characters.
std::string pythonCommand(const std::string& url) {
    return "/usr/bin/python3 -c \"import sys, urllib.request\n"
           "t = urllib.request.urlopen(sys.argv[1]).read().decode('utf-8')\n"
           "print(len(t))\" " +
           bench::shellQuoted(url);
}

// One page: false when a side failed or the download differs from the page.
bool measure(testpeer::NginxServer& nginx, const Page& page, long mib) {
    const std::string path = nginx.www() + page.file;
    if (!page.write(path, mib)) return false;
    const double pageMiB = static_cast<double>(std::filesystem::file_size(path)) / 1048576.0;
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/" + page.file;
    const std::string script = nginx.dir + "/get.tss";
    const std::string file = nginx.dir + "/out.bin";
    std::ofstream(script) << "h = new TsHttp\nt = h.QuickGetStr(\"" << url
                          << "\")\nprint \"status\", h.LastStatus\n";

    double ourPeak = 0, downloadPeak = 0, pythonPeak = 0;
    const bench::Side ours{.run = [&] {
        std::string out;
        const bool ok = bench::commandOutputAndPeak(TS_TSHOST " '" + script + "'", out, ourPeak);
        if (!ok || out != "status 200\n") std::printf("unexpected output: %s\n", out.c_str());
        return ok && out == "status 200\n";
    }};
    const bench::Side downloader{.run =
                                     [&] {
                                         return bench::runReportingPeak(
                                             bench::selfCommand({"--download", url, file}),
                                             downloadPeak);
                                     },
                                 .prepare = [&] { std::remove(file.c_str()); }};
    const bench::Side python{.run = [&] {
        std::string out;
        return bench::commandOutputAndPeak(pythonCommand(url), out, pythonPeak) && !out.empty();
    }};
    const std::vector<double> m = bench::takeTurns({&ours, &downloader, &python}, {.runs = 3});
    const bool same = std::system(("cmp -s '" + path + "' '" + file + "'").c_str()) == 0;
    std::remove(file.c_str());
    std::remove(path.c_str());
    if (m.size() != 3 || !same) {
        std::fprintf(stderr, "%s: a run failed or the downloaded bytes differ\n", page.file);
        return false;
    }
    std::printf("%.0f MiB %s: QuickGetStr via tshost %.2f s, Download %.2f s, python3 %.2f s "
                "(medians); peaks %.0f MiB, %.0f MiB and %.0f MiB\n",
                pageMiB, page.name, m[0], m[1], m[2], ourPeak, downloadPeak, pythonPeak);
    const std::string what = std::to_string(mib) + " MiB " + page.name + " QuickGetStr via tshost";
    bench::printRatio(what.c_str(), "ClsHttp Download", m[0], m[1], 3.0);
    bench::printRatio(what.c_str(), "python3 urlopen", m[0], m[2], 1.0);
    char detail[96];
    std::snprintf(detail, sizeof detail, " (%.0f MiB page; python3 %.2f x)", pageMiB,
                  pythonPeak / pageMiB);
    bench::printMemoryTimes((what + ", peak").c_str(), ourPeak / pageMiB, 2.5, detail);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--download") == 0) return download(argv[2], argv[3]);
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    testpeer::NginxServer nginx(" sendfile on;\n");
    if (!nginx.start()) return 1;
    bool ok = true;
    // One page on disk at a time: each is as large as the run asks.
    for (const Page& page : kPages)
        ok = measure(nginx, page, mib) && ok;
    return ok ? 0 : 1;
}
