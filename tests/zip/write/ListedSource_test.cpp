// Every archive writer and every read of an added file's source, against a
// change made between the listing of a tree and the read of a source: the
// file replaced by a FIFO (with and without a writer), a device node, a
// socket, a folder or another file; a listed folder replaced by a link to a
// folder inside or outside the tree, renamed or removed; a file added. Each
// row ends within its bound and either fails naming the source, keeping the
// archive or file it would replace byte for byte and leaving nothing
// staged, or stores exactly the listed files as they stand inside the tree
// (python3's zipfile and tarfile read them back). On the tar rows GNU tar,
// given the same change during its own run, gives the same verdict.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/SysTimeRec.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressEvent.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"
#include "tests/support/TimeZoneScope.h"
#include "tests/zip/sfx/SfxTestUtil.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/progress/ZipCallback.h"
#include "zip/sfx/SfxLibraryCodec.h"
#include "zip/sfx/SfxRuntime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::archtest;

namespace listed_source {

struct xs {
    explicit xs(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

// What a change leaves behind that must go at the end of its row: a FIFO
// watched for a waiting reader, a descriptor holding a FIFO's write end
// open, a bound socket.
struct Leftovers {
    std::unique_ptr<FifoWatchdog> fifo;
    int heldWriter = -1;
    int socket = -1;
    // Opens of the node put at the name, seen by inotify (queued as the
    // open returns, so reading them after the call misses none).
    int openWatch = -1;
    // A writer waiting in its open of the FIFO for a reader.
    std::thread waitingWriter;
    ~Leftovers() {
        if (waitingWriter.joinable()) {
            // Lets the writer's open return if nobody did; held until it has.
            const int r = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            waitingWriter.join();
            if (r >= 0) ::close(r);
        }
        if (heldWriter >= 0) ::close(heldWriter);
        if (socket >= 0) ::close(socket);
        if (openWatch >= 0) ::close(openWatch);
    }
    bool waitedOnFifo() const { return fifo && fifo->fired(); }
    // Starts counting the opens of path from now.
    std::string watchOpens(const std::string& p) {
        path = p;
        openWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (openWatch < 0 || ::inotify_add_watch(openWatch, p.c_str(), IN_OPEN) < 0)
            return std::string("FAILED: inotify: ") + std::strerror(errno);
        return std::string();
    }
    bool nodeOpened() const {
        alignas(inotify_event) char buf[4096];
        return openWatch >= 0 && ::read(openWatch, buf, sizeof buf) > 0;
    }
    std::string path;
};

// A change of the tree below src. Returns a reason to skip the row, or "".
struct Change {
    const char* name;
    bool ofFolder;    // changes the folder sub (else the file t.bin)
    bool listedStays; // every listed file is still there, in the tree
    std::function<std::string(const std::string& src, const std::string& dir, Leftovers&)> apply;
    // Changes the folder named (src): the listed files then stand in listedAt.
    bool ofRoot = false;
    const char* listedAt = "src";
};

std::string fail(const char* what) {
    return std::string("FAILED: ") + what + ": " + std::strerror(errno);
}

// A folder (made when missing) holding every listed name, each with
// bytes that must never reach an archive.
bool outsideCopy(const std::string& at) {
    ::mkdir(at.c_str(), 0755);
    ::mkdir((at + "/sub").c_str(), 0755);
    ::mkdir((at + "/other").c_str(), 0755);
    for (const char* n : {"a.txt", "t.bin", "sub/inner.txt", "other/inner.txt"})
        if (!writeFile(at + "/" + n, "OUTSIDE-SECRET")) return false;
    return true;
}

const Change kChanges[] = {
    {"FIFO, nobody writing", false, false,
     [](const std::string& s, const std::string&, Leftovers& l) {
         if (::unlink((s + "/t.bin").c_str()) != 0) return fail("unlink");
         l.fifo = std::make_unique<FifoWatchdog>(s + "/t.bin", 10000);
         return l.fifo->made() ? l.watchOpens(s + "/t.bin") : fail("mkfifo");
     }},
    {"FIFO a writer holds open", false, false,
     [](const std::string& s, const std::string&, Leftovers& l) {
         if (::unlink((s + "/t.bin").c_str()) != 0) return fail("unlink");
         l.fifo = std::make_unique<FifoWatchdog>(s + "/t.bin", 10000);
         if (!l.fifo->made()) return fail("mkfifo");
         // Read and write: never waits for a reader, and keeps the FIFO
         // with a writer that sends nothing.
         l.heldWriter = ::open((s + "/t.bin").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         return l.heldWriter >= 0 ? l.watchOpens(s + "/t.bin") : fail("open FIFO");
     }},
    {"FIFO a writer waits to open", false, false,
     [](const std::string& s, const std::string&, Leftovers& l) {
         if (::unlink((s + "/t.bin").c_str()) != 0) return fail("unlink");
         l.fifo = std::make_unique<FifoWatchdog>(s + "/t.bin", 10000);
         if (!l.fifo->made()) return fail("mkfifo");
         const std::string w = l.watchOpens(s + "/t.bin");
         // The writer blocks in its open until some reader opens the FIFO.
         l.waitingWriter = std::thread([&l, p = s + "/t.bin"] {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
             if (fd >= 0) ::close(fd);
         });
         return w;
     }},
    {"device node", false, false,
     [](const std::string& s, const std::string&, Leftovers& l) {
         if (::unlink((s + "/t.bin").c_str()) != 0) return fail("unlink");
         // The null device, made in the test's own folder.
         if (::mknod((s + "/t.bin").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
             return std::string("mknod of a device is not permitted here (") +
                    std::strerror(errno) + ")";
         return l.watchOpens(s + "/t.bin");
     }},
    {"socket", false, false,
     [](const std::string& s, const std::string&, Leftovers& l) {
         if (::unlink((s + "/t.bin").c_str()) != 0) return fail("unlink");
         l.socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         const std::string p = s + "/t.bin";
         if (p.size() >= sizeof a.sun_path) return std::string("socket path too long");
         std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
         if (l.socket < 0 || ::bind(l.socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
             return fail("bind");
         return std::string();
     }},
    {"folder", false, false,
     [](const std::string& s, const std::string&, Leftovers&) {
         if (::unlink((s + "/t.bin").c_str()) != 0 || ::mkdir((s + "/t.bin").c_str(), 0755) != 0)
             return fail("mkdir");
         return std::string();
     }},
    {"another file", false, true,
     [](const std::string& s, const std::string&, Leftovers&) {
         if (!writeFile(s + "/t.new", "another file, put in its place") ||
             ::rename((s + "/t.new").c_str(), (s + "/t.bin").c_str()) != 0)
             return fail("rename");
         return std::string();
     }},
    {"folder made a link to a folder inside", true, false,
     [](const std::string& s, const std::string&, Leftovers&) {
         if (::rename((s + "/sub").c_str(), (s + "/sub.was").c_str()) != 0 ||
             ::symlink("other", (s + "/sub").c_str()) != 0)
             return fail("symlink");
         return std::string();
     }},
    {"folder made a link to a folder outside", true, false,
     [](const std::string& s, const std::string& d, Leftovers&) {
         if (::rename((s + "/sub").c_str(), (d + "/sub.was").c_str()) != 0 ||
             ::symlink((d + "/outside").c_str(), (s + "/sub").c_str()) != 0)
             return fail("symlink");
         return std::string();
     }},
    {"folder renamed", true, false,
     [](const std::string& s, const std::string&, Leftovers&) {
         if (::rename((s + "/sub").c_str(), (s + "/sub2").c_str()) != 0) return fail("rename");
         return std::string();
     }},
    {"folder removed", true, false,
     [](const std::string& s, const std::string&, Leftovers&) {
         return shellStatus("rm -rf " + quote(s + "/sub")) == 0 ? std::string() : fail("rm");
     }},
    {"file added", false, true,
     [](const std::string& s, const std::string&, Leftovers&) {
         if (!writeFile(s + "/added.txt", "added") || !writeFile(s + "/sub/added.txt", "added"))
             return fail("write");
         return std::string();
     }},
    {"root made a link to a folder inside", false, false,
     [](const std::string& s, const std::string& d, Leftovers&) {
         if (::rename(s.c_str(), (d + "/src.was").c_str()) != 0 ||
             ::symlink((d + "/src.was/other").c_str(), s.c_str()) != 0)
             return fail("symlink");
         return std::string();
     },
     true, "src.was"},
    {"root made a link to a folder outside", false, false,
     [](const std::string& s, const std::string& d, Leftovers&) {
         // Every listed name stands there too.
         if (!outsideCopy(d + "/outside") || ::rename(s.c_str(), (d + "/src.was").c_str()) != 0 ||
             ::symlink((d + "/outside").c_str(), s.c_str()) != 0)
             return fail("symlink");
         return std::string();
     },
     true, "src.was"},
    {"root renamed and replaced by another folder", false, false,
     [](const std::string& s, const std::string& d, Leftovers&) {
         if (::rename(s.c_str(), (d + "/src.was").c_str()) != 0 || !outsideCopy(s))
             return fail("rename");
         return std::string();
     },
     true, "src.was"},
};

// Whether a failure's log names the folder the listing began at.
bool namesRoot(const std::string& log) {
    for (size_t at = log.find("folder: "); at != std::string::npos;
         at = log.find("folder: ", at + 1)) {
        std::string line = log.substr(at, log.find('\n', at) - at);
        while (!line.empty() && (line.back() == '/' || line.back() == '\\' || line.back() == '\r'))
            line.pop_back();
        if (line.size() >= 4 && line.compare(line.size() - 4, 4, "/src") == 0) return true;
        if (line.size() >= 4 && line.compare(line.size() - 4, 4, "\\src") == 0) return true;
    }
    return false;
}

// The tree: src/a.txt, src/t.bin, src/sub/inner.txt and src/other/inner.txt
// (small or large), and outside/inner.txt beside src, which must never
// reach an archive.
void makeTree(const std::string& dir, size_t size) {
    runCommand("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir + "/src/sub") + " " +
               quote(dir + "/src/other") + " " + quote(dir + "/outside") + " " +
               quote(dir + "/out"));
    ASSERT_TRUE(writeFile(dir + "/src/a.txt", "a small file"));
    ASSERT_TRUE(writeFile(dir + "/src/t.bin", textData(size)));
    ASSERT_TRUE(writeFile(dir + "/src/sub/inner.txt", randomData(size, 3)));
    ASSERT_TRUE(writeFile(dir + "/src/other/inner.txt", "inside, elsewhere"));
    ASSERT_TRUE(writeFile(dir + "/outside/inner.txt", "OUTSIDE-SECRET"));
}

// Calls back before each tar member is read, with its native path.
class BeforeMember : public ProgressEvent {
public:
    explicit BeforeMember(std::function<void(const std::string&)> f) : m_f(std::move(f)) {}
    void TarEntry(const char* path, uint32_t, uint32_t, bool, bool&) override {
        std::string p = path;
        if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
        std::replace(p.begin(), p.end(), '\\', '/');
        m_f(p);
    }

private:
    std::function<void(const std::string&)> m_f;
};

std::string zipText(ClsZip2& z) {
    XString t;
    z.LastErrorText(t, false);
    return t.getUtf8();
}

// One writer. For the zip writers the change comes after AppendFiles
// listed the tree; for the tar writers, whose walk lists as it goes, right
// before t.bin is read (sub is then listed, not yet searched).
struct Writer {
    const char* name;
    const char* target; // in out/
    bool tar;
    bool needsStub;
    std::function<bool(const std::string& dir, const std::function<void()>& change,
                       std::string& log)>
        write;
    // A tar write given no callback: the change comes before it, and GNU
    // tar, run on the same tree, is the oracle.
    bool noCallback = false;
};

bool zipWriter(const std::string& dir, const std::function<void()>& change, std::string& log,
               const std::function<bool(ClsZip2&, const std::string&)>& how) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    if (!z.NewZip(xs(dir + "/unused.zip")) || !z.AppendFiles(xs(dir + "/src/*"), true, nullptr)) {
        log = zipText(z);
        return false;
    }
    change();
    const bool ok = how(z, dir + "/out");
    log = zipText(z);
    return ok;
}

bool tarWriter(const std::string& dir, const std::function<void()>& change, std::string& log,
               const std::string& target, bool (ClsTar::*write)(const XString&, ProgressEvent*),
               bool noCallback) {
    ClsTar t;
    if (!t.AddDirRoot(xs(dir + "/src"))) return false;
    if (noCallback) {
        change();
        const bool ok = (t.*write)(xs(dir + "/out/" + target), nullptr);
        StringBuffer sb;
        t.log().getText(sb);
        log = sb.getString();
        return ok;
    }
    bool changed = false;
    BeforeMember hook([&](const std::string& p) {
        if (!changed && p.size() > 6 && p.compare(p.size() - 6, 6, "/t.bin") == 0) {
            changed = true;
            change();
        }
    });
    const bool ok = (t.*write)(xs(dir + "/out/" + target), &hook);
    StringBuffer sb;
    t.log().getText(sb);
    log = sb.getString();
    return ok && changed;
}

std::vector<Writer> writers() {
    auto zipWay = [](const char* name, const char* target,
                     std::function<bool(ClsZip2&, const std::string&)> how, bool stub = false) {
        return Writer{name, target, false, stub,
                      [how](const std::string& d, const std::function<void()>& c, std::string& l) {
                          return zipWriter(d, c, l, how);
                      }};
    };
    auto tarWay = [](const char* name, const char* target,
                     bool (ClsTar::*write)(const XString&, ProgressEvent*),
                     bool noCallback = false) {
        return Writer{name,
                      target,
                      true,
                      false,
                      [target, write, noCallback](const std::string& d,
                                                  const std::function<void()>& c, std::string& l) {
                          return tarWriter(d, c, l, target, write, noCallback);
                      },
                      noCallback};
    };
    return {
        zipWay("WriteZip", "old.zip",
               [](ClsZip2& z, const std::string& out) {
                   z.put_FileName(xs(out + "/old.zip"));
                   return z.WriteZip(nullptr);
               }),
        zipWay("WriteZipAndClose", "old.zip",
               [](ClsZip2& z, const std::string& out) {
                   z.put_FileName(xs(out + "/old.zip"));
                   return z.WriteZipAndClose(nullptr);
               }),
        zipWay(
            "QuickAppend", "old.zip",
            [](ClsZip2& z, const std::string& out) { return z.QuickAppend(xs(out + "/old.zip")); }),
        zipWay(
            "WriteExe", "old.exe",
            [](ClsZip2& z, const std::string& out) {
                return z.WriteExe(xs(out + "/old.exe"), nullptr);
            },
            true),
        tarWay("WriteTar", "old.tar", &ClsTar::WriteTar),
        tarWay("WriteTarGz", "old.tgz", &ClsTar::WriteTarGz),
        tarWay("WriteTarBz2", "old.tbz", &ClsTar::WriteTarBz2),
        tarWay("WriteTar, no callback", "old.tar", &ClsTar::WriteTar, true),
        tarWay("WriteTarGz, no callback", "old.tgz", &ClsTar::WriteTarGz, true),
        tarWay("WriteTarBz2, no callback", "old.tbz", &ClsTar::WriteTarBz2, true),
    };
}

// What stood at the target before the write: a real zip (QuickAppend adds
// to it), plain bytes otherwise.
void makeOld(const std::string& dir, const Writer& w) {
    const std::string out = dir + "/out";
    if (std::string(w.target) == "old.zip") {
        ASSERT_TRUE(writeFile(dir + "/keep.txt", "kept"));
        ASSERT_EQ(
            shellStatus("cd " + quote(dir) + " && zip -q " + quote(out + "/old.zip") + " keep.txt"),
            0);
    } else {
        ASSERT_TRUE(writeFile(out + "/" + w.target, std::string("what stood here: ") + w.name));
    }
}

// Every member python3 finds, name and bytes, against the tree as it
// stands: "" when each named file's bytes are what src holds under that
// name and the listed names are all there (added ones may be too, for a
// walk that lists as it goes), else what is wrong.
std::string storedAsListed(const std::string& dir, const Writer& w,
                           const std::vector<std::string>& listed, bool walkAsItGoes,
                           const char* listedAt = "src") {
    const std::string target = dir + "/out/" + w.target;
    const std::string py =
        std::string("import sys, os, zipfile, tarfile\n") + "t = '" + target + "'\n" +
        "if t.endswith('.zip'):\n"
        "    z = zipfile.ZipFile(t)\n"
        "    m = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}\n"
        "else:\n"
        "    z = tarfile.open(t)\n"
        "    m = {i.name: z.extractfile(i).read() for i in z.getmembers() if i.isfile()}\n"
        "m.pop('keep.txt', None)\n"
        "for n, b in sorted(m.items()):\n"
        "    p = os.path.join('" +
        dir + "/" + listedAt +
        "', n)\n"
        "    ok = os.path.isfile(p) and not os.path.islink(p) and open(p, 'rb').read() == b\n"
        "    print(n, 'same' if ok else 'DIFFERS')\n";
    const std::string got = runPy(py);
    std::string want;
    std::vector<std::string> names = listed;
    if (walkAsItGoes) {
        // A walk that lists as it goes takes what is in a folder it has not
        // searched yet.
        if (testhelp::pathExists(dir + "/src/sub/added.txt")) names.push_back("sub/added.txt");
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        want += n + " same\n";
    return got == want ? "" : "stored:\n" + got + "listed:\n" + want;
}

// GNU tar's verdict (true: it succeeded) with the same change made once,
// at its first checkpoint (after its first block is written: the root is
// listed, sub not yet searched). Only for changes a shell line can make.
bool gnuTarSucceeds(const std::string& dir, const std::string& shellChange) {
    const std::string script = dir + "/change.sh";
    writeFile(script, "[ -e " + quote(dir + "/changed") + " ] && exit 0\n: > " +
                          quote(dir + "/changed") + "\ncd " + quote(dir + "/src") + " && " +
                          shellChange + "\n");
    return shellStatus("cd " + quote(dir + "/src") + " && tar -b1 --checkpoint=1 " +
                       "--checkpoint-action=exec='sh " + script + "' --sort=name -cf " +
                       quote(dir + "/gnu.tar") + " . 2>/dev/null") == 0;
}

// The regular files a tar holds, by name without "./", one a line, sorted.
std::string fileNames(const std::string& tar) {
    return runCommand("tar -tvf " + quote(tar) +
                      " | awk '$1 ~ /^-/ {print $NF}' | sed 's|^\\./||' | sort");
}

// "" when two tars hold the same regular files with the same bytes (python3's
// tarfile reads both), else what differs.
std::string sameMembers(const std::string& ours, const std::string& theirs) {
    return runPy("import tarfile\n"
                 "def files(p):\n"
                 "    t = tarfile.open(p)\n"
                 "    return {i.name.removeprefix('./'): t.extractfile(i).read()\n"
                 "            for i in t.getmembers() if i.isfile()}\n"
                 "a, b = files('" +
                 ours + "'), files('" + theirs +
                 "')\n"
                 "if a != b: print('ours', sorted(a), 'GNU tar', sorted(b))\n");
}

const char* gnuShellFor(const std::string& change) {
    if (change == "folder renamed") return "mv sub sub2";
    if (change == "folder removed") return "rm -rf sub";
    if (change == "another file") return "echo another > t.new && mv t.new t.bin";
    if (change == "file added") return "echo added > added.txt && echo added > sub/added.txt";
    if (change == "root made a link to a folder inside")
        return "cd .. && mv src src.was && ln -s src.was/other src";
    if (change == "root made a link to a folder outside")
        return "cd .. && mv src src.was && ln -s outside src";
    if (change == "root renamed and replaced by another folder")
        return "cd .. && mv src src.was && mkdir src";
    return nullptr;
}

bool haveStub() {
    DataBuffer db;
    LogNull log;
    return SfxRuntime::getRuntimeExe(db, log);
}

constexpr auto kBound = std::chrono::seconds(8);

// Keeps the named values too (the source's name is one).
class NamedLog : public testhelp::TextLog {
public:
    bool LogData(const char* name, const char* value) override {
        lines.push_back(std::string(name) + ": " + value);
        return true;
    }
};

TEST(ListedSource, EveryWriterEveryChangeBetweenListingAndRead) {
    TempDir tmp;
    const bool stub = haveStub();
    std::vector<std::string> skipped;
    const std::vector<Writer> all = writers();
    for (const Writer& w : all) {
        if (w.needsStub && !stub) {
            skipped.push_back(std::string(w.name) + ": no cross-built stub in this build");
            continue;
        }
        for (const Change& ch : kChanges) {
            for (size_t size : {size_t(9), size_t(2500001)}) {
                SCOPED_TRACE(std::string(w.name) + " / " + ch.name + " / " + std::to_string(size));
                const std::string dir = tmp.file("row");
                makeTree(dir, size);
                makeOld(dir, w);
                const std::string target = dir + "/out/" + w.target;
                const std::string before = readAll(target);
                const std::vector<std::string> listed = {"a.txt", "other/inner.txt",
                                                         "sub/inner.txt", "t.bin"};
                Leftovers left;
                std::string skip;
                std::string log;
                const auto start = std::chrono::steady_clock::now();
                const bool ok = w.write(
                    dir, [&] { skip = ch.apply(dir + "/src", dir, left); }, log);
                const auto took = std::chrono::steady_clock::now() - start;
                if (!skip.empty()) {
                    ASSERT_EQ(skip.rfind("FAILED", 0), std::string::npos) << skip;
                    skipped.push_back(std::string(ch.name) + ": " + skip);
                    continue;
                }
                EXPECT_LT(took, kBound);
                EXPECT_FALSE(left.waitedOnFifo()) << "the write waited on the FIFO";
                EXPECT_FALSE(left.nodeOpened()) << "the node put at the name was opened";
                if (w.noCallback) {
                    // Listed as the tree now stands: GNU tar, on that tree,
                    // gives the same verdict and the same files.
                    const bool gnu =
                        shellStatus("tar --sort=name -cf " + quote(dir + "/gnu.tar") + " -C " +
                                    quote(dir + "/src") + " . 2>" + quote(dir + "/gnu.err")) == 0;
                    EXPECT_EQ(ok, gnu) << log << readAll(dir + "/gnu.err");
                    if (ok && gnu) {
                        EXPECT_EQ(sameMembers(target, dir + "/gnu.tar"), "");
                    } else {
                        EXPECT_TRUE(readAll(target) == before) << "the old archive was not kept";
                    }
                    continue;
                }
                // The tar walk lists sub after the change: a link there is
                // seen as a link (not entered) and stored as what it is. It
                // holds the named folder from its start.
                const bool mayStore = ch.listedStays || (ch.ofRoot && w.tar);
                if (!mayStore || !ok) {
                    EXPECT_FALSE(ok) << log;
                    // The source named: the file, the listed folder it was
                    // in, or the folder named.
                    if (ch.ofRoot)
                        EXPECT_TRUE(namesRoot(log)) << log;
                    else
                        EXPECT_NE(log.find(ch.ofFolder ? "sub" : "t.bin"), std::string::npos)
                            << log;
                    EXPECT_TRUE(readAll(target) == before) << "the old archive was not kept";
                    EXPECT_EQ(runCommand("ls -A " + quote(dir + "/out")),
                              std::string(w.target) + "\n");
                } else {
                    EXPECT_TRUE(ok) << log;
                    if (std::string(w.target) != "old.exe") {
                        EXPECT_EQ(storedAsListed(dir, w, listed, w.tar, ch.listedAt), "");
                    }
                }
                EXPECT_EQ(runCommand("cat " + quote(target) + " | grep -c OUTSIDE-SECRET"), "0\n");
                // GNU tar, paused one block at a time, for the small rows.
                if (w.tar && size < 512) {
                    if (const char* sh = gnuShellFor(ch.name)) {
                        const std::string ours = fileNames(target);
                        makeTree(dir, size);
                        const bool gnu = gnuTarSucceeds(dir, sh);
                        if (std::string(ch.name) == "file added" || ch.ofRoot) {
                            // GNU tar warns that the folder changed as it
                            // read it (status 1) and stores what it listed:
                            // the same files as ours.
                            EXPECT_EQ(fileNames(dir + "/gnu.tar"), ours);
                        } else {
                            EXPECT_EQ(gnu, ok) << "GNU tar disagrees";
                        }
                    }
                }
            }
        }
    }
    if (!skipped.empty()) {
        std::string all_;
        for (const auto& s : skipped)
            all_ += s + "; ";
        std::cout << "[ rows skipped ] " << all_ << "\n";
    }
}

// The reads of a file entry's source before any archive is written: Extract
// (which must keep the file it would replace and leave nothing staged), the
// data, the deflated copy, and the raw deflate bytes one archive hands
// another.
TEST(ListedSource, EveryEntryReadEveryChangeBetweenListingAndRead) {
    TempDir tmp;
    struct Read {
        const char* name;
        std::function<bool(ClsZipEntry2&, const std::string& dir, LogBase& log)> run;
    };
    const Read reads[] = {
        {"Extract", [](ClsZipEntry2& e, const std::string& d,
                       LogBase&) { return e.extractOne(xs(d + "/ex"), nullptr, false); }},
        {"data",
         [](ClsZipEntry2& e, const std::string&, LogBase& log) {
             DataBuffer out;
             return e.inflateToMemory(out, nullptr, log);
         }},
        {"deflated copy",
         [](ClsZipEntry2& e, const std::string&, LogBase& log) {
             DataBuffer out;
             return e.copyCompressed(out, log);
         }},
        {"zip-to-zip copy",
         [](ClsZipEntry2& e, const std::string&, LogBase& log) {
             DataBuffer out;
             OutputDataBuffer o(&out);
             uint64_t csize = 0;
             uint32_t crc = 0;
             bool isDir = false;
             return e.compressFile(&o, csize, crc, isDir, log);
         }},
    };
    std::vector<std::string> skipped;
    for (const Read& r : reads) {
        for (const Change& ch : kChanges) {
            for (size_t size : {size_t(9), size_t(2500001)}) {
                SCOPED_TRACE(std::string(r.name) + " / " + ch.name + " / " + std::to_string(size));
                const std::string dir = tmp.file("row");
                makeTree(dir, size);
                const std::string entryName = ch.ofFolder ? "sub/inner.txt" : "t.bin";
                // What Extract would replace.
                runCommand("mkdir -p " + quote(dir + "/ex/sub"));
                ASSERT_TRUE(writeFile(dir + "/ex/" + entryName, "the file that stood here"));
                ZipDn dn;
                ClsZip2& z = *dn.zip();
                ASSERT_TRUE(z.NewZip(xs(dir + "/unused.zip")));
                ASSERT_TRUE(z.AppendFiles(xs(dir + "/src/*"), true, nullptr));
                ClsZipEntry2* e = nullptr;
                for (int i = 0; i < z.get_NumEntries(); ++i) {
                    ClsZipEntry2* c = z.entryAt(i);
                    StringBuffer n;
                    if (c != nullptr) c->getFileName(n);
                    if (c != nullptr && entryName == n.getString()) e = c;
                }
                ASSERT_NE(e, nullptr);
                Leftovers left;
                const std::string skip = ch.apply(dir + "/src", dir, left);
                if (!skip.empty()) {
                    ASSERT_EQ(skip.rfind("FAILED", 0), std::string::npos) << skip;
                    skipped.push_back(std::string(ch.name) + ": " + skip);
                    continue;
                }
                NamedLog log;
                const auto start = std::chrono::steady_clock::now();
                const bool ok = r.run(*e, dir, log);
                EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
                EXPECT_FALSE(left.waitedOnFifo()) << "the read waited on the FIFO";
                EXPECT_FALSE(left.nodeOpened()) << "the node put at the name was opened";
                std::string text;
                for (const auto& l : log.lines)
                    text += l + "\n";
                text += zipText(z);
                if (ch.listedStays) {
                    EXPECT_TRUE(ok) << text;
                    if (std::string(r.name) == "Extract") {
                        EXPECT_EQ(readAll(dir + "/ex/" + entryName),
                                  readAll(dir + "/src/" + entryName));
                    }
                    continue;
                }
                EXPECT_FALSE(ok) << text;
                EXPECT_NE(text.find(ch.ofFolder ? "sub" : "t.bin"), std::string::npos) << text;
                if (ch.ofRoot) {
                    EXPECT_TRUE(namesRoot(text)) << text;
                }
                EXPECT_EQ(readAll(dir + "/ex/" + entryName), "the file that stood here");
                // Nothing staged beside it.
                EXPECT_EQ(runCommand("cd " + quote(dir + "/ex") + " && find . | sort"),
                          ch.ofFolder ? ".\n./sub\n./sub/inner.txt\n" : ".\n./sub\n./t.bin\n");
            }
        }
    }
    if (!skipped.empty()) std::cout << "[ rows skipped ] " << skipped[0] << "\n";
}

} // namespace listed_source

namespace listed_source {

// An opened archive whose local header and central record disagree about
// its first entry, on the sizes, the method, a flag (encryption, data
// descriptor, UTF-8 name), the name, an extra field or the time; the entry
// renamed, given a comment or another method, and the archive written by
// each writer. The copy declares the entry as the central record lists it,
// and python3's zipfile, unzip and 7z test it clean with the bytes zipfile
// reads from the source; or the write fails naming the entry and leaves the
// file it would have written as it was, with nothing beside it. Whatever
// python3 cannot read from the source is never copied.
namespace disagreeing {

const std::string kScript = std::string(TS_SOURCE_DIR) + "/tests/zip/write/disagreeing_records.py";

// One archive of the fixture: its row, the entry's name and method as
// python3's zipfile lists them, and whether zipfile reads the entry whole.
struct Source {
    std::string row, entry, path;
    int method = -1;
    bool reads = false;
    bool copied = false;
    bool damaged = false; // records that may have lost an entry
};

// The fixture's archives, made in dir/src (with src/data.bin, the bytes of
// every readable entry).
std::vector<Source> makeSources(const std::string& dir) {
    std::vector<Source> sources;
    if (::mkdir((dir + "/src").c_str(), 0700) != 0) return sources;
    const std::string made =
        runCommand(std::string(kPython) + " " + quote(kScript) + " make " + quote(dir + "/src"));
    size_t from = 0;
    while (from < made.size()) {
        const size_t eol = made.find('\n', from);
        const std::string line = made.substr(from, eol - from);
        from = eol == std::string::npos ? made.size() : eol + 1;
        const size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
        if (c == std::string::npos) {
            ADD_FAILURE() << made;
            return {};
        }
        Source s;
        s.row = line.substr(0, a);
        s.entry = line.substr(a + 1, b - a - 1);
        s.method = std::stoi(line.substr(b + 1, c - b - 1));
        s.reads = line.substr(c + 1) == "reads";
        std::string file = s.row;
        std::replace(file.begin(), file.end(), ' ', '_');
        s.path = dir + "/src/" + file + ".zip";
        sources.push_back(s);
    }
    EXPECT_EQ(sources.size(), 29u) << made;
    return sources;
}

enum Edit { Rename, Comment, Method };
constexpr const char* kChangeNames[] = {"rename", "comment", "method"};
constexpr const char* kWriters[] = {"WriteZip", "WriteZipAndClose", "QuickAppend", "AppendZip"};
constexpr const char* kComment = "a comment on the copy";

// One row: the source's first entry changed and the archive written into
// dir/target.zip, which held `old`. Gives the line for the python3 check of
// the copy, or "" when the write failed as the source asks.
std::string writeRow(const Source& src, Edit change, const std::string& how, const std::string& dir,
                     const std::string& old) {
    const std::string target = dir + "/target.zip";
    EXPECT_TRUE(writeFile(target, old));
    const bool append = how == "AppendZip";
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    z.put_DecryptPassword(xs("pw"));
    bool opened;
    if (append) {
        opened = z.NewZip(xs(target)) && z.AppendZip(xs(src.path));
    } else {
        opened = z.OpenZip(xs(src.path), nullptr);
        z.put_FileName(xs(target));
    }
    ClsZipEntry2* e = opened ? z.entryAt(0) : nullptr;
    bool ok = false;
    std::string name, method;
    if (e != nullptr) {
        StringBuffer sb;
        e->getFileName(sb);
        name = sb.getString();
        // An encrypted archive is written encrypted again, and so deflated
        // unless the entry is set to stored; the archive AppendZip fills is
        // not encrypted.
        const bool forcedDeflate = !append && z.m_passwordProtect && change != Method;
        int m = e->getCompressionMethod();
        if (change == Rename) {
            name = "renamed/m.txt";
            e->setFileName(name.c_str());
        } else if (change == Comment) {
            e->setComment(kComment);
        } else {
            m = m == 8 ? 0 : 8;
            e->setDeflate(m == 8);
        }
        method = std::to_string(forcedDeflate ? 8 : m);
        if (how == "QuickAppend")
            ok = z.QuickAppend(xs(target));
        else if (how == "WriteZipAndClose")
            ok = z.WriteZipAndClose(nullptr);
        else
            ok = z.WriteZip(nullptr);
    }
    const std::string text = zipText(z);
    EXPECT_EQ(ok, src.copied) << text;
    if (!ok) {
        // Named (the entry, or the damage that may have lost one), and
        // nothing written or left beside the target.
        if (e != nullptr) {
            EXPECT_NE(text.find(src.damaged ? "records are damaged" : name.c_str()),
                      std::string::npos)
                << text;
        }
        EXPECT_EQ(readAll(target), old);
        int files = 0;
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            EXPECT_EQ(f.path().filename(), "target.zip");
            ++files;
        }
        EXPECT_EQ(files, 1);
        return "";
    }
    return src.path + "|" + src.entry + "|" + target + "|" + name + "|" +
           (change == Comment ? kComment : "") + "|" + method + "\n";
}

} // namespace disagreeing

// An opened archive whose local header and central record disagree about
// its first entry, on the sizes, the method, a flag (encryption, data
// descriptor, UTF-8 name), the name, an extra field or the time; the entry
// renamed, given a comment or another method, and the archive written by
// each writer. The copy declares the entry as the central record lists it,
// and python3's zipfile, unzip and 7z test it clean with the bytes zipfile
// reads from the source; or the write fails naming the entry and leaves the
// file it would have written as it was, with nothing beside it. Whatever
// python3 cannot read from the source is never copied. Rows run four at a
// time.
TEST(ListedSource, AnOpenedEntryWhoseRecordsDisagreeIsRefusedOrCopiedWhole) {
    using namespace disagreeing;
    TempDir tmp;
    const std::string d = tmp.path();
    std::vector<Source> sources = makeSources(d);
    ASSERT_FALSE(sources.empty());
    // The rows copied; every other row is refused. Those refused though
    // python3 reads them disagree on the sizes (which of the two the bytes
    // fit is unknown to a copy).
    const std::vector<std::string> copied = {"method local stored",
                                             "stored method local deflated",
                                             "encrypted flag local only",
                                             "traditional",
                                             "traditional flag local cleared",
                                             "descriptor flag local only",
                                             "descriptor flag central only",
                                             "descriptor flag local cleared",
                                             "descriptor flag central cleared",
                                             "utf-8 flag local only ascii name",
                                             "unicode path field local only",
                                             "zip64 field local only",
                                             "time local differs"};
    const std::vector<std::string> refusedThoughRead = {"local size raised", "central size raised"};
    auto listed = [](const std::vector<std::string>& v, const std::string& row) {
        return std::find(v.begin(), v.end(), row) != v.end();
    };
    for (Source& s : sources) {
        s.copied = listed(copied, s.row);
        // The table's verdicts against python3's own reading of the source.
        EXPECT_EQ(s.reads, s.copied || listed(refusedThoughRead, s.row)) << s.row;
    }

    // What every target held before: a small archive of its own (the
    // QuickAppend target keeps it and gains the entries).
    ASSERT_EQ(runPy("import zipfile\nwith zipfile.ZipFile('" + d +
                    "/old.zip', 'w') as z:\n    z.writestr('kept.txt', b'kept')\n"),
              "");
    const std::string old = readAll(d + "/old.zip");
    struct Row {
        const Source* src;
        Edit change;
        std::string how, label, dir, check;
    };
    std::vector<Row> rows;
    for (const Source& src : sources)
        for (Edit change : {Rename, Comment, Method})
            for (const char* how : kWriters) {
                const std::string dir = d + "/out" + std::to_string(rows.size());
                ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
                rows.push_back(Row{&src, change, how,
                                   src.row + " / " + kChangeNames[change] + " / " + how, dir, ""});
            }
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < rows.size();) {
                Row& r = rows[i];
                SCOPED_TRACE(r.label);
                r.check = writeRow(*r.src, r.change, r.how, r.dir, old);
            }
        });
    for (std::thread& w : workers)
        w.join();

    // python3 on every copy at once, then unzip and 7z on each, four at a
    // time (their output goes beside each copy).
    std::string checks, list, expected;
    for (const Row& r : rows) {
        if (r.check.empty()) continue;
        checks += r.check;
        list += r.dir + "/target.zip\n";
        expected += "ok\n";
    }
    ASSERT_FALSE(checks.empty());
    ASSERT_TRUE(writeFile(d + "/checks.txt", checks));
    ASSERT_TRUE(writeFile(d + "/copies.txt", list));
    EXPECT_EQ(runCommand(std::string(kPython) + " " + quote(kScript) + " check < " +
                         quote(d + "/checks.txt")),
              expected)
        << checks;
    EXPECT_EQ(runCommand("xargs -P 4 -I{} sh -c 'unzip -tq -P pw \"$1\" > \"$1.unzip\" 2>&1 || "
                         "echo \"unzip fails: $1\"; 7z t -ppw \"$1\" > \"$1.7z\" 2>&1 || "
                         "echo \"7z fails: $1\"' _ {} < " +
                         quote(d + "/copies.txt")),
              "");
}

// An entry set to stored or deflated in an archive written encrypted
// (WinZip AES or traditional, kept from the source or asked for) is
// encrypted as every other entry is, in the method set: 7z tests each copy
// with the password, reads the bytes back and lists the encryption and the
// method, and the bytes never stand in the clear. Rows run four at a time.
TEST(ListedSource, AnEntrySetToAMethodIsEncryptedAsTheArchiveAsks) {
    TempDir tmp;
    const std::string d = tmp.path();
    const std::string cd = "cd " + quote(d) + " && ";
    std::string data;
    for (int i = 0; i < 2000; ++i)
        data += "entry bytes that must stay secret " + std::to_string(i) + "\n";
    ASSERT_TRUE(writeFile(d + "/m.txt", data));
    ASSERT_TRUE(writeFile(d + "/b.txt", "another entry"));
    ASSERT_TRUE(writeFile(d + "/kept.txt", "kept"));
    // The target QuickAppend adds to holds an entry of its own.
    ASSERT_EQ(shellStatus(cd + "zip -q kept.zip kept.txt && zip -q plain.zip m.txt b.txt && "
                               "zip -q -P pw zc.zip m.txt b.txt && "
                               "7z a -bd -tzip -mem=AES256 -ppw aes.zip m.txt b.txt > 7z.log"),
              0);
    const std::string old = readAll(d + "/kept.zip");
    struct Row {
        std::string source, setting, how;
        int method;
        std::string dir, label;
        bool ok = false;
    };
    std::vector<Row> rows;
    for (const char* source : {"plain", "zc", "aes"})
        for (const char* setting : {"kept", "aes", "traditional"})
            for (int method : {0, 8})
                for (const char* how : {"WriteZip", "QuickAppend"}) {
                    Row r{source, setting, how, method, d + "/out" + std::to_string(rows.size()),
                          "",     false};
                    r.label =
                        r.source + " / " + r.setting + " / " + std::to_string(method) + " / " + how;
                    ASSERT_EQ(::mkdir(r.dir.c_str(), 0700), 0);
                    rows.push_back(r);
                }
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < rows.size();) {
                Row& r = rows[i];
                const std::string target = r.dir + "/target.zip";
                EXPECT_TRUE(writeFile(target, old));
                ZipDn dn;
                ClsZip2& z = *dn.zip();
                EXPECT_TRUE(dn.OpenZip(xs(d + "/" + r.source + ".zip"), nullptr)) << r.label;
                z.put_DecryptPassword(xs("pw"));
                if (r.setting != "kept") {
                    z.m_encryption = r.setting == "aes" ? 4 : 0;
                    z.m_passwordProtect = r.setting == "traditional";
                    z.put_EncryptPassword(xs("pw"));
                }
                ClsZipEntry2* e = z.findEntryByName("m.txt");
                EXPECT_NE(e, nullptr) << r.label;
                if (e == nullptr) continue;
                e->setDeflate(r.method == 8);
                z.put_FileName(xs(target));
                r.ok = r.how == "WriteZip" ? z.WriteZip(nullptr) : z.QuickAppend(xs(target));
                EXPECT_TRUE(r.ok) << r.label << "\n" << zipText(z);
            }
        });
    for (std::thread& w : workers)
        w.join();
    for (const Row& r : rows) {
        if (!r.ok) continue;
        SCOPED_TRACE(r.label);
        const std::string target = r.dir + "/target.zip";
        const std::string scheme = r.setting != "kept"   ? r.setting
                                   : r.source == "plain" ? "none"
                                                         : r.source;
        EXPECT_EQ(shellStatus("7z t -ppw " + quote(target) + " > " + quote(r.dir + "/t.log")), 0)
            << readAll(r.dir + "/t.log");
        EXPECT_TRUE(runCommand("7z x -so -ppw " + quote(target) + " m.txt 2>&1") == data);
        const std::string listing = runCommand("7z l -slt -ppw " + quote(target) + " m.txt");
        const size_t at = listing.find("Method = ");
        ASSERT_NE(at, std::string::npos) << listing;
        const std::string method = listing.substr(at, listing.find('\n', at) - at);
        EXPECT_NE(method.find(r.method == 8 ? "Deflate" : "Store"), std::string::npos) << method;
        EXPECT_EQ(method.find("AES") != std::string::npos, scheme == "aes") << method;
        EXPECT_EQ(method.find("ZipCrypto") != std::string::npos,
                  scheme == "zc" || scheme == "traditional")
            << method;
        if (scheme != "none") {
            EXPECT_EQ(readAll(target).find("must stay secret"), std::string::npos);
        }
    }
}

// The reads of such an entry go by its central record as its copies do:
// CompressionMethod is the central record's method, and the entry's own
// extraction, the archive's Unzip, the raw deflate copy handed to another
// archive and the self-extractor's payload give the bytes python3's
// zipfile reads, or fail where zipfile cannot read them.
TEST(ListedSource, AnOpenedEntryWhoseRecordsDisagreeReadsAsItsCentralRecord) {
    using namespace disagreeing;
    TempDir tmp;
    const std::string d = tmp.path();
    const std::vector<Source> sources = makeSources(d);
    ASSERT_FALSE(sources.empty());
    const std::string data = readAll(d + "/src/data.bin");
    const bool stub = haveStub();
    // Where the reads differ from zipfile's verdict: a central size above
    // what the data holds (zipfile gives the shorter data without a word)
    // is refused; a central compressed size above what the deflated data
    // takes is read (its size and CRC are whole: zipfile's own read and
    // unzip -t agree, only zipfile's testzip, reading in chunks, refuses);
    // records so damaged that the archive's Unzip and writes refuse them all.
    const std::vector<std::string> shortOfDeclared = {"central size raised"};
    const std::vector<std::string> readThoughTestzipRefuses = {"central compressed size raised"};
    const std::vector<std::string> damaged = {};
    auto listed = [](const std::vector<std::string>& v, const std::string& row) {
        return std::find(v.begin(), v.end(), row) != v.end();
    };
    int n = 0;
    for (const Source& src : sources) {
        SCOPED_TRACE(src.row);
        const bool reads = (src.reads && !listed(shortOfDeclared, src.row)) ||
                           listed(readThoughTestzipRefuses, src.row);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        z.put_DecryptPassword(xs("pw"));
        ASSERT_TRUE(z.OpenZip(xs(src.path), nullptr)) << zipText(z);
        ClsZipEntry2* e = z.entryAt(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getCompressionMethod(), src.method);
        StringBuffer name;
        e->getFileName(name);

        const std::string one = d + "/one" + std::to_string(n);
        EXPECT_EQ(e->extractOne(xs(one), nullptr, true), reads) << zipText(z);
        if (reads) {
            EXPECT_EQ(readAll(one + "/" +
                              std::string(name.getString())
                                  .substr(std::string(name.getString()).rfind('/') + 1)),
                      data);
        } else {
            EXPECT_NE(zipText(z).find(name.getString()), std::string::npos) << zipText(z);
        }

        const std::string all = d + "/all" + std::to_string(n++);
        int32_t count = 0;
        const bool unzipped = z.Unzip(xs(all), nullptr, count);
        EXPECT_EQ(unzipped, reads && !listed(damaged, src.row)) << zipText(z);
        if (reads) {
            EXPECT_EQ(readAll(all + "/" + name.getString()), data);
        }

        DataBuffer raw;
        LogNull quiet;
        const bool copiedRaw = e->copyCompressed(raw, quiet);
        EXPECT_EQ(copiedRaw, reads);
        testhelp::Bytes plain;
        if (copiedRaw) {
            ASSERT_TRUE(testhelp::rawInflate(raw.getData(), raw.getSize(), plain));
            EXPECT_EQ(std::string(plain.begin(), plain.end()), data);
        }

        // The self-extractor's payload, read back by the stub's own reader.
        if (!stub) continue;
        const std::string exe = d + "/setup" + std::to_string(n) + ".exe";
        // An encrypted archive makes an encrypted payload, which needs it.
        z.put_EncryptPassword(xs("pw"));
        const bool wrote = z.WriteExe(xs(exe), nullptr);
        EXPECT_EQ(wrote, reads && !listed(damaged, src.row)) << zipText(z);
        if (!wrote) continue;
        sfxtest::StringSource bytes(readAll(exe));
        SfxLibraryCodec codec;
        sfx::SfxReader r(bytes, codec);
        std::string err;
        ASSERT_TRUE(r.open(err)) << err;
        if (r.encrypted()) {
            ASSERT_TRUE(r.checkPassword("pw", err)) << err;
        }
        sfxtest::MemoryFs fs;
        sfx::SfxExtractor x(r, fs);
        ASSERT_TRUE(x.extractAll(err)) << err;
        EXPECT_TRUE(fs.files[name.getString()] == data) << "not the bytes zipfile reads";
    }
    if (!stub) std::cout << "[ rows skipped ] WriteExe: no cross-built stub in this build\n";
}

// A file whose size says 0 but which gives bytes when read (the kernel's
// own files) is never stored empty with success.
TEST(ListedSource, AFileThatSaysItIsEmptyButReadsBytesIsNotStoredEmpty) {
    TempDir tmp;
    const std::string d = tmp.path();
    const std::string before = "what stood here";
    ASSERT_TRUE(writeFile(d + "/old.tar", before));
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(xs(d + "/old.zip")));
    ASSERT_TRUE(writeFile(d + "/old.zip", before));
    ASSERT_TRUE(z.AppendOneFileOrDir(xs("/proc/cpuinfo"), false)) << zipText(z);
    const bool ok = z.WriteZip(nullptr);
    if (ok) {
        EXPECT_EQ(runPy("import zipfile\nz = zipfile.ZipFile('" + d +
                        "/old.zip')\nprint(z.testzip(), len(z.read('cpuinfo')) > 0)\n"),
                  "None True\n");
    } else {
        EXPECT_NE(zipText(z).find("cpuinfo"), std::string::npos) << zipText(z);
        EXPECT_EQ(readAll(d + "/old.zip"), before);
    }
}

} // namespace listed_source

