// Text buffer hot paths against std::string doing the same work: many small
// appends (protocol lines, log values), hex encoding and replace-all.
#include "core/text/StringBuffer.h"

#include "bench/Ratio.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace tessaro;

// Best processor time of several runs (both sides run in this process).
template <class F> double bestOf(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double t0 = tessaro::bench::cpuSeconds();
        f();
        const double s = tessaro::bench::cpuSeconds() - t0;
        if (s < best) best = s;
    }
    return best;
}

static volatile size_t g_sink;

static void report(const char* name, double ours, double peer) {
    std::printf("%-28s ours %8.3f ms  std::string %8.3f ms\n", name, ours * 1e3, peer * 1e3);
    tessaro::bench::printRatio(name, "std::string", ours, peer);
}

int main() {
    const char* pieces[] = {"RCPT TO:<", "someone@example.com", ">\r\n", "250 OK", "\r\n"};
    constexpr int kLines = 400000;

    double ours = bestOf(5, [&] {
        StringBuffer sb;
        for (int i = 0; i < kLines; ++i) {
            for (const char* p : pieces)
                sb.append(p);
            sb.appendInt(i);
        }
        g_sink = static_cast<size_t>(sb.getSize());
    });
    double peer = bestOf(5, [&] {
        std::string s;
        for (int i = 0; i < kLines; ++i) {
            for (const char* p : pieces)
                s += p;
            s += std::to_string(i);
        }
        g_sink = s.size();
    });
    report("small appends", ours, peer);

    std::vector<unsigned char> bytes(4 << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    ours = bestOf(5, [&] {
        StringBuffer sb;
        sb.appendHexBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
        g_sink = static_cast<size_t>(sb.getSize());
    });
    peer = bestOf(5, [&] {
        static const char d[] = "0123456789ABCDEF";
        std::string s;
        s.reserve(bytes.size() * 2);
        for (unsigned char b : bytes) {
            s += d[b >> 4];
            s += d[b & 15];
        }
        g_sink = s.size();
    });
    report("hex 4 MiB", ours, peer);

    std::string body;
    for (int i = 0; i < 200000; ++i)
        body += "line of text\n";
    ours = bestOf(5, [&] {
        StringBuffer sb(body.c_str());
        sb.replaceAllOccurrences("\n", "\r\n");
        g_sink = static_cast<size_t>(sb.getSize());
    });
    std::string peerOut;
    peer = bestOf(5, [&] {
        // The same work: a copy of the text, then one pass into an output
        // reserved once for its final length.
        std::string s = body, out;
        size_t count = 0;
        for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + 1))
            ++count;
        out.reserve(s.size() + count);
        size_t at = 0, hit;
        while ((hit = s.find('\n', at)) != std::string::npos) {
            out.append(s, at, hit - at);
            out += "\r\n";
            at = hit + 1;
        }
        out.append(s, at, std::string::npos);
        g_sink = out.size();
        peerOut.swap(out);
    });
    {
        StringBuffer sb(body.c_str());
        sb.replaceAllOccurrences("\n", "\r\n");
        if (peerOut != std::string(sb.getString(), static_cast<size_t>(sb.getSize()))) {
            std::printf("replace all: the outputs differ\n");
            return 1;
        }
    }
    report("replace all LF by CRLF", ours, peer);
    return 0;
}
