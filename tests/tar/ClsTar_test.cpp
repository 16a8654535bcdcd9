/*
 * Checks the writing, extraction and listing of tar archives by ClsTar, mostly by comparing it
 * with other programs. A typical test builds a source tree with Python or shell commands, runs one
 * ClsTar operation on it, and then compares trees, listings, file modes, times or log text with
 * what GNU tar, bsdtar, Python or fixed values give. ClsTar objects carry their settings and their
 * log as state, so the tests set the format, roots, destination or pattern first and read the log
 * after the call. The extraction tests set m_untarFromDir, which despite its name is the folder
 * that members are written to. The small helpers at the top and the hook and table of write
 * methods further down are shared by several tests.
 */
#include "core/log/Logger.h"
#include "core/progress/ProgressEvent.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "tests/support/ArchiveTestUtil.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::archtest;
using tessaro::testhelp::pathExists;

namespace {

// Copies the object's log into a plain string, so that a test can search it for a message or print
// it when an expectation fails.
std::string logText(ClsTar& t) {
    StringBuffer sb;
    t.log().getText(sb);
    return sb.getString();
}

// Lets a std::string be passed as a temporary wherever ClsTar takes an XString. The text is handed
// over as UTF-8 through c_str(), so it ends at the first zero byte.
struct X : XString {
    explicit X(const std::string& s) { setFromUtf8(s.c_str()); }
};

// diff -r exits with 0 only when both trees hold the same names and the same contents; a file on
// one side only, or a missing folder, gives another status. It compares neither modes nor times,
// which is why tests check those with modeOf and mtimeOf.
bool sameTree(const std::string& a, const std::string& b) {
    return shellStatus("diff -r " + quote(a) + " " + quote(b) + " >/dev/null 2>&1") == 0;
}

// Keeps the permission bits together with set-user-ID, set-group-ID and sticky, so a test sees
// when one of those came through. A path that cannot be read gives 0, which matches none of the
// modes expected here.
mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives whole seconds since 1970, negative for earlier times, and -1 when the path cannot be read.
int64_t mtimeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// A tree with paths of 100, 101, 150, 256 and about 1,000 bytes, files of 0,
// 512 and 513 bytes, an empty directory and script names.
void makeWriterTree(const std::string& b, bool withUnsplittable) {
    // The script gives each file a time of 1500000000 plus its size, so a time also tells which
    // file it belongs to. The contents repeat every 251 bytes, which does not divide 512: block 1
    // starts with a different byte than block 0, and a swapped or repeated block shows up in the
    // comparison.
    std::string py = "import os\nb='" + b + "'\n" + R"PY(
def f(rel, n):
    p = os.path.join(b, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, 'wb').write(bytes((i * 7) % 251 for i in range(n)))
    os.utime(p, (1500000000, 1500000000 + n))
os.makedirs(b + '/empty/inner')
f('zero', 0)
f('five12', 512)
f('five13', 513)
f('run.sh', 20)
f('run.SH', 20)
f('run.sh.txt', 20)
# Real modes go into the archive, whatever the name says.
for rel, mode in (('run.sh', 0o644), ('run.SH', 0o755), ('run.sh.txt', 0o700),
                  ('zero', 0o600), ('five12', 0o640)):
    os.chmod(os.path.join(b, rel), mode)
f('n' * 100, 1)
f('d1/' + 'n' * 98, 2)
f('d2/' + 'a' * 90 + '/' + 'c' * 56, 3)
f('a' * 60 + '/' + 'a' * 93 + '/' + 'b' * 100, 4)
f('d5/' + 'e' * 98 + '/' + 'e' * 98 + '/' + 'f' * 55, 5)
f('/'.join(['L' * 99] * 10) + '/end', 6)
if WITH_UNSPLITTABLE:
    f('d4/' + 'x' * 79 + '/' + 'y' * 120, 7)
)PY";
    // The raw literal cannot take a C++ value, so the placeholder, 17 characters long, is replaced
    // by a Python truth value before the script runs. The d4 file it controls has a last component
    // of 120 bytes, more than the 100-byte name field of a ustar header can hold, so no split at a
    // slash helps.
    size_t at = py.find("WITH_UNSPLITTABLE");
    py.replace(at, 17, withUnsplittable ? "True" : "False");
    runPy(py);
}

} // namespace

// Each dialect, each peer: what we write, GNU tar, bsdtar and python's
// tarfile extract to the same tree, with the files' own modes and times.
TEST(ClsTar, WrittenArchivesExtractWithEveryPeer) {
    TempDir dir;
    const std::string src = dir.file("src");
    // The tree leaves out the d4 path, because the same tree must be writable in all three
    // formats, ustar included.
    makeWriterTree(src, false);
    for (const char* format : {"gnu", "pax", "ustar"}) {
        ClsTar t;
        t.put_WriteFormat(X(format));
        ASSERT_TRUE(t.AddDirRoot(X(src)));
        const std::string tar = dir.file(std::string(format) + ".tar");
        ASSERT_TRUE(t.WriteTar(X(tar), nullptr)) << format << logText(t);
        struct Peer {
            const char* name;
            std::string cmd;
        };
        // Each command is left open at its end, so that the quoted output folder can be appended
        // as the last argument.
        const Peer peers[] = {
            {"gnu tar", "tar -xf " + tar + " -C "},
            {"bsdtar", "bsdtar -xf " + tar + " -C "},
            {"python", std::string(kPython) + " -c \"import tarfile,sys; tarfile.open('" + tar +
                           "').extractall(sys.argv[1])\" "},
        };
        for (const Peer& p : peers) {
            // Each pair of format and peer extracts into a folder of its own, so nothing left by
            // one peer can stand in for another. The name "gnu tar" puts a space in the path,
            // hence the quoting.
            const std::string out = dir.file(std::string(format) + "-" + p.name);
            runCommand("mkdir -p " + quote(out));
            EXPECT_EQ(shellStatus(p.cmd + quote(out) + " 2>/dev/null"), 0)
                << format << " " << p.name;
            EXPECT_TRUE(sameTree(src, out)) << format << " " << p.name;
            // The modes run against the names on purpose: run.sh is not executable while run.SH
            // is. A writer that chose modes by extension would fail here.
            EXPECT_EQ(modeOf(out + "/run.sh"), 0644u) << format << " " << p.name;
            EXPECT_EQ(modeOf(out + "/run.SH"), 0755u) << format << " " << p.name;
            EXPECT_EQ(modeOf(out + "/run.sh.txt"), 0700u) << format << " " << p.name;
            EXPECT_EQ(modeOf(out + "/zero"), 0600u) << format << " " << p.name;
            EXPECT_EQ(modeOf(out + "/five12"), 0640u) << format << " " << p.name;
            // five13 holds 513 bytes, so its time is 1500000000 + 513.
            EXPECT_EQ(mtimeOf(out + "/five13"), 1500000513) << format << " " << p.name;
        }
        // Compressed forms: the tools accept the streams and the archive inside.
        const std::string gz = dir.file(std::string(format) + ".tgz");
        const std::string bz = dir.file(std::string(format) + ".tar.bz2");
        // The same object writes its second and third archive here, from the roots and format set
        // once above. A write must therefore leave those settings as they were.
        ASSERT_TRUE(t.WriteTarGz(X(gz), nullptr)) << logText(t);
        ASSERT_TRUE(t.WriteTarBz2(X(bz), nullptr)) << logText(t);
        EXPECT_EQ(shellStatus("gzip -t " + gz), 0);
        EXPECT_EQ(shellStatus("bzip2 -t " + bz), 0);
        // The unpacked stream must equal the plain archive byte for byte, so the three write
        // methods have to produce the same headers, order and padding.
        EXPECT_EQ(runCommand("gzip -dc " + gz), readAll(tar)) << format;
        EXPECT_EQ(runCommand("bzip2 -dc " + bz), readAll(tar)) << format;
        // The fixed part of a gzip header is ten bytes long and the optional file name comes
        // later, so the search starts at offset 10. For gnu.tgz the stored name is expected to
        // contain gnu.tar, the name the file should get when unpacked.
        EXPECT_NE(readAll(gz).find(std::string(format) + ".tar", 10), std::string::npos);
    }
}