namespace listed_source {

// A name the tar walk has read from its folder but not yet examined, gone
// by the time it comes to it: the write fails naming it (GNU tar says "File
// removed before we read it"), keeping what stood at the target.
TEST(ListedSource, ATarWalkFailsOnANameGoneBeforeItWasExamined) {
    TempDir tmp;
    const std::string dir = tmp.file("row");
    for (const auto& [suffix, write] :
         {std::pair{".tar", &ClsTar::WriteTar}, std::pair{".tgz", &ClsTar::WriteTarGz},
          std::pair{".tbz", &ClsTar::WriteTarBz2}}) {
        SCOPED_TRACE(suffix);
        makeTree(dir, 9);
        const std::string target = dir + "/out/old" + std::string(suffix);
        ASSERT_TRUE(writeFile(target, "what stood here"));
        ClsTar t;
        ASSERT_TRUE(t.AddDirRoot(xs(dir + "/src")));
        bool moved = false;
        BeforeMember hook([&](const std::string& p) {
            // a.txt comes first; sub is listed by name, not yet examined.
            if (!moved && p.size() > 6 && p.compare(p.size() - 6, 6, "/a.txt") == 0)
                moved = ::rename((dir + "/src/sub").c_str(), (dir + "/sub.moved").c_str()) == 0;
        });
        EXPECT_FALSE((t.*write)(xs(target), &hook));
        EXPECT_TRUE(moved);
        StringBuffer sb;
        t.log().getText(sb);
        EXPECT_NE(std::string(sb.getString()).find("name: sub"), std::string::npos)
            << sb.getString();
        EXPECT_EQ(readAll(target), "what stood here");
        EXPECT_EQ(runCommand("ls -A " + quote(dir + "/out")), "old" + std::string(suffix) + "\n");
    }
}

} // namespace listed_source

