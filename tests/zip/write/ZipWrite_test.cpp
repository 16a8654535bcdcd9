// Whole archives written by the archive object: new ones, over an existing
// one, appended in place, with Zip64 end records. Every archive is judged by
// five independent readers (unzip -t, zipinfo -v, 7z t, bsdtar -tf and
// python3's testzip) and its names and contents by python3.
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/ScopedCodePages.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/progress/ZipCallback.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

// A UTF-8 argument for the archive object's operations.
struct x {
    explicit x(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

std::string lastLog(ClsZip2& z) {
    XString t;
    z.LastErrorText(t, false);
    return t.getUtf8();
}

// The five readers; an empty result means all of them accepted the archive.
// unzip and python3 cannot decrypt WinZip AES: with aes they check the
// structure (unzip -l, python3's listing) and 7z tests the data.
std::string readersReject(const std::string& zip, const std::string& pw = "", bool aes = false) {
    const std::string q = quote(zip);
    const std::string p = pw.empty() ? "" : " -P " + quote(pw);
    const std::string sevenP = pw.empty() ? " -p-" : " -p" + quote(pw);
    std::string bad;
    if (shellStatus((aes ? "unzip -l " : "unzip -tq" + p + " ") + q + " >/dev/null 2>&1") != 0)
        bad += "unzip ";
    if (shellStatus("zipinfo -v " + q + " >/dev/null 2>&1") != 0) bad += "zipinfo ";
    if (shellStatus("7z t" + sevenP + " " + q + " >/dev/null 2>&1") != 0) bad += "7z ";
    if (shellStatus("bsdtar -tf " + q + " >/dev/null 2>&1") != 0) bad += "bsdtar ";
    const std::string py =
        runPy("import zipfile\nz = zipfile.ZipFile('" + zip + "')\n" +
              (pw.empty() ? "" : "z.setpassword(b'" + pw + "')\n") +
              (aes ? "print(None if z.infolist() else 1)\n" : "print(z.testzip())\n"));
    if (py != "None\n") bad += "python3(" + py + ") ";
    return bad;
}

// python3's names, sorted, one per line; and name=content for small files.
std::string pyNames(const std::string& zip) {
    return runPy("import zipfile\nfor n in sorted(zipfile.ZipFile('" + zip +
                 "').namelist()): print(n)\n");
}
std::string pyContent(const std::string& zip, const std::string& name, const std::string& pw = "") {
    return runPy("import zipfile, sys\nz = zipfile.ZipFile('" + zip +
                 "')\nsys.stdout.write(z.read('" + name + "'" +
                 (pw.empty() ? "" : ", pwd=b'" + pw + "'") + ").decode('latin-1'))");
}

// Records what the writer reports and skips the entries it is told to.
class Recorder : public ZipCallback {
public:
    void BeforeWriteEntry(const char* name, uint32_t, bool& skip) override {
        before.push_back(name);
        if (skipNames.count(name)) skip = true;
    }
    void AfterWriteEntry(const char* name, uint32_t, uint32_t, bool&) override {
        after.push_back(name);
    }
    void WriteStart() override { ++starts; }
    void WriteFinish() override { ++finishes; }
    void BeforeAddFile(const char* path, uint32_t, bool& skip) override {
        if (std::string(path).find(skipAdd) != std::string::npos && !skipAdd.empty()) skip = true;
    }
    std::set<std::string> skipNames;
    std::string skipAdd;
    std::vector<std::string> before, after;
    int starts = 0, finishes = 0;
};

class ZipWrite : public ::testing::Test {
protected:
    void SetUp() override {
        runCommand("mkdir -p " + dir.file("src/sub/deeper") + " " + dir.file("src/.cfg"));
        writeFile(dir.file("src/a.txt"), textData(70000));
        writeFile(dir.file("src/b.txte"), "not a txt");
        writeFile(dir.file("src/noext"), "no extension");
        writeFile(dir.file("src/.hidden"), "hidden file");
        writeFile(dir.file("src/pic.png"), randomData(5000));
        writeFile(dir.file("src/.cfg/x.txt"), "inside a hidden dir");
        writeFile(dir.file("src/sub/c.TXT"), "upper-case extension");
        writeFile(dir.file("src/sub/d.Txt"), "mixed-case extension");
        writeFile(dir.file("src/sub/deeper/e.bin"), randomData(300000, 3));
        writeFile(dir.file("src/sub/empty.txt"), "");
        // "src" again inside a name: the relative path keeps it.
        runCommand("mkdir -p " + dir.file("src/sub/src"));
        writeFile(dir.file("src/sub/src/src.txt"), "src inside");
        // The whole base directory's path again below it: only its first
        // occurrence is taken off.
        const std::string nest = dir.file("src/nest" + dir.path() + "/src");
        runCommand("mkdir -p " + nest);
        writeFile(nest + "/f.dat", "nested");
    }
    std::string cd() { return "cd " + quote(dir.path()) + " && "; }
    TempDir dir;
};

// The names `zip` takes for a tree, and those AppendFiles takes for a
// file pattern, compared as sorted lists. Windows patterns differ from
// the shell's in two ways zip's side of the table spells out: "*.*" takes
// names without a dot too, and the extension matches in any case.
TEST_F(ZipWrite, AppendFilesTakesWhatZipTakes) {
    struct Case {
        const char* spec;
        bool recurse;
        const char* zipCommand; // run in the test directory, writes ref.zip
        const char* drop;       // a name zip adds that the pattern does not
    } cases[] = {
        {"src/*", true, "zip -q -r ref.zip src", "src/"},
        {"src/*.*", true, "zip -q -r ref.zip src", "src/"},
        {"src/*", false, "bash -O dotglob -c 'zip -q -D ref.zip src/*'", ""},
        {"src/*.*", false, "bash -O dotglob -c 'zip -q -D ref.zip src/*'", ""},
        {"src/*.txt", true, "zip -q -r -D ref.zip src -i '*.[tT][xX][tT]'", ""},
        {"src/*.txt", false, "bash -O dotglob -O nocaseglob -c 'zip -q -D ref.zip src/*.txt'", ""},
        {"src/sub/*.TXT", true, "zip -q -r -D ref.zip src/sub -i '*.[tT][xX][tT]'", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + (c.recurse ? " recursive" : ""));
        runCommand(cd() + "rm -f ref.zip ours.zip");
        ASSERT_EQ(shellStatus(cd() + c.zipCommand + " >/dev/null"), 0);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.put_AppendFromDir(x(dir.path()));
        ASSERT_TRUE(z.NewZip(x(dir.file("ours.zip"))));
        ASSERT_TRUE(z.AppendFiles(x(c.spec), c.recurse, nullptr)) << lastLog(z);
        ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
        EXPECT_EQ(z.get_NumEntries(), 0);
        std::string expected = pyNames(dir.file("ref.zip"));
        if (*c.drop) {
            const std::string line = std::string(c.drop) + "\n";
            expected.erase(expected.find(line), line.size());
        }
        EXPECT_EQ(pyNames(dir.file("ours.zip")), expected);
        // The whole tree (hidden directories and files at every level)
        // passes the five readers; the write paths are judged by them below.
        if (&c == &cases[0]) {
            EXPECT_EQ(readersReject(dir.file("ours.zip")), "");
        }
    }
    // Contents survive: zip's extraction of ours equals the tree.
    EXPECT_EQ(runCommand(cd() + "mkdir out && cd out && unzip -q ../ours.zip && cmp src/sub/c.TXT "
                                "../src/sub/c.TXT && echo same"),
              "same\n");
}

// On Linux a backslash is part of a name, which a path here cannot carry:
// a walk that would take such a file (or enter such a folder) fails with
// the name in the log and adds nothing, rather than succeed without it;
// it names every such file and folder of the tree. Walks the name is not
// part of go on as before.
TEST_F(ZipWrite, AWalkMeetingABackslashNameFailsRatherThanLeaveItOut) {
    ASSERT_EQ(shellStatus(cd() + "mkdir -p B/sub 'D/x\\y' && echo 1 > 'B/a\\b.txt' && " +
                          "echo 2 > B/c.txt && echo 3 > B/sub/d.doc && echo 4 > 'D/x\\y/f.txt' " +
                          "&& echo 5 > D/g.txt && mkdir -p E/in/'p\\q' && echo 6 > 'E/m\\n.txt' " +
                          "&& echo 7 > 'E/in/o\\p.txt'"),
              0);
    ASSERT_EQ(runCommand(cd() + "ls B D"), "B:\na\\b.txt\nc.txt\nsub\n\nD:\ng.txt\nx\\y\n");
    struct Case {
        const char* spec;
        bool recurse;
        const char* names; // python3's listing, or nullptr when the walk fails
        std::vector<const char*> logged;
    } cases[] = {
        {"B/*", true, nullptr, {"a\\b.txt"}},
        {"B/*.txt", false, nullptr, {"a\\b.txt"}},
        {"B/*.doc", true, "B/sub/d.doc\n", {}},
        {"D/*", true, nullptr, {"x\\y"}},
        {"D/*", false, "D/g.txt\n", {}},
        // The walk goes on to name every one, files and folders alike.
        {"E/*", true, nullptr, {"m\\n.txt", "o\\p.txt", "p\\q"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.spec) + (c.recurse ? " recursive" : ""));
        runCommand(cd() + "rm -f bs.zip");
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.put_AppendFromDir(x(dir.path()));
        ASSERT_TRUE(z.NewZip(x(dir.file("bs.zip"))));
        const bool added = z.AppendFiles(x(c.spec), c.recurse, nullptr);
        const std::string log = lastLog(z);
        EXPECT_EQ(added, c.names != nullptr) << log;
        for (const char* name : c.logged)
            EXPECT_NE(log.find(std::string("skippedNameWithBackslash: ") + name), std::string::npos)
                << log;
        if (c.names == nullptr) {
            EXPECT_EQ(z.get_NumEntries(), 0);
            continue;
        }
        ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
        EXPECT_EQ(pyNames(dir.file("bs.zip")), c.names);
    }
}

// A link to a file adds the file it points to, as zip does; links to
// directories are not entered (zip -r follows them, and loops on one that
// points back up the tree).
TEST_F(ZipWrite, LinksToDirectoriesAreNotEntered) {
    ASSERT_EQ(shellStatus(cd() + "mkdir -p L/d && echo target > L/a.txt && ln -s a.txt L/lf.txt && "
                                 "ln -s .. L/d/up && ln -s d L/ld"),
              0);
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    z.put_AppendFromDir(x(dir.path()));
    ASSERT_TRUE(z.NewZip(x(dir.file("links.zip"))));
    ASSERT_TRUE(z.AppendFiles(x("L/*"), true, nullptr)) << lastLog(z);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
    EXPECT_EQ(pyNames(dir.file("links.zip")), "L/a.txt\nL/d/\nL/lf.txt\n");
    EXPECT_EQ(pyContent(dir.file("links.zip"), "L/lf.txt"), "target\n");
}

// The forms of a path to add: a directory, one file (relative and absolute,
// with and without the extra path), DiscardPaths, PathPrefix, and
// AppendOneFileOrDir.
TEST_F(ZipWrite, AppendPathsAndPrefixes) {
    const std::string abs = dir.file("src/sub/c.TXT");
    struct Case {
        std::function<void(ClsZip2&)> add;
        std::string names;
    } cases[] = {
        {[&](ClsZip2& z) { EXPECT_TRUE(z.AppendFiles(x("src/sub"), false, nullptr)); },
         "c.TXT\nd.Txt\nempty.txt\n"},
        {[&](ClsZip2& z) { EXPECT_TRUE(z.AppendFiles(x("src/sub/c.TXT"), false, nullptr)); },
         "src/sub/c.TXT\n"},
        {[&](ClsZip2& z) { EXPECT_TRUE(z.AppendFiles(x(abs), false, nullptr)); }, "c.TXT\n"},
        {[&](ClsZip2& z) {
             int32_t n = 0;
             EXPECT_TRUE(z.AppendFilesEx(x(abs), false, true, false, true, true, nullptr, n));
         },
         abs.substr(1) + "\n"},
        {[&](ClsZip2& z) {
             z.put_PathPrefix(x("pre/"));
             EXPECT_TRUE(z.AppendFiles(x("src/sub/*.txt"), false, nullptr));
         },
         "pre/src/sub/c.TXT\npre/src/sub/d.Txt\npre/src/sub/empty.txt\n"},
        {[&](ClsZip2& z) {
             z.m_discardPaths = true;
             EXPECT_TRUE(z.AppendFiles(x("src/*.txt"), true, nullptr));
         },
         "a.txt\nc.TXT\nd.Txt\nempty.txt\nsrc.txt\nx.txt\n"},
        {[&](ClsZip2& z) {
             EXPECT_TRUE(z.AppendOneFileOrDir(x("src/sub/d.Txt"), true));
             EXPECT_TRUE(z.AppendOneFileOrDir(x("src/sub/deeper"), false));
         },
         "deeper/\nsrc/sub/d.Txt\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i++);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.put_AppendFromDir(x(dir.path()));
        const std::string out = dir.file("p" + std::to_string(i) + ".zip");
        ASSERT_TRUE(z.NewZip(x(out)));
        c.add(z);
        ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
        EXPECT_EQ(pyNames(out), c.names) << lastLog(z);
    }
}

// Every way of writing: each result passes the five readers and holds the
// names and bytes expected.
TEST_F(ZipWrite, EveryWritePathPassesTheReaders) {
    const std::string a = dir.file("src/a.txt");
    // An archive by Info-ZIP to write over and to append to, with and
    // without a comment, and one whose comment is longer than the search's
    // first window.
    ASSERT_EQ(shellStatus(cd() + "zip -q plain.zip src/noext src/pic.png"), 0);
    ASSERT_EQ(shellStatus(cd() + "echo 'the comment' | zip -q -z commented.zip src/noext"), 0);
    writeFile(dir.file("long.txt"), textData(40000));
    ASSERT_EQ(shellStatus(cd() + "zip -q -z longcomment.zip src/noext < long.txt"), 0);
    ASSERT_EQ(shellStatus(cd() + "zip -q -fz zip64.zip src/noext"), 0);
    ASSERT_EQ(shellStatus(cd() + "zip -q -r mixed.zip src/sub"), 0);

    struct Case {
        const char* name;
        const char* start; // archive copied to the target first, or ""
        std::function<bool(ClsZip2&, const std::string&, Recorder&)> run;
        const char* names;
        const char* password;
    } cases[] = {
        {"new", "",
         [&](ClsZip2& z, const std::string& t, Recorder& r) {
             EXPECT_TRUE(z.NewZip(x(t)));
             EXPECT_TRUE(z.AppendFiles(x("src/sub/*"), true, nullptr));
             z.AppendNew(x("mem/new.txt"));
             return z.WriteZipAndClose(&r);
         },
         "mem/new.txt\nsrc/sub/c.TXT\nsrc/sub/d.Txt\nsrc/sub/deeper/\nsrc/sub/deeper/e.bin\n"
         "src/sub/empty.txt\nsrc/sub/src/\nsrc/sub/src/src.txt\n",
         ""},
        {"over an existing archive", "plain.zip",
         [&](ClsZip2& z, const std::string& t, Recorder& r) {
             EXPECT_TRUE(z.OpenZip(x(t), nullptr));
             EXPECT_TRUE(z.AppendOneFileOrDir(x("src/a.txt"), true));
             const bool ok = z.WriteZip(&r);
             // Reopened: the written archive's entries.
             return ok && z.get_NumEntries() == 3;
         },
         "src/a.txt\nsrc/noext\nsrc/pic.png\n", ""},
        {"quick append", "plain.zip",
         [&](ClsZip2& z, const std::string& t, Recorder&) {
             EXPECT_TRUE(z.NewZip(x(dir.file("unused.zip"))));
             EXPECT_TRUE(z.AppendOneFileOrDir(x("src/a.txt"), true));
             return z.QuickAppend(x(t)) && z.get_NumEntries() == 1;
         },
         "src/a.txt\nsrc/noext\nsrc/pic.png\n", ""},
        {"quick append with a comment", "commented.zip",
         [&](ClsZip2& z, const std::string& t, Recorder&) {
             EXPECT_TRUE(z.NewZip(x(dir.file("unused.zip"))));
             EXPECT_TRUE(z.AppendOneFileOrDir(x("src/a.txt"), true));
             z.AppendNewDir(x("empty dir"));
             return z.QuickAppend(x(t));
         },
         "empty dir/\nsrc/a.txt\nsrc/noext\n", ""},
        {"quick append behind a long comment", "longcomment.zip",
         [&](ClsZip2& z, const std::string& t, Recorder&) {
             EXPECT_TRUE(z.NewZip(x(dir.file("unused.zip"))));
             EXPECT_TRUE(z.AppendOneFileOrDir(x("src/a.txt"), true));
             return z.QuickAppend(x(t));
         },
         "src/a.txt\nsrc/noext\n", ""},
        {"quick append of nothing", "commented.zip",
         [&](ClsZip2& z, const std::string& t, Recorder&) {
             EXPECT_TRUE(z.NewZip(x(dir.file("unused.zip"))));
             return z.QuickAppend(x(t));
         },
         "src/noext\n", ""},
        {"quick append to a Zip64 archive", "zip64.zip",
         [&](ClsZip2& z, const std::string& t, Recorder&) {
             EXPECT_TRUE(z.NewZip(x(dir.file("unused.zip"))));
             EXPECT_TRUE(z.AppendOneFileOrDir(x("src/a.txt"), true));
             return z.QuickAppend(x(t));
         },
         "src/a.txt\nsrc/noext\n", ""},
        {"AppendZip", "",
         [&](ClsZip2& z, const std::string& t, Recorder& r) {
             EXPECT_TRUE(z.NewZip(x(t)));
             z.AppendNew(x("first.txt"));
             // Every entry is carried over as it is, directories and the
             // empty file included.
             return z.AppendZip(x(dir.file("mixed.zip"))) &&
                    !z.AppendZip(x(dir.file("none.zip"))) && z.WriteZipAndClose(&r);
         },
         "first.txt\nsrc/sub/\nsrc/sub/c.TXT\nsrc/sub/d.Txt\nsrc/sub/deeper/\n"
         "src/sub/deeper/e.bin\nsrc/sub/empty.txt\nsrc/sub/src/\nsrc/sub/src/src.txt\n",
         ""},
        {"traditional encryption", "",
         [&](ClsZip2& z, const std::string& t, Recorder& r) {
             EXPECT_TRUE(z.NewZip(x(t)));
             EXPECT_TRUE(z.AppendFiles(x("src/sub/*.txt"), false, nullptr));
             z.m_passwordProtect = true;
             // No encrypt password: the decrypt password serves.
             z.put_DecryptPassword(x("s3cret"));
             return z.WriteZipAndClose(&r) &&
                    lastLog(z).find("No encrypt password, using decrypt password") !=
                        std::string::npos;
         },
         "src/sub/c.TXT\nsrc/sub/d.Txt\nsrc/sub/empty.txt\n", "s3cret"},
        {"WinZip AES 256", "",
         [&](ClsZip2& z, const std::string& t, Recorder& r) {
             EXPECT_TRUE(z.NewZip(x(t)));
             EXPECT_TRUE(z.AppendOneFileOrDir(x("src/a.txt"), true));
             EXPECT_TRUE(z.AppendFiles(x("src/sub/*.txt"), false, nullptr));
             z.m_encryption = 4;
             z.m_encryptKeyLength = 256;
             z.put_EncryptPassword(x("aes pw"));
             // WriteZip reopens with the password it wrote with.
             return z.WriteZip(&r) && z.get_NumEntries() == 4;
         },
         "src/a.txt\nsrc/sub/c.TXT\nsrc/sub/d.Txt\nsrc/sub/empty.txt\n", "aes pw"},
        {"an entry skipped by the application", "",
         [&](ClsZip2& z, const std::string& t, Recorder& r) {
             EXPECT_TRUE(z.NewZip(x(t)));
             EXPECT_TRUE(z.AppendFiles(x("src/sub/*.txt"), false, nullptr));
             r.skipNames.insert("src\\sub\\d.Txt");
             return z.WriteZipAndClose(&r) && r.before.size() == 3 && r.after.size() == 2 &&
                    r.starts == 1 && r.finishes == 1;
         },
         "src/sub/c.TXT\nsrc/sub/empty.txt\n", ""},
        {"DiscardPaths with directories and a comment", "",
         [&](ClsZip2& z, const std::string& t, Recorder& r) {
             EXPECT_TRUE(z.NewZip(x(t)));
             z.m_discardPaths = true;
             EXPECT_TRUE(z.AppendFiles(x("src/sub/*"), true, nullptr));
             z.AppendNewDir(x("newdir"));
             z.AppendNew(x("mem/data.txt"));
             z.put_Comment(x("written with a comment"));
             return z.WriteZipAndClose(&r);
         },
         "c.TXT\nd.Txt\ndata.txt\ne.bin\nempty.txt\nsrc.txt\n", ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file("w" + std::to_string(i++) + ".zip");
        if (*c.start) runCommand("cp " + dir.file(c.start) + " " + target);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.put_AppendFromDir(x(dir.path()));
        Recorder r;
        EXPECT_TRUE(c.run(z, target, r)) << lastLog(z);
        const bool aes = std::string(c.name).find("AES") != std::string::npos;
        EXPECT_EQ(readersReject(target, c.password, aes), "") << lastLog(z);
        EXPECT_EQ(pyNames(target), c.names);
        if (!aes && std::string(c.names).find("src/a.txt") != std::string::npos) {
            EXPECT_TRUE(pyContent(target, "src/a.txt", c.password) == readAll(a));
        }
        // No temporary file is left beside the target.
        EXPECT_EQ(runCommand("ls " + quote(dir.path()) + " | grep -c '^tsz' || true"), "0\n");
    }
    EXPECT_EQ(runPy("import zipfile\nprint(zipfile.ZipFile('" + dir.file("w3.zip") +
                    "').comment.decode())"),
              "the comment\n");
    EXPECT_EQ(runPy("import zipfile\nprint(zipfile.ZipFile('" + dir.file("w11.zip") +
                    "').comment.decode())"),
              "written with a comment\n");
    EXPECT_EQ(runCommand(cd() + "unzip -p w7.zip src/sub/deeper/e.bin | cmp - src/sub/deeper/e.bin "
                                "&& echo same"),
              "same\n");
    // Traditional entries open in unzip -P, AES ones in 7z.
    EXPECT_NE(runCommand("zipinfo -v " + dir.file("w8.zip") + " | tr -s ' '")
                  .find("file security status: encrypted"),
              std::string::npos);
    EXPECT_EQ(runCommand(cd() + "mkdir x9 && cd x9 && 7z x -p'aes pw' ../w9.zip >/dev/null && cmp "
                                "src/a.txt ../src/a.txt && echo same"),
              "same\n");
}

// Many small entries that repeat one another, at different levels: the
// writer passes one entry's compressor on to the next, and every entry must
// still stand alone for every reader, with its own bytes.
TEST_F(ZipWrite, EntriesThatRepeatOneAnotherEachStandAlone) {
    runCommand("mkdir -p " + dir.file("rep"));
    const std::string base = textData(30000);
    const int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        writeFile(dir.file("rep/f" + std::to_string(i) + ".txt"),
                  base.substr(0, 1500 + i * 700) + std::to_string(i));
    const std::string target = dir.file("rep.zip");
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(x(target)));
    ASSERT_TRUE(z.AppendFiles(x(dir.file("rep/*")), true, nullptr)) << lastLog(z);
    ASSERT_EQ(z.get_NumEntries(), kFiles);
    const int levels[] = {9, 1, 6, 0, 3};
    for (int32_t k = 0; k < z.get_NumEntries(); ++k)
        z.entryAt(k)->setCompressionLevel(levels[k % 5]);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
    EXPECT_EQ(readersReject(target), "");
    const std::string same =
        runPy("import os, zipfile\nz = zipfile.ZipFile('" + target +
              "')\nbad = [i.filename for i in z.infolist() if z.read(i) != open(os.path.join('" +
              dir.file("rep") +
              "', os.path.basename(i.filename)), 'rb').read()]\nprint(len(z.infolist()), bad)\n");
    EXPECT_EQ(same, std::to_string(kFiles) + " []\n");
}

// An opened archive written again under the own encryption scheme (each
// key length) answers success, is the archive it opens again, and a new
// object given the password reads the entry back whole.
TEST_F(ZipWrite, TheOwnSchemeWritesAndReopens) {
    const std::string data(50000, 'o');
    runPy("import zipfile\nwith zipfile.ZipFile('" + dir.file("plain.zip") +
          "', 'w', zipfile.ZIP_DEFLATED) as z:\n    z.writestr('m.txt', b'o' * 50000)\n");
    for (int scheme : {1, 2, 3}) {
        for (bool andClose : {false, true}) {
            SCOPED_TRACE(std::to_string(scheme) + (andClose ? " WriteZipAndClose" : " WriteZip"));
            const std::string out =
                dir.file("own" + std::to_string(scheme) + (andClose ? "c" : "") + ".zip");
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            ASSERT_TRUE(dn.OpenZip(x(dir.file("plain.zip")), nullptr)) << lastLog(z);
            z.m_encryption = scheme;
            z.put_EncryptPassword(x("pw"));
            z.put_FileName(x(out));
            EXPECT_TRUE(andClose ? z.WriteZipAndClose(nullptr) : z.WriteZip(nullptr)) << lastLog(z);
            if (!andClose) {
                EXPECT_EQ(z.get_NumEntries(), 1);
            }
            ZipDn again;
            ClsZip2& y = *again.zip();
            y.put_DecryptPassword(x("pw"));
            ASSERT_TRUE(again.OpenZip(x(out), nullptr)) << lastLog(y);
            ASSERT_EQ(y.get_NumEntries(), 1);
            DataBuffer got;
            EXPECT_TRUE(y.entryAt(0)->inflateToMemory(got, nullptr, y.log())) << lastLog(y);
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(got.getData()), got.getSize()) ==
                        data);
        }
    }
}

// Failures that must leave the target alone and nothing behind.
TEST_F(ZipWrite, RefusalsKeepTheTarget) {
    ASSERT_EQ(shellStatus(cd() + "zip -q keep.zip src/noext"), 0);
    const std::string before = readAll(dir.file("keep.zip"));
    struct Case {
        std::function<bool(ClsZip2&)> run;
        const char* message;
    } cases[] = {
        {[&](ClsZip2& z) {
             z.m_passwordProtect = true;
             return z.WriteZip(nullptr);
         },
         "Cannot create encrypted zip without a password."},
        {[&](ClsZip2& z) {
             z.m_encryption = 2;
             z.m_encryptKeyLength = 160;
             z.put_EncryptPassword(x("pw"));
             return z.WriteZip(nullptr);
         },
         "The key length for encrypted Zips must be 128, 192, or 256"},
        {[&](ClsZip2& z) {
             z.put_FileName(x(dir.file("keep?.zip")));
             return z.WriteZip(nullptr);
         },
         ""},
        {[&](ClsZip2& z) { return z.QuickAppend(x(dir.file("src/a.txt"))); },
         "Failed to find end-of-directory record."},
    };
    for (const auto& c : cases) {
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        EXPECT_TRUE(z.NewZip(x(dir.file("keep.zip"))));
        z.AppendNew(x("x.txt"));
        EXPECT_FALSE(c.run(z));
        if (*c.message) {
            EXPECT_NE(lastLog(z).find(c.message), std::string::npos) << lastLog(z);
        }
        EXPECT_EQ(readAll(dir.file("keep.zip")), before);
    }
    // Nothing can replace a directory: the write fails before it begins,
    // the directory stays, and no stray file is left beside it.
    runCommand("mkdir -p " + dir.file("adir/inside"));
    for (bool andClose : {false, true}) {
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        EXPECT_TRUE(z.NewZip(x(dir.file("adir"))));
        z.AppendNew(x("x.txt"));
        EXPECT_FALSE(andClose ? z.WriteZipAndClose(nullptr) : z.WriteZip(nullptr));
        const std::string log = lastLog(z);
        EXPECT_NE(log.find("Cannot open temporary file"), std::string::npos) << log;
        EXPECT_EQ(runCommand("cd " + quote(dir.path()) + " && ls -Ad tsz* .ts* 2>/dev/null"), "")
            << andClose;
        EXPECT_EQ(runCommand("ls " + dir.file("adir")), "inside\n");
    }
}

// What AppendFiles added and the write then finds changed: a file deleted,
// a file replaced by a folder or by a FIFO, a folder replaced by a file. The
// write fails, names what changed, and leaves the archive it was to replace
// (or append to) byte for byte as it was; no new archive or temporary file
// is left, and the FIFO is never waited on (a watchdog would let a waiting
// open go after 20 s and the test then fails, not hangs).
TEST_F(ZipWrite, ASourceChangedBeforeTheWriteFailsItAndKeepsTheOldArchive) {
    ASSERT_EQ(shellStatus(cd() + "zip -q old.zip src/noext"), 0);
    const std::string before = readAll(dir.file("old.zip"));
    ASSERT_EQ(readersReject(dir.file("old.zip")), "");
    struct Writer {
        const char* name;
        const char* target;
        std::function<bool(ClsZip2&)> write;
    } writers[] = {
        {"WriteZip", "old.zip", [](ClsZip2& z) { return z.WriteZip(nullptr); }},
        {"WriteZipAndClose", "old.zip", [](ClsZip2& z) { return z.WriteZipAndClose(nullptr); }},
        {"WriteZip new", "new.zip", [](ClsZip2& z) { return z.WriteZip(nullptr); }},
        {"QuickAppend", "other.zip",
         [&](ClsZip2& z) { return z.QuickAppend(x(dir.file("old.zip"))); }},
    };
    const std::string c = dir.file("three/c.bin"), sub = dir.file("three/sub");
    struct Change {
        const char* label;
        std::function<void(std::unique_ptr<FifoWatchdog>&)> apply;
        const char* message;
        const char* named;
    } changes[] = {
        {"gone", [&](auto&) { runCommand("rm " + quote(c)); },
         "A file added to the zip no longer exists.", "c.bin"},
        {"file to folder", [&](auto&) { runCommand("rm " + quote(c) + " && mkdir " + quote(c)); },
         "What was added as a file is now a folder.", "c.bin"},
        {"file to FIFO",
         [&](std::unique_ptr<FifoWatchdog>& fifo) {
             runCommand("rm " + quote(c));
             fifo = std::make_unique<FifoWatchdog>(c);
             ASSERT_TRUE(fifo->made());
         },
         "Not a regular file or directory (a FIFO, socket or device)", "c.bin"},
        {"folder to file",
         [&](auto&) { runCommand("rmdir " + quote(sub) + " && echo x > " + quote(sub)); },
         "What was added as a folder is no longer one.", "sub"},
    };
    for (const Change& ch : changes) {
        for (const Writer& w : writers) {
            SCOPED_TRACE(std::string(ch.label) + " " + w.name);
            runCommand("rm -rf " + quote(dir.file("three")) + " && mkdir -p " + quote(sub));
            for (const char* f : {"a.bin", "b.bin", "c.bin"})
                writeFile(dir.file(std::string("three/") + f), randomData(3000));
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            ASSERT_TRUE(z.NewZip(x(dir.file(w.target))));
            ASSERT_TRUE(z.AppendFiles(x(dir.file("three/*")), true, nullptr));
            std::unique_ptr<FifoWatchdog> fifo;
            ch.apply(fifo);
            EXPECT_FALSE(w.write(z));
            if (fifo) {
                EXPECT_FALSE(fifo->fired()) << "the write waited on the FIFO";
            }
            const std::string log = lastLog(z);
            EXPECT_NE(log.find(ch.message), std::string::npos) << log;
            EXPECT_NE(log.find(std::string("FailedFile: ") + ch.named), std::string::npos) << log;
            EXPECT_EQ(readAll(dir.file("old.zip")), before);
            EXPECT_EQ(
                runCommand(cd() + "ls | grep -c -e '^tsz' -e '^new.zip' -e '^other.zip' || true"),
                "0\n");
        }
    }
}

// A FIFO in the folder AppendFiles walks is left out with a line in the log
// (as zip leaves out what it cannot read as a file) and never opened: the
// writes succeed without it, and each reader takes the archive.
TEST_F(ZipWrite, AFifoInTheAppendedFolderIsLeftOutAndNeverOpened) {
    runCommand("mkdir -p " + quote(dir.file("withfifo")));
    writeFile(dir.file("withfifo/a.txt"), "a file");
    FifoWatchdog fifo(dir.file("withfifo/pipe"));
    ASSERT_TRUE(fifo.made());
    ASSERT_EQ(shellStatus(cd() + "zip -q base.zip src/noext"), 0);
    for (bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "QuickAppend" : "WriteZip");
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(x(dir.file("fifo.zip"))));
        ASSERT_TRUE(z.AppendFiles(x(dir.file("withfifo/*")), true, nullptr));
        std::string log = lastLog(z);
        EXPECT_NE(log.find("Left out: not a regular file or folder"), std::string::npos) << log;
        EXPECT_NE(log.find("withfifo\\pipe"), std::string::npos) << log;
        EXPECT_EQ(z.get_NumEntries(), 1);
        EXPECT_TRUE(quick ? z.QuickAppend(x(dir.file("base.zip"))) : z.WriteZip(nullptr))
            << lastLog(z);
        const std::string zip = dir.file(quick ? "base.zip" : "fifo.zip");
        EXPECT_EQ(readersReject(zip), "");
        EXPECT_EQ(pyNames(zip), quick ? "a.txt\nsrc/noext\n" : "a.txt\n");
    }
    EXPECT_FALSE(fifo.fired()) << "a write waited on the FIFO";
}