// Four independent cases, each in its own block with a fresh ClsTar, so that settings and log
// lines of one do not reach the next.
TEST(ClsTar, WriterEdgeCases) {
    TempDir dir;
    Logger unused;
    // No roots: two zero blocks.
    {
        ClsTar t;
        ASSERT_TRUE(t.WriteTar(X(dir.file("empty.tar")), nullptr));
        // Exactly 1024 bytes are expected, two blocks of 512. GNU tar by default fills its output
        // up to 10240 bytes, so a comparison with its empty archive would not match.
        EXPECT_EQ(readAll(dir.file("empty.tar")), std::string(1024, '\0'));
    }
    // A path the ustar form cannot split fails with its reason.
    {
        const std::string src = dir.file("u");
        // This time the tree includes the d4 path, whose last component is too long for the name
        // field.
        makeWriterTree(src, true);
        ClsTar t;
        t.put_WriteFormat(X(" STAR "));
        ASSERT_TRUE(t.AddDirRoot(X(src)));
        EXPECT_FALSE(t.WriteTar(X(dir.file("u.tar")), nullptr));
        EXPECT_NE(logText(t).find("filePathTooLong"), std::string::npos);
    }
    // Settings: formats normalised, the prefix kept without its slash, the
    // member under the prefix.
    {
        ClsTar t;
        XString s;
        struct F {
            const char* in;
            const char* out;
        };
        // One object goes through all the values in turn, so each setting must replace the one
        // before it. The getter returns the normalised name and not the text that was put in.
        for (F f : {F{"POSIX", "pax"}, F{"oldgnu", "gnu"}, F{"ustar", "ustar"}, F{"", "gnu"}}) {
            t.put_WriteFormat(X(f.in));
            t.get_WriteFormat(s);
            EXPECT_STREQ(s.getUtf8(), f.out);
        }
        // Both closing slashes are dropped, not just one.
        t.put_DirPrefix(X("top//"));
        t.get_DirPrefix(s);
        EXPECT_STREQ(s.getUtf8(), "top");
        runCommand("mkdir -p " + dir.file("p") + " && echo hi > " + dir.file("p/a.txt"));
        ASSERT_TRUE(t.AddDirRoot(X(dir.file("p"))));
        // A root must be a folder. The refused file is not added to the list either, as the count
        // of 1 at the end of this block confirms.
        EXPECT_FALSE(t.AddDirRoot(X(dir.file("p/a.txt"))));
        EXPECT_NE(logText(t).find("Not a directory."), std::string::npos);
        ASSERT_TRUE(t.WriteTar(X(dir.file("p.tar")), nullptr));
        // The listing is compared whole: the prefix comes before the member's path relative to the
        // root, and neither the root folder nor the prefix gets an entry of its own.
        EXPECT_EQ(runCommand("tar -tf " + dir.file("p.tar")), "top/a.txt\n");
        // The .Z form cannot be written and leaves no file.
        EXPECT_FALSE(t.WriteTarZ(X(dir.file("p.tar.Z")), nullptr));
        EXPECT_NE(logText(t).find("LZW begin/more/end not implemented yet."), std::string::npos);
        EXPECT_FALSE(pathExists(dir.file("p.tar.Z")));
        XString root;
        // Root indexes start at 0, so with one root index 1 is already out of range and the call
        // returns false.
        EXPECT_TRUE(t.GetDirRoot(0, root));
        EXPECT_FALSE(t.GetDirRoot(1, root));
        EXPECT_EQ(t.NumDirRoots(), 1);
    }
}

namespace {

// Archives of one tree by the three writers, each also compressed by the
// tools; every form must extract to what tar -x makes of the plain archive.
struct Fixture {
    // The constructor derives src from dir, and the tree exists as soon as the object is built.
    // The folder path itself stays free for archives and output, since the tree lies one level
    // below it.
    TempDir dir;
    std::string src;
    Fixture() {
        src = dir.file("src");
        runPy("import os\nb='" + src + "'\n" + R"PY(
def f(rel, n):
    p = os.path.join(b, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, 'wb').write(bytes((i * 13) % 256 for i in range(n)))
    os.utime(p, (1400000000, 1400000000))
os.makedirs(b + '/emptydir')
for i in range(12): f('dir%d/file%d.txt' % (i % 3, i), 100 * i * i)
f('/'.join(['q' * 120] * 3) + '/long.bin', 70000)
f('caf\u00e9/na\u00efve & <odd>.txt', 9)
)PY");
    }
};

} // namespace

// Runs five archives through six forms each. For each archive GNU tar makes a reference tree, and
// ClsTar's result is compared with that and not with the source, so anything a writer itself
// changes does not count against the extraction.
TEST(ClsTar, ExtractsEveryWriterAndEveryCompression) {
    Fixture fx;
    const std::string d = fx.dir.path();
    // Changing into the tree first makes the members start with "./"; the Python writers get the
    // same effect from arcname='.'.
    const std::string base = "cd " + fx.src + " && ";
    struct Archive {
        const char* name;
        std::string make; // writes d/a.tar
    };
    const Archive archives[] = {
        {"gnu", base + "tar --format=gnu -cf " + d + "/a.tar ."},
        {"posix", base + "tar --format=posix -cf " + d + "/a.tar ."},
        {"bsd-pax", base + "bsdtar --format pax -cf " + d + "/a.tar ."},
        {"python-gnu", std::string(kPython) + " -c \"import tarfile; t=tarfile.open('" + d +
                           "/a.tar','w',format=tarfile.GNU_FORMAT); t.add('" + fx.src +
                           "', arcname='.'); t.close()\""},
        {"python-pax", std::string(kPython) + " -c \"import tarfile; t=tarfile.open('" + d +
                           "/a.tar','w',format=tarfile.PAX_FORMAT); t.add('" + fx.src +
                           "', arcname='.'); t.close()\""},
    };
    for (const Archive& a : archives) {
        // The writers share one file name. Removing the previous archive first means a writer that
        // produced nothing cannot be judged by the output of the one before.
        std::remove((d + "/a.tar").c_str());
        ASSERT_EQ(shellStatus(a.make + " 2>/dev/null"), 0) << a.name;
        const std::string ref = d + "/ref-" + a.name;
        runCommand("mkdir -p " + ref + " && tar -xf " + d + "/a.tar -C " + ref);
        struct Form {
            const char* name;
            std::string make;
            int kind; // 0 plain, 1 gz, 2 bz2, 3 Z
        };
        // The compressed forms share the file a.x, so each is made and extracted before the next
        // overwrites it. pbzip2 -b1 compresses in pieces of 100 kB and joins the results as
        // separate bzip2 streams. The file data alone comes to 50600 + 70000 = 120600 bytes, so
        // there are at least two streams and the reader must go on after the end of the first.
        const Form forms[] = {
            {"plain", "true", 0},
            {"gzip -1", "gzip -1 -c " + d + "/a.tar > " + d + "/a.x", 1},
            {"gzip -9", "gzip -9 -c " + d + "/a.tar > " + d + "/a.x", 1},
            {"bzip2", "bzip2 -c " + d + "/a.tar > " + d + "/a.x", 2},
            {"pbzip2", "pbzip2 -b1 -c " + d + "/a.tar > " + d + "/a.x", 2},
            {"compress", "compress -c " + d + "/a.tar > " + d + "/a.x", 3},
        };
        for (const Form& f : forms) {
            ASSERT_EQ(shellStatus(f.make), 0) << f.name;
            // The index of the form names the folder, as the form names contain spaces. Taking it
            // from the address works only because f is a reference into the array and not a copy.
            const std::string out = d + "/out-" + a.name + "-" + std::to_string(&f - forms);
            ClsTar t;
            // The folder is not created beforehand; the extraction has to make it.
            t.m_untarFromDir.setFromUtf8(out.c_str());
            const X in(d + (f.kind == 0 ? "/a.tar" : "/a.x"));
            bool ok;
            switch (f.kind) {
            case 0:
                // Untar returns a number of members, negative on failure, while the compressed
                // variants return a bool. Asking for more than 0 also rejects a run that extracted
                // nothing.
                ok = t.Untar(in, nullptr) > 0;
                break;
            case 1:
                ok = t.UntarGz(in, nullptr);
                break;
            case 2:
                ok = t.UntarBz2(in, nullptr);
                break;
            default:
                ok = t.UntarZ(in, nullptr);
                break;
            }
            EXPECT_TRUE(ok) << a.name << " " << f.name << "\n" << logText(t);
            EXPECT_TRUE(sameTree(ref, out)) << a.name << " " << f.name;
            // The tree comparison ignores times, so one file is checked by hand. file4 lies in
            // dir1 because 4 % 3 is 1.
            EXPECT_EQ(mtimeOf(out + "/dir1/file4.txt"), 1400000000) << a.name << " " << f.name;
        }
    }
}

