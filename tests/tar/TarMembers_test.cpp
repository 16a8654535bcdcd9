// Members of TAR archives as GNU tar makes and extracts them: hard links,
// backslashes in names, members that cannot be made (a blocked name, a full
// disk) and what a successful write logs. GNU tar is the oracle: what it
// extracts from the same archive is what the extraction must give.
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "tests/support/ArchiveTestUtil.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tessaro;
using namespace tessaro::archtest;
using tessaro::testhelp::pathExists;
using tessaro::testhelp::SmallDisk;

namespace {
namespace tarmembers {

std::string logOf(ClsTar& t) {
    StringBuffer sb;
    t.log().getText(sb);
    return sb.getString();
}

struct Arg : XString {
    explicit Arg(const std::string& s) { setFromUtf8(s.c_str()); }
};

struct stat statOf(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

// The three ways into an archive: plain, gzip and bzip2 (the last two
// extracted while they are decompressed).
struct Way {
    const char* label;
    const char* suffix;
    const char* pack; // shell command from the plain archive, "" for none
    std::function<bool(ClsTar&, const std::string&)> run;
};

std::vector<Way> ways() {
    return {
        {"tar", ".tar", "",
         [](ClsTar& t, const std::string& p) { return t.Untar(Arg(p), nullptr) >= 0; }},
        {"gz", ".tgz", "gzip -c",
         [](ClsTar& t, const std::string& p) { return t.UntarGz(Arg(p), nullptr); }},
        {"bz2", ".tbz", "bzip2 -c",
         [](ClsTar& t, const std::string& p) { return t.UntarBz2(Arg(p), nullptr); }},
    };
}

// Makes base.tgz and base.tbz beside base.tar.
void packAll(const std::string& base) {
    for (const Way& w : ways())
        if (*w.pack)
            runCommand(std::string(w.pack) + " " + quote(base + ".tar") + " > " +
                       quote(base + w.suffix));
}

} // namespace tarmembers
} // namespace

// GNU tar stores the second and later names of a file as hard links to the
// first; a link target longer than a header holds goes in a long-link
// record (GNU) or a linkpath record (pax). Extraction makes them hard links
// to the file, as GNU tar does.
TEST(TarMembers, HardLinksNameTheFileTheyLinkTo) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    const std::string longName = std::string(120, 'L') + ".txt";
    runCommand("cd " + quote(d) + " && mkdir -p src/sub && printf 'hello, world\\n' > src/" +
               longName + " && ln src/" + longName + " src/real.txt && ln src/" + longName +
               " src/sub/copy.txt && tar --format=gnu -cf gnu.tar -C src " + longName +
               " real.txt sub && tar --format=pax -cf pax.tar -C src " + longName +
               " real.txt sub");
    for (const char* format : {"gnu", "pax"}) {
        const std::string base = d + "/" + format;
        packAll(base);
        const std::string peer = base + "-peer";
        ASSERT_EQ(shellStatus("mkdir " + quote(peer) + " && tar -xf " + quote(base + ".tar") +
                              " -C " + quote(peer)),
                  0);
        ASSERT_EQ(statOf(peer + "/sub/copy.txt").st_nlink, 3u);
        for (const Way& w : ways()) {
            SCOPED_TRACE(std::string(format) + " " + w.label);
            const std::string out = base + "-" + w.label;
            ClsTar t;
            t.m_untarFromDir.setFromUtf8(out.c_str());
            EXPECT_TRUE(w.run(t, base + w.suffix)) << logOf(t);
            EXPECT_EQ(shellStatus("diff -r " + quote(peer) + " " + quote(out)), 0);
            EXPECT_EQ(readAll(out + "/sub/copy.txt"), "hello, world\n");
            const struct stat first = statOf(out + "/" + longName);
            EXPECT_EQ(first.st_nlink, 3u);
            EXPECT_EQ(statOf(out + "/real.txt").st_ino, first.st_ino);
            EXPECT_EQ(statOf(out + "/sub/copy.txt").st_ino, first.st_ino);
            // Again over what the first run made: the files are replaced
            // and linked anew, and nothing else is left.
            ClsTar again;
            again.m_untarFromDir.setFromUtf8(out.c_str());
            EXPECT_TRUE(w.run(again, base + w.suffix)) << logOf(again);
            EXPECT_EQ(shellStatus("diff -r " + quote(peer) + " " + quote(out)), 0);
            EXPECT_EQ(statOf(out + "/sub/copy.txt").st_nlink, 3u);
            EXPECT_EQ(runCommand("find " + quote(out) + " -name '.*' | wc -l"), "0\n");
        }
    }
}

