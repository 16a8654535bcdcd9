// The binary packet layer over a socket pair whose far end is
// tests/peers/ssh_packet_peer.py (python3-cryptography and libgcrypt): every
// cipher with every MAC (the AEAD ciphers with their own tags) in both
// directions under fixed keys, the padding rules, the failures a broken
// packet must cause, and exact-count reads.
#include "core/log/LogNull.h"
#include "tests/peers/ChildProcess.h"
#include "tests/ssh/SshTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace tessaro;
using tessaro::sshtest::RecordingLog;
using tessaro::testpeer::ChildProcess;

namespace {

std::string hex(const DataBuffer& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < d.getSize(); ++i) {
        s += digits[d.getData()[i] >> 4];
        s += digits[d.getData()[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// The python peer, one process for the whole program.
ChildProcess& peerProcess(int& port) {
    static ChildProcess proc({"/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/ssh_packet_peer.py"});
    static int p = std::atoi(proc.readLine().c_str());
    port = p;
    return proc;
}

// A transport joined to the python peer under fixed keys.
struct PacketPair {
    PacketPair(int32_t cipher, int32_t mac) : peer(&peerProcess(port)) {
        LogNull quiet;
        bool dnsFailed = false;
        t.setSocketTimeouts(5000, 5000);
        EXPECT_TRUE(t.socket().connect(
            "127.0.0.1", port, IoContext{.log = quiet, .connectTimeoutMs = 5000}, dnsFailed));
        SshTransport::Negotiated& n = t.negotiated();
        n.cipherCS = n.cipherSC = cipher;
        n.macCS = n.macSC = mac;
        const uint32_t macKey =
            mac && !SshTransport::isAead(cipher) ? SshTransport::macKeyBytes(mac) : 0;
        const uint32_t lengths[6] = {SshTransport::cipherIvBytes(cipher),
                                     SshTransport::cipherIvBytes(cipher),
                                     SshTransport::cipherKeyBytes(cipher),
                                     SshTransport::cipherKeyBytes(cipher),
                                     macKey,
                                     macKey};
        std::string header =
            std::string(SshTransport::cipherName(cipher)) + " " + SshTransport::macName(mac);
        for (int i = 0; i < 6; ++i) {
            DataBuffer& k = t.derivedKey(static_cast<char>('A' + i));
            k.clear();
            for (uint32_t j = 0; j < lengths[i]; ++j)
                k.appendByte(static_cast<unsigned char>(17 * i + 3 * j + 1));
            header += " " + hex(k);
        }
        header += "\n";
        EXPECT_TRUE(t.socket().sendBytes(header.data(), static_cast<uint32_t>(header.size()), 0,
                                         IoContext{.log = quiet}));
        EXPECT_TRUE(t.activateKeys(quiet));
    }
    bool send(const std::string& bytes, RecordingLog& log) {
        DataBuffer p;
        p.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return t.sendMessage("TEST", p, nullptr, log, false);
    }
    bool read(std::string& out, RecordingLog& log) {
        DataBuffer p;
        bool ok = t.readPacket(p, 0, nullptr, log, false);
        out.assign(p.getString() ? p.getString() : "", p.getSize());
        return ok;
    }
    // Echo: what the peer saw of our packet (length, padding) and the data.
    bool echo(const std::string& data, uint32_t& plen, uint32_t& pad, RecordingLog& log) {
        std::string reply;
        if (!send("\xc0" + data, log) || !read(reply, log)) return false;
        if (reply.size() < 6 || static_cast<unsigned char>(reply[0]) != 0xc1) return false;
        const auto* u = reinterpret_cast<const unsigned char*>(reply.data());
        plen = (uint32_t(u[1]) << 24) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 8) | u[4];
        pad = u[5];
        return reply.substr(6) == data;
    }
    int port = 0;
    ChildProcess* peer;
    SshTransport t;
};

} // namespace

std::string pairName(int32_t cipher, int32_t mac) {
    return std::string(SshTransport::cipherName(cipher)) + " " + SshTransport::macName(mac);
}

TEST(SshPacket, EveryCipherWithEveryMacBothWays) {
    for (int32_t cipher = 0; cipher <= SshTransport::kLastCipher; ++cipher) {
        // An AEAD cipher carries its own tag: no MAC beside it.
        const int32_t lastMac = SshTransport::isAead(cipher) ? 0 : SshTransport::kLastMac;
        for (int32_t mac = 0; mac <= lastMac; ++mac) {
            SCOPED_TRACE(pairName(cipher, mac));
            PacketPair pair(cipher, mac);
            RecordingLog log;
            // Several packets: the CBC chain, the CTR counter, the ARC4
            // stream, the GCM nonce and the chacha20 sequence number run on.
            for (size_t size : {0u, 1u, 10u, 15u, 16u, 31u, 100u, 1000u, 40000u}) {
                std::string data(size, 'a');
                for (size_t i = 0; i < size; ++i)
                    data[i] = static_cast<char>(i * 31 + size);
                uint32_t plen = 0, pad = 0;
                ASSERT_TRUE(pair.echo(data, plen, pad, log)) << size << "\n"
                                                             << log.text << pair.peer->readLine();
            }
            EXPECT_EQ(pair.t.outgoingSequence(), 9u);
            EXPECT_EQ(pair.t.incomingSequence(), 9u);
        }
    }
}

TEST(SshPacket, PaddingFollowsTheBlockOfTheCipher) {
    struct Case {
        int32_t cipher, mac;
        size_t payload; // including our one-byte echo marker
        uint32_t plen, pad;
    } cases[] = {
        {0, 1, 1, 12, 10},  // unpadded 6, padding 2 raised to 10, total 16
        {2, 1, 11, 28, 16}, // AES: unpadded 16, a whole block of padding
        {0, 1, 8, 20, 11},  // unpadded 13 under 8: padding 3 raised to 11
        {6, 1, 8, 20, 11},  // the same under 3DES's 8-byte block
        {7, 1, 8, 20, 11},  // ARC4 pads to 8 as well
        {1, 1, 20, 28, 7},  // AES 256: unpadded 25, padding 7
        {9, 3, 11, 28, 16}, // AES-CTR pads to its block as CBC does
        // With the length kept apart it is left out of the count, and no
        // 16-byte minimum applies: 2 bytes under 8 take 6 of padding.
        {SshTransport::kChaCha20Poly1305, 0, 1, 8, 6},
        {SshTransport::kChaCha20Poly1305, 0, 4, 16, 11}, // 5: padding 3 raised to 11
        {SshTransport::kAes128Gcm, 0, 1, 16, 14},
        {SshTransport::kAes256Ctr, SshTransport::kHmacSha256Etm, 11, 16, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pairName(c.cipher, c.mac) + " payload " + std::to_string(c.payload));
        PacketPair pair(c.cipher, c.mac);
        RecordingLog log;
        uint32_t plen = 0, pad = 0;
        ASSERT_TRUE(pair.echo(std::string(c.payload - 1, 'p'), plen, pad, log)) << log.text;
        EXPECT_EQ(plen, c.plen);
        EXPECT_EQ(pad, c.pad);
    }
}

TEST(SshPacket, BrokenPacketsFailTheRead) {
    struct Case {
        const char* command;
        const char* error;
    } cases[] = {
        {"badmac", "of received packet does not match."},
        {"short11", "Packet smaller than minimum size."},
        {"emptypayload", "Payload is empty"},
        {"smallpad", "Packet padding is shorter than 4 bytes."},
        {"oversize", "Invalid packet length."},
        {"misaligned", "Invalid packet length."},
    };
    const int32_t pairs[][2] = {{0, 1},
                                {2, 1},
                                {6, 1},
                                {7, 1},
                                {SshTransport::kAes128Ctr, SshTransport::kHmacSha512},
                                {SshTransport::kAes192Ctr, SshTransport::kHmacSha256Etm},
                                {SshTransport::kAes256Gcm, 0},
                                {SshTransport::kChaCha20Poly1305, 0}};
    for (const auto& cm : pairs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(pairName(cm[0], cm[1]) + " " + c.command);
            PacketPair pair(cm[0], cm[1]);
            RecordingLog log;
            ASSERT_TRUE(pair.send(std::string("\xc2") + c.command, log));
            std::string payload;
            EXPECT_FALSE(pair.read(payload, log));
            EXPECT_TRUE(log.has(c.error)) << log.text;
            // The connection is closed: no partial packet is kept.
            EXPECT_TRUE(pair.t.readFlags().closed);
            EXPECT_TRUE(pair.t.socket().isSocketInvalid());
        }
    }
    // The short-packet line goes to the session log too.
    PacketPair pair(0, 0);
    RecordingLog log;
    ASSERT_TRUE(pair.send("\xc2short11", log));
    std::string payload;
    EXPECT_FALSE(pair.read(payload, log));
    EXPECT_NE(std::string(pair.t.sessionLog().getString())
                  .find("TRAN* ERROR: Packet smaller than minimum size.\r\n"),
              std::string::npos);
}

TEST(SshPacket, ReadsTakeExactCounts) {
    const int32_t pairs[][2] = {{0, 2},
                                {1, 2},
                                {5, 2},
                                {8, 2},
                                {SshTransport::kAes128Ctr, SshTransport::kHmacSha512Etm},
                                {SshTransport::kAes128Gcm, 0},
                                {SshTransport::kChaCha20Poly1305, 0}};
    for (const auto& cm : pairs) {
        SCOPED_TRACE(pairName(cm[0], cm[1]));
        PacketPair pair(cm[0], cm[1]);
        RecordingLog log;
        // Two packets in one segment: the first read leaves the second whole.
        ASSERT_TRUE(pair.send("\xc2two", log));
        std::string a, b;
        ASSERT_TRUE(pair.read(a, log)) << log.text;
        ASSERT_TRUE(pair.read(b, log)) << log.text;
        EXPECT_EQ(a, "\xc1one");
        EXPECT_EQ(b, "\xc1two");
        // One packet a byte at a time.
        ASSERT_TRUE(pair.send("\xc2"
                              "bytewise",
                              log));
        ASSERT_TRUE(pair.read(a, log)) << log.text;
        EXPECT_EQ(a.substr(0, 5), "\xc1slow");
        // And the stream goes on.
        uint32_t plen = 0, pad = 0;
        EXPECT_TRUE(pair.echo("after", plen, pad, log)) << log.text;
    }
}

TEST(SshPacket, NewKeysStartANewCipherStream) {
    PacketPair pair(2, 1);
    RecordingLog log;
    uint32_t plen = 0, pad = 0;
    ASSERT_TRUE(pair.echo("before", plen, pad, log));
    // Installing the same keys again restarts both streams from their IVs;
    // the peer's streams run on, so the next packet no longer decrypts there.
    ASSERT_TRUE(pair.t.activateKeys(log));
    ASSERT_TRUE(pair.send("\xc0"
                          "after",
                          log));
    EXPECT_EQ(pair.peer->readLine().rfind("BAD", 0), 0u);
}

TEST(SshPacket, AFailedSendStillCountsItsSequenceNumber) {
    PacketPair pair(0, 1);
    RecordingLog log;
    uint32_t plen = 0, pad = 0;
    ASSERT_TRUE(pair.echo("one", plen, pad, log));
    EXPECT_EQ(pair.t.outgoingSequence(), 1u);
    pair.t.closeSocket(log);
    EXPECT_FALSE(pair.send("\xc0two", log));
    EXPECT_EQ(pair.t.outgoingSequence(), 2u);
    EXPECT_NE(std::string(pair.t.sessionLog().getString()).find("TRAN* Failed to send.\r\n"),
              std::string::npos);
}
