// libFuzzer target for the POP3 client's reply readers: the input is all a
// server on 127.0.0.1 says (greeting, capabilities, login replies, then what
// it answers to the mailbox commands), then it stops talking. The first byte
// picks the login (USER/PASS or NTLM), whether capabilities are asked for,
// and which commands are sent. Whatever arrives, the kept LIST and UIDL
// results stay within their bounds. Build and run with
// tools/fuzz.sh pop3reply <seconds>.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "mail/ClsEmail.h"
#include "mail/pop3/Pop3.h"
#include "tests/fuzz/FuzzLoopback.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

using namespace tessaro;
using namespace tessaro::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (4u << 20)) return 0;
    const uint8_t flags = data[0];
    uint16_t port = 0;
    const int lfd = loopbackListener(port);
    std::thread server(serveOnce, lfd, data + 1, size - 1);
    {
        Pop3 p;
        p.setHost("127.0.0.1");
        p.setPort(port);
        p.setUsername("user");
        p.setPassword("secret");
        p.setReadTimeoutMs(2000);
        p.setConnectTimeoutMs(2000);
        p.setPop3Spa((flags & 1) != 0);
        p.setFetchCapabilities((flags & 2) != 0);
        LogNull log;
        StringBuffer reply;
        // Connect and log in directly: the session's retry with STLS would
        // open a second connection, which this one-connection server never
        // serves.
        if (p.Pop3Connect(nullptr, nullptr, nullptr, nullptr, log) &&
            p.Pop3Authenticate(reply, nullptr, log)) {
            int32_t count = 0;
            uint32_t total = 0;
            // A count read is never negative; a size LIST gives never is.
            if (p.stat(nullptr, log, count, total) && count < 0) __builtin_trap();
            if ((flags & 4) && p.list(nullptr, log)) {
                if (p.sizeOf(Pop3::kMaxMessageNumber) != 0) __builtin_trap();
                for (int32_t n = 0; n < 4; ++n)
                    if (p.sizeOf(n) < 0) __builtin_trap();
            }
            if (flags & 8) {
                ExtPtrArray lines;
                lines.setOwnsItems(true);
                if (p.uidl(nullptr, log, lines)) {
                    for (int32_t i = 0; i < lines.getSize(); ++i)
                        if (static_cast<StringBuffer*>(lines.elementAt(i))->getSize() >= 360)
                            __builtin_trap();
                }
            }
            if (flags & 16) std::unique_ptr<ClsEmail>(p.fetchHeader(2, 1, nullptr, log));
            if (flags & 32) std::unique_ptr<ClsEmail>(p.fetchFull(1, nullptr, nullptr, log));
            if (flags & 64) {
                (void)p.markForDelete(1, nullptr, log);
                (void)p.rset(nullptr, log);
            }
            p.noop(nullptr, log);
            p.quit(nullptr, log);
        }
        p.close(nullptr, log);
    }
    server.join();
    return 0;
}
