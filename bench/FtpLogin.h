#pragma once

// The login the FTP benchmarks' servers take (tests/peers/FtpPeers.h): user
// "user", password "secret", passive, on 127.0.0.1.

#include "core/text/XString.h"
#include "ftp/ClsFtp2.h"

#include <cstdio>

namespace tessaro::bench {

// Connects and logs in; says why on standard error when it fails.
inline bool ftpLogin(ClsFtp2& ftp, int port) {
    XString s;
    s.setFromUtf8("127.0.0.1");
    ftp.put_Hostname(s);
    ftp.engine().m_port = port;
    ftp.engine().m_passive = true;
    s.setFromUtf8("user");
    ftp.put_Username(s);
    s.setFromUtf8("secret");
    ftp.put_Password(s);
    if (ftp.Connect(nullptr)) return true;
    std::fprintf(stderr, "login failed\n");
    return false;
}

} // namespace tessaro::bench
