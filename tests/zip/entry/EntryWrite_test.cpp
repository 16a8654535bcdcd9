// Entries of every kind write their local and central records; the archives
// (end record added here) are judged by python3 zipfile, zipinfo -v, unzip
// and 7z.
#include "core/log/LogBase.h"
#include "core/output/OutputDataBuffer.h"
#include "core/output/OutputFile.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"
#include "tests/support/ZipTestWriter.h"
#include "zip/archive/ClsZip2.h"
#include "zip/crypt/ZipOwnCrypt.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/format/ZipEndOfDir.h"
#include "zip/handles/ZipDn.h"
#include "zip/read/ZipWalkEntry.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

using testhelp::TextLog;

std::string allLines(const TextLog& log) {
    std::string s;
    for (const auto& l : log.lines)
        s += l + "\n";
    return s;
}

// python3's view of every entry, one line each.
std::string pyList(const std::string& zip, const std::string& pwd = "") {
    // When no password is given, None is passed. Directories are not read at all. z.read checks
    // the CRC and raises on a mismatch, so an entry's line is printed only after its data passed.
    // The path and password are pasted into Python string literals, so neither may contain a
    // single quote.
    return runPy("import zipfile, sys\n"
                 "z = zipfile.ZipFile('" +
                 zip +
                 "')\n"
                 "for i in z.infolist():\n"
                 "    d = b'' if i.is_dir() else z.read(i, pwd=" +
                 (pwd.empty() ? std::string("None") : "b'" + pwd + "'") +
                 ")\n"
                 "    print(i.filename, i.compress_type, hex(i.flag_bits), i.create_version, "
                 "i.extract_version, i.internal_attr, hex(i.external_attr), i.file_size, "
                 "len(d) == i.file_size, hex(i.CRC), i.extra.hex())\n");
}

// Holds one archive object and a set of source files for the tests below. Entries are made against
// zip, handed to writeArchive as plain pointers, and freed in TearDown. Encryption settings are
// put on zip, not on the entries, so within one test they carry over from one archive to the next
// until changed.
class EntryWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // Borrowed from dn, which has to outlive every entry made with it.
        zip = dn.zip();
        // The contents steer the method the tests expect: the text is deflated, while the picture
        // and the empty file are stored.
        writeFile(dir.file("f.txt"), textData(40000));
        writeFile(dir.file("pic.png"), randomData(3000));
        writeFile(dir.file("empty.dat"), "");
        runCommand("mkdir -p " + dir.file("sub"));
    }
    // Runs before the members are destroyed, so the entries go while dn and its archive still
    // exist.
    void TearDown() override {
        for (ClsZipEntry2* e : owned)
            delete e;
    }
    // Takes ownership and hands the same pointer back, so a create call can sit inside an
    // initializer list. Entries got from zip->entryAt must not be passed here, since TearDown
    // would delete them as well.
    ClsZipEntry2* add(ClsZipEntry2* e) {
        owned.push_back(e);
        return e;
    }
    // Makes six new entries on each call, so two archives written in one test do not share entry
    // objects. The list order is the order of writing. The 15 is the length of the in-memory text
    // without a terminator.
    std::vector<ClsZipEntry2*> fileKinds() {
        return {
            add(ClsZipEntry2::createFileEntry(zip, false, "f.txt", dir.file("f.txt").c_str())),
            add(ClsZipEntry2::createFileEntry(zip, false, "pic.png", dir.file("pic.png").c_str())),
            add(ClsZipEntry2::createFileEntry(zip, false, "empty.dat",
                                              dir.file("empty.dat").c_str())),
            add(ClsZipEntry2::createFileEntry(zip, true, "sub", dir.file("sub").c_str())),
            add(ClsZipEntry2::createDataEntry(zip, "data/d.bin", "in memory bytes", 15)),
            add(ClsZipEntry2::createNewDirEntry(zip, "newdir"))};
    }
    TempDir dir;
    ZipDn dn;
    ClsZip2* zip = nullptr;
    std::vector<ClsZipEntry2*> owned;
};

