// NTLM: the published example values, python3-ntlm-auth as a second oracle,
// and the message framing of the negotiate, challenge and authenticate
// messages.
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "net/auth/ClsNtlm.h"
#include "net/auth/NtlmResponse.h"
#include "tests/net/NetTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>

using namespace tessaro;
using tessaro::nettest::RecordingLog;

namespace {

// Two lowercase digits per byte, so expected strings have to be lowercase too. An empty buffer
// gives an empty string.
std::string hex(const DataBuffer& b) {
    std::string s;
    // Two digits and the terminating NUL that snprintf writes.
    char t[3];
    for (uint32_t i = 0; i < b.getSize(); ++i) {
        std::snprintf(t, sizeof t, "%02x", b.getData()[i]);
        s += t;
    }
    return s;
}

// Copies the n bytes from off into a buffer of their own and formats that. The range is not
// checked here, so off + n must lie within b.
std::string hexRange(const DataBuffer& b, uint32_t off, uint32_t n) {
    DataBuffer part;
    part.append(b.getData() + off, n);
    return hex(part);
}

// Reads digit pairs until the string ends, and a single digit left over is dropped. Returning out
// lets a call stand directly in an argument list, as in the v2Responses call below.
DataBuffer& fromHex(const char* h, DataBuffer& out) {
    out.clear();
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
        unsigned v = 0;
        std::sscanf(h + i, "%2x", &v);
        out.appendByte(static_cast<unsigned char>(v));
    }
    return out;
}

// A text argument made from UTF-8 in place.
struct x {
    // The temporary holds the XString until the end of the full expression, so the reference that
    // the conversion hands out stays valid for the call it is passed to, but not beyond it.
    explicit x(const char* s) { v.setFromUtf8(s); }
    operator const XString&() const { return v; }
    XString v;
};

// Low byte first: the bytes 05 82 give 0x8205. The result is 32 bits wide so that le32 can shift
// it by 16 without losing bits.
uint32_t le16(const DataBuffer& b, uint32_t at) {
    return b.getData()[at] | (b.getData()[at + 1] << 8);
}
// Joins two 16-bit halves, the low one first: 07 82 08 00 gives 0x8207 | (0x0008 << 16) = 0x88207.
uint32_t le32(const DataBuffer& b, uint32_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}
// The payload a security buffer points at.
std::string field(const DataBuffer& msg, uint32_t at) {
    // A security buffer is eight bytes: a 16-bit length, a 16-bit allocated size that is skipped
    // here, and a 32-bit offset from the start of the message.
    return hexRange(msg, le32(msg, at + 4), le16(msg, at));
}

// The example inputs of the published NTLM documentation.
const uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// A fixed client challenge makes the responses repeatable. It also shows up unchanged in some
// expected LM values, as the run of aa bytes.
const uint8_t kClientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
// Target info naming domain "Domain" and server "Server".
const char kTargetInfo[] =
    "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000";

// A challenge message with the given flags and target info.
void makeType2(uint32_t flags, const DataBuffer& targetInfo, DataBuffer& out) {
    // The fixed part is built first as 8 + 48 = 56 bytes and then filled in by offset. The two
    // payloads are appended last, because put32 writes into bytes that must already exist.
    out.clear();
    // A length of 8 takes in the literal's terminating NUL, which belongs to the signature.
    out.append("NTLMSSP", 8);
    out.appendCharN(0, 48);
    // Stores the low byte first whatever the byte order of the host: 0x88205 becomes 05 82 08 00.
    auto put32 = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.getData()[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(8, 2);
    // Target name "Domain" in UTF-16LE right after the fixed part.
    DataBuffer name;
    fromHex("44006f006d00610069006e00", name);
    // Length and allocated size share one word: the 12-byte name gives 0x000c000c.
    put32(12, name.getSize() | (name.getSize() << 16));
    put32(16, 56);
    put32(20, flags);
    std::memcpy(out.getData() + 24, kServerChallenge, 8);
    put32(40, targetInfo.getSize() | (targetInfo.getSize() << 16));
    // The target info starts where the name ends, at 56 + 12 = 68. This holds only while the name
    // is appended before the target info.
    put32(44, 56 + name.getSize());
    out.appendDb(name);
    out.appendDb(targetInfo);
}

// The user, password and domain are the ones that the NtlmResponse example test hashes, so the
// message tests can expect the same response bytes.
void setUser(ClsNtlm& n) {
    n.put_UserName(x("User"));
    n.put_Password(x("Password"));
    n.put_Domain(x("Domain"));
    n.put_Workstation(x("COMPUTER"));
}

} // namespace

