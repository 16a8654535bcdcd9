// Every archive writer against a source file that changes while it is read:
// cut short, grown, rewritten in place with the same size, or replaced by
// another file of the same size, each right after the writer's first block
// read from it (a read hook, not timing). Each write fails naming the file
// and leaves the archive that stood at the target byte for byte; unchanged,
// the same writes succeed and the real readers (unzip -t, python3's zipfile,
// GNU tar, the self-extractor's own reader) take what they wrote.
#include "core/log/LogNull.h"
#include "core/os/FileReadHook.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"
#include "tests/support/WaitUntil.h"
#include "tests/zip/sfx/SfxTestUtil.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/sfx/SfxLibraryCodec.h"
#include "zip/sfx/SfxRuntime.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::sfxtest;

namespace changing_source {

struct Utf8 {
    explicit Utf8(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

// Runs `change` once, after the first block a reader takes from the file
// that `path` names when the hook is made (found by device and inode, so
// temporary files and the target are left alone).
class ChangeAfterFirstBlock {
public:
    ChangeAfterFirstBlock(const std::string& path, std::function<void()> change)
        : m_change(std::move(change)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            m_dev = st.st_dev;
            m_ino = st.st_ino;
        }
        setFileReadHook(&ChangeAfterFirstBlock::hook, this);
    }
    ~ChangeAfterFirstBlock() { setFileReadHook(nullptr, nullptr); }
    ChangeAfterFirstBlock(const ChangeAfterFirstBlock&) = delete;
    ChangeAfterFirstBlock& operator=(const ChangeAfterFirstBlock&) = delete;

    bool fired() const { return m_fired; }

private:
    static void hook(platform::FileHandle h, void* self) {
        auto* me = static_cast<ChangeAfterFirstBlock*>(self);
        struct stat st {};
        if (me->m_fired || ::fstat(static_cast<int>(h), &st) != 0 || st.st_dev != me->m_dev ||
            st.st_ino != me->m_ino)
            return;
        me->m_fired = true;
        me->m_change();
    }

    std::function<void()> m_change;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    bool m_fired = false;
};

// A change made in the same tick of the file system's clock as the file's
// last one could leave its times as they were; wait (bounded) until the
// clock has moved past the file's status change time.
bool clockPastChangeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return testhelp::waitUntil(
        [&] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return now.tv_sec > st.st_ctim.tv_sec ||
                   (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
        },
        std::chrono::seconds(10));
}

bool overwrite(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

struct Change {
    const char* name;
    std::function<void(const std::string& path, const std::string& data)> apply;
};

const Change kChanges[] = {
    {"truncated",
     [](const std::string& p, const std::string& d) {
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(d.size() / 3)), 0);
     }},
    {"grown",
     [](const std::string& p, const std::string&) {
         FILE* f = std::fopen(p.c_str(), "ab");
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(std::fwrite("more bytes", 1, 10, f), 10u);
         ASSERT_EQ(std::fclose(f), 0);
     }},
    {"rewritten in place, same size",
     [](const std::string& p, const std::string& d) {
         ASSERT_TRUE(overwrite(p, randomData(d.size(), 99)));
     }},
    {"replaced by another file of the same size",
     [](const std::string& p, const std::string& d) {
         ASSERT_TRUE(writeFile(p + ".new", randomData(d.size(), 98)));
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
     }},
};

std::string zipLog(ClsZip2& z) {
    XString t;
    z.LastErrorText(t, false);
    return t.getUtf8();
}

std::string tarLog(ClsTar& t) {
    StringBuffer sb;
    t.log().getText(sb);
    return sb.getString();
}

bool haveStub() {
    DataBuffer db;
    LogNull log;
    return SfxRuntime::getRuntimeExe(db, log);
}

// One writer: writes the folder src (a.txt, big.bin) to the target and
// answers the result and the log; `check` judges a good result with a real
// reader ("" when it takes it).
struct Writer {
    const char* name;
    const char* target;
    bool needsStub;
    std::function<bool(const std::string& dir, const std::string& target, std::string& log)> write;
    std::function<std::string(const std::string& dir, const std::string& target)> check;
};

