// The TsRar and TsRarEntry plug-ins as a script reaches them through tshost:
// every member of both tables, the hand-over of entries, the SYSTEMTIME
// objects, the 32-bit integer view of sizes and CRCs, the example script, and
// every sample extracted as unar extracts it. Nothing reaches stderr.
#include "tests/rar/RarTestUtil.h"
#include "tests/rar/RarTrees.h"
#include "tests/support/ExampleRun.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;
namespace rartest = tessaro::rartest;

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

// Runs the script ($DATA: the RAR samples, $OUT: a scratch directory) and
// gives what it printed. Nothing may reach stderr: what was there fails the
// test.
std::string runScript(const std::string& text, const std::string& out, int* status = nullptr) {
    std::string script = replaceAll(text, "$DATA", std::string(TS_TEST_DATA) + "/rar");
    script = replaceAll(script, "$OUT", out);
    const std::string path = out + "/script.tss";
    const std::string errors = out + "/stderr.txt";
    std::ofstream(path) << script;
    std::string result;
    FILE* pipe = popen((std::string(TS_TSHOST) + " " + path + " 2>" + errors).c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe))
        result.append(buf, n);
    int st = pclose(pipe);
    if (status) *status = WEXITSTATUS(st);
    std::ifstream err(errors);
    std::string printed((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_EQ(printed, "") << "printed to stderr by " << text;
    return result;
}

bool isFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

TEST(TsRarPlugin, ListsAndHandsOutEntries) {
    TempDir t;
    const char* script = R"(r = new TsRar
print r.Open("$DATA/gen-names.rar"), r.NumEntries
e = r.EntryByName["readme.txt"]
print e.Filename, e.Crc, e.CRC, e.IsReadOnly, e.IsDirectory, e.UncompressedSize, e.CompressedSize
lm = e.LastModified
print lm.Year, lm.Month, lm.DayOfWeek, lm.Day, lm.Hour, lm.Minute, lm.Second, lm.Milliseconds
print r.EntryByName["nothing"], r.EntryByIndex[8], r.EntryByIndex[-1]
first = r.EntryByIndex
print first.Filename, first.IsDirectory, first.IsReadOnly
a = r.EntryByIndex[1]
b = r.EntryByIndex[1]
print a.Filename, b.Filename, a.Crc, b.Crc
print r.EntryByIndex[4].Filename
print r.EntryByIndex[5].Filename
s = new TsRar
print s.Open("$DATA/gen-sizes.rar")
big = s.EntryByIndex[1]
print big.UncompressedSize, big.Crc
t0 = s.EntryByIndex[0].LastModified
print t0.Year, t0.Month, t0.Day, t0.Hour
huge = s.EntryByIndex[2]
print huge.UncompressedSize, huge.CompressedSize
print r.Close(), r.NumEntries, r.EntryByIndex[0]
print r.Open("$DATA/gen-names.rar"), r.NumEntries
print r.Utf8
r.Put_Utf8()
print r.Utf8
r.Utf8 = 0
print r.Utf8
print a
print b
)";
    int status = 0;
    std::string out = runScript(script, t.path(), &status);
    EXPECT_EQ(status, 0) << out;
    const char* expected = "1 8\n"
                           "Readme.TXT -951405782 -951405782 0 0 6 6\n"
                           "2010 4 0 15 11 17 2 0\n"
                           "<void> <void> <void>\n"
                           "dir-attr 1 0\n"
                           "readonly.txt readonly.txt -1434125478 -1434125478\n"
                           "\xc3\x89t\xc3\xa9.txt\n"
                           "caf\xc3\xa9-?.txt\n" // pi is outside the ANSI code page: shown as '?'
                           "0\n" // its last entry's data is cut off: listed, not opened
                           "-2147483647 -1\n"
                           "1980 0 0 0\n"
                           "74565 7\n"
                           "1 0 <void>\n"
                           "1 8\n"
                           "0\n"
                           "1\n"
                           "0\n";
    // Two reads of one index are two objects.
    size_t cut = out.rfind("< TsRarEntry");
    ASSERT_NE(cut, std::string::npos);
    std::string objects = out.substr(out.rfind("< TsRarEntry", cut - 1));
    out.resize(out.size() - objects.size());
    EXPECT_EQ(out, expected);
    size_t nl = objects.find('\n');
    EXPECT_NE(objects.substr(0, nl), objects.substr(nl + 1, objects.size() - nl - 2));
}

