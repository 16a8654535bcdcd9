// Handshake message parsing, the message queue, log names and the
// ClientHello the client builds.

#include "net/tls/TlsProtocol.h"
#include "tests/net/tls/TlsTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace tessaro;
using namespace tls_test;

namespace {

// Feeds hand-built handshake bodies to the parser and checks what it accepts, which error it logs
// and what ends up in the message queue. feedMessage hands a body to processHandshakeMessage; an
// accepted message is queued, and the typed dequeue calls return it for its fields to be checked.
// Table cases use a fresh TlsProtocol and log, so that neither a queued message nor an old error
// can leak into the next case. Other tests call the ServerKeyExchange parser, the suite logger,
// the string table and the ClientHello serialiser directly. The builder here makes a ServerHello
// that is 38 bytes long without extensions or a session id.
Bytes serverHelloBody(const Bytes& extensions = {}, bool withExtLength = true,
                      uint8_t sessionIdLength = 0) {
    Bytes b = {3, 1};
    for (int i = 0; i < 32; ++i)
        b.push_back(uint8_t(i));
    b.push_back(sessionIdLength);
    // The length is not checked against the limit of 32, so that a test can build an id that is
    // too long.
    b.insert(b.end(), sessionIdLength, 0x5A);
    b.push_back(0x00); // suite
    b.push_back(0x2F);
    b.push_back(0); // compression
    // Without extensions even their 2-byte length is left out, as in a ServerHello from a server
    // that sends none.
    if (!extensions.empty()) {
        // Leaving out the length puts the raw bytes straight after the compression method, which
        // is how the stray byte case is made.
        if (withExtLength) {
            b.push_back(uint8_t(extensions.size() >> 8));
            b.push_back(uint8_t(extensions.size()));
        }
        b.insert(b.end(), extensions.begin(), extensions.end());
    }
    return b;
}

// The body comes without the 4-byte handshake header, since type and length are passed separately.
// An empty body is passed on with length 0.
bool feedMessage(TlsProtocol& p, int32_t type, const Bytes& body, RecordingLog& log) {
    MemoryTransport t;
    return p.processHandshakeMessage(t, type, body.data(), uint32_t(body.size()), log, false,
                                     nullptr);
}

TEST(TlsMessages, ServerHelloLengthsAndExtensions) {
    // The truncated cases cut this body by offset: 34 bytes end after the random, and 36 end after
    // the first of the two suite bytes.
    const Bytes full = serverHelloBody();
    // Each extension is a 2-byte type, a 2-byte length and its body, so FF 01 00 01 00 is type
    // 0xFF01 with the single byte 0. The truncated case claims 5 body bytes where 1 is left, and
    // the miscounted point formats claim 2 entries where 1 follows.
    struct {
        const char* what;
        Bytes body;
        bool ok;
        const char* error;
    } cases[] = {
        {"plain 38 bytes", serverHelloBody(), true, nullptr},
        {"one stray byte", serverHelloBody({0x01}, false), false, "ServerHello too long."},
        {"empty renegotiation info", serverHelloBody({0xFF, 0x01, 0x00, 0x01, 0x00}), true,
         nullptr},
        {"empty server name", serverHelloBody({0x00, 0x00, 0x00, 0x00}), true, nullptr},
        {"extended master secret and point formats",
         serverHelloBody({0x00, 0x17, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00}), true,
         nullptr},
        {"session ticket promise", serverHelloBody({0x00, 0x23, 0x00, 0x00}), true, nullptr},
        {"session ticket with a body", serverHelloBody({0x00, 0x23, 0x00, 0x01, 0x00}), false,
         "ServerHello has an extension the client did not offer."},
        {"unoffered extension", serverHelloBody({0x00, 0x10, 0x00, 0x00}), false,
         "ServerHello has an extension the client did not offer."},
        {"extension twice", serverHelloBody({0x00, 0x17, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00}),
         false, "ServerHello has an extension the client did not offer."},
        {"master secret with a body", serverHelloBody({0x00, 0x17, 0x00, 0x01, 0x00}), false,
         "ServerHello has an extension the client did not offer."},
        {"point formats miscounted", serverHelloBody({0x00, 0x0B, 0x00, 0x02, 0x02, 0x00}), false,
         "Malformed ServerHello extension."},
        {"point formats empty", serverHelloBody({0x00, 0x0B, 0x00, 0x01, 0x00}), false,
         "Malformed ServerHello extension."},
        {"truncated extension", serverHelloBody({0xFF, 0x01, 0x00, 0x05, 0x00}), false,
         "ServerHello extension is truncated."},
        {"no random", Bytes{3, 1, 5, 5}, false, "ServerHello too short (1)."},
        {"no session length", Bytes(full.begin(), full.begin() + 34), false,
         "ServerHello too short (2)."},
        {"no suite", Bytes(full.begin(), full.begin() + 36), false, "ServerHello too short (4)."},
        {"32-byte session id", serverHelloBody({}, true, 32), true, nullptr},
        // A session id holds at most 32 bytes (RFC 5246 7.4.1.2).
        {"33-byte session id", serverHelloBody({}, true, 33), false,
         "ServerHello session id is longer than 32 bytes."},
    };
    for (const auto& c : cases) {
        TlsProtocol p;
        RecordingLog log;
        EXPECT_EQ(feedMessage(p, 2, c.body, log), c.ok) << c.what;
        if (c.error) {
            EXPECT_TRUE(log.hasError(c.error)) << c.what << ": " << log.allErrors();
        }
        // A rejected message must not reach the queue, where a later dequeue would take it for a
        // valid one.
        EXPECT_EQ(p.queuedMessageCount(), c.ok ? 1 : 0) << c.what;
    }
    TlsProtocol p;
    RecordingLog log;
    ASSERT_TRUE(feedMessage(
        p, 2,
        serverHelloBody({0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0B, 0x00, 0x03, 0x02, 0x01, 0x00}),
        log));
    auto sh = p.dequeueServerHello(log);
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->hasRenegotiationInfo);
    EXPECT_FALSE(sh->extendedMasterSecret);
    // The leading count byte 02 is stripped, and only the two formats are kept.
    EXPECT_EQ(hex(sh->pointFormats), "0100");
    EXPECT_EQ(sh->cipherSuite[1], 0x2F);
}

