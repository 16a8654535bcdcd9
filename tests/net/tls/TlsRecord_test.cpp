// The record layer: protection round trips for every suite and version,
// record sizes, tampering, alerts, close-notify, header quirks, the SSL 2.0
// hello conversion and handshake messages split over records.

#include "net/tls/TlsProtocol.h"
#include "tests/net/tls/TlsProtocolTestPeer.h"
#include "tests/net/tls/TlsTestSupport.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>

using namespace tessaro;
using namespace tls_test;

namespace {

const Bytes kClientRandom(32, 0x11);
const Bytes kServerRandom(32, 0x22);
const Bytes kPreMaster = [] {
    Bytes b(48);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 7 + 3);
    b[0] = 3;
    b[1] = 1;
    return b;
}();

// A client and a server engine holding the same keys, each with its sets in
// force.
struct Pair {
    TlsProtocol client, server;
    MemoryTransport toServer, toClient;
    RecordingLog log;

    Pair(int32_t minor, uint16_t suite) {
        for (TlsProtocol* p : {&client, &server}) {
            TlsProtocolTestPeer peer(*p);
            peer.setHellos(minor, suite, kClientRandom, kServerRandom);
            peer.setPreMaster(kPreMaster);
        }
        EXPECT_TRUE(client.deriveKeys(true, log)) << log.allErrors();
        EXPECT_TRUE(server.deriveKeys(false, log)) << log.allErrors();
        TlsProtocolTestPeer(client).installPending();
        TlsProtocolTestPeer(server).installPending();
    }
    // Moves what the client sent into the server's input.
    void deliver() {
        toServer.feed(toClient.output);
        toClient.output.clear();
    }
};

struct SuiteCase {
    int32_t minor;
    uint16_t suite;
};

class RecordRoundTrip : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(RecordRoundTrip, DataCrossesInOrderAndSplitsAt16k) {
    const auto c = GetParam();
    Pair pair(c.minor, c.suite);
    Bytes big(40000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 31 + 7);
    const Bytes small = {'h', 'i'};
    ASSERT_TRUE(pair.client.writeApplicationData(small.data(), 2, pair.toClient, pair.log));
    ASSERT_TRUE(pair.client.writeApplicationData(big.data(), uint32_t(big.size()), pair.toClient,
                                                 pair.log));
    // One record for the small piece, three for the big one.
    EXPECT_EQ(pair.toClient.sends.size(), 4u);
    pair.deliver();

    DataBuffer got;
    std::vector<uint32_t> reads;
    while (got.getSize() < small.size() + big.size()) {
        const uint32_t before = got.getSize();
        ASSERT_TRUE(pair.server.readApplicationData(pair.toServer, got, nullptr, pair.log, false))
            << pair.log.allErrors();
        reads.push_back(got.getSize() - before);
    }
    EXPECT_EQ(reads, (std::vector<uint32_t>{2, 16384, 16384, 7232}));
    Bytes expect = small;
    expect.insert(expect.end(), big.begin(), big.end());
    EXPECT_EQ(bytesOf(got), expect);
}

// Records that arrived together go out in one read, up to the fill limit;
// an alert or a record still incomplete ends the read, and what follows
// comes with the next one.
TEST(TlsRecord, HeldRecordsFillOneRead) {
    Pair pair(1, 0x002F);
    pair.toServer.holds = true;
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 13 + 5);
    const Bytes tail = {'e', 'n', 'd'};
    ASSERT_TRUE(pair.client.writeApplicationData(big.data(), uint32_t(big.size()), pair.toClient,
                                                 pair.log));
    ASSERT_TRUE(pair.client.sendAlert(1, 100, pair.toClient, pair.log));
    ASSERT_TRUE(pair.client.writeApplicationData(tail.data(), 3, pair.toClient, pair.log));
    ASSERT_TRUE(pair.client.sendCloseNotify(pair.toClient, pair.log));
    pair.deliver();

    DataBuffer got;
    std::vector<uint32_t> reads;
    while (got.getSize() < big.size() + tail.size()) {
        const uint32_t before = got.getSize();
        ASSERT_TRUE(pair.server.readApplicationData(pair.toServer, got, nullptr, pair.log, false))
            << pair.log.allErrors();
        reads.push_back(got.getSize() - before);
    }
    // 200000 bytes are 13 records: eight fill the first read, five the
    // second; the warning alert stops the fill, the tail comes alone.
    EXPECT_EQ(reads, (std::vector<uint32_t>{8 * 16384, 200000 - 8 * 16384, 3}));
    Bytes expect = big;
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(bytesOf(got), expect);
    EXPECT_EQ(pair.server.lastAlertDescription(), 100);
    // The close-notify is reported by the next read, not swallowed by a fill.
    EXPECT_FALSE(pair.server.closeNotifyReceived());
    RecordingLog log;
    EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log, false));
    EXPECT_TRUE(pair.server.closeNotifyReceived());
}