TEST(TsRarPlugin, ExtractsAllAndOne) {
    TempDir t;
    const char* script = R"(r = new TsRar
print r.Open("$DATA/la-rar.rar")
print r.Unrar("$OUT/all")
e = r.EntryByName["testdir\\test.txt"]
print e.Unrar("$OUT/one/")
f = new TsRar
print f.FastOpen("$DATA/la-rar_windows.rar"), f.NumEntries, f.EntryByIndex[0]
print f.Unrar("$OUT/fast")
h = new TsRar
print h.Open("$DATA/gen-hostile.rar"), h.Unrar("$OUT/hostile")
n = new TsRarEntry
print n.Filename, n.Crc, n.UncompressedSize, n.CompressedSize, n.IsDirectory, n.IsReadOnly
z = n.LastModified
print z.Year, z.Month, z.Day, z.Hour, z.Minute, z.Second
print n.Unrar("$OUT/none"), r.Unrar("")
)";
    int status = 0;
    std::string out = runScript(script, t.path(), &status);
    EXPECT_EQ(status, 0) << out;
    // The empty entry's Filename prints as nothing.
    EXPECT_EQ(out, "1\n1\n1\n1 0 <void>\n1\n1 0\n0 0 0 0 0\n0 0 0 0 0 0\n0 0\n");
    EXPECT_TRUE(isFile(t.file("all/test.txt")));
    EXPECT_TRUE(isFile(t.file("all/testdir/test.txt")));
    EXPECT_TRUE(isFile(t.file("one/testdir/test.txt")));
    EXPECT_FALSE(isFile(t.file("one/test.txt")));
    EXPECT_TRUE(isFile(t.file("fast/testdir/test.txt")));
    EXPECT_TRUE(isFile(t.file("hostile/plain.txt")));
    EXPECT_FALSE(isFile(t.file("evil.txt")));
    EXPECT_FALSE(isFile(t.file("none")));
}

TEST(TsRarPlugin, MemberLists) {
    TempDir t;
    const char* script = R"(r = new TsRar
r.DirectorCode = "ISO-8859-1"
print r.Interface
e = new TsRarEntry
e.DirectorCode = "ISO-8859-1"
print e.Interface
)";
    std::string out = runScript(script, t.path());
    // tshost prints the text with its carriage returns as line ends and the
    // section headings (the bytes A1 E1 and a name) as the name in brackets.
    const std::string common = "[common]\n-Interface:STRING\n+DirectorCode:STRING\n"
                               "Pointer:LONG_PTR\nPPointer():LONG_PTR\n";
    const std::string rar = common +
                            "[TsRar]\nClose():BOOL\nOpen(filename:STRING):BOOL\n"
                            "FastOpen(filename:STRING):BOOL\nUnrar(dirpath:STRING):BOOL\n"
                            "+Utf8:BOOL\n-NumEntries:INT\n-EntryByIndex[index:INT]:TsRarEntry\n"
                            "-EntryByName[name:STRING]:TsRarEntry\n";
    const std::string entry = common +
                              "[TsRarEntry]\nUnrar(dirPath:STRING):BOOL\n+Utf8:BOOL\n"
                              "-Filename:STRING\n-UncompressedSize:INT\n-CompressedSize:INT\n"
                              "-IsDirectory:BOOL\n-IsReadOnly:BOOL\n-Crc:INT\n"
                              "-LastModified:SYSTEMTIME\n";
    EXPECT_NE(out.find(rar), std::string::npos) << out;
    EXPECT_NE(out.find(entry), std::string::npos) << out;
}

