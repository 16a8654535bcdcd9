// VerifyPassword against archives of Info-ZIP zip -P, 7z (WinZip AES-256)
// and our own writer: the right password reads 1, a wrong one 0, also a
// wrong one that passes the traditional header's check byte (found with
// python3's zipfile, refused by unzip -t).
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/zip/archive/ArchiveTestArgs.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::ziptest;

namespace {
namespace verifypw {

// Our own archive of a.txt and b.txt with the settings `set` makes.
bool writeOurs(const TempDir& dir, const std::string& zip,
               const std::function<void(ClsZip2&)>& set) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    EXPECT_TRUE(z.NewZip(arg(zip)));
    set(z);
    z.put_EncryptPassword(arg("right"));
    EXPECT_TRUE(z.AppendOneFileOrDir(arg(dir.file("a.txt")), false));
    EXPECT_TRUE(z.AppendOneFileOrDir(arg(dir.file("b.txt")), false));
    return z.WriteZipAndClose(nullptr);
}

// A password other than "right" whose traditional header check byte the
// first entry of the archive accepts.
std::string passesCheckByte(const std::string& zip) {
    std::string pw = runPy("import zipfile\n"
                           "z = zipfile.ZipFile('" +
                           zip +
                           "')\n"
                           "i = z.infolist()[0]\n"
                           "f = open('" +
                           zip +
                           "', 'rb')\n"
                           "f.seek(i.header_offset)\n"
                           "h = f.read(30)\n"
                           "f.seek(i.header_offset + 30 + int.from_bytes(h[26:28], 'little') +\n"
                           "       int.from_bytes(h[28:30], 'little'))\n"
                           "enc = f.read(12)\n"
                           "check = (i._raw_time >> 8) if i.flag_bits & 8 else (i.CRC >> 24)\n"
                           "for k in range(200000):\n"
                           "    pw = b'wrong%d' % k\n"
                           "    if zipfile._ZipDecrypter(pw)(enc)[11] == check & 0xff:\n"
                           "        print(pw.decode())\n"
                           "        break\n");
    while (!pw.empty() && pw.back() == '\n')
        pw.pop_back();
    return pw;
}

int verify(const std::string& zip, const std::string& password, std::string& log) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    z.put_DecryptPassword(arg(password));
    // An open the password stops shows as a failed check below.
    (void)dn.OpenZip(arg(zip), nullptr);
    const int result = dn.VerifyPassword() ? 1 : 0;
    log = logOf(z);
    return result;
}

} // namespace verifypw
} // namespace

TEST(VerifyPassword, RightAndWrongPasswordsOnArchivesOfEveryMaker) {
    using namespace verifypw;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a.txt"), textData(20000)));
    ASSERT_TRUE(writeFile(dir.file("b.txt"), textData(300)));
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    ASSERT_EQ(shellStatus(cd + "zip -q -P right zipP.zip a.txt b.txt"), 0);
    ASSERT_EQ(shellStatus(cd + "7z a -bd -tzip -mem=AES256 -pright aes7z.zip a.txt b.txt "
                               ">/dev/null"),
              0);
    ASSERT_EQ(shellStatus(cd + "zip -q plain.zip a.txt b.txt"), 0);
    ASSERT_TRUE(
        writeOurs(dir, dir.file("oursTrad.zip"), [](ClsZip2& z) { z.m_passwordProtect = true; }));
    ASSERT_TRUE(writeOurs(dir, dir.file("oursAes.zip"), [](ClsZip2& z) {
        z.m_encryption = 4;
        z.m_encryptKeyLength = 128;
    }));
    ASSERT_TRUE(writeOurs(dir, dir.file("oursOwn.zip"), [](ClsZip2& z) {
        z.m_encryption = 2;
        z.m_encryptKeyLength = 256;
    }));
    const std::string sneaky = passesCheckByte(dir.file("zipP.zip"));
    ASSERT_FALSE(sneaky.empty());
    // The oracle agrees that it is wrong.
    EXPECT_NE(shellStatus("unzip -tqq -P " + sneaky + " " + dir.file("zipP.zip") + " 2>/dev/null"),
              0);

    struct Case {
        const char* archive;
        std::string password;
        int expected;
    } cases[] = {
        {"zipP.zip", "right", 1},
        {"zipP.zip", "wrong", 0},
        {"zipP.zip", "", 0},
        {"zipP.zip", sneaky, 0},
        {"aes7z.zip", "right", 1},
        {"aes7z.zip", "wrong", 0},
        {"oursTrad.zip", "right", 1},
        {"oursTrad.zip", "Right", 0},
        {"oursAes.zip", "right", 1},
        {"oursAes.zip", "wrong", 0},
        {"oursOwn.zip", "right", 1},
        {"oursOwn.zip", "wrong", 0},
        // Nothing encrypted: any password does.
        {"plain.zip", "anything", 1},
        // No archive: nothing to say yes about.
        {"missing.zip", "right", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " / " + c.password);
        std::string log;
        EXPECT_EQ(verify(dir.file(c.archive), c.password, log), c.expected) << log;
        // The password that fools the check byte is caught by the data.
        if (c.password == sneaky) {
            EXPECT_NE(log.find("DecodeToConfirm"), std::string::npos) << log;
        }
    }
}