// The one, two and four are the values getEntryType gives for a file, a data and a new-directory
// entry. A directory from the disk is made by createFileEntry too, with its flag set to true.
TEST_F(EntryWrite, KindsOneTwoFourReadBackInPythonAndZipinfo) {
    OutputFile out;
    TextLog log;
    ASSERT_TRUE(out.createFileUtf8(dir.file("w.zip").c_str(), log));
    // 65001 is the UTF-8 code page, which is why every entry below shows flag 0x800. The tests
    // that write with 437 do not get that bit.
    ASSERT_TRUE(writeArchive(out, fileKinds(), 65001, log)) << allLines(log);
    // The tools below open the archive by its path, so it is closed first.
    out.close();
    EXPECT_EQ(shellStatus("unzip -tq " + dir.file("w.zip") + " >/dev/null"), 0);
    const std::string list = pyList(dir.file("w.zip"));
    // name method flags made-by needed text-bit attrs size read-ok
    EXPECT_NE(list.find("f.txt 8 0x800 45 20 1 "), std::string::npos) << list;
    EXPECT_NE(list.find("pic.png 0 0x800 45 20 0 "), std::string::npos) << list;
    EXPECT_NE(list.find("empty.dat 0 0x800 45 20 0 "), std::string::npos) << list;
    // A directory from the disk: its Unix mode above the DOS bits.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("sub").c_str(), &st), 0);
    char subLine[64];
    // The mode goes into the upper 16 bits and 0x10 is the DOS directory bit. A directory of mode
    // 040755 is 0x41ed, which gives 0x41ed0010. The mode is read from the disk because it depends
    // on the umask.
    std::snprintf(subLine, sizeof subLine, "sub/ 0 0x800 45 10 0 0x%x 0 True 0x0 ",
                  static_cast<unsigned>(st.st_mode << 16 | 0x10));
    EXPECT_NE(list.find(subLine), std::string::npos) << list;
    // Memory data has no file mode, so nothing stands above the low attribute bits. The 15 is the
    // size and True means that as many bytes were read back.
    EXPECT_NE(list.find("data/d.bin 8 0x800 45 20 0 0x80 15 True"), std::string::npos) << list;
    // The name was given without a slash and gains one in the record. With no directory on the
    // disk behind it, the attributes are the DOS bit alone.
    EXPECT_NE(list.find("newdir/ 0 0x800 45 10 0 0x10 0 True 0x0 "), std::string::npos) << list;
    // zipinfo -v with its column padding squeezed to one blank.
    const std::string zi = runCommand("zipinfo -v " + dir.file("w.zip") + " | tr -s ' '");
    // zipinfo prints the version number with a point: the 45, 20 and 10 seen by python3 become
    // 4.5, 2.0 and 1.0.
    EXPECT_NE(zi.find("version of encoding software: 4.5"), std::string::npos);
    EXPECT_NE(zi.find("minimum software version required to extract: 2.0"), std::string::npos);
    EXPECT_NE(zi.find("minimum software version required to extract: 1.0"), std::string::npos);
    EXPECT_NE(zi.find("apparent file type: text"), std::string::npos);
    EXPECT_NE(zi.find("compression method: deflated"), std::string::npos);
    EXPECT_NE(zi.find("compression method: none (stored)"), std::string::npos);
    // This one must be absent. zipinfo says yes here when an entry has a data descriptor, so its
    // absence shows that sizes and CRC stand in the local headers.
    EXPECT_EQ(zi.find("extended local header: yes"), std::string::npos);
}

