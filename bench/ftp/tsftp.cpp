// GetFile and PutFile of 1 GiB through tshost and the TsFtp2 plug-in (one
// tshost run per transfer: start, connect, transfer, disconnect) against
// curl doing the same on the same proftpd, passive, plain FTP, alternately
// in one run, the median of three each. Prints our time / curl's time with
// the aim (at most 1.0). Both sides start a process per transfer.
// Both uploads send the same local file (in the page cache). Before each
// timed transfer the file it writes is removed and the disk caches are
// flushed (sync, not timed), and the side that goes first alternates:
// otherwise a transfer that follows others, or that replaces a file (the
// file system writes a replaced file out when it is closed), waits for the
// disk on behalf of the transfers before it.
#include "bench/Timing.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace tessaro;

namespace {

bool runTshost(const std::string& dir, int port, const std::string& action) {
    const std::string script = dir + "/bench.tss";
    std::ofstream(script) << "f = new TsFtp2\nf.Hostname = \"127.0.0.1\"\nf.Port = " << port
                          << "\nf.Username = \"user\"\nf.Password = \"secret\"\nf.Passive = 1\n"
                             "ok = f.Connect()\nprint "
                          << action << "\nf.Disconnect()\n";
    std::FILE* p = ::popen((std::string(TS_TSHOST) + " " + script).c_str(), "r");
    if (p == nullptr) return false;
    char buf[64] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return n > 0 && buf[0] == '1';
}

bool curl(const std::string& args) {
    return bench::runCommand("curl -s -S --fail " + args);
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    testpeer::TestPki pki;
    testpeer::TempDir root, local;
    if (!pki.make() || root.path.empty() || local.path.empty()) return 1;
    const std::string big = root.path + "/big.bin";
    if (std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + big).c_str()) != 0)
        return 1;
    testpeer::ProftpdServer server(root.path, pki.dir + "/server.pem", pki.dir + "/server.key");
    if (!server.ready) return 1;
    const std::string url = "ftp://user:secret@127.0.0.1:" + std::to_string(server.port) + "/";
    const std::string mine = local.path + "/mine.bin", theirs = local.path + "/curl.bin";

    // Each transfer after the file it writes is removed (and, by the
    // schedule, the disks flushed).
    auto removing = [](const std::string& path) { return [path] { std::remove(path.c_str()); }; };
    const bench::Schedule schedule{.runs = 3};
    const bench::Medians down =
        bench::alternate({.run =
                              [&] {
                                  return runTshost(local.path, server.port,
                                                   "f.GetFile(\"big.bin\", \"" + mine + "\")");
                              },
                          .prepare = removing(mine)},
                         {.run = [&] { return curl("-o " + theirs + " " + url + "big.bin"); },
                          .prepare = removing(theirs)},
                         schedule);
    const bench::Medians up =
        bench::alternate({.run =
                              [&] {
                                  return runTshost(local.path, server.port,
                                                   "f.PutFile(\"" + big + "\", \"up-mine.bin\")");
                              },
                          .prepare = removing(root.path + "/up-mine.bin")},
                         {.run = [&] { return curl("-T " + big + " " + url + "up-curl.bin"); },
                          .prepare = removing(root.path + "/up-curl.bin")},
                         schedule);
    if (!down.ok || !up.ok) {
        std::fprintf(stderr, "a transfer failed\n");
        return 1;
    }
    const double oursDown = down.ours, curlDown = down.peer, oursUp = up.ours, curlUp = up.peer;
    if (std::system(
            ("cmp -s " + big + " " + mine + " && cmp -s " + big + " " + root.path + "/up-mine.bin")
                .c_str()) != 0) {
        std::fprintf(stderr, "transferred bytes differ\n");
        return 1;
    }
    const double mb = static_cast<double>(mib);
    std::printf("tshost: GetFile %.0f MiB/s, PutFile %.0f MiB/s; curl: download %.0f MiB/s, "
                "upload %.0f MiB/s\n",
                mb / oursDown, mb / oursUp, mb / curlDown, mb / curlUp);
    std::printf("before each transfer the file it writes is removed and sync runs (not timed); "
                "the side going first alternates; medians\n");
    std::string what = std::to_string(mib) + " MiB TsFtp2.GetFile via tshost, passive";
    bench::printRatio(what.c_str(), "curl", oursDown, curlDown, 1.0);
    what = std::to_string(mib) + " MiB TsFtp2.PutFile via tshost, passive";
    bench::printRatio(what.c_str(), "curl", oursUp, curlUp, 1.0);
    return 0;
}
