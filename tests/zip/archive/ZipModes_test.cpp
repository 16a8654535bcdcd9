// Unix modes through zip: entries added from the disk carry their mode
// (zipinfo shows it, unzip restores it), and extraction gives entries made
// on Unix their permission bits back within the umask, never set-user-ID,
// set-group-ID or sticky; entries without a mode keep the DOS rules. Names
// and comments past 65,535 bytes are refused instead of written cut.
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/ScopedCodePages.h"
#include "tests/zip/archive/ArchiveTestArgs.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::ziptest;

namespace {
namespace zipmodes {

unsigned modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for a scope.
struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

} // namespace zipmodes
} // namespace

TEST(ZipModes, FilesFromTheDiskKeepTheirModesThroughUnzip) {
    using namespace zipmodes;
    TempDir dir;
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    runCommand(cd + "mkdir -p src/private && echo t > src/tool && echo k > src/key && "
                    "echo r > src/readme.txt && echo p > src/private/p && chmod 755 src/tool && "
                    "chmod 600 src/key && chmod 644 src/readme.txt && chmod 700 src/private");
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(arg(dir.file("ours.zip"))));
    ASSERT_TRUE(z.AppendFiles(arg(dir.file("src/*")), true, nullptr)) << logOf(z);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << logOf(z);
    const std::string listing = runCommand("zipinfo " + dir.file("ours.zip"));
    EXPECT_NE(listing.find("-rwxr-xr-x  4.5 unx"), std::string::npos) << listing;
    EXPECT_NE(listing.find("-rw-------  4.5 unx"), std::string::npos) << listing;
    EXPECT_NE(listing.find("drwx------  4.5 unx"), std::string::npos) << listing;
    ASSERT_EQ(shellStatus(cd + "mkdir un && cd un && unzip -qq ../ours.zip"), 0);
    EXPECT_EQ(modeOf(dir.file("un/tool")), 0755u);
    EXPECT_EQ(modeOf(dir.file("un/key")), 0600u);
    EXPECT_EQ(modeOf(dir.file("un/readme.txt")), 0644u);
    EXPECT_EQ(modeOf(dir.file("un/private")), 0700u);
    // Our own extraction brings them back as well.
    ZipDn back;
    ASSERT_TRUE(back.OpenZip(arg(dir.file("ours.zip")), nullptr));
    EXPECT_EQ(back.Unzip(arg(dir.file("back")), nullptr), 4) << logOf(*back.zip());
    EXPECT_EQ(modeOf(dir.file("back/tool")), 0755u);
    EXPECT_EQ(modeOf(dir.file("back/key")), 0600u);
    EXPECT_EQ(modeOf(dir.file("back/private")), 0700u);
}

// Under a C locale (code page 437) a name beyond ASCII is still written as
// UTF-8 with flag bit 11, and the entry is marked as made on Unix with its
// mode, so unzip, 7z and bsdtar all give a script its execute bits back
// under its own name. unzip and 7z do so in a C locale too; bsdtar writes
// such names only in a UTF-8 locale.
TEST(ZipModes, ModesGoWithNamesInEveryCodePage) {
    using namespace zipmodes;
    testhelp::ScopedCodePages pages(1252, 437);
    TempDir dir;
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    runCommand(cd + "mkdir src && echo run > 'src/Gr\xc3\xbc\xc3\x9f" +
               "e.sh' && echo text > src/plain.txt && chmod 755 src/*.sh && " +
               "chmod 640 src/plain.txt");
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(arg(dir.file("c.zip"))));
    ASSERT_TRUE(z.AppendFiles(arg(dir.file("src/*")), false, nullptr)) << logOf(z);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << logOf(z);
    // python3: the name in UTF-8 (flag 11), both entries made on Unix.
    EXPECT_EQ(runPy("import zipfile\nfor i in sorted(zipfile.ZipFile('" + dir.file("c.zip") +
                    "').infolist(), key=lambda i: i.filename):\n"
                    "    print(i.filename, i.flag_bits & 0x800, i.create_system, "
                    "oct(i.external_attr >> 16))\n"),
              "Gr\xc3\xbc\xc3\x9f"
              "e.sh 2048 3 0o100755\nplain.txt 0 3 0o100640\n");
    const std::string expected = "640 ./plain.txt\n755 ./Gr\xc3\xbc\xc3\x9f"
                                 "e.sh\n";
    Umask mask(022);
    for (const std::string tool :
         {"LC_ALL=C unzip -q", "LC_ALL=C 7z x -bd", "LC_ALL=C.UTF-8 bsdtar -xf"}) {
        SCOPED_TRACE(tool);
        const std::string out = "out-" + tool.substr(tool.find(' ') + 1, 2);
        EXPECT_EQ(runCommand(cd + "mkdir " + out + " && cd " + out + " && " + tool +
                             " ../c.zip >/dev/null 2>&1; LC_ALL=C find . -type f -printf "
                             "'%m %p\\n' | LC_ALL=C sort"),
                  expected);
    }
}

