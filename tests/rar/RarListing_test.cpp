// Listing RAR archives: field by field against two independent readers
// (python3-rarfile and lsar), volume sets included, and the behaviour on
// damaged, truncated, empty, encrypted-header and RAR 5 files; the names of
// the volumes that follow one another; the archive object's open/close states
// and lookups.
#include "rar/RarBlockWalker.h"
#include "rar/RarFileSource.h"
#include "rar/RarVolumeSet.h"
#include "tests/rar/RarTestUtil.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <vector>

using namespace tessaro;
using namespace tessaro::rartest;
using tessaro::testhelp::TempDir;

namespace {

bool openRar(ClsRar& rar, const std::string& path) {
    XString x;
    setX(x, path);
    return rar.Open(x);
}

} // namespace

// Every sample both readers understand: names, sizes, CRCs, attributes, and
// (from rarfile) the DOS time. A set of volumes lists as one archive: a file
// that spans volumes once, with its packed sizes added up and the CRC of the
// whole file. Archives cut short list what they hold but do not open.
TEST(RarListing, EqualsIndependentReaders) {
    const char* samples[] = {
        "la-rar.rar",
        "la-rar3_lowdist_reset.rar",
        "la-rar4_solid_encrypted.rar",
        "la-rar_binary_data.rar",
        "la-rar_compress_best.rar",
        "la-rar_compress_normal.rar",
        "la-rar_encryption_data.rar",
        "la-rar_encryption_partially.rar",
        "la-rar_filter.rar",
        "la-rar_invalid1.rar",
        "la-rar_multi_lzss_blocks.rar",
        "la-rar_noeof.rar",
        "la-rar_ppmd_lzss_conversion.rar",
        "la-rar_subblock.rar",
        "la-rar_unicode.rar",
        "la-rar_windows.rar",
        "rf-ctime0.rar",
        "rf-ctime4.rar",
        "rf-rar15-comment-lock.rar",
        "rf-rar15-comment.rar",
        "rf-rar2-unix-owner.rar",
        "rf-rar202-comment-nopsw.rar",
        "rf-rar202-comment-psw.rar",
        "rf-rar3-comment-plain.rar",
        "rf-rar3-comment-psw.rar",
        "rf-rar3-readonly-win.rar",
        "rf-rar3-solid.rar",
        "rf-rar3-subdirs.rar",
        "rf-rar3-versions.rar",
        "rf-seektest.rar",
        "rf-unicode.rar",
        "rf-unicode2.rar",
        "gen-hostile.rar",
        "gen-sizes.rar",
        "la-rar_multivolume.part0001.rar",
        "rf-rar3-vols.part1.rar",
        "rf-rar3-old.rar",
    };
    // Cut short: data past the end of the file, or a volume that is missing.
    const std::set<std::string> incomplete = {"la-rar_invalid1.rar", "gen-sizes.rar",
                                              "rf-rar3-old.rar"};
    std::vector<std::string> paths;
    for (const char* s : samples)
        paths.push_back(sample(s));
    auto lsar = oracle("lsar", paths);
    auto rarfile = oracle("rarfile", paths);
    for (const char* s : samples) {
        const std::string path = sample(s);
        SCOPED_TRACE(path);
        ClsRar rar;
        EXPECT_EQ(openRar(rar, path), incomplete.count(s) == 0) << logText(rar);
        EXPECT_GT(rar.get_NumEntries(), 0);
        EXPECT_EQ(ourListing(rar, false), lsar[path]);
        // rarfile cannot take the out-of-range DOS time of gen-sizes.
        if (path != sample("gen-sizes.rar")) {
            EXPECT_EQ(ourListing(rar, true), rarfile[path]);
        }
    }
}

// Self-extracting archives: a program stands before the marker. lsar reads
// the whole file of one sample; for the other it gets the part from the
// marker on.
TEST(RarListing, FindsTheArchiveBehindAProgram) {
    TempDir t;
    const std::string sfx = readFile(sample("rf-rar3-seektest.sfx"));
    const size_t marker = sfx.find(std::string("Rar!\x1a\x07\x00", 7));
    ASSERT_NE(marker, std::string::npos);
    ASSERT_GT(marker, 0u);
    writeFile(t.file("tail.rar"), sfx.substr(marker));
    auto lsar = oracle("lsar", {sample("la-rar_sfx.exe"), t.file("tail.rar")});
    struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {sample("la-rar_sfx.exe"), lsar[sample("la-rar_sfx.exe")]},
        {sample("rf-rar3-seektest.sfx"), lsar[t.file("tail.rar")]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ClsRar rar;
        ASSERT_TRUE(openRar(rar, c.path)) << logText(rar);
        EXPECT_GT(rar.get_NumEntries(), 0);
        EXPECT_EQ(ourListing(rar, false), c.expected);
    }
}

