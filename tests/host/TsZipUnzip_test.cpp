// The Unzip and Extract members of TsZip as a script calls them, with the
// tests' recording TsZipProgress object: each member's result, the tree it
// writes (against unzip for the plain form) and the order of the events.
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/ExampleRun.h"
#include "tests/support/HostTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro::host;
using namespace tessaro::moa;
using namespace tessaro::archtest;

namespace {

// Calls the extraction members on a TsZip that SetUp has already opened on an archive made by the
// zip command from three files. Results are compared as text, and the written trees as sorted file
// lists. A TsZipProgress object passed as the last argument records the events of a call, which
// are read back afterwards as one line each. The last test instead runs an example script in a
// tshost child process and reads its output.
class ZipUnzipMembers : public tessaro::hosttest::HostFixture {
protected:
    void SetUp() override {
        loadPlugins({"TsZip", "TsZipEntry"});
        std::string error;
        ASSERT_TRUE(host.loadPlugin(TS_ZIPPROGRESS_PLUGIN, error)) << error;
        const std::string src = dir.path() + "/src";
        ASSERT_EQ(0, shellStatus("mkdir -p " + quote(src + "/docs/deep")));
        ASSERT_TRUE(writeFile(src + "/readme.txt", textData(5000)));
        ASSERT_TRUE(writeFile(src + "/docs/guide.TXT", textData(70000)));
        ASSERT_TRUE(writeFile(src + "/docs/deep/data.bin", randomData(3000)));
        // Running zip inside src keeps the stored names relative. With -r the folders docs and
        // docs/deep become entries of their own, which is why they turn up among the progress
        // events.
        ASSERT_EQ(0, shellStatus("cd " + quote(src) + " && zip -q -r ../a.zip readme.txt docs"));
        zip = host.newObject("TsZip");
        ASSERT_EQ("1", show(call(zip, "OpenZip", {str((dir.path() + "/a.zip").c_str())})));
    }
    void TearDown() override {
        // The fixture's own object has to go before the check, which expects that nothing is still
        // held.
        host.values().release(zip);
        expectAllReleased();
    }
    // The files below a directory, one relative path a line, sorted.
    std::string files(const std::string& d) {
        // A directory that was never made gives an empty string, because cd fails quietly and find
        // does not run. Empty folders do not show either, as only files are listed.
        return runCommand("cd " + quote(d) +
                          " 2>/dev/null && find . -type f | sed 's#^./##' | sort");
    }

