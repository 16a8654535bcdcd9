// A mail that openssl signed (opaque) and then encrypted with AES-128, about
// 80 MB on disk with a 30 MB attachment inside, loaded the way LoadEml loads
// it with the recipient's key and the signer's root in the stores: the
// envelope is opened, the signature verified and the MIME inside read. The
// peak resident memory of that whole process (GNU time's maximum RSS) is
// compared with the file's size, aim 2.5 x, beside the peak of
// `openssl smime -decrypt` on the same file, which only opens the envelope
// and writes what it holds. Each side is a process of its own; the sides
// take turns and the median of three counts for the time, which is shown
// for information (the two do different work).
#include "bench/Timing.h"
#include "bench/mail/LoadEml.h"
#include "mail/email/Email2.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

constexpr double kAim = 2.5;
constexpr size_t kAttachmentBytes = 30u << 20;

// The signer (alice) and the recipient (bob) under one root; the stores hold
// the root and bob's key, as for a script reading its mail.
const char* kMakeKeys =
    "printf '[leaf]\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=emailProtection\\n"
    "keyUsage=digitalSignature,keyEncipherment\\n' > ext.cnf"
    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=Bench Root'"
    " -days 30 -addext 'basicConstraints=critical,CA:TRUE' -addext keyUsage=keyCertSign"
    " -out root.pem"
    " && for n in alice bob; do openssl req -newkey rsa:2048 -nodes -keyout $n.key"
    " -subj \"/CN=$n/emailAddress=$n@example.com\" -out $n.csr"
    " && openssl x509 -req -in $n.csr -CA root.pem -CAkey root.key -set_serial 0x$(od -An -N4"
    " -tx4 /dev/urandom | tr -d ' ') -days 30 -extfile ext.cnf -extensions leaf -out $n.pem"
    " || exit 1; done"
    " && mkdir -p store/CurrentUser/MY store/CurrentUser/ROOT"
    " && cp root.pem store/CurrentUser/ROOT/ && cp bob.pem bob.key store/CurrentUser/MY/";

// The message inside: a short text and one attachment of random bytes.
const char* kMakeInner = R"PY(
import email.generator, email.policy, random, sys
from email.message import EmailMessage
m = EmailMessage()
m.set_content('The figures are attached.\n')
m.add_attachment(random.Random(7).randbytes(int(sys.argv[2])), maintype='application',
                 subtype='octet-stream', filename='figures.bin')
with open(sys.argv[1], 'wb') as f:
    email.generator.BytesGenerator(f, policy=email.policy.SMTP).flatten(m)
)PY";

// Child: loads the file as LoadEml does; exit status 0 only when the
// signature verified, the envelope opened and the attachment is whole.
int readOne(const char* path) {
    std::unique_ptr<Email2> e = bench::loadEml(path);
    if (!e) return 1;
    const bool whole = e->getSignaturesValid() && e->getDecryptedOk() &&
                       e->getNumSignedLayers() == 1 && e->getNumEncryptedLayers() == 1 &&
                       bench::attachmentBytes(*e) == kAttachmentBytes;
    std::printf("%d\n", whole ? 1 : 0);
    return whole ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read") return readOne(argv[2]);
    const fs::path dir = fs::temp_directory_path() / ("ts_bench_smime_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string d = bench::shellQuoted(dir.string());
    const std::string eml = (dir / "m.eml").string();
    std::ofstream(dir / "inner.py") << kMakeInner;
    const std::string make =
        "cd " + d + " && (" + kMakeKeys + ") >/dev/null 2>&1 && python3 inner.py inner.eml " +
        std::to_string(kAttachmentBytes) +
        " && openssl smime -sign -nodetach -in inner.eml -signer alice.pem -inkey alice.key"
        " | openssl smime -encrypt -aes128 -from alice@example.com -to bob@example.com"
        " -subject figures -out m.eml bob.pem";
    if (!bench::runCommand(make)) {
        std::printf("openssl and python3 could not make the message\n");
        fs::remove_all(dir);
        return 1;
    }
    // The children read the stores from here.
    ::setenv("TS_CERTSTORE_ROOT", (dir / "store").c_str(), 1);
    const double fileMiB = double(fs::file_size(eml)) / 1048576.0;
    double ourPeak = 0, peerPeak = 0;
    const std::string ours = bench::selfCommand({"--read", eml});
    const std::string peer = "openssl smime -decrypt -in " + bench::shellQuoted(eml) + " -recip " +
                             d + "/bob.pem -inkey " + d + "/bob.key -out /dev/null";
    auto timed = [](const std::string& cmd, double& peak) {
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        return bench::commandOutputAndPeak(cmd, out, peak) ? bench::seconds(t0) : -1.0;
    };
    const bench::Medians m = bench::alternate({.measure = [&] { return timed(ours, ourPeak); }},
                                              {.measure = [&] { return timed(peer, peerPeak); }},
                                              {.runs = 3, .sync = false});
    fs::remove_all(dir);
    const std::string what =
        "S/MIME open, signed then AES-128, " + std::to_string(int(fileMiB + 0.5)) + " MiB";
    if (!m.ok) {
        std::printf("%s: a load failed (ours must verify, decrypt and keep the attachment)\n",
                    what.c_str());
        return 1;
    }
    char detail[160];
    std::snprintf(detail, sizeof detail, " (%.0f MiB), openssl smime -decrypt %.2f x (%.0f MiB)",
                  ourPeak, peerPeak / fileMiB, peerPeak);
    bench::printMemoryTimes(what.c_str(), ourPeak / fileMiB, kAim, detail);
    bench::printInfoRatio(what.c_str(), "openssl smime", m.ours, m.peer);
    return 0;
}
