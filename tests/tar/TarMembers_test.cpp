// Members of TAR archives as GNU tar makes and extracts them: hard links,
// backslashes in names, members that cannot be made (a blocked name, a full
// disk) and what a successful write logs. GNU tar is the oracle: what it
// extracts from the same archive is what the extraction must give.
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "tests/support/ArchiveTestUtil.h"

#include <cstdio>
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

namespace {
namespace tarmembers {

// Replaces the first occurrence of `from` in the archive by `to` (the same
// length); when the bytes lie in a header block and `fixSum` is set, that
// block's checksum is stored anew, so that only what was changed is wrong.
void patchArchive(const std::string& path, const std::string& from, const std::string& to,
                  bool fixSum) {
    ASSERT_EQ(from.size(), to.size());
    std::string a = readAll(path);
    const size_t at = a.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    a.replace(at, from.size(), to);
    if (fixSum) {
        const size_t block = at / 512 * 512;
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(a[block + i]);
        char text[8];
        std::snprintf(text, sizeof text, "%06o", sum);
        a.replace(block + 148, 8, std::string(text, 6) + std::string("\0 ", 2));
    }
    ASSERT_TRUE(writeFile(path, a));
}

// Files with holes: two regions in 10 MiB, more regions than an old GNU
// header holds (its map goes on in extension blocks) ending in a hole, and
// one under a name longer than a header holds.
void makeSparseSources(const std::string& src) {
    runPy("import os\n"
          "os.makedirs('" +
          src +
          "', exist_ok=True)\n"
          "def make(name, size, regions):\n"
          "    with open(os.path.join('" +
          src +
          "', name), 'wb') as f:\n"
          "        f.truncate(size)\n"
          "        for off, n, c in regions:\n"
          "            f.seek(off); f.write(bytes([c]) * n)\n"
          "make('sparse.bin', 10 << 20, [(1 << 20, 5000, 65), (6 << 20, 7000, 66)])\n"
          "make('many.bin', 3146528, [(i * 100000, 700, 48 + i) for i in range(30)])\n"
          "make('" +
          std::string(120, 'n') + ".bin', 2 << 20, [(4096, 10, 67)])\n");
}

} // namespace tarmembers
} // namespace

// Sparse files archived by GNU tar in its own format (an 'S' header with
// extension blocks) and in pax form (map versions 0.0, 0.1 and 1.0) come
// out byte for byte as GNU tar restores them, from plain and compressed
// archives alike, under their own names.
TEST(TarMembers, SparseMembersComeOutByteExact) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    makeSparseSources(d + "/src");
    const std::string longName = std::string(120, 'n') + ".bin";
    struct Format {
        const char* label;
        const char* options;
    } formats[] = {
        {"gnu", "--format=gnu"},
        {"pax00", "--format=posix --sparse-version=0.0"},
        {"pax01", "--format=posix --sparse-version=0.1"},
        {"pax10", "--format=posix --sparse-version=1.0"},
    };
    for (const Format& f : formats) {
        const std::string base = d + "/" + f.label;
        ASSERT_EQ(shellStatus("tar " + std::string(f.options) + " --sparse -cf " +
                              quote(base + ".tar") + " -C " + quote(d + "/src") +
                              " sparse.bin many.bin " + longName),
                  0);
        packAll(base);
        for (const Way& w : ways()) {
            SCOPED_TRACE(std::string(f.label) + " " + w.label);
            const std::string out = d + "/out-" + f.label + "-" + w.label;
            ClsTar t;
            t.m_untarFromDir.setFromUtf8(out.c_str());
            EXPECT_TRUE(w.run(t, base + w.suffix)) << logOf(t);
            for (const std::string& name :
                 {std::string("sparse.bin"), std::string("many.bin"), longName})
                EXPECT_EQ(
                    shellStatus("cmp " + quote(d + "/src/" + name) + " " + quote(out + "/" + name)),
                    0)
                    << name;
            // Nothing else: no made-up GNUSparseFile folder.
            EXPECT_EQ(runCommand("cd " + quote(out) + " && find . -mindepth 1 | sort"),
                      "./many.bin\n./" + longName + "\n./sparse.bin\n");
        }
    }
}