// Unicode names: the encoded form (decoded by rarfile and lsar above) and a
// name field holding UTF-8; an ASCII-only fallback never replaces them.
TEST(RarListing, UnicodeNamesAndDosTimes) {
    ClsRar rar;
    ASSERT_TRUE(openRar(rar, sample("gen-names.rar")));
    EXPECT_EQ(ourListing(rar, false),
              oracle("lsar", {sample("gen-names.rar")})[sample("gen-names.rar")]);

    // DOS times are broken down without range checks: 0 and all ones.
    // (Its huge last entry has no data behind it, so it does not open.)
    ClsRar sizes;
    EXPECT_FALSE(openRar(sizes, sample("gen-sizes.rar")));
    ASSERT_EQ(sizes.get_NumEntries(), 3);
    struct {
        int index;
        uint16_t f[8];
    } times[] = {
        {0, {1980, 0, 0, 0, 0, 0, 0, 0}},
        {1, {2107, 15, 0, 31, 31, 63, 62, 0}},
    };
    for (const auto& t : times) {
        std::unique_ptr<ClsRarEntry> e(sizes.GetEntryByIndex(t.index));
        ASSERT_TRUE(e);
        uint16_t got[8];
        e->get_LastModified(got);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(got[i], t.f[i]) << "entry " << t.index << " field " << i;
    }
    // Sizes of 4 GiB and more are held whole; the accessors give the low word.
    std::unique_ptr<ClsRarEntry> big(sizes.GetEntryByIndex(2));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->record().m_unpSize, (5ull << 32) + 0x12345);
    EXPECT_EQ(big->record().m_packSize, (4ull << 32) + 7);
    EXPECT_EQ(big->get_UncompressedSize(), 0x12345u);
    EXPECT_EQ(big->get_CompressedSize(), 7u);
}

TEST(RarListing, DirectoryAndReadOnlyFollowTheHostSystem) {
    ClsRar rar;
    ASSERT_TRUE(openRar(rar, sample("gen-names.rar")));
    struct {
        const char* name;
        bool dir;
        bool ro;
    } cases[] = {
        {"dir-attr", true, false},     // DOS attributes 0x10
        {"readonly.txt", false, true}, // DOS attributes 0x21
        {"Readme.TXT", false, false},
        // Unix modes: 0664 has the bit 0x10 that means a directory in DOS
        // attributes, and 0444 lacks the bit 0x01.
        {"unix-rw.txt", false, false},
        {"unix-ro.txt", false, true},
    };
    for (const auto& c : cases) {
        XString n;
        setX(n, c.name);
        std::unique_ptr<ClsRarEntry> e(rar.GetEntryByName(n));
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->get_IsDirectory(), c.dir) << c.name;
        EXPECT_EQ(e->get_IsReadOnly(), c.ro) << c.name;
    }
    // Real archives: the directories lsar reports, from Windows and Unix.
    for (const char* s : {"la-rar.rar", "la-rar_windows.rar", "rf-rar3-subdirs.rar"}) {
        ClsRar r;
        ASSERT_TRUE(openRar(r, sample(s)));
        std::string lsar = testhelp::runCommand("lsar -L '" + sample(s) + "'");
        int dirs = 0;
        for (size_t p = 0; (p = lsar.find("Is a directory:", p)) != std::string::npos; ++p)
            ++dirs;
        int ours = 0;
        for (int32_t i = 0; i < r.get_NumEntries(); ++i) {
            std::unique_ptr<ClsRarEntry> e(r.GetEntryByIndex(i));
            ours += e->get_IsDirectory() ? 1 : 0;
        }
        EXPECT_EQ(ours, dirs) << s;
        EXPECT_GT(ours, 0) << s;
    }
}