TEST(TlsMessages, CertificateListLengths) {
    // The body is a 3-byte total, then each certificate behind its own 3-byte length. In the first
    // case 3 + 2 + 3 + 0 = 8, and the zero-length certificate still counts. The third case claims
    // 7 where 8 bytes follow; in the fourth the total is right, but the certificate claims 9 bytes
    // with 2 left. An empty list is accepted by the parser.
    struct {
        Bytes body;
        bool ok;
        int certs;
        const char* error;
    } cases[] = {
        {{0, 0, 8, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0}, true, 2, nullptr},
        {{0, 0, 0}, true, 0, nullptr},
        {{0, 0, 7, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0},
         false,
         0,
         "Total certificate message length is incorrect."},
        {{0, 0, 5, 0, 0, 9, 0xAA, 0xBB}, false, 0, "Certificate message too short (2)"},
        {{0, 0, 2, 0, 0}, false, 0, "Certificate message too short (1)"},
        {{0, 0}, false, 0, "Zero-length Certificate message"},
    };
    for (const auto& c : cases) {
        TlsProtocol p;
        RecordingLog log;
        EXPECT_EQ(feedMessage(p, 11, c.body, log), c.ok) << hex(c.body);
        if (c.error) {
            EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
        }
        if (c.ok) {
            auto m = p.dequeueCertificate(log);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->certificates.getSize(), c.certs);
        }
    }
}

