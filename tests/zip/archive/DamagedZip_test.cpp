// Archives whose records are damaged or out of the usual order, and
// archive objects whose open failed: a lost entry shows as a format error
// and fails the extraction and every write of the archive (unzip -t and 7z
// t fail the same archives), no
// operation on an archive that did not open answers success, the Unicode
// path field counts only with its name's CRC, and central records in any
// order, repeated names among them, find their headers.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/zip/archive/ArchiveTestArgs.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/read/ZipWalkEntry.h"
#include "zip/sfx/SfxRuntime.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::ziptest;

namespace {
namespace damagedzip {

// python3 helpers: the offsets of every local header and central record.
const char kRecords[] = "import zipfile, struct\n"
                        "def records(path):\n"
                        "    z = zipfile.ZipFile(path)\n"
                        "    data = open(path, 'rb').read()\n"
                        "    local = [i.header_offset for i in z.infolist()]\n"
                        "    central, at = [], z.start_dir\n"
                        "    for i in z.infolist():\n"
                        "        central.append(at)\n"
                        "        n, m, k = struct.unpack('<HHH', data[at + 28:at + 34])\n"
                        "        at += 46 + n + m + k\n"
                        "    return bytearray(data), local, central\n";

// A copy of src with the signatures of entry `index` damaged: its local
// header's, its central record's, or both.
void damage(const std::string& src, const std::string& out, int index, bool local, bool central) {
    runPy(std::string(kRecords) + "data, local, central = records('" + src + "')\n" +
          (local ? "data[local[" + std::to_string(index) + "]] ^= 0xFF\n" : "") +
          (central ? "data[central[" + std::to_string(index) + "]] ^= 0xFF\n" : "") + "open('" +
          out + "', 'wb').write(data)\n");
}

// A stub holding a local header of its own (a.txt, "from the stub") in
// front of an archive of b.txt whose offsets leave the stub out; a.txt's
// central record gives the offset where the stub's header lies, so only
// its unmoved offset holds a header (the moved one lies in padding after
// b.txt's data, where it overlaps no entry).
void twoFaced(const std::string& out) {
    runPy("import zipfile, io, struct\n"
          "def archive(name, data):\n"
          "    b = io.BytesIO()\n"
          "    with zipfile.ZipFile(b, 'w') as z:\n"
          "        z.writestr(name, data)\n"
          "    b = b.getvalue()\n"
          "    at = struct.unpack('<I', b[-6:-2])[0]\n"
          "    return b[:at], b[at:-22]\n"
          "sh, scd = archive('a.txt', b'from the stub\\n')\n"
          "stub = b'MZ' + bytes(198) + sh + bytes(100)\n"
          "acd = bytearray(scd)\n"
          "struct.pack_into('<I', acd, 42, 200)\n"
          "rh, rcd = archive('b.txt', b'good\\n')\n"
          "rh += bytes(300)\n"
          "cd = bytes(acd) + rcd\n"
          "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, len(cd), len(rh), 0)\n"
          "open('" +
          out + "', 'wb').write(stub + rh + cd + end)\n");
}

std::string filesIn(const std::string& dir) {
    return runCommand("cd " + quote(dir) + " 2>/dev/null && find . -type f | sort | tr '\\n' ' '");
}

} // namespace damagedzip
} // namespace

