// The zip reader over archives made by Info-ZIP zip, 7z and python3, each
// listing compared field by field with python3's zipfile; and the reader's
// handling of damaged and hostile records.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/format/ZipEndOfDir.h"
#include "zip/handles/ZipDn.h"
#include "zip/read/ZipWalk.h"
#include "zip/read/ZipWalkEntry.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::readAll;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;

namespace {

const std::string kOracle = std::string(TS_SOURCE_DIR) + "/tests/zip/read/zip_oracle.py";

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Our listing in the oracle's line format.
std::string ourListing(ClsZip2& z) {
    std::ostringstream out;
    StringBuffer name, comment;
    for (int32_t i = 0; i < z.get_NumEntries(); ++i) {
        ClsZipEntry2* e = z.entryAt(i);
        const ZipWalkEntry* w = e->walkEntry();
        if (w == nullptr) return "not a mapped entry";
        e->getFileName(name);
        e->getComment(comment);
        out << hex(name.getString()) << '\t' << w->m_central.m_flags << '\t'
            << int(e->getCompressionMethod()) << '\t' << w->m_central.m_dosDate << '\t'
            << w->m_central.m_dosTime << '\t' << e->getCrc() << '\t' << e->getCompressedSize()
            << '\t' << e->getUncompressedSize() << '\t' << w->m_central.m_externalAttributes << '\t'
            << hex(comment.getString()) << '\t' << (e->isDirectory() ? 1 : 0) << '\n';
    }
    return out.str();
}

std::string logText(ClsZip2& z) {
    StringBuffer t;
    z.log().getText(t);
    return t.getString();
}

int32_t codePageFor(const std::string& enc) {
    return enc == "cp850" ? 850 : 437;
}

class ZipReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        std::istringstream made(runCommand("python3 '" + kOracle + "' make '" + dir->path() + "'"));
        std::string line;
        while (std::getline(made, line)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) archives[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
        archives.clear();
    }
    static std::string path(const std::string& name) { return dir->file(name); }

    static TempDir* dir;
    static std::map<std::string, std::string> archives;
};
TempDir* ZipReader::dir = nullptr;
std::map<std::string, std::string> ZipReader::archives;

TEST_F(ZipReader, ListingsEqualPythonsForArchivesOfEveryKind) {
    ASSERT_EQ(archives.size(), 16u) << "the oracle could not make the archives";
    // python3 lists every archive in one run.
    std::string cmd = "python3 '" + kOracle + "' list";
    for (const auto& [name, enc] : archives)
        cmd += " '" + path(name) + "' " + enc;
    std::map<std::string, std::string> theirs;
    std::istringstream in(runCommand(cmd));
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0)
            current = line.substr(3);
        else
            theirs[current] += line + "\n";
    }
    for (const auto& [name, enc] : archives) {
        SCOPED_TRACE(name);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.m_oemCodePage = codePageFor(enc);
        XString p;
        p.setFromUtf8(path(name).c_str());
        ASSERT_TRUE(dn.OpenZip(p, nullptr)) << logText(z);
        EXPECT_EQ(ourListing(z), theirs[path(name)]);
    }
}

