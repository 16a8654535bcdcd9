// A message with large base64 attachments (made by python3's email package
// with CRLF line ends, as mail travels, and once with bare LFs, as a file
// saved on Unix) loaded the way LoadEml loads it, at 10, 100 and 1000 MB;
// and a message of 100 MB that is 80% one quoted-printable text attachment
// (the rest one base64 attachment), whose decoded text is about as long as
// its encoded form.
// Each load runs in a process of its own, whose whole peak resident memory
// (VmHWM: libraries, the file's bytes and the loaded message together) is
// compared with the message size. The aim, within 1.5 times the message, is
// for what the load adds to the process: its fixed part (a tiny message
// loaded the same way, about 5 MiB, most of it the code-page tables that
// converting the file name loads) is taken off. python3 reads the same file
// in the same run (the parser over the file, then every leaf's payload
// decoded and kept, as our loaded e-mail keeps its decoded bodies), for its
// peak and for the time ratio. Each side times its own load inside its
// process (so neither pays its process start); the sides take turns and the
// median of three counts.
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "bench/mail/LoadEml.h"
#include "mail/email/Email2.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

constexpr double kAim = 1.5;

const char* kMakeMessage = R"PY(
import binascii, email.generator, email.policy, random, sys
from email.message import EmailMessage, MIMEPart
path, total, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lf = mode == 'lf'
rnd = random.Random(7)
m = EmailMessage()
m['Subject'] = 'Quarterly figures'
m['From'] = 'Jane Roe <jane@example.com>'
m['To'] = 'john@example.com'
m.set_content('Hello,\n\nthe figures are attached.\n' * 50)
m.add_alternative('<html><body>' + '<p>figures</p>' * 500 + '</body></html>', subtype='html')
if mode == 'qp':
    # One quoted-printable text attachment makes 80% of the message: lines
    # of words, some accented, some lines longer than a QP line.
    words = ['the', 'figures', 'quarter', 'total', 'report', 'Gr\u00fc\u00dfe', 'M\u00fcnchen',
             'd\u00e9j\u00e0', 'fa\u00e7ade', '\u20ac', '42', 'over', 'under', 'net']
    lines = []
    for _ in range(12000):
        lines.append(' '.join(rnd.choice(words) for _ in range(rnd.randint(3, 24))))
    chunk = binascii.b2a_qp(('\n'.join(lines) + '\n').encode('utf-8')).decode('ascii')
    m.make_mixed()
    p = MIMEPart()
    p['Content-Type'] = 'text/plain; charset="utf-8"'
    p['Content-Transfer-Encoding'] = 'quoted-printable'
    p['Content-Disposition'] = 'attachment; filename="text.txt"'
    p.set_payload(chunk * max(1, total * 8 // 10 // len(chunk)))
    m.attach(p)
    m.add_attachment(rnd.randbytes(total * 15 // 100), maintype='application',
                     subtype='octet-stream', filename='data.bin')
else:
    # Four attachments whose base64 text makes up nearly all of the message.
    each = total * 3 // 4 // 4
    for i in range(4):
        m.add_attachment(rnd.randbytes(each), maintype='application', subtype='octet-stream',
                         filename='data-%d.bin' % i)
with open(path, 'wb') as f:
    policy = email.policy.default if lf else email.policy.SMTP
    email.generator.BytesGenerator(f, policy=policy).flatten(m)
)PY";

const char* kPythonRead = R"PY(
import email, email.policy, resource, sys, time
t0 = time.perf_counter()
with open(sys.argv[1], 'rb') as f:
    m = email.message_from_binary_file(f, policy=email.policy.default)
leaves = [p for p in m.walk() if not p.is_multipart()]
bodies = [p.get_payload(decode=True) for p in leaves]
secs = time.perf_counter() - t0
# python3 gives decoded text with LF line ends; ours keeps the CRLF the
# text has on the wire, so text bodies are counted in that form.
def size(p, b):
    return len(b) + b.count(b'\n') - b.count(b'\r\n') if p.get_content_maintype() == 'text' else len(b)
print(secs, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
      sum(size(p, b) for p, b in zip(leaves, bodies) if p.get_filename()))
)PY";

// Child: loads the file as LoadEml does and prints "seconds peak-MiB bodies".
int readOne(const char* path) {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<Email2> e = bench::loadEml(path);
    const double secs = bench::seconds(t0);
    if (!e) return 1;
    std::printf("%f %f %zu\n", secs, bench::peakMemoryMiB(), bench::attachmentBytes(*e));
    return 0;
}

// Runs a reader that prints "seconds peak-MiB bodies"; the seconds, or -1
// when it failed.
double runReader(const std::string& cmd, double& peakMiB, size_t& bodies) {
    std::string out;
    double secs = -1, peak = 0;
    if (!bench::commandOutput(cmd, out) ||
        std::sscanf(out.c_str(), "%lf %lf %zu", &secs, &peak, &bodies) != 3)
        return -1;
    peakMiB = std::max(peakMiB, peak);
    return secs;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read") return readOne(argv[2]);
    const std::string base = "/tmp/ts_bench_attachments_" + std::to_string(getpid());
    const std::string make = base + "_make.py", read = base + "_read.py", eml = base + ".eml";
    std::ofstream(make) << kMakeMessage;
    std::ofstream(read) << kPythonRead;
    int rc = 0;
    // The process's fixed part: a tiny message loaded the same way.
    double fixedMiB = 0;
    size_t none = 0;
    std::ofstream(eml, std::ios::binary) << "Subject: x\r\n\r\nx\r\n";
    if (runReader(bench::selfCommand({"--read", eml}), fixedMiB, none) < 0) rc = 1;
    struct Case {
        int mb;
        const char* mode;
    } cases[] = {{10, "crlf"}, {100, "crlf"}, {1000, "crlf"}, {100, "lf"}, {100, "qp"}};
    for (const Case& c : cases) {
        const std::string mode = c.mode;
        const std::string what =
            "MIME load, " + std::string(mode == "qp" ? "80% quoted-printable, " : "attachments, ") +
            std::to_string(c.mb) + " MB" + (mode == "lf" ? ", LF" : "");
        if (std::system(
                ("python3 " + make + " " + eml + " " + std::to_string(c.mb * 1000000) + " " + mode)
                    .c_str()) != 0) {
            std::printf("python3 could not make the message of %s\n", what.c_str());
            rc = 1;
            break;
        }
        size_t size = 0;
        {
            std::ifstream in(eml, std::ios::binary | std::ios::ate);
            size = static_cast<size_t>(in.tellg());
        }
        const double mib = size / 1048576.0;
        double ourPeak = 0, peerPeak = 0;
        size_t ourBodies = 0, peerBodies = 0;
        const bench::Medians m = bench::alternate(
            {.measure =
                 [&] {
                     return runReader(bench::selfCommand({"--read", eml}), ourPeak, ourBodies);
                 }},
            {.measure =
                 [&] { return runReader("python3 " + read + " " + eml, peerPeak, peerBodies); }},
            {.runs = 3, .sync = false});
        std::remove(eml.c_str());
        if (!m.ok || ourBodies != peerBodies) {
            std::printf("%s: reading failed or the bodies differ (attachments: ours %zu bytes, "
                        "python3 %zu)\n",
                        what.c_str(), ourBodies, peerBodies);
            rc = 1;
            continue;
        }
        const double added = (ourPeak - fixedMiB) / mib;
        char detail[160];
        std::snprintf(detail, sizeof detail,
                      " (%.0f MiB of %.0f), whole process %.2f x (%.0f MiB), python3 %.2f x",
                      ourPeak - fixedMiB, mib, ourPeak / mib, ourPeak, peerPeak / mib);
        bench::printMemoryTimes(what.c_str(), added, kAim, detail);
        bench::printRatio(what.c_str(), "python3 email", m.ours, m.peer, 1.0);
    }
    std::remove(make.c_str());
    std::remove(read.c_str());
    return rc;
}
