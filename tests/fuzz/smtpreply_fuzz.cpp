// libFuzzer target for the SMTP client's reply readers: the input is all a
// server on 127.0.0.1 says (greeting, EHLO lines, login challenges, replies
// to MAIL, RCPT, DATA and the data end), then it stops talking. The first
// byte chooses the login (none, or one the offered methods decide). Whatever
// arrives, the session log and each reply stay within their bounds. Build
// and run with tools/fuzz.sh smtpreply <seconds>.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "mail/smtp/SmtpConnImpl.h"
#include "tests/fuzz/FuzzLoopback.h"

#include <cstddef>
#include <cstdint>
#include <thread>

using namespace tessaro;
using namespace tessaro::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (4u << 20)) return 0;
    uint16_t port = 0;
    const int lfd = loopbackListener(port);
    std::thread server(serveOnce, lfd, data + 1, size - 1);
    {
        SmtpConnImpl c;
        c.setReadTimeoutMs(2000);
        LogNull log;
        XString host, user, pass, domain, forced;
        host.setFromUtf8("127.0.0.1");
        if (data[0] & 1) {
            user.setFromUtf8("user");
            pass.setFromUtf8("secret");
        }
        IoOutcome io;
        if (c.smtpConnect(host, port, SmtpLogin{user, pass, domain, forced}, false, 5, nullptr,
                          nullptr, nullptr, IoContext{.log = log, .idleTimeoutMs = 2000}, io)) {
            StringBuffer sender("s@example.com"), mime("Subject: x\r\n\r\nbody\r\n");
            ExtPtrArray rcpts;
            rcpts.setOwnsItems(true);
            rcpts.appendPtr(new StringBuffer("a@example.com"));
            rcpts.appendPtr(new StringBuffer("b@example.com"));
            int32_t accepted = 0, tried = 0;
            bool retry = false;
            // The counts must hold whether or not the server took the mail.
            (void)c.sendMime(sender, rcpts, mime, log, nullptr, nullptr, accepted, tried, io,
                             retry);
            if (accepted > tried || tried > 2) __builtin_trap();
        }
        if (c.sessionLog().getSize() >
            SmtpConnImpl::kMaxSessionLog + 4 * SmtpConnImpl::kSessionLogPiece)
            __builtin_trap();
        c.closeAndForget();
    }
    server.join();
    return 0;
}