    TempDir dir;
    MoaValue zip{0};
};

TEST_F(ZipUnzipMembers, EveryMemberAnswersAndWritesItsTree) {
    struct Case {
        const char* member;
        std::vector<const char*> args; // after the directory
        const char* result;
        const char* tree;
    } cases[] = {
        {"Unzip", {}, "3", "docs/deep/data.bin\ndocs/guide.TXT\nreadme.txt\n"},
        {"UnzipInto", {}, "3", "data.bin\nguide.TXT\nreadme.txt\n"},
        {"UnzipNewer", {}, "3", "docs/deep/data.bin\ndocs/guide.TXT\nreadme.txt\n"},
        {"UnzipMatching", {"*.txt", "0"}, "2", "docs/guide.TXT\nreadme.txt\n"},
        {"UnzipMatchingInto", {"docs/*", "0"}, "2", "data.bin\nguide.TXT\n"},
        {"Extract", {}, "1", "docs/deep/data.bin\ndocs/guide.TXT\nreadme.txt\n"},
        {"ExtractNewer", {}, "1", "docs/deep/data.bin\ndocs/guide.TXT\nreadme.txt\n"},
        {"ExtractMatching", {"*deep*"}, "1", "docs/deep/data.bin\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const std::string out = dir.path() + "/" + c.member;
        // The arguments are built in the order directory, pattern, flag, progress. For
        // UnzipMatching the second extra argument, "0", is passed as the number 0 and the pattern
        // stays text.
        std::vector<MoaValue> args{str(out.c_str())};
        for (size_t i = 0; i < c.args.size(); ++i)
            args.push_back(i == 1 ? num(std::atoi(c.args[i])) : str(c.args[i]));
        MoaValue progress = host.newObject("TsZipProgress");
        // The object goes in through keep because its events are read and it is dropped only after
        // the call.
        args.push_back(keep(progress));
        EXPECT_EQ(c.result, show(call(zip, c.member, args)));
        EXPECT_EQ(c.tree, files(out));
        const std::string events = text(call(progress, "Events", {}));
        EXPECT_EQ(0u, events.find("UnzipStart\n")) << events;
        EXPECT_NE(std::string::npos, events.find("UnzipPct 100\n")) << events;
        // "UnzipFinish\n" is 12 characters long, so finding it at size minus 12 proves that it is
        // the very last event.
        EXPECT_EQ(events.size() - 12, events.rfind("UnzipFinish\n")) << events;
        drop(progress);
    }
    // The plain form writes what unzip writes.
    ASSERT_EQ(0, shellStatus("unzip -q -o " + quote(dir.path() + "/a.zip") + " -d " +
                             quote(dir.path() + "/ref")));
    // Error text is captured as well, so a missing tree fails the comparison just as a differing
    // file does.
    EXPECT_EQ("", runCommand("diff -r " + quote(dir.path() + "/Unzip") + " " +
                             quote(dir.path() + "/ref") + " 2>&1"));
    // A failure answers -1 and false.
    ASSERT_EQ(0, shellStatus("mkdir -p " + quote(dir.path() + "/blocked") + " && chmod 500 " +
                             quote(dir.path() + "/blocked")));
    // Root may write into a directory of mode 500, so the failure can only be provoked as an
    // ordinary user.
    if (geteuid() != 0) {
        EXPECT_EQ("-1", show(call(zip, "Unzip", {str((dir.path() + "/blocked/x").c_str())})));
        EXPECT_EQ("0", show(call(zip, "Extract", {str((dir.path() + "/blocked/x").c_str())})));
    }
}

TEST_F(ZipUnzipMembers, ProgressEventsArriveInOrderAndSkipsAndAbortsAreHonoured) {
    MoaValue progress = host.newObject("TsZipProgress");
    // Entry names reach the progress object with backslashes, so the name to skip is given that
    // way too, although the archive and the disk use slashes.
    call(progress, "SkipEntry", {str("docs\\guide.TXT")});
    const std::string out = dir.path() + "/o";
    EXPECT_EQ("2", show(call(zip, "Unzip", {str(out.c_str()), keep(progress)})));
    // Percent reports rise with the data written and reach 100; the other
    // events come in a fixed order.
    std::string events = text(call(progress, "Events", {})), order;
    // Starting at -1 lets a first report of 0 pass. Each later report has to be strictly greater,
    // so a repeated percentage fails.
    int32_t last = -1;
    for (size_t at = 0, nl; (nl = events.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = events.substr(at, nl - at);
        if (line.rfind("UnzipPct ", 0) == 0) {
            // "UnzipPct " takes 9 characters, so the number starts at offset 9. These lines stay
            // out of the order text because how many there are is not fixed.
            const int32_t p = std::atoi(line.c_str() + 9);
            EXPECT_GT(p, last) << events;
            last = p;
        } else {
            order += line + "\n";
        }
    }
    EXPECT_EQ(100, last);
    // Two passes show here: every entry is announced with a Before event, folders included, and
    // only then does writing begin. The skipped guide.TXT therefore has a Before event but no
    // After event.
    EXPECT_EQ("UnzipStart\n"
              "BeforeUnzipEntry readme.txt\n"
              "BeforeUnzipEntry docs\\\n"
              "BeforeUnzipEntry docs\\guide.TXT\n"
              "BeforeUnzipEntry docs\\deep\\\n"
              "BeforeUnzipEntry docs\\deep\\data.bin\n"
              "AfterUnzipEntry readme.txt\n"
              "AfterUnzipEntry docs\\\n"
              "AfterUnzipEntry docs\\deep\\\n"
              "AfterUnzipEntry docs\\deep\\data.bin\n"
              "UnzipFinish\n",
              order);
    EXPECT_EQ("docs/deep/data.bin\nreadme.txt\n", files(out));
    // An abort after the first entry stops the loop without failing it.
    call(progress, "Clear", {});
    call(progress, "SkipEntry", {str("")});
    call(progress, "AbortAfter", {str("readme.txt")});
    const std::string stop = dir.path() + "/stop";
    // The answer is the count of files written up to the abort, here readme.txt alone, and not the
    // -1 of a failure.
    EXPECT_EQ("1", show(call(zip, "Unzip", {str(stop.c_str()), keep(progress)})));
    EXPECT_EQ("readme.txt\n", files(stop));
    drop(progress);
}

TEST(TsZipCommand, RunsTheExtractionExample) {
    TempDir work;
    std::string cmd =
        tessaro::testhelp::exampleCommand("examples/zip-extract.tss", work.path()) + " 2>&1";
    const std::string output = runCommand(cmd);
    // Each line is searched for on its own, so this checks the results but not the order in which
    // they were printed.
    for (const char* line :
         {"OpenZip: 1\n", "Unzip: 2\n", "UnzipInto: 2\n", "UnzipMatching: 1\n",
          "UnzipMatchingInto: 2\n", "UnzipNewer: 0\n", "Unzip without overwriting: 0\n",
          "Extract: 1\n", "ExtractNewer: 1\n", "ExtractMatching: 1\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    EXPECT_EQ(720u, readAll(work.file("zip-extract/all/docs/guide.txt")).size());
}

} // namespace
