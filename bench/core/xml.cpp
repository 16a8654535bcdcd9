// Parsing and writing a 50 MiB XML document, ours (TreeNode) against
// libxml2 (xmlReadMemory, xmlDocDumpFormatMemory) and, for the parse,
// pugixml (xml_document::load_buffer, which copies the text first, as both
// others read it where it lies), on the same text. Each parse includes
// freeing the tree. Every run is a child process of its own (processor
// time), so that every side starts from the same fresh memory and pays the
// same first touch of the pages it fills; the sides take turns and the
// median of five counts. Our parser asks for large pages for its chunks of
// its own accord: what that request wins is a row of its own.
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
#ifdef TS_HAVE_PUGIXML
#include <pugixml.hpp>
#endif
#include <string>
#include <vector>

using namespace tessaro;

namespace {

constexpr size_t kSize = 50u << 20;
constexpr int kRuns = 5;

const bench::Schedule kSchedule{.runs = kRuns, .clock = bench::Clock::processor, .sync = false};

void report(const char* what, size_t bytes, double ours, double peer,
            const char* peerName = "libxml2", double aim = 1.0) {
    std::printf("%-28s ours %8.1f MB/s   %-8s %8.1f MB/s\n", what, bytes / ours / 1e6, peerName,
                bytes / peer / 1e6);
    bench::printRatio(what, peerName, ours, peer, aim);
}

// Memory the work needs at its peak beyond what the process held before, in
// MiB. It runs in a child process, so that neither side inherits the
// other's freed heap; the resident peak is reset there first (clear_refs 5).
double peakMiB(const std::function<void()>& work) {
    return bench::inChild([&] {
        bench::resetPeakMemory();
        const double before = bench::currentMemoryMiB();
        work();
        const double peak = bench::peakMemoryMiB();
        return before < 0 || peak < 0 ? -1.0 : peak - before;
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
        if (TreeNode* root = TreeNode::parseXmlText(doc.c_str(), nullptr, true)) root->deleteTree();
    });
    double peerPeak = peakMiB([&] {
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr,
                                    XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
        xmlFreeDoc(d);
    });
    std::printf("parse peak memory: ours %.0f MiB, libxml2 %.0f MiB\n", ourPeak, peerPeak);
    bench::printMemory("XML parse of 50 MiB, tree included", "libxml2", ourPeak, peerPeak,
                       peerPeak);

    const auto parseOurs = [&] {
        TreeNode* root = TreeNode::parseXmlText(doc.c_str(), nullptr, true);
        if (!root) return false;
        root->deleteTree();
        return true;
    };
    const bench::Side ourParse = bench::inChildren(parseOurs);
    const bench::Side libxmlParse = bench::inChildren([&] {
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr,
                                    XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
        if (!d) return false;
        xmlFreeDoc(d);
        return true;
    });
#ifdef TS_HAVE_PUGIXML
    const bench::Side pugiParse = bench::inChildren([&] {
        pugi::xml_document pd;
        return static_cast<bool>(pd.load_buffer(doc.data(), doc.size()));
    });
    const std::vector<double> parse =
        bench::takeTurns({&ourParse, &libxmlParse, &pugiParse}, kSchedule);
#else
    const std::vector<double> parse = bench::takeTurns({&ourParse, &libxmlParse}, kSchedule);
    std::printf("pugixml is not installed (libpugixml-dev): no second parse peer\n");
#endif
    if (parse.empty()) {
        std::printf("a parse failed\n");
        return 1;
    }
    report("parse", doc.size(), parse[0], parse[1]);
#ifdef TS_HAVE_PUGIXML
    // The stretch aim against the fastest peer: within 1.5 times its time.
    report("parse", doc.size(), parse[0], parse[2], "pugixml", 1.5);
#endif

    TreeNode* root = TreeNode::parseXmlText(doc.c_str(), nullptr, true);
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr,
                                XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
    size_t ourBytes = 0;
    {
        StringBuffer out;
        if (!root || !d || !root->emitXml(out, 0, 0, false)) {
            std::printf("the trees for the write could not be made\n");
            return 1;
        }
        ourBytes = static_cast<size_t>(out.getSize());
    }
    const bench::Medians write = bench::alternate(bench::inChildren([&] {
                                                      StringBuffer out;
                                                      return root->emitXml(out, 0, 0, false);
                                                  }),
                                                  bench::inChildren([&] {
                                                      xmlChar* mem = nullptr;
                                                      int len = 0;
                                                      xmlDocDumpFormatMemory(d, &mem, &len, 1);
                                                      xmlFree(mem);
                                                      return mem != nullptr;
                                                  }),
                                                  kSchedule);
    if (!write.ok) return 1;
    report("write (indented)", doc.size(), write.ours, write.peer);
    std::printf("written: ours %zu bytes\n", ourBytes);

    // Our own large-page request alone: the same parse with none at all.
    const bench::Medians own = bench::alternate(
        ourParse, bench::inChildren(parseOurs, bench::Clock::processor, true), kSchedule);
    if (!own.ok) return 1;
    bench::printLargePageGain("XML parse of 50 MiB", own.ours, own.peer);
    root->deleteTree();
    xmlFreeDoc(d);
    xmlCleanupParser();
    return 0;
}