bool zipWrite(const std::string& dir, const std::string& target, std::string& log,
              const std::function<bool(ClsZip2&)>& how, const std::string& zipName) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    if (!z.NewZip(Utf8(zipName)) || !z.AppendFiles(Utf8(dir + "/src/*"), true, nullptr)) {
        log = zipLog(z);
        return false;
    }
    (void)target;
    const bool ok = how(z);
    log = zipLog(z);
    return ok;
}

bool tarWrite(const std::string& dir, const std::string& target, std::string& log,
              bool (ClsTar::*write)(const XString&, ProgressEvent*)) {
    ClsTar t;
    if (!t.AddDirRoot(Utf8(dir + "/src"))) return false;
    const bool ok = (t.*write)(Utf8(target), nullptr);
    log = tarLog(t);
    return ok;
}

// unzip -t and python3's zipfile (with the password when there is one):
// the entries test good and big.bin holds the file. Neither reads WinZip
// AES, which 7z tests and extracts.
std::string zipReadersReject(const std::string& dir, const std::string& zip, const char* pw,
                             bool aes) {
    const std::string big = dir + "/src/big.bin";
    if (aes) {
        const std::string p = std::string(" -p") + pw + " ";
        if (shellStatus("7z t" + p + quote(zip) + " >/dev/null 2>&1") != 0) return "7z t";
        return runCommand("7z e -so" + p + quote(zip) + " big.bin 2>/dev/null | cmp - " +
                          quote(big) + " && echo same") == "same\n"
                   ? ""
                   : "7z: big.bin differs";
    }
    std::string bad;
    const std::string up = *pw ? std::string("-P ") + pw + " " : "";
    if (shellStatus("unzip -tq " + up + quote(zip) + " >/dev/null 2>&1") != 0) bad += "unzip ";
    const std::string py =
        runPy("import zipfile\nz = zipfile.ZipFile('" + zip + "')\nz.setpassword(b'" + pw +
              "')\nprint(z.testzip(), z.read('big.bin') == open('" + big + "', 'rb').read())\n");
    if (py != "None True\n") bad += "python3(" + py + ")";
    return bad;
}

std::string tarReaderRejects(const std::string& dir, const std::string& tar) {
    runCommand("rm -rf " + quote(dir + "/x") + " && mkdir " + quote(dir + "/x"));
    if (shellStatus("tar -xf " + quote(tar) + " -C " + quote(dir + "/x") + " 2>/dev/null") != 0)
        return "GNU tar failed";
    if (readAll(dir + "/x/big.bin") != readAll(dir + "/src/big.bin")) return "big.bin differs";
    return readAll(dir + "/x/a.txt") == "a small file" ? "" : "a.txt differs";
}

std::string exeReaderRejects(const std::string& dir, const std::string& exe) {
    StringSource src(readAll(exe));
    SfxLibraryCodec codec;
    sfx::SfxReader r(src, codec);
    std::string err;
    if (!r.open(err)) return err;
    MemoryFs fs;
    sfx::SfxExtractor x(r, fs);
    if (!x.extractAll(err)) return err;
    return fs.files["big.bin"] == readAll(dir + "/src/big.bin") ? "" : "big.bin differs";
}