namespace listed_source {

class AfterEntry : public ZipCallback {
public:
    explicit AfterEntry(std::function<void()> f) : m_f(std::move(f)) {}
    void AfterWriteEntry(const char*, uint32_t, uint32_t, bool&) override { m_f(); }

private:
    std::function<void()> m_f;
};

// The folder named to AppendFiles swapped for a link to a folder outside
// after the first entry is written: the rest still come from the folder
// that was named (held open since the write began), never from outside.
// A file named on its own is read from the folder that held it when it was
// added: that folder replaced since (a link to a folder outside, or another
// folder) fails the write and the extract naming it, keeping what stood.
TEST(ListedSource, AFileNamedOnItsOwnIsReadOnlyFromTheFolderThatHeldIt) {
    TempDir tmp;
    const struct {
        const char* what;
        const char* shell; // run in the row's folder
    } swaps[] = {
        {"made a link to a folder outside", "mv src src.was && ln -s outside src"},
        {"renamed and replaced by another folder",
         "mv src src.was && mkdir src && echo OUTSIDE-SECRET > src/t.bin"},
    };
    for (const auto& swap : swaps) {
        for (const bool extract : {false, true}) {
            SCOPED_TRACE(std::string(swap.what) + (extract ? " / Extract" : " / WriteZip"));
            const std::string d = tmp.file("alone");
            runCommand("rm -rf " + quote(d) + " && mkdir -p " + quote(d + "/src") + " " +
                       quote(d + "/outside") + " " + quote(d + "/ex"));
            ASSERT_TRUE(writeFile(d + "/src/t.bin", "inside t.bin"));
            ASSERT_TRUE(writeFile(d + "/outside/t.bin", "OUTSIDE-SECRET"));
            ASSERT_TRUE(writeFile(d + "/ex/t.bin", "the file that stood here"));
            const std::string out = d + "/n.zip";
            ASSERT_TRUE(writeFile(out, "what stood here"));
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            ASSERT_TRUE(z.NewZip(xs(out)));
            ASSERT_TRUE(z.AppendOneFileOrDir(xs(d + "/src/t.bin"), false));
            ASSERT_EQ(runCommand("cd " + quote(d) + " && " + swap.shell + " && echo ok"), "ok\n");
            bool ok = false;
            NamedLog log;
            if (extract) {
                ClsZipEntry2* e = z.entryAt(0);
                ASSERT_NE(e, nullptr);
                ok = e->extractOne(xs(d + "/ex"), nullptr, false);
            } else {
                ok = z.WriteZip(nullptr);
            }
            std::string text;
            for (const auto& l : log.lines)
                text += l + "\n";
            text += zipText(z);
            EXPECT_FALSE(ok) << text;
            EXPECT_TRUE(namesRoot(text)) << text;
            EXPECT_EQ(readAll(out), "what stood here");
            EXPECT_EQ(runCommand("ls -A " + quote(d + "/ex")), "t.bin\n");
            EXPECT_EQ(readAll(d + "/ex/t.bin"), "the file that stood here");
        }
    }
}

TEST(ListedSource, TheNamedFolderSwappedForALinkMidWriteLeadsNothingOutside) {
    TempDir tmp;
    for (const char* how : {"WriteZip", "WriteZipAndClose"}) {
        SCOPED_TRACE(how);
        const std::string d = tmp.file(how);
        runCommand("mkdir -p " + quote(d + "/src/sub") + " " + quote(d + "/outside/sub"));
        for (const char* n : {"a.txt", "t.bin", "sub/inner.txt"}) {
            ASSERT_TRUE(writeFile(d + "/src/" + n, std::string("inside ") + n));
            ASSERT_TRUE(writeFile(d + "/outside/" + n, "OUTSIDE-SECRET"));
        }
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(xs(d + "/unused.zip")));
        ASSERT_TRUE(z.AppendFiles(xs(d + "/src/*"), true, nullptr));
        bool swapped = false;
        AfterEntry hook([&] {
            if (swapped) return;
            swapped = ::rename((d + "/src").c_str(), (d + "/src.was").c_str()) == 0 &&
                      ::symlink((d + "/outside").c_str(), (d + "/src").c_str()) == 0;
        });
        const std::string out = d + "/n.zip";
        z.put_FileName(xs(out));
        const bool ok =
            std::string(how) == "WriteZip" ? z.WriteZip(&hook) : z.WriteZipAndClose(&hook);
        ASSERT_TRUE(swapped);
        EXPECT_EQ(runCommand("grep -c OUTSIDE-SECRET " + quote(out) + " 2>/dev/null"), "0\n");
        if (!ok) continue; // refusing is allowed too
        // python3 reads the files of the named folder, and only those.
        EXPECT_EQ(runPy("import zipfile\nz = zipfile.ZipFile('" + out +
                        "')\nprint(z.testzip(), sorted((i.filename, z.read(i)) for i in "
                        "z.infolist() if not i.is_dir()))\n"),
                  "None [('a.txt', b'inside a.txt'), ('sub/inner.txt', b'inside "
                  "sub/inner.txt'), ('t.bin', b'inside t.bin')]\n");
    }
}

} // namespace listed_source