// ListXml walks the headers as Untar reads them: after an old GNU sparse
// member whose map goes on in extension blocks (30 regions), the members
// behind it are listed too, each once, as GNU tar lists them.
TEST(TarMembers, ListXmlListsWhatFollowsASparseMemberWithAnExtendedMap) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    makeSparseSources(d + "/src");
    runCommand("echo before > " + quote(d + "/src/a.txt") + " && echo after > " +
               quote(d + "/src/z.txt"));
    ASSERT_EQ(shellStatus("tar --format=gnu --sparse -cf " + quote(d + "/s.tar") + " -C " +
                          quote(d + "/src") + " a.txt many.bin sparse.bin z.txt"),
              0);
    ClsTar t;
    XString xml;
    ASSERT_TRUE(t.ListXml(Arg(d + "/s.tar"), xml, nullptr)) << logOf(t);
    std::string names;
    const std::string text = xml.getUtf8();
    for (size_t at = 0; (at = text.find("<filename>", at)) != std::string::npos;) {
        at += 10;
        names += text.substr(at, text.find("</filename>", at) - at) + "\n";
    }
    EXPECT_EQ(names, runCommand("tar -tf " + quote(d + "/s.tar")));
    EXPECT_NE(text.find("<typeFlag>S</typeFlag>"), std::string::npos);
}

// A sparse map that does not fit its member (regions that overlap, one past
// the real size, a 1.0 map with more entries than it holds) fails that
// member: nothing is made under its name and the result is a failure, while
// the members around it come out.
TEST(TarMembers, SparseMapsThatDoNotFitAreRefused) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    makeSparseSources(d + "/src");
    runCommand("echo before > " + quote(d + "/src/a.txt") + " && echo after > " +
               quote(d + "/src/z.txt"));
    struct Damage {
        const char* label;
        const char* options;
        std::string from, to;
        const char* reason;
    } damages[] = {
        // The second region moved onto the first.
        {"gnu overlap", "--format=gnu", std::string("00030000000\0", 12),
         std::string("00004000001\0", 12), "Sparse regions overlap or are out of order."},
        {"pax01 overlap", "--format=posix --sparse-version=0.1", "1048576,8192,6291456",
         "1048576,8192,1048577", "Sparse regions overlap or are out of order."},
        {"pax00 past the real size", "--format=posix --sparse-version=0.0",
         "GNU.sparse.size=10485760", "GNU.sparse.size=00001048",
         "A sparse region reaches past the real size."},
        {"pax10 count", "--format=posix --sparse-version=1.0", "3\n1048576\n", "9\n1048576\n",
         "The sparse map holds something other than numbers."},
    };
    for (const Damage& dm : damages) {
        const std::string base = d + "/bad";
        ASSERT_EQ(shellStatus("tar " + std::string(dm.options) + " --sparse -cf " +
                              quote(base + ".tar") + " -C " + quote(d + "/src") +
                              " a.txt sparse.bin z.txt"),
                  0);
        // Only the GNU map lies in a header, whose checksum then follows it.
        patchArchive(base + ".tar", dm.from, dm.to, std::string(dm.label) == "gnu overlap");
        packAll(base);
        for (const Way& w : ways()) {
            SCOPED_TRACE(std::string(dm.label) + " " + w.label);
            const std::string out = d + "/out-" + w.label;
            runCommand("rm -rf " + quote(out));
            ClsTar t;
            t.m_untarFromDir.setFromUtf8(out.c_str());
            EXPECT_FALSE(w.run(t, base + w.suffix));
            const std::string log = logOf(t);
            // Named when the header is read, or once a 1.0 map in the data is.
            EXPECT_NE(log.find(std::string("reason: ") + dm.reason), std::string::npos) << log;
            EXPECT_EQ(runCommand("cd " + quote(out) + " && find . -mindepth 1 | sort"),
                      "./a.txt\n./z.txt\n");
        }
    }
}

