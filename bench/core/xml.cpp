// Parsing and writing a 50 MiB XML document, ours (TreeNode) against
// libxml2 (xmlReadMemory, xmlDocDumpFormatMemory) in the same run, on the
// same text.
#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string>

using namespace tessaro;

namespace {

constexpr size_t kSize = 50u << 20;
constexpr int kRounds = 3;

double seconds(const std::function<void()>& run) {
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

void report(const char* what, size_t bytes, double ours, double peer) {
    std::printf("%-28s ours %8.1f MB/s   libxml2 %8.1f MB/s   ratio %.2f\n", what,
                bytes / ours / 1e6, bytes / peer / 1e6, peer / ours);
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