// Every name beyond 7-bit ASCII is written as UTF-8 with flag bit 11,
// whatever the code page (a LANG=C process has 437), under a made-by that
// unzip, 7z, bsdtar and python3 all read as UTF-8; each restores the tree
// with the same names, and so does our own reader. Names with characters
// Windows forbids are files like any other here.
TEST_F(ZipWrite, NamesBeyondAsciiGoAsUtf8AndEveryReaderRestoresThem) {
    const std::vector<std::string> names = {
        "\xe4\xb8\xad\xe6\x96\x87-\xe2\x82\xac"
        "uro.txt",
        "\xe6\x97\xa5\xe6\x9c\xac.txt",
        "\xe2\x82\xac"
        "uro.txt",
        "Gr\xc3\xbc\xc3\x9f"
        "e.txt",
        "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87/\xf0\x9f\x98\x80.txt",
        "Algorithm::Diff.3pm.gz",
        "plain.txt"};
    runCommand("mkdir -p " + quote(dir.file("names/Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87")));
    for (const std::string& n : names)
        ASSERT_TRUE(writeFile(dir.file("names/" + n), "content of " + n));
    const std::string tree = runCommand(cd() + "cd names && find . -mindepth 1 | sort");
    // The tools read UTF-8 names only in a UTF-8 locale.
    struct Utf8Tools {
        std::string old = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
        Utf8Tools() { setenv("LC_ALL", "C.UTF-8", 1); }
        ~Utf8Tools() {
            if (old.empty())
                unsetenv("LC_ALL");
            else
                setenv("LC_ALL", old.c_str(), 1);
        }
    } utf8Tools;
    for (int32_t cp : {437, 65001}) {
        SCOPED_TRACE(cp);
        testhelp::ScopedCodePages pages(cp == 437 ? 1252 : 65001, cp);
        const std::string zip = dir.file("names" + std::to_string(cp) + ".zip");
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.put_AppendFromDir(x(dir.file("names")));
        ASSERT_TRUE(z.NewZip(x(zip)));
        z.put_Comment(x("Gr\xc3\xbc\xc3\x9f"
                        "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"));
        ASSERT_TRUE(z.AppendFiles(x("*"), true, nullptr)) << lastLog(z);
        ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
        EXPECT_EQ(readersReject(zip), "");
        // Each reader restores the tree under the same names.
        for (const std::string tool : {"unzip -q", "7z x -bd -y", "bsdtar -xf"}) {
            const std::string out = "out-" + std::to_string(cp) + "-" + tool.substr(0, 2);
            EXPECT_EQ(runCommand(cd() + "mkdir " + out + " && cd " + out + " && " + tool + " " +
                                 quote(zip) + " >/dev/null 2>&1; find . -mindepth 1 | sort"),
                      tree)
                << tool;
        }
        EXPECT_NE(pyNames(zip).find("Gr\xc3\xbc\xc3\x9f"
                                    "e.txt\n"),
                  std::string::npos);
        // The archive comment has no UTF-8 flag: in windows-1252 what it
        // lacks shows as '?', in UTF-8 all of it stays.
        EXPECT_EQ(runPy("import zipfile\nprint(zipfile.ZipFile('" + zip + "').comment.hex())\n"),
                  cp == 437 ? "4772fcdf65203f3f203f\n"
                            : "4772c3bcc39f6520e697a5e69cac20f09f9880\n");
        EXPECT_EQ(runCommand(cd() + "cmp names/Algorithm::Diff.3pm.gz 'out-" + std::to_string(cp) +
                             "-un/Algorithm::Diff.3pm.gz' && echo same"),
                  "same\n");
        // Flag bit 11 exactly where a name is UTF-8: with 437 every name
        // beyond ASCII, with 65001 all. Files from the disk are made on
        // Unix (3, their modes beside).
        const std::string flags = runPy(
            "import zipfile\nfor i in sorted(zipfile.ZipFile('" + zip +
            "').infolist(), key=lambda i: i.filename):\n print(i.filename, i.flag_bits & 0x800, "
            "i.create_system)\n");
        const bool all = cp == 65001;
        const std::string flagged = " 2048 3\n", plain = " 0 3\n";
        EXPECT_EQ(flags, "Algorithm::Diff.3pm.gz" + (all ? flagged : plain) +
                             "Gr\xc3\xbc\xc3\x9f"
                             "e.txt" +
                             flagged + "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87/" + flagged +
                             "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87/\xf0\x9f\x98\x80.txt" + flagged +
                             "plain.txt" + (all ? flagged : plain) +
                             "\xe2\x82\xac"
                             "uro.txt" +
                             flagged +
                             "\xe4\xb8\xad\xe6\x96\x87-\xe2\x82\xac"
                             "uro.txt" +
                             flagged + "\xe6\x97\xa5\xe6\x9c\xac.txt" + flagged);
        // Our reader gives the names back.
        ZipDn back;
        ASSERT_TRUE(back.OpenZip(x(zip), nullptr));
        std::set<std::string> got;
        StringBuffer name;
        for (int32_t i = 0; i < back.zip()->get_NumEntries(); ++i) {
            back.zip()->entryAt(i)->getFileName(name);
            got.insert(name.getString());
        }
        for (const std::string& n : names)
            EXPECT_EQ(got.count(n), 1u) << n;
    }
}

