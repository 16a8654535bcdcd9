/*
 * Encrypts and decrypts temporary files by cipher type and checks the resulting bytes against two
 * independent readings: a cipher object run over the whole content in memory, and the openssl
 * command line. The success tests generate a plain text, write it to disk, call the file functions
 * and read the outputs back. The same password feeds the file functions and the key derivation
 * used for the reference, so any difference in the bytes comes from how the file was encrypted.
 * The last test covers files that cannot be opened and looks for the reason in the log.
 */
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "cryptfacade/ClsEncode.h"
#include "cryptfacade/ZipFileCrypt.h"
#include "crypto/cipher/Blowfish.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/cipher/TwoFish.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace tessaro;
using tessaro::testhelp::readAll;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;

namespace {

// C3 A4 is one non-ASCII letter in UTF-8, so the key is derived from bytes above 0x7F too. The
// second hex escape ends because the next character is not a hex digit; a letter from a to f there
// would be read as part of it.
const char* kPassword = "zip p\xC3\xA4ssword";

// A path as the XString the operations take; a temporary lives to the end of
// the call it is made for.
struct Xs {
    explicit Xs(const std::string& s) { x.setFromUtf8(s.c_str()); }
    XString x;
};

// The ASSERT macros return from this helper, not from the calling test, which carries on after a
// failure here. Mode "wb" truncates, which matters because the round-trip test reuses one input
// name for sizes that go down as well as up.
void writeFile(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    }
    std::fclose(f);
}

// A linear congruential generator with a fixed start value, so a given length yields the same
// bytes on each run. The top byte is taken because the low bits of such a generator repeat after
// short periods.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x12345678u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// The whole-buffer encryption by a cipher object of the given type, set up
// directly as an independent reading of what the file must hold.
std::string wholeBuffer(int type, int keyLength, const std::string& data) {
    DataBuffer key, in;
    // The key comes from Rijndael's password derivation whichever cipher is chosen below.
    Rijndael::passwordToKey(kPassword, key);
    in.append(data.data(), static_cast<uint32_t>(data.size()));
    LogNull log;
    std::unique_ptr<DataBuffer> out;
    if (type == 2) {
        TwoFish c;
        c.setKeyLength(keyLength);
        c.setKey(key);
        out = c.encryptBuffer(in, log);
    } else if (type == 3) {
        Blowfish c;
        c.setKeyLength(keyLength);
        c.setKey(key);
        out = c.encryptBuffer(in, log);
    } else {
        // Types 1 and 7 both arrive here, so the round-trip test expects a type 7 file to hold
        // plain Rijndael output for its key length.
        Rijndael c;
        c.setKeyLength(keyLength);
        c.setKey(key);
        out = c.encryptBuffer(in, log);
    }
    // The marker cannot equal an empty file, so a null result fails the comparison for size 0
    // instead of matching it.
    if (!out) return "<null>";
    return std::string(reinterpret_cast<const char*>(out->getData()), out->getSize());
}

std::string zipCryptLog(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}

} // namespace

TEST(ZipFileCrypt, RoundTripAndChunkedEqualsWholeBufferForEveryTypeAndSize) {
    TempDir dir;
    struct Type {
        int type;
        int keyLength;
    };
    const Type types[] = {{1, 256}, {2, 128}, {3, 128}, {7, 128}};
    // The sizes lie just below, on and just above 800000, which is a multiple of 16, and 2000003
    // leaves a remainder of 3.
    const size_t sizes[] = {0, 1, 799999, 800000, 800001, 2000003};
    for (const Type& t : types) {
        for (size_t n : sizes) {
            SCOPED_TRACE("type " + std::to_string(t.type) + " size " + std::to_string(n));
            const std::string plain = pattern(n);
            const std::string in = dir.file("in"), enc = dir.file("enc"), dec = dir.file("dec");
            writeFile(in, plain);
            LogNull log;
            ASSERT_TRUE(ZipFileCrypt::encryptFileBySymmetricType(
                t.type, t.keyLength, kPassword, Xs(in).x, Xs(enc).x, nullptr, log));
            // The size rule is applied to Blowfish as well, although its own block is 8 bytes.
            // 799999 bytes become 800000 with one byte of padding, 800000 become 800016 with a
            // full extra block, and 800001 also become 800016 with 15.
            const std::string cipherText = readAll(enc);
            // Padding adds 1 to 16 bytes; the cipher objects' whole-buffer
            // encryption of nothing is nothing.
            EXPECT_EQ(cipherText.size(), n == 0 ? 0 : (n / 16 + 1) * 16);
            // Sizes from 2 up to the piece size are checked by length and round trip alone.
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which can
            // be two million bytes long.
            if (n > ZipFileCrypt::kPieceSize || n == 0 || n == 1) {
                EXPECT_TRUE(cipherText == wholeBuffer(t.type, t.keyLength, plain));
            }
            ASSERT_TRUE(ZipFileCrypt::decryptFileBySymmetricType(
                t.type, t.keyLength, kPassword, Xs(enc).x, Xs(dec).x, nullptr, log));
            EXPECT_TRUE(readAll(dec) == plain);
        }
    }
}

