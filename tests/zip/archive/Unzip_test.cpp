// Extraction of whole archives: every method and encryption compared with
// what unzip or 7z write for the same archive (diff -r, file times and the
// read-only bit through python3's os.stat); hostile names, corrupt data and
// a zip bomb; the selection rules (overwrite, newer-only, patterns,
// flattening, the application's skip) and the order of progress events.
#include "core/log/LogBase.h"
#include "core/output/OutputFile.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"
#include "tests/support/ScopedCodePages.h"
#include "tests/support/ZipTestWriter.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/progress/ZipCallback.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::archtest;
using testhelp::TextLog;

namespace {

const std::string kOldMethods = std::string(TS_SOURCE_DIR) + "/tests/zip/decode/old_methods.py";

std::string unzipLogText(ClsZip2& z) {
    StringBuffer t;
    z.log().getText(t);
    return t.getString();
}

// A text argument made in place (XString does not copy).
struct Text {
    explicit Text(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};
Text xs(const std::string& s) {
    return Text(s);
}

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The tree every archive of the table is made from. Times are on even
// seconds (DOS times have two-second steps); one file is read-only.
void makeTree(const std::string& src) {
    ASSERT_EQ(0,
              shellStatus("mkdir -p " + quote(src + "/sub/deep") + " " + quote(src + "/emptydir")));
    ASSERT_TRUE(writeFile(src + "/top.txt", textData(90000)));
    ASSERT_TRUE(writeFile(src + "/bin.dat", randomData(7000)));
    ASSERT_TRUE(writeFile(src + "/empty.txt", ""));
    ASSERT_TRUE(writeFile(src + "/sub/deep/inner.txt", textData(1234)));
    ASSERT_TRUE(writeFile(src + "/sub/ro.txt", "read only\n"));
    ASSERT_EQ(0, shellStatus("cd " + quote(src) +
                             " && find . -type f -exec touch -d '2021-03-04 05:06:08' {} + && "
                             "touch -d '2019-11-30 23:58:40' sub/deep/inner.txt && "
                             "chmod 444 sub/ro.txt"));
}

// Differences between two extracted trees beyond diff -r: whole-second
// modification times and the owner's write bit of every file.
std::string statDiff(const std::string& a, const std::string& b, bool writeBits) {
    return runPy("import os, sys\n"
                 "a, b = '" +
                 a + "', '" + b +
                 "'\n"
                 "for root, dirs, files in os.walk(a):\n"
                 "    for f in files:\n"
                 "        p = os.path.join(root, f); q = os.path.join(b, os.path.relpath(p, a))\n"
                 "        s, t = os.stat(p), os.stat(q)\n"
                 "        if int(s.st_mtime) != int(t.st_mtime): print('time', p, s.st_mtime, "
                 "t.st_mtime)\n" +
                 std::string(writeBits ? "        if (s.st_mode & 0o200) != (t.st_mode & 0o200): "
                                         "print('mode', p, oct(s.st_mode), oct(t.st_mode))\n"
                                       : ""));
}

int32_t unzipWith(const std::string& zip, const std::string& out, const std::string& pw,
                  std::string* log = nullptr) {
    ZipDn dn;
    if (!pw.empty()) dn.zip()->put_DecryptPassword(xs(pw));
    if (!dn.OpenZip(xs(zip), nullptr)) return -2;
    const int32_t n = dn.Unzip(xs(out), nullptr);
    if (log) *log = unzipLogText(*dn.zip());
    return n;
}

struct MethodCase {
    const char* label;
    const char* make; // run in the source tree; writes ../a.zip
    const char*
        reference; // extracts ../a.zip into ../ref ("" when the tree itself is the reference)
    const char* password;
    int32_t files;  // files extracted (directories are not counted)
    bool writeBits; // the reference keeps the read-only bit
};

TEST(Unzip, EveryMethodWritesWhatTheReferenceToolWrites) {
    const MethodCase cases[] = {
        {"zip deflate", "zip -q -r ../a.zip .", "unzip -q -o ../a.zip -d ../ref", "", 5, true},
        {"zip stored", "zip -q -0 -r ../a.zip .", "unzip -q -o ../a.zip -d ../ref", "", 5, true},
        {"zip streamed", "zip -q -r - . | cat > ../a.zip", "unzip -q -o ../a.zip -d ../ref", "", 5,
         true},
        {"zip traditional", "zip -q -P pw -r ../a.zip .", "unzip -q -o -P pw ../a.zip -d ../ref",
         "pw", 5, true},
        {"7z AES-256", "7z a -bd -tzip -mem=AES256 -ppw ../a.zip . >/dev/null",
         "7z x -bd -y -ppw -o../ref ../a.zip >/dev/null", "pw", 5, false},
        {"7z AES-128 stored", "7z a -bd -tzip -mx=0 -mem=AES128 -ppw ../a.zip . >/dev/null",
         "7z x -bd -y -ppw -o../ref ../a.zip >/dev/null", "pw", 5, false},
        {"bsdtar", "bsdtar --format zip -cf ../a.zip .", "unzip -q -o ../a.zip -d ../ref", "", 5,
         true},
        {"implode and shrink", "", "unzip -q -o ../a.zip -d ../ref", "", 5, true},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string src = dir.path() + "/src", zip = dir.path() + "/a.zip";
        if (*c.make) {
            makeTree(src);
            ASSERT_EQ(0, shellStatus("cd " + quote(src) + " && " + c.make));
        } else {
            ASSERT_EQ(0, shellStatus("python3 " + quote(kOldMethods) + " " + quote(src) +
                                     " && cp " + quote(src + "/old.zip") + " " + quote(zip)));
        }
        ASSERT_EQ(0, shellStatus("mkdir -p " + quote(src) + " && cd " + quote(src) + " && " +
                                 c.reference));
        std::string log;
        EXPECT_EQ(c.files, unzipWith(zip, dir.path() + "/ours", c.password, &log)) << log;
        EXPECT_EQ("", runCommand("diff -r " + quote(dir.path() + "/ours") + " " +
                                 quote(dir.path() + "/ref") + " 2>&1"));
        EXPECT_EQ("", statDiff(dir.path() + "/ours", dir.path() + "/ref", c.writeBits));
    }
}

TEST(Unzip, OwnSchemeArchivesExtractTheirData) {
    TempDir dir;
    const std::string text = textData(30000);
    for (int32_t code : {1, 2, 3}) {
        SCOPED_TRACE(code);
        const std::string zip = dir.path() + "/own" + std::to_string(code) + ".zip";
        {
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            z.m_encryption = code;
            z.m_encryptKeyLength = 256;
            z.put_EncryptPassword(xs("secret"));
            std::unique_ptr<ClsZipEntry2> a(ClsZipEntry2::createDataEntry(
                &z, "d/a.txt", text.data(), static_cast<uint32_t>(text.size())));
            std::unique_ptr<ClsZipEntry2> b(ClsZipEntry2::createDataEntry(&z, "b.txt", "tiny", 4));
            OutputFile out;
            TextLog log;
            ASSERT_TRUE(out.createFileUtf8(zip.c_str(), log));
            ASSERT_TRUE(writeArchive(out, {a.get(), b.get()}, 437, log));
        }
        const std::string to = dir.path() + "/x" + std::to_string(code);
        std::string log;
        EXPECT_EQ(2, unzipWith(zip, to, "secret", &log)) << log;
        EXPECT_EQ(text, readAll(to + "/d/a.txt"));
        EXPECT_EQ("tiny", readAll(to + "/b.txt"));
        EXPECT_EQ(-1, unzipWith(zip, to + "wrong", "other"));
        EXPECT_FALSE(exists(to + "wrong/b.txt"));
    }
}

// An archive written by python3 with names that try to leave the base (the
// ones with backslashes as made on Windows, where they separate folders).
TEST(Unzip, HostileNamesAreRefusedAndTheRestExtracts) {
    TempDir dir;
    const std::string zip = dir.path() + "/evil.zip";
    runPy("import zipfile\n"
          "with zipfile.ZipFile('" +
          zip +
          "', 'w') as z:\n"
          "    for n in ['../x', '/abs', 'C:\\\\x', 'a/../../x', 'a\\\\..\\\\..\\\\x', 'ok.txt',\n"
          "              './dot/./ok2.txt']:\n"
          "        i = zipfile.ZipInfo('tmp'); i.filename = n\n"
          "        if '\\\\' in n: i.create_system = 0\n"
          "        z.writestr(i, 'payload ' + n)\n");
    const std::string base = dir.path() + "/in/base";
    std::string log;
    EXPECT_EQ(-1, unzipWith(zip, base, "", &log));
    EXPECT_EQ("payload ok.txt", readAll(base + "/ok.txt"));
    EXPECT_EQ("payload ./dot/./ok2.txt", readAll(base + "/dot/ok2.txt"));
    EXPECT_NE(std::string::npos, log.find("NumUnzipped: 2")) << log;
    // Nothing beside the base, above it, or at the absolute path.
    EXPECT_EQ("base\n", runCommand("ls " + quote(dir.path() + "/in")));
    EXPECT_EQ("evil.zip\nin\n", runCommand("ls " + quote(dir.path())));
    EXPECT_FALSE(exists("/abs"));
    EXPECT_EQ("dot\nok.txt\n", runCommand("ls " + quote(base)));

    // A link planted inside the base is replaced, never written through.
    const std::string outside = dir.path() + "/outside.txt";
    ASSERT_TRUE(writeFile(outside, "keep"));
    std::remove((base + "/ok.txt").c_str());
    ASSERT_EQ(0, symlink(outside.c_str(), (base + "/ok.txt").c_str()));
    unzipWith(zip, base, "");
    EXPECT_EQ("keep", readAll(outside));
    EXPECT_EQ("payload ok.txt", readAll(base + "/ok.txt"));
}

// A backslash separates folders only in names made on DOS or Windows (as
// Info-ZIP unzip reads them); in a name Info-ZIP zip took from a Linux file
// system it is a character of the name.
TEST(Unzip, BackslashesSeparateOnlyInNamesMadeOnDosOrWindows) {
    TempDir dir;
    const std::string d = dir.path();
    ASSERT_EQ(0,
              shellStatus("cd " + quote(d) + " && mkdir -p 'src/a\\b' && echo one > " +
                          "'src/back\\slash.txt' && echo two > 'src/a\\b/c.txt' && cd src && " +
                          "zip -qr ../unix.zip . && cd .. && mkdir peer-unix && cd peer-unix && " +
                          "unzip -q ../unix.zip"));
    runPy("import zipfile\n"
          "with zipfile.ZipFile('" +
          d +
          "/dos.zip', 'w') as z:\n"
          "    i = zipfile.ZipInfo('x'); i.filename = 'dos\\\\dir\\\\f.txt'; i.create_system = 0\n"
          "    z.writestr(i, 'dos')\n");
    // unzip warns (status 1) that the name uses backslashes as separators.
    ASSERT_LE(shellStatus("cd " + quote(d) + " && mkdir peer-dos && cd peer-dos && " +
                          "unzip -q ../dos.zip 2>/dev/null"),
              1);
    ASSERT_EQ(readAll(d + "/peer-dos/dos/dir/f.txt"), "dos");
    for (const char* kind : {"unix", "dos"}) {
        SCOPED_TRACE(kind);
        const std::string zip = d + "/" + kind + ".zip";
        const std::string out = d + "/ours-" + kind;
        std::string log;
        EXPECT_EQ(std::string(kind) == "unix" ? 2 : 1, unzipWith(zip, out, "", &log)) << log;
        EXPECT_EQ(0, shellStatus("diff -r " + quote(d + "/peer-" + kind) + " " + quote(out)));
    }
    // The entry's name reads as stored, and extracting that one entry
    // follows the same rule.
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(xs(d + "/unix.zip"), nullptr));
    ClsZipEntry2* e = nullptr;
    StringBuffer name;
    for (int32_t i = 0; i < dn.zip()->get_NumEntries() && e == nullptr; ++i) {
        dn.zip()->entryAt(i)->getFileName(name);
        if (name.equals("back\\slash.txt")) e = dn.zip()->entryAt(i);
    }
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->extractOne(xs(d + "/single"), nullptr, false));
    EXPECT_EQ(readAll(d + "/single/back\\slash.txt"), "one\n");
    EXPECT_FALSE(exists(d + "/single/back"));
}