TEST_F(EntryWrite, EncryptedArchivesForUnzipAnd7z) {
    // Traditional: unzip and python3 with the password; the empty file and
    // the directories are not marked encrypted.
    {
        XString pw;
        pw.setFromUtf8("tr pw");
        zip->put_EncryptPassword(pw);
        // Selects the traditional scheme. The password and this switch have to be set before
        // writeArchive runs.
        zip->m_passwordProtect = true;
        OutputFile out;
        TextLog log;
        ASSERT_TRUE(out.createFileUtf8(dir.file("p.zip").c_str(), log));
        ASSERT_TRUE(writeArchive(out, fileKinds(), 437, log)) << allLines(log);
        out.close();
        EXPECT_EQ(shellStatus("unzip -tq -P 'tr pw' " + dir.file("p.zip") + " >/dev/null"), 0);
        const std::string list = pyList(dir.file("p.zip"), "tr pw");
        // Bit 0 marks an encrypted entry. The 0x800 bit is gone because the names are written in
        // code page 437.
        EXPECT_NE(list.find("f.txt 8 0x1 45 20"), std::string::npos) << list;
        EXPECT_NE(list.find("empty.dat 0 0x0 45 20"), std::string::npos) << list;
        EXPECT_NE(list.find("sub/ 0 0x0 45 10"), std::string::npos) << list;
        // The next block uses the same zip, so this switch is taken back before another scheme is
        // chosen.
        zip->m_passwordProtect = false;
    }
    // WinZip AES 256: 7z tests it; directories carry no 0x9901 field.
    {
        XString pw;
        pw.setFromUtf8("aes pw");
        zip->put_EncryptPassword(pw);
        // Here 4 selects WinZip AES and the key length picks its strength.
        zip->m_encryption = 4;
        zip->m_encryptKeyLength = 256;
        OutputFile out;
        TextLog log;
        ASSERT_TRUE(out.createFileUtf8(dir.file("a.zip").c_str(), log));
        ASSERT_TRUE(writeArchive(out, fileKinds(), 437, log)) << allLines(log);
        out.close();
        EXPECT_EQ(shellStatus("7z t -p'aes pw' " + dir.file("a.zip") + " >/dev/null"), 0);
        // Only the directory records are printed. zipfile cannot decode method 99, so a read as in
        // pyList would raise.
        const std::string list = runPy(
            "import zipfile\nfor i in zipfile.ZipFile('" + dir.file("a.zip") +
            "').infolist(): print(i.filename, i.compress_type, hex(i.flag_bits), i.extra.hex())");
        // The extra field, low byte first: id 0x9901, length 7, version 2, the letters AE,
        // strength 3 for 256 bits, then the real method 8. The method column shows 99 because AES
        // hides the real one in this field.
        EXPECT_NE(list.find("f.txt 99 0x1 019907000200414503"
                            "0800"),
                  std::string::npos)
            << list;
        // The same field with a real method of 0, as the picture is stored before it is encrypted.
        EXPECT_NE(list.find("pic.png 99 0x1 019907000200414503"
                            "0000"),
                  std::string::npos)
            << list;
        // The blank directly before the newline means that the extra field printed as nothing, so
        // it is empty.
        EXPECT_NE(list.find("sub/ 0 0x0 \n"), std::string::npos) << list;
        EXPECT_NE(list.find("newdir/ 0 0x0 \n"), std::string::npos) << list;
    }
    // The own scheme: the 20-byte block in the local header only.
    {
        // The password set for the AES block is still on zip and is used again here.
        zip->m_encryption = 1;
        zip->m_encryptKeyLength = 128;
        OutputFile out;
        TextLog log;
        ASSERT_TRUE(out.createFileUtf8(dir.file("o.zip").c_str(), log));
        std::vector<ClsZipEntry2*> one = {
            add(ClsZipEntry2::createFileEntry(zip, false, "f.txt", dir.file("f.txt").c_str()))};
        ASSERT_TRUE(writeArchive(out, one, 437, log)) << allLines(log);
        out.close();
        // The script reads the first local header by hand, since zipfile shows only the central
        // extra field. Name and extra lengths stand at offsets 26 and 28; after the name,
        // unpacking five 32-bit values raises unless the extra field is exactly 20 bytes. The
        // third and fourth values are the scheme 1 and key length 128 set above. The last 0 is the
        // length of the central extra field.
        EXPECT_EQ(runPy("import zipfile, struct\nz = zipfile.ZipFile('" + dir.file("o.zip") +
                        "')\ni = z.infolist()[0]\nf = open('" + dir.file("o.zip") +
                        "', 'rb')\nh = f.read(30)\nn, x = struct.unpack('<HH', h[26:30])\n"
                        "f.read(n)\nprint(struct.unpack('<5I', f.read(x)), len(i.extra))"),
                  "(2872701559, 0, 1, 128, 0) 0\n");
        // A separate reader is used, so the scheme and key length checked below must come from the
        // file and not from the settings on zip.
        ZipDn reader;
        XString path;
        path.setFromUtf8(dir.file("o.zip").c_str());
        ASSERT_TRUE(reader.zip()->openZipFile(path, nullptr, log));
        const ZipWalkEntry* w = reader.zip()->entryAt(0)->walkEntry();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->m_encryption, 1);
        EXPECT_EQ(w->m_keyLength, 128);
    }
}

