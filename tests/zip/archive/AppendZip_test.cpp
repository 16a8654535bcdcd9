// AppendZip carries another archive's entries over as they are stored (the
// compressed bytes unchanged, python3 reading both archives is the judge),
// decodes only what must be (encrypted entries, with the password), and
// fails, adding nothing, when an entry cannot be carried over.
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/zip/archive/ArchiveTestArgs.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::ziptest;

namespace {
namespace appendzip {

// name, method, CRC and the stored (compressed) bytes' hash of every entry.
std::string storedForm(const std::string& zip) {
    return runPy("import zipfile, hashlib\n"
                 "z = zipfile.ZipFile('" +
                 zip +
                 "')\n"
                 "f = open('" +
                 zip +
                 "', 'rb')\n"
                 "for i in z.infolist():\n"
                 "    f.seek(i.header_offset)\n"
                 "    h = f.read(30)\n"
                 "    f.seek(i.header_offset + 30 + int.from_bytes(h[26:28], 'little') +\n"
                 "           int.from_bytes(h[28:30], 'little'))\n"
                 "    raw = f.read(i.compress_size)\n"
                 "    print(i.filename, i.compress_type, hex(i.CRC), i.compress_size,\n"
                 "          hashlib.sha1(raw).hexdigest())\n");
}

// name and content hash of every file, as python3 reads them.
std::string contents(const std::string& zip, const std::string& pw = "") {
    return runPy("import zipfile, hashlib\n"
                 "z = zipfile.ZipFile('" +
                 zip + "')\n" + (pw.empty() ? "" : "z.setpassword(b'" + pw + "')\n") +
                 "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                 "    print(i.filename, hashlib.sha1(z.read(i)).hexdigest())\n");
}

} // namespace appendzip
} // namespace

TEST(AppendZip, EntriesGoOverAsTheyAreStored) {
    using namespace appendzip;
    TempDir dir;
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    runCommand("mkdir -p " + dir.file("src/sub"));
    ASSERT_TRUE(writeFile(dir.file("src/text.txt"), textData(200000)));
    ASSERT_TRUE(writeFile(dir.file("src/random.bin"), randomData(700000)));
    ASSERT_TRUE(writeFile(dir.file("src/sub/empty"), ""));
    // Deflated at level 1, stored (-0 for one name), a directory and an empty
    // file: forms our writer would not choose itself.
    ASSERT_EQ(shellStatus(cd + "zip -q -1 -r other.zip src -x src/random.bin && "
                               "zip -q -0 other.zip src/random.bin"),
              0);
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(arg(dir.file("joined.zip"))));
    z.AppendNew(arg("first.txt"));
    ASSERT_TRUE(z.AppendZip(arg(dir.file("other.zip")))) << logOf(z);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << logOf(z);
    EXPECT_EQ(shellStatus("unzip -tqq " + dir.file("joined.zip")), 0);
    EXPECT_EQ(shellStatus("7z t " + dir.file("joined.zip") + " >/dev/null"), 0);
    // Every entry of the other archive, byte for byte as it was stored.
    const std::string theirs = storedForm(dir.file("other.zip"));
    const std::string ours = storedForm(dir.file("joined.zip"));
    ASSERT_FALSE(theirs.empty());
    EXPECT_NE(ours.find(theirs), std::string::npos) << ours << "\n---\n" << theirs;
}

TEST(AppendZip, EncryptedEntriesNeedThePasswordOrNothingIsAdded) {
    using namespace appendzip;
    TempDir dir;
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    ASSERT_TRUE(writeFile(dir.file("a.txt"), textData(30000)));
    ASSERT_TRUE(writeFile(dir.file("b.bin"), randomData(5000)));
    ASSERT_EQ(shellStatus(cd + "zip -q -P secret trad.zip a.txt b.bin"), 0);
    ASSERT_EQ(shellStatus(cd + "7z a -bd -tzip -mem=AES256 -psecret aes.zip a.txt b.bin "
                               ">/dev/null"),
              0);
    ASSERT_EQ(shellStatus(cd + "zip -q plain.zip a.txt b.bin"), 0);
    {
        // Our own scheme, whose password check sits in the archive comment.
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(arg(dir.file("own.zip"))));
        z.m_encryption = 2;
        z.m_encryptKeyLength = 256;
        z.put_EncryptPassword(arg("secret"));
        EXPECT_TRUE(z.AppendOneFileOrDir(arg(dir.file("a.txt")), false));
        EXPECT_TRUE(z.AppendOneFileOrDir(arg(dir.file("b.bin")), false));
        ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << logOf(z);
    }
    const std::string expected = contents(dir.file("plain.zip"));
    for (const char* source : {"trad.zip", "aes.zip", "own.zip"}) {
        SCOPED_TRACE(source);
        // Without the password (and with a wrong one): false, no entry taken,
        // and the archive written afterwards holds only what it had.
        for (const char* pw : {"", "wrong"}) {
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            const std::string out = dir.file(std::string("without-") + source);
            ASSERT_TRUE(z.NewZip(arg(out)));
            z.put_DecryptPassword(arg(pw));
            z.AppendNew(arg("first.txt"));
            EXPECT_FALSE(z.AppendZip(arg(dir.file(source)))) << pw;
            // Our own scheme is refused by its comment's check at the open.
            EXPECT_NE(logOf(z).find(std::string(source) == "own.zip"
                                        ? "Invalid password"
                                        : "does not open with DecryptPassword"),
                      std::string::npos)
                << logOf(z);
            EXPECT_EQ(z.get_NumEntries(), 1);
            ASSERT_TRUE(z.WriteZipAndClose(nullptr));
            EXPECT_EQ(runPy("import zipfile\nprint(zipfile.ZipFile('" + out + "').namelist())"),
                      "['first.txt']\n");
        }
        // With it: every entry, readable by the tools without a password
        // (this archive does not encrypt), or encrypted anew when it does.
        for (bool encryptTarget : {false, true}) {
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            const std::string out =
                dir.file(std::string(encryptTarget ? "enc-" : "with-") + source);
            ASSERT_TRUE(z.NewZip(arg(out)));
            z.put_DecryptPassword(arg("secret"));
            ASSERT_TRUE(z.AppendZip(arg(dir.file(source)))) << logOf(z);
            EXPECT_EQ(z.get_NumEntries(), 2);
            if (encryptTarget) {
                z.m_passwordProtect = true;
                z.put_EncryptPassword(arg("other"));
            }
            ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << logOf(z);
            EXPECT_EQ(contents(out, encryptTarget ? "other" : ""), expected);
        }
    }
}