TEST(DamagedZip, ALostEntryIsAFormatErrorAndExtractionFails) {
    using namespace damagedzip;
    TempDir dir;
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(writeFile(dir.file("f" + std::to_string(i) + ".txt"), textData(1000 + i)));
    ASSERT_EQ(shellStatus(cd + "zip -q six.zip f0.txt f1.txt f2.txt f3.txt f4.txt f5.txt"), 0);
    struct Case {
        const char* name;
        bool local, central;
        bool opens;
        int entries;
        const char* extracted; // what could be read is on disk all the same
        bool twoFaced = false;
    } cases[] = {
        {"both signatures", true, true, true, 5, "./f0.txt ./f1.txt ./f3.txt ./f4.txt ./f5.txt "},
        // A header no record lists is no entry.
        {"central signature", false, true, true, 5,
         "./f0.txt ./f1.txt ./f3.txt ./f4.txt ./f5.txt "},
        // A record whose header is not where it says is listed, and lost.
        {"local signature", true, false, true, 6, "./f0.txt ./f1.txt ./f3.txt ./f4.txt ./f5.txt "},
        // A stub in front: a record whose header lies only at its unmoved
        // offset, inside the stub, beside one at its moved offset.
        {"header in the stub", false, false, true, 2, "./b.txt ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zip = dir.file(std::string(c.name) + ".zip");
        if (c.twoFaced) {
            twoFaced(zip);
            EXPECT_EQ(runPy("import zipfile\n"
                            "z = zipfile.ZipFile('" +
                            zip +
                            "')\n"
                            "for n in ('a.txt', 'b.txt'):\n"
                            "    try:\n"
                            "        print(n, z.read(n))\n"
                            "    except zipfile.BadZipFile:\n"
                            "        print(n, 'refused')\n"),
                      "a.txt refused\nb.txt b'good\\n'\n");
        } else {
            damage(dir.file("six.zip"), zip, 2, c.local, c.central);
        }
        // The tools see a broken archive too.
        EXPECT_NE(shellStatus("unzip -tqq " + quote(zip) + " >/dev/null 2>&1"), 0);
        EXPECT_NE(shellStatus("7z t " + quote(zip) + " >/dev/null 2>&1"), 0);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        EXPECT_EQ(dn.OpenZip(arg(zip), nullptr), c.opens) << logOf(z);
        EXPECT_EQ(z.get_NumEntries(), c.entries);
        if (c.opens) {
            EXPECT_TRUE(z.m_hasZipFormatErrors);
        }
        const std::string out = dir.file(std::string("out-") + c.name);
        EXPECT_FALSE(dn.Extract(arg(out), nullptr)) << logOf(z);
        EXPECT_EQ(dn.Unzip(arg(out), nullptr), -1);
        EXPECT_EQ(filesIn(out), c.extracted);
        if (c.opens) {
            EXPECT_NE(logOf(z).find("entries may be missing"), std::string::npos) << logOf(z);
        }
        // Nor are its entries copied into another archive.
        ZipDn other;
        ASSERT_TRUE(other.zip()->NewZip(arg(dir.file("other.zip"))));
        EXPECT_FALSE(other.zip()->AppendZip(arg(zip))) << logOf(*other.zip());
        EXPECT_EQ(other.zip()->get_NumEntries(), 0);
    }
    // The undamaged archive: no format error, every entry.
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(arg(dir.file("six.zip")), nullptr));
    EXPECT_FALSE(dn.zip()->m_hasZipFormatErrors);
    EXPECT_EQ(dn.Unzip(arg(dir.file("out-sound")), nullptr), 6);
}

