// 100 MiB of file attachments added to an e-mail, the message rendered as
// MIME into a file, read back and every attachment saved into a directory:
// ours against python3's email package (add_attachment, the generator,
// the parser and get_payload(decode=True)) doing the same in the same run.
// Each side times its work inside its own process (python3's clock starts
// after its imports); the sides take turns, the median of three. Also
// reports our peak memory against the size of the attachments.
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/output/OutputFile.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

// With the size below this makes 4 x 25 MiB = 100 MiB. The count also reaches the python3 script
// as its third argument, while the label of the printed ratio spells out 100 MiB and has to be
// changed by hand.
constexpr int kFiles = 4;
// 26,214,400 bytes, a multiple of 8, so the fill loop in main, which writes 8 bytes at a time,
// reaches the last byte.
constexpr size_t kFileBytes = 25u << 20;

// Takes the source directory, the work directory and the number of files; its only output is the
// elapsed seconds.
const char* kPython = R"PY(
import email, email.policy, os, sys, time
from email.message import EmailMessage
src, work, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
t0 = time.perf_counter()
m = EmailMessage()
m['Subject'] = 'files'
m['To'] = 'a@example.org'
m.set_content('see the files\n')
for i in range(n):
    with open(os.path.join(src, 'file%d.bin' % i), 'rb') as f:
        m.add_attachment(f.read(), maintype='application', subtype='octet-stream',
                         filename='file%d.bin' % i)
path = os.path.join(work, 'py.eml')
with open(path, 'wb') as f:
    f.write(m.as_bytes(policy=email.policy.SMTP))
del m
with open(path, 'rb') as f:
    r = email.message_from_binary_file(f, policy=email.policy.default)
out = os.path.join(work, 'py-out')
os.makedirs(out, exist_ok=True)
for p in r.iter_attachments():
    with open(os.path.join(out, p.get_filename()), 'wb') as f:
        f.write(p.get_payload(decode=True))
print(time.perf_counter() - t0)
)PY";

struct X : XString {
    explicit X(const std::string& s) { setFromUtf8(s.c_str()); }
};

} // namespace

int main() {
    // The process id in the name keeps runs at the same time out of each other's files.
    const fs::path dir =
        fs::temp_directory_path() / ("ts_bench_attach_" + std::to_string(getpid()));
    const fs::path src = dir / "src";
    fs::create_directories(src);
    {
        // The fixed seed gives the same bytes on every run. The generator carries on from file to
        // file, so the four differ and a mix-up between them would show in the final comparison.
        std::mt19937_64 rnd(7);
        std::string buf(kFileBytes, '\0');
        for (int i = 0; i < kFiles; ++i) {
            for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
                uint64_t v = rnd();
                std::memcpy(&buf[k], &v, 8);
            }
            // The temporary stream is closed at the end of the statement, so each file is complete
            // before anything reads it.
            std::ofstream(src / ("file" + std::to_string(i) + ".bin"), std::ios::binary)
                .write(buf.data(), std::streamsize(buf.size()));
        }
    }
    const double mib = double(kFiles) * kFileBytes / 1048576.0;
    double peakMiB = 0;
    bool ok = true;
    const std::string mimePath = (dir / "ours.eml").string();
    // One round of ours, its phases printed; false when a step failed.
    auto oursRound = [&] {
        // Reset first, then take the baseline: the figure kept is the growth over what the process
        // already held when the round began.
        bench::resetPeakMemory();
        const double before = bench::currentMemoryMiB();
        auto lap = std::chrono::steady_clock::now();
        // Where the time goes, phase by phase.
        auto phase = [&lap](const char* what) {
            auto now = std::chrono::steady_clock::now();
            std::printf("  %-10s %.3f s\n", what, std::chrono::duration<double>(now - lap).count());
            // The next lap starts at the time read before printing, so the printing falls into the
            // following phase.
            lap = now;
        };
        {
            // The inner scope frees the first message before the second is loaded, so the two
            // never add up in the peak. Its destruction comes after the "render" lap and is
            // counted under "read back".
            ClsEmail e;
            e.put_Subject(X("files"));
            if (!e.AddTo(X(""), X("a@example.org"))) return false;
            e.put_Body(X("see the files\n"));
            for (int i = 0; i < kFiles; ++i) {
                XString type;
                // A failure here is only recorded and the round goes on; since ok outlives the
                // round, every later round then reports failure too.
                ok &= e.AddFileAttachment(X((src / ("file" + std::to_string(i) + ".bin")).string()),
                                          type);
            }
            phase("add");
            LogNull log;
            OutputFile out;
            ok &= out.createFileUtf8(mimePath.c_str(), log);
            StringBuffer unused;
            Email2& m = e.email();
            ok &= m.AssembleMime(m, unused, &out, "TSX-", nullptr, log, 0, false, false, false);
            // Closed before the lap is taken and before loadEml opens the same path.
            out.close();
            phase("render");
        }
        {
            LogNull log;
            ClsEmail back;
            ok &= back.loadEml(X(mimePath), log);
            phase("read back");
            ok &= back.get_NumAttachments() == kFiles;
            ok &= back.SaveAllAttachments(X((dir / "out").string()));
            phase("save");
        }
        // Covers both halves of the round; the largest of the rounds is kept, not the median.
        peakMiB = std::max(peakMiB, bench::peakMemoryMiB() - before);
        // Only sizes are checked here; the bytes are compared once, after the last round. Testing
        // ok first matters, as file_size throws when a file is missing.
        for (int i = 0; i < kFiles && ok; ++i) {
            const std::string n = "file" + std::to_string(i) + ".bin";
            ok = fs::file_size(dir / "out" / n) == kFileBytes;
        }
        return ok;
    };

    const std::string script = (dir / "peer.py").string();
    std::ofstream(script) << kPython;
    const std::string cmd = "python3 " + script + " " + src.string() + " " + dir.string() + " " +
                            std::to_string(kFiles);
    const bench::Medians m =
        bench::alternate({.run = oursRound, .prepare = [&] { fs::remove_all(dir / "out"); }},
                         {.measure =
                              [&] {
                                  // Removed outside the command whose seconds are returned, so the
                                  // deletion is not charged to python3.
                                  fs::remove_all(dir / "py-out");
                                  return bench::commandSeconds(cmd);
                              }},
                         {.runs = 3, .sync = false});
    ok = ok && m.ok;
    for (int i = 0; i < kFiles && ok; ++i) {
        const std::string n = "file" + std::to_string(i) + ".bin";
        // Both output directories are emptied between rounds, so these are the last round's files.
        // The four-iterator form of std::equal also fails on different lengths.
        std::ifstream a(dir / "out" / n, std::ios::binary), b(dir / "py-out" / n, std::ios::binary);
        ok = std::equal(std::istreambuf_iterator<char>(a), std::istreambuf_iterator<char>(),
                        std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
    }
    fs::remove_all(dir);
    if (!ok) {
        std::printf("failed (ours %s)\n", m.ok ? "wrong" : "or python3 failed");
        return 1;
    }
    const double ours = m.ours, peer = m.peer;
    std::printf("%.0f MiB of attachments: ours %.3f s, python3 email %.3f s (medians)\n", mib, ours,
                peer);
    // At least five times faster is the aim: a ratio of 0.2 or below.
    bench::printRatio("add, render, read back and save 100 MiB of attachments", "python3 email",
                      ours, peer, 0.2);
    // For example, a growth of 250 MiB over 100 MiB of attachments prints as 2.50 x.
    const double peak = peakMiB / mib;
    std::printf("peak memory %.2f x the attachments   (aim below 3)\n", peak);
    return 0;
}