TEST(AppendZip, ADamagedSourceIsRefused) {
    using namespace appendzip;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a.txt"), textData(3000)));
    ASSERT_TRUE(writeFile(dir.file("b.txt"), textData(4000)));
    ASSERT_EQ(shellStatus("cd " + quote(dir.path()) + " && zip -q d.zip a.txt b.txt"), 0);
    // The second entry's central signature is damaged: the end record counts
    // one entry more than the directory gives.
    runPy("import zipfile\nz = zipfile.ZipFile('" + dir.file("d.zip") +
          "')\ndata = bytearray(open('" + dir.file("d.zip") +
          "', 'rb').read())\ncd = data.rfind(b'PK\\x01\\x02')\ndata[cd] = 0\nopen('" +
          dir.file("d.zip") + "', 'wb').write(data)\n");
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(arg(dir.file("out.zip"))));
    EXPECT_FALSE(z.AppendZip(arg(dir.file("d.zip"))));
    EXPECT_NE(logOf(z).find("damaged"), std::string::npos) << logOf(z);
    EXPECT_EQ(z.get_NumEntries(), 0);
}

// Entries whose bytes were damaged after they were stored go over with the
// CRC they were stored with: the copy must not hide the damage behind a CRC
// made from the damaged bytes.
TEST(AppendZip, DamagedDataKeepsItsStoredCrc) {
    using namespace appendzip;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("s.bin"), randomData(100000)));
    ASSERT_TRUE(writeFile(dir.file("d.txt"), textData(100000)));
    ASSERT_EQ(shellStatus("cd " + quote(dir.path()) +
                          " && zip -q -0 bad.zip s.bin && zip -q -6 "
                          "bad.zip d.txt"),
              0);
    // One byte in the middle of each entry's data flipped.
    runPy("import zipfile\nz = zipfile.ZipFile('" + dir.file("bad.zip") +
          "')\ndata = bytearray(open('" + dir.file("bad.zip") +
          "', 'rb').read())\nfor i in z.infolist():\n"
          "    h = i.header_offset\n"
          "    at = h + 30 + int.from_bytes(data[h+26:h+28], 'little') + "
          "int.from_bytes(data[h+28:h+30], 'little') + i.compress_size // 2\n"
          "    data[at] ^= 0xFF\n"
          "open('" +
          dir.file("bad.zip") + "', 'wb').write(data)\n");
    ASSERT_NE(shellStatus("unzip -tqq " + dir.file("bad.zip") + " >/dev/null 2>&1"), 0);
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(arg(dir.file("copy.zip"))));
    ASSERT_TRUE(z.AppendZip(arg(dir.file("bad.zip")))) << logOf(z);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << logOf(z);
    EXPECT_EQ(storedForm(dir.file("copy.zip")), storedForm(dir.file("bad.zip")));
    EXPECT_NE(shellStatus("unzip -tqq " + dir.file("copy.zip") + " >/dev/null 2>&1"), 0);
}

// An entry past 4 GiB goes over without being inflated into memory (the
// peak is measured by bench_appendzip); the result keeps its Zip64 size.
TEST(AppendZip, EntryOverFourGiBOptIn) {
    using namespace appendzip;
    if (std::getenv("TS_LONG_TESTS") == nullptr) GTEST_SKIP() << "set TS_LONG_TESTS=1";
    TempDir dir;
    const uint64_t size = (4ull << 30) + (600ull << 20);
    ASSERT_EQ(shellStatus("truncate -s " + std::to_string(size) + " " + dir.file("big")), 0);
    ASSERT_EQ(shellStatus("cd " + quote(dir.path()) + " && zip -q -1 big.zip big"), 0);
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(arg(dir.file("out.zip"))));
    ASSERT_TRUE(z.AppendZip(arg(dir.file("big.zip")))) << logOf(z);
    EXPECT_EQ(z.get_NumEntries(), 1);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << logOf(z);
    EXPECT_EQ(runPy("import zipfile\nprint(zipfile.ZipFile('" + dir.file("out.zip") +
                    "').infolist()[0].file_size)"),
              std::to_string(size) + "\n");
    EXPECT_EQ(storedForm(dir.file("out.zip")), storedForm(dir.file("big.zip")));
    EXPECT_EQ(shellStatus("unzip -tqq " + dir.file("out.zip")), 0);
}
