// Self-extracting executables written by ClsZip2::WriteExe: read back by the
// stub's reader natively, and run under 32-bit wine (automatic flow, password
// on the command line and in its dialog, setup program exit code, main and
// finished dialogs driven by xdotool, replaced icon, a damaged chunk).

#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"
#include "tests/zip/sfx/SfxTestUtil.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/sfx/SfxConfig.h"
#include "zip/sfx/SfxLibraryCodec.h"
#include "zip/sfx/SfxRuntime.h"
#include "zip/sfxstub/SfxSettings.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::sfxtest;

namespace {

struct Text {
    explicit Text(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};
Text xs(const std::string& s) {
    return Text(s);
}

bool haveStub() {
    DataBuffer db;
    LogNull log;
    return SfxRuntime::getRuntimeExe(db, log);
}

// A zip made by python3 (stored and deflated members, a directory) and
// opened, plus a file from disk, a new directory and a data entry.
void fillArchive(ZipDn& dn, const TempDir& dir) {
    runPy("import zipfile\n"
          "z = zipfile.ZipFile('" +
          dir.file("in.zip") +
          "', 'w')\n"
          "z.writestr('docs/', '')\n"
          "z.writestr('docs/readme.txt', 'read me\\n' * 5000, zipfile.ZIP_DEFLATED)\n"
          "z.writestr('raw.bin', bytes(range(256)) * 40, zipfile.ZIP_STORED)\n"
          "z.writestr('empty.txt', '')\n"
          "z.close()\n");
    ASSERT_TRUE(dn.OpenZip(xs(dir.file("in.zip")), nullptr));
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(writeFile(dir.file("disk.txt"), textData(120000)));
    ASSERT_TRUE(z.AppendOneFileOrDir(xs(dir.file("disk.txt")), false));
    ASSERT_NE(z.AppendNewDir(xs("newdir")), nullptr);
}

std::map<std::string, std::string> expectedFiles(const TempDir& dir) {
    std::string readme;
    for (int i = 0; i < 5000; ++i)
        readme += "read me\n";
    std::string raw;
    for (int k = 0; k < 40; ++k)
        for (int i = 0; i < 256; ++i)
            raw += char(i);
    return {{"docs/readme.txt", readme},
            {"raw.bin", raw},
            {"empty.txt", ""},
            {"disk.txt", readAll(dir.file("disk.txt"))}};
}

// Where disk.txt's record lies in an executable of fillArchive's entries:
// docs/, docs/readme.txt, raw.bin, empty.txt, disk.txt (in two chunks),
// newdir, the end.
void diskRecord(const std::string& exe, bool encrypted, RecordLayout& out) {
    StringSource src(exe);
    SfxLibraryCodec codec;
    sfx::SfxReader r(src, codec);
    std::string err;
    ASSERT_TRUE(r.open(err)) << err;
    const auto records = payloadRecords(exe, r.payloadOffset(), encrypted);
    ASSERT_EQ(records.size(), 7u);
    out = records[4];
    ASSERT_EQ(out.chunks.size(), 2u);
}

TEST(WriteExe, StubThenPayloadReadBack) {
    if (!haveStub()) GTEST_SKIP() << "no cross-built stub in this build";
    TempDir dir;
    ZipDn dn;
    fillArchive(dn, dir);
    ClsZip2& z = *dn.zip();
    const std::string exe = dir.file("setup.exe");
    ASSERT_TRUE(z.WriteExe(xs(exe), nullptr));
    DataBuffer stub;
    LogNull log;
    ASSERT_TRUE(SfxRuntime::getRuntimeExe(stub, log));
    std::string bytes = readAll(exe);
    ASSERT_GT(bytes.size(), stub.getSize());
    EXPECT_EQ(bytes.compare(0, stub.getSize(), stub.getString(), stub.getSize()), 0);
    // pefile: a 32-bit x86 GUI program (machine i386, PE32 optional header).
    EXPECT_EQ(runPy("import pefile\np = pefile.PE('" + exe +
                    "')\n"
                    "print(hex(p.FILE_HEADER.Machine), hex(p.OPTIONAL_HEADER.Magic),"
                    " p.OPTIONAL_HEADER.Subsystem)\n"),
              "0x14c 0x10b 2\n");

    StringSource src(bytes);
    SfxLibraryCodec codec;
    sfx::SfxReader r(src, codec);
    std::string err;
    ASSERT_TRUE(r.open(err)) << err;
    EXPECT_EQ(r.payloadOffset(), stub.getSize() + 8);
    EXPECT_FALSE(r.encrypted());
    sfx::SfxSettings s;
    ASSERT_TRUE(s.loadXml(*r.pair("xmlConfig")));
    EXPECT_EQ(s.get("ShowMain"), "1");
    EXPECT_EQ(s.get("Encryption"), "0");
    MemoryFs fs;
    sfx::SfxExtractor x(r, fs);
    ASSERT_TRUE(x.extractAll(err)) << err;
    for (const auto& [name, data] : expectedFiles(dir))
        EXPECT_EQ(fs.files[name], data) << name;
    EXPECT_TRUE(fs.dirs.count("docs"));
    EXPECT_TRUE(fs.dirs.count("newdir"));
}

TEST(WriteExe, EncryptionSettingsAndFailures) {
    if (!haveStub()) GTEST_SKIP() << "no cross-built stub in this build";
    TempDir dir;
    {
        // PasswordProtect alone asks for an encrypted payload.
        ZipDn dn;
        fillArchive(dn, dir);
        ClsZip2& z = *dn.zip();
        z.m_passwordProtect = true;
        z.m_encryptKeyLength = 192;
        z.put_EncryptPassword(xs("pass word"));
        ASSERT_TRUE(z.WriteExe(xs(dir.file("enc.exe")), nullptr));
        StringSource src(readAll(dir.file("enc.exe")));
        SfxLibraryCodec codec;
        sfx::SfxReader r(src, codec);
        std::string err;
        ASSERT_TRUE(r.open(err));
        EXPECT_TRUE(r.encrypted());
        EXPECT_EQ(r.keyBits(), 192);
        EXPECT_NE(r.pair("xmlConfig")->find("<Encryption>1</Encryption>"), std::string::npos);
        EXPECT_FALSE(r.checkPassword("pass", err));
        ASSERT_TRUE(r.checkPassword("pass word", err));
        MemoryFs fs;
        sfx::SfxExtractor x(r, fs);
        ASSERT_TRUE(x.extractAll(err)) << err;
        EXPECT_EQ(fs.files["disk.txt"], readAll(dir.file("disk.txt")));
    }
    {
        // Encryption without a password fails and leaves no file behind.
        ZipDn dn;
        fillArchive(dn, dir);
        ClsZip2& z = *dn.zip();
        z.m_encryption = 4;
        ASSERT_FALSE(z.WriteExe(xs(dir.file("nopw.exe")), nullptr));
        EXPECT_FALSE(testhelp::pathExists(dir.file("nopw.exe")));
        EXPECT_FALSE(z.WriteExe(xs(dir.file("missing/dir/x.exe")), nullptr));
    }
    {
        // A settings record with a Url: no records; an icon file that is not
        // an icon still gives an executable with the stub's own icon.
        ZipDn dn;
        fillArchive(dn, dir);
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(writeFile(dir.file("not.ico"), "not an icon"));
        z.sfxConfig().setValue("Url", "https://example.invalid/x.zip");
        z.sfxConfig().setValue("IconFile", dir.file("not.ico").c_str());
        ASSERT_TRUE(z.WriteExe(xs(dir.file("url.exe")), nullptr));
        StringSource src(readAll(dir.file("url.exe")));
        SfxLibraryCodec codec;
        sfx::SfxReader r(src, codec);
        std::string err;
        ASSERT_TRUE(r.open(err));
        sfx::SfxRecord rec;
        ASSERT_TRUE(r.nextRecord(rec, err));
        EXPECT_EQ(rec.type, 0);
    }
}

TEST(WriteExe, PayloadWithoutItsEndRecordFails) {
    // Any bytes do as the stub here: the payload writer only copies them.
    DataBuffer stub;
    stub.append("MZ stand-in stub", 16);
    TempDir dir;
    LogNull log;
    DataBuffer whole;
    {
        ZipDn dn;
        fillArchive(dn, dir);
        OutputDataBuffer out(&whole);
        ASSERT_TRUE(dn.zip()->writeSfxPayload(stub, out, false, 0, nullptr, nullptr, log));
    }
    // One byte short: every record goes out but the end record, which the
    // stub needs to tell a whole payload from a cut one.
    ZipDn dn;
    fillArchive(dn, dir);
    DataBuffer cut;
    OutputDataBuffer out(&cut);
    out.setSizeLimit(whole.getSize() - 1);
    EXPECT_FALSE(dn.zip()->writeSfxPayload(stub, out, false, 0, nullptr, nullptr, log));
    EXPECT_TRUE(out.limitReached());
}

// An executable from WriteExe, plain and AES-256, damaged where a lost
// byte once passed unseen: the length word of disk.txt's second chunk read
// as 0 (the file's data end early), or a byte of its record's name. The
// stub's reader and extractor fail the run and leave the old disk.txt as it
// was; the files before it are whole, nothing is begun under another name,
// and no staged file is left.
TEST(WriteExe, ADamagedRecordKeepsTheFileItWouldReplace) {
    if (!haveStub()) GTEST_SKIP() << "no cross-built stub in this build";
    TempDir dir;
    for (bool encrypt : {false, true}) {
        {
            ZipDn dn;
            fillArchive(dn, dir);
            ClsZip2& z = *dn.zip();
            if (encrypt) {
                z.m_encryption = 4;
                z.m_encryptKeyLength = 256;
                z.put_EncryptPassword(xs("pw"));
            }
            ASSERT_TRUE(z.WriteExe(xs(dir.file("d.exe")), nullptr));
        }
        const std::string exe = readAll(dir.file("d.exe"));
        RecordLayout disk;
        ASSERT_NO_FATAL_FAILURE(diskRecord(exe, encrypt, disk));
        SfxLibraryCodec codec;
        std::string err;
        std::vector<std::pair<std::string, size_t>> damages = {
            {"second chunk length 0", disk.chunks[1].first}};
        for (size_t i = 0; i < disk.nameLength; ++i)
            damages.push_back({"name byte " + std::to_string(i), disk.nameAt + i});
        const auto want = expectedFiles(dir);
        for (const auto& [label, at] : damages) {
            SCOPED_TRACE(std::string(encrypt ? "AES-256 " : "plain ") + label);
            std::string bad = exe;
            if (label == "second chunk length 0")
                bad.replace(at, 4, std::string(4, '\0'));
            else
                bad[at] = char(bad[at] ^ 0x20);
            StringSource badSrc(bad);
            sfx::SfxReader br(badSrc, codec);
            ASSERT_TRUE(br.open(err)) << err;
            if (encrypt) {
                ASSERT_TRUE(br.checkPassword("pw", err));
            }
            MemoryFs fs;
            fs.files["disk.txt"] = "what stood here";
            sfx::SfxExtractor x(br, fs);
            EXPECT_FALSE(x.extractAll(err));
            EXPECT_EQ(fs.files["disk.txt"], "what stood here");
            for (const char* name : {"docs/readme.txt", "raw.bin", "empty.txt"})
                EXPECT_TRUE(fs.files[name] == want.at(name)) << name;
            EXPECT_EQ(fs.files.size(), 4u);
            EXPECT_TRUE(fs.open.empty());
            for (const std::string& c : fs.created)
                EXPECT_TRUE(c == "docs/readme.txt" || c == "raw.bin" || c == "empty.txt" ||
                            c == "disk.txt")
                    << c;
            EXPECT_FALSE(fs.dirs.count("newdir"));
        }
    }
}

// A file added from disk that is a folder or a FIFO by the time WriteExe
// reads it fails the write, naming it; the program that stood at the
// target stays as it was and nothing is left beside it. The FIFO is never
// waited on (the watchdog would let a waiting open go after 20 s).
TEST(WriteExe, ASourceChangedBeforeTheWriteFailsItAndKeepsTheOldProgram) {
    if (!haveStub()) GTEST_SKIP() << "no cross-built stub in this build";
    TempDir dir;
    const std::string c = dir.file("src/c.bin");
    for (const char* change : {"folder", "FIFO"}) {
        SCOPED_TRACE(change);
        runCommand("rm -rf " + quote(dir.file("src")) + " && mkdir -p " + quote(dir.file("src")));
        ASSERT_TRUE(writeFile(dir.file("src/a.bin"), randomData(3000)));
        ASSERT_TRUE(writeFile(c, randomData(3000, 2)));
        ASSERT_TRUE(writeFile(dir.file("old.exe"), "the program that stood here"));
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(xs(dir.file("unused.zip"))));
        ASSERT_TRUE(z.AppendFiles(xs(dir.file("src/*")), true, nullptr));
        std::unique_ptr<FifoWatchdog> fifo;
        ASSERT_EQ(::unlink(c.c_str()), 0);
        if (std::string(change) == "folder") {
            ASSERT_EQ(::mkdir(c.c_str(), 0755), 0);
        } else {
            fifo = std::make_unique<FifoWatchdog>(c);
            ASSERT_TRUE(fifo->made());
        }
        EXPECT_FALSE(z.WriteExe(xs(dir.file("old.exe")), nullptr));
        if (fifo) {
            EXPECT_FALSE(fifo->fired()) << "WriteExe waited on the FIFO";
        }
        XString text;
        z.LastErrorText(text, false);
        const std::string log = text.getUtf8();
        EXPECT_NE(log.find(std::string(change) == "folder"
                               ? "no longer a regular file: it is now a folder"
                               : "no longer a regular file (a FIFO"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("c.bin"), std::string::npos) << log;
        EXPECT_EQ(readAll(dir.file("old.exe")), "the program that stood here");
        EXPECT_EQ(runCommand("ls " + quote(dir.path())), "old.exe\nsrc\n");
    }
}

// ---- Under wine --------------------------------------------------------

// The wine tests share a 32-bit prefix of their own, made before them: wine's
// first start builds it (slow on a busy machine), and its server's end means
// the prefix is complete on disk.
class WriteExeWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!wineMissing().empty() || !haveStub() || !kernelRuns32Bit()) return;
        s_home = new TempDir;
        s_boot = runCommand(env() + "env -u DISPLAY timeout 600 " + kWine32 +
                            " wineboot -i 2>&1; echo boot=$?; timeout 600 " + kWineServer32 +
                            " -w 2>&1; echo server=$?");
    }
    static void TearDownTestSuite() {
        if (!s_home) return;
        runCommand(env() + kWineServer32 + " -k 2>/dev/null");
        delete s_home;
        s_home = nullptr;
    }
    // What every wine test needs, or why it is skipped.
    void SetUp() override {
        if (!haveStub()) GTEST_SKIP() << "no cross-built stub in this build";
        if (!wineMissing().empty()) GTEST_SKIP() << wineMissing();
        if (!kernelRuns32Bit())
            GTEST_SKIP() << "this kernel runs no 32-bit programs (wine's i386 loader "
                            "gets \"Exec format error\"), so the stub cannot run under wine here";
        ASSERT_TRUE(booted()) << s_boot;
    }
    static std::string env() {
        return "export WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEARCH=win32 "
               "WINEPREFIX=" +
               s_home->file("prefix") + "; ";
    }
    static bool booted() {
        return s_boot.find("boot=0\nserver=0\n") != std::string::npos &&
               testhelp::pathExists(s_home->file("prefix/system.reg"));
    }

    // The test archive as a self-extractor in dir, set up by setup.
    static void writeExe(const TempDir& dir, const std::string& name,
                         const std::function<void(ClsZip2&)>& setup) {
        ZipDn dn;
        fillArchive(dn, dir);
        ClsZip2& z = *dn.zip();
        setup(z);
        EXPECT_TRUE(z.WriteExe(xs(dir.file(name)), nullptr));
    }

    // Runs a script under a virtual display with the prefix and $WINE set;
    // its output. press TITLE KEYS CHECK waits for a visible window of that
    // title, gives it the focus and presses the keys (wine takes key events
    // from the XTEST extension, not ones sent to a window) until the shell
    // condition CHECK holds: on a busy machine wine may still be activating
    // the window before, and the keys then reach that one instead.
    std::string underWine(const TempDir& dir, const std::string& body) {
        const std::string script = dir.file("run.sh");
        writeFile(script, "set -u\n" + env() + "\nWINE=" + kWine32 + "\n" + R"(
visible() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
ended() { ! kill -0 $pid 2>/dev/null; }
press() {
  for try in 1 2 3; do
    w=$(timeout 120 xdotool search --sync --onlyvisible --name "$1" | head -1)
    [ -n "$w" ] || return 1
    timeout 60 xdotool windowfocus --sync $w && xdotool key $2
    for i in $(seq 300); do eval "$3" && return 0; sleep 0.1; done
  done
  return 1
}
)" + body + "\n" + kWineServer32 +
                              " -k 2>/dev/null\n");
        return runCommand("timeout 500 xvfb-run -a bash " + script + " 2>/dev/null");
    }

    static TempDir* s_home;
    static std::string s_boot;
};
TempDir* WriteExeWine::s_home = nullptr;
std::string WriteExeWine::s_boot;

