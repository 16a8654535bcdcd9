// The PE image editor: icon replacement in the cross-built stub and in a
// small program with two icon groups (both PE32 images), checked by
// python3-pefile, wrestool and objdump.

#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"
#include "zip/sfx/ExeImage.h"
#include "zip/sfx/SfxRuntime.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

std::string stubImage() {
    DataBuffer db;
    LogNull log;
    if (!SfxRuntime::getRuntimeExe(db, log)) return "";
    return std::string(db.getString(), db.getSize());
}

std::string makeIcon(const TempDir& dir, const std::string& name, const std::string& sizes) {
    std::string path = dir.file(name);
    runCommand(std::string(kPython) + " " TS_TOOLS_DIR "/make-icon.py " + path + " " + sizes +
               " '#aa5500'");
    return path;
}

std::string edit(const std::string& image, const std::string& ico, int index, bool& ok,
                 testhelp::TextLog& log) {
    auto img =
        ExeImage::loadBytes(reinterpret_cast<const uint8_t*>(image.data()), image.size(), log);
    ok = img && img->replaceIcon(ico.c_str(), index, log);
    std::vector<uint8_t> out;
    if (ok) ok = img->build(out, log);
    return std::string(out.begin(), out.end());
}

// What pefile sees: the icon groups with their entries' icon IDs, the icon
// IDs, and whether every section but .rsrc kept its bytes and place.
std::string pefileView(const std::string& edited, const std::string& original) {
    return runPy(R"(
import pefile
e = pefile.PE(')" +
                 edited + R"(')
o = pefile.PE(')" +
                 original + R"(')
out = []
for t in e.DIRECTORY_ENTRY_RESOURCE.entries:
    if t.id == 14:
        for g in t.directory.entries:
            leaf = g.directory.entries[0]
            d = e.get_data(leaf.data.struct.OffsetToData, leaf.data.struct.Size)
            n = int.from_bytes(d[4:6], 'little')
            ids = [int.from_bytes(d[6 + 14*k + 12: 6 + 14*k + 14], 'little') for k in range(n)]
            out.append('G%d:%s:%d' % (g.id, ','.join(map(str, ids)), leaf.id))
    if t.id == 3:
        out.append('I:' + ','.join(str(i.id) for i in t.directory.entries))
same = all(a.get_data() == b.get_data() and a.VirtualAddress == b.VirtualAddress
           and a.PointerToRawData == b.PointerToRawData
           for a, b in zip(e.sections, o.sections) if a.Name.rstrip(b'\0') != b'.rsrc')
r = [s for s in e.sections if s.Name.rstrip(b'\0') == b'.rsrc'][0]
dd = e.OPTIONAL_HEADER.DATA_DIRECTORY[2]
ok = (dd.VirtualAddress == r.VirtualAddress and dd.Size <= r.Misc_VirtualSize
      and e.OPTIONAL_HEADER.SizeOfImage >= r.VirtualAddress + r.Misc_VirtualSize
      and len(e.__data__) == r.PointerToRawData + r.SizeOfRawData)
print(' '.join(out), 'same' if same else 'moved', 'ok' if ok else 'bad', hex(e.OPTIONAL_HEADER.Magic))
)");
}

TEST(ExeImage, StubIconReplacedReadByPefileAndWrestool) {
    std::string stub = stubImage();
    if (stub.empty()) GTEST_SKIP() << "no cross-built stub in this build";
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("stub.exe"), stub));
    std::string ico = makeIcon(dir, "three.ico", "16,32,48");
    testhelp::TextLog log;
    bool ok = false;
    std::string edited = edit(stub, ico, 0, ok, log);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(writeFile(dir.file("edited.exe"), edited));
    EXPECT_EQ(pefileView(dir.file("edited.exe"), dir.file("stub.exe")),
              "I:1,2,3 G201:1,2,3:1033 same ok 0x10b\n");
    // wrestool lists the new group and its three images with their sizes.
    std::string listing = runCommand("wrestool -l " + dir.file("edited.exe"));
    EXPECT_NE(listing.find("--type=14 --name=201 --language=1033"), std::string::npos) << listing;
    EXPECT_NE(listing.find("--type=3 --name=3 --language=1033"), std::string::npos) << listing;
    // The icon comes back out as the same directory and images (wrestool
    // adds some bytes of its own behind them).
    std::string x = runCommand("wrestool -x -t14 -n201 " + dir.file("edited.exe") + " -o " +
                               dir.file("out.ico") + " 2>&1");
    const std::string want = readAll(ico);
    EXPECT_EQ(readAll(dir.file("out.ico")).substr(0, want.size()), want) << x;
    // Editing an edited image again is stable.
    bool ok2 = false;
    std::string again = edit(edited, ico, 0, ok2, log);
    ASSERT_TRUE(ok2);
    EXPECT_EQ(again, edited);
}

TEST(ExeImage, Pe32ProgramKeepsTheOtherGroupsIcons) {
    const std::string fixture = TS_PE32_FIXTURE;
    if (fixture.empty()) GTEST_SKIP() << "no i686 cross compiler";
    std::string image = readAll(fixture);
    ASSERT_FALSE(image.empty());
    TempDir dir;
    // Group 1 has icons 1 and 2, group 2 has icon 3: replacing group 1 with
    // one image keeps icon 3 and gives the new image ID 1.
    std::string ico = makeIcon(dir, "one.ico", "24");
    testhelp::TextLog log;
    bool ok = false;
    std::string edited = edit(image, ico, 0, ok, log);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(writeFile(dir.file("edited.exe"), edited));
    EXPECT_EQ(pefileView(dir.file("edited.exe"), fixture),
              "I:1,3 G201:1:1033 G202:3:1033 same ok 0x10b\n");
    // Group 2 (index 1) can be replaced as well; index 2 does not exist.
    bool ok2 = false;
    edit(image, ico, 1, ok2, log);
    EXPECT_TRUE(ok2);
    testhelp::TextLog log3;
    edit(image, ico, 2, ok2, log3);
    EXPECT_FALSE(ok2);
    EXPECT_TRUE(log3.has("E:Failed to find icon group"));
    // objdump still reads the sections of the edited image.
    std::string heads =
        runCommand("i686-w64-mingw32-objdump -h " + dir.file("edited.exe") + " 2>&1");
    EXPECT_NE(heads.find(".rsrc"), std::string::npos) << heads;
}