TEST_F(EntryWrite, MappedEntriesCopiedAndReencrypted) {
    // Made by Info-ZIP through a pipe: data descriptors, which the copy drops.
    writeFile(dir.file("s.txt"), textData(700000));
    // Writing to a pipe, zip cannot go back to fill in a header, so sizes and CRC follow the data
    // in descriptors.
    ASSERT_EQ(shellStatus("cd " + dir.path() + " && zip -q - f.txt s.txt pic.png | cat > " +
                          dir.file("src.zip")),
              0);
    TextLog log;
    XString path;
    path.setFromUtf8(dir.file("src.zip").c_str());
    ASSERT_TRUE(zip->openZipFile(path, nullptr, log));
    // These entries belong to the opened archive, so they are not put into owned.
    std::vector<ClsZipEntry2*> mapped;
    for (int i = 0; i < zip->get_NumEntries(); ++i)
        mapped.push_back(zip->entryAt(i));
    ASSERT_EQ(mapped.size(), 3u);
    // Round 0 copies the entries as they are and round 1 encrypts the same ones with AES 128. The
    // second round also shows that a first write leaves mapped entries usable.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            XString pw;
            pw.setFromUtf8("again");
            zip->put_EncryptPassword(pw);
            zip->m_encryption = 4;
            zip->m_encryptKeyLength = 128;
        }
        // Each round writes to a new name, because src.zip is still the source of the mapped
        // entries.
        const std::string name = dir.file("copy" + std::to_string(round) + ".zip");
        OutputFile out;
        ASSERT_TRUE(out.createFileUtf8(name.c_str(), log));
        ASSERT_TRUE(writeArchive(out, mapped, 437, log)) << allLines(log);
        out.close();
        if (round == 0) {
            EXPECT_EQ(shellStatus("unzip -tq " + name + " >/dev/null"), 0);
            const std::string zi = runCommand("zipinfo -v " + name + " | tr -s ' '");
            EXPECT_EQ(zi.find("extended local header: yes"), std::string::npos);
        } else {
            EXPECT_EQ(shellStatus("7z t -p'again' " + name + " >/dev/null"), 0);
        }
        // The word ok is printed only if extraction and both comparisons succeed. Each round
        // extracts into its own directory, so 7z finds no older files to ask about. The password
        // does no harm in round 0, where nothing is encrypted.
        EXPECT_EQ(runCommand("cd " + dir.path() + " && mkdir -p x" + std::to_string(round) +
                             " && cd x" + std::to_string(round) + " && 7z x -p'again' " + name +
                             " >/dev/null && cmp s.txt ../s.txt && cmp f.txt ../f.txt && echo ok"),
                  "ok\n");
    }
}