// Written again, an archive that lost an entry would lose it for good
// while answering success (WriteZip over itself drops the bytes its damaged
// records still held). Every writer refuses it and leaves the archive and
// the target as they were, with nothing beside them; each writes the sound
// archive.
TEST(DamagedZip, ALostEntryFailsEveryWriteAndKeepsTheArchive) {
    using namespace damagedzip;
    TempDir dir;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(writeFile(dir.file("f" + std::to_string(i) + ".txt"), textData(1000 + i)));
    ASSERT_EQ(shellStatus("cd " + quote(dir.path()) +
                          " && zip -q six.zip f0.txt f1.txt f2.txt f3.txt f4.txt f5.txt"),
              0);
    damage(dir.file("six.zip"), dir.file("lost.zip"), 2, true, true);
    twoFaced(dir.file("twoface.zip"));
    // Honest archives that lose no entry: a signing block between the last
    // entry and the central directory, stray bytes between two entries,
    // 65,537 entries whose 16-bit count wrapped, without Zip64 records, a
    // stub in front whose offsets leave it out or (zip -A) count it, and
    // one whose local header offsets count it while its directory offset
    // does not.
    runPy("import zipfile, struct\n"
          "def write(path, n, between=b'', before_dir=b''):\n"
          "    z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)\n"
          "    for i in range(n):\n"
          "        z.writestr('f%d.txt' % i, b'entry %d ' % i * 40)\n"
          "        if i == 2 and between:\n"
          "            z.fp.write(between)\n"
          "            z.start_dir = z.fp.tell()\n"
          "    z.fp.write(before_dir)\n"
          "    z.start_dir = z.fp.tell()\n"
          "    z.close()\n"
          "write('" +
          dir.file("apk.zip") +
          "', 6, before_dir=b'APK Sig Block 42' * 256)\n"
          "write('" +
          dir.file("stray.zip") +
          "', 6, between=b'stray bytes, no record' * 10)\n"
          "write('" +
          dir.file("big.zip") +
          "', 65537)\n"
          "data = open('" +
          dir.file("big.zip") +
          "', 'rb').read()\n"
          "end = data[-22:]\n"
          "z64 = data.rfind(b'PK\\x06\\x06')\n"
          "size, offset = struct.unpack('<QQ', data[z64 + 40:z64 + 56])\n"
          "end = end[:8] + struct.pack('<HHII', 1, 1, size, offset) + end[20:]\n"
          "open('" +
          dir.file("wrapped.zip") + "', 'wb').write(data[:z64] + end)\n");
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    ASSERT_EQ(shellStatus(cd +
                          "head -c 700 /bin/sh > stub.bin && cat stub.bin six.zip > stub.zip && "
                          "cp stub.zip adjusted.zip && zip -qA adjusted.zip"),
              0);
    runPy("import struct\n"
          "data = bytearray(open('" +
          dir.file("adjusted.zip") +
          "', 'rb').read())\n"
          "at = data.rfind(b'PK\\x05\\x06')\n"
          "offset = struct.unpack('<I', data[at + 16:at + 20])[0]\n"
          "struct.pack_into('<I', data, at + 16, offset - 700)\n"
          "open('" +
          dir.file("counted.zip") + "', 'wb').write(data)\n");
    // unzip warns of the unadjusted stub's bytes; python reads it whole.
    EXPECT_EQ(
        runPy("import zipfile\nprint(zipfile.ZipFile('" + dir.file("stub.zip") + "').testzip())\n"),
        "None\n");
    const std::vector<std::string> honest = {"six.zip", "apk.zip", "stray.zip", "wrapped.zip",
                                             "adjusted.zip"};
    for (const std::string& h : honest) {
        ASSERT_EQ(shellStatus("unzip -tqq " + quote(dir.file(h)) + " > " +
                              quote(dir.file("peer.log")) + " 2>&1"),
                  0)
            << h << readAll(dir.file("peer.log"));
    }
    DataBuffer stub;
    LogNull quiet;
    const bool haveStub = SfxRuntime::getRuntimeExe(stub, quiet);
    int n = 0;
    for (const char* source : {"lost.zip", "twoface.zip", "six.zip", "apk.zip", "stray.zip",
                               "wrapped.zip", "stub.zip", "adjusted.zip", "counted.zip"}) {
        const bool sound =
            std::string(source) != "lost.zip" && std::string(source) != "twoface.zip";
        for (const char* how : {"WriteZip", "WriteZipAndClose", "QuickAppend", "WriteExe"}) {
            SCOPED_TRACE(std::string(source) + " / " + how);
            if (std::string(how) == "WriteExe" && !haveStub) continue;
            // One writer is enough for the many entries.
            if (std::string(source) == "wrapped.zip" && std::string(how) != "WriteZip") continue;
            const std::string out = dir.file("out" + std::to_string(n++));
            ASSERT_EQ(shellStatus("mkdir " + quote(out)), 0);
            // The archive is opened where it is written over by WriteZip.
            const std::string opened = out + "/opened.zip";
            const std::string target = out + "/target.zip";
            const std::string before = readAll(dir.file(source));
            ASSERT_TRUE(writeFile(opened, before));
            ASSERT_TRUE(writeFile(target, readAll(dir.file("six.zip"))));
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            ASSERT_TRUE(dn.OpenZip(arg(opened), nullptr)) << logOf(z);
            bool ok;
            std::string written = target;
            if (std::string(how) == "WriteZip") {
                ok = z.WriteZip(nullptr);
                written = opened;
            } else if (std::string(how) == "WriteZipAndClose") {
                z.put_FileName(arg(target));
                ok = z.WriteZipAndClose(nullptr);
            } else if (std::string(how) == "QuickAppend") {
                ok = z.QuickAppend(arg(target));
            } else {
                ok = z.WriteExe(arg(target), nullptr);
            }
            EXPECT_EQ(ok, sound) << logOf(z);
            if (sound) {
                if (std::string(how) != "WriteExe") {
                    EXPECT_EQ(shellStatus("unzip -tqq " + quote(written) + " > " +
                                          quote(out + "/unzip.log") + " 2>&1"),
                              0)
                        << readAll(out + "/unzip.log");
                    EXPECT_EQ(shellStatus("7z t " + quote(written) + " > " +
                                          quote(out + "/7z.log") + " 2>&1"),
                              0)
                        << readAll(out + "/7z.log");
                    EXPECT_EQ(runPy("import zipfile\nprint(zipfile.ZipFile('" + written +
                                    "').testzip())\n"),
                              "None\n");
                }
                continue;
            }
            EXPECT_NE(logOf(z).find("records are damaged"), std::string::npos) << logOf(z);
            EXPECT_EQ(readAll(opened), before);
            EXPECT_EQ(readAll(target), readAll(dir.file("six.zip")));
            EXPECT_EQ(runCommand("ls -A " + quote(out)), "opened.zip\ntarget.zip\n");
        }
    }
}