// A file name from disk that is no UTF-8 (here Latin-1) keeps its bytes,
// without the UTF-8 flag, in every code page: unzip restores the name it
// had, python3 reads the archive (as code page 437 text) and our reader
// opens it again.
TEST_F(ZipWrite, NamesThatAreNoUtf8KeepTheirBytes) {
    const std::string latin1 = "caf\xe9.txt";
    runCommand("mkdir -p " + quote(dir.file("raw")));
    ASSERT_TRUE(writeFile(dir.file("raw/" + latin1), "latin-1 name"));
    ASSERT_TRUE(writeFile(dir.file("raw/plain.txt"), "plain"));
    for (int32_t cp : {437, 65001}) {
        SCOPED_TRACE(cp);
        testhelp::ScopedCodePages pages(cp == 437 ? 1252 : 65001, cp);
        const std::string zip = dir.file("raw" + std::to_string(cp) + ".zip");
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.put_AppendFromDir(x(dir.file("raw")));
        ASSERT_TRUE(z.NewZip(x(zip)));
        ASSERT_TRUE(z.AppendFiles(x("*"), true, nullptr)) << lastLog(z);
        ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
        EXPECT_EQ(readersReject(zip), "");
        EXPECT_EQ(runPy("import zipfile\nfor i in sorted(zipfile.ZipFile('" + zip +
                        "').infolist(), key=lambda i: i.filename):\n"
                        " print(i.filename.encode('cp437').hex(), i.flag_bits & 0x800)\n"),
                  std::string("636166e92e747874 0\n706c61696e2e747874 ") +
                      (cp == 65001 ? "2048" : "0") + "\n");
        const std::string out = "raw-out-" + std::to_string(cp);
        EXPECT_EQ(runCommand(cd() + "mkdir " + out + " && cd " + out + " && unzip -q " +
                             quote(zip) + " && cat " + quote(latin1)),
                  "latin-1 name");
        ZipDn back;
        EXPECT_TRUE(back.OpenZip(x(zip), nullptr));
        EXPECT_EQ(back.zip()->get_NumEntries(), 2);
    }
}