std::vector<Writer> writers() {
    auto zipWriter = [](const char* name, std::function<bool(ClsZip2&)> how, const char* pw = "",
                        bool aes = false) {
        return Writer{name, "old.zip", false,
                      [how](const std::string& d, const std::string& t, std::string& log) {
                          return zipWrite(d, t, log, how, t);
                      },
                      [pw, aes](const std::string& d, const std::string& t) {
                          return zipReadersReject(d, t, pw, aes);
                      }};
    };
    auto tarWriter = [](const char* name, const char* target,
                        bool (ClsTar::*write)(const XString&, ProgressEvent*)) {
        return Writer{name, target, false,
                      [write](const std::string& d, const std::string& t, std::string& log) {
                          return tarWrite(d, t, log, write);
                      },
                      tarReaderRejects};
    };
    std::vector<Writer> all = {
        zipWriter("WriteZip", [](ClsZip2& z) { return z.WriteZip(nullptr); }),
        zipWriter("WriteZipAndClose", [](ClsZip2& z) { return z.WriteZipAndClose(nullptr); }),
        zipWriter(
            "WriteZip, traditional encryption",
            [](ClsZip2& z) {
                z.m_passwordProtect = true;
                z.put_EncryptPassword(Utf8("secret"));
                return z.WriteZip(nullptr);
            },
            "secret"),
        zipWriter(
            "WriteZip, WinZip AES",
            [](ClsZip2& z) {
                z.m_encryption = 4;
                z.put_EncryptPassword(Utf8("secret"));
                return z.WriteZip(nullptr);
            },
            "secret", true),
        Writer{"QuickAppend", "old.zip", false,
               [](const std::string& d, const std::string& t, std::string& log) {
                   return zipWrite(
                       d, t, log, [&](ClsZip2& z) { return z.QuickAppend(Utf8(t)); },
                       d + "/unused.zip");
               },
               [](const std::string& d, const std::string& t) {
                   return zipReadersReject(d, t, "", false);
               }},
        Writer{"WriteExe", "old.exe", true,
               [](const std::string& d, const std::string& t, std::string& log) {
                   return zipWrite(
                       d, t, log, [&](ClsZip2& z) { return z.WriteExe(Utf8(t), nullptr); },
                       d + "/unused.zip");
               },
               exeReaderRejects},
        tarWriter("WriteTar", "old.tar", &ClsTar::WriteTar),
        tarWriter("WriteTarGz", "old.tgz", &ClsTar::WriteTarGz),
        tarWriter("WriteTarBz2", "old.tbz", &ClsTar::WriteTarBz2),
    };
    return all;
}

// The archive that stands at the target before each write: a real one for
// the zip writers (QuickAppend appends to it), plain bytes for the others.
void makeOldArchive(const std::string& dir, const Writer& w) {
    const std::string target = dir + "/" + w.target;
    if (std::string(w.target) == "old.zip") {
        ASSERT_TRUE(writeFile(dir + "/keep.txt", "kept"));
        ASSERT_EQ(shellStatus("cd " + quote(dir) + " && rm -f old.zip && zip -q old.zip keep.txt"),
                  0);
    } else {
        ASSERT_TRUE(writeFile(target, std::string("the archive that stood here: ") + w.name));
    }
}

} // namespace changing_source

using namespace changing_source;