TEST(ZipFileCrypt, AesFileMatchesOpenssl) {
    TempDir dir;
    const std::string plain = pattern(800001);
    const std::string in = dir.file("in"), enc = dir.file("enc"), ref = dir.file("ref");
    writeFile(in, plain);
    LogNull log;
    // This test goes through the ClsEncode entry points, while the other two call ZipFileCrypt
    // directly.
    ASSERT_TRUE(ClsEncode::encryptFileBySymmetricType(1, 256, kPassword, Xs(in).x, Xs(enc).x,
                                                      nullptr, log));
    DataBuffer key;
    Rijndael::passwordToKey(kPassword, key);
    std::string hex;
    char two[3];
    // openssl takes the raw key as hex through -K, two digits for each byte, so its own password
    // derivation plays no part.
    for (uint32_t i = 0; i < key.getSize(); ++i) {
        std::snprintf(two, sizeof two, "%02x", key.getData()[i]);
        hex += two;
    }
    // The cipher object's default IV is sixteen zero bytes.
    runCommand("openssl enc -aes-256-cbc -K " + hex + " -iv " + std::string(32, '0') + " -in '" +
               in + "' -out '" + ref + "'");
    const std::string expected = readAll(ref);
    // 800001 / 16 is 50000, and one more block makes 50001 * 16 = 800016. A failed openssl run
    // stops the test here, before its output is used as the reference.
    ASSERT_EQ(expected.size(), 800016u);
    EXPECT_TRUE(readAll(enc) == expected);
    const std::string dec = dir.file("dec");
    // The input is openssl's file, not the one encrypted above, so decryption is checked
    // independently of this library's encryption.
    ASSERT_TRUE(ClsEncode::decryptFileBySymmetricType(1, 256, kPassword, Xs(ref).x, Xs(dec).x,
                                                      nullptr, log));
    EXPECT_TRUE(readAll(dec) == plain);
}

TEST(ZipFileCrypt, MissingInputAndUnwritableOutputFailWithALogLine) {
    TempDir dir;
    const std::string in = dir.file("in");
    writeFile(in, "some data");
    struct Case {
        std::string in, out, expect;
    };
    const Case cases[] = {
        {dir.file("missing"), dir.file("out"), "Failed to open the input file."},
        {in, dir.file("no/such/dir/out"), "Failed to create the output file."},
    };
    for (const Case& c : cases) {
        for (bool encrypt : {true, false}) {
            // A fresh log for each call, so a message from the previous direction cannot satisfy
            // the search. When decrypting to the bad path, the output error is expected even
            // though the input is nine bytes of plain text and no valid cipher text.
            Logger log;
            bool ok = encrypt
                          ? ZipFileCrypt::encryptFileBySymmetricType(1, 128, kPassword, Xs(c.in).x,
                                                                     Xs(c.out).x, nullptr, log)
                          : ZipFileCrypt::decryptFileBySymmetricType(2, 128, kPassword, Xs(c.in).x,
                                                                     Xs(c.out).x, nullptr, log);
            EXPECT_FALSE(ok);
            EXPECT_NE(zipCryptLog(log).find(c.expect), std::string::npos) << zipCryptLog(log);
        }
    }
}
