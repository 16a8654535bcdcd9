/*
 * Checks the traditional ZIP password cipher by encrypting a 12-byte header, with or without data
 * behind it, and decrypting it again, once with python3's zipfile as well. The cipher's keys
 * change with every byte, so header and data form one stream that must be decrypted in order from
 * the start. A decoder therefore calls setPassword, then initKeys, then decryptBytes. Buffers are
 * changed in place.
 */
#include "core/log/LogNull.h"
#include "crypto/modes/PwdProtect.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

TEST(PwdProtect, HeaderAndDataDecryptWithPythonsZipCrypto) {
    LogNull log;
    PwdProtect enc;
    enc.setPassword("p\xC3\xA4ss word", log);
    const uint32_t check = 0xA1B2C3D4u;
    unsigned char block[12 + 26];
    ASSERT_TRUE(enc.createEncryptionHeader(check, block, log));
    std::string plain = "abcdefghijklmnopqrstuvwxyz";
    std::memcpy(block + 12, plain.data(), 26);
    // Continues from the key state the header left behind; resetting the keys in between would
    // make the data unreadable to a decoder that runs straight through.
    enc.encryptBytes(block + 12, 26);

    // Our own decoder gets everything back.
    PwdProtect dec;
    dec.setPassword("p\xC3\xA4ss word", log);
    dec.initKeys();
    unsigned char copy[sizeof block];
    std::memcpy(copy, block, sizeof block);
    dec.decryptBytes(copy, sizeof copy);
    // The header ends with the top 16 bits of the check value, low byte first: 0xA1B2C3D4 gives
    // B2, then A1.
    EXPECT_EQ(copy[10], 0xB2);
    EXPECT_EQ(copy[11], 0xA1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy + 12), 26), plain);

    // python3's zipfile decrypter as the independent reading.
    std::string hex;
    char two[3];
    for (unsigned char c : block) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    std::string out =
        testhelp::runPython("import zipfile\n"
                            "data = bytes.fromhex('" +
                            hex +
                            "')\n"
                            "d = zipfile._ZipDecrypter('p\\u00e4ss word'.encode('utf-8'))\n"
                            "plain = d(data)\n"
                            "print(plain[10:12].hex(), plain[12:].decode())\n");
    EXPECT_EQ(out, "b2a1 abcdefghijklmnopqrstuvwxyz\n");
}

TEST(PwdProtect, HeadersDifferButDecryptAlike) {
    LogNull log;
    PwdProtect a;
    a.setPassword("pw", log);
    unsigned char h1[12], h2[12];
    ASSERT_TRUE(a.createEncryptionHeader(0x11223344u, h1, log));
    // The second header also decrypts from freshly initialised keys below, so creating a header
    // must restart the key state rather than continue from the first.
    ASSERT_TRUE(a.createEncryptionHeader(0x11223344u, h2, log));
    EXPECT_NE(std::memcmp(h1, h2, 12), 0); // fresh random bytes each time
    for (unsigned char* h : {h1, h2}) {
        PwdProtect d;
        d.setPassword("pw", log);
        d.initKeys();
        d.decryptBytes(h, 12);
        EXPECT_EQ(h[10], 0x22);
        EXPECT_EQ(h[11], 0x11);
    }
    // A wrong password does not give the check byte back (for this header).
    PwdProtect wrong;
    wrong.setPassword("px", log);
    ASSERT_TRUE(a.createEncryptionHeader(0x11223344u, h1, log));
    wrong.initKeys();
    unsigned char trial[12];
    // Works on a copy, because decryption overwrites its input and h1 is still needed for the
    // right password.
    std::memcpy(trial, h1, 12);
    wrong.decryptBytes(trial, 12);
    PwdProtect right;
    right.setPassword("pw", log);
    right.initKeys();
    right.decryptBytes(h1, 12);
    EXPECT_EQ(h1[11], 0x11);
    // Compares all 12 bytes, since a single byte can match by chance under a wrong password, about
    // once in 256.
    EXPECT_NE(std::memcmp(trial, h1, 12), 0);
}
