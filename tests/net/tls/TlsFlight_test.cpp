// Each flight of the client's handshake goes out in one send, against
// `openssl s_server`: the full handshake's ClientKeyExchange, ChangeCipherSpec
// and Finished (with the client's Certificate and CertificateVerify when the
// server asks for them), and a resumed session's ChangeCipherSpec and
// Finished. Sent one record at a time, the later records of a flight wait for
// the server's delayed acknowledgement of the first. The records themselves
// are the same ones, in the same order, and the server takes them.

#include "core/text/DataBuffer.h"
#include "net/IoOutcome.h"
#include "net/socket/IoContext.h"
#include "net/socket/TessaroSocket.h"
#include "net/tls/SocketTlsTransport.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsSession.h"
#include "tests/net/tls/PkiSuite.h"
#include "tests/net/tls/TlsTestSupport.h"
#include "tests/peers/OpensslServer.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::testpeer;
using namespace tls_test;

namespace {

class TlsFlight : public PkiSuite {};

// Passes everything to the socket's transport and keeps, for every send,
// the content types of the records it carried.
class SendRecorder : public TlsTransport {
public:
    explicit SendRecorder(TlsTransport& inner) : m_inner(inner) {}
    bool readExact(uint32_t count, DataBuffer& out, LogBase& log) override {
        return m_inner.readExact(count, out, log);
    }
    bool sendAll(const DataBuffer& bytes, LogBase& log) override {
        std::vector<int> types;
        for (uint32_t at = 0; at + 5 <= bytes.getSize();) {
            const uint8_t* h = bytes.getData() + at;
            types.push_back(h[0]);
            at += 5 + ((uint32_t(h[3]) << 8) | h[4]);
        }
        sends.push_back(types);
        return m_inner.sendAll(bytes, log);
    }
    bool waitReadable(LogBase& log) override { return m_inner.waitReadable(log); }
    bool isConnected() override { return m_inner.isConnected(); }
    void closeConnection(LogBase& log) override { m_inner.closeConnection(log); }
    bool timedOut() const override { return m_inner.timedOut(); }
    bool aborted() const override { return m_inner.aborted(); }
    bool fatalError() const override { return m_inner.fatalError(); }
    uint32_t idleTimeoutMs() const override { return m_inner.idleTimeoutMs(); }
    uint32_t heldBytes() const override { return m_inner.heldBytes(); }
    const uint8_t* peekHeld(uint32_t count) const override { return m_inner.peekHeld(count); }

    std::vector<std::vector<int>> sends;

private:
    TlsTransport& m_inner;
};

// One connection to s_server: the handshake (offering `offer`, keeping the
// new session in `kept`), then a line echoed back reversed through the new
// keys. The records of each send, in order.
std::vector<std::vector<int>> handshakeSends(int port, int32_t offeredMinor,
                                             const ExtPtrArray* certs,
                                             std::shared_ptr<const TlsSession> offer,
                                             std::shared_ptr<const TlsSession>* kept, bool& resumed,
                                             std::string& echoed, RecordingLog& log) {
    const IoContext io{.log = log, .idleTimeoutMs = 5000, .connectTimeoutMs = 5000};
    TessaroSocket socket;
    bool dnsFailed = false;
    if (!socket.connect("127.0.0.1", port, io, dnsFailed)) return {};
    IoOutcome outcome;
    TlsReadAhead ahead;
    SocketTlsTransport transport(socket, io, outcome, &ahead);
    SendRecorder recorder(transport);
    TlsProtocol p;
    p.setOfferedVersion(3, offeredMinor);
    p.setServerName("localhost");
    p.setResumption(std::move(offer), kept != nullptr);
    if (!p.handshakeWithClientCerts(recorder, certs, log, false)) return {};
    resumed = p.resumed();
    if (kept != nullptr) *kept = p.takeNewSession();
    const std::vector<std::vector<int>> sends = recorder.sends;
    const std::string line = "flight\n";
    DataBuffer back;
    if (p.writeApplicationData(reinterpret_cast<const uint8_t*>(line.data()), uint32_t(line.size()),
                               transport, log) &&
        p.readApplicationData(transport, back, nullptr, log, false))
        echoed.assign(reinterpret_cast<const char*>(back.getData()), back.getSize());
    return sends;
}

constexpr int kHs = 22;  // handshake record
constexpr int kCcs = 20; // ChangeCipherSpec record

} // namespace

TEST_F(TlsFlight, EachClientFlightIsOneSend) {
    ASSERT_TRUE(ok);
    ExtPtrArray certs;
    loadClientCert(certs);
    const std::string ca = pki->dir + "/ca.pem";
    struct Case {
        const char* what;
        std::vector<std::string> serverFlags;
        int32_t offeredMinor;
        bool withCert;
        std::vector<int> flight; // the records of the second send
    } cases[] = {
        {"ECDHE at the server's defaults", {}, 3, false, {kHs, kCcs, kHs}},
        {"RSA key transport", {"-cipher", "AES128-GCM-SHA256"}, 3, false, {kHs, kCcs, kHs}},
        // Certificate, ClientKeyExchange, CertificateVerify, then the end.
        {"client certificate",
         {"-Verify", "1", "-CAfile", ca},
         3,
         true,
         {kHs, kHs, kHs, kCcs, kHs}},
        // An empty Certificate and no CertificateVerify.
        {"asked, none to give", {"-verify", "1", "-CAfile", ca}, 3, false, {kHs, kHs, kCcs, kHs}},
        // Loosened on purpose: a server that speaks nothing newer.
        {"TLS 1.0 only server",
         {"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"},
         3,
         false,
         {kHs, kCcs, kHs}},
        {"TLS 1.1 with a client certificate",
         {"-tls1_1", "-cipher", "AES128-SHA:@SECLEVEL=0", "-Verify", "1", "-CAfile", ca},
         2,
         true,
         {kHs, kHs, kHs, kCcs, kHs}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpensslServer server(*pki, "server.pem", c.serverFlags);
        ASSERT_TRUE(server.ready);
        RecordingLog log;
        bool resumed = false;
        std::string echoed;
        const auto sends =
            handshakeSends(server.port, c.offeredMinor, c.withCert ? &certs : nullptr, nullptr,
                           nullptr, resumed, echoed, log);
        // The ClientHello, then the whole flight at once.
        const std::vector<std::vector<int>> expected = {{kHs}, c.flight};
        EXPECT_EQ(sends, expected) << log.allErrors();
        EXPECT_EQ(echoed, "thgilf\n") << log.allErrors();
    }
}

// The abbreviated handshake: the server finishes first, and our
// ChangeCipherSpec and Finished follow in one send.
TEST_F(TlsFlight, ResumedSessionFinishesInOneSend) {
    ASSERT_TRUE(ok);
    OpensslServer server(*pki, "server.pem", {});
    ASSERT_TRUE(server.ready);
    RecordingLog log;
    bool resumed = false;
    std::string echoed;
    std::shared_ptr<const TlsSession> session;
    handshakeSends(server.port, 3, nullptr, nullptr, &session, resumed, echoed, log);
    ASSERT_TRUE(session) << log.allErrors();
    std::shared_ptr<const TlsSession> next;
    echoed.clear();
    const auto sends =
        handshakeSends(server.port, 3, nullptr, session, &next, resumed, echoed, log);
    EXPECT_TRUE(resumed) << log.allErrors();
    const std::vector<std::vector<int>> expected = {{kHs}, {kCcs, kHs}};
    EXPECT_EQ(sends, expected) << log.allErrors();
    EXPECT_EQ(echoed, "thgilf\n") << log.allErrors();
}
