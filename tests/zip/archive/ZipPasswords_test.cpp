// The bytes zip passwords are used as: WinZip AES takes UTF-8 whatever the
// system's code pages (7z, which reads AES passwords as UTF-8, is the judge),
// the traditional encryption the archive's code page (Info-ZIP zip -P with
// the bytes given, and python3's zipfile, are the judges), and a password
// that code page cannot hold fails the operation with a log line instead of
// being used changed.
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/ScopedCodePages.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

struct pwX {
    explicit pwX(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

std::string pwLog(ClsZip2& z) {
    XString t;
    z.LastErrorText(t, false);
    return t.getUtf8();
}

// Writes dir/a.txt into a new archive with the settings applied by `set`.
bool writeEncrypted(const TempDir& dir, const std::string& zip, void (*set)(ClsZip2&),
                    const std::string& password, std::string& log) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    EXPECT_TRUE(z.NewZip(pwX(zip)));
    set(z);
    z.put_EncryptPassword(pwX(password));
    EXPECT_TRUE(z.AppendOneFileOrDir(pwX(dir.file("a.txt")), false));
    const bool ok = z.WriteZipAndClose(nullptr);
    log = pwLog(z);
    return ok;
}

// What our reader extracts of a.txt with the password, or "" with the log.
std::string extractWith(const TempDir& dir, const std::string& zip, const std::string& password,
                        std::string& log) {
    runCommand("rm -rf " + quote(dir.file("out")));
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    z.put_DecryptPassword(pwX(password));
    if (!dn.OpenZip(pwX(zip), nullptr)) {
        log = pwLog(z);
        return "";
    }
    // A wrong password shows as a missing or different file and in the log.
    (void)dn.Unzip(pwX(dir.file("out")), nullptr);
    log = pwLog(z);
    return readAll(dir.file("out/a.txt"));
}

const char kAesPassword[] =
    "P\xc3\xa4ssw\xc3\xb6rd-\xe2\x82\xac-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80";

} // namespace

TEST(ZipPasswords, AesPasswordsAreUtf8WhateverTheCodePage) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a.txt"), textData(5000)));
    for (int32_t ansi : {1252, 65001}) {
        SCOPED_TRACE(ansi);
        testhelp::ScopedCodePages pages(ansi, ansi == 65001 ? 65001 : 437);
        const std::string zip = dir.file("aes" + std::to_string(ansi) + ".zip");
        std::string log;
        ASSERT_TRUE(writeEncrypted(
            dir, zip,
            [](ClsZip2& z) {
                z.m_encryption = 4;
                z.m_encryptKeyLength = 256;
            },
            kAesPassword, log))
            << log;
        EXPECT_EQ(
            shellStatus("7z t -p" + quote(kAesPassword) + " " + quote(zip) + " >/dev/null 2>&1"),
            0);
        EXPECT_EQ(extractWith(dir, zip, kAesPassword, log), textData(5000)) << log;
    }
}

TEST(ZipPasswords, TraditionalPasswordsTakeTheArchiveCodePage) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a.txt"), textData(3000)));
    struct Case {
        int32_t oem;
        std::string password;
        std::string bytes; // what zip -P and python3 are given
    } cases[] = {
        {65001,
         "Gr\xc3\xbc\xc3\x9f"
         "e-\xe6\x97\xa5\xe6\x9c\xac",
         "Gr\xc3\xbc\xc3\x9f"
         "e-\xe6\x97\xa5\xe6\x9c\xac"},
        {437,
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         "Gr\x81\xe1"
         "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oem);
        testhelp::ScopedCodePages pages(c.oem == 65001 ? 65001 : 1252, c.oem);
        // Ours, read by python3 with the code-page bytes.
        const std::string ours = dir.file("ours" + std::to_string(c.oem) + ".zip");
        std::string log;
        ASSERT_TRUE(writeEncrypted(
            dir, ours, [](ClsZip2& z) { z.m_passwordProtect = true; }, c.password, log))
            << log;
        std::string hex;
        for (unsigned char ch : c.bytes) {
            static const char* d = "0123456789abcdef";
            hex += d[ch >> 4];
            hex += d[ch & 15];
        }
        EXPECT_EQ(runPy("import zipfile\nz = zipfile.ZipFile('" + ours +
                        "')\nprint(z.read('a.txt', pwd=bytes.fromhex('" + hex + "')) == open('" +
                        dir.file("a.txt") + "', 'rb').read())\n"),
                  "True\n");
        // Info-ZIP's, given those bytes, read by ours.
        const std::string theirs = dir.file("theirs" + std::to_string(c.oem) + ".zip");
        ASSERT_EQ(shellStatus("cd " + quote(dir.path()) + " && zip -q -P \"$(printf '%b' '" +
                              [&] {
                                  std::string esc;
                                  for (unsigned char ch : c.bytes) {
                                      char b[8];
                                      std::snprintf(b, sizeof b, "\\0%03o", ch);
                                      esc += b;
                                  }
                                  return esc;
                              }() +
                              "')\" " + quote(theirs) + " a.txt"),
                  0);
        EXPECT_EQ(extractWith(dir, theirs, c.password, log), textData(3000)) << log;
    }
    // A password 437 cannot hold is refused, never used with characters lost.
    testhelp::ScopedCodePages western(1252, 437);
    std::string log;
    EXPECT_FALSE(writeEncrypted(
        dir, dir.file("lost.zip"), [](ClsZip2& z) { z.m_passwordProtect = true; },
        "\xe6\x97\xa5\xe6\x9c\xac", log));
    EXPECT_NE(log.find("The password has a character the code page of its encryption lacks."),
              std::string::npos)
        << log;
    EXPECT_EQ(extractWith(dir, dir.file("theirs437.zip"), "\xe6\x97\xa5\xe6\x9c\xac", log), "");
    EXPECT_NE(log.find("The password has a character the code page of its encryption lacks."),
              std::string::npos)
        << log;
}