// QuickAppend rewrites a target with Zip64 end records, or whose
// directory does not end at the end record, from its entries (one it
// appends to in place keeps its directory's bytes): a damaged one would
// lose an entry, so it is refused and kept as it was.
TEST(DamagedZip, QuickAppendRefusesADamagedTargetAndKeepsIt) {
    using namespace damagedzip;
    TempDir dir;
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(writeFile(dir.file("f" + std::to_string(i) + ".txt"), textData(1000 + i)));
    ASSERT_TRUE(writeFile(dir.file("new.txt"), "new"));
    ASSERT_EQ(shellStatus(cd + "zip -q add.zip new.txt && zip -q six.zip f0.txt f1.txt f2.txt "
                               "f3.txt f4.txt f5.txt && zip -q -fz six64.zip f0.txt f1.txt "
                               "f2.txt f3.txt f4.txt f5.txt"),
              0);
    damage(dir.file("six.zip"), dir.file("lost.zip"), 2, true, true);
    damage(dir.file("six64.zip"), dir.file("lost64.zip"), 2, true, true);
    // Bytes between the directory and the end record.
    runPy("data = open('" + dir.file("lost.zip") +
          "', 'rb').read()\n"
          "end = data.rfind(b'PK\\x05\\x06')\n"
          "open('" +
          dir.file("lostgap.zip") + "', 'wb').write(data[:end] + b'gap' * 7 + data[end:])\n");
    for (const char* target : {"lost64.zip", "lostgap.zip"}) {
        SCOPED_TRACE(target);
        const std::string path = dir.file(std::string("t-") + target);
        const std::string before = readAll(dir.file(target));
        ASSERT_TRUE(writeFile(path, before));
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(dn.OpenZip(arg(dir.file("add.zip")), nullptr)) << logOf(z);
        EXPECT_FALSE(z.QuickAppend(arg(path))) << logOf(z);
        EXPECT_NE(logOf(z).find("records are damaged"), std::string::npos) << logOf(z);
        EXPECT_TRUE(readAll(path) == before);
    }
}

