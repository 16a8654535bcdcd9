// The wire primitives, the log helpers, BigWords against python3 integers,
// the key derivation against hashlib, and the known-hosts line parser.
#include "core/log/LogNull.h"
#include "crypto/AlgorithmIds.h"
#include "ssh/BigWords.h"
#include "ssh/SshKnownHosts.h"
#include "tests/ssh/SshTestSupport.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>

using namespace tessaro;
using tessaro::sshtest::RecordingLog;

namespace {

// Checks the byte-level parts under the SSH transport without opening a connection. Each test
// packs bytes into a DataBuffer, runs them through the code and compares the result with fixed
// values or with what python3 computes. The Python comparisons grow their expected text case by
// case, run the interpreter and compare the whole output at once, so both sides must print the
// same fields in the same order. The helpers turn buffers into hex, fill them from strings and run
// a program.
std::string wireHex(const DataBuffer& d) {
    // Lower case, because the text is compared with the output of Python's bytes.hex().
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < d.getSize(); ++i) {
        s += digits[d.getData()[i] >> 4];
        s += digits[d.getData()[i] & 15];
    }
    return s;
}

// Clears first, so the buffer holds exactly s. The length comes from the string object, so zero
// bytes inside it survive.
void setBytes(DataBuffer& d, const std::string& s) {
    d.clear();
    d.append(s.data(), static_cast<uint32_t>(s.size()));
}

// Runs a python3 program given on stdin-less command line; its output.
std::string python(const std::string& program) {
    // The process id keeps test programs running side by side apart. The inner braces on the next
    // line end the stream's life, which flushes and closes the file before python3 opens it.
    std::string path = "/tmp/ts_ssh_py_" + std::to_string(::getpid()) + ".py";
    { std::ofstream(path) << program; }
    std::string out;
    FILE* p = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
    char buf[4096];
    // If popen fails, the loop is skipped and the result is empty, which then fails the caller's
    // comparison. A line longer than the buffer arrives in pieces and is joined again by the
    // append.
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    if (p) ::pclose(p);
    std::remove(path.c_str());
    return out;
}

} // namespace

// One cursor walks through a message of four fields; each successful read moves it past its field,
// and a failed read must leave it alone.
TEST(SshWire, ReadersStopAtTheEnd) {
    DataBuffer msg;
    sshwire::appendUint32(0x01020304, msg);
    sshwire::appendSshString("abc", msg);
    sshwire::appendSshString("", msg);
    msg.appendByte(7);
    uint32_t at = 0, v = 0;
    ASSERT_TRUE(sshwire::readUint32(msg, at, v));
    EXPECT_EQ(v, 0x01020304u);
    StringBuffer s;
    ASSERT_TRUE(sshwire::readSshString(msg, at, s));
    EXPECT_STREQ(s.getString(), "abc");
    ASSERT_TRUE(sshwire::readSshString(msg, at, s));
    EXPECT_EQ(s.getSize(), 0);
    bool b = false;
    ASSERT_TRUE(sshwire::readBool(msg, at, b));
    EXPECT_TRUE(b);
    // 4 bytes of integer, 4+3 for "abc", 4 for the empty string and 1 for the bool put the end at
    // 16. v is only lent as somewhere to write.
    uint32_t end = at;
    EXPECT_FALSE(sshwire::readByte(msg, at, *reinterpret_cast<unsigned char*>(&v)));
    EXPECT_FALSE(sshwire::readUint32(msg, at, v));
    EXPECT_EQ(at, end);

    // A string running past the end, and the binary-string error texts.
    struct Case {
        // Built with explicit lengths because a literal holding zero bytes would otherwise be cut
        // short. The third wire value is a length of 100000001 with nothing after it; it must give
        // error 3 and not 4, so the size limit is tested before the bytes present.
        std::string wire;
        const char* error;
    } cases[] = {
        {std::string("\0\0\0\x09"
                     "abc",
                     7),
         "Error 4 parsing binary string"},
        {std::string("\0\0", 2), "Error 2 parsing binary string"},
        {std::string("\x05\xF5\xE1\x01", 4), "Error 3 parsing binary string"},
        {"", "Error 1 parsing binary string"},
    };
    for (const Case& c : cases) {
        DataBuffer m, out;
        setBytes(m, c.wire);
        uint32_t cur = 0;
        RecordingLog log;
        EXPECT_FALSE(sshwire::readSshBinaryString(m, cur, out, &log));
        EXPECT_TRUE(log.has(c.error)) << log.text;
        // A refused string leaves the cursor where it was, so the text reader below meets the same
        // input from the start.
        EXPECT_EQ(cur, 0u);
        EXPECT_FALSE(sshwire::readSshString(m, cur, s));
    }
    // Text strings stop at 65000 bytes.
    DataBuffer big;
    std::string longText(65001, 'x');
    sshwire::appendSshString(longText.c_str(), big);
    at = 0;
    EXPECT_FALSE(sshwire::readSshString(big, at, s));
    DataBuffer empty;
    // An empty payload has no type byte; 999999 cannot be mistaken for a real type, which fits in
    // one byte.
    EXPECT_EQ(sshwire::payloadMsgType(empty), 999999u);
}