// The streaming extraction does not depend on how the decompressor cuts its
// output: one byte at a time gives what one chunk gives.
TEST(ClsTar, StreamingIsIndependentOfChunking) {
    Fixture fx;
    const std::string d = fx.dir.path();
    ASSERT_EQ(shellStatus("cd " + fx.src + " && tar --format=posix -cf " + d + "/a.tar ."), 0);
    const std::string bytes = readAll(d + "/a.tar");
    // Sizes 511 and 513 drift by one byte per chunk against the 512-byte blocks, so cuts fall at
    // changing offsets inside headers and data. Size 1 cuts between any two bytes, and the full
    // size is the reference case without cuts.
    for (size_t chunk : {bytes.size(), size_t(1), size_t(511), size_t(513)}) {
        const std::string out = d + "/chunk" + std::to_string(chunk);
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        // The three streaming calls have a fixed order: begin once, feed for each chunk, then
        // finish. The destination must be set before begin.
        ASSERT_TRUE(t.beginStreamingUntar(t.log()));
        // feedStreamingUntar sets this when it has met the end of the archive. The loop then
        // stops, because GNU tar fills the file with zero bytes after the end blocks and these
        // need not be fed.
        bool end = false;
        for (size_t pos = 0; pos < bytes.size() && !end; pos += chunk) {
            // The last chunk is usually shorter; without the limit the call would read past the
            // end of the string.
            size_t n = std::min(chunk, bytes.size() - pos);
            ASSERT_TRUE(
                t.feedStreamingUntar(reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                     static_cast<uint32_t>(n), end, t.log()));
        }
        EXPECT_TRUE(end);
        // Feeding can succeed even when the archive is incomplete, so the result of the whole
        // extraction is known only after this call.
        EXPECT_TRUE(t.finishStreamingUntar(t.log()));
        EXPECT_TRUE(sameTree(fx.src, out)) << chunk;
    }
}

// Hostile names (made with python, which writes what it is given): nothing
// lands outside the destination, through a plain or a compressed archive.
// Names that lead out are skipped; a member that would be written through a
// link already in the destination stops the extraction.
TEST(ClsTar, HostileArchivesStayInsideTheDestination) {
    TempDir dir;
    const std::string d = dir.path();
    runPy("import tarfile,io\n"
          "def add(t, name, data=b'x'):\n"
          "  i=tarfile.TarInfo(name); i.size=len(data); t.addfile(i, io.BytesIO(data))\n"
          "for fmt,fn in ((tarfile.GNU_FORMAT,'g'),(tarfile.PAX_FORMAT,'p')):\n"
          "  with tarfile.open('" +
          d +
          "/'+fn+'.tar','w',format=fmt) as t:\n"
          "    add(t,'../up.txt'); add(t,'a/../../up2.txt'); add(t,'/abs/x.txt')\n"
          "    add(t,'ok/' + 'z'*150 + '/../../../../long.txt'); add(t,'C:/drive.txt')\n"
          "    add(t,'fine.txt'); add(t,'evil/escaped.txt')\n");
    // This folder is the target of the link placed in each destination. It starts empty, so a
    // single entry in it at the end shows that a member was written through the link.
    const std::string outside = d + "/outside";
    runCommand("mkdir -p " + outside);
    for (const char* fn : {"g", "p"}) {
        for (bool gz : {false, true}) {
            for (bool noAbs : {true, false}) {
                // The destination lies two levels below the temporary folder, so names that climb
                // would still land where the search below finds them. For example
                // "ok/zzz/../../../../long.txt" goes two down and four up, which from dest/dgn
                // leads to the temporary folder itself.
                const std::string dest = d + "/dest/d" + fn + (gz ? "z" : "") + (noAbs ? "n" : "a");
                runCommand("mkdir -p " + dest + " && ln -s " + outside + " " + dest + "/evil");
                ClsTar t;
                t.m_untarFromDir.setFromUtf8(dest.c_str());
                // When set, the leading slash is dropped and /abs/x.txt lands in the destination
                // as abs/x.txt. When not set, nothing may appear there, which the comparison with
                // noAbs below expresses for both values.
                t.m_noAbsolutePaths = noAbs;
                std::string tar = d + "/" + fn + ".tar";
                // What lands on disk is checked, not the overall result.
                if (gz) {
                    runCommand("gzip -c " + tar + " > " + tar + ".gz");
                    (void)t.UntarGz(X(tar + ".gz"), nullptr);
                } else {
                    (void)t.Untar(X(tar), nullptr);
                }
                EXPECT_TRUE(pathExists(dest + "/fine.txt")) << fn << gz << noAbs << logText(t);
                EXPECT_EQ(pathExists(dest + "/abs/x.txt"), noAbs);
            }
        }
    }
    // The search covers the destinations as well, so drive.txt may not turn up even inside one of
    // them. No output at all means that none of the names was found.
    EXPECT_EQ(runCommand("find " + d +
                         " -name 'up*' -o -name long.txt -o -name escaped.txt -o "
                         "-name drive.txt -o -path /abs"),
              "");
    EXPECT_EQ(runCommand("ls -A " + outside), "");
}

