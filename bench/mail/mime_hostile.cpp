// Hostile shapes of received mail read the way LoadEml reads a file:
// multiparts 12,000 deep, attached messages 10,000 deep, 200,000 one-byte
// parts, a 1.1 MB To field of encoded words and two of word openings that
// never end, without and with a blank after each (python3 reads their
// addresses too). Each shape is read in a child process of its own, whose
// peak memory is compared with the message size (aim below 4x, the message
// included; python3's peak for the same reading beside it); times are
// compared with python3's email package reading the same file (given a deep
// stack and recursion limit so that it can; the multipart row uses 3,000
// levels and the blank-separated openings 100 kB, as python3 needs quadratic
// time for those shapes). Each side times its own reading inside its
// process; the sides take turns and the median of three counts.
//
// The one-byte parts meet the aim because loading keeps a multipart's
// sub-parts as their text until the part list is first used: an e-mail
// object per part, with its place in the parent's list, takes more than the
// 40 bytes a part may cost under 4x its 10 bytes of message. The first use
// of the list makes every part then (about 22x the message for this shape).
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "bench/mail/LoadEml.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "mail/email/Email2.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

std::string nestedMultiparts(int levels) {
    std::string head, tail;
    for (int i = 0; i < levels; ++i) {
        std::string b = "b";
        b += std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    }
    // The closing lines, innermost first.
    for (int i = levels - 1; i >= 0; --i) {
        tail += "\r\n--b";
        tail += std::to_string(i);
        tail += "--\r\n";
    }
    return head + "Content-Type: text/plain\r\n\r\ninnermost\r\n" + tail;
}

std::string nestedMessages(int levels) {
    std::string head;
    for (int i = 0; i < levels; ++i)
        head += "From: a@example.com\r\nSubject: level " + std::to_string(i) +
                "\r\nContent-Type: message/rfc822\r\n\r\n";
    return head + "Content-Type: text/plain\r\n\r\ninnermost\r\n";
}

// Parts without headers whose body is the one byte "X".
std::string manyParts(int count) {
    std::string s = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < count; ++i)
        s += "--b\r\n\r\nX\r\n";
    return s + "--b--\r\n";
}

// A To field of about 1.1 MB: one quoted local part of words escaped as
// text (the form a decoded local part is written in), or many angle
// addresses with a word in each local part.
std::string longWordList(bool angle) {
    std::string s = angle ? "To: " : "To: \"";
    const std::string piece = angle ? "<=?utf-8?Q?a?=x@x.test>, " : "=\\?utf-8?Q?a?=x";
    while (s.size() < 1100000)
        s += piece;
    return s + (angle ? "" : "\"@x.test") + "\r\nSubject: w\r\n\r\nbody\r\n";
}

// A To field of about 1.1 MB, one run without a blank of word openings that
// never end ("=?a?q?x" again and again): each opening is a place a word may
// start, and none is searched to the end of the run more than once.
std::string openWordRun() {
    std::string s = "To: ";
    while (s.size() < 1100000)
        s += "=?a?q?x";
    return s + "@x.test\r\nSubject: w\r\n\r\nbody\r\n";
}

// The same with a blank after each opening ("=?utf-8?Q?a " again and
// again, size bytes): every opening may be a word a blank cut, and its end
// is looked for once for the whole run.
std::string blankWordRun(size_t size) {
    std::string s = "To: ";
    while (s.size() < size)
        s += "=?utf-8?Q?a ";
    return s + "x@x.test\r\nSubject: w\r\n\r\nbody\r\n";
}

const char* kPython = R"PY(
import email, email.utils, resource, sys, threading, time
sys.setrecursionlimit(1000000)
threading.stack_size(1 << 29)
def rss():
    for line in open('/proc/self/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) / 1024.0
best = []
def run():
    before = rss()
    data = open(sys.argv[1], 'rb').read()
    t0 = time.perf_counter()
    m = email.message_from_bytes(data)
    email.utils.getaddresses(m.get_all('To', []))
    best.append(time.perf_counter() - t0)
    best.append(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0 - before)
t = threading.Thread(target=run)
t.start()
t.join()
print(best[0], best[1]) if best else print(-1, 0)
)PY";

