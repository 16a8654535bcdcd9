// DownloadTree of a 2,000-file, 200 MiB tree (20 folders of 100 files of
// 100 KiB) from proftpd, plain and passive, ours against lftp's "mirror" on
// one connection. Both sides are whole processes (this program runs itself
// again for ours: connect, log in, download the tree, disconnect), taking
// turns, each after its target is removed and the disks flushed; the median
// of three. Prints our time / lftp's time (aim: no slower than lftp, a ratio
// of at most 1). Arguments: folders and files per folder (20 100 by default).
#include "bench/FtpLogin.h"
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "ftp/ClsFtp2.h"
#include "platform/certstore.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tessaro;

namespace {

// Our side as a process of its own: "--tree port dir".
int ourTree(const char* port, const char* dir) {
    ClsFtp2 ftp;
    if (!bench::ftpLogin(ftp, std::atoi(port))) return 1;
    XString s;
    s.setFromUtf8(dir);
    const bool ok = ftp.DownloadTree(s, nullptr);
    ftp.Disconnect(nullptr);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--tree") return ourTree(argv[2], argv[3]);
    const int folders = argc > 1 ? std::atoi(argv[1]) : 20;
    const int perFolder = argc > 2 ? std::atoi(argv[2]) : 100;
    testpeer::TestPki pki;
    testpeer::TempDir root, local;
    if (!pki.make() || root.path.empty() || local.path.empty()) return 1;
    // One random 100 KiB block, cut differently for every file.
    const std::string make =
        "cd '" + root.path +
        "' && head -c 204800 /dev/urandom > /tmp/ts-bench-block.$$ && for d in $(seq 1 " +
        std::to_string(folders) + "); do mkdir d$d; for f in $(seq 1 " + std::to_string(perFolder) +
        "); do tail -c +$((d * 100 + f)) /tmp/ts-bench-block.$$ | head -c 102400 > d$d/f$f.bin; "
        "done; done; "
        "rm -f /tmp/ts-bench-block.$$";
    if (!bench::runCommand(make)) return 1;
    testpeer::ProftpdServer server(root.path, pki.dir + "/server.pem", pki.dir + "/server.key");
    if (!server.ready) return 1;

    const std::string lftp =
        "lftp -e 'set ftp:passive-mode on; set net:max-retries 1; set "
        "ftp:ssl-allow no; set mirror:parallel-transfer-count 1; mirror --parallel=1 / '\\''" +
        local.path + "/lftp'\\''; quit' -u user,secret -p " + std::to_string(server.port) +
        " 127.0.0.1 >/dev/null";
    const std::string ours = local.path + "/ours", mirror = local.path + "/lftp";
    const bench::Medians m =
        bench::alternate({.run =
                              [&] {
                                  return bench::runCommand(bench::selfCommand(
                                      {"--tree", std::to_string(server.port), ours}));
                              },
                          .prepare = [&] { bench::runCommand("rm -rf '" + ours + "'"); }},
                         {.run = [&] { return bench::runCommand(lftp); },
                          .prepare = [&] { bench::runCommand("rm -rf '" + mirror + "'"); }},
                         {.runs = 3});
    if (!m.ok) {
        std::fprintf(stderr, "a tree download failed\n");
        return 1;
    }
    if (!bench::runCommand("diff -r -q '" + root.path + "' '" + local.path +
                           "/ours' >/dev/null && diff -r -q '" + root.path + "' '" + local.path +
                           "/lftp' >/dev/null")) {
        std::fprintf(stderr, "mirrored trees differ\n");
        return 1;
    }
    const int files = folders * perFolder;
    std::printf("%d files, %d MiB: ours %.2f s, lftp mirror %.2f s (medians, whole processes)\n",
                files, files / 10, m.ours, m.peer);
    const std::string what = "DownloadTree of " + std::to_string(files) + " files";
    bench::printRatio(what.c_str(), "lftp mirror", m.ours, m.peer, 1.0);
    return 0;
}
