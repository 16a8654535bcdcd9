// Writing archives from scripts run by tshost: the example, and writes that
// fail part way (a child limited in file size) leaving the old archive as it
// was, byte for byte, with nothing left beside it.
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/ExampleRun.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro::archtest;

namespace {

std::string tshost(const std::string& script, const std::string& limitKiB = "") {
    // An ignored SIGXFSZ stays ignored across exec: the write fails with an
    // error instead of killing the process.
    const std::string limit = limitKiB.empty() ? "" : "ulimit -f " + limitKiB + "; trap '' XFSZ; ";
    return runCommand("bash -c " + quote(limit + "exec " + TS_TSHOST + " " + quote(script)) +
                      " 2>&1");
}

TEST(TsZipWrite, RunsTheCreateExample) {
    TempDir work;
    const std::string out = runCommand(
        tessaro::testhelp::exampleCommand("examples/zip-create.tss", work.path()) + " 2>&1");
    const std::string zip = quote(work.file("examples.zip"));
    for (const char* line : {"AppendFiles: 1\n", "WriteZip: 1\n", "QuickAppend: 1\n",
                             "WriteZipAndClose: 1\n", "Entries left: 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_EQ(shellStatus("unzip -tq " + zip + " >/dev/null"), 0);
    EXPECT_EQ(shellStatus("7z t -p'example password' " + quote(work.file("examples-aes.zip")) +
                          " >/dev/null"),
              0);
    // The entries zip -r takes for the folder, and README.md appended.
    const std::string names = runCommand("zipinfo -1 " + zip + " | sort");
    const std::string ref = quote(work.file("ref.zip"));
    const std::string expected =
        runCommand("cd " + std::string(TS_SOURCE_DIR) + " && zip -q -r " + ref +
                   " examples README.md && zipinfo -1 " + ref + " | grep -v '^examples/$' | sort");
    EXPECT_EQ(names, expected);
}

TEST(TsZipWrite, FailingPartWayKeepsTheOldArchive) {
    TempDir dir;
    const std::string orig = dir.file("orig.zip");
    ASSERT_TRUE(writeFile(dir.file("small.txt"), textData(20000)));
    ASSERT_TRUE(writeFile(dir.file("big.bin"), randomData(3 << 20)));
    ASSERT_EQ(shellStatus("cd " + quote(dir.path()) + " && echo c | zip -q -z orig.zip small.txt"),
              0);
    const std::string before = readAll(orig);
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"WriteZip over the archive", "z = new TsZip\nprint \"OpenZip:\", z.OpenZip(\"" + orig +
                                          "\")\nz.AppendOneFileOrDir(\"" + dir.file("big.bin") +
                                          "\", 0)\nprint \"Result:\", z.WriteZip()\n"},
        {"QuickAppend into the archive",
         "q = new TsZip\nq.NewZip(\"" + dir.file("x.zip") + "\")\nq.AppendOneFileOrDir(\"" +
             dir.file("big.bin") + "\", 0)\nprint \"Result:\", q.QuickAppend(\"" + orig + "\")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("s.tss"), c.script);
        // 1 MiB: room for the old archive, not for the new one.
        const std::string out = tshost(dir.file("s.tss"), "1024");
        EXPECT_NE(out.find("Result: 0\n"), std::string::npos) << out;
        EXPECT_TRUE(readAll(orig) == before);
        EXPECT_EQ(runCommand("LC_ALL=C ls " + quote(dir.path())),
                  "big.bin\norig.zip\ns.tss\nsmall.txt\n");
        // Without the limit the same script succeeds.
        EXPECT_NE(tshost(dir.file("s.tss")).find("Result: 1\n"), std::string::npos);
        EXPECT_EQ(shellStatus("unzip -tq " + orig + " >/dev/null"), 0);
        EXPECT_EQ(runCommand("zipinfo -1 " + orig), "small.txt\nbig.bin\n");
        writeFile(orig, before);
    }
}

} // namespace