namespace listed_source {

// The folder given to AddDirRoot removed before the write: the write fails
// naming it and keeps what stood at the target (GNU tar, given a folder
// that is not there, exits with 2).
TEST(ListedSource, ATarWriteOfARootGoneSinceItWasNamedFails) {
    TempDir tmp;
    const std::string dir = tmp.path();
    ASSERT_NE(shellStatus("cd " + quote(dir) + " && tar -cf gnu.tar gone 2>/dev/null"), 0);
    for (const auto& [suffix, write] :
         {std::pair{".tar", &ClsTar::WriteTar}, std::pair{".tgz", &ClsTar::WriteTarGz},
          std::pair{".tbz", &ClsTar::WriteTarBz2}}) {
        SCOPED_TRACE(suffix);
        runCommand("rm -rf " + quote(dir + "/out") + " && mkdir -p " + quote(dir + "/src/sub") +
                   " " + quote(dir + "/out"));
        ASSERT_TRUE(writeFile(dir + "/src/a.txt", "a"));
        const std::string target = dir + "/out/old" + std::string(suffix);
        ASSERT_TRUE(writeFile(target, "what stood here"));
        ClsTar t;
        ASSERT_TRUE(t.AddDirRoot(xs(dir + "/src")));
        runCommand("rm -rf " + quote(dir + "/src"));
        EXPECT_FALSE((t.*write)(xs(target), nullptr));
        StringBuffer sb;
        t.log().getText(sb);
        EXPECT_NE(std::string(sb.getString()).find("src"), std::string::npos) << sb.getString();
        EXPECT_EQ(readAll(target), "what stood here");
        EXPECT_EQ(runCommand("ls -A " + quote(dir + "/out")), "old" + std::string(suffix) + "\n");
    }
}

} // namespace listed_source

