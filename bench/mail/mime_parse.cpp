// Reading a 50 MiB message with large base64 attachments (header, tree and
// decoded bodies), ours against python3's email parser over the same file in
// the same run. Each side reads the file into memory and times its parse
// inside its own process; the sides take turns and the median of three
// counts. Also reports our peak memory against the message size.
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "mime/MimeMessage2.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

const char* kMakeMessage = R"PY(
import os, random, sys
from email.message import EmailMessage
import email.policy
rnd = random.Random(7)
m = EmailMessage()
m['Subject'] = 'Quarterly figures – Überblick'
m['From'] = 'Jörg Müller <joerg@example.com>'
m['To'] = '"Doe, John" <john@example.com>, zoe@example.org'
m.set_content('Hello,\n\nthe figures are attached.\n' * 200)
m.add_alternative('<html><body>' + '<p>figures</p>' * 2000 + '</body></html>', subtype='html')
for i in range(4):
    m.add_attachment(rnd.randbytes(9 * 1024 * 1024), maintype='application', subtype='octet-stream',
                     filename='data-%d.bin' % i)
open(sys.argv[1], 'wb').write(m.as_bytes(policy=email.policy.SMTP))
)PY";

const char* kPythonParse = R"PY(
import email, email.policy, sys, time
data = open(sys.argv[1], 'rb').read()
t0 = time.perf_counter()
m = email.message_from_bytes(data, policy=email.policy.default)
subject = str(m['subject']); to = m['to'].addresses
total = 0
for p in m.walk():
    if p.is_multipart():
        continue
    if p.get_content_maintype() == 'text':
        total += len(p.get_content())
    else:
        total += len(p.get_payload(decode=True))
print(time.perf_counter() - t0, total)
)PY";

size_t bodyBytes(const MimeMessage2& m) {
    size_t n = m.getBodyBuffer().getSize();
    for (int i = 0; i < m.getNumParts(); ++i)
        n += bodyBytes(*m.getPart(i));
    return n;
}

// Our side as a process of its own: reads the file, parses it and prints
// "seconds decoded-bytes peak-times-message".
int parseOne(const char* path) {
    bench::resetPeakMemory();
    const double before = bench::currentMemoryMiB();
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto t0 = std::chrono::steady_clock::now();
    MimeMessage2 m;
    LogNull log;
    (void)m.LoadMimeComplete2(text.data(), uint32_t(text.size()), true, log, false, false);
    StringBuffer subject;
    m.getHeaderFieldDecoded("subject", subject);
    ExtPtrArray to;
    to.setOwnsItems(true);
    m.getAddressList("to", to);
    const size_t total = bodyBytes(m);
    const double secs = bench::seconds(t0);
    std::printf("%f %zu %f\n", secs, total,
                (bench::peakMemoryMiB() - before) * 1048576.0 / double(text.size()));
    return 0;
}

// Runs a reader that prints "seconds decoded-bytes [peak]"; the seconds, or
// -1 when it failed.
double runReader(const std::string& cmd, size_t& total, double& peak) {
    std::string out;
    double secs = -1;
    if (!bench::commandOutput(cmd, out) ||
        std::sscanf(out.c_str(), "%lf %zu %lf", &secs, &total, &peak) < 2)
        return -1;
    return secs;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--parse") return parseOne(argv[2]);
    std::string dir = "/tmp/ts_bench_mime_" + std::to_string(getpid());
    std::string path = dir + ".eml", script = dir + ".py", read = dir + "_read.py";
    std::ofstream(script) << kMakeMessage;
    std::ofstream(read) << kPythonParse;
    if (std::system(("python3 " + script + " " + path).c_str()) != 0) return 1;
    const double mib = double(std::filesystem::file_size(path)) / 1048576.0;
    size_t total = 0, peerTotal = 0;
    double peakTimes = 0, unused = 0;
    const bench::Medians m = bench::alternate(
        {.measure =
             [&] {
                 return runReader(bench::selfCommand({"--parse", path}), total, peakTimes);
             }},
        {.measure = [&] { return runReader("python3 " + read + " " + path, peerTotal, unused); }},
        {.runs = 3, .sync = false});
    std::remove(path.c_str());
    std::remove(script.c_str());
    std::remove(read.c_str());
    if (!m.ok) return 1;

    std::printf("message %.1f MiB, decoded bodies ours %zu bytes, python3 %zu\n", mib, total,
                peerTotal);
    if (total != peerTotal) {
        std::printf("the decoded bodies differ in size\n");
        return 1;
    }
    std::printf("%-34s ours %7.3f s   python3 email %7.3f s (medians)\n",
                "parse tree + decode bodies", m.ours, m.peer);
    bench::printRatio("MIME parse tree + decode bodies", "python3 email", m.ours, m.peer, 0.1);
    bench::printMemoryTimes("MIME parse of 50 MiB, message included", peakTimes, 3, "");
    return 0;
}