TEST(TsRarPlugin, RunsTheExample) {
    // The example names its archive relative to the checkout.
    TempDir work;
    std::string out = runCommand(
        tessaro::testhelp::exampleCommand("examples/rar-list.tss", work.path()) + " 2>/dev/null");
    EXPECT_NE(out.find("Open: 1 entries: 5"), std::string::npos) << out;
    EXPECT_NE(out.find("By name: testdir\\test.txt 2011-06-26 14:59:06.000"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Unrar all: 1"), std::string::npos) << out;
    EXPECT_EQ(runCommand("cd '" + work.path() + "' && find rar-example -type f | LC_ALL=C sort"),
              "rar-example/all/test.txt\n"
              "rar-example/all/testdir/test.txt\n"
              "rar-example/one/testdir/test.txt\n")
        << out;
}

// Each sample (volume sets by their first volume) through Open and Unrar of a
// script, against unar's extraction of it.
TEST(TsRarPlugin, ExtractsEverySampleAsUnarDoes) {
    TempDir t;
    std::string script;
    std::vector<std::string> paths;
    for (const rartest::ExtractSample& s : rartest::extractSamples()) {
        script += std::string("r = new TsRar\nprint r.Open(\"$DATA/") + s.name +
                  "\"), r.Unrar(\"$OUT/ours/" + s.name + "\")\n";
        paths.push_back(rartest::sample(s.name));
    }
    std::string expected;
    for (size_t i = 0; i < paths.size(); ++i)
        expected += "1 1\n";
    int status = 0;
    EXPECT_EQ(runScript(script, t.path(), &status), expected);
    EXPECT_EQ(status, 0);
    auto lsar = rartest::oracle("lsar", paths);
    for (const rartest::ExtractSample& s : rartest::extractSamples()) {
        SCOPED_TRACE(s.name);
        std::string input = rartest::sample(s.name);
        if (s.unarNeedsTail) {
            input = t.file(std::string(s.name) + ".tail.rar");
            rartest::writeFile(input,
                               rartest::archiveTail(rartest::readFile(rartest::sample(s.name))));
        }
        const std::string unarDir = t.file(std::string("unar/") + s.name);
        const int unarStatus = rartest::unarInto(input, unarDir);
        rartest::Tree ours = rartest::treeOf(t.file(std::string("ours/") + s.name));
        rartest::Tree theirs = rartest::treeOf(unarDir);
        EXPECT_EQ(rartest::differences(ours, theirs, unarStatus, lsar[rartest::sample(s.name)]), "")
            << "ours:\n"
            << rartest::describe(ours) << "unar:\n"
            << rartest::describe(theirs);
    }
}

// A flipped byte in the first file header and a copy cut inside the fourth:
// neither opens, and Unrar reports failure (the entries before the cut are
// still listed and written).
TEST(TsRarPlugin, DamagedCopiesFail) {
    TempDir t;
    std::string flipped = rartest::readFile(rartest::sample("la-rar_compress_normal.rar"));
    flipped[43] ^= 0x01;
    rartest::writeFile(t.file("flipped.rar"), flipped);
    rartest::writeFile(t.file("cut.rar"),
                       rartest::readFile(rartest::sample("la-rar.rar")).substr(0, 262));
    const char* script = R"(r = new TsRar
print r.Open("$OUT/flipped.rar"), r.NumEntries, r.Unrar("$OUT/flipped")
c = new TsRar
print c.Open("$OUT/cut.rar"), c.NumEntries, c.Unrar("$OUT/cut")
)";
    EXPECT_EQ(runScript(script, t.path()), "0 0 0\n0 3 0\n");
    EXPECT_FALSE(isFile(t.file("flipped/LibarchiveAddingTest.html")));
    EXPECT_TRUE(isFile(t.file("cut/testdir/test.txt")));
}