namespace listed_source {

// Trees whose changed parts are only folders and empty files, which a tar
// writer stores without reading any data: src/a.txt, src/empty (0 bytes),
// src/other/ and src/sub/ (each holding an empty file and a folder with
// one), src/z.txt; outside/ beside src holds the same shape under names
// that must never reach an archive.
void makeEmptyShapedTree(const std::string& dir) {
    runCommand("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir + "/out"));
    for (const char* folder : {"src/other/deep", "src/sub/deep", "outside/OUTSIDE-deep"})
        runCommand("mkdir -p " + quote(dir + "/" + folder));
    for (const char* empty : {"src/empty", "src/other/e", "src/other/deep/e", "src/sub/e",
                              "src/sub/deep/e", "outside/OUTSIDE-e", "outside/OUTSIDE-deep/e"})
        ASSERT_TRUE(writeFile(dir + "/" + empty, ""));
    ASSERT_TRUE(writeFile(dir + "/src/a.txt", "a"));
    ASSERT_TRUE(writeFile(dir + "/src/z.txt", "z"));
}

// Every tar writer against a folder or an empty file replaced after the
// walk listed it: at its own member, or (for the folder) once its member
// is stored but before it is searched. Each row fails naming it, keeps the
// old archive and leaves nothing staged, with no outside name stored; the
// unchanged tree is stored whole. GNU tar, given the same change during
// its run, fails on the same rows (and stores no outside name either).
TEST(ListedSource, TarWritersRefuseAFolderOrEmptyFileReplacedAfterListing) {
    TempDir tmp;
    const struct {
        const char* name;
        const char* atMember; // the change comes as this member is handed
        const char* shell;    // run in src; $OUT is the folder outside
        const char* named;    // what the failure must name ("" = no change)
    } rows[] = {
        {"folder made a link outside, at its member", "sub",
         "mv sub ../sub.was && ln -s \"$OUT\" sub", "sub"},
        {"folder made a link outside, before its search", "z.txt",
         "mv sub ../sub.was && ln -s \"$OUT\" sub", "sub"},
        {"folder made a link inside, at its member", "sub", "mv sub ../sub.was && ln -s other sub",
         "sub"},
        {"folder made a link inside, before its search", "z.txt",
         "mv sub ../sub.was && ln -s other sub", "sub"},
        {"empty file made a link outside", "empty", "rm empty && ln -s \"$OUT/OUTSIDE-e\" empty",
         "empty"},
        {"empty file made a FIFO", "empty", "rm empty && mkfifo empty", "empty"},
        {"empty file made a folder", "empty", "rm empty && mkdir empty", "empty"},
        {"a folder with only empty files, unchanged", "", "", ""},
    };
    const std::string dir = tmp.file("row");
    const std::string out = dir + "/outside";
    for (const auto& [suffix, write] :
         {std::pair{".tar", &ClsTar::WriteTar}, std::pair{".tgz", &ClsTar::WriteTarGz},
          std::pair{".tbz", &ClsTar::WriteTarBz2}}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(suffix) + " / " + row.name);
            makeEmptyShapedTree(dir);
            const std::string target = dir + "/out/old" + std::string(suffix);
            ASSERT_TRUE(writeFile(target, "what stood here"));
            const std::string change = std::string("OUT=") + quote(out) + "; " + row.shell;
            ClsTar t;
            ASSERT_TRUE(t.AddDirRoot(xs(dir + "/src")));
            bool changed = false;
            BeforeMember hook([&](const std::string& p) {
                const std::string end = std::string("/src/") + row.atMember;
                if (changed || *row.atMember == '\0' || p.size() < end.size() ||
                    p.compare(p.size() - end.size(), end.size(), end) != 0)
                    return;
                changed = true;
                ASSERT_EQ(shellStatus("cd " + quote(dir + "/src") + " && " + change), 0);
            });
            const bool ok = (t.*write)(xs(target), &hook);
            StringBuffer sb;
            t.log().getText(sb);
            const std::string log = sb.getString();
            if (*row.named != '\0') {
                ASSERT_TRUE(changed);
                EXPECT_FALSE(ok) << log;
                EXPECT_NE(log.find(std::string("src\\") + row.named), std::string::npos) << log;
                EXPECT_EQ(readAll(target), "what stood here");
                EXPECT_EQ(runCommand("ls -A " + quote(dir + "/out")),
                          "old" + std::string(suffix) + "\n");
            } else {
                EXPECT_TRUE(ok) << log;
                // Every name of the tree, as GNU tar lists the same tree.
                ASSERT_EQ(shellStatus("tar -cf " + quote(dir + "/whole.tar") + " -C " +
                                      quote(dir + "/src") + " ."),
                          0);
                const std::string names = " | sed 's|^\\./||; s|/$||' | grep -v '^\\.\\?$' | sort";
                EXPECT_EQ(runCommand("tar -tf " + quote(target) + names),
                          runCommand("tar -tf " + quote(dir + "/whole.tar") + names));
            }
            EXPECT_EQ(runCommand("tar -tvf " + quote(target) + " 2>&1 | grep -c OUTSIDE"), "0\n");
            if (std::string(suffix) != ".tar") continue;
            // GNU tar with the same change, made before it reaches src's
            // members.
            makeEmptyShapedTree(dir);
            const bool gnu = gnuTarSucceeds(dir, *row.shell != '\0' ? change : std::string(":"));
            EXPECT_EQ(gnu, ok) << "GNU tar disagrees";
            // (A link it stores names its target; no member comes from there.)
            EXPECT_EQ(runCommand("tar -tf " + quote(dir + "/gnu.tar") + " | grep -c OUTSIDE"),
                      "0\n");
        }
    }
}

} // namespace listed_source

