// The client handshake against scripted server flights: the ClientHello on
// the wire, and the checks that refuse a bad ServerHello or an incomplete
// flight before any key material leaves the client.

#include "net/tls/TlsProtocol.h"
#include "tests/net/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tls_test;

namespace {

// Builds server flights byte by byte, feeds them to a TlsProtocol through an in-memory transport,
// and checks what the client logged and wrote back. Handshake messages get a four-byte header and
// are then wrapped in a record with a five-byte header, so a test can put several messages in one
// record or split one across records. Feeding comes before clientHandshake, which runs to its end
// in one call. The handshakes here all end in failure, so the verdict lies in the error text, the
// client's state and the records left in the transport's output.
Bytes record(uint8_t type, const Bytes& body, uint8_t minor = 1) {
    Bytes r = {type, 3, minor, uint8_t(body.size() >> 8), uint8_t(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// The length takes three bytes here against the record header's two, so an empty ServerHelloDone
// becomes 0e 00 00 00.
Bytes message(uint8_t type, const Bytes& body) {
    Bytes m = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// The body is version, 32-byte random, session id, suite, compression and optional extensions.
// `randomTail` overwrites the end of the random and must not be longer than it: eight bytes land
// at b[26] to b[33], just before the session id length is appended.
Bytes serverHello(uint8_t minor, uint16_t suite, uint8_t compression = 0, const Bytes& ext = {},
                  const std::string& randomTail = "") {
    Bytes b = {3, minor};
    for (int i = 0; i < 32; ++i)
        b.push_back(uint8_t(0x40 + i));
    // The random's last bytes, as a server that signals a downgrade sets them.
    for (size_t i = 0; i < randomTail.size(); ++i)
        b[2 + 32 - randomTail.size() + i] = uint8_t(randomTail[i]);
    // A zero length: the server gives no session id.
    b.push_back(0);
    b.push_back(uint8_t(suite >> 8));
    b.push_back(uint8_t(suite));
    b.push_back(compression);
    // With no extensions the length field is left out too, so the hello ends right after the
    // compression byte.
    if (!ext.empty()) {
        b.push_back(uint8_t(ext.size() >> 8));
        b.push_back(uint8_t(ext.size()));
        b.insert(b.end(), ext.begin(), ext.end());
    }
    return message(2, b);
}

// The DER is only a SEQUENCE holding the INTEGER 5, enough to fill a Certificate message but
// without any public key. A handshake that gets as far as needing the key therefore stops there.
// The lengths nest: 5 bytes of DER, and a list of 8 with the entry's own three-byte length.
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
    // Each element keeps its five-byte header, so callers index from the record type at 0. The
    // body length is taken from the header as it stands, which relies on the output holding whole
    // records.
    while (pos + 5 <= out.size()) {
        const size_t n = size_t(out[pos + 3]) << 8 | out[pos + 4];
        v.emplace_back(out.begin() + long(pos), out.begin() + long(pos + 5 + n));
        pos += 5 + n;
    }
    return v;
}

// The extensions of a ClientHello record as "type:body" in hex, in order.
std::vector<std::string> helloExtensions(const Bytes& r, size_t at) {
    std::vector<std::string> v;
    // `at` is where the extension block's length would be. A hello that ends there has no block at
    // all, as the SSL 3.0 case expects, which gives an empty list.
    if (at == r.size()) return v;
    const size_t end = at + 2 + (size_t(r[at]) << 8 | r[at + 1]);
    // The block has to run exactly to the end of the record, so stray bytes after the extensions
    // fail the test.
    EXPECT_EQ(end, r.size());
    for (size_t pos = at + 2; pos + 4 <= end;) {
        const size_t n = size_t(r[pos + 2]) << 8 | r[pos + 3];
        v.push_back(hex(Bytes(r.begin() + long(pos), r.begin() + long(pos + 2))) + ":" +
                    hex(Bytes(r.begin() + long(pos + 4), r.begin() + long(pos + 4 + n))));
        pos += 4 + n;
    }
    return v;
}

// Each row fixes the exact suites and extensions, in order, for one offered version. A server name
// is expected only for a DNS name: the address, the empty host and the SSL 3.0 offer go without.
// In `name`, 000b counts the 11 bytes that follow: a type byte, the length 0008 and the eight
// letters of mail.org.
TEST(TlsHandshake, ClientHelloOnTheWire) {
    const std::string allSuites = "c02bc02fc02cc030cca9cca8009c009d003c003d0035002f000a00ff";
    const std::string oldSuites = "0035002f000a00ff";
    const std::string name = "000b0000086d61696c2e6f7267"; // one host_name entry
    const std::string groups = "000a:0006001d00170018";
    const std::string formats = "000b:0100";
    const std::string schemes = "000d:00140804080508060401050106010403050302010203";
    struct {
        int32_t minor;
        const char* host;
        int32_t recordMinor;
        std::string suites;
        std::vector<std::string> extensions;
    } cases[] = {
        {3, "mail.org", 1, allSuites, {"0000:" + name, groups, formats, schemes, "0017:"}},
        {3, "127.0.0.1", 1, allSuites, {groups, formats, schemes, "0017:"}},
        {2, "mail.org", 1, oldSuites, {"0000:" + name, "0017:"}},
        {1, "", 1, oldSuites, {"0017:"}},
        {0, "mail.org", 0, oldSuites, {}},
    };
    for (const auto& c : cases) {
        TlsProtocol p;
        p.setOfferedVersion(3, c.minor);
        p.setServerName(c.host);
        MemoryTransport t;
        RecordingLog log;
        // Nothing was fed to the transport, so the handshake fails once the hello is out. Only the
        // written bytes matter.
        EXPECT_FALSE(p.clientHandshake(t, log, false));
        const auto recs = recordsOf(t.output);
        ASSERT_EQ(recs.size(), 1u);
        const Bytes& r = recs[0];
        // A TLS 1.0 record (SSL 3.0 when only that is offered), then the
        // hello with the version offered.
        EXPECT_EQ(r[0], 22);
        EXPECT_EQ(r[2], c.recordMinor) << c.minor;
        EXPECT_EQ(r[5], 1);
        EXPECT_EQ(r[9], 3);
        EXPECT_EQ(r[10], c.minor);
        // Fixed offsets hold up to here: 5 bytes of record header, 4 of message header, 2 of
        // version and 32 of random make 43.
        EXPECT_EQ(r[43], 0); // no session id
        const size_t suitesLength = size_t(r[44]) << 8 | r[45];
        EXPECT_EQ(hex(Bytes(r.begin() + 46, r.begin() + 46 + long(suitesLength))), c.suites);
        // The suite list varies in length, so later offsets are derived from it: 28 bytes of
        // suites put the compression methods at 74 and the extensions at 76.
        const size_t at = 46 + suitesLength;
        EXPECT_EQ(hex(Bytes(r.begin() + long(at), r.begin() + long(at + 2))), "0100");
        EXPECT_EQ(helloExtensions(r, at + 2), c.extensions) << c.minor << " " << c.host;
    }
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& b : parts)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// A row spoils one thing and otherwise sends only as much of the flight as the client needs to
// reach that check. The downgrade row gives its string an explicit length of 8, since the trailing
// NUL is part of the marker.
TEST(TlsHandshake, BadServerHelloIsRefusedBeforeKeyExchange) {
    const Bytes ske = message(12, Bytes{3, 0x00, 0x1D, 1, 9, 0x08, 0x04, 0, 1, 1});
    const Bytes done = message(14, {});
    struct {
        const char* what;
        int offered;
        Bytes flight;
        const char* error;
        int alert; // the fatal alert sent, 0 for none
    } cases[] = {
        {"version above offer", 3, serverHello(4, 0x002F),
         "Server chose a protocol version the client did not offer.", 70},
        {"version above a named one", 2, serverHello(3, 0x002F),
         "Server chose a protocol version the client did not offer.", 70},
        {"ssl 3.0 not asked for", 3, serverHello(0, 0x002F),
         "Server chose SSL 3.0, which is used only when the protocol setting asks for it by "
         "name.",
         70},
        {"downgrade signalled", 3, serverHello(2, 0x002F, 0, {}, std::string("DOWNGRD\0", 8)),
         "Server chose an older protocol version although it speaks TLS 1.2: the offer was "
         "changed on its way.",
         47},
        {"rc4 chosen", 3, serverHello(1, 0x0005),
         "Server chose a cipher suite the client did not offer.", 47},
        {"dhe chosen", 3, serverHello(3, 0x0033),
         "Server chose a cipher suite the client did not offer.", 47},
        {"gcm below tls 1.2", 3, serverHello(2, 0xC02F),
         "Server chose a cipher suite the client did not offer.", 47},
        {"gcm not offered to tls 1.1", 2, serverHello(2, 0x009C),
         "Server chose a cipher suite the client did not offer.", 47},
        {"compression", 3, serverHello(1, 0x002F, 1),
         "Server chose a compression method the client did not offer.", 47},
        {"compressed points only", 3,
         serverHello(3, 0xC02F, 0, {0x00, 0x0B, 0x00, 0x02, 0x01, 0x01}),
         "Server does not take uncompressed elliptic-curve points.", 47},
        {"non-empty indication", 3, serverHello(1, 0x002F, 0, {0xFF, 0x01, 0x00, 0x02, 0x01, 0x00}),
         "Server sent a non-empty renegotiation indication on a first handshake.", 40},
        {"no server hello", 3, certificate(), "Expected ServerHello but did not receive it.", 0},
        {"flight without done", 3, concat({serverHello(1, 0x002F), certificate()}),
         "Expected ServerHelloDone but did not receive it.", 0},
        {"ecdhe without key exchange", 3, concat({serverHello(3, 0xC02F), certificate(), done}),
         "Expected ServerKeyExchange but did not receive it.", 10},
        {"key exchange with rsa transport", 3,
         concat({serverHello(3, 0x009C), certificate(), ske, done}),
         "Server sent a ServerKeyExchange, which RSA key transport does not have.", 10},
        {"group not offered", 3,
         concat({serverHello(3, 0xC02F), certificate(),
                 message(12, Bytes{3, 0x00, 0x19, 1, 9, 0x08, 0x04, 0, 1, 1}), done}),
         "Server chose a key exchange group the client did not offer.", 47},
        {"certificate without a key", 3, concat({serverHello(3, 0xC02F), certificate(), ske, done}),
         "The server certificate's key does not fit the chosen cipher suite.", 43},
    };
    for (const auto& c : cases) {
        TlsProtocol p;
        p.setOfferedVersion(3, c.offered);
        MemoryTransport t;
        t.feed(record(22, c.flight));
        RecordingLog log;
        EXPECT_FALSE(p.clientHandshake(t, log, false)) << c.what;
        EXPECT_TRUE(log.hasError(c.error)) << c.what << ": " << log.allErrors();
        // Only the ClientHello went out, and the alert where one is due.
        const auto recs = recordsOf(t.output);
        // A further record would mean the client had answered a flight it should refuse. The
        // ASSERT also guards the use of recs[1] below.
        ASSERT_EQ(recs.size(), c.alert != 0 ? 2u : 1u) << c.what;
        if (c.alert != 0) {
            // The expected alert borrows its minor version from the record received, so that byte
            // is not tested. Level 2 is fatal: alert 70 must read 15 03, the minor, then 00 02 02
            // 46.
            EXPECT_EQ(hex(recs[1]), hex(record(21, {2, uint8_t(c.alert)}, recs[1][2]))) << c.what;
        }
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
    // Still false, because the input ends after the ServerHello. What counts is that the failure
    // is not the refusal of SSL 3.0.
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
    // The braced list keeps its temporary messages alive for the whole loop, so binding them by
    // reference is sound.
    for (const Bytes& m :
         {certificate(), certificate(), message(13, Bytes{1, 1, 0, 0}), message(14, {})})
        flight.insert(flight.end(), m.begin(), m.end());
    TlsProtocol p;
    MemoryTransport t;
    // The ServerHello message is 49 bytes long, so a cut at 20 falls inside its random and the
    // client must join two records to read even the first message.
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
    // One certificate although two messages came: the second replaces the first instead of adding
    // to it.
    EXPECT_EQ(p.getServerCertCount(), 1);
    // ClientHello, then the empty Certificate message.
    const auto recs = recordsOf(t.output);
    ASSERT_EQ(recs.size(), 2u);
    // Type 0b, a body of three bytes, and in it a certificate list of length zero.
    EXPECT_EQ(hex(Bytes(recs[1].begin() + 5, recs[1].end())), "0b00000300"
                                                              "0000");
}

// The version set before resetProtocol must survive it, both in minorVersion and in the next
// hello, where byte 10 carries the offer while the record header stays at minor 1.
TEST(TlsHandshake, ResetKeepsTheChosenVersion) {
    TlsProtocol p;
    p.setOfferedVersion(3, 2);
    p.resetProtocol(true);
    EXPECT_EQ(p.minorVersion(), 2);
    MemoryTransport t;
    RecordingLog log;
    EXPECT_FALSE(p.clientHandshake(t, log, false)); // no server answers; the hello is what counts
    ASSERT_GE(t.output.size(), 11u);
    EXPECT_EQ(t.output[2], 1);
    EXPECT_EQ(t.output[10], 2);
}

} // namespace