TEST(TlsMessages, CertificateRequestKeepsFourTypesAndReadsNames) {
    // Five types, then (TLS 1.2 only) two signature schemes, then one name:
    // CN=CA.
    const Bytes types = {5, 1, 2, 3, 4, 64};
    // A 2-byte length of 4, then the schemes 0x0804 and 0x0401.
    const Bytes schemes = {0, 4, 0x08, 0x04, 0x04, 0x01};
    // The list length 17 covers one 2-byte name length and a name of 15 bytes. The name is DER:
    // nested sequence, set and sequence around the common name OID 55 04 03 and the UTF-8 string
    // "CA".
    const Bytes names = {0,    17,   0,    15,   0x30, 0x0d, 0x31, 0x0b, 0x30, 0x09,
                         0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x02, 0x43, 0x41};
    for (int minor : {1, 3}) {
        Bytes body = types;
        if (minor == 3) body.insert(body.end(), schemes.begin(), schemes.end());
        body.insert(body.end(), names.begin(), names.end());
        TlsProtocol p;
        // The version must be set before the message is fed, because it decides whether a
        // signature scheme list is expected between the types and the names.
        p.setOfferedVersion(3, minor);
        RecordingLog log;
        ASSERT_TRUE(feedMessage(p, 13, body, log)) << log.allErrors();
        auto req = p.dequeueCertificateRequest(log);
        ASSERT_TRUE(req);
        // The fifth type, 64, is dropped but must still be skipped over; otherwise the lengths
        // after it would be read one byte too early.
        EXPECT_EQ(req->typeCount, 4);
        EXPECT_EQ(req->certificateTypes[3], 4);
        EXPECT_EQ(hex(req->signatureAlgorithms), minor == 3 ? "08040401" : "");
        EXPECT_EQ(req->distinguishedNames.count(), 1);
        StringBuffer name;
        ASSERT_TRUE(req->distinguishedNames.getString(0, name));
        EXPECT_STREQ(name.getString(), "CN=CA");
        // The names can also be read from the protocol object after the request has left the
        // queue.
        EXPECT_EQ(p.acceptableCaNames().count(), 1);
    }

    // At minor 1 the bodies lack a promised type, a promised name list and the rest of a name. At
    // minor 3 the scheme list is empty, then 3 bytes long, which is no whole number of 2-byte
    // schemes, then cut short. The last body has a good scheme list, but its name list claims 3
    // bytes and has none.
    struct {
        int minor;
        Bytes body;
        const char* error;
    } bad[] = {
        {1, {3, 1, 2}, "CertificateRequest message too short"},
        {1, {1, 1, 0, 9, 0, 1}, "CertificateRequest message too short"},
        {1, {1, 1, 0, 3, 0, 5, 1}, "CertificateRequest message too short"},
        {3, {1, 1, 0, 0, 0, 0}, "CertificateRequest signature algorithms are malformed."},
        {3, {1, 1, 0, 3, 4, 1, 2, 0, 0}, "CertificateRequest signature algorithms are malformed."},
        {3, {1, 1, 0, 4, 4, 1}, "CertificateRequest signature algorithms are malformed."},
        {3, {1, 1, 0, 2, 4, 1, 0, 3}, "CertificateRequest message too short"},
    };
    for (const auto& c : bad) {
        TlsProtocol q;
        q.setOfferedVersion(3, c.minor);
        RecordingLog l;
        EXPECT_FALSE(feedMessage(q, 13, c.body, l)) << hex(c.body);
        EXPECT_TRUE(l.hasError(c.error)) << hex(c.body) << ": " << l.allErrors();
    }
}

TEST(TlsMessages, ServerKeyExchangeForms) {
    // named_curve, X25519, a 4-byte stand-in point; scheme 0x0804; signature.
    const Bytes good = {3, 0x00, 0x1D, 4, 9, 9, 9, 9, 0x08, 0x04, 0, 3, 0xAA, 0xBB, 0xCC};
    {
        TlsServerKeyExchange ske;
        RecordingLog log;
        // The true argument says that a signature scheme precedes the signature. Without it, 08 04
        // falls where the signature length belongs and reads as 2052, with only 5 bytes left.
        ASSERT_TRUE(TlsServerKeyExchange::parse(good.data(), uint32_t(good.size()), true, ske, log))
            << log.allErrors();
        EXPECT_EQ(ske.namedGroup, 0x001D);
        EXPECT_EQ(hex(ske.publicKey), "09090909");
        // The parameters are kept byte for byte from the curve type to the end of the point,
        // because the server's signature covers them in this form.
        EXPECT_EQ(hex(ske.params), "03001d0409090909");
        EXPECT_EQ(ske.signatureScheme, 0x0804);
        EXPECT_EQ(hex(ske.signature), "aabbcc");
        // Without a scheme (before TLS 1.2) the same bytes do not add up.
        EXPECT_FALSE(
            TlsServerKeyExchange::parse(good.data(), uint32_t(good.size()), false, ske, log));
    }
    // A zero-length public key is reported as truncated, and a zero-length signature as a mismatch
    // even though no bytes follow it. The signature must end exactly at the end of the message:
    // one byte too few or too many is refused.
    struct {
        Bytes body;
        const char* error;
    } cases[] = {
        {{3, 0, 0x1D}, "ServerKeyExchange too short."},
        {{1, 0, 0x1D, 1, 9, 0x08, 0x04, 0, 1, 1}, "ServerKeyExchange does not name a curve."},
        {{3, 0, 0x1D, 0, 0x08, 0x04, 0, 1, 1}, "ServerKeyExchange public key is truncated."},
        {{3, 0, 0x1D, 9, 1, 2}, "ServerKeyExchange public key is truncated."},
        {{3, 0, 0x1D, 1, 9, 0x08}, "ServerKeyExchange signature scheme is missing."},
        {{3, 0, 0x1D, 1, 9, 0x08, 0x04, 0}, "ServerKeyExchange signature is missing."},
        {{3, 0, 0x1D, 1, 9, 0x08, 0x04, 0, 2, 1},
         "ServerKeyExchange signature length does not match the message."},
        {{3, 0, 0x1D, 1, 9, 0x08, 0x04, 0, 1, 1, 7},
         "ServerKeyExchange signature length does not match the message."},
        {{3, 0, 0x1D, 1, 9, 0x08, 0x04, 0, 0},
         "ServerKeyExchange signature length does not match the message."},
    };
    for (const auto& c : cases) {
        TlsProtocol p;
        RecordingLog log;
        EXPECT_FALSE(feedMessage(p, 12, c.body, log)) << hex(c.body);
        EXPECT_TRUE(log.hasError(c.error)) << hex(c.body) << ": " << log.allErrors();
        EXPECT_EQ(p.queuedMessageCount(), 0);
    }
    TlsProtocol p;
    RecordingLog log;
    // No version has been set on p and the scheme is still read, so a new TlsProtocol expects the
    // TLS 1.2 form.
    ASSERT_TRUE(feedMessage(p, 12, good, log));
    auto ske = p.dequeueServerKeyExchange(log);
    ASSERT_TRUE(ske);
    EXPECT_EQ(ske->signatureScheme, 0x0804);
}