// A record that is held only in part is not waited for within a read that
// has data already.
TEST(TlsRecord, PartlyHeldRecordWaitsForTheNextRead) {
    Pair pair(1, 0x002F);
    pair.toServer.holds = true;
    const Bytes a(1000, 'a'), b(2000, 'b');
    ASSERT_TRUE(pair.client.writeApplicationData(a.data(), 1000, pair.toClient, pair.log));
    ASSERT_TRUE(pair.client.writeApplicationData(b.data(), 2000, pair.toClient, pair.log));
    Bytes wire = pair.toClient.output;
    const size_t firstLength = pair.toClient.sends[0];
    pair.toServer.feed(Bytes(wire.begin(), wire.begin() + firstLength + 100));
    DataBuffer got;
    ASSERT_TRUE(pair.server.readApplicationData(pair.toServer, got, nullptr, pair.log, false))
        << pair.log.allErrors();
    EXPECT_EQ(bytesOf(got), a);
    pair.toServer.feed(Bytes(wire.begin() + firstLength + 100, wire.end()));
    got.clear();
    ASSERT_TRUE(pair.server.readApplicationData(pair.toServer, got, nullptr, pair.log, false))
        << pair.log.allErrors();
    EXPECT_EQ(bytesOf(got), b);
}

INSTANTIATE_TEST_SUITE_P(
    AllSuites, RecordRoundTrip,
    ::testing::Values(SuiteCase{0, 0x0035}, SuiteCase{1, 0x0035}, SuiteCase{2, 0x0035},
                      SuiteCase{1, 0x002F}, SuiteCase{2, 0x002F}, SuiteCase{0, 0x000A},
                      SuiteCase{1, 0x000A}, SuiteCase{2, 0x000A}, SuiteCase{0, 0x0005},
                      SuiteCase{1, 0x0005}, SuiteCase{0, 0x0004}, SuiteCase{2, 0x0004},
                      SuiteCase{3, 0x002F}, SuiteCase{3, 0x003D}, SuiteCase{3, 0x009C},
                      SuiteCase{3, 0xC030}, SuiteCase{3, 0xCCA9}));

// Padding: payload + MAC + pad + length byte fills whole blocks.
TEST(TlsRecord, CbcRecordSizes) {
    struct {
        uint32_t data;
        uint32_t minor;
        uint32_t body;
    } cases[] = {{15, 1, 48}, {27, 1, 48}, {28, 1, 64}, {0, 1, 32}, {15, 2, 64}};
    for (const auto& c : cases) {
        Pair pair(int32_t(c.minor), 0x002F);
        Bytes data(c.data, 'x');
        ASSERT_TRUE(pair.client.writeRecord(23, data.data(), c.data, pair.toClient, pair.log));
        const Bytes& out = pair.toClient.output;
        ASSERT_EQ(out.size(), 5 + c.body) << c.data;
        EXPECT_EQ(uint32_t(out[3] << 8 | out[4]), c.body);
        EXPECT_EQ(out[2], c.minor);
    }
}

TEST(TlsRecord, TamperedRecordsAreRefused) {
    // Byte offsets from the end of a 48-byte AES record: the last block holds
    // MAC tail and padding, the first block the data.
    struct {
        const char* what;
        size_t fromEnd;
    } cases[] = {{"data block", 40}, {"padding block", 1}, {"middle", 20}};
    for (const auto& c : cases) {
        Pair pair(1, 0x002F);
        Bytes data(15, 'y');
        ASSERT_TRUE(pair.client.writeRecord(23, data.data(), 15, pair.toClient, pair.log));
        pair.toClient.output[pair.toClient.output.size() - c.fromEnd] ^= 0x01;
        pair.deliver();
        DataBuffer got;
        RecordingLog log;
        EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log, false))
            << c.what;
        EXPECT_TRUE(log.hasError("Invalid MAC") ||
                    log.hasError("Invalid padding in SSL/TLS record.") ||
                    log.hasError("SSL/TLS record shorter than MAC length!"))
            << c.what << log.allErrors();
        EXPECT_EQ(got.getSize(), 0u);
    }
}