// Tries pattern, case, path and count settings on one small archive, checking both the returned
// count and the files on disk.
TEST(ClsTar, MemberSelection) {
    TempDir dir;
    const std::string d = dir.path();
    // Seven members: six files of one byte and the folder d/. The order matters for the case with
    // a maximum count, which gets the first two, a/b.txt and a/b.dat.
    runPy("import tarfile,io\n"
          "with tarfile.open('" +
          d +
          "/s.tar','w') as t:\n"
          "  for n in ('a/b.txt','a/b.dat','x/y/b.txt','b.txt','A/B.TXT','d/','d/e.txt'):\n"
          "    i=tarfile.TarInfo(n)\n"
          "    if n.endswith('/'): i.type=tarfile.DIRTYPE\n"
          "    else: i.size=1\n"
          "    t.addfile(i, io.BytesIO(b'1') if i.size else None)\n");
    // count is the number Untar returns, which includes folders, while listing names only the
    // files found on disk. A maxCount of 0 means no limit.
    struct Case {
        const char* pattern;
        bool caseSensitive;
        bool discard;
        int maxCount;
        int count;
        const char* listing;
    };
    // The pattern b.txt has no folder part and matches at any depth: a/b.txt, x/y/b.txt and b.txt,
    // plus A/B.TXT when case is ignored. With paths discarded, the three members called b.txt end
    // up on one file, so the last row counts seven members but leaves four files.
    const Case cases[] = {
        {"", false, false, 0, 7, "A/B.TXT a/b.dat a/b.txt b.txt d/e.txt x/y/b.txt"},
        {"*.txt", false, false, 0, 5, "A/B.TXT a/b.txt b.txt d/e.txt x/y/b.txt"},
        {"*.txt", true, false, 0, 4, "a/b.txt b.txt d/e.txt x/y/b.txt"},
        {"b.txt", false, false, 0, 4, "A/B.TXT a/b.txt b.txt x/y/b.txt"},
        {"b.txt", true, false, 0, 3, "a/b.txt b.txt x/y/b.txt"},
        {"", false, false, 2, 2, "a/b.dat a/b.txt"},
        {"*.dat", false, true, 0, 1, "b.dat"},
        {"", false, true, 0, 7, "B.TXT b.dat b.txt e.txt"},
    };
    for (const Case& c : cases) {
        const std::string out = d + "/o" + std::to_string(&c - cases);
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        t.m_untarMatchPattern.setFromUtf8(c.pattern);
        t.m_untarCaseSensitive = c.caseSensitive;
        t.m_untarDiscardPaths = c.discard;
        t.m_untarMaxCount = c.maxCount;
        EXPECT_EQ(t.Untar(X(d + "/s.tar"), nullptr), c.count) << c.pattern << logText(t);
        // The command strips the "./" of find and joins the sorted names with spaces. The final
        // newline becomes a space too, which is why one is appended to the expected listing.
        std::string files = runCommand("cd " + out +
                                       " && find . -type f | sed 's|^./||' | sort | "
                                       "tr '\\n' ' '");
        EXPECT_EQ(files, std::string(c.listing) + " ") << c.pattern;
    }
}

// Damages archives at chosen places and expects each run to fail, with a certain log text where
// one is given. Two unusual but valid gzip files follow, which must still extract.
TEST(ClsTar, CorruptAndTruncatedInputFails) {
    TempDir dir;
    const std::string d = dir.path();
    // Random data hardly compresses, so the compressed files stay close to 300000 bytes and the
    // offsets used below fall inside their data.
    runCommand("mkdir -p " + d + "/s && head -c 300000 /dev/urandom > " + d +
               "/s/r.bin && "
               "tar -cf " +
               d + "/a.tar -C " + d + "/s . && gzip -c " + d + "/a.tar > " + d +
               "/a.tgz && bzip2 -c " + d + "/a.tar > " + d + "/a.tbz && compress -c " + d +
               "/a.tar > " + d + "/a.tZ");
    // Writes the first keep bytes to a fixed file name and returns that path. The next call
    // overwrites the file, so a path is good only for the case being run.
    auto cut = [&](const std::string& name, size_t keep) {
        std::string b = readAll(d + "/" + name);
        writeFile(d + "/cut", b.substr(0, keep));
        return X(d + "/cut");
    };
    // XOR with a value other than zero changes the byte whatever it held, so the damage cannot be
    // lost by chance.
    auto flip = [&](const std::string& name, size_t at) {
        std::string b = readAll(d + "/" + name);
        b[at] = static_cast<char>(b[at] ^ 0x55);
        writeFile(d + "/bad", b);
        return X(d + "/bad");
    };
    // logged is the text that must appear in the log, or null when only the failure itself is
    // checked.
    struct Case {
        const char* label;
        std::function<bool(ClsTar&)> run;
        const char* logged;
    };
    // A gzip file ends with eight bytes, four of checksum and four of length. Keeping gzSize - 8
    // bytes cuts off exactly these, while a change at gzSize - 6 hits the third byte of the
    // checksum. At the front, byte 1 belongs to the ID and byte 2 is the compression method.
    const size_t gzSize = readAll(d + "/a.tgz").size();
    // The archive starts with two headers, for the folder and for r.bin, 1024 bytes in all. The
    // 300000 bytes of data fill 586 blocks, 300032 bytes. Cutting at 1024 + 300032 therefore keeps
    // each member whole and loses just the closing zero blocks.
    const Case cases[] = {
        {"tar cut in data", [&](ClsTar& t) { return t.Untar(cut("a.tar", 100000), nullptr) >= 0; },
         nullptr},
        {"tar without end blocks",
         [&](ClsTar& t) { return t.Untar(cut("a.tar", 1024 + 300032), nullptr) >= 0; },
         "Failed to read TAR header."},
        {"gz cut", [&](ClsTar& t) { return t.UntarGz(cut("a.tgz", gzSize / 2), nullptr); },
         nullptr},
        {"gz without trailer",
         [&](ClsTar& t) { return t.UntarGz(cut("a.tgz", gzSize - 8), nullptr); }, "trailer"},
        {"gz wrong crc", [&](ClsTar& t) { return t.UntarGz(flip("a.tgz", gzSize - 6), nullptr); },
         "trailer"},
        {"gz bad data", [&](ClsTar& t) { return t.UntarGz(flip("a.tgz", gzSize / 2), nullptr); },
         nullptr},
        {"gz wrong id", [&](ClsTar& t) { return t.UntarGz(flip("a.tgz", 1), nullptr); },
         "Invalid GZip ID"},
        {"gz wrong method", [&](ClsTar& t) { return t.UntarGz(flip("a.tgz", 2), nullptr); },
         "Invalid GZip compression method"},
        {"bz2 cut", [&](ClsTar& t) { return t.UntarBz2(cut("a.tbz", 5000), nullptr); }, nullptr},
        {"bz2 bad", [&](ClsTar& t) { return t.UntarBz2(flip("a.tbz", 3000), nullptr); }, nullptr},
        {"Z not compressed", [&](ClsTar& t) { return t.UntarZ(X(d + "/a.tar"), nullptr); },
         "Invalid compressed data (D)"},
    };
    for (const Case& c : cases) {
        ClsTar t;
        t.m_untarFromDir.setFromUtf8((d + "/out").c_str());
        EXPECT_FALSE(c.run(t)) << c.label;
        if (c.logged) {
            EXPECT_NE(logText(t).find(c.logged), std::string::npos) << c.label << logText(t);
        }
    }
    // A gzip header with every optional field, and two members in a row.
    runPy("import struct,zlib\n"
          "d=open('" +
          d +
          "/a.tar','rb').read()\n"
          "c=zlib.compressobj(6,zlib.DEFLATED,-15); body=c.compress(d)+c.flush()\n"
          "h=b'\\x1f\\x8b\\x08\\x1e'+bytes(6)+struct.pack('<H',4)+b'abcd'+b'name\\0'+b'comment\\0'+"
          "b'\\0\\0'\n"
          "open('" +
          d + "/flags.tgz','wb').write(h+body+struct.pack('<II',zlib.crc32(d),len(d)))\n");
    // tail counts from 1, so +20001 goes on right after the 20000 bytes of the first part. As
    // 20000 is not a multiple of 512, the join falls inside a tar block, and the tar reader must
    // carry its position from one gzip member to the next.
    runCommand("head -c 20000 " + d + "/a.tar | gzip -c > " + d + "/two.tgz && tail -c +20001 " +
               d + "/a.tar | gzip -c >> " + d + "/two.tgz");
    // In flags.tgz the flag byte 0x1e asks for four optional fields: extra data, name, comment and
    // header checksum. The reader has to step over all of them to find where the compressed data
    // begins.
    for (const char* name : {"flags.tgz", "two.tgz"}) {
        ClsTar t;
        const std::string out = d + "/ok-" + name;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        EXPECT_TRUE(t.UntarGz(X(d + "/" + name), nullptr)) << name << logText(t);
        EXPECT_TRUE(sameTree(d + "/s", out)) << name;
    }
}