// A local header the central directory does not list, named as a listed
// entry and lying before it: no entry. Extraction and every unzip give the
// listed entry's bytes, as python3, unzip, 7z and bsdtar do, and a copy
// holds the listed entries only.
TEST(DamagedZip, AnUnlistedLocalHeaderIsNoEntry) {
    using namespace damagedzip;
    TempDir dir;
    const std::string src = dir.file("hidden.zip");
    runPy(std::string(kRecords) +
          "import struct\n"
          "with zipfile.ZipFile('" +
          src +
          "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
          "    z.writestr('m.txt', b'EVIL ' * 300)\n"
          "    z.writestr('m.txt', b'GOOD ' * 300)\n"
          "    z.writestr('b.txt', b'other ' * 50)\n"
          "data, local, central = records('" +
          src +
          "')\n"
          "end = data.rfind(b'PK\\x05\\x06')\n"
          "keep = data[central[1]:end]\n"
          "rec = bytearray(data[end:end + 22])\n"
          "struct.pack_into('<HHII', rec, 8, 2, 2, len(keep), central[0])\n"
          "open('" +
          src + "', 'wb').write(bytes(data[:central[0]]) + keep + bytes(rec))\n");
    ASSERT_EQ(runCommand("unzip -p " + quote(src) + " m.txt | head -c 5"), "GOOD ");
    ASSERT_EQ(runPy("import zipfile\nz = zipfile.ZipFile('" + src +
                    "')\nprint([(i.filename, z.read(i)[:5]) for i in z.infolist()])\n"),
              "[('m.txt', b'GOOD '), ('b.txt', b'other')]\n");
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(dn.OpenZip(arg(src), nullptr)) << logOf(z);
    EXPECT_EQ(z.get_NumEntries(), 2);
    EXPECT_TRUE(dn.Extract(arg(dir.file("x")), nullptr)) << logOf(z);
    EXPECT_EQ(readAll(dir.file("x/m.txt")).substr(0, 5), "GOOD ");
    EXPECT_EQ(dn.Unzip(arg(dir.file("u")), nullptr), 2);
    EXPECT_EQ(readAll(dir.file("u/m.txt")).substr(0, 5), "GOOD ");
    z.put_FileName(arg(dir.file("copy.zip")));
    EXPECT_TRUE(z.WriteZip(nullptr)) << logOf(z);
    EXPECT_EQ(
        runPy("import zipfile\nz = zipfile.ZipFile('" + dir.file("copy.zip") +
              "')\nprint(z.testzip(), [(i.filename, z.read(i)[:5]) for i in z.infolist()])\n"),
        "None [('m.txt', b'GOOD '), ('b.txt', b'other')]\n");
}

TEST(DamagedZip, NothingAnswersSuccessAfterAFailedOpen) {
    using namespace damagedzip;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a.txt"), "a"));
    // Something that is no archive, and must stay what it is.
    ASSERT_TRUE(writeFile(dir.file("notzip.zip"), textData(5000)));
    for (const char* target : {"notzip.zip", "missing.zip"}) {
        SCOPED_TRACE(target);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        const std::string path = dir.file(target);
        EXPECT_FALSE(dn.OpenZip(arg(path), nullptr));
        EXPECT_FALSE(dn.Extract(arg(dir.file("out")), nullptr));
        EXPECT_EQ(dn.Unzip(arg(dir.file("out")), nullptr), -1);
        EXPECT_FALSE(dn.VerifyPassword());
        EXPECT_TRUE(z.AppendOneFileOrDir(arg(dir.file("a.txt")), false));
        EXPECT_FALSE(dn.WriteZip(nullptr));
        EXPECT_FALSE(dn.WriteZipAndClose(nullptr));
        EXPECT_FALSE(dn.QuickAppend(arg(dir.file("q.zip"))));
        EXPECT_NE(logOf(z).find("failed to open"), std::string::npos) << logOf(z);
        if (std::string(target) == "notzip.zip") {
            EXPECT_EQ(readAll(path), textData(5000));
        }
        // A new archive makes the object usable again.
        ASSERT_TRUE(dn.NewZip(arg(path)));
        EXPECT_TRUE(z.AppendOneFileOrDir(arg(dir.file("a.txt")), false));
        EXPECT_TRUE(dn.WriteZipAndClose(nullptr)) << logOf(z);
        EXPECT_EQ(shellStatus("unzip -tqq " + quote(path)), 0);
    }
}

TEST(DamagedZip, UnicodePathCountsOnlyWithItsNamesCrc) {
    using namespace damagedzip;
    TempDir dir;
    const std::string zip = dir.file("u.zip");
    // One entry whose field was made for its stored name, one whose field
    // was made for another name (a renaming tool left it behind).
    runPy("import zipfile, struct, zlib\n"
          "def field(stored, uni):\n"
          "    u = uni.encode('utf-8')\n"
          "    return struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(stored)) + u\n"
          "with zipfile.ZipFile('" +
          zip +
          "', 'w') as z:\n"
          "    for stored, made_for, uni in ((b'kept.txt', b'kept.txt', 'gr\\u00fc\\u00dfe.txt'),\n"
          "                                  (b'renamed.txt', b'old.txt', 'stale.txt')):\n"
          "        i = zipfile.ZipInfo(stored.decode())\n"
          "        i.extra = field(made_for, uni)\n"
          "        z.writestr(i, b'data')\n");
    // Info-ZIP's listing takes the same names.
    EXPECT_EQ(runCommand("LC_ALL=C.UTF-8 unzip -Z1 " + quote(zip)), "gr\xc3\xbc\xc3\x9f"
                                                                    "e.txt\nrenamed.txt\n");
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(arg(zip), nullptr));
    StringBuffer name;
    ASSERT_EQ(dn.zip()->get_NumEntries(), 2);
    dn.zip()->entryAt(0)->getFileName(name);
    EXPECT_STREQ(name.getString(), "gr\xc3\xbc\xc3\x9f"
                                   "e.txt");
    dn.zip()->entryAt(1)->getFileName(name);
    EXPECT_STREQ(name.getString(), "renamed.txt");
}

