// The client handshake against scripted server flights: the ClientHello on
// the wire, and the checks that refuse a bad ServerHello or an incomplete
// flight before any key material leaves the client.

#include "net/tls/TlsProtocol.h"
#include "tests/net/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tls_test;

namespace {

Bytes record(uint8_t type, const Bytes& body, uint8_t minor = 1) {
    Bytes r = {type, 3, minor, uint8_t(body.size() >> 8), uint8_t(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

Bytes message(uint8_t type, const Bytes& body) {
    Bytes m = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes serverHello(uint8_t minor, uint16_t suite, uint8_t compression = 0, const Bytes& ext = {}) {
    Bytes b = {3, minor};
    for (int i = 0; i < 32; ++i)
        b.push_back(uint8_t(0x40 + i));
    b.push_back(0);
    b.push_back(uint8_t(suite >> 8));
    b.push_back(uint8_t(suite));
    b.push_back(compression);
    if (!ext.empty()) {
        b.push_back(uint8_t(ext.size() >> 8));
        b.push_back(uint8_t(ext.size()));
        b.insert(b.end(), ext.begin(), ext.end());
    }
    return message(2, b);
}

Bytes certificate() {
    const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x05};
    Bytes body = {0, 0, uint8_t(der.size() + 3), 0, 0, uint8_t(der.size())};
    body.insert(body.end(), der.begin(), der.end());
    return message(11, body);
}

// The handshake records the client wrote, split into (type, body) records.
std::vector<Bytes> recordsOf(const Bytes& out) {
    std::vector<Bytes> v;
    size_t pos = 0;
    while (pos + 5 <= out.size()) {
        const size_t n = size_t(out[pos + 3]) << 8 | out[pos + 4];
        v.emplace_back(out.begin() + long(pos), out.begin() + long(pos + 5 + n));
        pos += 5 + n;
    }
    return v;
}

TEST(TlsHandshake, ClientHelloOnTheWire) {
    struct {
        int32_t minor;
        const char* host;
        bool sni;
    } cases[] = {{1, "", false},
                 {1, "mail.example.org", true},
                 {2, "127.0.0.1", false},
                 {0, "mail.example.org", false}};
    for (const auto& c : cases) {
        TlsProtocol p;
        p.setOfferedVersion(3, c.minor);
        p.setServerName(c.host);
        MemoryTransport t;
        RecordingLog log;
        EXPECT_FALSE(p.clientHandshake(t, log, false));
        const auto recs = recordsOf(t.output);
        ASSERT_EQ(recs.size(), 1u);
        const Bytes& r = recs[0];
        // Record header with the offered version, then the hello's fixed part.
        EXPECT_EQ(r[0], 22);
        EXPECT_EQ(r[2], c.minor);
        EXPECT_EQ(r[5], 1);
        EXPECT_EQ(r[9], 3);
        EXPECT_EQ(r[10], c.minor);
        EXPECT_EQ(r[43], 0); // no session id
        // AES-256, AES-128, triple DES and the renegotiation signal; no RC4.
        EXPECT_EQ(hex(Bytes(r.begin() + 44, r.begin() + 54)), "0008"
                                                              "0035002f000a00ff");
        EXPECT_EQ(hex(Bytes(r.begin() + 54, r.begin() + 56)), "0100");
        const std::string rest = hex(Bytes(r.begin() + 56, r.end()));
        if (c.sni) {
            const std::string name = hex(reinterpret_cast<const uint8_t*>(c.host), strlen(c.host));
            EXPECT_EQ(rest, "0019"
                            "0000"
                            "0015"
                            "0013"
                            "00"
                            "0010" +
                                name);
        } else {
            EXPECT_EQ(rest, "");
        }
    }
}

TEST(TlsHandshake, BadServerHelloIsRefusedBeforeKeyExchange) {
    struct {
        const char* what;
        Bytes hello;
        const char* error;
    } cases[] = {
        {"version above offer", serverHello(2, 0x002F),
         "Server chose a protocol version the client did not offer."},
        {"ssl 3.0 not asked for", serverHello(0, 0x002F),
         "Server chose SSL 3.0, which is used only when the protocol setting asks for it by "
         "name."},
        {"rc4 chosen", serverHello(1, 0x0005),
         "Server chose a cipher suite the client did not offer."},
        {"dhe chosen", serverHello(1, 0x0033),
         "Server chose a cipher suite the client did not offer."},
        {"compression", serverHello(1, 0x002F, 1),
         "Server chose a compression method the client did not offer."},
        {"non-empty indication", serverHello(1, 0x002F, 0, {0xFF, 0x01, 0x00, 0x02, 0x01, 0x00}),
         "Server sent a non-empty renegotiation indication on a first handshake."},
        {"no server hello", certificate(), "Expected ServerHello but did not receive it."},
        {"flight without done",
         [] {
             Bytes b = serverHello(1, 0x002F);
             Bytes c = certificate();
             b.insert(b.end(), c.begin(), c.end());
             return b;
         }(),
         "Expected ServerHelloDone but did not receive it."},
    };
    for (const auto& c : cases) {
        TlsProtocol p;
        MemoryTransport t;
        t.feed(record(22, c.hello));
        RecordingLog log;
        EXPECT_FALSE(p.clientHandshake(t, log, false)) << c.what;
        EXPECT_TRUE(log.hasError(c.error)) << c.what << ": " << log.allErrors();
        // Only the ClientHello went out.
        EXPECT_EQ(recordsOf(t.output).size(), 1u) << c.what;
    }
}

// SSL 3.0 asked for by name is still spoken: the hello passes and the
// handshake goes on to wait for the rest of the flight.
TEST(TlsHandshake, Ssl30OnlyWhenOffered) {
    TlsProtocol p;
    p.setOfferedVersion(3, 0);
    MemoryTransport t;
    t.feed(record(22, serverHello(0, 0x002F)));
    RecordingLog log;
    EXPECT_FALSE(p.clientHandshake(t, log, false));
    EXPECT_FALSE(log.hasError("Server chose SSL 3.0, which is used only when the protocol setting "
                              "asks for it by name."))
        << log.allErrors();
    EXPECT_EQ(p.minorVersion(), 0);
}

TEST(TlsHandshake, FlightIsCollectedAcrossRecords) {
    // ServerHello, two Certificates (the second one wins), a
    // CertificateRequest and ServerHelloDone in three records; the handshake
    // then stops at the key exchange, since the certificate holds no key.
    Bytes flight = serverHello(1, 0x002F, 0, {0xFF, 0x01, 0x00, 0x01, 0x00});
    for (const Bytes& m :
         {certificate(), certificate(), message(13, Bytes{1, 1, 0, 0}), message(14, {})})
        flight.insert(flight.end(), m.begin(), m.end());
    TlsProtocol p;
    MemoryTransport t;
    t.feed(record(22, Bytes(flight.begin(), flight.begin() + 20)));
    t.feed(record(21, Bytes{1, 90})); // a warning in between changes nothing
    t.feed(record(22, Bytes(flight.begin() + 20, flight.end())));
    RecordingLog log;
    EXPECT_FALSE(p.clientHandshake(t, log, false));
    EXPECT_TRUE(log.hasInfo("OK to ServerHelloDone!")) << log.allErrors();
    EXPECT_TRUE(log.hasInfo("Server sent more than one Certificate message during handshake."));
    EXPECT_TRUE(log.hasInfo("Sending 0-length certificate (this is normal)."));
    EXPECT_TRUE(log.hasError("Failed to build ClientKeyExchange"));
    EXPECT_TRUE(p.secureRenegotiation());
    EXPECT_EQ(p.getServerCertCount(), 1);
    // ClientHello, then the empty Certificate message.
    const auto recs = recordsOf(t.output);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(hex(Bytes(recs[1].begin() + 5, recs[1].end())), "0b00000300"
                                                              "0000");
}

TEST(TlsHandshake, ResetKeepsTheChosenVersion) {
    TlsProtocol p;
    p.setOfferedVersion(3, 2);
    p.resetProtocol(true);
    EXPECT_EQ(p.minorVersion(), 2);
    MemoryTransport t;
    RecordingLog log;
    p.clientHandshake(t, log, false);
    ASSERT_GE(t.output.size(), 11u);
    EXPECT_EQ(t.output[2], 2);
    EXPECT_EQ(t.output[10], 2);
}

} // namespace