namespace listed_source {

// What a zip stores or reports of an added source (its time, size, mode)
// comes from the node that was listed, never from whatever the full path
// leads to once a folder on the way, or the folder itself, became a link
// to a folder outside with other times, modes and sizes.
TEST(ListedSource, ZipTimesSizesAndModesComeOnlyFromTheListedNode) {
    TempDir tmp;
    const std::string d = tmp.path();
    auto tree = [&] {
        runCommand("rm -rf " + quote(d + "/src") + " " + quote(d + "/outside") + " " +
                   quote(d + "/was") + " && mkdir -p " + quote(d + "/src/d") + " " +
                   quote(d + "/src/empty-dir") + " " + quote(d + "/outside/d") + " " +
                   quote(d + "/outside/empty-dir") + " " + quote(d + "/was"));
        ASSERT_TRUE(writeFile(d + "/src/d/f.txt", "inside"));
        ASSERT_TRUE(writeFile(d + "/outside/d/f.txt", "OUTSIDE-SECRET, longer"));
        // The outside folder's own mode and times, so a copy of them shows.
        runCommand("chmod 700 " + quote(d + "/outside/empty-dir") + " && touch -d 2001-02-03 " +
                   quote(d + "/outside/d/f.txt") + " " + quote(d + "/outside/empty-dir"));
    };
    auto swap = [&](const char* name) {
        ASSERT_EQ(::rename((d + "/src/" + name).c_str(), (d + "/was/" + name).c_str()), 0);
        ASSERT_EQ(::symlink((d + "/outside/" + name).c_str(), (d + "/src/" + name).c_str()), 0);
    };
    {
        SCOPED_TRACE("an entry's size and time after a folder on its way became a link");
        tree();
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(xs(d + "/unused.zip")));
        ASSERT_TRUE(z.AppendFiles(xs(d + "/src/*"), true, nullptr));
        swap("d");
        ClsZipEntry2* e = z.findEntryByName("d/f.txt");
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->getUncompressedSize(), 22u);
        SysTimeRec t;
        e->getFileDateTime(t);
        EXPECT_NE(t.m_year, 2001);
    }
    for (const char* how : {"WriteZip", "WriteZipAndClose", "QuickAppend", "WriteExe"}) {
        SCOPED_TRACE(std::string("a listed empty folder made a link, then ") + how);
        const bool exe = std::string(how) == "WriteExe";
        if (exe && !haveStub()) continue;
        tree();
        const std::string target = d + (exe ? "/old.exe" : "/old.zip");
        ASSERT_EQ(shellStatus("rm -f " + quote(target) + " && cd " + quote(d + "/src") +
                              " && zip -q " + quote(target) + " d/f.txt"),
                  0);
        const std::string before = readAll(target);
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        ASSERT_TRUE(z.NewZip(xs(d + "/unused.zip")));
        ASSERT_TRUE(z.AppendFiles(xs(d + "/src/*"), true, nullptr)) << zipText(z);
        swap("empty-dir");
        z.put_FileName(xs(target));
        const std::string h = how;
        const bool ok = h == "WriteZip"           ? z.WriteZip(nullptr)
                        : h == "WriteZipAndClose" ? z.WriteZipAndClose(nullptr)
                        : exe                     ? z.WriteExe(xs(target), nullptr)
                                                  : z.QuickAppend(xs(target));
        EXPECT_FALSE(ok);
        EXPECT_NE(zipText(z).find("empty-dir"), std::string::npos) << zipText(z);
        EXPECT_EQ(readAll(target), before);
        // python3 still reads the old archive, unchanged.
        EXPECT_EQ(runPy("import zipfile\nprint(zipfile.ZipFile('" + target + "').namelist())\n"),
                  "['d/f.txt']\n");
    }
}

} // namespace listed_source