// A Unix file name is bytes in no stated encoding. Names that are no UTF-8
// (Latin-1, code page 437 bytes, bytes no code page maps) come back as the
// same bytes whoever zipped them (we, Info-ZIP zip, bsdtar, 7z: all store
// them unflagged, made on Unix) and whatever our code pages; 7z and bsdtar
// restore our archive the same way, and unzip as it restores its own.
TEST(Unzip, UnixNamesThatAreNoUtf8KeepTheirBytesBothWays) {
    TempDir dir;
    const std::string d = dir.path();
    const std::string latin1Dir = d + "/src/d\xe9j\xe0";
    ASSERT_EQ(0, shellStatus("mkdir -p " + quote(latin1Dir)));
    ASSERT_TRUE(writeFile(d + "/src/bad\xff\xfe.txt", "1\n"));
    ASSERT_TRUE(writeFile(d + "/src/cp\x81\xe1u.txt", "2\n"));
    ASSERT_TRUE(writeFile(latin1Dir + "/in.txt", "3\n"));
    ASSERT_TRUE(writeFile(d + "/src/plain.txt", "4\n"));
    // Every file's path (as bytes) and content.
    auto tree = [](const std::string& root) {
        return runPy("import os\nroot = os.fsencode('" + root +
                     "')\nfor r, ds, fs in sorted(os.walk(root)):\n"
                     "    for f in sorted(fs):\n"
                     "        p = os.path.join(r, f)\n"
                     "        print(os.path.relpath(p, root), open(p, 'rb').read())\n");
    };
    const std::string want = tree(d + "/src");
    ASSERT_NE(want.find("b'bad\\xff\\xfe.txt' b'1\\n'"), std::string::npos) << want;

    struct CodePages {
        int32_t ansi, oem;
    };
    const CodePages pages[] = {{1252, 437}, {65001, 65001}};
    std::vector<std::pair<std::string, std::string>> archives; // label, path
    for (const CodePages& cp : pages) {
        testhelp::ScopedCodePages scoped(cp.ansi, cp.oem);
        const std::string zip = d + "/ours" + std::to_string(cp.oem) + ".zip";
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.put_AppendFromDir(xs(d + "/src"));
        ASSERT_TRUE(z.NewZip(xs(zip)));
        ASSERT_TRUE(z.AppendFiles(xs("*"), true, nullptr)) << unzipLogText(z);
        ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << unzipLogText(z);
        archives.emplace_back("ours " + std::to_string(cp.oem), zip);
    }
    for (const char* maker : {"zip -qr ../%.zip .", "bsdtar --format zip -cf ../%.zip .",
                              "7z a -bd -tzip ../%.zip . >/dev/null"}) {
        const std::string label = std::string(maker).substr(0, std::string(maker).find(' '));
        std::string cmd = maker;
        cmd.replace(cmd.find('%'), 1, label);
        ASSERT_EQ(0, shellStatus("cd " + quote(d + "/src") + " && LC_ALL=C " + cmd)) << label;
        archives.emplace_back(label, d + "/" + label + ".zip");
    }

    int n = 0;
    for (const auto& [label, zip] : archives) {
        for (const CodePages& cp : pages) {
            SCOPED_TRACE(label + " read with code page " + std::to_string(cp.oem));
            testhelp::ScopedCodePages scoped(cp.ansi, cp.oem);
            const std::string out = d + "/out" + std::to_string(++n);
            std::string log;
            EXPECT_LE(4, unzipWith(zip, out, "", &log)) << log;
            EXPECT_EQ(tree(out), want);
        }
    }
    // Debian's unzip drops a 0xFF byte from every name it writes, whoever
    // made the archive: it must write ours as it writes Info-ZIP's own.
    auto extractWith = [&](const std::string& reader, const std::string& zip) {
        const std::string out = d + "/out" + std::to_string(++n);
        EXPECT_EQ(0, shellStatus("mkdir " + quote(out) + " && cd " + quote(out) + " && LC_ALL=C " +
                                 reader + " " + quote(zip) + " >/dev/null"));
        return tree(out);
    };
    const std::string unzipOwn = extractWith("unzip -q", d + "/zip.zip");
    EXPECT_NE(unzipOwn.find("b'cp\\x81\\xe1u.txt' b'2\\n'"), std::string::npos) << unzipOwn;
    for (const auto& [label, zip] : archives) {
        if (label.rfind("ours", 0) != 0) continue;
        for (const char* reader : {"unzip -q", "7z x -bd -y", "bsdtar -xf"}) {
            SCOPED_TRACE(label + " read by " + reader);
            EXPECT_EQ(extractWith(reader, zip), reader[0] == 'u' ? unzipOwn : want);
        }
    }
}