std::string winPath(const std::string& unixPath) {
    std::string s = "Z:" + unixPath;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

TEST_F(WriteExeWine, ExtractsRunsSetupAndShowsDialogs) {
    TempDir dir;
    writeExe(dir, "auto.exe", [&](ClsZip2& z) {
        z.sfxConfig().setValue("ShowMain", "0");
        z.sfxConfig().setValue("ShowProgress", "0");
        z.sfxConfig().setValue("UnzipDir", winPath(dir.file("auto")).c_str());
    });
    writeExe(dir, "pwd.exe", [&](ClsZip2& z) {
        z.m_encryption = 4;
        z.put_EncryptPassword(xs("open-sesame"));
        z.sfxConfig().setValue("ShowMain", "0");
        z.sfxConfig().setValue("UnzipDir", winPath(dir.file("pwd")).c_str());
    });
    ASSERT_TRUE(writeFile(dir.file("setup.bat"), "@echo ran> ran.txt\r\n@exit /b 7\r\n"));
    writeExe(dir, "setup.exe", [&](ClsZip2& z) {
        EXPECT_TRUE(z.AppendOneFileOrDir(xs(dir.file("setup.bat")), false));
        z.sfxConfig().setValue("ShowMain", "0");
        z.sfxConfig().setValue("ShowProgress", "0");
        z.sfxConfig().setValue("SetupExe", "setup.bat");
        z.sfxConfig().setValue("UnzipDir", winPath(dir.file("setup")).c_str());
    });
    writeExe(dir, "main.exe", [&](ClsZip2& z) { z.sfxConfig().setValue("ShowFin", "1"); });
    runCommand(std::string(kPython) + " " TS_TOOLS_DIR "/make-icon.py " + dir.file("new.ico") +
               " 16,32 '#00aa00'");
    writeExe(dir, "icon.exe", [&](ClsZip2& z) {
        z.sfxConfig().setValue("IconFile", dir.file("new.ico").c_str());
        z.sfxConfig().setValue("ShowMain", "0");
        z.sfxConfig().setValue("ShowProgress", "0");
        z.sfxConfig().setValue("UnzipDir", winPath(dir.file("icon")).c_str());
    });
    const std::string d = dir.path();
    std::string out = underWine(
        dir, "cd " + d +
                 "\n"
                 "timeout 120 $WINE auto.exe; echo auto=$?\n"
                 "timeout 120 $WINE pwd.exe -pwd open-sesame -log '" +
                 winPath(d + "/pwd.log") +
                 "'; echo pwd=$?\n"
                 // Without -pwd the password dialog asks; a wrong one is refused first.
                 // (Typing starts by clearing the box, in case keys are sent again.)
                 "timeout 240 $WINE pwd.exe -unzipDir '" +
                 winPath(d + "/asked") + "' -log '" + winPath(d + "/asked.log") +
                 "' & pid=$!\n"
                 "press '^Enter Password$' 'End shift+Home Delete w r o n g Return' "
                 "\"visible '^Error$'\"\n"
                 "press '^Error$' Return \"visible '^Enter Password$'\"\n"
                 "press '^Enter Password$' 'End shift+Home Delete o p e n minus s e s a m e "
                 "Return' ended\n"
                 "wait $pid; echo asked=$?\n"
                 "timeout 120 $WINE setup.exe; echo setup=$?\n"
                 "timeout 120 $WINE setup.exe -unzipDir '" +
                 winPath(d + "/clean") +
                 "' -cleanup; echo clean=$?\n"
                 "ls clean; echo listed\n"
                 "timeout 120 $WINE icon.exe; echo icon=$?\n"
                 // The main dialog's Unzip button, then the finished dialog's OK.
                 "timeout 240 $WINE main.exe -unzipDir '" +
                 winPath(d + "/main") +
                 "' & pid=$!\n"
                 "press '^Tessaro Zip Self-Extractor$' Return \"visible '^Finished\\.$'\"\n"
                 "press '^Finished\\.$' Return ended\n"
                 "wait $pid; echo main=$?\n"
                 // Close ends the program without extracting.
                 "timeout 240 $WINE main.exe -unzipDir '" +
                 winPath(d + "/closed") +
                 "' & pid=$!\n"
                 "press '^Tessaro Zip Self-Extractor$' Escape ended\n"
                 "wait $pid; echo closed=$?\n");
    EXPECT_NE(out.find("auto=0"), std::string::npos) << out;
    EXPECT_NE(out.find("pwd=0"), std::string::npos) << out;
    EXPECT_NE(out.find("asked=0"), std::string::npos) << out << readAll(d + "/asked.log");
    EXPECT_NE(out.find("setup=7"), std::string::npos) << out;
    EXPECT_NE(out.find("clean=7"), std::string::npos) << out;
    // Cleanup leaves only what the setup program made itself.
    EXPECT_NE(out.find("clean=7\nran.txt\nlisted\n"), std::string::npos) << out;
    EXPECT_NE(out.find("icon=0"), std::string::npos) << out;
    EXPECT_NE(out.find("main=0"), std::string::npos) << out;
    EXPECT_NE(out.find("closed=0"), std::string::npos) << out;
    EXPECT_FALSE(testhelp::pathExists(d + "/closed"));
    for (const char* where : {"auto", "pwd", "asked", "setup", "icon", "main"}) {
        SCOPED_TRACE(where);
        for (const auto& [name, data] : expectedFiles(dir))
            EXPECT_TRUE(readAll(d + "/" + where + "/" + name) == data) << name;
        EXPECT_TRUE(testhelp::pathExists(d + "/" + where + "/newdir"));
    }
    EXPECT_EQ(readAll(d + "/setup/ran.txt"), "ran\r\n");
    // Cleanup removed what was extracted once the setup program ended.
    EXPECT_FALSE(testhelp::pathExists(d + "/clean/disk.txt"));
    EXPECT_FALSE(testhelp::pathExists(d + "/clean/docs"));
    // The log masks the password.
    std::string log = readAll(d + "/pwd.log");
    EXPECT_NE(log.find("Password verified..."), std::string::npos) << log;
    EXPECT_EQ(log.find("sesame"), std::string::npos) << log;
}

// disk.txt damaged three ways: a byte changed in its last chunk (after its
// first chunk went to disk), the length word of that chunk read as 0 (its
// data end early), a byte of its record's name. Each time the stub says so
// in its error box and ends with 2, disk.txt keeps what stood there, and
// nothing written beside it (or under another name) is left. The files
// before it stay (no -cleanup), the directory after it is never made.
TEST_F(WriteExeWine, ADamagedChunkFailsAndKeepsTheFileItWouldReplace) {
    TempDir dir;
    const std::string d = dir.path();
    struct Damage {
        const char* label;
        const char* message; // in the stub's log
    } damages[] = {
        {"byte", "Failed to decompress data."},
        {"length", "The file's data do not match its size and CRC-32."},
        {"name", "The record's head is damaged"},
    };
    std::string script = "cd " + d + "\n";
    for (const Damage& dm : damages) {
        const std::string out = d + "/" + dm.label, exe = std::string(dm.label) + ".exe";
        writeExe(dir, exe, [&](ClsZip2& z) {
            z.sfxConfig().setValue("ShowMain", "0");
            z.sfxConfig().setValue("ShowProgress", "0");
            z.sfxConfig().setValue("UnzipDir", winPath(out).c_str());
        });
        std::string bytes = readAll(dir.file(exe));
        RecordLayout disk;
        ASSERT_NO_FATAL_FAILURE(diskRecord(bytes, false, disk));
        const std::string which = dm.label;
        if (which == "byte") {
            const size_t at = disk.chunks[1].first + 4 + disk.chunks[1].second / 2;
            bytes[at] = char(bytes[at] ^ 0x20);
        } else if (which == "length") {
            bytes.replace(disk.chunks[1].first, 4, std::string(4, '\0'));
        } else {
            bytes[disk.nameAt + 1] = char(bytes[disk.nameAt + 1] ^ 0x20);
        }
        ASSERT_TRUE(writeFile(dir.file(exe), bytes));
        std::filesystem::create_directories(out);
        ASSERT_TRUE(writeFile(out + "/disk.txt", "what stood here\n"));
        script += "timeout 240 $WINE " + exe + " -log '" + winPath(out + ".log") +
                  "' & pid=$!\n"
                  "press '^Error$' Return ended\n"
                  "wait $pid; echo " +
                  which + "=$?\n";
    }
    const std::string run = underWine(dir, script);
    const auto want = expectedFiles(dir);
    for (const Damage& dm : damages) {
        SCOPED_TRACE(dm.label);
        const std::string out = d + "/" + dm.label;
        const std::string log = readAll(out + ".log");
        EXPECT_NE(run.find(std::string(dm.label) + "=2"), std::string::npos) << run << log;
        EXPECT_NE(log.find(dm.message), std::string::npos) << log;
        const std::string kept = readAll(out + "/disk.txt");
        EXPECT_TRUE(kept == "what stood here\n") << kept.size() << " bytes: " << kept.substr(0, 60);
        for (const char* name : {"docs/readme.txt", "raw.bin", "empty.txt"})
            EXPECT_TRUE(readAll(out + "/" + name) == want.at(name)) << name;
        EXPECT_FALSE(testhelp::pathExists(out + "/newdir"));
        EXPECT_EQ(runCommand("cd " + quote(out) + " && find . -type f | sort"),
                  "./disk.txt\n./docs/readme.txt\n./empty.txt\n./raw.bin\n");
    }
}

} // namespace