TEST(NtlmResponse, PublishedExampleValues) {
    DataBuffer out;
    ntlm::ntHash(x("Password"), out);
    EXPECT_EQ(hex(out), "a4f49c406510bdcab6824ee7c30fd852");
    ntlm::lmHash(x("Password"), 437, out);
    EXPECT_EQ(hex(out), "e52cac67419a9a224a3b108f3fa6cb6d");
    ntlm::ntowfV2(x("Password"), x("User"), x("Domain"), out);
    EXPECT_EQ(hex(out), "0c868a403bfd7a93a3001ef22ef02e3f");

    // Both v1 responses are 24 bytes. With ess the LM one is no hash at all but the 8-byte client
    // challenge followed by 16 zero bytes, and with lmFromNt it repeats the NT response.
    struct Case {
        const char* name;
        bool ess, lmFromNt;
        const char* lm;
        const char* nt;
    } cases[] = {
        {"plain", false, false, "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13",
         "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
        {"lm copies nt", false, true, "67c43011f30298a2ad35ece64f16331c44bdbed927841f94",
         "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"},
        {"extended session security", true, false,
         "aaaaaaaaaaaaaaaa00000000000000000000000000000000",
         "7537f803ae367128ca458204bde7caf81e97ed2683267232"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataBuffer lm, nt;
        ntlm::v1Responses(x("Password"), 437, kServerChallenge, kClientChallenge, c.ess, c.lmFromNt,
                          lm, nt);
        EXPECT_EQ(hex(lm), c.lm);
        EXPECT_EQ(hex(nt), c.nt);
    }

    DataBuffer key, ti, lm, nt;
    ntlm::ntowfV2(x("Password"), x("User"), x("Domain"), key);
    ntlm::v2Responses(key, kServerChallenge, kClientChallenge, 0, fromHex(kTargetInfo, ti), false,
                      lm, nt);
    // A 16-byte proof followed by the 8-byte client challenge.
    EXPECT_EQ(hex(lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    EXPECT_EQ(hexRange(nt, 0, 16), "68cd0ab851e51c96aabc927bebef6a1c");
    // The 16-byte proof, 28 bytes of fixed fields, the target info and 4 closing bytes. With the
    // 36 bytes of kTargetInfo that makes 84.
    EXPECT_EQ(nt.getSize(), 16u + 28u + ti.getSize() + 4u);

    // Only 14 characters of a password reach the LM hash; the DES helper
    // refuses wrong sizes.
    DataBuffer a, b;
    // Fifteen capitals against fourteen small letters: equal hashes show both the cut after the
    // 14th character and the change to upper case.
    ntlm::lmHash(x("ABCDEFGHIJKLMNO"), 437, a);
    ntlm::lmHash(x("abcdefghijklmn"), 437, b);
    EXPECT_EQ(hex(a), hex(b));
    // The buffer still holds the result of ntowfV2 at this point, so a size of 0 shows that a
    // refusal also empties the output.
    ntlm::desl(kServerChallenge, 8, kClientChallenge, 8, out);
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(NtlmResponse, AgreesWithPythonNtlmAuth) {
    if (std::system("/usr/bin/python3 -c 'import ntlm_auth' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-ntlm-auth is not installed (tools/install-deps.sh installs it)";
    // MD4 lives in OpenSSL's legacy provider.
    char conf[] = "/tmp/ts_ossl_XXXXXX";
    // mkstemp replaces the X characters in conf itself, so conf has to be a writable array. It
    // then holds the name used in the command and in unlink.
    int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    // The default provider is listed beside the legacy one because OpenSSL no longer loads it by
    // itself once another provider is activated explicitly.
    const char text[] = "openssl_conf = init\n[init]\nproviders = p\n[p]\ndefault = d\nlegacy = "
                        "l\n[d]\nactivate = 1\n[l]\nactivate = 1\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);

    // These bytes are repeated as hex digits in the command line below, so a change here has to be
    // made there as well.
    const uint8_t sc[8] = {0x5a, 0x01, 0xff, 0x10, 0x77, 0x80, 0x02, 0x3c};
    const uint8_t cc[8] = {0x91, 0x42, 0x00, 0x13, 0xee, 0x6d, 0xc4, 0x08};
    const char* user = "J\xc3\xa9r\xc3\xb4me";    // non-ASCII letters
    const char* password = "S3cret-p\xc3\xa4ss!"; // in UTF-8
    const char* domain = "CORP";
    // The oracle receives this time as its eight bytes, low byte first: e5d4c3b2a1f0d901.
    const uint64_t ts = 0x01d9f0a1b2c3d4e5ull;
    DataBuffer ti;
    fromHex(kTargetInfo, ti);
    std::string cmd = std::string("OPENSSL_CONF=") + conf +
                      " /usr/bin/python3 " TS_TEST_DATA "/net/ntlm_oracle.py '" + user + "' '" +
                      password + "' " + domain +
                      " 5a01ff107780023c 914200"
                      "13ee6dc408 e5d4c3b2a1f0d901 " +
                      kTargetInfo;
    // Filled from output lines of the form "name value". The widths 63 and 1023 leave room for the
    // NUL in k and v, and reading stops at the first line that does not give two words.
    std::map<std::string, std::string> oracle;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char k[64], v[1024];
    while (std::fscanf(p, "%63s %1023s", k, v) == 2)
        oracle[k] = v;
    pclose(p);
    unlink(conf);
    // A script that fails or prints too little is caught here. Without this check, a missing name
    // would be looked up below as an empty string.
    ASSERT_EQ(oracle.size(), 5u);

    DataBuffer lm, nt;
    ntlm::v1Responses(x(password), 437, sc, cc, false, false, lm, nt);
    EXPECT_EQ(hex(nt), oracle["ntlmv1"]);
    // The LM hash takes the password in the OEM code page; the oracle takes
    // UTF-8, so the two agree only on the ASCII first half here (the
    // published values above cover the LM hash).
    EXPECT_EQ(hex(lm).substr(0, 16), oracle["lmv1"].substr(0, 16));
    ntlm::v1Responses(x(password), 437, sc, cc, true, false, lm, nt);
    EXPECT_EQ(hex(nt), oracle["ntlm2"]);
    DataBuffer key;
    ntlm::ntowfV2(x(password), x(user), x(domain), key);
    ntlm::v2Responses(key, sc, cc, ts, ti, false, lm, nt);
    EXPECT_EQ(hex(nt), oracle["ntlmv2"]);
    EXPECT_EQ(hex(lm), oracle["lmv2"]);
}

TEST(ClsNtlm, NegotiateMessage) {
    RecordingLog log;
    ClsNtlm bare;
    XString text;
    ASSERT_TRUE(bare.genType1(text, log));
    DataBuffer msg;
    EXPECT_TRUE(bare.decodeString(text, msg, false));
    // Without names the message is 8 bytes of signature, 4 of type, 4 of flags and two empty
    // 8-byte security buffers.
    ASSERT_EQ(msg.getSize(), 32u);
    EXPECT_EQ(hexRange(msg, 0, 12), "4e544c4d5353500001000000");
    EXPECT_EQ(le32(msg, 12), 0x88207u);
    EXPECT_EQ(hexRange(msg, 16, 16), std::string(32, '0'));
    EXPECT_TRUE(log.has("t1_flags: 88207"));

    ClsNtlm named;
    setUser(named);
    ASSERT_TRUE(named.genType1(text, log));
    EXPECT_TRUE(named.decodeString(text, msg, false));
    // Setting a domain and a workstation adds two flag bits, 0x1000 and 0x2000, which announce the
    // two payloads.
    EXPECT_EQ(le32(msg, 12), 0x88207u | 0x3000u);
    // One byte per character: the names in this message are not in UTF-16, unlike those of the
    // authenticate message when Unicode is agreed.
    EXPECT_EQ(field(msg, 16), "446f6d61696e");     // "Domain"
    EXPECT_EQ(field(msg, 24), "434f4d5055544552"); // "COMPUTER"
}

TEST(ClsNtlm, AuthenticateMessageForEachChallengeKind) {
    DataBuffer ti;
    fromHex(kTargetInfo, ti);
    // The expected responses are those of the published examples, since name, password and both
    // challenges are the same and the time is 0. ntStart is compared as a prefix because the
    // version 2 response goes on after its 16-byte proof.
    struct Case {
        const char* name;
        uint32_t t2Flags;
        int version;
        const char* lm;
        const char* ntStart;
        bool unicode;
    } cases[] = {
        {"v1, extended session security", 0x88205, 1,
         "aaaaaaaaaaaaaaaa00000000000000000000000000000000",
         "7537f803ae367128ca458204bde7caf81e97ed2683267232", true},
        {"v1, OEM and NTLM only", 0x202, 1, "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13",
         "67c43011f30298a2ad35ece64f16331c44bdbed927841f94", false},
        {"v2", 0x88205, 2, "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa",
         "68cd0ab851e51c96aabc927bebef6a1c", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClsNtlm n;
        setUser(n);
        n.put_NtlmVersion(c.version);
        DataBuffer t2, t3;
        makeType2(c.t2Flags, ti, t2);
        RecordingLog log;
        // buildType3 takes the client challenge and the time as arguments, which makes its output
        // repeatable.
        ASSERT_TRUE(n.buildType3(t2, kClientChallenge, 0, t3, log)) << log.text;
        EXPECT_EQ(hexRange(t3, 0, 12), "4e544c4d5353500003000000");
        // The answer keeps the flags both sides have: 0x88207 & 0x88205 is 0x88205, and 0x88207 &
        // 0x202 is 0x202. The second result lacks the lowest bit, Unicode, so the names come out
        // with one byte per character.
        EXPECT_EQ(le32(t3, 60), 0x88207u & c.t2Flags);
        EXPECT_EQ(field(t3, 12), c.lm);
        EXPECT_EQ(field(t3, 20).substr(0, strlen(c.ntStart)), c.ntStart);
        EXPECT_EQ(field(t3, 28), c.unicode ? "44006f006d00610069006e00" : "446f6d61696e");
        EXPECT_EQ(field(t3, 36), c.unicode ? "5500730065007200" : "55736572");
        EXPECT_EQ(le16(t3, 52), 0u); // no session key
        EXPECT_TRUE(log.has("nbDomain: Domain"));
        EXPECT_TRUE(log.has("nbComputer: Server"));
        // makeType2 writes this name in UTF-16LE even for the OEM case, so the check goes no
        // further than the D it begins with.
        EXPECT_TRUE(log.has("TargetName: D"));
        // The payloads follow one another in the documented order.
        EXPECT_LT(le32(t3, 28 + 4), le32(t3, 36 + 4));
        // The field at 44 is the workstation, and those at 12 and 20 are the LM and NT responses.
        // Adding 4 reaches the offset inside each security buffer.
        EXPECT_LT(le32(t3, 44 + 4), le32(t3, 12 + 4));
        EXPECT_LT(le32(t3, 12 + 4), le32(t3, 20 + 4));
    }

    // A server time stamp in the target info replaces the client's, and the
    // version 2 LM response is left as zeros.
    DataBuffer withTime;
    fromHex("02000c0044006f006d00610069006e000700080001020304050607080000000000", withTime);
    // No version is chosen here, and the checks below expect the version 2 layout, so they also
    // pin down the default.
    ClsNtlm n;
    setUser(n);
    DataBuffer t2, t3;
    makeType2(0x88205, withTime, t2);
    RecordingLog log;
    ASSERT_TRUE(n.buildType3(t2, kClientChallenge, 0x1111111111111111ull, t3, log));
    EXPECT_EQ(field(t3, 12), std::string(48, '0'));
    // In hex digits, 32 for the proof and 16 for the eight bytes before the time. The next 16 are
    // the server's stamp, not the 0x11 bytes passed in.
    EXPECT_EQ(field(t3, 20).substr(32 + 16, 16), "0102030405060708");

    // Through the text interface the whole exchange round-trips base64.
    XString t2Text, t3Text;
    EXPECT_TRUE(n.encodeBinary(t2, t2Text, false));
    // genType3 takes neither a challenge nor a time, so the check below covers just the signature
    // and the message type.
    ASSERT_TRUE(n.genType3(t2Text, t3Text, log));
    DataBuffer decoded;
    EXPECT_TRUE(n.decodeString(t3Text, decoded, false));
    EXPECT_EQ(hexRange(decoded, 0, 12), "4e544c4d5353500003000000");
}

TEST(ClsNtlm, UnreadableChallengeMessages) {
    DataBuffer ti, good;
    fromHex(kTargetInfo, ti);
    makeType2(0x88205, ti, good);
    // The good message has 56 + 12 + 36 = 104 bytes, so shortening it by 45 leaves 59. Writing
    // 0xF0 at 16 moves the name's offset from 56 to 240, and at 40 it raises the info's length
    // from 36 to 240; both then reach past byte 104.
    struct Case {
        const char* name;
        void (*damage)(DataBuffer&);
        const char* error;
    } cases[] = {
        {"59 bytes", [](DataBuffer& b) { b.shorten(b.getSize() - 59); },
         "TYPE2 message is not long enough."},
        {"signature", [](DataBuffer& b) { b.getData()[3] = 'X'; },
         "Expected TYPE2 message to begin with NTLMSSP."},
        {"type", [](DataBuffer& b) { b.getData()[8] = 3; }, "TYPE2 message type not equal to 2"},
        {"target name past the end", [](DataBuffer& b) { b.getData()[16] = 0xF0; },
         "Failed to get target name from TYPE2 message."},
        {"target info past the end", [](DataBuffer& b) { b.getData()[40] = 0xF0; },
         "Failed to get target info data from TYPE2 message."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataBuffer bad, t3;
        // Each case damages its own copy, so the faults do not add up.
        bad.appendDb(good);
        c.damage(bad);
        ClsNtlm n;
        setUser(n);
        RecordingLog log;
        EXPECT_FALSE(n.buildType3(bad, kClientChallenge, 0, t3, log));
        EXPECT_TRUE(log.has(c.error)) << log.text;
        EXPECT_TRUE(log.has("Failed to decode TYPE2 input message."));
    }

    // A target-info entry that claims more bytes than remain ends the list
    // without failing.
    DataBuffer shortInfo, t2, t3;
    // The second entry claims 0xff = 255 bytes where three follow. The security buffer around the
    // list is still correct, because makeType2 takes the real size, so just the walk through the
    // entries meets the bad length.
    fromHex("02000c0044006f006d00610069006e000100ff00530065", shortInfo);
    makeType2(0x88205, shortInfo, t2);
    ClsNtlm n;
    setUser(n);
    RecordingLog log;
    EXPECT_TRUE(n.buildType3(t2, kClientChallenge, 0, t3, log));
    EXPECT_TRUE(log.has("nbDomain: Domain"));
}