// Child: reads the file as LoadEml does and prints "seconds peak-MiB".
int readOne(const char* path) {
    {
        // The first 20,000 bytes of the same file first: tables and caches
        // set up on first use are not part of what the message costs.
        DataBuffer warm;
        LogNull quiet;
        if (!warm.loadFile(path, &quiet)) return 1;
        if (warm.getSize() > 20000) warm.shorten(warm.getSize() - 20000);
        std::unique_ptr<Email2> w(
            Email2::createFromMimeBytes(warm, true, nullptr, quiet, false, false));
    }
    bench::resetPeakMemory();
    const double before = bench::currentMemoryMiB();
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<Email2> e = bench::loadEml(path);
    const double secs = bench::seconds(t0);
    if (!e) return 1;
    std::printf("%f %f\n", secs, bench::peakMemoryMiB() - before);
    return 0;
}

// Runs a reader that prints "seconds peak-MiB"; the seconds (negative when
// it failed), the peak kept when larger.
double runReader(const std::string& cmd, double& peakMiB) {
    std::string out;
    double secs = -1, peak = 0;
    if (!bench::commandOutput(cmd, out) || std::sscanf(out.c_str(), "%lf %lf", &secs, &peak) < 1)
        return -1;
    peakMiB = std::max(peakMiB, peak);
    return secs;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read") return readOne(argv[2]);
    const std::string base = "/tmp/ts_bench_hostile_" + std::to_string(getpid());
    const std::string script = base + ".py";
    std::ofstream(script) << kPython;
    struct Shape {
        const char* name;
        std::string text;
        std::string timed;             // the text python3 reads for the time ratio
        double aim;                    // peak memory aim
        const char* timedAs = nullptr; // the name of the timed text
    } shapes[] = {
        {"multiparts 12,000 deep", nestedMultiparts(12000), nestedMultiparts(3000), 4,
         "multiparts 3,000 deep"},
        {"attached messages 10,000 deep", nestedMessages(10000), {}, 4},
        {"200,000 one-byte parts", manyParts(200000), {}, 4},
        {"a 1.1 MB To of escaped words", longWordList(false), {}, 4},
        {"a 1.1 MB To of words in angle addresses", longWordList(true), {}, 4},
        {"a 1.1 MB To of word openings without an end", openWordRun(), {}, 4},
        // python reads this shape in time that grows with its square: it
        // gets 100 kB of it.
        {"a 1.1 MB To of word openings each before a blank", blankWordRun(1100000),
         blankWordRun(100000), 4, "a 100 kB To of word openings each before a blank"},
    };
    int rc = 0;
    for (auto& s : shapes) {
        const std::string path = base + ".eml";
        std::ofstream(path, std::ios::binary) << s.text;
        double peakMiB = 0, peerMiB = 0;
        const auto timeBoth = [&] {
            return bench::alternate(
                {.measure =
                     [&] {
                         return runReader(bench::selfCommand({"--read", path}), peakMiB);
                     }},
                {.measure = [&] { return runReader("python3 " + script + " " + path, peerMiB); }},
                {.runs = 3, .sync = false});
        };
        bench::Medians m;
        bool ok = true;
        if (s.timed.empty()) {
            m = timeBoth();
            ok = m.ok;
        } else {
            // The peak on the deep shape; the times on the one python3 reads.
            ok = runReader(bench::selfCommand({"--read", path}), peakMiB) >= 0;
            std::ofstream(path, std::ios::binary) << s.timed;
            if (ok) m = timeBoth();
        }
        const double mib = s.text.size() / 1048576.0;
        if (!ok) {
            std::printf("%s: our reading failed\n", s.name);
            rc = 1;
        } else {
            // python3's peak only where it read the same file.
            char detail[96];
            std::snprintf(detail, sizeof detail, " (%.2f MiB message)", mib);
            if (m.ok && s.timed.empty())
                std::snprintf(detail, sizeof detail, " (%.2f MiB message), python3 %.0f x", mib,
                              peerMiB / mib);
            bench::printMemoryTimes(s.name, peakMiB / mib, s.aim, detail);
        }
        if (m.ok) {
            std::string what = std::string("read ") + s.name;
            if (!s.timed.empty()) what = std::string("read ") + s.timedAs;
            bench::printRatio(what.c_str(), "python3 email", m.ours, m.peer, 1.0);
        }
        std::remove(path.c_str());
    }
    std::remove(script.c_str());
    return rc;
}