TEST(SshWire, NameListsSplitAtCommas) {
    DataBuffer msg;
    sshwire::appendSshString("aes128-cbc,,3des-cbc", msg);
    sshwire::appendSshString("", msg);
    uint32_t at = 0;
    std::vector<std::string> list;
    StringBuffer raw;
    ASSERT_TRUE(sshwire::parseNameList(msg, at, list, raw));
    EXPECT_EQ(list, (std::vector<std::string>{"aes128-cbc", "", "3des-cbc"}));
    EXPECT_STREQ(raw.getString(), "aes128-cbc,,3des-cbc");
    // list and raw still hold the first result, so this also shows that both are replaced. An
    // empty string gives no names, whereas the empty piece between two commas above is kept as a
    // name.
    ASSERT_TRUE(sshwire::parseNameList(msg, at, list, raw));
    EXPECT_TRUE(list.empty());
}

TEST(SshWire, EscapeBytesForLogWidths) {
    struct Case {
        std::string in;
        // Counted in output characters, not input bytes: "ab" and then "\x01" written as four
        // characters reach column 6, past the width of 4, so the break comes after the whole
        // escape and before "z".
        uint32_t width;
        const char* out;
    } cases[] = {
        {std::string("a\0\a\b\v\f\r", 7), 76, "a\\0\\a\\b\\v\\f\\r"},
        {"x\ny", 76, "x\\n\r\n\ty"},
        {"\x01 \x7f\xff", 76, "\\x01\\x20\\x7F\\xFF"},
        {"\"'?\\", 76, "\\\"\\'\\?\\\\"},
        // Width 4: a break when the column reaches it, restarting at 0.
        {"abcdefgh", 4, "abcd\r\n\tefgh\r\n\t"},
        {"ab\x01z", 4, "ab\\x01\r\n\tz"},
    };
    for (const Case& c : cases) {
        StringBuffer out;
        escapeBytesForLog(c.in.data(), static_cast<uint32_t>(c.in.size()), out, c.width);
        EXPECT_STREQ(out.getString(), c.out);
    }
}

TEST(SshWire, SessionLogCondensesChannelData) {
    SshTransport t;
    t.sessionLogLine("TRAN> ", "KEXINIT", "\r\n");
    // The run starts with "TRAN> " and alternates, yet only that first line is kept, with "..."
    // added once: a change of direction does not end a run.
    for (int i = 0; i < 10; ++i)
        t.sessionLogLine(i % 2 ? "TRAN< " : "TRAN> ", "CHANNEL_DATA", "\r\n");
    t.sessionLogLine("TRAN< ", "channel_data", "\r\n"); // compared without case
    // Any other line ends the run, so the next CHANNEL_DATA is written out again, without dots
    // since nothing follows it.
    t.sessionLogNumber("TRAN* packetLen: ", 28, "\r\n");
    t.sessionLogLine("TRAN< ", "CHANNEL_DATA", "\r\n");
    EXPECT_STREQ(t.sessionLog().getString(),
                 "TRAN> KEXINIT\r\nTRAN> CHANNEL_DATA...\r\nTRAN* packetLen: 28\r\n"
                 "TRAN< CHANNEL_DATA\r\n");
    EXPECT_EQ(t.callTrace().getSize(), 0); // the trace is off
    // The session log and the trace have separate switches: with the log off, the line must still
    // reach the trace.
    t.setKeepSessionLog(false);
    t.setTrace(true);
    t.sessionLogLine("TRAN* ", "x", "\r\n");
    EXPECT_STREQ(t.callTrace().getString(), "TRAN* x\r\n");
    EXPECT_STREQ(SshTransport::msgTypeName(94), "CHANNEL_DATA");
    EXPECT_STREQ(SshTransport::msgTypeName(200), "Unknown(200)");
}

