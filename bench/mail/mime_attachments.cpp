// A message with large base64 attachments (made by python3's email package
// with CRLF line ends, as mail travels, and once with bare LFs, as a file
// saved on Unix) loaded the way LoadEml loads it, at 10, 100 and 1000 MB.
// Each load runs in a process of its own, whose whole peak resident memory
// (VmHWM: libraries, the file's bytes and the loaded message together) is
// compared with the message size. The aim, within 1.5 times the message, is
// for what the load adds to the process: its fixed part (a tiny message
// loaded the same way, about 5 MiB, most of it the code-page tables that
// converting the file name loads) is taken off. python3 reads the same file
// in the same run (the parser over the file, then every leaf's payload
// decoded and kept, as our loaded e-mail keeps its decoded bodies), for its
// peak and for the time ratio.
#include "bench/PeakMemory.h"
#include "bench/Ratio.h"
#include "bench/mail/LoadEml.h"
#include "mail/email/Email2.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaro;

namespace {

constexpr double kAim = 1.5;

const char* kMakeMessage = R"PY(
import email.generator, email.policy, random, sys
from email.message import EmailMessage
path, total, lf = sys.argv[1], int(sys.argv[2]), sys.argv[3] == 'lf'
rnd = random.Random(7)
m = EmailMessage()
m['Subject'] = 'Quarterly figures'
m['From'] = 'Jane Roe <jane@example.com>'
m['To'] = 'john@example.com'
m.set_content('Hello,\n\nthe figures are attached.\n' * 50)
m.add_alternative('<html><body>' + '<p>figures</p>' * 500 + '</body></html>', subtype='html')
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
print(secs, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
      sum(len(b) for p, b in zip(leaves, bodies) if p.get_filename()))
)PY";

// The decoded bytes of every attachment (a leaf with a file name) of the
// loaded e-mail.
size_t bodyBytes(const Email2& root) {
    size_t n = 0;
    std::vector<const Email2*> todo{&root};
    while (!todo.empty()) {
        const Email2* e = todo.back();
        todo.pop_back();
        if (*e->filename() != 0) n += e->body().getSize();
        for (int32_t i = 0; i < e->getNumParts(); ++i)
            todo.push_back(e->getPart(i));
    }
    return n;
}

// Child: loads the file as LoadEml does and prints "seconds peak-MiB bodies".
int readOne(const char* path) {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<Email2> e = bench::loadEml(path);
    const double secs = bench::seconds(t0);
    if (!e) return 1;
    std::printf("%f %f %zu\n", secs, bench::peakMemoryMiB(), bodyBytes(*e));
    return 0;
}

bool runChild(const std::string& cmd, double& secs, double& peakMiB, size_t& bodies) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    const int got = std::fscanf(p, "%lf %lf %zu", &secs, &peakMiB, &bodies);
    return pclose(p) == 0 && got == 3;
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
    double fixedMiB = 0, dummy = 0;
    size_t none = 0;
    std::ofstream(eml, std::ios::binary) << "Subject: x\r\n\r\nx\r\n";
    if (!runChild(std::string(argv[0]) + " --read " + eml, dummy, fixedMiB, none)) rc = 1;
    struct Case {
        int mb;
        bool lf;
    } cases[] = {{10, false}, {100, false}, {1000, false}, {100, true}};
    for (const Case& c : cases) {
        const std::string what =
            "MIME load, attachments, " + std::to_string(c.mb) + " MB" + (c.lf ? ", LF" : "");
        if (std::system(("python3 " + make + " " + eml + " " + std::to_string(c.mb * 1000000) +
                         (c.lf ? " lf" : " crlf"))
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
        double ours = 0, ourPeak = 0, peer = 0, peerPeak = 0;
        size_t ourBodies = 0, peerBodies = 0;
        const bool ok = runChild(std::string(argv[0]) + " --read " + eml, ours, ourPeak, ourBodies);
        const bool peerOk = runChild("python3 " + read + " " + eml, peer, peerPeak, peerBodies);
        std::remove(eml.c_str());
        if (!ok || !peerOk || ourBodies != peerBodies) {
            std::printf("%s: reading failed or the bodies differ (attachments: ours %zu bytes, "
                        "python3 %zu)\n",
                        what.c_str(), ourBodies, peerBodies);
            rc = 1;
            continue;
        }
        const double added = (ourPeak - fixedMiB) / mib;
        std::printf("memory %-38s %.2f x message (%.0f MiB), whole process %.2f x (%.0f MiB), "
                    "python3 %.2f x   aim <= %.1f%s\n",
                    what.c_str(), added, ourPeak - fixedMiB, ourPeak / mib, ourPeak, peerPeak / mib,
                    kAim, added <= kAim ? "" : "   (over the aim)");
        bench::printRatio(what.c_str(), "python3 email", ours, peer, 1.0);
    }
    std::remove(make.c_str());
    std::remove(read.c_str());
    return rc;
}
