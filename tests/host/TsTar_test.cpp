// The TsTar plug-in as a script reaches it through tshost: settings with
// their initial values and "Put_" defaults, the indexed members, and the
// archive methods' results.
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/ExampleRun.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro::archtest;

namespace {

// Runs scripts in the host program and compares the text they print, and the files they leave,
// with what tar, find, ls and diff report. The first two tests go through runScript, which saves
// the script as s.tss in the test's temporary folder, runs it with stderr merged into stdout and
// has the shell append the exit code, so the returned text carries both; the optional status
// becomes 0 if "rc=0" is found and 1 otherwise. The other two tests build their own command lines,
// one around the example scripts and one with a pipe on standard input.
std::string runScript(const TempDir& dir, const std::string& script, int* status = nullptr) {
    writeFile(dir.file("s.tss"), script);
    std::string cmd = std::string(TS_TSHOST) + " " + dir.file("s.tss") + " 2>&1; echo \"rc=$?\"";
    std::string out = runCommand(cmd);
    if (status) *status = out.find("rc=0\n") != std::string::npos ? 0 : 1;
    return out;
}

} // namespace

TEST(TsTarPlugin, SettingsAndDefaults) {
    TempDir dir;
    const std::string out = runScript(dir, R"(t = new TsTar
print "V", t.Version
print "init", t.NoAbsolutePaths, t.UntarMaxCount, t.FileMode, t.DirMode, t.ScriptFileMode, t.UserId, t.GroupId, t.UntarFromDir, t.WriteFormat, t.Charset
t.NoAbsolutePaths = 0
t.Put_NoAbsolutePaths()
t.UntarMaxCount = 5
t.Put_UntarMaxCount()
t.UntarMatchPattern = "*.txt"
t.WriteFormat = "POSIX"
t.DirPrefix = "top/"
print "after", t.NoAbsolutePaths, t.UntarMaxCount, t.UntarMatchPattern, t.WriteFormat, t.DirPrefix
print "root[", t.DirRoot[3], "]", t.NumDirRoots
)");
    EXPECT_NE(out.find("V 2.0.2\n"), std::string::npos) << out;
    // The modes print in decimal: 420 is octal 0644 and 493 is octal 0755.
    EXPECT_NE(out.find("init 1 0 420 493 493 1000 1000 . gnu utf-8\n"), std::string::npos) << out;
    // Calling a "Put_" method without an argument sets the default, so the 0 and 5 assigned just
    // before come back as 1 and 0. Two values are also normalized when read: "POSIX" becomes "pax"
    // and "top/" loses its slash.
    EXPECT_NE(out.find("after 1 0 *.txt pax top\n"), std::string::npos) << out;
    // With no roots added, index 3 is out of range and gives an empty string instead of an error.
    // Print puts one space between its arguments, so the empty one leaves two spaces between the
    // brackets.
    EXPECT_NE(out.find("root[  ] 0\n"), std::string::npos) << out;
}

TEST(TsTarPlugin, ArchiveMethodsAnswerTheScript) {
    TempDir dir;
    const std::string d = dir.path();
    runCommand("mkdir -p " + d + "/src/sub && echo a > " + d + "/src/a.txt && echo b > " + d +
               "/src/sub/b.txt && echo c > " + d + "/src/c.dat");
    const std::string out = runScript(dir, "t = new TsTar\n"
                                           "print \"add\", t.AddDirRoot(\"" +
                                               d +
                                               "/src\")\n"
                                               "t.WriteFormat = \"pax\"\n"
                                               "print \"gz\", t.WriteTarGz(\"" +
                                               d +
                                               "/o.tgz\")\n"
                                               "print \"tar\", t.WriteTar(\"" +
                                               d +
                                               "/o.tar\")\n"
                                               "u = new TsTar\n"
                                               "u.UntarFromDir = \"" +
                                               d +
                                               "/x\"\n"
                                               "print \"untar\", u.Untar(\"" +
                                               d +
                                               "/o.tar\")\n"
                                               "print \"missing\", u.Untar(\"" +
                                               d +
                                               "/none.tar\")\n"
                                               "u.UntarMatchPattern = \"*.txt\"\n"
                                               "u.UntarFromDir = \"" +
                                               d +
                                               "/y\"\n"
                                               "print \"matched\", u.Untar(\"" +
                                               d +
                                               "/o.tar\")\n"
                                               "print \"gzok\", u.UntarGz(\"" +
                                               d + "/o.tgz\")\n");
    // The lines are matched as one block, which also fixes their order. Untar returns a count: 4
    // is three files plus the folder sub, and 2 is a.txt and sub/b.txt, so "*.txt" reaches into
    // subfolders. UntarGz runs with the same pattern still set but answers 1 for success, not a
    // count.
    EXPECT_NE(out.find("add 1\ngz 1\ntar 1\nuntar 4\nmissing -1\nmatched 2\ngzok 1\n"),
              std::string::npos)
        << out;
    // The names start below src, because an added root contributes its contents and not its own
    // folder. The final space comes from tr turning the last newline into a space.
    EXPECT_EQ(runCommand("cd " + d + "/x && find . | sort | tr '\\n' ' '"),
              ". ./a.txt ./c.dat ./sub ./sub/b.txt ");
    EXPECT_EQ(shellStatus("tar -tzf " + d + "/o.tgz >/dev/null"), 0);
}