// GNU tar's incremental archives (a 'D' member for each folder, its data
// the folder's listing at dump time) and volume labels ('V'): every folder
// is made, empty ones too, the label is passed over with a line in the log,
// and the call answers success, from plain and compressed archives alike.
// What GNU tar extracts from the same archive is the oracle.
TEST(TarMembers, IncrementalFoldersAndLabelsComeOutAsGnuTarExtractsThem) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    runCommand("mkdir -p " + quote(d + "/src/dir/deeper") + " " + quote(d + "/src/emptydir") +
               " && echo inside > " + quote(d + "/src/dir/in.txt") + " && echo top > " +
               quote(d + "/src/a.txt"));
    struct Case {
        const char* archive;
        const char* options;
        bool label;
    } cases[] = {
        {"inc", "-g snap1", false},
        {"label", "-V THELABEL", true},
        {"both", "-V THELABEL -g snap2", true},
    };
    for (const Case& c : cases) {
        const std::string base = d + "/" + c.archive;
        ASSERT_EQ(shellStatus("cd " + quote(d) + " && tar --format=gnu " + c.options + " -cf " +
                              quote(base + ".tar") + " -C src ."),
                  0);
        const std::string ref = d + "/ref-" + c.archive;
        ASSERT_EQ(shellStatus("mkdir " + quote(ref) + " && tar -xf " + quote(base + ".tar") +
                              " -C " + quote(ref)),
                  0);
        packAll(base);
        for (const Way& w : ways()) {
            SCOPED_TRACE(std::string(c.archive) + " " + w.label);
            const std::string out = d + "/out-" + c.archive + "-" + w.label;
            ClsTar t;
            t.m_untarFromDir.setFromUtf8(out.c_str());
            EXPECT_TRUE(w.run(t, base + w.suffix)) << logOf(t);
            const std::string log = logOf(t);
            EXPECT_EQ(log.find("refused"), std::string::npos) << log;
            EXPECT_EQ(log.find("volumeLabel: THELABEL") != std::string::npos, c.label) << log;
            EXPECT_EQ(runCommand("diff -r " + quote(ref) + " " + quote(out) + " && echo same"),
                      "same\n");
            EXPECT_TRUE(pathExists(out + "/emptydir"));
            EXPECT_FALSE(pathExists(out + "/THELABEL"));
        }
        // Untar counts what it made: four folders (the top one, ".", counts
        // too) and two files.
        ClsTar t;
        t.m_untarFromDir.setFromUtf8((d + "/count-" + c.archive).c_str());
        EXPECT_EQ(t.Untar(Arg(base + ".tar"), nullptr), 6) << logOf(t);
    }
}

