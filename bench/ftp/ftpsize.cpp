// 10,000 SIZE commands on one logged-in session against proftpd on
// 127.0.0.1, ours against python3's ftplib in the same run. Both wait on the
// server for every reply, so a ratio above 1 is our own overhead per reply.
// Each side times its commands alone, after logging in (python3 in a
// process of its own); the sides take turns and the median of three counts.
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace tessaro;

namespace {
constexpr int kCommands = 10000;
}

int main() {
    testpeer::TestPki pki;
    testpeer::TempDir root;
    if (!pki.make() || root.path.empty()) return 1;
    std::ofstream(root.path + "/f.bin") << std::string(12345, 'x');
    testpeer::ProftpdServer server(root.path, pki.dir + "/server.pem", pki.dir + "/server.key");
    if (!server.ready) {
        std::fprintf(stderr, "proftpd did not start\n");
        return 1;
    }

    Ftp2 ftp;
    LogNull log;
    ftp.setHostname("127.0.0.1");
    ftp.m_port = server.port;
    ftp.setUsername("user");
    ftp.setPassword("secret");
    if (!ftp.connectDirect(nullptr, log, nullptr, false) || !ftp.loginWithOtp(log, nullptr))
        return 1;
    StringBuffer value;
    // ftplib times its own loop and prints the seconds.
    const std::string cmd = "/usr/bin/python3 -c \"import ftplib,time\n"
                            "f=ftplib.FTP()\nf.connect('127.0.0.1'," +
                            std::to_string(server.port) +
                            ")\nf.login('user','secret')\nf.voidcmd('TYPE I')\n"
                            "t=time.perf_counter()\nfor i in range(" +
                            std::to_string(kCommands) +
                            "):\n  assert f.size('f.bin')==12345\n"
                            "print(time.perf_counter()-t)\nf.quit()\"";
    const bench::Medians m = bench::alternate(
        {.run =
             [&] {
                 for (int i = 0; i < kCommands; ++i)
                     if (!ftp.sizeCmd("f.bin", value, log, nullptr) || !value.equals("12345"))
                         return false;
                 return true;
             }},
        {.measure = [&] { return bench::commandSeconds(cmd); }}, {.runs = 3, .sync = false});
    ftp.quit(log, nullptr);
    if (!m.ok) return 1;
    const double ours = m.ours, peer = m.peer;
    std::printf("SIZE x %d: ours %.3f s, ftplib %.3f s\n", kCommands, ours, peer);
    bench::printRatio("10,000 SIZE on one session (proftpd)", "python ftplib", ours, peer, 1.0);
    return 0;
}