TEST(Unzip, CorruptDataAndBombsFailAndLeaveNoFile) {
    TempDir dir;
    const std::string src = dir.path() + "/src";
    ASSERT_EQ(0, shellStatus("mkdir -p " + quote(src)));
    ASSERT_TRUE(writeFile(src + "/a.txt", textData(20000)));
    ASSERT_TRUE(writeFile(src + "/b.txt", "fine"));
    // A flipped byte in the middle of a's data, stored and deflated.
    for (const char* level : {"-0", "-6"}) {
        SCOPED_TRACE(level);
        const std::string zip = dir.path() + "/c" + level + ".zip";
        ASSERT_EQ(0, shellStatus("cd " + quote(src) + " && zip -q " + level + " " + quote(zip) +
                                 " a.txt b.txt"));
        runPy("d = bytearray(open('" + zip +
              "', 'rb').read())\n"
              "d[30 + 5 + 600] ^= 0x10\n"
              "open('" +
              zip + "', 'wb').write(d)\n");
        const std::string out = dir.path() + "/o" + level;
        std::string log;
        EXPECT_EQ(-1, unzipWith(zip, out, "", &log));
        EXPECT_FALSE(exists(out + "/a.txt"));
        EXPECT_EQ("fine", readAll(out + "/b.txt"));
        EXPECT_NE(std::string::npos, log.find("NumUnzipped: 1")) << log;
    }
    // Declared 1 KiB, inflating to 1 GiB of zeros.
    const std::string bomb = dir.path() + "/bomb.zip";
    runPy("import zlib, struct, zipfile\n"
          "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
          "z = b'\\0' * (1 << 24)\n"
          "data = b''.join(c.compress(z) for _ in range(64)) + c.flush()\n"
          "crc = zlib.crc32(b'\\0' * 1024)\n"
          "name = b'bomb.bin'\n"
          "loc = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(data), 1024, "
          "len(name), 0) + name\n"
          "cen = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, "
          "len(data), 1024, len(name), 0, 0, 0, 0, 0, 0) + name\n"
          "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cen), len(loc) + len(data), "
          "0)\n"
          "open('" +
          bomb + "', 'wb').write(loc + data + cen + end)\n");
    std::string log;
    EXPECT_EQ(-1, unzipWith(bomb, dir.path() + "/bo", "", &log));
    EXPECT_NE(std::string::npos, log.find("larger than the entry declares")) << log;
    EXPECT_FALSE(exists(dir.path() + "/bo/bomb.bin"));
    // The in-memory path stops at the same point.
    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(xs(bomb), nullptr));
    DataBuffer mem;
    TextLog tl;
    EXPECT_FALSE(dn.zip()->entryAt(0)->inflateToMemory(mem, nullptr, tl));
    EXPECT_LE(mem.getSize(), 1024u);
}