// Members whose data are not the whole content of a file of their name (a
// member continued from another volume, a kind unknown here) are refused,
// never written as files; the files around them come out and the result
// is a failure. GNU tar makes the continued member (the second volume of a
// multi-volume archive), python's tarfile the unknown kind.
TEST(TarMembers, ContinuedAndUnknownMembersAreRefused) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    runCommand("mkdir -p " + quote(d + "/src") + " && head -c 30000 /dev/urandom > " +
               quote(d + "/src/big.bin") + " && echo after > " + quote(d + "/src/z.txt"));
    // Volumes of 20 KiB: big.bin goes on in the second one.
    ASSERT_EQ(shellStatus("tar --format=gnu -c -M -L 20 -f " + quote(d + "/v1.tar") + " -f " +
                          quote(d + "/m.tar") + " -C " + quote(d + "/src") +
                          " big.bin z.txt 2>/dev/null"),
              0);
    runPy("import tarfile, io\n"
          "with tarfile.open('" +
          d +
          "/z.tar', 'w', format=tarfile.USTAR_FORMAT) as t:\n"
          "    for name, kind in (('a.txt', tarfile.REGTYPE), ('odd', b'Z'), ('b.txt', "
          "tarfile.REGTYPE)):\n"
          "        i = tarfile.TarInfo(name); i.type = kind; i.size = 4\n"
          "        t.addfile(i, io.BytesIO(b'data'))\n");
    struct Case {
        const char* archive;
        const char* expected; // what find lists
        const char* flag;
    } cases[] = {
        {"m", "./z.txt\n", "M"},
        {"z", "./a.txt\n./b.txt\n", "Z"},
    };
    for (const Case& c : cases) {
        packAll(d + "/" + c.archive);
        for (const Way& w : ways()) {
            SCOPED_TRACE(std::string(c.archive) + " " + w.label);
            const std::string out = d + "/out-" + c.archive + "-" + w.label;
            ClsTar t;
            t.m_untarFromDir.setFromUtf8(out.c_str());
            EXPECT_FALSE(w.run(t, d + "/" + c.archive + w.suffix));
            const std::string log = logOf(t);
            EXPECT_NE(log.find("not the whole content of a file"), std::string::npos) << log;
            EXPECT_NE(log.find("typeflag: " + std::string(c.flag)), std::string::npos) << log;
            EXPECT_EQ(runCommand("cd " + quote(out) + " && find . -mindepth 1 | sort"), c.expected);
        }
    }
}

// A header whose stored checksum no longer matches its bytes (a name or a
// size byte changed) fails the call, as GNU tar does, and nothing of that
// member is written under any name; the member before it is whole.
TEST(TarMembers, AHeaderWithAStaleChecksumFailsTheCall) {
    using namespace tarmembers;
    TempDir dir;
    const std::string d = dir.path();
    runCommand("mkdir -p " + quote(d + "/src") + " && cd " + quote(d + "/src") +
               " && for i in 1 2 3; do head -c 3000 /dev/urandom > m$i.bin; done");
    struct Damage {
        const char* label;
        std::string from, to;
    } damages[] = {
        {"name", "m2.bin", "X2.bin"},
        {"size", std::string("00000005670\0", 12), std::string("00000004670\0", 12)},
    };
    for (const Damage& dm : damages) {
        const std::string base = d + "/bad";
        ASSERT_EQ(shellStatus("tar --format=ustar -cf " + quote(base + ".tar") + " -C " +
                              quote(d + "/src") + " m1.bin m2.bin m3.bin"),
                  0);
        // The second header is the first that holds the pattern after m1's.
        std::string a = readAll(base + ".tar");
        const size_t at = a.find(dm.from, 1024);
        ASSERT_NE(at, std::string::npos);
        a.replace(at, dm.from.size(), dm.to);
        ASSERT_TRUE(writeFile(base + ".tar", a));
        // GNU tar, the peer, refuses it too.
        EXPECT_EQ(shellStatus("cd " + quote(d) +
                              " && mkdir -p gnu && tar -xf bad.tar -C gnu 2>/dev/null"),
                  2);
        packAll(base);
        for (const Way& w : ways()) {
            SCOPED_TRACE(std::string(dm.label) + " " + w.label);
            const std::string out = d + "/out-" + dm.label + "-" + w.label;
            ClsTar t;
            t.m_untarFromDir.setFromUtf8(out.c_str());
            EXPECT_FALSE(w.run(t, base + w.suffix));
            const std::string log = logOf(t);
            EXPECT_NE(log.find("TAR header checksum mismatch"), std::string::npos) << log;
            EXPECT_EQ(runCommand("cd " + quote(out) + " && find . -mindepth 1 | sort"),
                      "./m1.bin\n");
            EXPECT_EQ(readAll(out + "/m1.bin"), readAll(d + "/src/m1.bin"));
        }
    }
}