// AES-GCM records carry their 8-byte explicit nonce (the sequence number),
// ChaCha20-Poly1305 records none; both end in a 16-byte tag. A change to any
// part, a record shorter than the overhead, or a record replayed out of its
// place fails the tag and yields no data.
TEST(TlsRecord, AeadRecordsAreSizedAndAuthenticated) {
    struct {
        uint16_t suite;
        uint32_t overhead;
    } suites[] = {{0xC02F, 24}, {0xCCA8, 16}};
    for (const auto& c : suites) {
        {
            Pair pair(3, c.suite);
            const Bytes data(100, 'd');
            ASSERT_TRUE(pair.client.writeRecord(23, data.data(), 100, pair.toClient, pair.log));
            ASSERT_TRUE(pair.client.writeRecord(23, data.data(), 100, pair.toClient, pair.log));
            const Bytes& out = pair.toClient.output;
            ASSERT_EQ(out.size(), 2 * (5 + 100 + c.overhead));
            EXPECT_EQ(uint32_t(out[3] << 8 | out[4]), 100 + c.overhead);
            if (c.overhead == 24) {
                // The explicit nonces are the sequence numbers 0 and 1.
                EXPECT_EQ(hex(Bytes(out.begin() + 5, out.begin() + 13)), "0000000000000000");
                EXPECT_EQ(hex(Bytes(out.begin() + 134, out.begin() + 142)), "0000000000000001");
            }
        }
        struct {
            const char* what;
            // The byte of the first record's body that is changed; SIZE_MAX:
            // the two records swap places; SIZE_MAX - 1: a record shorter
            // than the overhead.
            size_t at;
        } cases[] = {{"first body byte", 0},
                     {"middle", 60},
                     {"tag", 100 + c.overhead - 1},
                     {"replayed out of order", SIZE_MAX},
                     {"shorter than the tag", SIZE_MAX - 1}};
        for (const auto& t : cases) {
            Pair pair(3, c.suite);
            const Bytes a(100, 'a'), b(100, 'b');
            ASSERT_TRUE(pair.client.writeRecord(23, a.data(), 100, pair.toClient, pair.log));
            ASSERT_TRUE(pair.client.writeRecord(23, b.data(), 100, pair.toClient, pair.log));
            Bytes wire = pair.toClient.output;
            const size_t one = wire.size() / 2;
            if (t.at == SIZE_MAX) {
                std::rotate(wire.begin(), wire.begin() + long(one), wire.end());
            } else if (t.at == SIZE_MAX - 1) {
                wire = Bytes{23, 3, 3, 0, uint8_t(c.overhead - 1)};
                wire.resize(5 + c.overhead - 1, 0x55);
            } else {
                wire[5 + t.at] ^= 0x20;
            }
            pair.toServer.feed(wire);
            DataBuffer got;
            RecordingLog log;
            EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log, false))
                << t.what;
            EXPECT_EQ(got.getSize(), 0u) << t.what;
            EXPECT_TRUE(log.hasError("Invalid MAC") ||
                        log.hasError("SSL/TLS record shorter than its AEAD overhead."))
                << t.what << ": " << log.allErrors();
        }
    }
}

TEST(TlsRecord, BadLengthsFailWithoutDecrypting) {
    Pair pair(1, 0x0035);
    // 20 bytes is not a whole number of AES blocks.
    Bytes rec = {23, 3, 1, 0, 20};
    rec.resize(25, 0xAA);
    pair.toServer.feed(rec);
    DataBuffer got;
    RecordingLog log;
    EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log, false));
    EXPECT_TRUE(log.hasError("Failed to decrypt SSL/TLS record.")) << log.allErrors();
}

