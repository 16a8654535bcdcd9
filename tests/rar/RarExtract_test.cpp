// Extracting RAR archives: the bytes, names and times unar writes for every
// method libunarr decodes; what must fail (methods it cannot decode, a
// flipped data byte, encrypted and split entries) fails cleanly and leaves
// no partial file; hostile names land nowhere; single entries; destinations.
#include "rar/RarBlockWalker.h"
#include "rar/RarFileSource.h"
#include "tests/rar/RarTestUtil.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace tessaro;
using namespace tessaro::rartest;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;
namespace fs = std::filesystem;

namespace {

// What an extraction left: files with their bytes and times, directories,
// and symbolic links.
struct Tree {
    std::map<std::string, std::string> files; // name -> bytes
    std::map<std::string, time_t> mtimes;
    std::vector<std::string> dirs;
    std::vector<std::string> links;
};

Tree treeOf(const std::string& root) {
    Tree t;
    if (!fs::exists(root)) return t;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink()) {
            t.links.push_back(rel);
        } else if (it->is_directory()) {
            t.dirs.push_back(rel);
        } else {
            t.files[rel] = readFile(it->path().string());
            struct stat st {};
            ::stat(it->path().c_str(), &st);
            t.mtimes[rel] = st.st_mtime;
        }
    }
    std::sort(t.dirs.begin(), t.dirs.end());
    return t;
}

std::string names(const Tree& t) {
    std::string s;
    for (const auto& [n, b] : t.files)
        s += n + " (" + std::to_string(b.size()) + ")\n";
    return s;
}

// unar's extraction of the archive into dir.
void unar(const std::string& archive, const std::string& dir) {
    runCommand("unar -q -f -D -o '" + dir + "' '" + archive + "' >/dev/null 2>&1");
}

bool unrarAll(ClsRar& rar, const std::string& archive, const std::string& dest) {
    XString a, d;
    setX(a, archive);
    setX(d, dest);
    return rar.Open(a) && rar.Unrar(d);
}

} // namespace

TEST(RarExtract, WritesWhatUnarWrites) {
    const char* samples[] = {
        "la-rar.rar", "la-rar_binary_data.rar", "la-rar_compress_best.rar",
        "la-rar_compress_normal.rar", "la-rar_filter.rar", "la-rar_subblock.rar",
        "la-rar_unicode.rar", "la-rar_windows.rar", "la-rar_noeof.rar", "la-rar_sfx.exe",
        "rf-rar3-solid.rar", "rf-rar3-subdirs.rar", "rf-unicode.rar", "rf-unicode2.rar",
        "rf-rar202-comment-nopsw.rar", "rf-rar2-unix-owner.rar", "rf-rar3-readonly-win.rar",
        "rf-seektest.rar", "rf-ctime0.rar", "rf-rar3-versions.rar", "rf-rar3-comment-plain.rar",
        "gen-names.rar",
    };
    for (const char* s : samples) {
        SCOPED_TRACE(s);
        TempDir t;
        ClsRar rar;
        EXPECT_TRUE(unrarAll(rar, sample(s), t.file("ours"))) << logText(rar);
        unar(sample(s), t.file("unar"));
        Tree ours = treeOf(t.file("ours"));
        Tree theirs = treeOf(t.file("unar"));
        EXPECT_FALSE(theirs.files.empty() && theirs.dirs.empty()) << "unar wrote nothing";
        EXPECT_EQ(names(ours), names(theirs));
        EXPECT_TRUE(ours.files == theirs.files) << "bytes differ";
        EXPECT_EQ(ours.dirs, theirs.dirs);
        // Times: both set the stored DOS time (unar may add the odd second
        // of an extended time).
        for (const auto& [name, mt] : ours.mtimes)
            EXPECT_LE(std::llabs((long long)(mt - theirs.mtimes[name])), 1) << name;
        // Links are never created.
        EXPECT_TRUE(ours.links.empty());
    }
}