TEST_F(ZipReader, ArchiveFactsBeyondTheListing) {
    struct Case {
        const char* name;
        int32_t entries;
        bool formatErrors;
        int32_t encryption;
        int32_t keyLength;
        bool passwordProtect;
        const char* comment;
    } cases[] = {
        {"stored.zip", 2, false, 0, 128, false, ""},
        {"streamed.zip", 2, true, 0, 128, false, ""}, // local sizes are 0, the descriptor's not
        {"aes.zip", 2, false, 4, 256, false, ""},
        {"traditional.zip", 1, false, 0, 128, true, ""},
        {"zip64.zip", 2, false, 0, 128, false, ""},
        {"empty.zip", 0, false, 0, 128, false, ""},
        {"comment.zip", 1, false, 0, 128, false, "archive comment here"},
        {"prefix512.zip", 2, false, 0, 128, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        XString p;
        p.setFromUtf8(path(c.name).c_str());
        ASSERT_TRUE(dn.OpenZip(p, nullptr));
        EXPECT_EQ(z.get_NumEntries(), c.entries);
        EXPECT_EQ(z.m_hasZipFormatErrors, c.formatErrors);
        EXPECT_EQ(z.m_encryption, c.encryption);
        EXPECT_EQ(z.m_encryptKeyLength, c.keyLength);
        EXPECT_EQ(z.m_passwordProtect, c.passwordProtect);
        XString comment;
        z.get_Comment(comment);
        std::string got = comment.getUtf8();
        while (!got.empty() && (got.back() == '\n' || got.back() == '\r'))
            got.pop_back();
        EXPECT_EQ(got, c.comment);
        EXPECT_EQ(static_cast<int32_t>(z.endRecord().m_totalEntries), c.entries);
    }
    // AES entries carry the real method in their 0x9901 field.
    ZipDn dn;
    XString p;
    p.setFromUtf8(path("aes.zip").c_str());
    ASSERT_TRUE(dn.OpenZip(p, nullptr));
    const ZipWalkEntry* w = dn.zip()->entryAt(0)->walkEntry();
    EXPECT_EQ(w->m_encryption, 4);
    EXPECT_EQ(w->m_aesMethod, 8);
    // A traditionally encrypted entry keeps its 12-byte header.
    XString t;
    t.setFromUtf8(path("traditional.zip").c_str());
    ASSERT_TRUE(dn.OpenZip(t, nullptr));
    ASSERT_NE(dn.zip()->entryAt(0)->walkEntry()->m_encryptionHeader, nullptr);
    EXPECT_EQ(dn.zip()->entryAt(0)->walkEntry()->m_encryptionHeader->getSize(), 12u);
}

TEST_F(ZipReader, EntryCountsAroundTheSixteenBitLimit) {
    // python3 writes the Zip64 end record only above 65,535 entries.
    runCommand("python3 -c \"import zipfile\nfor n in (65535, 65536):\n"
               "    with zipfile.ZipFile('" +
               path("count") +
               "%d.zip' % n, 'w') as z:\n"
               "        for i in range(n): z.writestr('%05x' % i, b'')\"");
    for (int n : {65535, 65536}) {
        SCOPED_TRACE(n);
        const std::string p = path("count" + std::to_string(n) + ".zip");
        ZipDn dn;
        XString x;
        x.setFromUtf8(p.c_str());
        ASSERT_TRUE(dn.OpenZip(x, nullptr));
        EXPECT_EQ(dn.zip()->get_NumEntries(), n);
        EXPECT_EQ(static_cast<int>(dn.zip()->endRecord().m_totalEntries), n);
        StringBuffer last;
        dn.zip()->entryAt(n - 1)->getFileName(last);
        char want[16];
        std::snprintf(want, sizeof want, "%05x", n - 1);
        EXPECT_STREQ(last.getString(), want);
    }
}

TEST_F(ZipReader, MemoryArchivesAndPrefixes) {
    const std::string bytes = readAll(path("prefix512.zip"));
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.openFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                z.log()));
    EXPECT_EQ(z.get_NumEntries(), 2);
    StringBuffer text;
    z.log().getText(text);
    // The stub in front of an archive whose offsets were not moved.
    EXPECT_NE(std::string(text.getString()).find("prefixBytes: 512"), std::string::npos)
        << text.getString();
    Logger lg;
    EXPECT_FALSE(z.openFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()), 0, lg));
    lg.getText(text);
    EXPECT_NE(std::string(text.getString()).find("Data length must be > 0"), std::string::npos);
    XString missing;
    missing.setFromUtf8(path("no-such.zip").c_str());
    EXPECT_FALSE(dn.OpenZip(missing, nullptr));
    z.log().getText(text);
    EXPECT_NE(std::string(text.getString()).find("Failed to open Zip file."), std::string::npos);
}

// One entry "a.txt" stored, with hand-made records, for damaging.
std::string tinyArchive(const std::string& localExtra = "",
                        const std::string& centralName = "a.txt",
                        const std::string& localName = "a.txt") {
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); };
    const std::string data = "hi";
    std::string local = le32(0x04034b50) + le16(10) + le16(0) + le16(0) + le16(0) + le16(0x21) +
                        le32(0xd8932aac) + le32(2) + le32(2) + le16(uint16_t(localName.size())) +
                        le16(uint16_t(localExtra.size())) + localName + localExtra + data;
    std::string central = le32(0x02014b50) + le16(20) + le16(10) + le16(0) + le16(0) + le16(0) +
                          le16(0x21) + le32(0xd8932aac) + le32(2) + le32(2) +
                          le16(uint16_t(centralName.size())) + le16(0) + le16(0) + le16(0) +
                          le16(0) + le32(0) + le32(0) + centralName;
    std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) +
                      le32(uint32_t(central.size())) + le32(uint32_t(local.size())) + le16(0);
    return local + central + end;
}

