// Client session resumption against `openssl s_server`: by session id and by
// ticket, a server that no longer knows the session (full handshake), and
// sessions that must not be offered (another server, another name).

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "net/tls/SChannelTessaro.h"
#include "net/tls/TlsSession.h"
#include "tests/net/tls/PkiSuite.h"
#include "tests/net/tls/TlsTestSupport.h"
#include "tests/peers/OpensslServer.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::testpeer;
using namespace tls_test;

namespace {

class TlsResumption : public PkiSuite {};

// One connection that offers `offer` to `peer` and keeps its session; it
// echoes a line through s_server's reverse mode before closing.
struct ResumeRun {
    bool connected = false;
    bool resumed = false;
    bool verified = false;
    std::string echoed;
    std::shared_ptr<const TlsSession> session;
    RecordingLog log;
};

void resumeRun(int port, const char* host, const std::string& peer,
               std::shared_ptr<const TlsSession> offer, ResumeRun& run) {
    SChannelTessaro ch;
    StringBuffer peerSb;
    peerSb.append(peer.c_str());
    ch.setResumption(std::move(offer), peerSb, true);
    bool dns = false;
    run.connected =
        ch.connect(host, port, IoContext{.log = run.log, .connectTimeoutMs = 5000}, dns, nullptr);
    if (!run.connected) return;
    run.resumed = ch.sessionResumed();
    run.verified = ch.serverCertVerified();
    run.session = ch.session();
    const IoContext io{.log = run.log, .idleTimeoutMs = 5000};
    if (!ch.sendBytes("resume\n", 7, io)) return;
    for (int i = 0; i < 20 && run.echoed.find('\n') == std::string::npos; ++i) {
        DataBuffer buf;
        IoOutcome outcome;
        bool eos = false;
        if (!ch.receiveBytes(buf, io, outcome, eos, 1)) break;
        run.echoed.append(reinterpret_cast<const char*>(buf.getData()), buf.getSize());
    }
    (void)ch.shutdown(true, io);
}

TEST_F(TlsResumption, BySessionIdAndByTicket) {
    ASSERT_TRUE(ok);
    struct Case {
        const char* what;
        std::vector<std::string> flags;
        bool ticket;
    };
    for (const Case& c : {Case{"session id", {"-no_ticket"}, false}, Case{"ticket", {}, true}}) {
        SCOPED_TRACE(c.what);
        OpensslServer server(*pki, "server.pem", c.flags);
        ASSERT_TRUE(server.ready);
        const std::string peer = "localhost:" + std::to_string(server.port);
        ResumeRun first;
        resumeRun(server.port, "localhost", peer, nullptr, first);
        ASSERT_TRUE(first.connected) << first.log.allErrors();
        EXPECT_FALSE(first.resumed);
        ASSERT_TRUE(first.session);
        EXPECT_EQ(first.session->ticket.getSize() != 0, c.ticket);
        EXPECT_TRUE(first.session->certVerified);

        for (int round = 0; round < 2; ++round) {
            ResumeRun again;
            resumeRun(server.port, "localhost", peer, first.session, again);
            ASSERT_TRUE(again.connected) << again.log.allErrors();
            EXPECT_TRUE(again.resumed) << again.log.allErrors();
            EXPECT_TRUE(again.verified);
            EXPECT_EQ(again.session, first.session);
            EXPECT_EQ(again.echoed, "emuser\n") << again.log.allErrors();
        }
    }
}

// A server that does not know the session answers with a full handshake,
// which the client completes; a session is offered to nobody but the server
// and the name it was made with.
TEST_F(TlsResumption, DeclinedOrNotOffered) {
    ASSERT_TRUE(ok);
    OpensslServer made(*pki, "server.pem", {"-no_ticket"});
    ASSERT_TRUE(made.ready);
    const std::string peer = "localhost:" + std::to_string(made.port);
    ResumeRun first;
    resumeRun(made.port, "localhost", peer, nullptr, first);
    ASSERT_TRUE(first.connected) << first.log.allErrors();
    ASSERT_TRUE(first.session);

    // Another s_server, named as the first: it has never seen the session.
    OpensslServer other(*pki, "server.pem", {"-no_ticket"});
    ASSERT_TRUE(other.ready);
    ResumeRun declined;
    resumeRun(other.port, "localhost", peer, first.session, declined);
    ASSERT_TRUE(declined.connected) << declined.log.allErrors();
    EXPECT_FALSE(declined.resumed);
    EXPECT_TRUE(declined.log.hasInfo("Server did not resume the TLS session; full handshake."));
    EXPECT_EQ(declined.echoed, "emuser\n");
    ASSERT_TRUE(declined.session);
    EXPECT_NE(declined.session, first.session);

    // The session's own server, reached under another server key or name:
    // nothing is offered.
    const std::string otherPeer = "localhost:" + std::to_string(other.port);
    for (const auto& [host, key] :
         {std::pair<const char*, std::string>{"localhost", otherPeer}, {"127.0.0.1", peer}}) {
        ResumeRun run;
        resumeRun(made.port, host, key, first.session, run);
        EXPECT_FALSE(run.resumed);
        EXPECT_TRUE(run.log.hasInfo("The TLS session is not offered: it belongs to another "
                                    "server or name, its certificate was not verified, or it has "
                                    "expired."));
    }
}

} // namespace