TEST(ZipModes, ExtractionRestoresPermissionBitsWithinTheUmask) {
    using namespace zipmodes;
    TempDir dir;
    const std::string zip = dir.file("m.zip");
    // create_system 3 (Unix) with a mode, and two DOS entries: read-only and
    // plain.
    runPy("import zipfile\n"
          "with zipfile.ZipFile('" +
          zip +
          "', 'w') as z:\n"
          "    for name, mode, system, dos in (('locked/', 0o40500, 3, 0x10),\n"
          "                                    ('locked/in.txt', 0o100600, 3, 0),\n"
          "                                    ('suid', 0o104755, 3, 0),\n"
          "                                    ('open', 0o100777, 3, 0),\n"
          "                                    ('sticky/', 0o41777, 3, 0x10),\n"
          "                                    ('dosro.txt', 0, 0, 0x01),\n"
          "                                    ('dos.txt', 0, 0, 0x20)):\n"
          "        i = zipfile.ZipInfo(name)\n"
          "        i.create_system = system\n"
          "        i.external_attr = (mode << 16) | dos\n"
          "        z.writestr(i, b'' if name.endswith('/') else b'1')\n");
    Umask mask(027);
    for (bool single : {false, true}) {
        SCOPED_TRACE(single ? "one entry at a time" : "whole archive");
        const std::string out = dir.file(single ? "single" : "all");
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(dn.OpenZip(arg(zip), nullptr));
        if (single) {
            // Last entry first: a directory's mode is set as it is
            // extracted, so its contents come before it.
            for (int i = z.get_NumEntries() - 1; i >= 0; --i)
                EXPECT_TRUE(z.entryAt(i)->extractOne(arg(out), nullptr, false)) << logOf(z);
        } else {
            EXPECT_EQ(dn.Unzip(arg(out), nullptr), 5) << logOf(z); // files
        }
        EXPECT_EQ(modeOf(out + "/locked"), 0500u);
        EXPECT_EQ(modeOf(out + "/locked/in.txt"), 0600u);
        EXPECT_EQ(modeOf(out + "/suid"), 0750u);
        EXPECT_EQ(modeOf(out + "/open"), 0750u);
        EXPECT_EQ(modeOf(out + "/sticky"), 0750u);
        // Without a mode: as created, write permission taken for read-only.
        EXPECT_EQ(modeOf(out + "/dos.txt"), 0640u);
        EXPECT_EQ(modeOf(out + "/dosro.txt") & 0222u, 0u);
        runCommand("chmod -R u+w " + quote(out));
    }
}

TEST(ZipModes, NamesAndCommentsPastSixteenBitsAreRefused) {
    using namespace zipmodes;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a.txt"), "a"));
    const std::string longName(70000, 'n');
    struct Case {
        const char* label;
        std::string entryName;
        std::string archiveComment;
        const char* logged;
    } cases[] = {
        {"name", longName, "", "entry name is longer than a zip record can hold"},
        {"comment", "x.txt", std::string(65536, 'c'), "archive comment is longer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string zip = dir.file(std::string(c.label) + ".zip");
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(arg(zip)));
        EXPECT_TRUE(z.AppendOneFileOrDir(arg(dir.file("a.txt")), false));
        ASSERT_NE(z.AppendNew(arg(c.entryName)), nullptr);
        z.put_Comment(arg(c.archiveComment));
        EXPECT_FALSE(z.WriteZip(nullptr));
        EXPECT_NE(logOf(z).find(c.logged), std::string::npos) << logOf(z);
        EXPECT_FALSE(testhelp::pathExists(zip));
    }
    // At the limit both are written, and the tools read them.
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    const std::string zip = dir.file("limit.zip");
    ASSERT_TRUE(z.NewZip(arg(zip)));
    ASSERT_NE(z.AppendNew(arg(std::string(255, 'n'))), nullptr);
    z.put_Comment(arg(std::string(65535, 'c')));
    ASSERT_TRUE(z.WriteZip(nullptr)) << logOf(z);
    EXPECT_EQ(runPy("import zipfile\nprint(len(zipfile.ZipFile('" + zip + "').comment))"),
              "65535\n");
}