bool openBytes(const std::string& bytes, std::string* logText = nullptr,
               bool* readsWhole = nullptr) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    const bool ok = z.openFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), z.log());
    if (readsWhole) {
        DataBuffer data;
        *readsWhole =
            ok && z.get_NumEntries() == 1 &&
            z.entryAt(0)->inflateToMemory(data, nullptr, z.log()) &&
            std::string(reinterpret_cast<const char*>(data.getData()), data.getSize()) == "hi";
    }
    if (logText) {
        StringBuffer t;
        z.log().getText(t);
        *logText = t.getString();
    }
    return ok;
}

// python3's zipfile on the bytes: "hi" when it reads the one entry whole,
// else its refusal.
std::string pythonReads(const std::string& bytes) {
    TempDir dir;
    const std::string path = dir.file("t.zip");
    if (!tessaro::testhelp::writeAll(path, bytes)) return "not written";
    return tessaro::testhelp::runPython("import zipfile\n"
                                        "try:\n"
                                        "    z = zipfile.ZipFile('" +
                                        path +
                                        "')\n"
                                        "    print(z.read(z.infolist()[0]).decode())\n"
                                        "except Exception as e:\n"
                                        "    print(type(e).__name__)\n");
}

TEST(ZipReaderRecords, DamagedRecordsFailCleanly) {
    std::string log;
    ASSERT_TRUE(openBytes(tinyArchive(), &log)) << log;
    // A central name that is not the local header's: listed, as python3
    // lists it, and not read, as python3 refuses it.
    bool reads = true;
    EXPECT_TRUE(openBytes(tinyArchive("", "zz.txt"), &log, &reads)) << log;
    EXPECT_FALSE(reads);
    EXPECT_EQ(pythonReads(tinyArchive("", "zz.txt")), "BadZipFile\n");
    // Extra records that claim more than the field holds are not read past it.
    EXPECT_TRUE(openBytes(tinyArchive(std::string("\x01\x00\xff\x7f", 4) + "abcd")));
    // A local Zip64 size that would carry a position around the address
    // space: the central record places the data, which reads whole (as
    // python3 reads it); only a copy of it is refused, for the sizes differ.
    const std::string huge =
        std::string("\x01\x00\x10\x00", 4) + std::string(8, '\xff') + std::string(8, '\xff');
    EXPECT_TRUE(openBytes(tinyArchive(huge), &log, &reads)) << log;
    EXPECT_TRUE(reads) << log;
    EXPECT_EQ(pythonReads(tinyArchive(huge)), "hi\n");
    // Every cut of the archive fails or reads without touching bytes past it
    // (the sanitizer watches each copy).
    const std::string whole = tinyArchive();
    for (size_t n = 0; n < whole.size(); ++n)
        openBytes(whole.substr(0, n));
    EXPECT_FALSE(openBytes("PK\x05"));
    EXPECT_FALSE(openBytes(std::string(100, 'x'), &log));
    EXPECT_NE(log.find("Zip file is corrupt (1)"), std::string::npos);
}

TEST(ZipReaderRecords, ALocalHeaderOfAnotherNameIsNotRead) {
    // The central record names its entry; a local header at its offset that
    // names another one is not read (python3's zipfile refuses it too),
    // whatever part of the name differs. A NUL ends no name.
    struct Case {
        std::string local, central;
    } cases[] = {
        {"a.txt", "a.txt"},     {"a.txt", "dir/a.txt"}, {"a.txt", "dir\\a.txt"},
        {"d/a.txt", "e/a.txt"}, {"d/a.txt", "a.txt"},   {"a.txt", std::string("a.txt\0x", 7)},
        {"a.txt", "dir/b.txt"}, {"d/a.txt", "e/a.tx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local + " / " + c.central);
        const std::string bytes = tinyArchive("", c.central, c.local);
        std::string log;
        bool whole = false;
        EXPECT_TRUE(openBytes(bytes, &log, &whole)) << log;
        const std::string python = pythonReads(bytes);
        EXPECT_EQ(python, c.local == c.central ? "hi\n" : "BadZipFile\n");
        EXPECT_EQ(whole, python == "hi\n") << log;
    }
}

TEST(ZipReaderRecords, NameCodePageRule) {
    struct Case {
        std::string raw;
        int32_t codePage;
        const char* utf8;
    } cases[] = {
        {"plain.txt", 437, "plain.txt"},
        {"caf\x82", 437, "caf\xc3\xa9"},         // cp437 é
        {"\xc9t\xe9", 437, "\xc3\x89t\xc3\xa9"}, // 0xC9 is a box-drawing byte in 437: 1252
        {"\xe9t", 437, "\xce\x98t"},             // 0xE9 is a letter of 437 (Greek theta)
        {"\x90t\xe9", 850, "\xc3\x89t\xc3\x9a"}, // cp850 É and Ú
        {"dir\\file", 437, "dir/file"},
    };
    for (const auto& c : cases) {
        StringBuffer raw(c.raw.c_str()), out;
        ZipWalk::decodeName(raw, c.codePage, out);
        EXPECT_STREQ(out.getString(), c.utf8) << c.raw;
    }
}

} // namespace