TEST(SshWire, BigWordsAgreeWithPythonIntegers) {
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string program = "import sys\n";
    std::string expected;
    // The sizes sit on and around multiples of four bytes, the size of one word, where carrying
    // between words goes wrong first.
    for (int n : {1, 3, 4, 5, 31, 32, 33, 64, 128, 129, 257}) {
        DataBuffer d;
        for (int i = 0; i < n; ++i)
            d.appendByte(static_cast<unsigned char>(rng()));
        if (n == 33) d.getData()[0] = 0; // leading zero byte
        // With the top bit set, the mpint needs a zero byte in front to stay positive: 256 bits
        // give (256 + 8) // 8 = 33 bytes.
        if (n == 32) d.getData()[0] = 0x80;
        BigWords v = BigWords::fromBytes(d.getData(), d.getSize());
        DataBuffer mp, mpi;
        v.toSshMpint(mp);
        // This form is a two-byte bit count, high byte first, then the shortest big-endian value:
        // 0x1ff has 9 bits and becomes 00 09 01 ff.
        bigWordsToMpi(v, mpi);
        BigWords ones = bigWordsAllOnes(v);
        DataBuffer onesBytes;
        ones.toBytes(onesBytes);
        // 13 is no multiple of 8 or 32, so bits must move between words. The one-byte value shifts
        // down to zero.
        BigWords shifted = bigWordsShiftRight(v, 13);
        DataBuffer shiftedBytes;
        shifted.toBytes(shiftedBytes);
        program += "v = int('" + wireHex(d) +
                   "', 16)\n"
                   "bl = v.bit_length()\n"
                   "mp = v.to_bytes((bl + 8) // 8, 'big') if v else b''\n"
                   "print(bl, mp.hex(), ((bl >> 8) & 255).to_bytes(1,'big').hex() + (bl & "
                   "255).to_bytes(1,'big').hex() + (v.to_bytes((bl + 7) // 8, 'big') if v else "
                   "b'').hex(), "
                   "hex((1 << bl) - 1)[2:], hex(v >> 13)[2:])\n";
        std::string onesHex = wireHex(onesBytes), shiftHex = wireHex(shiftedBytes);
        // toBytes may give leading zeros, while Python's hex() gives none; "00ff" becomes "ff",
        // and all zeros become a single "0".
        auto trim = [](std::string s) {
            size_t k = s.find_first_not_of('0');
            return k == std::string::npos ? std::string("0") : s.substr(k);
        };
        expected += std::to_string(bigWordsBitLength(&v)) + " " + wireHex(mp) + " " + wireHex(mpi) +
                    " " + trim(onesHex) + " " + trim(shiftHex) + "\n";
        // The two-byte-bit-count form reads back.
        BigWords back;
        EXPECT_EQ(bigWordsFromMpi(mpi.getData(), mpi.getSize(), back),
                  static_cast<int32_t>(mpi.getSize()));
        EXPECT_EQ(bigWordsCompare(&back, &v), 0);
        EXPECT_EQ(bigWordsMpiSize(v), mpi.getSize());
        // And through LibTomMath.
        mp_int m;
        ASSERT_EQ(mp_init(&m), MP_OKAY);
        ASSERT_TRUE(bigWordsToMpInt(v, &m));
        BigWords viaMp;
        ASSERT_TRUE(bigWordsFromMpInt(&m, viaMp));
        mp_clear(&m);
        EXPECT_EQ(bigWordsCompare(&viaMp, &v), 0);
    }
    EXPECT_EQ(python(program), expected);

    BigWords p = bigWordsPowerOfTwo(256);
    // Bit 256 is the 257th bit, so it needs a ninth 32-bit word.
    EXPECT_EQ(bigWordsBitLength(&p), 257u);
    EXPECT_EQ(p.words.size(), 9u);
    bigWordsSetBit(p, 3, true);
    EXPECT_EQ(bigWordsByteAt(p, 0), 8);
    bigWordsSetBit(p, 1000, true); // outside the words: no change
    EXPECT_EQ(bigWordsBitLength(&p), 257u);
    // Null compares as 0, the same answer as equal values, so a caller that cares must test for
    // null itself.
    EXPECT_EQ(bigWordsCompare(nullptr, &p), 0);
    EXPECT_EQ(bigWordsBitLength(nullptr), 0u);
    BigWords zero = BigWords::fromBytes("\0\0", 2);
    DataBuffer zeroMp;
    zero.toSshMpint(zeroMp);
    EXPECT_EQ(zeroMp.getSize(), 0u);
    EXPECT_EQ(bigWordsFromMpi("\x01", 1, zero), -1);
    EXPECT_EQ(bigWordsFromMpi("\x00\x09\x01", 3, zero), -1); // 9 bits need 2 bytes
}

