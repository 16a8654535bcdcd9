// An e-mail bundle of 10,000 messages (about 100 MiB of XML) saved to an XML
// file, loaded into a new bundle and sorted by date: ours against python3
// doing the same on the same file in the same run (xml.etree to read and
// write the file, the email parser for each message, a sort by the parsed
// dates). Our save starts from the MIME text of each message, as a mailbox
// download leaves the bundle; so does python3's (it parses each text, builds
// the XML elements and writes them). Writing back the tree python3 read is
// shown too, as the floor of any save. Also reports our peak memory against
// the size of the file, for the save of one bundle and for the load and sort
// of another. Each side times its steps inside its own process; the sides
// take turns, a round each (ours: build, save, load, sort; python3: one run
// of its script), and the median of three rounds counts for every step.
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/email/Email2.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

// TS_BENCH_MESSAGES changes the count (for profiling).
const int kMessages =
    std::getenv("TS_BENCH_MESSAGES") ? std::atoi(std::getenv("TS_BENCH_MESSAGES")) : 10000;
constexpr size_t kAttachmentBytes = 7000;
constexpr int kRounds = 3;

const char* kPython = R"PY(
import email, email.policy, email.utils, sys, time
import xml.etree.ElementTree as ET
src, dst = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
tree = ET.parse(src)
msgs = []
raws = []
def text(node):
    lines = []
    for f in node.find('header'):
        addrs = f.findall('address')
        if addrs:
            v = ', '.join('"%s" <%s>' % (a.findtext('name') or '', a.findtext('addr') or '')
                          for a in addrs)
        else:
            v = (f.text or '').strip()
            for k, a in f.attrib.items():
                v += '; %s="%s"' % (k.replace('__ASTERISK__', '*'), a)
        lines.append('%s: %s' % (f.tag, v))
    body = node.find('body')
    parts = body.findall('subpart')
    if parts:
        b = ''
        bnd = node.find('header/content-type').get('boundary')
        for p in parts:
            b += '--%s\n%s\n' % (bnd, text(p.find('mime_message')))
        b += '--%s--\n' % bnd
    else:
        b = body.text or ''
    return '\n'.join(lines) + '\n\n' + b
for m in tree.getroot().iter('mime_message'):
    if m.find('header/subject') is not None:
        raws.append(text(m))
        msgs.append(email.message_from_string(raws[-1], policy=email.policy.default))
t1 = time.perf_counter()
tree.write(dst, encoding='utf-8', xml_declaration=True)
t2 = time.perf_counter()
msgs.sort(key=lambda m: email.utils.parsedate_to_datetime(m['date']))
t3 = time.perf_counter()
sort = t3 - t2
def element(msg):
    el = ET.Element('mime_message')
    head = ET.SubElement(el, 'header')
    for k, v in msg.items():
        ET.SubElement(head, k.lower()).text = str(v)
    body = ET.SubElement(el, 'body')
    if msg.is_multipart():
        for p in msg.get_payload():
            ET.SubElement(body, 'subpart').append(element(p))
    else:
        body.text = msg.get_payload()
    return el
save = None
for _ in range(int(sys.argv[3])):
    t3 = time.perf_counter()
    root = ET.Element('email_bundle')
    for r in raws:
        root.append(element(email.message_from_string(r)))
    ET.ElementTree(root).write(dst, encoding='utf-8', xml_declaration=True)
    t4 = time.perf_counter()
    save = t4 - t3 if save is None else min(save, t4 - t3)
print(len(msgs), t1 - t0, save, sort, t2 - t1)
)PY";

struct X : XString {
    explicit X(const std::string& s) { setFromUtf8(s.c_str()); }
};

} // namespace