TEST_F(EntryWrite, HeaderRewrittenAtAnOffsetPastFourGiB) {
    // A sparse file: the entry starts 5 GiB in, the rewrite must land there.
    OutputFile out;
    TextLog log;
    ASSERT_TRUE(out.createFileUtf8(dir.file("far.bin").c_str(), log));
    // This is 5368709243. Cut to 32 bits it would be 1073741947, so a rewrite with a short offset
    // would land in the hole and leave the real header unfinished.
    const uint64_t at = (5ull << 30) + 123;
    ASSERT_TRUE(out.seekAbsolute(static_cast<int64_t>(at), log));
    uint64_t offset = at, csize = 0;
    uint32_t crc = 0;
    bool nf = false, ad = false;
    ClsZipEntry2* e = add(ClsZipEntry2::createDataEntry(zip, "far.txt", "far away data", 13));
    // The local record has to come first: zipDirEntry then writes the central record directly
    // behind the data, which is where the script looks for it.
    ASSERT_TRUE(e->zipEntry(&out, offset, nullptr, log, csize, crc, 437, nf, ad, false));
    ASSERT_TRUE(e->zipDirEntry(&out, offset, log, 437, 0, false));
    out.close();
    // The script reads the 30-byte local header at the offset, inflates the data as a raw stream
    // (-15 means no zlib header), then reads the 46-byte central record. The offset does not fit
    // in 32 bits, so it is taken from the Zip64 field with id 1. It is read right after that
    // field's 4-byte head, so no sizes may stand before it.
    EXPECT_EQ(runPy("import struct, zlib\nf = open('" + dir.file("far.bin") + "', 'rb')\nf.seek(" +
                    std::to_string(at) +
                    ")\nh = f.read(30)\nsig, ver, fl, m, t, d, crc, cs, us, n, x = "
                    "struct.unpack('<IHHHHHIIIHH', h)\nname = f.read(n)\n"
                    "data = zlib.decompress(f.read(cs), -15)\n"
                    "c = f.read(46)\noff = None\n"
                    "ex = struct.unpack('<H', c[30:32])[0]\nf.read(struct.unpack('<H', "
                    "c[28:30])[0])\ne = f.read(ex)\nif e[:2] == b'\\x01\\x00': off = "
                    "struct.unpack('<Q', e[4:12])[0]\n"
                    "print(hex(sig), name, data, crc == zlib.crc32(data), us, off == " +
                    std::to_string(at) + ")"),
              "0x4034b50 b'far.txt' b'far away data' True 13 True\n");
    // The size handed back to the caller and the one kept in the entry must agree.
    EXPECT_EQ(csize, e->cache()->compressedSize);
}

// 65534 is the highest count the 16-bit field of the end record can hold as a plain number,
// because 65535 is the mark for a Zip64 record.
TEST_F(EntryWrite, SixtyFiveThousandFiveHundredThirtyFourEntries) {
    std::vector<ClsZipEntry2*> many;
    for (int i = 0; i < 65534; ++i) {
        const std::string n = "e" + std::to_string(i);
        // The comparison serves as the data length: 1 for every fiftieth entry and 0 for the rest.
        // Entry 65500 is one with a byte, which is why it is read back below.
        ClsZipEntry2* e = add(ClsZipEntry2::createDataEntry(zip, n.c_str(), "x", i % 50 == 0));
        e->setDeflate(false);
        many.push_back(e);
    }
    TextLog log;
    OutputFile out;
    ASSERT_TRUE(out.createFileUtf8(dir.file("many.zip").c_str(), log));
    ASSERT_TRUE(writeArchive(out, many, 65001, log)) << allLines(log);
    out.close();
    EXPECT_EQ(runPy("import zipfile\nz = zipfile.ZipFile('" + dir.file("many.zip") +
                    "')\nl = z.infolist()\nprint(len(l), l[-1].filename, z.read('e65500'))"),
              "65534 e65533 b'x'\n");
    ZipDn reader;
    XString path;
    path.setFromUtf8(dir.file("many.zip").c_str());
    ASSERT_TRUE(reader.zip()->openZipFile(path, nullptr, log));
    EXPECT_EQ(reader.zip()->get_NumEntries(), 65534);
    // The program's own reader must find nothing to complain about at this count either.
    EXPECT_FALSE(reader.zip()->m_hasZipFormatErrors);
}