TEST(SshWire, KeyDerivationAgreesWithHashlib) {
    DataBuffer k, h, sid;
    // Both sides hash these bytes exactly as given; deriveSshKey adds no length or sign byte to k.
    for (int i = 0; i < 130; ++i)
        k.appendByte(static_cast<unsigned char>(i * 7 + 1));
    for (int i = 0; i < 20; ++i)
        h.appendByte(static_cast<unsigned char>(200 - i));
    for (int i = 0; i < 20; ++i)
        sid.appendByte(static_cast<unsigned char>(i * 3));
    std::string program =
        "import hashlib\nK=bytes.fromhex('" + wireHex(k) + "')\nH=bytes.fromhex('" + wireHex(h) +
        "')\nS=bytes.fromhex('" + wireHex(sid) +
        "')\n"
        "for name, n in (('sha1', 32), ('sha1', 64), ('sha256', 32), ('sha256', 64),\n"
        "                 ('sha384', 32), ('sha512', 64), ('sha1', 20)):\n"
        "    f = getattr(hashlib, name)\n"
        "    out = f(K + H + b'C' + S).digest()\n"
        "    while len(out) < n: out += f(K + H + out).digest()\n"
        "    print(out[:n].hex())\n";
    std::string ours;
    // A 64-byte chacha20-poly1305 key from a SHA-1 exchange takes four
    // hash outputs.
    struct Case {
        int32_t hashId;
        // The rows must stay in the order of the Python tuple above, since the outputs are
        // compared as one text. The lengths cover a cut-off hash, one exact SHA-1 output (20) and
        // several joined outputs.
        uint32_t n;
    } cases[] = {{hashid::kSha1, 32},   {hashid::kSha1, 64},   {hashid::kSha256, 32},
                 {hashid::kSha256, 64}, {hashid::kSha384, 32}, {hashid::kSha512, 64},
                 {hashid::kSha1, 20}};
    for (const Case& c : cases) {
        DataBuffer out;
        ASSERT_TRUE(deriveSshKey(c.hashId, c.n, k, h, 'C', sid, out));
        ours += wireHex(out) + "\n";
    }
    EXPECT_EQ(python(program), ours);
    DataBuffer out;
    // One byte over the limit is refused.
    EXPECT_FALSE(deriveSshKey(hashid::kSha1, kMaxDerivedKey + 1, k, h, 'C', sid, out));
}

TEST(SshWire, KnownHostsLines) {
    const std::string blob64 = "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7";
    struct Case {
        std::string line;
        // host, port and matches are only looked at when the line is expected to parse. A bare
        // name stands for port 22 alone, another port needs the bracketed form, and a "!" pattern
        // overrides a wildcard that also matches.
        bool parsed;
        const char* host;
        int32_t port;
        bool matches;
    } cases[] = {
        {"example.org ssh-rsa " + blob64, true, "example.org", 22, true},
        {"EXAMPLE.org,10.0.0.1 ssh-rsa " + blob64 + " comment", true, "10.0.0.1", 22, true},
        {"[127.0.0.1]:2222 ssh-rsa " + blob64, true, "127.0.0.1", 2222, true},
        {"[127.0.0.1]:2222 ssh-rsa " + blob64, true, "127.0.0.1", 22, false},
        {"127.0.0.1 ssh-rsa " + blob64, true, "127.0.0.1", 2222, false},
        {"*.example.org,!bad.example.org ssh-rsa " + blob64, true, "a.example.org", 22, true},
        {"*.example.org,!bad.example.org ssh-rsa " + blob64, true, "bad.example.org", 22, false},
        {"@revoked host ssh-rsa " + blob64, true, "host", 22, true},
        {"@cert-authority *.org ssh-rsa " + blob64, false, "", 0, false},
        {"# comment", false, "", 0, false},
        {"host ssh-rsa", false, "", 0, false},
        {"host ssh-rsa !!!", false, "", 0, false},
        {"", false, "", 0, false},
    };
    for (const Case& c : cases) {
        SshKnownHosts::Entry e;
        EXPECT_EQ(SshKnownHosts::parseLine(c.line.data(), c.line.size(), e), c.parsed) << c.line;
        if (c.parsed) {
            EXPECT_EQ(SshKnownHosts::hostFieldMatches(e.hosts, c.host, c.port), c.matches)
                << c.line;
        }
    }
    // A hashed name: HMAC-SHA1 of "[127.0.0.1]:2222" under the salt.
    std::string hashed = python("import hmac, hashlib, base64\nsalt = bytes(range(20))\n"
                                "mac = hmac.new(salt, b'[127.0.0.1]:2222', hashlib.sha1).digest()\n"
                                "print('|1|' + base64.b64encode(salt).decode() + '|' + "
                                "base64.b64encode(mac).decode(), end='')\n");
    // A hash cannot be turned back into a name, so the matcher has to hash the host it is asked
    // about. For port 22 that is not the bracketed text hashed here, so the second check fails.
    EXPECT_TRUE(SshKnownHosts::hostFieldMatches(hashed, "127.0.0.1", 2222));
    EXPECT_FALSE(SshKnownHosts::hostFieldMatches(hashed, "127.0.0.1", 22));
}