TEST(TlsRecord, PaddingLargerThanPayloadLeavesNothing) {
    // A stream cipher has no padding; an RC4 record shorter than its MAC
    // fails the same way a block record with a huge pad byte does.
    Pair pair(1, 0x0005);
    Bytes rec = {23, 3, 1, 0, 4, 1, 2, 3, 4};
    pair.toServer.feed(rec);
    DataBuffer got;
    RecordingLog log;
    EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log, false));
    EXPECT_TRUE(log.hasError("SSL/TLS record shorter than MAC length!")) << log.allErrors();
}

TEST(TlsRecord, EmptyRecordsAreSkippedAndSequenceMovesOn) {
    Pair pair(1, 0x002F);
    ASSERT_TRUE(pair.client.writeRecord(23, nullptr, 0, pair.toClient, pair.log));
    const Bytes data = {'a', 'b', 'c'};
    ASSERT_TRUE(pair.client.writeRecord(23, data.data(), 3, pair.toClient, pair.log));
    pair.deliver();
    DataBuffer got;
    ASSERT_TRUE(pair.server.readApplicationData(pair.toServer, got, nullptr, pair.log, false))
        << pair.log.allErrors();
    EXPECT_EQ(bytesOf(got), data);
}

TEST(TlsRecord, AlertsWarningFatalAndCloseNotify) {
    {
        // A warning other than close_notify changes nothing.
        Pair pair(1, 0x002F);
        ASSERT_TRUE(pair.client.sendAlert(1, 100, pair.toClient, pair.log));
        const Bytes data = {'o', 'k'};
        pair.client.writeApplicationData(data.data(), 2, pair.toClient, pair.log);
        pair.deliver();
        DataBuffer got;
        ASSERT_TRUE(pair.server.readApplicationData(pair.toServer, got, nullptr, pair.log, false));
        EXPECT_EQ(bytesOf(got), data);
        EXPECT_EQ(pair.server.lastAlertDescription(), 100);
        EXPECT_TRUE(pair.toServer.connected);
    }
    // A fatal alert closes the connection and the read fails. A level that
    // is neither warning nor fatal cannot be read as an alert: the reader
    // answers with a fatal decode_error, which the other side reads through
    // the protection in force, and closes.
    const struct {
        int32_t level, description;
        const char* error;
        int32_t reply; // the fatal alert sent back, 0 for none
    } closing[] = {
        {2, 40, "The peer ended the connection with the fatal alert \"handshake failure\".", 0},
        {7, 100, "Received an alert with an unknown level.", 50},
    };
    for (const auto& c : closing) {
        SCOPED_TRACE(c.level);
        Pair pair(1, 0x002F);
        ASSERT_TRUE(pair.client.sendAlert(c.level, c.description, pair.toClient, pair.log));
        pair.deliver();
        DataBuffer got;
        RecordingLog log;
        EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log, false));
        EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
        EXPECT_FALSE(pair.toServer.connected);
        EXPECT_EQ(pair.server.lastAlertLevel(), c.level);
        EXPECT_EQ(pair.toServer.output.empty(), c.reply == 0);
        if (c.reply == 0) continue;
        pair.toClient.feed(pair.toServer.output);
        RecordingLog log2;
        EXPECT_FALSE(pair.client.readApplicationData(pair.toClient, got, nullptr, log2, false));
        EXPECT_EQ(pair.client.lastAlertLevel(), 2);
        EXPECT_EQ(pair.client.lastAlertDescription(), c.reply);
    }
    {
        // Data that came before close_notify is still delivered, then every
        // read fails.
        Pair pair(1, 0x002F);
        const Bytes data = {'x'};
        pair.client.writeApplicationData(data.data(), 1, pair.toClient, pair.log);
        pair.client.sendCloseNotify(pair.toClient, pair.log);
        pair.deliver();
        DataBuffer got;
        ASSERT_TRUE(pair.server.readApplicationData(pair.toServer, got, nullptr, pair.log, false));
        EXPECT_EQ(bytesOf(got), data);
        RecordingLog log;
        EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log, false));
        EXPECT_TRUE(pair.server.closeNotifyReceived());
        RecordingLog log2;
        EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log2, false));
        EXPECT_TRUE(log2.hasError(
            "Reading SSL/TLS application messages, but already received close-notify?"));
    }
}