// An own-scheme archive comment: opening needs the password its check field
// was made with, from a file and from memory; VerifyPassword says the same.
TEST_F(EntryWrite, OwnSchemeCommentGuardsOpening) {
    TextLog log;
    XString comment;
    ASSERT_TRUE(ZipOwnCrypt::buildComment("right", comment, log));
    // The comment reaches python3 through a file, so its text needs no quoting inside the shell
    // command.
    writeFile(dir.file("comment.txt"), comment.getUtf8());
    ASSERT_EQ(shellStatus(std::string(kPython) + " -c \"import zipfile\nwith zipfile.ZipFile('" +
                          dir.file("c.zip") +
                          "', 'w') as z:\n    z.writestr('a.txt', b'abc')\n"
                          "    z.comment = open('" +
                          dir.file("comment.txt") + "', 'rb').read()\""),
              0);
    const std::string bytes = readAll(dir.file("c.zip"));
    for (const char* pw : {"right", "wrong", ""}) {
        SCOPED_TRACE(pw);
        const bool good = std::string(pw) == "right";
        ZipDn reader;
        ClsZip2* z = reader.zip();
        XString p;
        p.setFromUtf8(pw);
        // The check happens while opening, so the password has to be there first.
        z->put_DecryptPassword(p);
        XString path;
        path.setFromUtf8(dir.file("c.zip").c_str());
        TextLog fileLog, memLog;
        EXPECT_EQ(z->openZipFile(path, nullptr, fileLog), good);
        // A refused open must leave no entries behind.
        EXPECT_EQ(z->get_NumEntries(), good ? 1 : 0);
        if (!good) {
            // The number tells the two ways of opening apart: 6 from a file, 7 from memory.
            EXPECT_TRUE(fileLog.has("E:Invalid password (6)"));
        }
        if (good) {
            EXPECT_TRUE(z->VerifyPassword());
        }
        // The same object is opened again, now from memory and with the password still set. It
        // gets its own log, so a message from the file round cannot satisfy the check below.
        EXPECT_EQ(z->openFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), memLog),
                  good);
        if (!good) {
            EXPECT_TRUE(memLog.has("E:Invalid password (7)"));
        }
    }
}

// Opt-in (TS_LONG_TESTS=1): a file entry of more than 4 GiB of zeros, read
// from a sparse file, written with its Zip64 fields and listed by python3
// and zipinfo.
TEST_F(EntryWrite, LongEntryOverFourGiBOptIn) {
    // Only the presence of the variable counts, so a value of 0 runs the test too.
    if (std::getenv("TS_LONG_TESTS") == nullptr) GTEST_SKIP() << "set TS_LONG_TESTS=1";
    // This is 4294971392, just past the 32-bit limit. Cut to 32 bits it would read as 4096.
    const uint64_t size = (4ull << 30) + 4096;
    ASSERT_EQ(shellStatus("truncate -s " + std::to_string(size) + " " + dir.file("zeros")), 0);
    std::vector<ClsZipEntry2*> one = {
        add(ClsZipEntry2::createFileEntry(zip, false, "zeros", dir.file("zeros").c_str()))};
    TextLog log;
    OutputFile out;
    ASSERT_TRUE(out.createFileUtf8(dir.file("big.zip").c_str(), log));
    ASSERT_TRUE(writeArchive(out, one, 437, log)) << allLines(log);
    out.close();
    // Only the directory record is printed; reading the entry would inflate more than 4 GiB in
    // memory.
    EXPECT_EQ(runPy("import zipfile\ni = zipfile.ZipFile('" + dir.file("big.zip") +
                    "').infolist()[0]\nprint(i.file_size, i.compress_type)"),
              std::to_string(size) + " 8\n");
    EXPECT_NE(runCommand("zipinfo -v " + dir.file("big.zip") + " | tr -s ' '")
                  .find("uncompressed size: " + std::to_string(size) + " bytes"),
              std::string::npos);
}

} // namespace