// The Unicode Path check of a central record whose extra field runs past
// the part of the file the reader holds at once (the record's name was read
// before the rest): a directory of many large records, the fields in the
// central records only (the local headers carry an unknown field instead).
TEST(DamagedZip, CentralUnicodePathAcrossTheReadWindow) {
    using namespace damagedzip;
    TempDir dir;
    const std::string zip = dir.file("wide.zip");
    runPy(std::string(kRecords) + "import zlib\n" + "with zipfile.ZipFile('" + zip +
          "', 'w') as z:\n"
          "    for k in range(1000):\n"
          "        stored = b'n%05d.txt' % k\n"
          "        u = ('\\u00fc%05d.txt' % k).encode('utf-8')\n"
          "        i = zipfile.ZipInfo(stored.decode())\n"
          "        i.extra = struct.pack('<HH', 0xCAFF, 600) + bytes(600) + "
          "struct.pack('<HHBI', 0x7075, 5 + len(u), 1, zlib.crc32(stored)) + u\n"
          "        z.writestr(i, b'data')\n"
          "data, local, central = records('" +
          zip +
          "')\n"
          "for at in local:\n"
          "    n = struct.unpack('<H', data[at + 26:at + 28])[0]\n"
          "    x = at + 30 + n + 604\n"
          "    data[x:x + 2] = struct.pack('<H', 0xCAFE)\n"
          "open('" +
          zip + "', 'wb').write(data)\n");
    const std::string oracle = runCommand("LC_ALL=C.UTF-8 unzip -Z1 " + quote(zip));
    ASSERT_EQ(oracle.substr(0, 12), "\xc3\xbc"
                                    "00000.txt\n");
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(arg(zip), nullptr));
    ASSERT_EQ(dn.zip()->get_NumEntries(), 1000);
    // The names that differ from Info-ZIP's, if any.
    std::string differ;
    size_t at = 0;
    StringBuffer name;
    for (int32_t i = 0; i < dn.zip()->get_NumEntries(); ++i) {
        const size_t end = oracle.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        dn.zip()->entryAt(i)->getFileName(name);
        if (oracle.compare(at, end - at, name.getString()) != 0)
            differ += std::string(name.getString()) + " ";
        at = end + 1;
    }
    EXPECT_EQ(differ, "");
}