TEST(TlsRecord, ApplicationDataBeforeProtectionIsRefused) {
    TlsProtocol p;
    MemoryTransport t;
    t.feed(Bytes{23, 3, 1, 0, 3, 'b', 'a', 'd'});
    DataBuffer got;
    RecordingLog log;
    EXPECT_FALSE(p.readApplicationData(t, got, nullptr, log, false));
    EXPECT_EQ(got.getSize(), 0u);
    EXPECT_TRUE(log.hasError("Application data received on an unprotected connection."));
}

// RFC 5246 6.2: a record carries at most 2^14 bytes of plaintext and at
// most 2048 bytes more once protected. The whole 16-bit length counts (its
// top bit too). A record past either bound is answered with a fatal
// record_overflow alert and ends the connection, before any decryption.
TEST(TlsRecord, RecordsPastTheSizeBoundsOverflow) {
    const Bytes overflowAlert = {21, 3, 3, 0, 2, 2, 22};
    struct Case {
        const char* what;
        uint16_t suite; // 0: no protection in force
        uint32_t length;
        bool ok;
    } cases[] = {
        {"plaintext 2^14", 0, 16384, true},
        {"plaintext 2^14 + 1", 0, 16385, false},
        {"plaintext 22 KB", 0, 22 * 1024, false},
        {"top bit of the length set (0x8010)", 0, 0x8010, false},
        {"AES-GCM 30 KB", 0xC02F, 30 * 1024, false},
        {"AES-CBC 2^14 + 2048 + 16", 0x002F, 16384 + 2048 + 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Pair> pair;
        TlsProtocol plain;
        MemoryTransport plainT;
        TlsProtocol& p = c.suite ? (pair = std::make_unique<Pair>(3, c.suite))->server : plain;
        MemoryTransport& t = c.suite ? pair->toServer : plainT;
        const uint8_t minor = c.suite ? 3 : 1;
        Bytes rec = {23, 3, minor, uint8_t(c.length >> 8), uint8_t(c.length)};
        rec.resize(5 + c.length, 0x41);
        t.feed(rec);
        TlsRawRecord r;
        RecordingLog log;
        EXPECT_EQ(p.readTlsRecord(t, log, false, r), c.ok) << log.allErrors();
        if (c.ok) {
            EXPECT_EQ(r.payload.getSize(), c.length);
            continue;
        }
        EXPECT_TRUE(log.hasError("TLS record is longer than the protocol allows."))
            << log.allErrors();
        EXPECT_FALSE(log.hasError("Invalid MAC")) << log.allErrors();
        EXPECT_FALSE(t.connected);
        // The alert is protected when protection is in force: only the plain
        // one can be read here.
        if (!c.suite) {
            EXPECT_EQ(t.output, overflowAlert);
        } else {
            EXPECT_FALSE(t.output.empty());
        }
    }
    // A protected record within 2^14 + 2048 whose plaintext is over 2^14.
    Pair pair(3, 0xC02F);
    const Bytes big(16385, 'b');
    ASSERT_TRUE(
        pair.client.writeRecord(23, big.data(), uint32_t(big.size()), pair.toClient, pair.log));
    pair.deliver();
    DataBuffer got;
    RecordingLog log;
    EXPECT_FALSE(pair.server.readApplicationData(pair.toServer, got, nullptr, log, false));
    EXPECT_EQ(got.getSize(), 0u);
    EXPECT_TRUE(log.hasError("TLS record is longer than the protocol allows.")) << log.allErrors();
    EXPECT_FALSE(pair.toServer.connected);
}

TEST(TlsRecord, HandshakeMessageSplitOverRecords) {
    TlsProtocol p;
    MemoryTransport t;
    // A 12-byte Finished split 3 + 13 over two records.
    Bytes msg = {20, 0, 0, 12};
    for (int i = 0; i < 12; ++i)
        msg.push_back(uint8_t(i));
    Bytes r1 = {22, 3, 1, 0, 3};
    r1.insert(r1.end(), msg.begin(), msg.begin() + 3);
    Bytes r2 = {22, 3, 1, 0, 13};
    r2.insert(r2.end(), msg.begin() + 3, msg.end());
    t.feed(r1);
    t.feed(r2);
    RecordingLog log;
    TlsRawRecord rec;
    ASSERT_TRUE(p.readTlsRecord(t, log, false, rec));
    EXPECT_EQ(p.ProcessTlsRecord(t, rec, log, false, nullptr), 0);
    EXPECT_EQ(p.peekMessageType(), -1);
    ASSERT_TRUE(p.readTlsRecord(t, log, false, rec));
    EXPECT_EQ(p.ProcessTlsRecord(t, rec, log, false, nullptr), 1);
    auto fin = p.dequeueFinished(log);
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->verifyLength, 12);
    EXPECT_EQ(fin->verifyData[11], 11);
}

