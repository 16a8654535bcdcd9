// The reply reader over a table of server texts, the FEAT, SYST and
// one-time-password challenge readers, and the RFC 2289 vectors.
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/digest/Otp.h"
#include "ftp/Ftp2.h"
#include "ftp/engine/FtpReplyParse.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

namespace {

// Lines cut at LF from a text; the last piece without LF too.
class TextLines : public FtpLineSource {
public:
    explicit TextLines(std::string text) : m_text(std::move(text)) {}
    // The LF stays in the line handed out, so the reply reader sees the line end as the server
    // sent it. From "220 Ready\r\nNEXT" the first call gives the 11 bytes up to and including LF,
    // the second gives "NEXT", and the third returns false with the line already emptied.
    bool readLine(StringBuffer& line, LogBase&) override {
        line.clear();
        if (m_pos >= m_text.size()) return false;
        size_t lf = m_text.find('\n', m_pos);
        size_t end = lf == std::string::npos ? m_text.size() : lf + 1;
        line.appendN(m_text.data() + m_pos, static_cast<int32_t>(end - m_pos));
        m_pos = end;
        return true;
    }
    // Safe to call after the last line: m_pos then equals the text's size, for which substr gives
    // an empty string and does not throw.
    std::string rest() const { return m_text.substr(m_pos); }

private:
    std::string m_text;
    // Index of the first byte not yet handed out; it moves only to the end of a line just read, so
    // it never passes the size of m_text.
    size_t m_pos = 0;
};

struct ReplyCase {
    const char* name;
    const char* wire;
    // The two echo rows show what bit 1 does: with flags 1 the line "150 STOR file.txt" is dropped
    // and 226 becomes the reply, with flags 12 that line is itself the reply and the 226 line
    // stays unread.
    int32_t flags;
    bool ok;
    // Compared only when ok is true. In a failing row -1 also asks that the reply not be reported
    // as positive.
    int32_t code;
    bool positive;
    const char* text; // trimmed reply text (when ok)
    const char* rest; // what the reader must leave unread
};

// A reply that opens with a code and a hyphen is closed only by a line that starts with the same
// code and a blank: " 211 MDTM" is indented and "221 not yet" has another code, so neither ends
// its reply. An opening such as "Hey-there" has no code to match, so the next numbered line closes
// it and gives both the code and the sign.
const ReplyCase kReplies[] = {
    {"single", "220 Ready\r\nNEXT", 15, true, 220, true, "220 Ready", "NEXT"},
    {"negative", "530 Not logged in\r\n", 15, true, 530, false, "530 Not logged in", ""},
    {"multi", "230-Welcome\r\n230-more\r\n230 Done\r\nX", 15, true, 230, true,
     "230-Welcome\r\n230-more\r\n230 Done", "X"},
    {"inner blank line carries the code", "211-Features\r\n 211 MDTM\r\n211 End\r\n", 15, true, 211,
     true, "211-Features\r\n 211 MDTM\r\n211 End", ""},
    {"other code inside", "220-Hi\r\n221 not yet\r\n220 ok\r\n", 15, true, 220, true,
     "220-Hi\r\n221 not yet\r\n220 ok", ""},
    {"no number then 500 closes: negative", "Hey-there\r\n500 bad\r\n", 15, true, 500, false,
     "Hey-there\r\n500 bad", ""},
    {"no number then 200 closes: positive", "Hey-there\r\n200 fine\r\n", 15, true, 200, true,
     "Hey-there\r\n200 fine", ""},
    {"no number, no hyphen", "Hello there\r\n", 15, false, -1, false, "", ""},
    {"echo discarded with STOR flag", "150 STOR file.txt\r\n226 Done\r\n", 1, true, 226, true,
     "226 Done", ""},
    {"echo kept without STOR flag", "150 STOR file.txt\r\n226 Done\r\n", 12, true, 150, true,
     "150 STOR file.txt", "226 Done\r\n"},
    {"short line is no echo", "150 STOR\r\n", 15, true, 150, true, "150 STOR", ""},
    {"empty first line", "", 15, false, -1, false, "", ""},
    {"cut inside multi-line", "220-Hi\r\n220-more\r\n", 15, false, 220, true, "", ""},
    {"LF only line ends", "331-a\n331 b\n", 15, true, 331, true, "331-a\n331 b", ""},
    {"tab before code does not close", "220-a\r\n\t220 b\r\n220 c\r\n", 15, true, 220, true,
     "220-a\r\n\t220 b\r\n220 c", ""},
};

TEST(FtpReplyReader, Table) {
    for (const ReplyCase& c : kReplies) {
        SCOPED_TRACE(c.name);
        TextLines src(c.wire);
        int32_t code = 0;
        bool positive = false;
        StringBuffer text, session;
        Logger log;
        bool ok =
            Ftp2::readReplyFrom(src, code, text, log, positive, nullptr, 0, c.flags, &session);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(positive, c.positive);
            EXPECT_STREQ(text.getString(), c.text);
            // Bytes after the closing line belong to the next reply; a reader that took them would
            // lose that reply for the command that follows.
            EXPECT_EQ(src.rest(), c.rest);
        } else if (c.code == -1) {
            // The row cut off inside its multi-line reply has code 220 and does not come here: its
            // first line was already positive when the input ended, so only the failure itself is
            // checked.
            EXPECT_FALSE(positive);
        }
    }
}