// The two TAR examples, run as tools/run-example.sh runs them: what they
// write is in their folder and holds the examples folder whole.
TEST(TsTarPlugin, RunsTheExamples) {
    TempDir work;
    const std::string src = std::string(TS_SOURCE_DIR) + "/examples";
    std::string out =
        runCommand(tessaro::testhelp::exampleCommand("examples/tar-create.tss", work.path()) +
                   " 2>&1; echo rc=$?");
    for (const char* line : {"WriteTarGz: 1\n", "WriteTar: 1\n", "rc=0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // Both lists are sorted in the C locale so that they have the same byte order. ls -A does not
    // descend, so the comparison holds only while the examples folder has no subfolders.
    EXPECT_EQ(runCommand("tar tf " + quote(work.file("examples.tar")) + " | LC_ALL=C sort"),
              runCommand("cd " + quote(src) + " && ls -A | LC_ALL=C sort | sed 's|^|top/|'"));
    EXPECT_EQ(runCommand("tar tzf " + quote(work.file("examples.tgz")) + " | LC_ALL=C sort"),
              runCommand("cd " + quote(src) + " && ls -A | LC_ALL=C sort"));

    // The second script gets the same work folder, where the first has just left examples.tar and
    // examples.tgz.
    out = runCommand(tessaro::testhelp::exampleCommand("examples/tar-extract.tss", work.path()) +
                     " 2>&1; echo rc=$?");
    for (const char* line : {"UntarGz: 1\n", "Untar of a missing file: -1\n", "rc=0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // diff prints nothing for equal trees. Its stderr is part of the compared text, so a folder
    // that was never created fails the check too.
    for (const char* dir : {"untar/all", "untar/gz"})
        EXPECT_EQ(runCommand("diff -r " + quote(src) + " " + quote(work.file(dir)) + " 2>&1"), "")
            << dir;
}

// A tar piped into tshost is read from /dev/stdin as the stream it is, as
// GNU tar reads "tar xf -": every file comes out and the count is the one a
// regular file of the same archive gives.
TEST(TsTarPlugin, UntarReadsAPipeAtDevStdin) {
    TempDir dir;
    const std::string d = dir.path();
    runCommand("mkdir -p " + quote(d + "/src"));
    writeFile(d + "/src/a.txt", textData(4000));
    // At 150000 bytes this file is larger than the usual 64 KiB pipe buffer on Linux, so the
    // archive cannot arrive in a single piece.
    writeFile(d + "/src/b.bin", randomData(150000));
    ASSERT_EQ(shellStatus("tar -C " + quote(d) + " -cf " + quote(d + "/t.tar") + " src"), 0);
    writeFile(dir.file("s.tss"), "u = new TsTar\nu.UntarFromDir = \"" + d +
                                     "/x\"\nprint \"untar\", u.Untar(\"/dev/stdin\")\n");
    // The shell's $? after a pipeline is the status of its last command, here tshost and not tar.
    const std::string out =
        runCommand("tar -C " + quote(d) + " -cf - src | " + std::string(TS_TSHOST) + " " +
                   dir.file("s.tss") + " 2>&1; echo \"rc=$?\"");
    // The count is the folder src and its two files.
    EXPECT_NE(out.find("untar 3\n"), std::string::npos) << out;
    // GNU tar unpacks the regular archive of the same tree as the reference. The steps are joined
    // with &&, so a failure in any of them gives a nonzero status, as a difference does.
    EXPECT_EQ(shellStatus("mkdir -p " + quote(d + "/ref") + " && tar -C " + quote(d + "/ref") +
                          " -xf " + quote(d + "/t.tar") + " && diff -r " + quote(d + "/ref") + " " +
                          quote(d + "/x")),
              0);
}