TEST(TlsRecord, OversizedHandshakeMessageIsRefused) {
    TlsProtocol p;
    MemoryTransport t;
    // Announces a 16 MB certificate; the engine must not collect it.
    t.feed(Bytes{22, 3, 1, 0, 4, 11, 0xFF, 0xFF, 0xFF});
    RecordingLog log;
    EXPECT_EQ(p.readIncomingMessages(t, nullptr, log, false), -1);
    EXPECT_TRUE(log.hasError("Handshake message is too large."));
}

TEST(TlsRecord, Ssl2ClientHelloBecomesClientHello) {
    TlsProtocol p;
    MemoryTransport t;
    // 2-byte header, then: type 1, version 3.1, cipher specs (6), session (0),
    // challenge (16), specs 0x010080 and 0x000035.
    Bytes msg = {1, 3, 1, 0, 6, 0, 0, 0, 16, 0x01, 0x00, 0x80, 0x00, 0x00, 0x35};
    for (int i = 0; i < 16; ++i)
        msg.push_back(uint8_t(0xA0 + i));
    Bytes rec = {uint8_t(0x80 | (msg.size() >> 8)), uint8_t(msg.size())};
    rec.insert(rec.end(), msg.begin(), msg.end());
    t.feed(rec);
    RecordingLog log;
    TlsRawRecord r;
    ASSERT_TRUE(p.readTlsRecord(t, log, false, r)) << log.allErrors();
    EXPECT_TRUE(r.isSsl2Hello);
    ASSERT_EQ(p.ProcessTlsRecord(t, r, log, false, nullptr), 1) << log.allErrors();
    auto any = p.dequeueAny(log);
    ASSERT_TRUE(any);
    auto* hello = static_cast<TlsClientHello*>(any.get());
    ASSERT_EQ(hello->messageType, 1);
    EXPECT_EQ(hex(hello->cipherSuites), "0035");
    Bytes random(16, 0);
    for (int i = 0; i < 16; ++i)
        random.push_back(uint8_t(0xA0 + i));
    EXPECT_EQ(bytesOf(hello->random), random);
}

TEST(TlsRecord, FailedSendIsReported) {
    Pair pair(1, 0x002F);
    pair.toClient.failSends = true;
    const Bytes data = {'z'};
    RecordingLog log;
    EXPECT_FALSE(pair.client.writeApplicationData(data.data(), 1, pair.toClient, log));
    EXPECT_TRUE(log.hasError("Failed to send TLS message."));
    EXPECT_FALSE(pair.client.writeApplicationData(data.data(), 0, pair.toClient, log));
}

} // namespace

namespace {

TEST(TlsRecord, HelloRequestWithoutRenegotiationIndicationIsDeclined) {
    Pair pair(1, 0x002F);
    // The server asks for a new handshake, then sends data.
    const Bytes hello = {0, 0, 0, 0};
    ASSERT_TRUE(pair.server.writeRecord(22, hello.data(), 4, pair.toClient, pair.log));
    const Bytes data = {'d', 'a', 't', 'a'};
    ASSERT_TRUE(pair.server.writeApplicationData(data.data(), 4, pair.toClient, pair.log));
    // toClient holds what the server wrote; give it to the client engine.
    MemoryTransport clientSide;
    clientSide.feed(pair.toClient.output);
    DataBuffer got;
    RecordingLog log;
    ASSERT_TRUE(pair.client.readApplicationData(clientSide, got, nullptr, log, false))
        << log.allErrors();
    EXPECT_EQ(bytesOf(got), data);
    // The client answered with a no_renegotiation warning and no ClientHello.
    MemoryTransport serverSide;
    serverSide.feed(clientSide.output);
    TlsRawRecord rec;
    ASSERT_TRUE(pair.server.readTlsRecord(serverSide, log, false, rec)) << log.allErrors();
    EXPECT_EQ(rec.contentType, 21);
    EXPECT_EQ(hex(rec.payload), "0164");
    EXPECT_EQ(serverSide.pos, serverSide.input.size());
}

} // namespace