// An entry that cannot be written (a socket where a file was added: it
// cannot be opened) fails the write, and no partial archive is left: the
// target keeps what it held and no temporary file remains.
TEST_F(ZipWrite, AnEntryThatCannotBeWrittenLeavesNoPartialArchive) {
    ASSERT_EQ(shellStatus(cd() + "zip -q keep.zip src/noext"), 0);
    const std::string before = readAll(dir.file("keep.zip"));
    for (const char* target : {"keep.zip", "new.zip"}) {
        SCOPED_TRACE(target);
        writeFile(dir.file("turns.txt"), "a file for now");
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(x(dir.file(target))));
        ASSERT_TRUE(z.AppendOneFileOrDir(x(dir.file("src/a.txt")), false));
        ASSERT_TRUE(z.AppendOneFileOrDir(x(dir.file("turns.txt")), false));
        runCommand(cd() + "rm turns.txt && python3 -c \"import socket; "
                          "socket.socket(socket.AF_UNIX).bind('turns.txt')\"");
        EXPECT_FALSE(z.WriteZipAndClose(nullptr));
        EXPECT_NE(lastLog(z).find("An entry could not be written; the zip is not written."),
                  std::string::npos)
            << lastLog(z);
        runCommand(cd() + "rm turns.txt");
    }
    EXPECT_EQ(readAll(dir.file("keep.zip")), before);
    EXPECT_EQ(runCommand(cd() + "ls | grep -c -e '^tsz' -e '^new.zip' || true"), "0\n");
}