// A link may only name a file the same extraction made: one to a name the
// archive never held, or to one outside the destination, fails that member
// with a log line; the rest is extracted and the result is a failure.
TEST(TarMembers, LinksToAnythingElseFailTheirMember) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    ASSERT_TRUE(writeFile(d + "/outside.txt", "outside"));
    runPy("import tarfile, io\n"
          "with tarfile.open('" +
          d +
          "/l.tar', 'w', format=tarfile.GNU_FORMAT) as t:\n"
          "    def add(name, kind=tarfile.REGTYPE, data=b'', link=''):\n"
          "        i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
          "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
          "    add('real.txt', data=b'hello, world\\n')\n"
          "    add('copy.txt', tarfile.LNKTYPE, link='real.txt')\n"
          "    add('copy.txt', tarfile.LNKTYPE, link='real.txt')\n"
          "    add('ghost.txt', tarfile.LNKTYPE, link='missing.txt')\n"
          "    add('out.txt', tarfile.LNKTYPE, link='../outside.txt')\n"
          "    add('abs.txt', tarfile.LNKTYPE, link='" +
          d +
          "/outside.txt')\n"
          "    add('last.txt', data=b'last')\n");
    packAll(d + "/l");
    for (const Way& w : ways()) {
        SCOPED_TRACE(w.label);
        const std::string out = d + "/out-" + w.label;
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        EXPECT_FALSE(w.run(t, d + "/l" + w.suffix));
        const std::string log = logOf(t);
        EXPECT_NE(log.find("failedMembers: 3"), std::string::npos) << log;
        EXPECT_NE(log.find("linkTarget: missing.txt"), std::string::npos) << log;
        EXPECT_EQ(readAll(out + "/copy.txt"), "hello, world\n");
        EXPECT_EQ(statOf(out + "/copy.txt").st_ino, statOf(out + "/real.txt").st_ino);
        EXPECT_EQ(readAll(out + "/last.txt"), "last");
        for (const char* gone : {"/ghost.txt", "/out.txt", "/abs.txt"})
            EXPECT_FALSE(pathExists(out + gone)) << gone;
        EXPECT_EQ(readAll(d + "/outside.txt"), "outside");
        // A link met twice is one name of the file, nothing beside it.
        EXPECT_EQ(runCommand("ls -A " + quote(out)), "copy.txt\nlast.txt\nreal.txt\n");
    }
}

// On Linux a backslash is an ordinary character of a file name, and GNU tar
// keeps it so: "back\slash.txt" is one file, not a folder "back".
TEST(TarMembers, BackslashesArePartOfNames) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    runCommand("cd " + quote(d) +
               " && mkdir -p 'src/a\\b' && echo one > 'src/back\\slash.txt' && " +
               "echo two > 'src/a\\b/c.txt' && tar -cf b.tar -C src . && mkdir peer && " +
               "tar -xf b.tar -C peer");
    ASSERT_TRUE(pathExists(d + "/peer/back\\slash.txt"));
    packAll(d + "/b");
    for (const Way& w : ways()) {
        SCOPED_TRACE(w.label);
        const std::string out = d + "/out-" + w.label;
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        EXPECT_TRUE(w.run(t, d + "/b" + w.suffix)) << logOf(t);
        EXPECT_EQ(shellStatus("diff -r " + quote(d + "/peer") + " " + quote(out)), 0);
        EXPECT_FALSE(pathExists(out + "/back"));
    }
}

// Writing a tree that holds a name with a backslash (which a path here
// cannot carry) fails with the name in the log, rather than report success
// for an archive without the file.
TEST(TarMembers, WritingATreeWithABackslashNameFails) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    runCommand("cd " + quote(d) + " && mkdir -p src && echo one > 'src/a\\b.txt' && " +
               "echo two > src/c.txt");
    ASSERT_TRUE(pathExists(d + "/src/a\\b.txt"));
    ClsTar t;
    ASSERT_TRUE(t.AddDirRoot(Arg(d + "/src")));
    EXPECT_FALSE(t.WriteTar(Arg(d + "/bs.tar"), nullptr));
    const std::string log = logOf(t);
    EXPECT_NE(log.find("skippedNameWithBackslash: a\\b.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot be added"), std::string::npos) << log;
}

