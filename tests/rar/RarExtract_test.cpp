// Extracting RAR archives: the bytes, names and times unar writes for every
// sample (volume sets, RAR 1.5 methods and solid archives included); what
// must fail (damaged data and headers, cut copies, encrypted entries, sets
// opened in the middle or missing a volume) fails with the entry named and
// leaves no partial file, and no damaged copy ever reports success with
// files missing; hostile names land nowhere; single entries; destinations;
// nothing reaches stderr.
#include "rar/RarBlockWalker.h"
#include "rar/RarFileSource.h"
#include "tests/rar/RarTestUtil.h"
#include "tests/rar/RarTrees.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace tessaro;
using namespace tessaro::rartest;
using tessaro::testhelp::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr time_t kJan1980 = 315532800;

// Open, then Unrar whatever Open said (Unrar works on the remembered path).
bool unrarAll(ClsRar& rar, const std::string& archive, const std::string& dest,
              bool* opened = nullptr) {
    XString a, d;
    setX(a, archive);
    setX(d, dest);
    bool o = rar.Open(a);
    if (opened) *opened = o;
    return rar.Unrar(d);
}

std::vector<RarFileHeader> headersOf(const std::string& bytes) {
    std::vector<RarFileHeader> hs;
    RarMemorySource src(bytes.data(), bytes.size());
    EXPECT_EQ(walkRarBlocks(src, hs, nullptr, nullptr), RarWalkStatus::Ok);
    return hs;
}

} // namespace