TEST(ChangingSource, EveryWriterFailsOnEveryChangeAndKeepsTheOldArchive) {
    TempDir tmp;
    const bool stub = haveStub();
    // Larger than any writer's first read, compressible (the self-extractor
    // packs it) and of a size no block divides.
    const std::string data = textData(2500001);
    const std::vector<Writer> all = writers();
    std::vector<std::string> skipped;
    for (size_t i = 0; i < all.size(); ++i) {
        const Writer& w = all[i];
        if (w.needsStub && !stub) {
            skipped.push_back(w.name);
            continue;
        }
        const std::string dir = tmp.file("w" + std::to_string(i));
        for (const Change* ch = nullptr; ch != std::end(kChanges);
             ch = ch ? ch + 1 : std::begin(kChanges)) {
            SCOPED_TRACE(std::string(w.name) + " / " + (ch ? ch->name : "unchanged"));
            runCommand("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir + "/src"));
            const std::string big = dir + "/src/big.bin";
            ASSERT_TRUE(writeFile(dir + "/src/a.txt", "a small file"));
            ASSERT_TRUE(writeFile(big, data));
            makeOldArchive(dir, w);
            const std::string target = dir + "/" + w.target;
            const std::string before = readAll(target);
            std::string log;
            if (ch == nullptr) {
                ASSERT_TRUE(w.write(dir, target, log)) << log;
                EXPECT_EQ(w.check(dir, target), "");
                continue;
            }
            ASSERT_TRUE(clockPastChangeOf(big));
            bool ok = false;
            {
                ChangeAfterFirstBlock hook(big, [&] { ch->apply(big, data); });
                ok = w.write(dir, target, log);
                EXPECT_TRUE(hook.fired());
            }
            EXPECT_FALSE(ok) << log;
            EXPECT_TRUE(log.find("The file changed while it was read") != std::string::npos ||
                        log.find("The file became shorter while it was archived") !=
                            std::string::npos)
                << log;
            EXPECT_NE(log.find("big.bin"), std::string::npos) << log;
            EXPECT_TRUE(readAll(target) == before) << "the old archive was not kept";
            const bool zip = std::string(w.target) == "old.zip";
            EXPECT_EQ(runCommand("cd " + quote(dir) + " && ls"),
                      std::string(zip ? "keep.txt\n" : "") + w.target + "\nsrc\n");
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "no cross-built stub in this build for " << skipped[0];
}

// Keeps the named values too (the file's name is one).
class DataLog : public testhelp::TextLog {
public:
    bool LogData(const char* name, const char* value) override {
        lines.push_back(std::string(name) + ": " + value);
        return true;
    }
};

// The same rule where an entry added from disk is read before any archive
// is written: its data decoded to memory, its raw deflate copy (zlib reads
// the good one back) and Extract of that entry (which leaves the file it
// would replace as it was).
TEST(ChangingSource, AFileEntryReadWhileItChangesFails) {
    TempDir tmp;
    const std::string data = textData(2500001);
    const std::string dir = tmp.path();
    const std::string big = dir + "/big.bin";
    struct Read {
        const char* name;
        std::function<bool(ClsZipEntry2&, std::string& got, LogBase& log)> run;
    } reads[] = {
        {"inflateToMemory",
         [](ClsZipEntry2& e, std::string& got, LogBase& log) {
             DataBuffer out;
             const bool ok = e.inflateToMemory(out, nullptr, log);
             got.assign(reinterpret_cast<const char*>(out.getData()), out.getSize());
             return ok;
         }},
        {"copyCompressed",
         [](ClsZipEntry2& e, std::string& got, LogBase& log) {
             DataBuffer out;
             if (!e.copyCompressed(out, log)) return false;
             testhelp::Bytes plain;
             if (!testhelp::rawInflate(out.getData(), out.getSize(), plain)) return false;
             got.assign(plain.begin(), plain.end());
             return true;
         }},
    };
    for (const Read& r : reads) {
        for (const Change* ch = nullptr; ch != std::end(kChanges);
             ch = ch ? ch + 1 : std::begin(kChanges)) {
            SCOPED_TRACE(std::string(r.name) + " / " + (ch ? ch->name : "unchanged"));
            ASSERT_TRUE(writeFile(big, data));
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            ASSERT_TRUE(z.NewZip(Utf8(dir + "/unused.zip")));
            ASSERT_TRUE(z.AppendOneFileOrDir(Utf8(big), false));
            ClsZipEntry2* e = z.entryAt(0);
            ASSERT_NE(e, nullptr);
            DataLog log;
            std::string got;
            if (ch == nullptr) {
                EXPECT_TRUE(r.run(*e, got, log));
                EXPECT_TRUE(got == data);
                continue;
            }
            ASSERT_TRUE(clockPastChangeOf(big));
            ChangeAfterFirstBlock hook(big, [&] { ch->apply(big, data); });
            EXPECT_FALSE(r.run(*e, got, log));
            EXPECT_TRUE(hook.fired());
            std::string text;
            for (const auto& l : log.lines)
                text += l + "\n";
            EXPECT_NE(text.find("The file changed while it was read"), std::string::npos) << text;
            EXPECT_NE(text.find("big.bin"), std::string::npos) << text;
        }
    }
    for (const Change* ch = std::begin(kChanges); ch != std::end(kChanges); ++ch) {
        SCOPED_TRACE(std::string("Extract / ") + ch->name);
        ASSERT_TRUE(writeFile(big, data));
        runCommand("rm -rf " + quote(dir + "/out") + " && mkdir " + quote(dir + "/out"));
        ASSERT_TRUE(writeFile(dir + "/out/big.bin", "the file that stood here"));
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(Utf8(dir + "/unused.zip")));
        ASSERT_TRUE(z.AppendOneFileOrDir(Utf8(big), false));
        ClsZipEntry2* e = z.entryAt(0);
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(clockPastChangeOf(big));
        ChangeAfterFirstBlock hook(big, [&] { ch->apply(big, data); });
        EXPECT_FALSE(e->extractOne(Utf8(dir + "/out"), nullptr, false)) << zipLog(z);
        EXPECT_TRUE(hook.fired());
        EXPECT_EQ(readAll(dir + "/out/big.bin"), "the file that stood here");
        EXPECT_EQ(runCommand("ls -A " + quote(dir + "/out")), "big.bin\n");
    }
}