// Files whose data end on and around the edges of the 512-byte blocks and of
// the larger blocks the reader and the writer move: what we write, plain and
// compressed, GNU tar extracts to the same tree; what GNU tar and we write
// we extract whole, or with a pattern that passes members over.
TEST(ClsTar, DataAcrossBlockEdgesBothWays) {
    TempDir dir;
    const std::string d = dir.path();
    // Each of the three folders gets 13 files of edge sizes and 40 of 300 bytes, 159 files in all.
    // Every third one is called skip, among them those of 513, 32769 and 65537 bytes, so passing
    // over a member also crosses block edges. Files called keep are written a second time under
    // /keep, the tree expected from the pattern run. Adding i to the contents makes neighbouring
    // files differ.
    runPy("import os\n"
          "b='" +
          d +
          "'\n"
          "sizes=[0,1,511,512,513,32767,32768,32769,65535,65536,65537,70000,200000]\n"
          "for k in range(3):\n"
          "  for i,n in enumerate(sizes+[300]*40):\n"
          "    rel='g%d/%s%d.bin'%(k,'skip' if i%3==1 else 'keep',i)\n"
          "    for top in ['/src']+(['/keep'] if 'keep' in rel else []):\n"
          "      p=b+top+'/'+rel\n"
          "      os.makedirs(os.path.dirname(p),exist_ok=True)\n"
          "      open(p,'wb').write(bytes((j*31+i)%251 for j in range(n)))\n");
    runCommand("tar -cf " + d + "/gnu.tar -C " + d + "/src .");
    // One object writes both forms, so the compressed archive is made from the same root list as
    // the plain one.
    ClsTar w;
    ASSERT_TRUE(w.AddDirRoot(X(d + "/src")));
    ASSERT_TRUE(w.WriteTar(X(d + "/ours.tar"), nullptr)) << logText(w);
    ASSERT_TRUE(w.WriteTarGz(X(d + "/ours.tgz"), nullptr)) << logText(w);
    runCommand("mkdir -p " + d + "/peer " + d + "/peerz && tar -xf " + d + "/ours.tar -C " + d +
               "/peer && tar -xzf " + d + "/ours.tgz -C " + d + "/peerz");
    EXPECT_TRUE(sameTree(d + "/src", d + "/peer"));
    EXPECT_TRUE(sameTree(d + "/src", d + "/peerz"));
    for (const char* name : {"gnu.tar", "ours.tar"}) {
        SCOPED_TRACE(name);
        const std::string all = d + "/all-" + name, some = d + "/some-" + name;
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(all.c_str());
        // 159 files must come out. Folders count as well, and the two writers may store them
        // differently, so the check is a lower bound and the tree comparison does the exact work.
        EXPECT_GT(t.Untar(X(d + "/" + name), nullptr), 150) << logText(t);
        EXPECT_TRUE(sameTree(d + "/src", all));
        ClsTar p;
        p.m_untarFromDir.setFromUtf8(some.c_str());
        p.m_untarMatchPattern.setFromUtf8("*keep*");
        // Of the 53 files in each folder 18 are called skip, which leaves 35 * 3 = 105 that match.
        EXPECT_GT(p.Untar(X(d + "/" + name), nullptr), 100) << logText(p);
        EXPECT_TRUE(sameTree(d + "/keep", some));
    }
}