TEST(FtpReplyReader, OverlongReplyIsRefused) {
    // The reply is well formed apart from its length: 1200 inner lines of 1003 bytes, about 1.2
    // million bytes in all. Each inner line starts with a blank, so none can close the reply
    // early.
    std::string wire = "220-start\r\n";
    std::string filler(1000, 'x');
    for (int i = 0; i < 1200; ++i)
        wire += " " + filler + "\r\n";
    // With a proper closing line present, the refusal cannot be put down to the input running out.
    wire += "220 end\r\n";
    TextLines src(wire);
    int32_t code;
    bool positive;
    StringBuffer text;
    Logger log;
    EXPECT_FALSE(Ftp2::readReplyFrom(src, code, text, log, positive, nullptr, 0, 15, nullptr));
}

TEST(FtpFeat, FlagsAndCharset) {
    Ftp2 ftp;
    // The first argument tells whether the session runs through an FTP proxy; false lets the EPSV
    // line count.
    ftp.parseFeat(false,
                  StringBuffer("211-Features:\r\n UTF8\r\n EPSV\r\n MDTM\r\n SIZE\r\n "
                               "MLSD type*;size*;\r\n MODE Z\r\n XCRC \"filename\"\r\n211 End"));
    EXPECT_STREQ(ftp.m_dirListingCharset.getString(), "utf-8");
    EXPECT_TRUE(ftp.useEpsv());
    EXPECT_TRUE(ftp.m_hasMdtm && ftp.m_hasSize && ftp.m_hasMlsd && ftp.m_hasModeZ && ftp.m_hasXcrc);

    // A later FEAT without UTF8 goes back to "ansi" and clears the flags.
    ftp.parseFeat(false, StringBuffer("211-Features:\r\n mdtm\r\n211 End"));
    EXPECT_STREQ(ftp.m_dirListingCharset.getString(), "ansi");
    // The feature name is matched as written: the reply above has "mdtm" in small letters, which
    // does not set the flag, so the value left by the first FEAT must have been cleared.
    EXPECT_FALSE(ftp.m_hasMdtm);

    // EPSV: never through an FTP proxy, never over the application's choice.
    Ftp2 proxied;
    proxied.parseFeat(true, StringBuffer("211-F\r\n EPSV\r\n211 End"));
    EXPECT_FALSE(proxied.useEpsv());
    Ftp2 chosen;
    // The choice is made before the FEAT reply arrives, and the EPSV line in that reply must not
    // turn it back on.
    chosen.setUseEpsv(false);
    chosen.parseFeat(false, StringBuffer("211-F\r\n EPSV\r\n211 End"));
    EXPECT_FALSE(chosen.useEpsv());
}

// The value is what follows the code and its blanks, however many there are, and a bare "215"
// gives an empty value. The flag comes from "BSD" within the value; for such servers the listing
// parser applies the name pattern itself.
TEST(FtpSyst, ValueAndBsdFlag) {
    struct {
        const char* reply;
        const char* value;
        bool bsd;
    } cases[] = {
        {"215 UNIX Type: L8", "UNIX Type: L8", false},
        {"215   UNIX Type: L8 Version: BSD-44", "UNIX Type: L8 Version: BSD-44", true},
        {"215", "", false},
        {"215 MVS is the operating system of this server. FTP Server is running on z/OS.",
         "MVS is the operating system of this server. FTP Server is running on z/OS.", false},
    };
    for (const auto& c : cases) {
        StringBuffer value;
        bool bsd = false;
        ftpreply::parseSyst(StringBuffer(c.reply), value, bsd);
        EXPECT_STREQ(value.getString(), c.value) << c.reply;
        EXPECT_EQ(bsd, c.bsd) << c.reply;
    }
}