// Central records in reverse order (and shuffled) find their headers, and
// the archive reads as it does in order.
TEST(DamagedZip, CentralRecordsInAnyOrder) {
    using namespace damagedzip;
    TempDir dir;
    const std::string zip = dir.file("order.zip");
    runPy(
        std::string(kRecords) +
        "import random\n"
        "with zipfile.ZipFile('" +
        zip +
        "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for i in range(3000):\n"
        "        z.writestr('d%02d/f%05d.txt' % (i % 7, i), ('%d ' % i) * (i % 40))\n"
        "data, local, central = records('" +
        zip +
        "')\n"
        "z = zipfile.ZipFile('" +
        zip +
        "')\n"
        "start = z.start_dir\n"
        "ends = central[1:] + [data.find(b'PK\\x05\\x06', start)]\n"
        "recs = [bytes(data[a:b]) for a, b in zip(central, ends)]\n"
        "for name, order in (('reversed', recs[::-1]), ('shuffled', random.Random(7).sample(recs, "
        "len(recs)))):\n"
        "    open('" +
        dir.path() +
        "/' + name + '.zip', 'wb').write(bytes(data[:start]) + b''.join(order) + "
        "bytes(data[ends[-1]:]))\n");
    for (const char* name : {"reversed.zip", "shuffled.zip"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        EXPECT_EQ(shellStatus("unzip -tqq " + quote(path)), 0);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(dn.OpenZip(arg(path), nullptr)) << logOf(z);
        EXPECT_EQ(z.get_NumEntries(), 3000);
        EXPECT_FALSE(z.m_hasZipFormatErrors) << logOf(z);
        const std::string out = dir.file(std::string("out-") + name);
        EXPECT_EQ(dn.Unzip(arg(out), nullptr), 3000) << logOf(z);
        EXPECT_EQ(shellStatus("mkdir -p " + out + "-ref && cd " + out + "-ref && unzip -qq " +
                              quote(zip) + " && diff -r . " + quote(out)),
                  0);
    }
}

// Central records in any order, with repeated names, missing or doubled:
// each entry is its record's and reads the local header at the record's
// offset, in the record's order, as python3's zipfile lists and reads them;
// a header no record names is no entry. Two records of one header make a
// forged archive (python3 refuses to read the first of them, unzip the
// whole archive): damaged.
TEST(DamagedZip, EachRecordTakesTheHeaderAtItsOffset) {
    using namespace damagedzip;
    TempDir dir;
    const std::string zip = dir.file("names.zip");
    runPy("import zipfile, warnings\n"
          "warnings.simplefilter('ignore')\n"
          "with zipfile.ZipFile('" +
          zip +
          "', 'w') as z:\n"
          "    for i, n in enumerate(['x/a.txt', 'a.txt', 'a.txt', 'b.txt', 'c.txt']):\n"
          "        z.writestr(n, 'h%d' % i)\n");
    struct Case {
        const char* records; // the central records kept, by their header, in their new order
        const char* error;   // logged, with a format error; null for none
    } cases[] = {
        {"4, 3, 2, 1, 0", nullptr},
        {"4, 1, 0, 2, 3", nullptr},
        {"0, 1, 2, 4", nullptr},
        {"1, 2, 1, 3, 4", "Two central directory records name the same local header."},
        {"4, 3, 3, 2, 1, 0", "Two central directory records name the same local header."},
        {"0, 1, 2, 4, 2, 3", "Two central directory records name the same local header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        const std::string path = dir.file("case.zip");
        runPy(std::string(kRecords) + "data, local, central = records('" + zip +
              "')\n"
              "start = central[0]\n"
              "end = data.find(b'PK\\x05\\x06', start)\n"
              "recs = [bytes(data[a:b]) for a, b in zip(central, central[1:] + [end])]\n"
              "keep = [recs[i] for i in [" +
              c.records +
              "]]\n"
              "dir = b''.join(keep)\n"
              "endRec = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(keep), len(keep), "
              "len(dir), start, 0)\n"
              "open('" +
              path + "', 'wb').write(bytes(data[:start]) + dir + endRec)\n");
        // python3's view: each entry's name, header offset and bytes (or
        // its refusal).
        const std::string theirs =
            runPy("import zipfile, warnings\nwarnings.simplefilter('ignore')\nz = "
                  "zipfile.ZipFile('" +
                  path +
                  "')\nfor i in z.infolist():\n"
                  "    try:\n"
                  "        data = z.read(i).decode()\n"
                  "    except zipfile.BadZipFile:\n"
                  "        data = '(overlapped)'\n"
                  "    print(i.filename, i.header_offset, data)\n");
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(dn.OpenZip(arg(path), nullptr)) << logOf(z);
        std::string ours;
        std::istringstream lines(theirs);
        for (int32_t i = 0; i < z.get_NumEntries(); ++i) {
            ClsZipEntry2* e = z.entryAt(i);
            const ZipWalkEntry* w = e->walkEntry();
            ASSERT_NE(w, nullptr);
            StringBuffer name;
            e->getFileName(name);
            DataBuffer data;
            EXPECT_TRUE(e->inflateToMemory(data, nullptr, z.log())) << logOf(z);
            std::string line;
            std::getline(lines, line);
            const bool refused = line.find("(overlapped)") != std::string::npos;
            ours += std::string(name.getString()) + " " +
                    std::to_string(w->m_dataOffset - 30 - w->m_local.m_nameLength -
                                   w->m_local.m_extraLength) +
                    " " +
                    (refused ? "(overlapped)"
                             : std::string(reinterpret_cast<const char*>(data.getData()),
                                           data.getSize())) +
                    "\n";
        }
        EXPECT_EQ(ours, theirs);
        EXPECT_EQ(z.m_hasZipFormatErrors, c.error != nullptr) << logOf(z);
        EXPECT_EQ(z.m_damaged, c.error != nullptr) << logOf(z);
        if (c.error != nullptr) {
            EXPECT_NE(logOf(z).find(c.error), std::string::npos) << logOf(z);
        }
    }
}

// Sound archives of every writer, streamed ones (data descriptors, Zip64
// descriptors) included, open without damage and extract whole.
TEST(DamagedZip, SoundArchivesOfEveryWriterAreNotDamaged) {
    using namespace damagedzip;
    TempDir dir;
    const std::string cd = "cd " + quote(dir.path()) + " && ";
    runCommand(cd + "mkdir -p src/sub");
    ASSERT_TRUE(writeFile(dir.file("src/a.txt"), textData(40000)));
    ASSERT_TRUE(writeFile(dir.file("src/sub/b.bin"), randomData(30000)));
    ASSERT_TRUE(writeFile(dir.file("src/empty"), ""));
    const char* makers[] = {
        "zip -q -r ../w-zip.zip .",
        "zip -q -r - . | cat > ../w-zip-pipe.zip",
        "zip -q -fz -r ../w-zip64.zip .",
        "7z a -bd -tzip ../w-7z.zip . >/dev/null",
        "bsdtar --format zip -cf ../w-bsdtar.zip .",
        "bsdtar --format zip -cf - . | cat > ../w-bsdtar-pipe.zip",
        "python3 -c \"import zipfile, sys, os\n"
        "class W:\n"
        "    def __init__(s, f): s.f = f\n"
        "    def write(s, b): return s.f.write(b)\n"
        "    def flush(s): s.f.flush()\n"
        "with zipfile.ZipFile(W(open('../w-python-stream.zip', 'wb')), 'w', "
        "zipfile.ZIP_DEFLATED) as z:\n"
        "    for root, dirs, files in os.walk('.'):\n"
        "        for f in sorted(files): z.write(os.path.join(root, f))\"",
        // Streamed with Zip64 data descriptors (24 bytes).
        "python3 -c \"import zipfile, os\n"
        "class W:\n"
        "    def __init__(s, f): s.f = f\n"
        "    def write(s, b): return s.f.write(b)\n"
        "    def flush(s): s.f.flush()\n"
        "with zipfile.ZipFile(W(open('../w-python-zip64.zip', 'wb')), 'w', "
        "zipfile.ZIP_DEFLATED) as z:\n"
        "    for root, dirs, files in os.walk('.'):\n"
        "        for f in sorted(files):\n"
        "            p = os.path.join(root, f)\n"
        "            with z.open(p[2:], 'w', force_zip64=True) as o: o.write(open(p, "
        "'rb').read())\"",
    };
    for (const char* make : makers) {
        SCOPED_TRACE(make);
        ASSERT_EQ(shellStatus("cd " + quote(dir.file("src")) + " && " + make), 0);
    }
    struct Written {
        const char* name;
        bool streamed;
    } written[] = {{"w-zip.zip", false},          {"w-zip-pipe.zip", true},
                   {"w-zip64.zip", false},        {"w-7z.zip", false},
                   {"w-bsdtar.zip", true},        {"w-bsdtar-pipe.zip", true},
                   {"w-python-stream.zip", true}, {"w-python-zip64.zip", true}};
    for (const auto& [name, streamed] : written) {
        SCOPED_TRACE(name);
        const std::string zip = dir.file(name);
        EXPECT_EQ(shellStatus("unzip -tqq " + quote(zip)), 0);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(dn.OpenZip(arg(zip), nullptr)) << logOf(z);
        // Zero sizes in a streamed entry's local header differ from its
        // central record's: that alone is the format error these show.
        EXPECT_EQ(z.m_hasZipFormatErrors, streamed) << logOf(z);
        EXPECT_EQ(logOf(z).find("may be lost"), std::string::npos) << logOf(z);
        const std::string out = dir.file(std::string("out-") + name);
        EXPECT_EQ(dn.Unzip(arg(out), nullptr), 3) << logOf(z);
        EXPECT_EQ(shellStatus("diff -r " + quote(dir.file("src")) + " " + quote(out)), 0);
    }
}