namespace listed_source {

// The self-extractor stores a folder's time as it stores a file's: the
// listed node's UTC time, as python3's os.stat gives it, in every zone and
// in the hour a zone repeats when its clocks go back.
TEST(ListedSource, AnExeStoresAFolderTimeAsItStoresAFileTime) {
    if (!haveStub()) GTEST_SKIP() << "no cross-built stub in this build";
    TempDir tmp;
    const std::string d = tmp.path();
    runCommand("mkdir -p " + quote(d + "/src/fold"));
    ASSERT_TRUE(writeFile(d + "/src/f.txt", "timed"));
    for (const char* when : {"2026-10-25 00:30:00 UTC", "2026-10-25 01:30:00 UTC",
                             "2020-06-01 12:00:00 UTC", "1960-01-01 00:00:00 UTC"}) {
        ASSERT_EQ(shellStatus("touch -d '" + std::string(when) + "' " + quote(d + "/src/f.txt") +
                              " " + quote(d + "/src/fold")),
                  0);
        const std::string filetime =
            runPy("import os\nprint(os.stat('" + d + "/src/fold').st_mtime_ns // 100 + " +
                  "116444736000000000)\n");
        for (const char* zone : {"Europe/Berlin", "Asia/Tokyo", "America/New_York", "UTC"}) {
            SCOPED_TRACE(std::string(when) + " / " + zone);
            testhelp::TimeZoneScope tz(zone);
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            const std::string exe = d + "/o.exe";
            runCommand("rm -f " + quote(exe));
            ASSERT_TRUE(z.NewZip(xs(d + "/unused.zip")));
            ASSERT_TRUE(z.AppendFiles(xs(d + "/src/*"), true, nullptr)) << zipText(z);
            ASSERT_TRUE(z.WriteExe(xs(exe), nullptr)) << zipText(z);
            const std::string p = readAll(exe);
            StringSource src(p);
            SfxLibraryCodec codec;
            sfx::SfxReader r(src, codec);
            std::string err;
            ASSERT_TRUE(r.open(err)) << err;
            std::map<std::string, std::string> times;
            for (const RecordLayout& rec : payloadRecords(p, r.payloadOffset(), false)) {
                if (rec.type == sfx::kRecordEnd) break;
                uint64_t t = 0;
                for (int k = 7; k >= 0; --k)
                    t = t << 8 | uint8_t(p[rec.timeAt + k]);
                times[p.substr(rec.nameAt, rec.nameLength)] = std::to_string(t) + "\n";
            }
            ASSERT_EQ(times.count("f.txt"), 1u);
            EXPECT_EQ(times["f.txt"], filetime);
            const std::string fold = times.count("fold") ? "fold" : "fold/";
            EXPECT_EQ(times[fold], filetime);
        }
    }
}

// A file's time is stored as its local time, shifted from UTC once, the
// time Info-ZIP's zip stores for the same file in the same zone; one before
// the DOS range is stored as 1980-01-01 as Info-ZIP does, one past it as the
// range's last moment (Info-ZIP wraps those, so it is no oracle there).
TEST(ListedSource, AFileTimeIsStoredAsInfoZipStoresIt) {
    TempDir tmp;
    const std::string d = tmp.path();
    runCommand("mkdir -p " + quote(d + "/src"));
    ASSERT_TRUE(writeFile(d + "/src/f.txt", "timed"));
    const std::string when = "import zipfile\nprint(zipfile.ZipFile('%s').getinfo("
                             "'f.txt').date_time)\n";
    auto timeIn = [&](const std::string& zip) {
        std::string py = when;
        py.replace(py.find("%s"), 2, zip);
        return runPy(py);
    };
    for (const char* fileTime : {"2020-06-01 12:00:00", "1960-05-01 00:00:00",
                                 "1979-12-31 20:00:00", "2200-01-01 00:00:00"}) {
        ASSERT_EQ(
            shellStatus("touch -d '" + std::string(fileTime) + " UTC' " + quote(d + "/src/f.txt")),
            0);
        const bool late = std::string(fileTime) > "2108";
        for (const char* zone : {"Asia/Tokyo", "America/New_York", "UTC"}) {
            SCOPED_TRACE(std::string(fileTime) + " " + zone);
            testhelp::TimeZoneScope tz(zone);
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            const std::string ours = d + "/ours.zip", peer = d + "/peer.zip";
            runCommand("rm -f " + quote(ours) + " " + quote(peer));
            ASSERT_TRUE(z.NewZip(xs(ours)));
            ASSERT_TRUE(z.AppendFiles(xs(d + "/src/*"), true, nullptr)) << zipText(z);
            ASSERT_TRUE(z.WriteZip(nullptr)) << zipText(z);
            if (late) {
                EXPECT_EQ(timeIn(ours), "(2107, 12, 31, 23, 59, 58)\n");
                continue;
            }
            ASSERT_EQ(shellStatus("cd " + quote(d + "/src") + " && TZ=" + zone + " zip -q " +
                                  quote(peer) + " f.txt"),
                      0);
            EXPECT_EQ(timeIn(ours), timeIn(peer));
        }
    }
}

} // namespace listed_source