// The words before the algorithm are skipped, and "otp-" and the closing phrase match in either
// case, while algorithm and seed come back as sent. In "otp-md5 12 required for skey" the word
// after the count is taken as the seed although it also begins the phrase, so the phrase is not
// sought only behind the seed.
TEST(FtpOtp, ChallengeReader) {
    struct {
        const char* reply;
        bool ok;
        const char* alg;
        int32_t count;
        const char* seed;
    } cases[] = {
        {"331 Response to otp-md5 499 ke1234 required for skey.", true, "otp-md5", 499, "ke1234"},
        {"331 OTP-SHA1 99 TeSt Required For SKEY", true, "OTP-SHA1", 99, "TeSt"},
        {"331 otp-md4 0 seed required for skey", true, "otp-md4", 0, "seed"},
        {"331 otp-md5 499 ke1234", false, "", 0, ""},                     // no "required for skey"
        {"331 otp-md5 10000 ke1234 required for skey", false, "", 0, ""}, // count too high
        {"331 otp-md5 -1 ke1234 required for skey", false, "", 0, ""},
        {"331 otp-md5 12 required for skey", true, "otp-md5", 12, "required"},
        {"331 otp-md5 12", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        StringBuffer alg, seed;
        // No row expects -5, so a reader that reports success without setting the count is
        // noticed.
        int32_t count = -5;
        bool ok = ftpreply::parseOtpChallenge(StringBuffer(c.reply), Ftp2::kMaxOtpCount, alg, count,
                                              seed);
        EXPECT_EQ(ok, c.ok) << c.reply;
        // After a refusal the outputs are not looked at; the empty strings and zeros in those rows
        // only fill the table.
        if (ok) {
            EXPECT_STREQ(alg.getString(), c.alg);
            EXPECT_EQ(count, c.count);
            EXPECT_STREQ(seed.getString(), c.seed);
        }
    }
    // A seed longer than the bound is no challenge.
    std::string longSeed = "331 otp-md5 5 " + std::string(100, 'a') + " required for skey";
    StringBuffer alg, seed;
    int32_t count;
    // Algorithm, count and closing phrase are all in order here, so only the 100 letters of the
    // seed can be the reason for the refusal.
    EXPECT_FALSE(
        ftpreply::parseOtpChallenge(StringBuffer(longSeed.c_str()), 9999, alg, count, seed));
}

// RFC 2289, appendix C: pass phrase "This is a test.", seed "TeSt".
TEST(FtpOtp, Rfc2289Vectors) {
    // Count 0 is the initial step alone, without further hashing; 99 passes the result through the
    // hash 99 more times. Each result is 64 bits, written as sixteen hex digits in four groups.
    struct {
        const char* alg;
        int32_t count;
        const char* hex;
    } v[] = {
        {"md4", 0, "D185 4218 EBBB 0B51"},   {"md4", 1, "6347 3EF0 1CD0 B444"},
        {"md4", 99, "C5E6 1277 6E6C 237A"},  {"md5", 0, "9E87 6134 D904 99DD"},
        {"md5", 1, "7965 E054 36F5 029F"},   {"md5", 99, "50FE 1962 C496 5880"},
        {"sha1", 0, "BB9E 6AE1 979D 8FF4"},  {"sha1", 1, "63D9 3663 9734 385B"},
        {"sha1", 99, "87FE C776 8B73 CCF9"},
    };
    for (const auto& c : v) {
        StringBuffer out;
        computeOtp("This is a test.", "TeSt", c.count, c.alg, out);
        // The table holds only the digits and the blanks between groups, so white space around the
        // result must go before the texts are compared.
        out.trimWhitespace();
        EXPECT_STREQ(out.getString(), c.hex) << c.alg << " " << c.count;
    }
    // The seed is taken in lower case.
    StringBuffer a, b;
    computeOtp("pw", "ABC", 3, "md5", a);
    computeOtp("pw", "abc", 3, "md5", b);
    EXPECT_STREQ(a.getString(), b.getString());
}

} // namespace

// A progress figure in kilobytes too large for a byte count (found by the
// ftpreply fuzz target) gives no size instead of an out-of-range conversion.
TEST(FtpExpectedSize, KilobyteFigureTooLargeIsNoSize) {
    DataBuffer bytes;
    ASSERT_TRUE(bytes.loadFile(TS_TEST_DATA "/ftp/reply-kbytes-too-large.bin", nullptr));
    // The reply text starts at the second byte. With an empty file the size minus one would wrap
    // around, and with a single byte there would be no reply to read.
    ASSERT_GT(bytes.getSize(), 1u);
    StringBuffer reply;
    reply.appendN(reinterpret_cast<const char*>(bytes.getData()) + 1,
                  static_cast<int32_t>(bytes.getSize() - 1));
    ftpreply::ExpectedSize e;
    ftpreply::expectedSize(reply, StringBuffer("220 x"), StringBuffer(""), false, 0, e);
    EXPECT_FALSE(e.found);
    EXPECT_EQ(e.size, 0);

    ftpreply::ExpectedSize small;
    ftpreply::expectedSize(StringBuffer("150 2.5 kbytes to send\r\n"), StringBuffer("220 x"),
                           StringBuffer(""), false, 0, small);
    EXPECT_TRUE(small.found);
    // A kilobyte counts as 1000 bytes and the fraction is kept: 2.5 gives 2500, where units of
    // 1024 would give 2560.
    EXPECT_EQ(small.size, 2500);
}