TEST(RarExtract, WritesWhatUnarWrites) {
    TempDir tails;
    std::vector<std::string> lsarPaths;
    for (const ExtractSample& s : extractSamples())
        lsarPaths.push_back(sample(s.name));
    auto lsar = oracle("lsar", lsarPaths);
    testing::internal::CaptureStderr();
    for (const ExtractSample& s : extractSamples()) {
        SCOPED_TRACE(s.name);
        TempDir t;
        std::string unarInput = sample(s.name);
        if (s.unarNeedsTail) {
            unarInput = tails.file(std::string(s.name) + ".rar");
            writeFile(unarInput, archiveTail(readFile(sample(s.name))));
        }
        ClsRar rar;
        EXPECT_TRUE(unrarAll(rar, sample(s.name), t.file("ours"))) << logText(rar);
        const int status = unarInto(unarInput, t.file("unar"));
        Tree ours = treeOf(t.file("ours"));
        Tree theirs = treeOf(t.file("unar"));
        EXPECT_FALSE(ours.files.empty() && ours.dirs.empty()) << "nothing written";
        EXPECT_EQ(differences(ours, theirs, status, lsar[sample(s.name)]), "")
            << "ours:\n"
            << describe(ours) << "unar:\n"
            << describe(theirs);
        // Times: both set the stored DOS time (unar may add the odd second
        // of an extended time). A stored time that is no date (0) is left
        // alone by us, while unar makes a date before 1980 of it.
        for (const auto& [name, mt] : ours.mtimes) {
            if (theirs.mtimes.count(name) && theirs.files[name] == ours.files[name] &&
                theirs.mtimes[name] >= kJan1980) {
                EXPECT_LE(std::llabs((long long)(mt - theirs.mtimes[name])), 1) << name;
            }
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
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

// Entries made on Unix get their modes back within the umask and never
// set-ID or sticky: bsdtar -p gives each stored mode in full, which masked
// so must be ours. A real RAR 3 archive (files 0644, folders 0755) and one
// made for what it lacks (execute, set-ID and sticky bits, a private
// folder).
TEST(RarExtract, UnixModesComeBackWithinTheUmask) {
    const mode_t old = ::umask(002);
    // Every file and folder below root (links aside: they are not made
    // here) with its mode and the mask applied to it.
    auto modes = [](const std::string& root, int mask) {
        return testhelp::runCommand(
            "python3 -c \"import os, sys\n"
            "out = []\n"
            "for d, dirs, files in os.walk(sys.argv[1]):\n"
            "    for n in dirs + files:\n"
            "        p = os.path.join(d, n)\n"
            "        if not os.path.islink(p):\n"
            "            m = os.lstat(p).st_mode & ~int(sys.argv[2])\n"
            "            out.append('%o %s' % (m & 0o7777, os.path.relpath(p, sys.argv[1])))\n"
            "print(sorted(out))\" " +
            root + " " + std::to_string(mask));
    };
    for (const char* name : {"la-rar.rar", "gen-modes.rar"}) {
        SCOPED_TRACE(name);
        TempDir t;
        ClsRar rar;
        EXPECT_TRUE(unrarAll(rar, sample(name), t.file("ours"))) << logText(rar);
        ASSERT_EQ(std::system(("mkdir " + t.file("peer") + " && bsdtar -p -xf " + sample(name) +
                               " -C " + t.file("peer"))
                                  .c_str()),
                  0);
        const std::string peer = modes(t.file("peer"), 07002);
        EXPECT_NE(peer, "[]\n");
        EXPECT_EQ(modes(t.file("ours"), 0), peer);
        testhelp::runCommand("chmod -R u+w " + t.path());
    }
    ::umask(old);
}

// Entries that cannot be produced fail with their name in the log while the
// rest are written, and no partial file is left where one failed.
TEST(RarExtract, FailuresAreCleanAndPerEntry) {
    TempDir t;
    const std::string plain = readFile(sample("la-rar.rar"));
    const std::string packed = readFile(sample("la-rar_compress_normal.rar"));
    // A flipped byte in stored data (the CRC catches it) and in compressed
    // data (the decoder or the CRC catches it).
    std::string flipped = plain;
    flipped[headersOf(plain)[0].dataOffset + 3] ^= 0x01;
    writeFile(t.file("flip-stored.rar"), flipped);
    flipped = packed;
    flipped[headersOf(packed)[0].dataOffset + 100] ^= 0x10;
    writeFile(t.file("flip-packed.rar"), flipped);
    // A flipped byte in the first file header (its time): nothing after it
    // can be trusted. And a copy cut in the fourth file header.
    flipped = packed;
    flipped[43] ^= 0x01;
    writeFile(t.file("flip-header.rar"), flipped);
    writeFile(t.file("cut.rar"), plain.substr(0, 262));
    // A set whose last volume is missing.
    writeFile(t.file("a.part1.rar"), readFile(sample("rf-rar3-vols.part1.rar")));
    writeFile(t.file("a.part2.rar"), readFile(sample("rf-rar3-vols.part2.rar")));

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
        {t.file("flip-header.rar"), {}, {"LibarchiveAddingTest.html"}, "Header CRC mismatch"},
        {t.file("cut.rar"), {"test.txt", "testdir/test.txt"}, {"testemptydir"}, "out of bounds"},
        {sample("la-rar_encryption_data.rar"), {}, {"foo.txt", "bar.txt"}, "encrypted"},
        {sample("la-rar_encryption_partially.rar"), {"bar.txt"}, {"foo.txt"}, "encrypted"},
        {sample("la-rar4_solid_encrypted.rar"), {}, {"a.txt", "d.txt"}, "encrypted"},
        {sample("rf-rar202-comment-psw.rar"), {}, {"FILE1.TXT", "FILE2.TXT"}, "encrypted"},
        {sample("la-rar_invalid1.rar"), {}, {"test"}, "test"},
        // Not opened at all: RAR 5, and block headers that need a password.
        {sample("rf-rar5-crc.rar"), {}, {"stest1.txt"}, "Not a RAR archive"},
        {sample("la-rar_encryption_header.rar"), {}, {"test.txt"}, "Not a RAR archive"},
        // Opened at its second volume: the file begun in the first fails.
        {sample("la-rar_multivolume.part0002.rar"),
         {"LibarchiveAddingTest.html", "testdir/test.txt"},
         {"ppmd_lzss_conversion_test.txt"},
         "earlier volume"},
        // The volume after the first is missing (old naming), or the last.
        {sample("rf-rar3-old.rar"), {}, {"vols/bigfile.txt"}, "bigfile.txt"},
        {t.file("a.part1.rar"),
         {},
         {"vols/bigfile.txt", "vols/smallfile.txt"},
         "Next volume not found"},
    };
    testing::internal::CaptureStderr();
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
            unarInto(c.archive, out.file("unar"));
            for (const std::string& p : c.present)
                EXPECT_EQ(readFile(out.file(p)), readFile(out.file("unar/" + p))) << p;
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// An entry is written beside its name and takes it only once its data
// check passes: an entry that fails leaves the file it would have replaced
// as it was, and no part of itself.
TEST(RarExtract, AFailedEntryLeavesTheFileItWouldReplace) {
    TempDir t;
    struct Case {
        const char* sample;
        size_t flipAt; // past the first entry's data offset
        const char* name;
    } cases[] = {{"la-rar.rar", 3, "test.txt"},
                 {"la-rar_compress_normal.rar", 100, "LibarchiveAddingTest.html"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        std::string bytes = readFile(sample(c.sample));
        bytes[headersOf(bytes)[0].dataOffset + c.flipAt] ^= 0x10;
        writeFile(t.file("flipped.rar"), bytes);
        TempDir out;
        writeFile(out.file(c.name), "old");
        ClsRar rar;
        EXPECT_FALSE(unrarAll(rar, t.file("flipped.rar"), out.path()));
        EXPECT_EQ(readFile(out.file(c.name)), "old") << logText(rar);
        for (const auto& e : fs::recursive_directory_iterator(out.path()))
            EXPECT_NE(e.path().filename().string().rfind(".ts", 0), 0u) << e.path();
    }
}

// The blocks of an archive as (start, header size), read here on their own.
std::vector<std::pair<size_t, size_t>> blocksOf(const std::string& a) {
    std::vector<std::pair<size_t, size_t>> blocks;
    auto le16 = [&](size_t p) { return size_t(uint8_t(a[p])) | size_t(uint8_t(a[p + 1])) << 8; };
    size_t pos = 7;
    while (pos + 7 <= a.size()) {
        const size_t flags = le16(pos + 3);
        const size_t size = le16(pos + 5);
        if (size < 7) break;
        blocks.emplace_back(pos, size);
        size_t data = 0;
        if ((flags & 0x8000) && pos + 11 <= a.size()) data = le16(pos + 7) | le16(pos + 9) << 16;
        pos += size + data;
    }
    return blocks;
}

// Every byte of small archives flipped in turn, and cut at many lengths: an
// extraction that reports success has written exactly the files of the
// undamaged archive, and an Open that succeeds lists exactly its entries.
// The one exception is a cut right where a block begins: such a copy is an
// archive of the entries before the cut as far as anyone can tell (these
// versions need no end block), so it may succeed with those. Nothing is
// printed.
TEST(RarExtract, DamagedCopiesNeverSucceedWithFilesMissing) {
    TempDir t;
    struct Source {
        const char* name;
        size_t step; // every step-th byte outside the headers is flipped (every header byte is)
    } sources[] = {
        {"la-rar.rar", 1},        {"la-rar_compress_normal.rar", 97}, {"rf-rar15-comment.rar", 1},
        {"rf-rar3-solid.rar", 3}, {"rf-rar2-unix-owner.rar", 17},
    };
    testing::internal::CaptureStderr();
    int successes = 0;
    int failures = 0;
    for (const Source& src : sources) {
        SCOPED_TRACE(src.name);
        const std::string good = readFile(sample(src.name));
        ClsRar reference;
        const std::string goodDir = t.file(std::string("good-") + src.name);
        ASSERT_TRUE(unrarAll(reference, sample(src.name), goodDir));
        const Tree goodTree = treeOf(goodDir);
        const std::string goodListing = ourListing(reference, true);
        std::set<size_t> starts = {good.size()};
        std::vector<bool> isHeader(good.size(), false);
        for (size_t i = 0; i < 7; ++i)
            isHeader[i] = true;
        for (const auto& [start, size] : blocksOf(good)) {
            starts.insert(start);
            for (size_t i = start; i < start + size && i < good.size(); ++i)
                isHeader[i] = true;
        }
        struct Copy {
            std::string bytes;
            bool atBlockStart;
        };
        std::vector<Copy> copies;
        for (size_t i = 0; i < good.size(); ++i) {
            if (!isHeader[i] && i % src.step != 0) continue;
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
            copies.push_back({std::move(bad), false});
            if (isHeader[i] || i % (src.step * 4) == 0)
                copies.push_back({good.substr(0, i), starts.count(i) > 0});
        }
        for (size_t k = 0; k < copies.size(); ++k) {
            const Copy& c = copies[k];
            const std::string path = t.file("copy.rar");
            const std::string dest = t.file("out" + std::to_string(k));
            writeFile(path, c.bytes);
            ClsRar rar;
            bool opened = false;
            const bool ok = unrarAll(rar, path, dest, &opened);
            (ok ? successes : failures)++;
            if (ok) {
                Tree got = treeOf(dest);
                bool fits = got.files == goodTree.files && got.dirs == goodTree.dirs;
                if (c.atBlockStart) {
                    fits = true;
                    for (const auto& [name, sum] : got.files) {
                        auto it = goodTree.files.find(name);
                        fits = fits && it != goodTree.files.end() && it->second == sum;
                    }
                }
                EXPECT_TRUE(fits) << "copy " << k << " (" << c.bytes.size()
                                  << " bytes) reported success:\n"
                                  << describe(got) << logText(rar);
            }
            if (opened) {
                const std::string listing = ourListing(rar, true);
                if (c.atBlockStart)
                    EXPECT_EQ(goodListing.rfind(listing, 0), 0u) << "copy " << k;
                else
                    EXPECT_EQ(listing, goodListing) << "copy " << k;
            }
            std::error_code ec;
            fs::remove_all(dest, ec);
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Both outcomes occur: a flip in a stored time or a reserved field passes.
    EXPECT_GT(failures, 0);
    EXPECT_GT(successes, 0);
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
    std::vector<std::string> names;
    for (const auto& [n, s] : all.files)
        names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/dest/good/ok.txt", "a/b/dest/plain.txt"}));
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
    TempDir u;
    struct {
        const char* archive;
        const char* name;    // as listed
        const char* written; // as written
    } cases[] = {
        // The second file of a solid archive needs the first decoded first.
        {"rf-rar3-solid.rar", "STEST2.TXT", "stest2.txt"},
        // A file in the last volume of a set, and one spanning two volumes.
        {"la-rar_multivolume.part0001.rar", "testdir\\test.txt", "testdir/test.txt"},
        {"la-rar_multivolume.part0001.rar", "LibarchiveAddingTest.html",
         "LibarchiveAddingTest.html"},
        // An entry packed with the RAR 1.5 method.
        {"rf-rar15-comment.rar", "file1.txt", "FILE1.TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClsRar rar;
        XString a;
        setX(a, sample(c.archive));
        ASSERT_TRUE(rar.Open(a));
        XString n;
        setX(n, c.name);
        std::unique_ptr<ClsRarEntry> e(rar.GetEntryByName(n));
        ASSERT_TRUE(e);
        // The entry outlives its archive object's listing.
        EXPECT_TRUE(rar.Close());
        const std::string dir = t.file(std::string("one-") + c.archive + "-" + c.written);
        XString d;
        setX(d, dir);
        EXPECT_TRUE(e->Unrar(d)) << logText(rar);
        Tree got = treeOf(dir);
        ASSERT_EQ(got.files.size(), 1u) << describe(got);
        EXPECT_EQ(got.files.begin()->first, c.written);
        const std::string all = u.file(c.archive);
        if (!fs::exists(all)) {
            ClsRar whole;
            ASSERT_TRUE(unrarAll(whole, sample(c.archive), all));
        }
        EXPECT_TRUE(got.files.begin()->second == treeOf(all).files[c.written]);
    }

    // A directory entry makes its directory alone.
    ClsRar names1;
    XString a, n, d;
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

// Paths outside ASCII reach the library as their bytes, whatever the
// process's locale: the set opens and its later volumes are found.
TEST(RarExtract, VolumesUnderANonAsciiPath) {
    TempDir t;
    const std::string dir = t.file("\xc3\x89t\xc3\xa9 \xcf\x80");
    fs::create_directories(dir);
    for (const char* part : {"part1", "part2", "part3"})
        writeFile(dir + "/v\xc3\xa9." + part + ".rar",
                  readFile(sample(std::string("rf-rar3-vols.") + part + ".rar")));
    ClsRar rar;
    bool opened = false;
    EXPECT_TRUE(unrarAll(rar, dir + "/v\xc3\xa9.part1.rar", dir + "/out", &opened)) << logText(rar);
    EXPECT_TRUE(opened);
    EXPECT_EQ(rar.get_NumEntries(), 2);
    Tree got = treeOf(dir + "/out");
    EXPECT_EQ(got.files["vols/bigfile.txt"].size, 205000u);
    EXPECT_EQ(got.files["vols/bigfile.txt"].crc, 0x509ad74cu);
    EXPECT_EQ(got.files["vols/smallfile.txt"].crc, 0xd08a1f86u);
}