namespace listed_source {

// Another process that holds an exclusive flock on a file until it goes;
// with truncate it empties the file under the lock, as a rewrite begins.
class LockHolder {
public:
    explicit LockHolder(const std::string& path, bool truncate = false) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), (truncate ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            const char ok =
                (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && (!truncate || ::ftruncate(fd, 0) == 0))
                    ? 'y'
                    : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char c = 0;
        // The child answers once it holds the lock (or EOF if it died).
        m_held = m_pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (m_release >= 0) ::close(m_release);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    bool held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

// Lists src/ (holding a.txt and name), then has another process lock name
// and empty it, as a rewrite begins, before the write or extract reads it.
void lockedRewriteFails(const std::string& dir, const char* name, const char* bytes) {
    for (const Writer& w : writers()) {
        // Given no callback, a tar walk lists the file after the holder
        // emptied it: nothing changed between its listing and its read.
        if ((w.needsStub && !haveStub()) || w.noCallback) continue;
        SCOPED_TRACE(std::string(name) + " / " + w.name);
        runCommand("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir + "/src") + " " +
                   quote(dir + "/out"));
        ASSERT_TRUE(writeFile(dir + "/src/a.txt", "a"));
        ASSERT_TRUE(writeFile(dir + "/src/" + name, bytes));
        makeOld(dir, w);
        const std::string old = readAll(dir + "/out/" + w.target);
        std::unique_ptr<LockHolder> holder;
        std::string log;
        const bool ok = w.write(
            dir, [&] { holder = std::make_unique<LockHolder>(dir + "/src/" + name, true); }, log);
        ASSERT_TRUE(holder && holder->held());
        holder.reset();
        EXPECT_FALSE(ok) << log;
        EXPECT_NE(log.find(name), std::string::npos) << log;
        EXPECT_EQ(readAll(dir + "/out/" + w.target), old);
    }
    // An entry added from the file and extracted while the holder rewrites it.
    ASSERT_TRUE(writeFile(dir + "/src/" + name, bytes));
    runCommand("rm -rf " + quote(dir + "/ex") + " && mkdir " + quote(dir + "/ex"));
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    ASSERT_TRUE(z.NewZip(xs(dir + "/unused.zip")));
    ASSERT_TRUE(z.AppendFiles(xs(dir + "/src/*"), true, nullptr));
    bool ok;
    {
        LockHolder holder(dir + "/src/" + name, true);
        ASSERT_TRUE(holder.held());
        ok = z.Extract(xs(dir + "/ex"), nullptr);
    }
    const std::string log = zipText(z);
    EXPECT_FALSE(ok) << log;
    EXPECT_NE(log.find(name), std::string::npos) << log;
    const std::string out = dir + "/ex/" + name;
    EXPECT_FALSE(::access(out.c_str(), F_OK) == 0 && readAll(out).empty()) << "stored empty";
}

// A file another process holds with an exclusive flock (a daemon's lock or
// pid file in the tree). An empty one has no bytes to guard and is stored
// by every writer, as GNU tar and Info-ZIP store it. One with bytes meets
// the file layer's share-mode rule (an exclusive holder keeps readers out),
// so the write fails naming it and keeps what stood at the target. A file
// listed with bytes that its holder empties to rewrite it is no empty file:
// every writer, and an extract of the added entry, fails naming it.
TEST(ListedSource, AFileAnotherProcessHoldsLockedIsStoredWhenEmpty) {
    TempDir tmp;
    const std::string dir = tmp.file("lk");
    const struct {
        const char* name;
        const char* bytes;
        bool rewrite; // locked and emptied after the listing
    } files[] = {
        {"app.lock", "", false}, {"app.pid", "1234\n", false}, {"t.bin", "ORIGINAL-CONTENT", true}};
    for (const auto& f : files) {
        if (f.rewrite) {
            lockedRewriteFails(dir, f.name, f.bytes);
            continue;
        }
        runCommand("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir + "/src") + " " +
                   quote(dir + "/out"));
        ASSERT_TRUE(writeFile(dir + "/src/a.txt", "a"));
        ASSERT_TRUE(writeFile(dir + "/src/" + f.name, f.bytes));
        LockHolder holder(dir + "/src/" + f.name);
        ASSERT_TRUE(holder.held());
        const bool empty = *f.bytes == '\0';
        const bool gnu = shellStatus("tar -cf " + quote(dir + "/gnu.tar") + " -C " +
                                     quote(dir + "/src") + " . 2>/dev/null") == 0;
        const bool infoZip = shellStatus("cd " + quote(dir + "/src") + " && zip -qr " +
                                         quote(dir + "/iz.zip") + " .") == 0;
        for (const Writer& w : writers()) {
            if (w.needsStub && !haveStub()) continue;
            SCOPED_TRACE(std::string(f.name) + " / " + w.name);
            runCommand("rm -rf " + quote(dir + "/out") + " && mkdir " + quote(dir + "/out"));
            makeOld(dir, w);
            const std::string old = readAll(dir + "/out/" + w.target);
            std::string log;
            bool ok;
            if (w.tar) {
                ClsTar t;
                ASSERT_TRUE(t.AddDirRoot(xs(dir + "/src")));
                ok = (t.*(w.target == std::string("old.tar") ? &ClsTar::WriteTar
                          : w.target == std::string("old.tgz")
                              ? &ClsTar::WriteTarGz
                              : &ClsTar::WriteTarBz2))(xs(dir + "/out/" + w.target), nullptr);
                StringBuffer sb;
                t.log().getText(sb);
                log = sb.getString();
            } else {
                ok = w.write(
                    dir, [] {}, log);
            }
            if (empty) {
                EXPECT_EQ(ok, gnu) << log;
                EXPECT_EQ(ok, infoZip) << log;
                if (std::string(w.target) != "old.exe") {
                    EXPECT_EQ(storedAsListed(dir, w, {"a.txt", f.name}, false), "");
                }
            } else {
                EXPECT_FALSE(ok) << log;
                EXPECT_NE(log.find(f.name), std::string::npos) << log;
                EXPECT_EQ(readAll(dir + "/out/" + w.target), old);
            }
        }
    }
}

} // namespace listed_source
