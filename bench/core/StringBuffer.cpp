// Text buffer hot paths against std::string doing the same work: many small
// appends (protocol lines, log values), hex encoding and replace-all. Every
// run is a child process of its own (processor time), so that both sides
// start from the same fresh heap; the sides take turns and the median of
// seven counts.
#include "core/text/StringBuffer.h"

#include "bench/Timing.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace tessaro;

static volatile size_t g_sink;

// Times both sides and prints the row; false when a run failed.
static bool compare(const char* name, const std::function<bool()>& ours,
                    const std::function<bool()>& peer) {
    const bench::Medians m =
        bench::alternate(bench::inChildren(ours), bench::inChildren(peer),
                         {.runs = 7, .clock = bench::Clock::processor, .sync = false});
    if (!m.ok) return false;
    std::printf("%-28s ours %8.3f ms  std::string %8.3f ms\n", name, m.ours * 1e3, m.peer * 1e3);
    bench::printRatio(name, "std::string", m.ours, m.peer);
    return true;
}

int main() {
    const char* pieces[] = {"RCPT TO:<", "someone@example.com", ">\r\n", "250 OK", "\r\n"};
    constexpr int kLines = 400000;

    bool ok = compare(
        "small appends",
        [&] {
            StringBuffer sb;
            for (int i = 0; i < kLines; ++i) {
                for (const char* p : pieces)
                    sb.append(p);
                sb.appendInt(i);
            }
            g_sink = static_cast<size_t>(sb.getSize());
            return true;
        },
        [&] {
            std::string s;
            for (int i = 0; i < kLines; ++i) {
                for (const char* p : pieces)
                    s += p;
                s += std::to_string(i);
            }
            g_sink = s.size();
            return true;
        });

    std::vector<unsigned char> bytes(4 << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    ok = ok && compare(
                   "hex 4 MiB",
                   [&] {
                       StringBuffer sb;
                       sb.appendHexBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
                       g_sink = static_cast<size_t>(sb.getSize());
                       return true;
                   },
                   [&] {
                       static const char d[] = "0123456789ABCDEF";
                       std::string s;
                       s.reserve(bytes.size() * 2);
                       for (unsigned char b : bytes) {
                           s += d[b >> 4];
                           s += d[b & 15];
                       }
                       g_sink = s.size();
                       return true;
                   });

    std::string body;
    for (int i = 0; i < 200000; ++i)
        body += "line of text\n";
    // The same work for the peer: a copy of the text, then one pass into an
    // output reserved once for its final length.
    const auto peerReplace = [&](std::string& out) {
        std::string s = body;
        size_t count = 0;
        for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 1))
            ++count;
        out.clear();
        out.reserve(s.size() + count);
        size_t at = 0, hit;
        while ((hit = s.find('\n', at)) != std::string::npos) {
            out.append(s, at, hit - at);
            out += "\r\n";
            at = hit + 1;
        }
        out.append(s, at, std::string::npos);
    };
    {
        std::string peerOut;
        peerReplace(peerOut);
        StringBuffer sb(body.c_str());
        sb.replaceAllOccurrences("\n", "\r\n");
        if (peerOut != std::string(sb.getString(), static_cast<size_t>(sb.getSize()))) {
            std::printf("replace all: the outputs differ\n");
            return 1;
        }
    }
    ok = ok && compare(
                   "replace all LF by CRLF",
                   [&] {
                       StringBuffer sb(body.c_str());
                       sb.replaceAllOccurrences("\n", "\r\n");
                       g_sink = static_cast<size_t>(sb.getSize());
                       return true;
                   },
                   [&] {
                       std::string out;
                       peerReplace(out);
                       g_sink = out.size();
                       return true;
                   });
    return ok ? 0 : 1;
}