// A member that cannot be made (a file stands where its folder would go)
// is left out, the extraction goes on with the others, as zip and RAR
// extraction do, and the result says that not everything came out.
TEST(TarMembers, AMemberThatCannotBeMadeDoesNotStopTheOthers) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    runPy("import tarfile, io\n"
          "with tarfile.open('" +
          d +
          "/m.tar', 'w') as t:\n"
          "    for n in ('first.txt', 'blocked/inner.txt', 'blocked/dir/', 'last.txt'):\n"
          "        i = tarfile.TarInfo(n.rstrip('/'))\n"
          "        if n.endswith('/'): i.type = tarfile.DIRTYPE\n"
          "        else: i.size = len(n)\n"
          "        t.addfile(i, io.BytesIO(n.encode()))\n");
    packAll(d + "/m");
    for (const Way& w : ways()) {
        SCOPED_TRACE(w.label);
        const std::string out = d + "/out-" + w.label;
        runCommand("mkdir -p " + quote(out) + " && echo file > " + quote(out + "/blocked"));
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        EXPECT_FALSE(w.run(t, d + "/m" + w.suffix));
        const std::string log = logOf(t);
        EXPECT_NE(log.find("failedMembers: 2"), std::string::npos) << log;
        EXPECT_EQ(readAll(out + "/first.txt"), "first.txt");
        EXPECT_EQ(readAll(out + "/last.txt"), "last.txt");
        EXPECT_EQ(readAll(out + "/blocked"), "file\n");
    }
}

// On a full disk the member that does not fit leaves nothing behind (no
// cut file under its name), the members after it still come out, and the
// log names a disk error, not a damaged archive.
TEST(TarMembers, AFullDiskLosesOnlyWhatDoesNotFit) {
    using namespace tarmembers;
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "no 5 MB tmpfs can be mounted here (needs root)";
    TempDir dir;
    const std::string d = dir.path();
    runCommand("cd " + quote(d) + " && mkdir src && head -c 1000 /dev/urandom > src/small1 && " +
               "head -c 7000000 /dev/urandom > src/big && head -c 1000 /dev/urandom > " +
               "src/small2 && tar -cf f.tar -C src small1 big small2");
    packAll(d + "/f");
    for (const Way& w : ways()) {
        SCOPED_TRACE(w.label);
        const std::string out = disk.file(w.label);
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        EXPECT_FALSE(w.run(t, d + "/f" + w.suffix));
        const std::string log = logOf(t);
        EXPECT_FALSE(pathExists(out + "/big"));
        EXPECT_EQ(readAll(out + "/small1"), readAll(d + "/src/small1"));
        EXPECT_EQ(readAll(out + "/small2"), readAll(d + "/src/small2"));
        EXPECT_NE(log.find("not enough space"), std::string::npos) << log;
        EXPECT_EQ(log.find("corrupt"), std::string::npos) << log;
        EXPECT_NE(log.find("failedMembers: 1"), std::string::npos) << log;
        runCommand("rm -rf " + quote(out));
    }
}

// On a full disk each member goes beside its name first: the member that
// does not fit leaves the file it would have replaced whole, and no part of
// itself; a member that fits replaces its file. GNU tar makes the archive.
TEST(TarMembers, AFullDiskLeavesTheFilesItCannotReplace) {
    using namespace tarmembers;
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "no 5 MB tmpfs can be mounted here (needs root)";
    TempDir dir;
    const std::string d = dir.path();
    runCommand("cd " + quote(d) + " && mkdir src && for f in a b c; do head -c 3145728 " +
               "/dev/urandom > src/$f.bin; done && tar -cf r.tar -C src a.bin b.bin c.bin");
    packAll(d + "/r");
    for (const Way& w : ways()) {
        SCOPED_TRACE(w.label);
        const std::string out = disk.file(w.label);
        runCommand("mkdir -p " + quote(out) + " && echo old a > " + quote(out + "/a.bin") +
                   " && echo old b > " + quote(out + "/b.bin"));
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        EXPECT_FALSE(w.run(t, d + "/r" + w.suffix));
        const std::string log = logOf(t);
        EXPECT_NE(log.find("failedMembers: 2"), std::string::npos) << log;
        EXPECT_TRUE(readAll(out + "/a.bin") == readAll(d + "/src/a.bin"));
        EXPECT_EQ(readAll(out + "/b.bin"), "old b\n");
        EXPECT_EQ(runCommand("ls -A " + quote(out)), "a.bin\nb.bin\n");
        runCommand("rm -rf " + quote(out));
    }
}

// A write that succeeds logs no error on the way (creating the archive
// once looked for an old one to delete and reported it missing).
TEST(TarMembers, ASuccessfulWriteLogsNoError) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    runCommand("mkdir -p " + quote(d + "/src") + " && echo x > " + quote(d + "/src/x.txt"));
    for (const char* name : {"/new.tar", "/new.tar"}) {
        ClsTar t;
        ASSERT_TRUE(t.AddDirRoot(Arg(d + "/src")));
        ASSERT_TRUE(t.WriteTar(Arg(d + name), nullptr));
        const std::string log = logOf(t);
        EXPECT_EQ(log.find("WindowsError"), std::string::npos) << log;
        EXPECT_EQ(log.find("failedToDelete"), std::string::npos) << log;
    }
    EXPECT_EQ(runCommand("tar -tf " + quote(d + "/new.tar")), "x.txt\n");
}
