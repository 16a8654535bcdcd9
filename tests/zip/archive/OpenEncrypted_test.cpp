// Opening traditionally encrypted archives (made by Info-ZIP zip -P): from
// memory the DecryptPassword is tested against the first entry's header at
// once; from a file the archive opens and the entries decide later.
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

std::string logText(ClsZip2& z) {
    StringBuffer t;
    z.log().getText(t);
    return t.getString();
}

TEST(OpenEncrypted, MemoryChecksThePasswordFileDefersIt) {
    TempDir dir;
    const std::string zip = dir.path() + "/p.zip";
    ASSERT_TRUE(writeFile(dir.path() + "/a.txt", textData(3000)));
    // One archive with a data descriptor (streamed), one without.
    for (const char* how :
         {"zip -q -P right p.zip a.txt", "zip -q -P right - a.txt | cat > p.zip"}) {
        SCOPED_TRACE(how);
        // One header in 256 lets a wrong password through its check byte:
        // make the archive again until python3's zipfile refuses both.
        bool refused = false;
        for (int tries = 0; tries < 20 && !refused; ++tries) {
            std::remove(zip.c_str());
            ASSERT_EQ(0, shellStatus("cd " + quote(dir.path()) + " && " + how));
            refused = runPy("import zipfile\nz = zipfile.ZipFile('" + zip +
                            "')\nn = 0\n"
                            "for pw in (b'wrong', b'x'):\n"
                            "    try: z.open('a.txt', pwd=pw)\n"
                            "    except RuntimeError: n += 1\n"
                            "print(n)\n") == "2\n";
        }
        ASSERT_TRUE(refused);
        const std::string bytes = readAll(zip);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        struct Case {
            const char* password;
            bool opens;
        } cases[] = {{"right", true}, {"wrong", false}, {"x", false}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.password);
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            XString pw;
            pw.setFromUtf8(c.password);
            z.put_DecryptPassword(pw);
            z.log().clear();
            EXPECT_EQ(c.opens, z.openFromBytes(p, bytes.size(), z.log())) << logText(z);
            const std::string log = logText(z);
            EXPECT_NE(std::string::npos, log.find("This zip is password protected.")) << log;
            EXPECT_EQ(!c.opens, log.find("Password is incorrect. (1B)") != std::string::npos)
                << log;
            EXPECT_EQ(c.opens ? 1 : 0, z.get_NumEntries());
            EXPECT_EQ(c.opens, z.m_passwordProtect);
            // From the file the archive opens whatever the password.
            XString path;
            path.setFromUtf8(zip.c_str());
            ZipDn fromFile;
            fromFile.zip()->put_DecryptPassword(pw);
            EXPECT_TRUE(fromFile.OpenZip(path, nullptr));
            EXPECT_NE(std::string::npos,
                      logText(*fromFile.zip()).find("This zip is password protected.."));
        }
    }
}

} // namespace
