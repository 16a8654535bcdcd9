// Reading a 50 MiB message with large base64 attachments (header, tree and
// decoded bodies), ours against python3's email parser over the same file in
// the same run. Also reports our peak memory against the message size.
#include "bench/Ratio.h"
#include "core/log/LogNull.h"
#include "mime/MimeMessage2.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace tessaro;

namespace {

constexpr int kRounds = 3;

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
best = 1e30
for r in range(int(sys.argv[2])):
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
    best = min(best, time.perf_counter() - t0)
print(best, total)
)PY";

long maxRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

size_t bodyBytes(const MimeMessage2& m) {
    size_t n = m.getBodyBuffer().getSize();
    for (int i = 0; i < m.getNumParts(); ++i)
        n += bodyBytes(*m.getPart(i));
    return n;
}

} // namespace

int main() {
    std::string dir = "/tmp/ts_bench_mime_" + std::to_string(getpid());
    std::string path = dir + ".eml", script = dir + ".py";
    std::ofstream(script) << kMakeMessage;
    if (std::system(("python3 " + script + " " + path).c_str()) != 0) return 1;

    long rssBefore = maxRssKb();
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const double mib = text.size() / 1048576.0;

    double best = 1e30;
    size_t total = 0;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        MimeMessage2 m;
        LogNull log;
        m.LoadMimeComplete2(text.data(), uint32_t(text.size()), true, log, false, false);
        StringBuffer subject;
        m.getHeaderFieldDecoded("subject", subject);
        ExtPtrArray to;
        to.setOwnsItems(true);
        m.getAddressList("to", to);
        total = bodyBytes(m);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    long rssPeak = maxRssKb();

    std::ofstream(script) << kPythonParse;
    std::string out = dir + ".out";
    if (std::system(("python3 " + script + " " + path + " " + std::to_string(kRounds) + " > " + out)
                        .c_str()) != 0)
        return 1;
    double peer = 0;
    size_t peerTotal = 0;
    if (std::FILE* f = std::fopen(out.c_str(), "r")) {
        if (std::fscanf(f, "%lf %zu", &peer, &peerTotal) != 2) peer = 0;
        std::fclose(f);
    }
    std::remove(path.c_str());
    std::remove(script.c_str());
    std::remove(out.c_str());
    if (peer <= 0) return 1;

    std::printf("message %.1f MiB, decoded bodies ours %zu bytes, python3 %zu\n", mib, total,
                peerTotal);
    if (total != peerTotal) {
        std::printf("the decoded bodies differ in size\n");
        return 1;
    }
    std::printf("%-34s ours %7.3f s   python3 email %7.3f s\n", "parse tree + decode bodies", best,
                peer);
    tessaro::bench::printRatio("MIME parse tree + decode bodies", "python3 email", best, peer, 0.1);
    double peakTimes = (rssPeak - rssBefore) * 1024.0 / double(text.size());
    std::printf("%-34s %.2f x message size (message included)   (aim below 3)\n", "peak memory",
                peakTimes);
    return 0;
}
