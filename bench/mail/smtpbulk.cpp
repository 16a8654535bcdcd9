// Bulk sending on one kept connection: SendEmail of the same small message
// N times (500 unless given) through tshost and the TsMailMan plug-in,
// against python3's smtplib sending a message of the same size N times on
// one connection, both to the same aiosmtpd on 127.0.0.1. Both sides are
// whole processes (start, connect, send, quit), taking turns, the median of
// three. Prints the time per message of each side and our time / peer time
// (aim at most 1.5: a reply the client waits for must not be held back by
// the peer's delayed acknowledgement).
#include "bench/Timing.h"
#include "tests/peers/SmtpPeer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace tessaro;

namespace {

const char* kPython = R"PY(
import smtplib, sys
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
line = "x" * 74 + "\r\n"
msg = ("From: a@example.com\r\nTo: b@example.com\r\nSubject: bulk\r\n\r\n" +
       line * (size // len(line))).encode()
s = smtplib.SMTP("127.0.0.1", port)
for i in range(count):
    s.sendmail("a@example.com", ["b@example.com"], msg)
s.quit()
print("done", count)
)PY";

// The output holds "1" on `count` lines and nothing else.
bool allSent(const std::string& cmd, int count) {
    std::string out;
    if (!bench::commandOutput(cmd, out)) return false;
    int ones = 0;
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
        if (out.compare(at, 2, "1\n") == 0) ++ones;
        if (out.find('\n', at) == std::string::npos) break;
    }
    if (ones != count) std::printf("unexpected output: %s\n", out.substr(0, 500).c_str());
    return ones == count;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    const int size = 2000;
    testpeer::SmtpPeer server({});
    if (server.port == 0) return 1;
    const std::string port = std::to_string(server.port);
    const std::string script = server.dir + "/bulk.tss", py = server.dir + "/bulk.py";
    // Lines of 74 letters, as the peer sends.
    std::string body;
    for (int i = 0; i < size / 76; ++i)
        body += std::string(74, 'x') + "\\r\\n";
    {
        std::ofstream s(script);
        s << "m = new TsMailMan\nm.SmtpHost = \"127.0.0.1\"\nm.SmtpPort = " << port
          << "\ne = new TsEmail\ne.From = \"a@example.com\"\nok = e.AddTo(\"\", "
             "\"b@example.com\")\ne.Subject = \"bulk\"\ne.Body = \""
          << body << "\"\n";
        for (int i = 0; i < count; ++i)
            s << "print m.SendEmail(e)\n";
        s << "ok = m.CloseSmtpConnection()\n";
    }
    std::ofstream(py) << kPython;
    const std::string ours = TS_TSHOST " '" + script + "'";
    const std::string peer = "/usr/bin/python3 '" + py + "' " + port + " " + std::to_string(count) +
                             " " + std::to_string(size) + " > /dev/null";
    const bench::Medians m = bench::alternate({.run = [&] { return allSent(ours, count); }},
                                              {.run = [&] { return bench::runCommand(peer); }},
                                              {.runs = 3, .sync = false});
    if (!m.ok) return 1;
    std::printf("%d messages of %d bytes on one connection: tshost %.2f ms a message, smtplib "
                "%.2f ms a message (medians)\n",
                count, size, m.ours * 1000 / count, m.peer * 1000 / count);
    const std::string what = std::to_string(count) + " x SendEmail on one connection via tshost";
    bench::printRatio(what.c_str(), "python smtplib", m.ours, m.peer, 1.5);
    return 0;
}
