// A message of 20,000 small attachments read from its file and every
// attachment saved into a directory (LoadEml and SaveAllAttachments),
// against python3's email package reading the same file and writing each
// attachment's decoded bytes (iter_attachments, get_payload(decode=True)).
// Each side times its work inside its own process (python3's clock starts
// after its imports); the median of three rounds each.
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

constexpr int kAttachments = 20000;

// Takes the message path and the output directory as arguments. The one number it prints is what
// main reads back, so nothing else may go to standard output before it.
const char* kPython = R"PY(
import email, email.policy, os, sys, time
src, out = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
with open(src, 'rb') as f:
    m = email.message_from_binary_file(f, policy=email.policy.default)
os.makedirs(out, exist_ok=True)
for p in m.iter_attachments():
    with open(os.path.join(out, p.get_filename()), 'wb') as f:
        f.write(p.get_payload(decode=True))
print(time.perf_counter() - t0)
)PY";

} // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("ts_bench_saveall_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path eml = dir / "many.eml";
    {
        // The block closes the stream, so the whole message is flushed to disk before either side
        // opens it.
        std::ofstream f(eml, std::ios::binary);
        f << "From: a@example.test\r\nTo: b@example.test\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n"
             "--=_b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nfiles\r\n";
        // The running number gives each attachment its own name, f0.bin to f19999.bin. With a
        // repeated name one file could replace another, and the count of saved files below would
        // fall short.
        for (int i = 0; i < kAttachments; ++i)
            f << "--=_b\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Disposition: attachment; filename=\"f"
              << i << ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgcICQ==\r\n";
        f << "--=_b--\r\n";
    }
    const fs::path script = dir / "py.py";
    std::ofstream(script) << kPython;

    std::vector<double> ours, theirs;
    bool ok = true;
    for (int round = 0; round < 3; ++round) {
        // A new directory for each round, so files from an earlier round can't make up for ones
        // missing in this one.
        const fs::path outOurs = dir / ("ours" + std::to_string(round));
        const auto t0 = std::chrono::steady_clock::now();
        {
            // The objects live in this inner block, so freeing the loaded message falls inside the
            // measured time as well.
            ClsEmail e;
            LogNull log;
            XString path, to;
            path.setFromUtf8(eml.string().c_str());
            to.setFromUtf8(outOurs.string().c_str());
            // The &= doesn't short-circuit: saving is tried even after a failed load, and one
            // failure in any round keeps ok false to the end.
            ok &= e.loadEml(path, log);
            ok &= e.SaveAllAttachments(to);
        }
        ours.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Counted after the clock has been read, so listing the directory isn't timed. The count
        // must match exactly: the text part "files" saved as a file of its own would fail the run
        // too.
        ok &= std::distance(fs::directory_iterator(outOurs), fs::directory_iterator{}) ==
              kAttachments;
        const std::string cmd = "python3 '" + script.string() + "' '" + eml.string() + "' '" +
                                (dir / ("py" + std::to_string(round))).string() + "'";
        FILE* p = popen(cmd.c_str(), "r");
        double t = 0;
        // A script that stops with an error prints no number, so the scan doesn't return 1 and t
        // stays 0.
        if (p == nullptr || std::fscanf(p, "%lf", &t) != 1) ok = false;
        if (p) pclose(p);
        theirs.push_back(t);
    }
    fs::remove_all(dir);
    const double a = bench::median(ours), b = bench::median(theirs);
    std::printf("save_many_attachments: %d attachments, ours %.3f s, python3 %.3f s\n",
                kAttachments, a, b);
    bench::printRatio("save_many_attachments", "python3 email", a, b, 1.0);
    // The figures are printed even after a failure; only the exit status tells that they don't
    // count.
    return ok ? 0 : 1;
}