int main() {
    // The virtual CPUs of a test machine can differ in speed by half (others'
    // load on the host): the process and the python3 it starts stay on the
    // CPU it began on, so both sides meet the same one.
    cpu_set_t one;
    CPU_ZERO(&one);
    if (const int cpu = sched_getcpu(); cpu >= 0) {
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    const fs::path dir =
        fs::temp_directory_path() / ("ts_bench_bundle_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "box.xml").string();
    bool ok = true;
    double fileMiB = 0, savePeak = 0, loadPeak = 0;
    std::vector<double> oSave, oLoad, oSort, pLoad, pSave, pSort, pWrite;
    // One round of ours: the bundle built (untimed), saved, loaded, sorted.
    auto oursRound = [&] {
        {
            // The bundle as a mailbox download leaves it: one MIME text an entry.
            ClsEmailBundle box;
            std::mt19937_64 rnd(11);
            std::string att(kAttachmentBytes, '\0');
            const fs::path attPath = dir / "data.bin";
            for (int i = 0; i < kMessages; ++i) {
                ClsEmail e;
                e.put_Subject(X("Message " + std::to_string(i) + " \xc3\xbc"));
                e.put_From(X("Sender " + std::to_string(i % 97) + " <s" + std::to_string(i) +
                             "@example.org>"));
                if (!e.AddTo(X("Rita"), X("rita@example.org"))) return false;
                e.put_Body(X("Hello,\nthis is message " + std::to_string(i) +
                             " with a line that is long enough to be a real line of text.\n"));
                char date[64];
                std::snprintf(date, sizeof date, "%s, %02d Jan 2024 %02d:%02d:%02d +0000", "Mon",
                              1 + int(rnd() % 28), int(rnd() % 24), int(rnd() % 60),
                              int(rnd() % 60));
                e.email().setHeaderField("Date", date);
                for (size_t k = 0; k + 8 <= att.size(); k += 8) {
                    uint64_t v = rnd();
                    std::memcpy(&att[k], &v, 8);
                }
                std::ofstream(attPath, std::ios::binary)
                    .write(att.data(), std::streamsize(att.size()));
                XString type;
                ok &= e.AddFileAttachment(X(attPath.string()), type);
                ok &= box.AddEmail(&e);
            }
            bench::resetPeakMemory();
            const double before = bench::currentMemoryMiB();
            auto t0 = std::chrono::steady_clock::now();
            ok &= box.SaveXml(X(file));
            oSave.push_back(bench::seconds(t0));
            if (oSave.size() == 1) savePeak = bench::peakMemoryMiB() - before;
        }
        // The saved bundle is gone before the loaded one is made.
        malloc_trim(0);
        fileMiB = double(fs::file_size(file)) / 1048576.0;
        bench::resetPeakMemory();
        const double before = bench::currentMemoryMiB();
        ClsEmailBundle loaded;
        auto t0 = std::chrono::steady_clock::now();
        ok &= loaded.LoadXml(X(file));
        oLoad.push_back(bench::seconds(t0));
        ok &= loaded.get_MessageCount() == kMessages;
        t0 = std::chrono::steady_clock::now();
        loaded.SortByDate(true);
        oSort.push_back(bench::seconds(t0));
        if (oLoad.size() == 1) loadPeak = bench::peakMemoryMiB() - before;
        return ok;
    };
    const std::string script = (dir / "peer.py").string();
    std::ofstream(script) << kPython;
    const std::string cmd =
        "python3 " + script + " " + file + " " + (dir / "py.xml").string() + " 1";
    int n = 0;
    // One run of python3's script on the file our last round saved.
    auto pythonRound = [&] {
        std::string out;
        double l = 0, sv = 0, so = 0, w = 0;
        if (!bench::commandOutput(cmd, out) ||
            std::sscanf(out.c_str(), "%d %lf %lf %lf %lf", &n, &l, &sv, &so, &w) != 5 ||
            n != kMessages)
            return false;
        pLoad.push_back(l);
        pSave.push_back(sv);
        pSort.push_back(so);
        pWrite.push_back(w);
        return true;
    };
    const bench::Side ours{.run = oursRound}, python{.run = pythonRound};
    const bool ran = !bench::takeTurns({&ours, &python}, {.runs = kRounds, .sync = false}).empty();
    fs::remove_all(dir);
    if (!ran || !ok) {
        std::printf("failed (ours %s, python3 read %d messages)\n", ok ? "ok" : "wrong", n);
        return 1;
    }
    const double tSave = bench::median(oSave), tLoad = bench::median(oLoad),
                 tSort = bench::median(oSort);
    std::printf("%d messages, %.1f MiB of XML: save %.3f s, load %.3f s, sort %.3f s (medians)\n",
                kMessages, fileMiB, tSave, tLoad, tSort);
    std::printf("peak memory over the file: save %.2f x, load and sort %.2f x   (aim below 3)\n",
                savePeak / fileMiB, loadPeak / fileMiB);
    const double pw = bench::median(pWrite);
    std::printf("python3: load %.3f s, save %.3f s, sort %.3f s (medians); writing back the tree "
                "it read %.3f s (ours / that: %.2f)\n",
                bench::median(pLoad), bench::median(pSave), bench::median(pSort), pw,
                pw > 0 ? tSave / pw : 0.0);
    // At least five times faster is the aim: 0.2 or below.
    bench::printRatio("bundle SaveXml, 10,000 messages", "python3 email+etree", tSave,
                      bench::median(pSave), 0.2);
    bench::printRatio("bundle LoadXml, 10,000 messages", "python3 etree+email", tLoad,
                      bench::median(pLoad), 0.2);
    bench::printRatio("bundle SortByDate, 10,000 messages", "python3 email", tSort,
                      bench::median(pSort), 0.2);
    return 0;
}
