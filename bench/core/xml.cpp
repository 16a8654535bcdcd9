// Parsing and writing a 50 MiB XML document, ours (TreeNode) against
// libxml2 (xmlReadMemory, xmlDocDumpFormatMemory) and, for the parse,
// pugixml (xml_document::load_buffer, which copies the text first, as both
// others read it where it lies), in the same run, on the same text. Each
// parse includes freeing the tree; the best of five rounds counts, each
// round in a fresh child process (processor time).
#include "bench/Ratio.h"
#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <libxml/parser.h>
#include <libxml/tree.h>
#ifdef TS_HAVE_PUGIXML
#include <pugixml.hpp>
#endif
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessaro;

namespace {

constexpr size_t kSize = 50u << 20;
constexpr int kRounds = 5;

// The value `work` computes, computed in a child process (so that nothing
// the run leaves behind, or an earlier run left, counts); -1 when that fails.
double inChild(const std::function<double()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const double v = work();
        ssize_t ignored = write(fds[1], &v, sizeof v);
        (void)ignored;
        _exit(0);
    }
    double v = -1;
    close(fds[1]);
    if (pid > 0 && read(fds[0], &v, sizeof v) != sizeof v) v = -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return v;
}

// Best processor time of kRounds runs, each in a child process of its own:
// every side starts from the same fresh memory (and pays the same first
// touch of the pages it fills), not from what an earlier round left behind.
double seconds(const std::function<void()>& run) {
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        const double s = inChild([&] {
            const double t0 = tessaro::bench::cpuSeconds();
            run();
            return tessaro::bench::cpuSeconds() - t0;
        });
        if (s < 0) return -1;
        best = std::min(best, s);
    }
    return best;
}

void report(const char* what, size_t bytes, double ours, double peer,
            const char* peerName = "libxml2", double aim = 1.0) {
    std::printf("%-28s ours %8.1f MB/s   %-8s %8.1f MB/s\n", what, bytes / ours / 1e6, peerName,
                bytes / peer / 1e6);
    tessaro::bench::printRatio(what, peerName, ours, peer, aim);
}

// Kilobytes of the process's resident peak (VmHWM) or current size (VmRSS).
long statusKb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n + 1);
    std::fclose(f);
    return kb;
}

// Memory the work needs at its peak beyond what the process held before, in
// MiB. It runs in a child process, so that neither side inherits the
// other's freed heap; the resident peak is reset there first (clear_refs 5).
double peakMiB(const std::function<void()>& work) {
    return inChild([&] {
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const long before = statusKb("VmRSS:");
        work();
        const long peak = statusKb("VmHWM:");
        return before < 0 || peak < 0 ? -1.0 : double(peak - before) / 1024;
    });
}

// A catalogue of records with attributes, text, entities and some nesting,
// the shape of the configuration and certificate documents the library
// handles.
std::string makeDocument() {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<catalog>\n";
    uint32_t x = 12345;
    for (int i = 0; s.size() < kSize; ++i) {
        x = x * 1103515245u + 12345u;
        s += "  <record id=\"" + std::to_string(i) + "\" kind=\"k" + std::to_string(x % 7) +
             "\">\n    <name>Item " + std::to_string(x % 100000) +
             " &amp; more</name>\n    <price currency=\"EUR\">" + std::to_string(x % 1000) +
             ".99</price>\n    <tags><tag>a</tag><tag>b&lt;c</tag></tags>\n"
             "    <note>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</note>\n"
             "  </record>\n";
    }
    return s + "</catalog>\n";
}

} // namespace

int main() {
    const std::string doc = makeDocument();
    std::printf("document: %zu bytes\n", doc.size());

    // Peak memory of one parse, tree included, each side on its own.
    double ourPeak = peakMiB([&] {
        TreeNode* root = TreeNode::parseXmlText(doc.c_str(), nullptr, true);
        root->deleteTree();
    });
    double peerPeak = peakMiB([&] {
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr,
                                    XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
        xmlFreeDoc(d);
    });
    std::printf("parse peak memory: ours %.0f MiB, libxml2 %.0f MiB\n", ourPeak, peerPeak);
    tessaro::bench::printMemory("XML parse of 50 MiB, tree included", "libxml2", ourPeak, peerPeak,
                                peerPeak);

    double ourParse = seconds([&] {
        TreeNode* root = TreeNode::parseXmlText(doc.c_str(), nullptr, true);
        root->deleteTree();
    });
    double peerParse = seconds([&] {
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr,
                                    XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
        xmlFreeDoc(d);
    });
    report("parse", doc.size(), ourParse, peerParse);
#ifdef TS_HAVE_PUGIXML
    // The stretch aim against the fastest peer: within 1.5 times its time.
    double pugiParse = seconds([&] {
        pugi::xml_document pd;
        pd.load_buffer(doc.data(), doc.size());
    });
    {
        pugi::xml_document pd;
        if (!pd.load_buffer(doc.data(), doc.size())) {
            std::printf("pugixml did not parse the document\n");
            return 1;
        }
    }
    report("parse", doc.size(), ourParse, pugiParse, "pugixml", 1.5);
#else
    std::printf("pugixml is not installed (libpugixml-dev): no second parse peer\n");
#endif

    TreeNode* root = TreeNode::parseXmlText(doc.c_str(), nullptr, true);
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr,
                                XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
    size_t ourBytes = 0;
    double ourWrite = seconds([&] {
        StringBuffer out;
        root->emitXml(out, 0, 0, false);
        ourBytes = static_cast<size_t>(out.getSize());
    });
    double peerWrite = seconds([&] {
        xmlChar* mem = nullptr;
        int len = 0;
        xmlDocDumpFormatMemory(d, &mem, &len, 1);
        xmlFree(mem);
    });
    report("write (indented)", doc.size(), ourWrite, peerWrite);
    std::printf("written: ours %zu bytes\n", ourBytes);
    root->deleteTree();
    xmlFreeDoc(d);
    xmlCleanupParser();
    return 0;
}