// 65,536 entries: the Zip64 end record and locator, read by unzip, python3
// and the archive object.
TEST_F(ZipWrite, SixtyFiveThousandFiveHundredThirtySixEntries) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    const std::string target = dir.file("many.zip");
    EXPECT_TRUE(z.NewZip(x(target)));
    for (int i = 0; i < 65536; ++i) {
        ClsZipEntry2* e = z.AppendNew(x("e" + std::to_string(i)));
        ASSERT_NE(e, nullptr);
    }
    z.SetCompressionLevel(0);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
    EXPECT_NE(lastLog(z).find("Need ZIP64 extension because dirCount > 65535"), std::string::npos);
    EXPECT_EQ(runPy("import zipfile, struct\nd = open('" + target +
                    "', 'rb').read()\n"
                    "e = d.rfind(b'PK\\x05\\x06')\nl = d.rfind(b'PK\\x06\\x07')\n"
                    "r = d.rfind(b'PK\\x06\\x06')\n"
                    "print(struct.unpack('<HH', d[e+8:e+12]), l == e - 20, struct.unpack('<Q', "
                    "d[l+8:l+16])[0] == r, struct.unpack('<QQ', d[r+24:r+40]))\n"
                    "z = zipfile.ZipFile('" +
                    target + "')\nprint(len(z.infolist()), z.testzip())\n"),
              "(65535, 65535) True True (65536, 65536)\n65536 None\n");
    EXPECT_EQ(shellStatus("unzip -tq " + target + " >/dev/null"), 0);
    ZipDn reader;
    ASSERT_TRUE(reader.zip()->OpenZip(x(target), nullptr));
    EXPECT_EQ(reader.zip()->get_NumEntries(), 65536);
}