TEST(RarListing, LookupByNameAndIndex) {
    ClsRar rar;
    ASSERT_TRUE(openRar(rar, sample("gen-names.rar")));
    struct {
        const char* ask;
        const char* found; // null: not found
    } cases[] = {
        {"readme.txt", "Readme.TXT"}, // ASCII case ignored; the first of two wins
        {"README.TXT", "Readme.TXT"},
        {"\xc3\x89t\xc3\xa9.TXT", "\xc3\x89t\xc3\xa9.txt"},
        {"\xc3\xa9t\xc3\xa9.txt", nullptr}, // other letters keep their case
        {"nothere", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        XString n;
        setX(n, c.ask);
        std::unique_ptr<ClsRarEntry> e(rar.GetEntryByName(n));
        if (c.found == nullptr) {
            EXPECT_FALSE(e) << c.ask;
            EXPECT_NE(logText(rar).find("Not found"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(e) << c.ask;
        XString name;
        e->get_Filename(name);
        EXPECT_STREQ(name.getUtf8(), c.found);
        // The entry knows its archive.
        EXPECT_STREQ(e->record().m_extra.getString(), sample("gen-names.rar").c_str());
    }
    for (int32_t bad : {-1, rar.get_NumEntries(), 1 << 30}) {
        EXPECT_FALSE(rar.GetEntryByIndex(bad));
        EXPECT_NE(logText(rar).find("Index out of range"), std::string::npos);
    }
    // Two reads give two objects with equal contents.
    std::unique_ptr<ClsRarEntry> a(rar.GetEntryByIndex(1)), b(rar.GetEntryByIndex(1));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_STREQ(a->record().m_name.getString(), b->record().m_name.getString());
    EXPECT_EQ(a->get_Crc(), b->get_Crc());
}

TEST(RarListing, DamagedTruncatedEmptyAndRefusedFiles) {
    TempDir t;
    const std::string good = readFile(sample("la-rar.rar"));
    // A flipped byte in the third file header's name: its CRC fails, and the
    // two entries before it stay listed.
    std::vector<RarFileHeader> hs;
    RarMemorySource ms(good.data(), good.size());
    ASSERT_EQ(walkRarBlocks(ms, hs, nullptr, nullptr), RarWalkStatus::Ok);
    ASSERT_GE(hs.size(), 3u);
    std::string bad = good;
    bad[hs[2].headerOffset + 33] ^= 0x20;
    writeFile(t.file("badcrc.rar"), bad);
    writeFile(t.file("cut.rar"), good.substr(0, hs[2].headerOffset + 10));
    writeFile(t.file("markeronly.rar"), good.substr(0, 7));
    writeFile(t.file("text.rar"), "this is not an archive at all\n");
    writeFile(t.file("zero.rar"), "");

    // A file header whose type byte is no block type: the walk cannot go on.
    std::string unknown = good;
    unknown[hs[2].headerOffset + 2] = 0x64;
    writeFile(t.file("unknowntype.rar"), unknown);
    // The end block's flags claim another volume: its CRC fails.
    std::string endFlag = good;
    endFlag[good.size() - 4] ^= 0x01;
    writeFile(t.file("endflag.rar"), endFlag);

    // What was listed before the damage stays listed, but the archive does
    // not open.
    struct Case {
        std::string path;
        bool opens;
        int entries;
        const char* logged;
    } cases[] = {
        {t.file("badcrc.rar"), false, 2, "Header CRC mismatch"},
        {t.file("cut.rar"), false, 2, "Block header out of bounds"},
        {t.file("unknowntype.rar"), false, 2, "Unknown block type"},
        {t.file("endflag.rar"), false, 5, "End block CRC mismatch"},
        {sample("la-rar_invalid1.rar"), false, 1, "Block data runs past the end of the file"},
        {sample("rf-rar3-old.rar"), false, 1, "Next volume not found"},
        {sample("la-rar_noeof.rar"), true, 1, nullptr},
        {sample("gen-empty.rar"), true, 0, nullptr},
        {t.file("markeronly.rar"), false, 0, "Not a RAR archive"},
        {t.file("text.rar"), false, 0, "Not a RAR archive"},
        {t.file("zero.rar"), false, 0, "Not a RAR archive"},
        {sample("rf-rar5-crc.rar"), false, 0, "Not a RAR archive"},
        {sample("la-rar_encryption_header.rar"), false, 0, "Not a RAR archive"},
        {sample("rf-rar3-comment-hpsw.rar"), false, 0, "Not a RAR archive"},
        {t.file("missing.rar"), false, 0, "Failed to open RAR archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ClsRar rar;
        EXPECT_EQ(openRar(rar, c.path), c.opens) << logText(rar);
        EXPECT_EQ(rar.get_NumEntries(), c.entries);
        if (c.logged) {
            EXPECT_NE(logText(rar).find(c.logged), std::string::npos) << logText(rar);
        }
    }
    // The huge entry of gen-sizes has no data behind it: listed, then the end.
    ClsRar sizes;
    EXPECT_FALSE(openRar(sizes, sample("gen-sizes.rar")));
    EXPECT_EQ(sizes.get_NumEntries(), 3);
}

TEST(RarListing, OpenFastOpenAndCloseStates) {
    TempDir t;
    const std::string path = t.file("a.rar");
    writeFile(path, readFile(sample("la-rar.rar")));
    ClsRar rar;
    ASSERT_TRUE(openRar(rar, path));
    const int32_t n = rar.get_NumEntries();
    EXPECT_EQ(n, 5);

    // The same path again does not read the file.
    std::remove(path.c_str());
    EXPECT_TRUE(openRar(rar, path));
    EXPECT_EQ(rar.get_NumEntries(), n);
    // Close forgets; the next Open reads again (and now fails).
    EXPECT_TRUE(rar.Close());
    EXPECT_EQ(rar.get_NumEntries(), 0);
    EXPECT_FALSE(openRar(rar, path));
    // A failed listing is not remembered as a success: once the file is
    // there, the same path lists.
    writeFile(path, readFile(sample("la-rar.rar")));
    EXPECT_TRUE(openRar(rar, path));
    EXPECT_EQ(rar.get_NumEntries(), n);

    // A path differing in letter case is another archive.
    std::string upper = t.file("A.rar");
    EXPECT_FALSE(openRar(rar, upper));
    EXPECT_EQ(rar.get_NumEntries(), 0);

    // FastOpen remembers without listing.
    XString p;
    setX(p, path);
    EXPECT_TRUE(rar.FastOpen(p));
    EXPECT_EQ(rar.get_NumEntries(), 0);
    EXPECT_FALSE(rar.GetEntryByIndex(0));
    EXPECT_NE(logText(rar).find("Index out of range"), std::string::npos);
}

TEST(RarListing, LogFrame) {
    ClsRar rar;
    openRar(rar, sample("la-rar.rar"));
    std::string log = logText(rar);
    for (const char* want : {"Open", "DllDate", "Nov 23 2010", "filename", "Success."})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    openRar(rar, sample("rf-rar5-crc.rar"));
    log = logText(rar);
    EXPECT_NE(log.find("Failed."), std::string::npos) << log;
    EXPECT_NE(log.find("Not a RAR archive"), std::string::npos) << log;
}

TEST(RarListing, VolumeNamesFollowOneAnother) {
    struct {
        const char* path;
        bool newNumbering;
        const char* next;
    } cases[] = {
        {"/d/set.part0001.rar", true, "/d/set.part0002.rar"},
        {"/d/set.part09.rar", true, "/d/set.part10.rar"},
        {"/d/set.part99.rar", true, "/d/set.part100.rar"},
        {"/d/set.part1.exe", true, "/d/set.part2.rar"},
        {"set.part2.RAR", true, "set.part3.RAR"},
        {"/d/v1.x/set.rar", true, "/d/v1.x/set.r00"}, // no number: the old scheme
        {"/d/set.rar", false, "/d/set.r00"},
        {"/d/set.r00", false, "/d/set.r01"},
        {"/d/set.r09", false, "/d/set.r10"},
        {"/d/set.r99", false, "/d/set.s00"},
        {"/d/set.exe", false, "/d/set.r00"},
        {"/d.x/set", false, "/d.x/set.r00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextRarVolumeName(c.path, c.newNumbering), c.next) << c.path;
}

TEST(RarListing, VolumeSets) {
    TempDir t;
    // Opened at a later volume: the file begun before it is listed from its
    // part there on, marked as beginning earlier.
    RarVolumeSet set;
    XString p;
    setX(p, sample("la-rar_multivolume.part0003.rar"));
    ASSERT_EQ(walkRarVolumeSet(p, set, nullptr), RarSetStatus::Ok);
    EXPECT_TRUE(set.complete());
    ASSERT_EQ(set.volumes.size(), 2u);
    EXPECT_EQ(set.volumes[1], sample("la-rar_multivolume.part0004.rar"));
    ASSERT_EQ(set.entries.size(), 7u);
    EXPECT_EQ(set.entries[0].nameUtf8, "ppmd_lzss_conversion_test.txt");
    EXPECT_TRUE(set.entries[0].flags & kRarFileSplitBefore);
    EXPECT_FALSE(set.entries[0].flags & kRarFileSplitAfter);
    EXPECT_EQ(set.entries[1].parts, 2u);

    // A set whose last volume is gone, and one whose middle volume belongs to
    // another set: listed up to there, not opened.
    writeFile(t.file("a.part1.rar"), readFile(sample("rf-rar3-vols.part1.rar")));
    writeFile(t.file("a.part2.rar"), readFile(sample("rf-rar3-vols.part2.rar")));
    writeFile(t.file("b.part1.rar"), readFile(sample("rf-rar3-vols.part1.rar")));
    writeFile(t.file("b.part2.rar"), readFile(sample("la-rar_multivolume.part0002.rar")));
    struct {
        std::string path;
        int entries;
        const char* logged;
    } cases[] = {
        {t.file("a.part1.rar"), 1, "Next volume not found"},
        {t.file("b.part1.rar"), 1, "does not continue"},
    };
    for (const auto& c : cases) {
        ClsRar rar;
        EXPECT_FALSE(openRar(rar, c.path));
        EXPECT_EQ(rar.get_NumEntries(), c.entries) << c.path;
        EXPECT_NE(logText(rar).find(c.logged), std::string::npos) << logText(rar);
    }
}