TEST(TlsMessages, SimpleMessagesAndTheQueue) {
    TlsProtocol p;
    RecordingLog log;
    // An empty queue gives a null result.
    EXPECT_FALSE(p.dequeueAny(log));
    // Type 14, ServerHelloDone, has no content, so an empty body is valid here while the same body
    // fails for type 2 below.
    EXPECT_TRUE(feedMessage(p, 14, Bytes{}, log));
    EXPECT_TRUE(feedMessage(p, 20, Bytes(12, 7), log));
    EXPECT_EQ(p.peekMessageType(), 14);
    // The head is not a Finished: nothing moves.
    EXPECT_FALSE(p.dequeueFinished(log));
    EXPECT_EQ(p.queuedMessageCount(), 2);
    EXPECT_EQ(p.dequeueAny(log)->messageType, 14);
    auto fin = p.dequeueFinished(log);
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->verifyLength, 12);

    RecordingLog l2;
    // One byte more than the 36 of an SSL 3.0 Finished, the longest form.
    EXPECT_FALSE(feedMessage(p, 20, Bytes(37, 7), l2));
    EXPECT_TRUE(l2.hasError("Finished message is too long"));
    RecordingLog l3;
    EXPECT_FALSE(feedMessage(p, 2, Bytes{}, l3));
    EXPECT_TRUE(l3.hasError("Empty handshake message."));
    RecordingLog l4;
    EXPECT_FALSE(feedMessage(p, 99, Bytes{1}, l4));
    EXPECT_TRUE(l4.hasError("Invalid code for handshake message."));
    RecordingLog l5;
    // The signature length says 5, but only 2 bytes follow it.
    EXPECT_FALSE(feedMessage(p, 15, Bytes{0, 5, 1, 2}, l5));
    EXPECT_TRUE(l5.hasError("Invalid signature length -- does not match message length + 2."));
    // Both good messages were taken out above, so a count of 0 shows that none of the four
    // rejected ones was queued.
    EXPECT_EQ(p.queuedMessageCount(), 0);
}

// A ticket: lifetime hint, then the ticket behind its 2-byte length (empty
// when the server thought better of issuing one).
TEST(TlsMessages, NewSessionTicketLengths) {
    // The first body has a lifetime of 0x1C20 = 7200 seconds, a length of 3 and three ticket
    // bytes. The length must match the rest of the body exactly, so a 4 before three bytes and a 1
    // before two are both refused.
    struct {
        const char* what;
        Bytes body;
        bool ok;
        size_t ticketLen;
    } cases[] = {
        {"ticket", Bytes{0, 0, 0x1C, 0x20, 0, 3, 9, 8, 7}, true, 3},
        {"empty ticket", Bytes{0, 0, 0, 0, 0, 0}, true, 0},
        {"length past the end", Bytes{0, 0, 0, 0, 0, 4, 1, 2, 3}, false, 0},
        {"byte after the ticket", Bytes{0, 0, 0, 0, 0, 1, 1, 2}, false, 0},
        {"no length", Bytes{0, 0, 0, 0, 0}, false, 0},
    };
    for (const auto& c : cases) {
        TlsProtocol p;
        RecordingLog log;
        EXPECT_EQ(feedMessage(p, 4, c.body, log), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_TRUE(log.hasError("Malformed NewSessionTicket message.")) << c.what;
            // There is no queued message to look at after a rejection.
            continue;
        }
        auto msg = p.dequeueNewSessionTicket(log);
        ASSERT_TRUE(msg) << c.what;
        EXPECT_EQ(msg->ticket.getSize(), c.ticketLen) << c.what;
    }
}