TEST(ExeImage, RefusesWhatItCannotEdit) {
    const std::string fixture = TS_PE32_FIXTURE;
    std::string image = fixture.empty() ? stubImage() : readAll(fixture);
    if (image.empty()) GTEST_SKIP() << "no PE image in this build";
    auto u32 = [&](size_t o) {
        return uint32_t(uint8_t(image[o])) | uint32_t(uint8_t(image[o + 1])) << 8 |
               uint32_t(uint8_t(image[o + 2])) << 16 | uint32_t(uint8_t(image[o + 3])) << 24;
    };
    const uint32_t nt = u32(60);
    const bool plus = uint8_t(image[nt + 24]) == 0x0b && uint8_t(image[nt + 25]) == 0x02;
    const size_t dirs = nt + 24 + (plus ? 112 : 96);
    const size_t firstSection = nt + 24 + (uint8_t(image[nt + 20]) | uint8_t(image[nt + 21]) << 8);
    struct Case {
        const char* what;
        size_t at;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"no MZ", 0, "XX", "E:Failed to find DOS signature"},
        {"no resources", dirs + 16, std::string(4, '\0'), "E:rva is NULL"},
        {"relocations", dirs + 5 * 8 + 4, std::string("\x10\0\0\0", 4),
         "E:Images with base relocations are not edited."},
        {"certificate", dirs + 4 * 8 + 4, std::string("\x10\0\0\0", 4),
         "E:Signed images are not edited."},
        {"lfanew outside", 60, std::string("\xff\xff\xff\x7f", 4), "E:Failed to find NT header"},
        {"file alignment not a power of two", nt + 24 + 36, std::string("\x00\x03\0\0", 4),
         "E:Unsupported section or file alignment."},
        // Rewriting such a section would overwrite the section table.
        {"section data in the headers", firstSection + 20, std::string("\x40\0\0\0", 4),
         "E:Section data overlaps the headers."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = image;
        bad.replace(c.at, c.bytes.size(), c.bytes);
        testhelp::TextLog log;
        EXPECT_EQ(
            ExeImage::loadBytes(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), log),
            nullptr);
        EXPECT_TRUE(log.has(c.error));
    }
    // A section whose data runs on into the resource section's would be cut
    // off by a shorter rebuilt section.
    {
        const std::string overlap =
            readAll(std::string(TS_TEST_DATA) + "/zip/pe-section-runs-into-resources.exe");
        ASSERT_FALSE(overlap.empty());
        testhelp::TextLog log;
        EXPECT_EQ(ExeImage::loadBytes(reinterpret_cast<const uint8_t*>(overlap.data()),
                                      overlap.size(), log),
                  nullptr);
        EXPECT_TRUE(log.has("E:The resource section is not the last section."));
    }
    // An .ico whose image lies outside the file is refused.
    IconFile ico;
    const uint8_t broken[] = {0, 0,  1, 0,    1, 0, 16, 16, 0, 0, 1,
                              0, 32, 0, 0xFF, 0, 0, 0,  22, 0, 0, 0};
    EXPECT_FALSE(ico.loadBytes(broken, sizeof broken));
    // Writing the tree unchanged keeps every resource's bytes.
    LogNull log;
    auto img =
        ExeImage::loadBytes(reinterpret_cast<const uint8_t*>(image.data()), image.size(), log);
    ASSERT_NE(img, nullptr);
    std::vector<uint8_t> out;
    ASSERT_TRUE(img->build(out, log));
    auto again = ExeImage::loadBytes(out.data(), out.size(), log);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->resources().writeTree(0, 1), img->resources().writeTree(0, 1));
}

} // namespace

// Inputs the fuzz target found (first byte: the .ico length in 64-byte
// units, then the .ico, then the image): what the editor rebuilds from an
// image it loaded must load again.
TEST(ExeImage, FuzzFoundImagesRebuildIntoLoadableImages) {
    const std::string dir = std::string(TS_TEST_DATA) + "/zip/exeimage";
    for (const char* name : {"empty-resource-at-section-end.bin"}) {
        SCOPED_TRACE(name);
        const std::string in = readAll(dir + "/" + name);
        ASSERT_GT(in.size(), 1u);
        const size_t icoLen = std::min<size_t>(in.size() - 1, size_t(uint8_t(in[0])) * 64);
        const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
        LogNull log;
        IconFile icon;
        const bool haveIcon = icon.loadBytes(bytes + 1, icoLen);
        auto img = ExeImage::loadBytes(bytes + 1 + icoLen, in.size() - 1 - icoLen, log);
        ASSERT_TRUE(img);
        // The rebuild below must hold whether the icon went in or not.
        if (haveIcon) (void)img->replaceIconWith(icon, 0, log);
        std::vector<uint8_t> out;
        ASSERT_TRUE(img->build(out, log));
        EXPECT_TRUE(ExeImage::loadBytes(out.data(), out.size(), log));
    }
}