// Opt-in (TS_LONG_TESTS=1): more than 4 GiB of zeros from a sparse file,
// stored, so that the next entry and the central directory start past 4 GiB;
// read back by python3 and tested by unzip.
TEST_F(ZipWrite, LongArchiveOverFourGiBOptIn) {
    if (std::getenv("TS_LONG_TESTS") == nullptr) GTEST_SKIP() << "set TS_LONG_TESTS=1";
    const uint64_t size = (4ull << 30) + 4096;
    ASSERT_EQ(shellStatus("truncate -s " + std::to_string(size) + " " + dir.file("zeros")), 0);
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    const std::string target = dir.file("big.zip");
    EXPECT_TRUE(z.NewZip(x(target)));
    EXPECT_TRUE(z.AppendOneFileOrDir(x(dir.file("zeros")), false));
    z.AppendNew(x("after.txt"));
    z.SetCompressionLevel(0);
    ASSERT_TRUE(z.WriteZipAndClose(nullptr)) << lastLog(z);
    EXPECT_NE(lastLog(z).find("offset to central directory too large"), std::string::npos);
    EXPECT_EQ(runPy("import zipfile\nz = zipfile.ZipFile('" + target +
                    "')\nn = 0\nwith z.open('zeros') as f:\n"
                    "    while True:\n        b = f.read(1 << 24)\n        if not b: break\n"
                    "        if b.count(0) != len(b): print('nonzero')\n        n += len(b)\n"
                    "print(n, z.getinfo('after.txt').header_offset > 0xFFFFFFFF)\n"),
              std::to_string(size) + " True\n");
    EXPECT_EQ(shellStatus("unzip -tq " + target + " >/dev/null"), 0);
}

} // namespace