namespace {

// The names our reader gives for an archive opened with the code page, one
// per line in archive order.
std::string namesWithCodePage(const std::string& path, int32_t codePage) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    z.m_oemCodePage = codePage;
    XString p;
    p.setFromUtf8(path.c_str());
    if (!dn.OpenZip(p, nullptr)) return "open failed: " + logText(z);
    std::string out;
    StringBuffer name;
    for (int32_t i = 0; i < z.get_NumEntries(); ++i) {
        z.entryAt(i)->getFileName(name);
        out += std::string(name.getString()) + "\n";
    }
    return out;
}

} // namespace

// Info-ZIP on Linux stores the file system's bytes without flag bit 11 and
// marks the entry as made on Unix: those names read as those bytes (UTF-8
// here) whatever the code page (bsdtar, which reads them so too, is the oracle). A name
// from DOS is read by the code page, and a UTF-8 system reads a DOS name that
// is not UTF-8 as 437.
TEST(ZipReaderNames, UnixNamesAreTheirBytesAndOtherNamesFollowTheCodePage) {
    TempDir d;
    runCommand("mkdir -p '" +
               d.file("src/Gr\xc3\xbc\xc3\x9f"
                      "e") +
               "' && cd '" + d.file("src") +
               "' && echo x > '\xe4\xb8\xad\xe6\x96\x87-\xe2\x82\xac"
               "uro.txt' && echo y > "
               "'Gr\xc3\xbc\xc3\x9f"
               "e/Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87-\xf0\x9f\x98\x80.txt' "
               "&& echo z > plain.txt && zip -q -r ../infozip.zip .");
    // (bsdtar reads names in its locale's charset.)
    const std::string oracle =
        runCommand("LC_ALL=C.UTF-8 bsdtar -tf '" + d.file("infozip.zip") + "'");
    ASSERT_NE(oracle.find("\xe4\xb8\xad\xe6\x96\x87"), std::string::npos) << oracle;
    for (int32_t cp : {437, 850, 1252, 65001}) {
        EXPECT_EQ(namesWithCodePage(d.file("infozip.zip"), cp), oracle) << cp;
    }

    // Made on DOS (python3 with create_system 0, the cp437 bytes patched in
    // for a placeholder): the code page decides, and 65001 falls back to 437
    // for bytes that are not UTF-8.
    ASSERT_EQ(runCommand("python3 -c \"\nimport zipfile\nz = zipfile.ZipFile('" +
                         d.file("dos.zip") +
                         "', 'w')\ni = zipfile.ZipInfo('GrQQe.txt')\ni.create_system = 0\n"
                         "z.writestr(i, b'x')\nz.close()\nb = open('" +
                         d.file("dos.zip") +
                         "', 'rb').read().replace(b'GrQQe', b'Gr\\x81\\xe1e')\nopen('" +
                         d.file("dos.zip") + "', 'wb').write(b)\"; echo done"),
              "done\n");
    EXPECT_EQ(namesWithCodePage(d.file("dos.zip"), 437), "Gr\xc3\xbc\xc3\x9f"
                                                         "e.txt\n");
    EXPECT_EQ(namesWithCodePage(d.file("dos.zip"), 65001), "Gr\xc3\xbc\xc3\x9f"
                                                           "e.txt\n");
    // A flagless Unix name that is not UTF-8 is its bytes in every code page.
    ASSERT_EQ(
        runCommand("python3 -c \"\nimport zipfile\nz = zipfile.ZipFile('" + d.file("latin.zip") +
                   "', 'w')\ni = zipfile.ZipInfo('cafQ.txt')\ni.create_system = 3\n"
                   "z.writestr(i, b'x')\nz.close()\nb = open('" +
                   d.file("latin.zip") + "', 'rb').read().replace(b'cafQ', b'caf\\x82')\nopen('" +
                   d.file("latin.zip") + "', 'wb').write(b)\"; echo done"),
        "done\n");
    for (int32_t cp : {437, 1252, 65001})
        EXPECT_EQ(namesWithCodePage(d.file("latin.zip"), cp), "caf\x82.txt\n") << cp;
}