TEST(TlsMessages, ClientHelloParsesForTheServerSide) {
    Bytes body = {3, 1};
    for (int i = 0; i < 32; ++i)
        body.push_back(uint8_t(i));
    // An empty session id, 4 bytes of suites, one compression method, and two trailing bytes that
    // do not stop the message from being accepted.
    body.insert(body.end(), {0, 0, 4, 0x00, 0x35, 0xC0, 0x14, 1, 0, 0xAA, 0xBB});
    TlsProtocol p;
    RecordingLog log;
    ASSERT_TRUE(feedMessage(p, 1, body, log)) << log.allErrors();
    EXPECT_TRUE(
        std::find(log.data.begin(), log.data.end(),
                  "CipherSuites=RSA_WITH_AES_256_CBC_SHA\r\nECDHE_RSA_WITH_AES_256_CBC_SHA") !=
        log.data.end());
    // The suites start at offset 37 and need 4 bytes, so cutting the body to 40 leaves the second
    // one half there.
    body.resize(40);
    RecordingLog l2;
    EXPECT_FALSE(feedMessage(p, 1, body, l2));
    EXPECT_TRUE(l2.hasError("ClientHello too short (5).")) << l2.allErrors();
    Bytes longId = {3, 1};
    longId.resize(34, 7);
    longId.push_back(33);
    longId.insert(longId.end(), 33, 0x5A);
    // The suites and compression after the id are well formed, which leaves the id length of 33 as
    // the only fault.
    longId.insert(longId.end(), {0, 2, 0x00, 0x35, 1, 0});
    RecordingLog l3;
    EXPECT_FALSE(feedMessage(p, 1, longId, l3));
    EXPECT_TRUE(l3.hasError("ClientHello session id is longer than 32 bytes.")) << l3.allErrors();
}

TEST(TlsMessages, SuiteNamesAndStringTable) {
    RecordingLog log;
    const uint8_t suites[] = {0x00, 0x35, 0xC0, 0x14, 0x00, 0xFF,
                              0xC0, 0x2F, 0xCC, 0xA9, 0x00, 0x9D};
    // The count is in suites, not bytes: 6 for the 12-byte array. The names go out as one log
    // entry joined by CRLF, and a pair without a name, such as 00 FF, appears as hex.
    tlsnames::logCipherSuites(suites, 6, log);
    ASSERT_EQ(log.data.size(), 1u);
    EXPECT_EQ(log.data[0],
              "CipherSuites=RSA_WITH_AES_256_CBC_SHA\r\nECDHE_RSA_WITH_AES_256_CBC_SHA\r\n00,ff\r\n"
              "ECDHE_RSA_WITH_AES_128_GCM_SHA256\r\nECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\r\n"
              "RSA_WITH_AES_256_GCM_SHA384");

    _tsStringTable table;
    table.add("abc", 0);
    // A null pointer, a zero length and an empty string are each ignored without taking up an
    // index.
    table.add(nullptr, 3);
    table.add("", 1);
    EXPECT_EQ(table.count(), 0);
    table.add("first", 5);
    // The length decides what is stored, so 6 leaves off the exclamation mark. Indexes start at 0,
    // which makes this entry 1 and index 2 out of range.
    table.add("second!", 6);
    StringBuffer s;
    ASSERT_TRUE(table.getString(1, s));
    EXPECT_STREQ(s.getString(), "second");
    EXPECT_FALSE(table.getString(2, s));
}

TEST(TlsMessages, ClientHelloSerialisation) {
    TlsClientHello hello;
    hello.random.appendCharN(0x5A, 32);
    for (uint8_t b : {0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x04})
        hello.cipherSuites.appendByte(b);
    hello.compressionMethods.appendByte(0);
    DataBuffer out;
    ASSERT_TRUE(hello.serializeClientHello(out));
    std::string random;
    for (int i = 0; i < 32; ++i)
        random += "5a";
    // The output starts with type 01 and the 3-byte length 0x31 = 49: 2 for the version, 32
    // random, 1 for the empty session id, 2 + 10 for the suites and 1 + 1 for compression. The
    // suites keep the order in which they were added, and no extension block follows.
    EXPECT_EQ(hex(out), "010000310301" + random +
                            "00000a0035002f000a0005000401"
                            "00");
}

} // namespace
