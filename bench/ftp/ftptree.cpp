// DownloadTree of a 2,000-file, 200 MiB tree (20 folders of 100 files of
// 100 KiB) from proftpd, plain and passive, ours against lftp's "mirror" on
// one connection, alternately in one run; the better of two rounds each.
// Prints our time / lftp's time (aim: no slower than lftp, a ratio of at
// most 1). Arguments: folders and files per folder (20 100 by default).
#include "bench/Ratio.h"
#include "core/text/XString.h"
#include "ftp/ClsFtp2.h"
#include "platform/certstore.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tessaro;

namespace {

using bench::seconds;

bool run(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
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
    if (!run(make)) return 1;
    testpeer::ProftpdServer server(root.path, pki.dir + "/server.pem", pki.dir + "/server.key");
    if (!server.ready) return 1;

    ClsFtp2 ftp;
    XString s;
    s.setFromUtf8("127.0.0.1");
    ftp.put_Hostname(s);
    ftp.engine().m_port = server.port;
    ftp.engine().m_passive = true;
    s.setFromUtf8("user");
    ftp.put_Username(s);
    s.setFromUtf8("secret");
    ftp.put_Password(s);
    if (!ftp.Connect(nullptr)) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    const std::string lftp =
        "lftp -e 'set ftp:passive-mode on; set net:max-retries 1; set "
        "ftp:ssl-allow no; set mirror:parallel-transfer-count 1; mirror --parallel=1 / '\\''" +
        local.path + "/lftp'\\''; quit' -u user,secret -p " + std::to_string(server.port) +
        " 127.0.0.1 >/dev/null";
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 2; ++round) {
        run("rm -rf '" + local.path + "/ours' '" + local.path + "/lftp'");
        auto t0 = std::chrono::steady_clock::now();
        s.setFromUtf8((local.path + "/ours").c_str());
        if (!ftp.DownloadTree(s, nullptr)) {
            std::fprintf(stderr, "DownloadTree failed\n");
            return 1;
        }
        ours = std::min(ours, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        if (!run(lftp)) {
            std::fprintf(stderr, "lftp failed\n");
            return 1;
        }
        theirs = std::min(theirs, seconds(t0));
    }
    if (!run("diff -r -q '" + root.path + "' '" + local.path + "/ours' >/dev/null && diff -r -q '" +
             root.path + "' '" + local.path + "/lftp' >/dev/null")) {
        std::fprintf(stderr, "mirrored trees differ\n");
        return 1;
    }
    ftp.Disconnect(nullptr);
    const int files = folders * perFolder;
    std::printf("%d files, %d MiB: ours %.2f s, lftp mirror %.2f s\n", files, files / 10, ours,
                theirs);
    const std::string what = "DownloadTree of " + std::to_string(files) + " files";
    bench::printRatio(what.c_str(), "lftp mirror", ours, theirs, 1.0);
    return 0;
}
