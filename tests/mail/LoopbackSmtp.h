#pragma once

// A mail man pointed at a test's SMTP server on 127.0.0.1, with waits short
// enough that a server that stops answering fails the test rather than hangs it.

#include "core/text/XString.h"
#include "mail/ClsMailMan.h"

namespace tessaro::testmail {

inline void aimAtLoopback(ClsMailMan& mm, int port) {
    XString host;
    host.setFromUtf8("127.0.0.1");
    mm.put_SmtpHost(host);
    mm.put_SmtpPort(port);
    mm.put_ConnectTimeout(5);
    mm.put_ReadTimeout(20);
}

} // namespace tessaro::testmail