TEST(RarExtract, ReadOnlyEntriesStayReadOnly) {
    TempDir t;
    ClsRar rar;
    ASSERT_TRUE(unrarAll(rar, sample("rf-rar3-readonly-win.rar"), t.path()));
    struct stat st {};
    ASSERT_EQ(::stat(t.file("ro_dir/ro_file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // Extracting again over the read-only file replaces it.
    XString d;
    setX(d, t.path());
    EXPECT_TRUE(rar.Unrar(d));
}

// Entries the back end cannot produce fail while the rest are written, and
// no partial file is left where one failed.
TEST(RarExtract, FailuresAreCleanAndPerEntry) {
    TempDir t;
    const std::string plain = readFile(sample("la-rar.rar"));
    const std::string packed = readFile(sample("la-rar_compress_normal.rar"));
    auto firstData = [](const std::string& bytes) {
        std::vector<RarFileHeader> hs;
        RarMemorySource src(bytes.data(), bytes.size());
        walkRarBlocks(src, hs, nullptr, nullptr);
        return hs.empty() ? uint64_t(0) : hs[0].dataOffset;
    };
    // A flipped byte in stored data (the CRC catches it) and in compressed
    // data (the decoder or the CRC catches it).
    std::string flipped = plain;
    flipped[firstData(plain) + 3] ^= 0x01;
    writeFile(t.file("flip-stored.rar"), flipped);
    flipped = packed;
    flipped[firstData(packed) + 100] ^= 0x10;
    writeFile(t.file("flip-packed.rar"), flipped);

    struct Case {
        std::string archive;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        const char* logged;
    } cases[] = {
        {t.file("flip-stored.rar"), {"testdir/test.txt"}, {"test.txt"}, "test.txt"},
        {t.file("flip-packed.rar"),
         {"testdir/test.txt"},
         {"LibarchiveAddingTest.html"},
         "LibarchiveAddingTest.html"},
        {sample("la-rar_encryption_data.rar"), {}, {"foo.txt", "bar.txt"}, "encrypted"},
        {sample("la-rar_encryption_partially.rar"), {"bar.txt"}, {"foo.txt"}, "encrypted"},
        {sample("la-rar4_solid_encrypted.rar"), {}, {"a.txt", "d.txt"}, "encrypted"},
        {sample("rf-rar202-comment-psw.rar"), {}, {"FILE1.TXT", "FILE2.TXT"}, "encrypted"},
        // The 1.5 method is beyond libunarr; the second entry still comes.
        {sample("rf-rar15-comment.rar"), {"FILE2.TXT"}, {"FILE1.TXT"}, "Failed to decompress"},
        {sample("la-rar3_lowdist_reset.rar"), {}, {"lowdist-reset.bin"}, "lowdist-reset.bin"},
        {sample("la-rar_multivolume.part0001.rar"), {}, {"ppmd_lzss_conversion_test.txt"},
         "another volume"},
        {sample("la-rar_invalid1.rar"), {}, {"test"}, "test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        TempDir out;
        ClsRar rar;
        EXPECT_FALSE(unrarAll(rar, c.archive, out.path()));
        std::string log = logText(rar);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("Failed."), std::string::npos);
        for (const std::string& p : c.present)
            EXPECT_TRUE(fs::is_regular_file(out.file(p))) << p << "\n" << log;
        for (const std::string& a : c.absent)
            EXPECT_FALSE(fs::exists(out.file(a))) << a;
        // What was written equals unar's bytes (unar stops at the first
        // encrypted entry without a password, so those are left to the CRC).
        if (!c.present.empty() && c.archive.find("encryption") == std::string::npos) {
            unar(c.archive, out.file("unar"));
            for (const std::string& p : c.present)
                EXPECT_EQ(readFile(out.file(p)), readFile(out.file("unar/" + p))) << p;
        }
    }
}

TEST(RarExtract, HostileNamesLandNowhere) {
    TempDir t;
    const std::string dest = t.file("a/b/dest");
    ClsRar rar;
    EXPECT_FALSE(unrarAll(rar, sample("gen-hostile.rar"), dest));
    std::string log = logText(rar);
    EXPECT_NE(log.find("Refused entry name"), std::string::npos) << log;
    EXPECT_NE(log.find("Symbolic link not created"), std::string::npos) << log;
    // The good entries are there, the link is not, and nothing else was
    // written anywhere in the tree around the destination.
    EXPECT_EQ(readFile(dest + "/good/ok.txt"), "fine\n");
    EXPECT_EQ(readFile(dest + "/plain.txt"), "plain\n");
    Tree all = treeOf(t.path());
    EXPECT_EQ(names(all), "a/b/dest/good/ok.txt (5)\na/b/dest/plain.txt (6)\n");
    EXPECT_TRUE(all.links.empty());
    EXPECT_FALSE(fs::exists("/abs-evil.txt"));
}

TEST(RarExtract, DestinationRules) {
    TempDir t;
    ClsRar rar;
    XString a;
    setX(a, sample("la-rar.rar"));
    ASSERT_TRUE(rar.Open(a));
    struct {
        std::string dest;
        bool ok;
    } cases[] = {
        {t.file("new/deep/dir"), true}, // made, without a trailing separator
        {t.file("trailing/"), true},
        {t.file("win\\style\\"), true},
        {"", false}, // never the current directory
    };
    writeFile(t.file("afile"), "x");
    for (const auto& c : cases) {
        XString d;
        setX(d, c.dest);
        EXPECT_EQ(rar.Unrar(d), c.ok) << c.dest;
        if (c.ok) {
            std::string native = c.dest;
            for (char& ch : native)
                if (ch == '\\') ch = '/';
            EXPECT_EQ(readFile(native + "/test.txt").size(), 20u) << c.dest;
        }
    }
    XString fileDest;
    setX(fileDest, t.file("afile"));
    EXPECT_FALSE(rar.Unrar(fileDest));
}

TEST(RarExtract, SingleEntriesAndFastOpen) {
    TempDir t;
    // The second file of a solid archive needs the first decoded first.
    ClsRar rar;
    XString a;
    setX(a, sample("rf-rar3-solid.rar"));
    ASSERT_TRUE(rar.Open(a));
    XString n;
    setX(n, "STEST2.TXT");
    std::unique_ptr<ClsRarEntry> e(rar.GetEntryByName(n));
    ASSERT_TRUE(e);
    // The entry outlives its archive object's listing.
    rar.Close();
    XString d;
    setX(d, t.file("one"));
    EXPECT_TRUE(e->Unrar(d));
    unar(sample("rf-rar3-solid.rar"), t.file("unar"));
    EXPECT_EQ(names(treeOf(t.file("one"))), "stest2.txt (2048)\n");
    EXPECT_EQ(readFile(t.file("one/stest2.txt")), readFile(t.file("unar/stest2.txt")));

    // A directory entry makes its directory alone.
    ClsRar names1;
    setX(a, sample("la-rar.rar"));
    ASSERT_TRUE(names1.Open(a));
    setX(n, "testdir");
    std::unique_ptr<ClsRarEntry> dir(names1.GetEntryByName(n));
    ASSERT_TRUE(dir);
    setX(d, t.file("dironly"));
    EXPECT_TRUE(dir->Unrar(d));
    EXPECT_TRUE(fs::is_directory(t.file("dironly/testdir")));
    EXPECT_FALSE(fs::exists(t.file("dironly/testdir/test.txt")));

    // An empty entry has no archive.
    ClsRarEntry empty;
    EXPECT_FALSE(empty.Unrar(d));

    // FastOpen then Unrar extracts without a listing.
    ClsRar fast;
    setX(a, sample("la-rar_windows.rar"));
    EXPECT_TRUE(fast.FastOpen(a));
    setX(d, t.file("fast"));
    EXPECT_TRUE(fast.Unrar(d));
    EXPECT_EQ(fast.get_NumEntries(), 0);
    EXPECT_EQ(readFile(t.file("fast/test.txt")).size(), 16u);
}