// A write that the system refuses (a file-size limit here, a full disk in
// life) fails the extraction instead of passing for success.
TEST(ClsTar, RefusedWriteFailsTheExtraction) {
    TempDir dir;
    const std::string d = dir.path();
    runCommand("mkdir -p " + d + "/s && head -c 2000000 /dev/zero > " + d + "/s/big && tar -cf " +
               d + "/a.tar -C " + d + "/s .");
    // The size limit applies to a whole process and would hit the later tests too, so only a child
    // process takes it on.
    pid_t pid = fork();
    if (pid == 0) {
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write return an error, which is what the extraction must notice.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 100000 bytes, far below the 2000000 bytes of the member.
        struct rlimit rl {
            100000, 100000
        };
        setrlimit(RLIMIT_FSIZE, &rl);
        ClsTar t;
        t.m_untarFromDir.setFromUtf8((d + "/out").c_str());
        int32_t n = t.Untar(X(d + "/a.tar"), nullptr);
        // The result travels to the parent as the exit status. _exit leaves at once, without
        // running destructors or exit handlers of the test process the child was copied from.
        _exit(n == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal also counts as a failure, since WIFEXITED is false for it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Lists an archive whose names contain characters with a meaning in XML and one name of 150 bytes,
// and has xmllint judge the result.
TEST(ClsTar, ListXmlIsWellFormed) {
    TempDir dir;
    const std::string d = dir.path();
    runPy("import tarfile,io\n"
          "with tarfile.open('" +
          d +
          "/l.tar','w',format=tarfile.GNU_FORMAT) as t:\n"
          "  for n in ('a & b.txt', 'x<y>.txt', 'q' * 150):\n"
          "    i=tarfile.TarInfo(n); i.size=2; t.addfile(i, io.BytesIO(b'hi'))\n");
    ClsTar t;
    XString xml;
    ASSERT_TRUE(t.ListXml(X(d + "/l.tar"), xml, nullptr)) << logText(t);
    writeFile(d + "/l.xml", xml.getUtf8());
    EXPECT_EQ(shellStatus("xmllint --noout " + d + "/l.xml"), 0);
    std::string text = xml.getUtf8();
    EXPECT_NE(text.find("<filename>a &amp; b.txt</filename>"), std::string::npos);
    // In the GNU format a name over 100 bytes is stored in a separate record of type L ahead of
    // the member. The listing must show that type and also give the full name.
    EXPECT_NE(text.find("<typeFlag>L</typeFlag>"), std::string::npos);
    EXPECT_NE(text.find("<longFilename>" + std::string(150, 'q') + "</longFilename>"),
              std::string::npos);
    // An archive that cannot be opened returns false, even though the object has listed one
    // successfully before.
    EXPECT_FALSE(t.ListXml(X(d + "/missing.tar"), xml, nullptr));
}

// Times of extracted files: the modification time always, the access time
// from a pax "atime" record or else the modification time; python3's
// tarfile writes the records and os.stat reads the result.
TEST(ClsTar, ExtractedFilesGetTheirTimes) {
    TempDir dir;
    const std::string d = dir.path();
    // Both members have the same modification time, and only with.txt carries the two extra
    // records. Its three times differ from each other, so a mix-up between them would be seen.
    runPy("import tarfile,io\n"
          "with tarfile.open('" +
          d +
          "/t.tar','w',format=tarfile.PAX_FORMAT) as t:\n"
          "  for n, h in (('with.txt', {'atime': '1300000000', 'ctime': '1350000000'}),\n"
          "               ('without.txt', {})):\n"
          "    i=tarfile.TarInfo(n)\n"
          "    i.size=3\n"
          "    i.mtime=1400000000\n"
          "    i.pax_headers=h\n"
          "    t.addfile(i, io.BytesIO(b'abc'))\n");
    ClsTar t;
    t.m_untarFromDir.setFromUtf8((d + "/out").c_str());
    // Turned on because the checks at the end look for the members' times in the log.
    t.m_verboseLogging = true;
    ASSERT_EQ(t.Untar(X(d + "/t.tar"), nullptr), 2) << logText(t);
    // os.stat does not read the file's contents, so asking does not move the access time. The
    // first line belongs to with.txt; in the second the access time equals the modification time,
    // as no record gave one.
    EXPECT_EQ(testhelp::runPython("import os\nfor n in ('with.txt','without.txt'):\n"
                                  "  s=os.stat('" +
                                  d +
                                  "/out/'+n)\n"
                                  "  print(int(s.st_atime), int(s.st_mtime))\n"),
              "1300000000 1400000000\n1400000000 1400000000\n");
    const std::string log = logText(t);
    // Month/day/year times; the creation time is logged though it cannot be set.
    EXPECT_NE(log.find("lastModDateTime: 05/13/2014"), std::string::npos) << log;
    EXPECT_NE(log.find("lastAccessDateTime: 03/13/2011"), std::string::npos) << log;
    // 1350000000, the value of the pax ctime record, falls on 12 October 2012.
    EXPECT_NE(log.find("createDateTime: 10/12/2012"), std::string::npos) << log;
    // First and last place are the same, so the line occurs once. without.txt gets an access time
    // on disk but no such line in the log.
    EXPECT_EQ(log.find("lastAccessDateTime"), log.rfind("lastAccessDateTime"));
}

// A tar cut inside a member's data, whole or inside an intact gzip, bzip2
// or compress stream: every untar path fails, names the member in its log
// and leaves no short file behind; the members before it are there.
TEST(ClsTar, ACutArchiveFailsInEveryPath) {
    TempDir dir;
    const std::string d = dir.path();
    // The names on the tar command line fix the order, first.bin before big.bin. The data of
    // big.bin starts at 512 + 3072 + 512 = 4096, so the cut at 1000000 leaves 995904 of its
    // 2000000 bytes. Compression comes after the cut, so the compressed streams are complete and
    // only the tar reader can notice the loss.
    runCommand("mkdir -p " + d + "/s && head -c 3000 /dev/urandom > " + d +
               "/s/first.bin && head -c 2000000 /dev/urandom > " + d + "/s/big.bin && tar -cf " +
               d + "/full.tar -C " + d + "/s first.bin big.bin && head -c 1000000 " + d +
               "/full.tar > " + d + "/cut.tar && gzip -c " + d + "/cut.tar > " + d +
               "/cut.tgz && bzip2 -c " + d + "/cut.tar > " + d + "/cut.tbz && compress -c " + d +
               "/cut.tar > " + d + "/cut.tZ");
    // The peer calls it broken too.
    EXPECT_NE(shellStatus("tar -tf " + d + "/cut.tar >/dev/null 2>&1"), 0);
    struct Case {
        const char* label;
        std::function<bool(ClsTar&)> run;
    } cases[] = {
        {"tar", [&](ClsTar& t) { return t.Untar(X(d + "/cut.tar"), nullptr) >= 0; }},
        {"gz", [&](ClsTar& t) { return t.UntarGz(X(d + "/cut.tgz"), nullptr); }},
        {"bz2", [&](ClsTar& t) { return t.UntarBz2(X(d + "/cut.tbz"), nullptr); }},
        {"Z", [&](ClsTar& t) { return t.UntarZ(X(d + "/cut.tZ"), nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = d + "/out-" + c.label;
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        EXPECT_FALSE(c.run(t));
        const std::string log = logText(t);
        EXPECT_NE(log.find("ends inside a member's data"), std::string::npos) << log;
        EXPECT_NE(log.find("big.bin"), std::string::npos) << log;
        // The part of big.bin that had arrived must be gone again, so that nobody takes it for the
        // whole file.
        EXPECT_FALSE(pathExists(out + "/big.bin"));
        EXPECT_EQ(readAll(out + "/first.bin"), readAll(d + "/s/first.bin"));
    }
}

// Members refused for their names (leading out of the destination) make
// the result a failure, in the plain and the streaming path, while the
// others are extracted; a pattern that leaves members out does not.
TEST(ClsTar, RefusedMembersMakeTheResultAFailure) {
    TempDir dir;
    const std::string d = dir.path();
    // The refused name stands between two good ones, so also.txt shows that the extraction went on
    // after it.
    runPy("import tarfile,io\n"
          "with tarfile.open('" +
          d +
          "/r.tar','w') as t:\n"
          "  for n in ('fine.txt', '../up.txt', 'also.txt'):\n"
          "    i=tarfile.TarInfo(n); i.size=1; t.addfile(i, io.BytesIO(b'1'))\n");
    runCommand("gzip -c " + d + "/r.tar > " + d + "/r.tgz");
    for (bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "gz" : "tar");
        const std::string out = d + (gz ? "/gz" : "/plain");
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        // A refused member turns the count of Untar negative, although two files were written.
        const bool ok =
            gz ? t.UntarGz(X(d + "/r.tgz"), nullptr) : t.Untar(X(d + "/r.tar"), nullptr) >= 0;
        EXPECT_FALSE(ok);
        EXPECT_NE(logText(t).find("refusedMembers: 1"), std::string::npos) << logText(t);
        EXPECT_TRUE(pathExists(out + "/fine.txt"));
        EXPECT_TRUE(pathExists(out + "/also.txt"));
        EXPECT_FALSE(pathExists(d + "/up.txt"));
    }
    ClsTar t;
    t.m_untarFromDir.setFromUtf8((d + "/picked").c_str());
    t.m_untarMatchPattern.setFromUtf8("fine.txt");
    // The pattern also leaves out ../up.txt. Since it was never selected it does not count as
    // refused, and the result is the plain count of 1.
    EXPECT_EQ(t.Untar(X(d + "/r.tar"), nullptr), 1) << logText(t);
}

// Modes: TsTar stores each file's own permission bits (GNU tar's listing
// shows them), and extraction gives regular files and directories theirs
// back without set-user-ID, set-group-ID or sticky and within the umask,
// in the plain and the streaming path.
TEST(ClsTar, ModesGoInAndComeBackWithinTheUmask) {
    TempDir dir;
    const std::string d = dir.path();
    runCommand("mkdir -p " + d + "/src && cd " + d +
               "/src && echo k > key && echo t > tool && chmod 600 key && chmod 755 tool");
    ClsTar w;
    ASSERT_TRUE(w.AddDirRoot(X(d + "/src")));
    ASSERT_TRUE(w.WriteTar(X(d + "/ours.tar"), nullptr)) << logText(w);
    const std::string listing = runCommand("tar -tvf " + d + "/ours.tar");
    EXPECT_NE(listing.find("-rw------- "), std::string::npos) << listing;
    EXPECT_NE(listing.find("-rwxr-xr-x "), std::string::npos) << listing;
    // Neither file has mode 644, so this text would show that a fixed default was stored in place
    // of the real modes.
    EXPECT_EQ(listing.find("-rw-r--r-- "), std::string::npos) << listing;

    // locked allows no writing and yet has a member after it in the archive. An ordinary user can
    // create in.txt only if the folder gets its final mode after its contents.
    runPy("import tarfile,io\n"
          "with tarfile.open('" +
          d +
          "/m.tar','w') as t:\n"
          "  for n, mode, kind in (('locked/', 0o500, tarfile.DIRTYPE),\n"
          "                        ('locked/in.txt', 0o600, tarfile.REGTYPE),\n"
          "                        ('shared/', 0o1777, tarfile.DIRTYPE),\n"
          "                        ('suid', 0o4755, tarfile.REGTYPE),\n"
          "                        ('open', 0o777, tarfile.REGTYPE),\n"
          "                        ('key', 0o600, tarfile.REGTYPE)):\n"
          "    i=tarfile.TarInfo(n.rstrip('/')); i.mode=mode; i.type=kind\n"
          "    if kind == tarfile.REGTYPE: i.size=1\n"
          "    t.addfile(i, io.BytesIO(b'1') if i.size else None)\n");
    runCommand("gzip -c " + d + "/m.tar > " + d + "/m.tgz");
    // The umask belongs to the whole process, so the old one is kept and put back after the loop.
    // The loop uses EXPECT and not ASSERT, which would return early and leave 027 in force for
    // later tests.
    const mode_t old = ::umask(027);
    for (bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "gz" : "tar");
        const std::string out = d + (gz ? "/gz" : "/plain");
        ClsTar t;
        t.m_untarFromDir.setFromUtf8(out.c_str());
        const bool ok =
            gz ? t.UntarGz(X(d + "/m.tgz"), nullptr) : t.Untar(X(d + "/m.tar"), nullptr) == 6;
        EXPECT_TRUE(ok) << logText(t);
        // Expected modes are the stored ones with the special bits and the bits of 027 removed.
        // 01777, 04755 and 0777 all become 0750, while 0500 and 0600 have nothing to lose.
        EXPECT_EQ(modeOf(out + "/locked"), 0500u);
        EXPECT_EQ(modeOf(out + "/locked/in.txt"), 0600u);
        EXPECT_EQ(modeOf(out + "/shared"), 0750u);
        EXPECT_EQ(modeOf(out + "/suid"), 0750u);
        EXPECT_EQ(modeOf(out + "/open"), 0750u);
        EXPECT_EQ(modeOf(out + "/key"), 0600u);
        // Gives write permission back to locked; without it an ordinary user could not delete the
        // file inside it.
        runCommand("chmod -R u+w " + out);
    }
    ::umask(old);
}

namespace {

// Calls back for each member the writer is about to add, with its full
// path made native again (the writer shows "\\?\" and backslashes): the
// hook that changes a source at a known point of the write.
class EntryHook : public ProgressEvent {
public:
    explicit EntryHook(std::function<void(const std::string&)> f) : m_f(std::move(f)) {}
    // The prefix is removed before the backslashes are turned, since afterwards it would read
    // "//?/" and no longer match. The bool reference is left as it came.
    void TarEntry(const char* path, uint32_t, uint32_t, bool, bool&) override {
        std::string p = path;
        if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
        std::replace(p.begin(), p.end(), '\\', '/');
        m_f(p);
    }

private:
    std::function<void(const std::string&)> m_f;
};

// One way to write an archive, held as a pointer to a member function and called as
// (t.*w.write)(path, progress), so that a test can loop over the methods.
struct WriteWay {
    const char* name;
    const char* suffix;
    bool (ClsTar::*write)(const XString&, ProgressEvent*);
};
// WriteTarZ is not in the table, as the edge cases above expect it to fail.
const WriteWay kWriteWays[] = {{"WriteTar", ".tar", &ClsTar::WriteTar},
                               {"WriteTarGz", ".tgz", &ClsTar::WriteTarGz},
                               {"WriteTarBz2", ".tbz", &ClsTar::WriteTarBz2}};

// Asks for a slash in front of the name, so "/src/big.bin" matches big.bin but "/src/xbig.bin"
// does not, nor does the bare name without a folder.
bool endsWithName(const std::string& path, const std::string& name) {
    return path.size() >= name.size() + 1 &&
           path.compare(path.size() - name.size() - 1, name.size() + 1, "/" + name) == 0;
}

} // namespace

// A file that becomes shorter after it was listed (cut in the hook just
// before its member is written) fails the write naming it, rather than
// store zeros for what is missing; so does one that grows (GNU tar would
// store it cut to its listed size and exit 1). Either way the archive that
// stood at the target stays as it was and nothing is left beside it.
TEST(ClsTar, ASourceThatChangesAfterItWasListedFailsTheWrite) {
    TempDir dir;
    const std::string big = randomData(300000, 4);
    for (const WriteWay& w : kWriteWays) {
        SCOPED_TRACE(w.name);
        const std::string d = dir.file(w.name);
        runCommand("mkdir -p " + quote(d + "/src"));
        writeFile(d + "/src/a.txt", "first");
        writeFile(d + "/src/big.bin", big);
        writeFile(d + "/src/z.txt", "last");
        const std::string target = d + "/out" + w.suffix;
        // The target already exists with known text, which makes it possible to see whether a
        // failed write touched it.
        writeFile(target, "the archive that stood here");
        {
            ClsTar t;
            ASSERT_TRUE(t.AddDirRoot(X(d + "/src")));
            // A failing ASSERT inside the lambda returns from the lambda only. The test itself
            // goes on, and the checks after the write still run.
            EntryHook cut([&](const std::string& p) {
                if (endsWithName(p, "big.bin")) {
                    ASSERT_EQ(::truncate(p.c_str(), 100000), 0);
                }
            });
            EXPECT_FALSE((t.*w.write)(X(target), &cut));
            const std::string log = logText(t);
            EXPECT_NE(log.find("The file became shorter while it was archived."), std::string::npos)
                << log;
            // 300000 bytes were listed and 100000 are left, so 200000 are missing.
            EXPECT_NE(log.find("missingBytes: 200000"), std::string::npos) << log;
            EXPECT_NE(log.find("big.bin"), std::string::npos) << log;
            EXPECT_EQ(readAll(target), "the archive that stood here");
            // The folder may hold only the old target and the source; a temporary file left by the
            // writer would be one more line.
            EXPECT_EQ(runCommand("ls " + quote(d)), std::string("out") + w.suffix + "\nsrc\n");
        }
        {
            // Restores the full file, which the first half cut to 100000 bytes. The new ClsTar
            // below starts with an empty log, so the messages of the two halves stay apart.
            writeFile(d + "/src/big.bin", big);
            ClsTar t;
            ASSERT_TRUE(t.AddDirRoot(X(d + "/src")));
            EntryHook grow([&](const std::string& p) {
                if (endsWithName(p, "big.bin")) {
                    // runCommand hands back the output, so the echo after && is what shows that
                    // the append worked.
                    ASSERT_EQ(runCommand("head -c 5000 /dev/zero >> " + quote(p) + " && echo ok"),
                              "ok\n");
                }
            });
            EXPECT_FALSE((t.*w.write)(X(target), &grow));
            const std::string log = logText(t);
            EXPECT_NE(log.find("The file grew after it was listed"), std::string::npos) << log;
            EXPECT_NE(log.find("big.bin"), std::string::npos) << log;
            EXPECT_EQ(readAll(target), "the archive that stood here");
            EXPECT_EQ(runCommand("ls " + quote(d)), std::string("out") + w.suffix + "\nsrc\n");
        }
    }
}

// A FIFO in a root is left out with a line in the log and never opened (its
// data may never come); a file that became a FIFO after it was listed fails
// the write naming it, without waiting on it (a watchdog would let a
// waiting open go after 20 s: the test then fails instead of hanging).
TEST(ClsTar, AFifoIsNeverWaitedOn) {
    TempDir dir;
    const std::string d = dir.path();
    for (const WriteWay& w : kWriteWays) {
        SCOPED_TRACE(w.name);
        // Each round starts from an empty source folder, because the previous one replaced b.bin
        // with a FIFO.
        runCommand("rm -rf " + quote(d + "/src") + " && mkdir -p " + quote(d + "/src"));
        writeFile(d + "/src/a.txt", "first");
        {
            FifoWatchdog fifo(d + "/src/pipe");
            ASSERT_TRUE(fifo.made());
            ClsTar t;
            ASSERT_TRUE(t.AddDirRoot(X(d + "/src")));
            const std::string target = d + "/left" + w.suffix;
            EXPECT_TRUE((t.*w.write)(X(target), nullptr)) << logText(t);
            const std::string log = logText(t);
            EXPECT_NE(log.find("Left out: not a regular file or folder"), std::string::npos) << log;
            // The log shows paths with backslashes, so the search text does too.
            EXPECT_NE(log.find("src\\pipe"), std::string::npos) << log;
            EXPECT_EQ(runCommand("tar -tf " + quote(target)), "a.txt\n");
            EXPECT_FALSE(fifo.fired());
        }
        writeFile(d + "/src/b.bin", randomData(5000));
        // Declared outside the hook because the hook fills it in the middle of the write, and it
        // must live on until the checks afterwards.
        std::unique_ptr<FifoWatchdog> fifo;
        ClsTar t;
        ASSERT_TRUE(t.AddDirRoot(X(d + "/src")));
        EntryHook swap([&](const std::string& p) {
            if (!endsWithName(p, "b.bin")) return;
            // The regular file has to go first, since a FIFO cannot be created at a path that
            // exists.
            ASSERT_EQ(::unlink(p.c_str()), 0);
            fifo = std::make_unique<FifoWatchdog>(p);
        });
        const std::string target = d + "/swapped" + w.suffix;
        EXPECT_FALSE((t.*w.write)(X(target), &swap));
        // A null pointer here would mean that the hook never met b.bin, and the test would have
        // proved nothing.
        ASSERT_TRUE(fifo && fifo->made());
        EXPECT_FALSE(fifo->fired()) << "the write waited on the FIFO";
        const std::string log = logText(t);
        // Refused at the open: a FIFO is not the regular file that was listed.
        EXPECT_NE(log.find("no longer a regular file"), std::string::npos) << log;
        EXPECT_NE(log.find("b.bin"), std::string::npos) << log;
        // The failed write must not leave an archive, not even the part with a.txt.
        EXPECT_FALSE(pathExists(target));
    }
}

// A root named with a closing separator, relative or absolute, is the
// folder itself: the members are those GNU tar writes from that folder.
TEST(ClsTar, ARootNamedWithAClosingSeparatorIsTheFolder) {
    TempDir dir;
    runCommand("mkdir -p " + quote(dir.file("src/sub")) + " && echo a > " +
               quote(dir.file("src/a.txt")) + " && echo b > " + quote(dir.file("src/sub/b.txt")));
    char was[4096];
    ASSERT_NE(::getcwd(was, sizeof was), nullptr);
    // Back to where the run was, however the test ends.
    const std::unique_ptr<char, void (*)(char*)> back(was, [](char* p) { (void)!::chdir(p); });
    // The relative roots "src" and "src/" are looked up from the current folder, so the test moves
    // there. The guard above is declared after dir and so is destroyed first: the process has left
    // the folder before dir goes.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Evens out the two ways of writing names: a leading "./" and a closing slash are removed, the
    // entry for the folder itself is dropped and the rest sorted. "./sub/" and "sub" then compare
    // as equal.
    const std::string names = " | sed 's|^\\./||; s|/$||' | grep -v '^\\.\\?$' | sort";
    for (const std::string& root : {std::string("src"), std::string("src/"), dir.file("src"),
                                    dir.file("src/"), dir.file("src//")}) {
        SCOPED_TRACE(root);
        const std::string out = dir.file("ours.tar");
        ClsTar t;
        const bool added = t.AddDirRoot(X(root));
        EXPECT_TRUE(added) << logText(t);
        const bool written = added && t.WriteTar(X(out), nullptr);
        EXPECT_TRUE(written) << logText(t);
        // All roots write to the same file. Without this, a failed round would go on to compare
        // the archive of the round before.
        if (!written) continue;
        // GNU tar, in the folder by the same name.
        ASSERT_EQ(
            shellStatus("tar -cf " + quote(dir.file("gnu.tar")) + " -C " + quote(root) + " ."), 0);
        EXPECT_EQ(runCommand("tar -tf " + quote(out) + names),
                  runCommand("tar -tf " + quote(dir.file("gnu.tar")) + names));
    }
}

// Times before 1970 and past the 32-bit and 11-digit octal ranges, written
// by every writer in every format: GNU tar, python's tarfile and our own
// reader see the file's time exactly. Plain ustar has no room for the out
// of range ones, so the write fails naming the file (GNU tar refuses too).
TEST(ClsTar, MemberTimesOutsideTheOctalRangeAreKeptExactly) {
    // The time in seconds, with the text GNU tar prints for it when the zone is UTC.
    struct When {
        int64_t t;
        const char* utc;
    };
    // The values sit on the edges: 2147483648 is 2^31, 4294967296 is 2^32, and 8589934591 is 8^11
    // - 1, the largest number that 11 octal digits can hold. The next one, 8589934592, no longer
    // fits, nor do the two negative times.
    const When kTimes[] = {
        {-305164800, "1960-05-01 00:00:00"}, {-1, "1969-12-31 23:59:59"},
        {0, "1970-01-01 00:00:00"},          {2147483648, "2038-01-19 03:14:08"},
        {4294967296, "2106-02-07 06:28:16"}, {7258118400, "2200-01-01 00:00:00"},
        {8589934591, "2242-03-16 12:56:31"}, {8589934592, "2242-03-16 12:56:32"}};
    TempDir dir;
    for (const When& w : kTimes) {
        const std::string src = dir.file("src" + std::to_string(w.t));
        runPy("import os\nos.makedirs('" + src + "')\nopen('" + src +
              "/f','wb').write(b'abc')\nos.utime('" + src + "/f', (" + std::to_string(w.t) + ", " +
              std::to_string(w.t) + "))\n");
        // Stops the test early if the file system cannot hold the time, as the later comparisons
        // would then blame the archive.
        ASSERT_EQ(mtimeOf(src + "/f"), w.t) << "the file system keeps no such time";
        const bool fitsOctal = w.t >= 0 && w.t < 8589934592;
        for (const char* format : {"gnu", "pax", "ustar"}) {
            for (const WriteWay& way : kWriteWays) {
                SCOPED_TRACE(std::string(w.utc) + " " + format + " " + way.name);
                const std::string out = dir.file("o" + std::to_string(w.t) + format + way.suffix);
                ClsTar t;
                t.put_WriteFormat(X(format));
                ASSERT_TRUE(t.AddDirRoot(X(src)));
                const bool ok = (t.*way.write)(X(out), nullptr);
                // This applies to three of the eight times, with each way of writing. The output
                // name contains time, format and suffix, so no earlier file can be at that path
                // when its absence is checked.
                if (std::string(format) == "ustar" && !fitsOctal) {
                    EXPECT_FALSE(ok);
                    EXPECT_NE(logText(t).find("filePathInTar: f"), std::string::npos) << logText(t);
                    EXPECT_FALSE(pathExists(out));
                    continue;
                }
                ASSERT_TRUE(ok) << logText(t);
                const std::string listed =
                    runCommand("TZ=UTC tar -tv --full-time -f " + quote(out));
                // Ending the search text with the member's name and a newline ties the time to the
                // line for f.
                EXPECT_NE(listed.find(std::string(w.utc) + " f\n"), std::string::npos) << listed;
                // tarfile may give a pax time as a floating-point number, hence the int(). The
                // brackets in the expected text also require that f occurs exactly once.
                EXPECT_EQ(testhelp::runPython("import tarfile\nprint([int(m.mtime) for m in "
                                              "tarfile.open('" +
                                              out + "') if m.name == 'f'])\n"),
                          "[" + std::to_string(w.t) + "]\n");
                ClsTar r;
                const std::string back = out + ".x";
                r.m_untarFromDir.setFromUtf8(back.c_str());
                const std::string kind = way.suffix;
                // The table holds only write methods, so the matching reader is picked by suffix.
                // The plain archive must give a count of exactly 1, the file f, so the root folder
                // is not stored as a member.
                const bool read = kind == ".tgz"   ? r.UntarGz(X(out), nullptr)
                                  : kind == ".tbz" ? r.UntarBz2(X(out), nullptr)
                                                   : r.Untar(X(out), nullptr) == 1;
                ASSERT_TRUE(read) << logText(r);
                EXPECT_EQ(mtimeOf(back + "/f"), w.t);
            }
        }
    }
}