// Methods without a decoder here (bzip2, deflate64, LZMA, PPMd): the entry
// fails with its method number in the log and leaves no file; the stored and
// deflated entries beside it are written.
TEST(Unzip, MethodsWithoutADecoderFailNamingTheMethod) {
    struct Case {
        const char* label;
        const char* make; // run in the source tree; writes ../a.zip with a.txt in the method
        int method;
    };
    const Case cases[] = {
        {"7z bzip2", "7z a -bd -tzip -mm=BZip2 ../a.zip a.txt >/dev/null", 12},
        {"7z deflate64", "7z a -bd -tzip -mm=Deflate64 ../a.zip a.txt >/dev/null", 9},
        {"7z LZMA", "7z a -bd -tzip -mm=LZMA ../a.zip a.txt >/dev/null", 14},
        {"7z PPMd", "7z a -bd -tzip -mm=PPMd ../a.zip a.txt >/dev/null", 98},
        {"zip bzip2", "zip -q -Z bzip2 ../a.zip a.txt", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string src = dir.path() + "/src", zip = dir.path() + "/a.zip";
        ASSERT_EQ(0, shellStatus("mkdir -p " + quote(src)));
        ASSERT_TRUE(writeFile(src + "/a.txt", textData(20000)));
        ASSERT_TRUE(writeFile(src + "/b.txt", "tiny"));
        ASSERT_TRUE(writeFile(src + "/c.txt", textData(5000)));
        ASSERT_EQ(0, shellStatus("cd " + quote(src) + " && " + c.make +
                                 " && zip -q ../a.zip b.txt c.txt"));
        ASSERT_EQ(std::to_string(c.method) + "\n",
                  runPy("import zipfile\nprint(zipfile.ZipFile('" + zip +
                        "').getinfo('a.txt').compress_type)\n"));
        const std::string out = dir.path() + "/out";
        std::string log;
        EXPECT_EQ(-1, unzipWith(zip, out, "", &log));
        EXPECT_NE(std::string::npos, log.find("Unsupported compression method.")) << log;
        EXPECT_NE(std::string::npos, log.find("compressionMethod: " + std::to_string(c.method)))
            << log;
        EXPECT_FALSE(exists(out + "/a.txt"));
        EXPECT_EQ("tiny", readAll(out + "/b.txt"));
        EXPECT_EQ(textData(5000), readAll(out + "/c.txt"));
        EXPECT_NE(std::string::npos, log.find("NumUnzipped: 2")) << log;
    }
}

// Records the zip events in order, and answers skips by name.
class Recorder : public ZipCallback {
public:
    void BeforeUnzipEntry(const char* name, uint32_t, uint32_t, bool, bool& skip) override {
        events += std::string("B:") + name + " ";
        if (skipAll || skipName == name) skip = true;
    }
    void AfterUnzipEntry(const char* name, uint32_t, uint32_t, bool, bool&) override {
        events += std::string("A:") + name + " ";
    }
    void UnzipStart() override { events += "start "; }
    void UnzipFinish() override { events += "finish"; }
    void UnzipPercentDone(int32_t percent, bool&) override { lastPercent = percent; }
    std::string events;
    std::string skipName;
    bool skipAll = false;
    int32_t lastPercent = -1;
};

TEST(Unzip, SelectionRulesAndProgressOrder) {
    TempDir dir;
    const std::string src = dir.path() + "/src", zip = dir.path() + "/a.zip";
    ASSERT_EQ(0, shellStatus("mkdir -p " + quote(src + "/d")));
    ASSERT_TRUE(writeFile(src + "/a.txt", "A"));
    ASSERT_TRUE(writeFile(src + "/d/b.TXT", "B"));
    ASSERT_TRUE(writeFile(src + "/d/c.bin", "C"));
    ASSERT_EQ(0, shellStatus("cd " + quote(src) +
                             " && touch -d '2020-01-01 10:00:00' a.txt d/b.TXT d/c.bin"
                             " && zip -q -r ../a.zip a.txt d"));
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(dn.OpenZip(xs(zip), nullptr));
    const std::string out = dir.path() + "/out";

    // Progress: start, every Before in the selection pass, every After,
    // finish; a skipped entry gets no After.
    Recorder rec;
    rec.skipName = "d\\c.bin";
    EXPECT_EQ(2, dn.Unzip(xs(out), &rec)) << unzipLogText(z);
    EXPECT_EQ("start B:a.txt B:d\\ B:d\\b.TXT B:d\\c.bin A:a.txt A:d\\ A:d\\b.TXT finish",
              rec.events);
    EXPECT_EQ(100, rec.lastPercent);
    EXPECT_FALSE(exists(out + "/d/c.bin"));

    // Overwrite off: existing targets stay; missing ones are written.
    ASSERT_TRUE(writeFile(out + "/a.txt", "changed"));
    z.m_overwriteExisting = false;
    EXPECT_EQ(1, dn.Unzip(xs(out), nullptr)) << unzipLogText(z);
    EXPECT_EQ("changed", readAll(out + "/a.txt"));
    EXPECT_EQ("C", readAll(out + "/d/c.bin"));
    z.m_overwriteExisting = true;

    // Newer only: files newer than the entries stay, older ones are replaced.
    ASSERT_EQ(0, shellStatus("echo x > " + quote(out + "/d/b.TXT") + " && touch -d '2030-01-01' " +
                             quote(out + "/a.txt") + " && touch -d '2001-01-01' " +
                             quote(out + "/d/b.TXT")));
    EXPECT_EQ(1, dn.UnzipNewer(xs(out), nullptr)) << unzipLogText(z);
    EXPECT_EQ("changed", readAll(out + "/a.txt"));
    EXPECT_EQ("B", readAll(out + "/d/b.TXT"));
    EXPECT_EQ(0, dn.UnzipNewer(xs(out), nullptr));

    // Patterns match the whole name without regard to case; Into flattens.
    const std::string m = dir.path() + "/m";
    EXPECT_EQ(2, dn.UnzipMatching(xs(m), xs("*.TXT"), false, nullptr));
    EXPECT_EQ("a.txt\nd/b.TXT\n", runCommand("cd " + quote(m) +
                                             " && find . -type f | sort | "
                                             "sed 's#^./##'"));
    const std::string f = dir.path() + "/f";
    EXPECT_EQ(2, dn.UnzipMatchingInto(xs(f), xs("d/*"), false, nullptr));
    EXPECT_EQ("b.TXT\nc.bin\n", runCommand("ls " + quote(f)));
    const std::string into = dir.path() + "/into";
    EXPECT_EQ(3, dn.UnzipInto(xs(into), nullptr));
    EXPECT_EQ("a.txt\nb.TXT\nc.bin\n", runCommand("ls " + quote(into)));

    // Skipping everything gives 0 and success; Extract answers true/false.
    Recorder all;
    all.skipAll = true;
    EXPECT_EQ(0, dn.Unzip(xs(dir.path() + "/none"), &all));
    EXPECT_EQ("", runCommand("ls " + quote(dir.path() + "/none")));
    const std::string e = dir.path() + "/e";
    EXPECT_TRUE(z.ExtractMatching(xs(e), xs("*.bin"), nullptr));
    EXPECT_EQ("c.bin\n", runCommand("ls " + quote(e + "/d")));
    EXPECT_TRUE(z.Extract(xs(e), nullptr));
    EXPECT_TRUE(z.ExtractNewer(xs(e), nullptr));

    // ClearReadOnlyAttr keeps files writable.
    const std::string ro = dir.path() + "/ro";
    ASSERT_EQ(0, shellStatus("chmod 444 " + quote(src + "/a.txt") + " && cd " + quote(src) +
                             " && zip -q ../r.zip a.txt"));
    ZipDn rd;
    ASSERT_TRUE(rd.OpenZip(xs(dir.path() + "/r.zip"), nullptr));
    EXPECT_EQ(1, rd.Unzip(xs(ro), nullptr));
    struct stat st;
    ASSERT_EQ(0, stat((ro + "/a.txt").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0222);
    rd.zip()->m_clearReadOnlyAttr = true;
    EXPECT_EQ(1, rd.Unzip(xs(ro + "2"), nullptr));
    ASSERT_EQ(0, stat((ro + "2/a.txt").c_str(), &st));
    EXPECT_NE(0u, st.st_mode & 0200);
}

} // namespace

namespace {

// A WinZip AES entry above the in-memory limit decrypts through a temporary
// file in the archive's temporary directory; whatever happens, none is left.
TEST(Unzip, LargeAesEntriesLeaveNoTemporaryFile) {
    TempDir dir;
    const std::string tmp = dir.path() + "/tmp";
    ASSERT_EQ(0, shellStatus("mkdir -p " + quote(tmp) + " " + quote(dir.path() + "/src")));
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string big = randomData(9000000, 3);
    ASSERT_TRUE(writeFile(dir.path() + "/src/big.bin", big));
    const std::string zip = dir.path() + "/aes.zip";
    ASSERT_EQ(0, shellStatus("cd " + quote(dir.path() + "/src") +
                             " && 7z a -bd -tzip -mx=0 -mem=AES256 -ppw ../aes.zip big.bin "
                             ">/dev/null"));
    // A flipped byte in the middle of the ciphertext fails on the code.
    const std::string flipped = dir.path() + "/flipped.zip";
    runPy("d = bytearray(open('" + zip +
          "', 'rb').read())\nd[4000000] ^= 1\n"
          "open('" +
          flipped + "', 'wb').write(d)\n");
    struct Case {
        const std::string* archive;
        const char* password;
        int32_t result;
    } cases[] = {{&zip, "pw", 1}, {&zip, "wrong", -1}, {&flipped, "pw", -1}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        const std::string out = dir.path() + "/out" + std::to_string(k++);
        std::string log;
        EXPECT_EQ(c.result, unzipWith(*c.archive, out, c.password, &log)) << log;
        EXPECT_EQ(c.result == 1, exists(out + "/big.bin"));
        if (c.result == 1) {
            EXPECT_TRUE(readAll(out + "/big.bin") == big);
        }
        EXPECT_EQ("", runCommand("ls -A " + quote(tmp)));
    }
    unsetenv("TMPDIR");
}

} // namespace

namespace {

mode_t processUmask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

mode_t permissionsOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// On a full disk every entry goes beside its name first: one that does not
// fit leaves the file it would have replaced whole and no part of itself,
// while those that fit replace theirs. The archive is Info-ZIP's; the
// archive's extraction and one entry's alone behave alike.
TEST(Unzip, FullDiskLeavesTheFilesItCannotReplace) {
    testhelp::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "no 5 MB tmpfs can be mounted here (needs root)";
    TempDir dir;
    const std::string src = dir.path() + "/src", zip = dir.path() + "/big.zip";
    ASSERT_EQ(0, shellStatus("mkdir -p " + quote(src)));
    uint32_t seed = 1;
    for (const char* n : {"a.bin", "b.bin", "c.bin"})
        ASSERT_TRUE(writeFile(src + "/" + n, randomData(3 << 20, seed++)));
    ASSERT_EQ(0,
              shellStatus("cd " + quote(src) + " && zip -q " + quote(zip) + " a.bin b.bin c.bin"));
    ASSERT_TRUE(writeFile(disk.file("a.bin"), "old a"));
    ASSERT_TRUE(writeFile(disk.file("b.bin"), "old b"));
    std::string log;
    EXPECT_EQ(-1, unzipWith(zip, disk.path(), "", &log));
    EXPECT_NE(std::string::npos, log.find("NumUnzipped: 1")) << log;
    EXPECT_TRUE(readAll(disk.file("a.bin")) == readAll(src + "/a.bin"));
    EXPECT_EQ("old b", readAll(disk.file("b.bin")));
    EXPECT_EQ("a.bin\nb.bin\n", runCommand("ls -A " + quote(disk.path())));

    ZipDn dn;
    ASSERT_TRUE(dn.OpenZip(xs(zip), nullptr));
    ClsZipEntry2* b = dn.zip()->entryAt(1);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->extractOne(xs(disk.path()), nullptr, false));
    EXPECT_EQ("old b", readAll(disk.file("b.bin")));
    EXPECT_EQ("a.bin\nb.bin\n", runCommand("ls -A " + quote(disk.path())));
}

// A file an entry replaces keeps its permissions unless the entry carries
// its own (made on Unix); the read-only bit of an entry made on DOS takes
// the write permissions away from what is kept. A new file gets 0666 less
// the umask.
TEST(Unzip, ReplacedFilesKeepTheirPermissionsUnlessTheEntryBringsSome) {
    TempDir dir;
    const std::string zip = dir.path() + "/m.zip", out = dir.path() + "/out";
    runPy("import zipfile\n"
          "z = zipfile.ZipFile('" +
          zip +
          "', 'w')\n"
          "for name, system, attr in (('dos.txt', 0, 0x20), ('dosro.txt', 0, 0x21),\n"
          "                           ('unix.txt', 3, (0o100640 << 16) | 0x20)):\n"
          "    i = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))\n"
          "    i.create_system = system\n"
          "    i.external_attr = attr\n"
          "    z.writestr(i, 'new ' + name)\n"
          "z.close()\n");
    const mode_t fresh = 0666 & ~processUmask();
    struct Case {
        const char* name;
        mode_t before; // 0: no file there before
        mode_t after;
    } cases[] = {
        {"dos.txt", 0600, 0600},
        {"dosro.txt", 0640, 0440},
        {"unix.txt", 0600, 0640 & ~processUmask()},
        {"dos.txt", 0, fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(c.before));
        ASSERT_EQ(0, shellStatus("rm -rf " + quote(out) + " && mkdir " + quote(out)));
        if (c.before != 0) {
            ASSERT_TRUE(writeFile(out + "/" + c.name, "old"));
            ASSERT_EQ(0, ::chmod((out + "/" + c.name).c_str(), c.before));
        }
        ZipDn dn;
        ASSERT_TRUE(dn.OpenZip(xs(zip), nullptr));
        EXPECT_EQ(1, dn.UnzipMatching(xs(out), xs(c.name), false, nullptr))
            << unzipLogText(*dn.zip());
        EXPECT_EQ(std::string("new ") + c.name, readAll(out + "/" + c.name));
        EXPECT_EQ(c.after, permissionsOf(out + "/" + c.name));
    }
}

} // namespace
