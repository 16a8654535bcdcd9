/*
 * Runs the Windows-style file calls on real files, folders, links and FIFOs in a temporary folder,
 * and compares what they report with plain POSIX calls or known values. Many tests go through
 * openFile, which pairs the handle with the last error of that same open, because success and
 * failure both leave a meaningful code. Handles have to be closed inside the test, since an open
 * one keeps its share mode in force against later opens of the file. The umask and TMPDIR tests
 * change state of the whole process and restore it.
 */
#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/OsTestHelpers.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::platform;
using tessaro::testhelp::TempDir;

namespace {

// Windows form of a native path.
std::string win(std::string s) {
    // The string was passed by value, so the separators are changed in the local copy and the
    // caller's path stays native.
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

mode_t modeOf(const std::string& p) {
    // Zeroed first, so a failed stat gives mode 0 and not leftover stack bytes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
    // regular file of mode 0644 compares equal to 0644.
    return st.st_mode & 07777;
}

// Holds the handle without owning it: nothing is closed when it goes out of scope or is assigned
// over, so the test must close a valid one first, exactly once.
struct Opened {
    FileHandle h;
    uint32_t error;
};

Opened openFile(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition,
                uint32_t flags = kFileAttributeNormal) {
    FileHandle h = createFile(path.c_str(), access, share, disposition, flags);
    // The last error is read straight after the open, before another call on this thread can
    // replace it.
    return {h, getLastError()};
}

} // namespace

TEST(PlatformFiles, NativePathDropsLongPrefixesAndTurnsSeparators) {
    // The long prefix is dropped, UNC after it turns into the two leading slashes of a network
    // path, and the remaining backslashes become slashes. So \\?\UNC\server\share\f.txt gives
    // //server/share/f.txt, while a path that is already native passes through unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\\\\?\\C:\\x\\y.txt", "C:/x/y.txt"},
        {"\\\\?\\UNC\\server\\share\\f.txt", "//server/share/f.txt"},
        {"\\\\?\\\\tmp\\a", "/tmp/a"},
        {"dir\\sub/f.txt", "dir/sub/f.txt"},
        {"/already/native", "/already/native"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nativePath(c.in), c.out) << c.in;
    EXPECT_EQ(nativePath(nullptr), "");
}

TEST(PlatformFiles, FullPathNameResolvesAsText) {
    std::string cwd;
    ASSERT_TRUE(getCurrentDirectory(cwd));
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(cwd, win(buf));

    // Relative names are joined to the current directory, then dots, parent steps and doubled
    // separators are folded in the text, so none of these folders has to exist. A parent step
    // cannot climb above the root: \tmp\..\..\etc\hosts ends as \etc\hosts, and for a network path
    // the server name stays. A trailing separator is kept and leaves the file part empty.
    struct Case {
        std::string in, out, filePart;
    } cases[] = {
        {"a.txt", cwd + "\\a.txt", "a.txt"},
        {"sub/../b.txt", cwd + "\\b.txt", "b.txt"},
        {".\\x\\.\\y\\", cwd + "\\x\\y\\", ""},
        {"\\tmp\\..\\..\\etc\\hosts", "\\etc\\hosts", "hosts"},
        {"/tmp//a///b", "\\tmp\\a\\b", "b"},
        {"\\\\server\\share\\..\\..\\f.txt", "\\\\server\\f.txt", "f.txt"},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\x", "x"},
        {"/", "\\", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        // The file part comes back as an offset into out. For \tmp\a\b it is 7, so substr gives b;
        // for a path ending in a separator it equals the length, and substr gives an empty string.
        size_t part = 0;
        ASSERT_TRUE(getFullPathName(c.in.c_str(), out, &part)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(out.substr(part), c.filePart) << c.in;
    }
    std::string out;
    // An empty path is an error; it does not stand for the current directory.
    EXPECT_FALSE(getFullPathName("", out, nullptr));
}

TEST(PlatformFiles, DispositionsAndMissingPathErrors) {
    TempDir dir;
    const std::string f = dir.file("d.bin");

    // Here only the file is missing, while the next open lacks the folder too. POSIX reports
    // ENOENT for both, so the two Windows codes can only come from a further look at the parent
    // folder.
    Opened o = openFile(f, kGenericRead, kFileShareRead, kOpenExisting);
    EXPECT_EQ(o.h, kInvalidFileHandle);
    EXPECT_EQ(o.error, kErrorFileNotFound);
    o = openFile(dir.file("nodir/d.bin"), kGenericWrite, 0, kCreateAlways);
    EXPECT_EQ(o.error, kErrorPathNotFound);
    EXPECT_EQ(getFileAttributes(dir.file("nodir/x").c_str()), kInvalidFileAttributes);
    EXPECT_EQ(getLastError(), kErrorPathNotFound);

    // CREATE_NEW once, then "file exists".
    o = openFile(f, kGenericWrite, 0, kCreateNew);
    ASSERT_NE(o.h, kInvalidFileHandle);
    // These 11 bytes are what the size check after OPEN_ALWAYS finds, and what CREATE_ALWAYS later
    // has to remove.
    EXPECT_TRUE(writeFile(o.h, "hello world", 11, nullptr));
    EXPECT_TRUE(closeHandle(o.h));
    o = openFile(f, kGenericWrite, 0, kCreateNew);
    EXPECT_EQ(o.h, kInvalidFileHandle);
    // A refused CREATE_NEW reports kErrorFileExists, a different code from the kErrorAlreadyExists
    // that accompanies a successful open of an existing file.
    EXPECT_EQ(o.error, kErrorFileExists);

    // OPEN_ALWAYS keeps the content and reports that the file was there.
    o = openFile(f, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite, kOpenAlways);
    // Success is judged by the handle and not by the last error, which is nonzero here although
    // the open worked.
    ASSERT_NE(o.h, kInvalidFileHandle);
    EXPECT_EQ(o.error, kErrorAlreadyExists);
    int64_t size = 0;
    EXPECT_TRUE(getFileSizeEx(o.h, &size));
    EXPECT_EQ(size, 11);
    EXPECT_TRUE(closeHandle(o.h));

    // CREATE_ALWAYS truncates; on a new file the last error is 0.
    o = openFile(f, kGenericWrite, 0, kCreateAlways);
    ASSERT_NE(o.h, kInvalidFileHandle);
    EXPECT_EQ(o.error, kErrorAlreadyExists);
    EXPECT_TRUE(closeHandle(o.h));
    EXPECT_EQ(testhelp::readAll(f), "");
    o = openFile(dir.file("new.bin"), kGenericWrite, 0, kCreateAlways);
    ASSERT_NE(o.h, kInvalidFileHandle);
    // The open has to set 0 itself. If it left the last error alone on success, the
    // kErrorAlreadyExists of an earlier open could be taken for news about this file.
    EXPECT_EQ(o.error, kErrorSuccess);
    EXPECT_TRUE(closeHandle(o.h));

    EXPECT_TRUE(deleteFile(f.c_str()));
    EXPECT_FALSE(deleteFile(f.c_str()));
    EXPECT_EQ(getLastError(), kErrorFileNotFound);
    // A folder is not removed by deleteFile, and the refusal is reported as access denied.
    EXPECT_FALSE(deleteFile(dir.path().c_str()));
    EXPECT_EQ(getLastError(), kErrorAccessDenied);
}

TEST(PlatformFiles, ShareModesConflictLikeWindows) {
    TempDir dir;
    const std::string f = dir.file("s.txt");
    ASSERT_TRUE(testhelp::writeAll(f, "keep me"));
    const uint32_t rw = kFileShareRead | kFileShareWrite;

    // Share mode 0 lets nobody else in, so the opens below fail whatever access and sharing they
    // ask for.
    Opened excl = openFile(f, kGenericRead | kGenericWrite, 0, kOpenExisting);
    ASSERT_NE(excl.h, kInvalidFileHandle);
    // Any second open meets the exclusive holder, and CREATE_ALWAYS must not
    // have cut the file before noticing.
    Opened second = openFile(f, kGenericRead, rw, kOpenExisting);
    EXPECT_EQ(second.h, kInvalidFileHandle);
    EXPECT_EQ(second.error, kErrorSharingViolation);
    second = openFile(f, kGenericWrite, 0, kCreateAlways);
    EXPECT_EQ(second.error, kErrorSharingViolation);
    EXPECT_EQ(testhelp::readAll(f), "keep me");
    EXPECT_TRUE(closeHandle(excl.h));

    // Shared opens coexist; an exclusive one then waits its turn.
    Opened a = openFile(f, kGenericRead, rw, kOpenExisting);
    // This open shares reading only, which is enough because the first holder asked for nothing
    // but reading.
    Opened b = openFile(f, kGenericRead, kFileShareRead, kOpenExisting);
    ASSERT_NE(a.h, kInvalidFileHandle);
    ASSERT_NE(b.h, kInvalidFileHandle);
    // The conflicting open does not block: it returns a sharing violation at once. The same
    // request succeeds below after both readers have closed, which shows that closing releases the
    // share mode.
    EXPECT_EQ(openFile(f, kGenericWrite, 0, kOpenExisting).error, kErrorSharingViolation);
    EXPECT_TRUE(closeHandle(a.h));
    EXPECT_TRUE(closeHandle(b.h));
    Opened c = openFile(f, kGenericWrite, 0, kOpenExisting);
    EXPECT_NE(c.h, kInvalidFileHandle);
    EXPECT_TRUE(closeHandle(c.h));
}

// A directory opens only for reading with backup semantics, whatever the
// disposition; readers and writers that get it are told access is denied.
TEST(PlatformFiles, DirectoriesOpenOnlyForBackupReads) {
    TempDir dir;
    struct Case {
        uint32_t access;
        uint32_t disposition;
        uint32_t flags;
        bool opens;
    } cases[] = {
        {kGenericRead, kOpenExisting, kFileFlagBackupSemantics, true},
        {kGenericRead, kOpenExisting, kFileAttributeNormal, false},
        {kGenericRead, kOpenAlways, kFileAttributeNormal, false},
        {kGenericWrite, kOpenExisting, kFileFlagBackupSemantics, false},
        {kGenericRead | kGenericWrite, kOpenAlways, kFileFlagBackupSemantics, false},
        {kGenericWrite, kCreateAlways, kFileAttributeNormal, false},
    };
    for (const Case& c : cases) {
        Opened o = openFile(dir.path(), c.access, kFileShareRead, c.disposition, c.flags);
        // The loop variable refers into the table, so subtracting the table's start gives the row
        // number for the message; a copy of the row would break that. Only row 0, reading an
        // existing folder with backup semantics, is expected to yield a handle.
        EXPECT_EQ(o.h != kInvalidFileHandle, c.opens) << &c - cases;
        if (o.h != kInvalidFileHandle) {
            EXPECT_TRUE(closeHandle(o.h));
        } else {
            EXPECT_EQ(o.error, kErrorAccessDenied) << &c - cases;
        }
    }
}

// A FIFO at a path is never waited on, and is what it is: a read opens at
// once and, with no writer, finds the end; a write with no reader fails at
// once (no process at the other end), and with a reader it opens for
// writing only, whatever was asked, and the reader gets the bytes. Nothing
// is truncated, created or replaced.
TEST(PlatformFiles, AFifoIsAStreamThatNeverWaits) {
    TempDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const struct {
        uint32_t access, disposition;
    } cases[] = {
        {kGenericRead, kOpenExisting},
        {kGenericWrite, kOpenExisting},
        {kGenericWrite, kOpenAlways},
        {kGenericWrite, kCreateAlways},
        {kGenericWrite, kTruncateExisting},
        {kGenericRead | kGenericWrite, kOpenExisting},
        {kGenericRead | kGenericWrite, kOpenAlways},
    };
    // Rows that write expect opposite results in the two rounds, while the read row expects the
    // end of the stream in both, as a second reader is not a writer.
    for (const bool withReader : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(&c - cases) + (withReader ? " with a reader" : ""));
            const bool writes = (c.access & kGenericWrite) != 0;
            // The reader registers without waiting, before the open.
            const int reader =
                withReader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            // The open runs on its own thread so that a blocking open shows up as a failure after
            // 20 seconds. openFile also reads the last error on that thread, which matters because
            // the value is kept per thread.
            auto opening = std::async(std::launch::async, [&] {
                return openFile(fifo, c.access, kFileShareRead, c.disposition);
            });
            bool waited = false;
            if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // Let the waiting open go, so that the test ends.
                waited = true;
                // On Linux, opening a FIFO for reading and writing supplies both ends without
                // blocking, so it releases a waiting reader as well as a waiting writer. Without
                // it, the get below would never return.
                const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            const Opened o = opening.get();
            EXPECT_FALSE(waited) << "the open waited on the FIFO";
            if (writes && !withReader) {
                EXPECT_EQ(o.h, kInvalidFileHandle);
                EXPECT_EQ(o.error, kErrorPipeNotConnected);
            } else {
                ASSERT_NE(o.h, kInvalidFileHandle) << o.error;
                char buf[8];
                // Starts at 99 so that the 0 expected after the read must have been stored by
                // readFile.
                uint32_t n = 99;
                if (writes) {
                    uint32_t written = 0;
                    EXPECT_TRUE(writeFile(o.h, "bytes", 5, &written));
                    // The bytes are already in the pipe when this runs, and the reader's
                    // descriptor is nonblocking, so a lost write gives -1 here and not a hang.
                    EXPECT_EQ(::read(reader, buf, sizeof buf), 5);
                } else {
                    // No writer: the end, at once.
                    EXPECT_TRUE(readFile(o.h, buf, sizeof buf, &n));
                    EXPECT_EQ(n, 0u);
                }
                EXPECT_TRUE(closeHandle(o.h));
            }
            // With both ends closed the kernel discards whatever is left in the FIFO, so the next
            // row starts with an empty one.
            if (reader >= 0) ::close(reader);
            struct stat st {};
            // lstat does not follow links, so a link put in the FIFO's place would be noticed too.
            EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left as it was";
        }
    }
}

// Opening and locking a regular file only: a regular file opens (for
// reading, or reading and writing, and locks); a FIFO, a device, a folder
// or a link (to a file or to nothing) at the name is refused at once
// without being opened or followed, and a missing name says so.
TEST(PlatformFiles, RegularFilesOnlyOpenAndLockWithoutWaiting) {
    TempDir dir;
    ASSERT_TRUE(testhelp::writeAll(dir.file("file"), "text"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("none").c_str(), dir.file("dangling").c_str()), 0);
    // The numbers of the null device, in our own folder, where allowed.
    const bool device = ::mknod(dir.file("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    const struct {
        const char* name;
        uint32_t error; // kErrorSuccess: opens
    } cases[] = {
        {"file", kErrorSuccess},
        {"fifo", kErrorCantAccessFile},
        {"folder", kErrorCantAccessFile},
        {"link", kErrorCantAccessFile},
        {"dangling", kErrorCantAccessFile},
        {"device", kErrorCantAccessFile},
        {"none", kErrorFileNotFound},
    };
    for (const auto& c : cases) {
        // When the device could not be made, the name is missing and would give
        // kErrorFileNotFound, so the row is left out.
        if (std::string(c.name) == "device" && !device) continue;
        // 0 opens for reading, 1 for reading and writing, 2 goes through the locking call; the
        // verdict on a node that is not a regular file has to be the same for all three.
        for (const int how : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (how == 0   ? " read"
                                                : how == 1 ? " write"
                                                           : " lock"));
            // Written afresh for every round because a writable round appends to it: after reading
            // the 4 bytes of text, the write lands at offset 4 and leaves text! behind, which
            // would fail the next comparison.
            ASSERT_TRUE(testhelp::writeAll(dir.file("file"), "text"));
            auto opening = std::async(std::launch::async, [&] {
                const FileHandle h = how == 2
                                         ? lockRegularFileExclusive(dir.file(c.name).c_str(), 5000)
                                         : openRegularFile(dir.file(c.name).c_str(), how == 1);
                // Braces evaluate from left to right and the handle is already known, so this is
                // the last error of the open, taken on the thread that made it.
                return Opened{h, getLastError()};
            });
            if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // Let a waiting open of the FIFO go, so that the test ends.
                const int fd = ::open(dir.file("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                ADD_FAILURE() << "the open waited";
                // The FIFO's descriptor stays open until the stuck call has returned, so that call
                // finds its other end present while it is released.
                opening.wait();
                if (fd >= 0) ::close(fd);
            }
            const Opened o = opening.get();
            if (c.error != kErrorSuccess) {
                EXPECT_EQ(o.h, kInvalidFileHandle);
                EXPECT_EQ(o.error, c.error);
                continue;
            }
            ASSERT_NE(o.h, kInvalidFileHandle) << o.error;
            char buf[8] = {};
            uint32_t n = 0;
            EXPECT_TRUE(readFile(o.h, buf, sizeof buf, &n));
            EXPECT_EQ(std::string(buf, n), "text");
            uint32_t written = 0;
            // The read-only handle must refuse the write, while the read-write and the locked
            // handle accept it.
            EXPECT_EQ(writeFile(o.h, "!", 1, &written), how != 0);
            EXPECT_TRUE(closeHandle(o.h));
        }
    }
    // The dangling link points at this name, so an open that followed the link and created its
    // target would have left a file here.
    EXPECT_EQ(::access(dir.file("none").c_str(), F_OK), -1) << "made through the link";
}

// A write reaches the file a link at the path names: the links at the end
// of a path are followed (relative ones from their own folder), a link to
// nothing gives the name the file is to be made under, a loop fails.
TEST(PlatformFiles, ResolveFinalLinksFindsTheFileAWriteReaches) {
    TempDir dir;
    const std::string sub = dir.file("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(testhelp::writeAll(sub + "/real", "x"));
    ASSERT_EQ(::symlink("sub/real", dir.file("rel").c_str()), 0);
    // An absolute link to a relative one, so two steps are needed: chain leads to rel in the
    // temporary folder, and rel's sub/real is then read from that folder, not from the current
    // directory.
    ASSERT_EQ(::symlink(dir.file("rel").c_str(), dir.file("chain").c_str()), 0);
    ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop2", dir.file("loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", dir.file("loop2").c_str()), 0);
    const struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"sub/real", dir.file("sub/real")}, {"rel", dir.file("sub/real")},
        {"chain", dir.file("sub/real")},    {"dangling", dir.file("missing")},
        {"none", dir.file("none")},
    };
    for (const auto& c : cases) {
        std::string out;
        // Success does not mean that the file exists: none is returned as it was given, and
        // dangling gives the path of missing, the name under which a write would create the file.
        ASSERT_TRUE(resolveFinalLinks(dir.file(c.name).c_str(), out)) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
    }
    std::string out;
    // loop1 and loop2 name each other, so following them has to stop at some point and report
    // failure instead of running on.
    EXPECT_FALSE(resolveFinalLinks(dir.file("loop1").c_str(), out));
    EXPECT_EQ(getLastError(), kErrorCantResolveFilename);
    // A pipe the process holds, named through the kernel's own link (as
    // /dev/stdout names one), is written through that link.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The kernel's link for a pipe reads as a label such as pipe:[123], not as a usable path.
    // Following that text would give a name that does not exist, so the link's own path has to
    // come back unchanged.
    const std::string byFd = "/proc/self/fd/" + std::to_string(fds[1]);
    ASSERT_TRUE(resolveFinalLinks(byFd.c_str(), out));
    EXPECT_EQ(out, byFd);
    EXPECT_EQ(nodeKind(out.c_str()), NodeKind::Other);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(PlatformFiles, ReadOnlyAttributeIsTheWriteBits) {
    TempDir dir;
    const std::string f = dir.file("ro.txt");
    ASSERT_TRUE(testhelp::writeAll(f, "data"));
    // Sets the mode explicitly so that the umask in force when the file was written has no
    // influence on the checks.
    chmod(f.c_str(), 0664);
    EXPECT_EQ(getFileAttributes(f.c_str()), kFileAttributeNormal);

    ASSERT_TRUE(setFileAttributes(f.c_str(), kFileAttributeReadonly));
    // All three write bits go, not just the owner's: 0664 without 0222 is 0444.
    EXPECT_EQ(modeOf(f), 0444u);
    EXPECT_EQ(getFileAttributes(f.c_str()), kFileAttributeReadonly);
    // Writing is refused even for a privileged process; reading is fine.
    for (uint32_t disp : {kOpenExisting, kCreateAlways, kOpenAlways, kTruncateExisting}) {
        Opened o = openFile(f, kGenericWrite, 0, disp);
        EXPECT_EQ(o.h, kInvalidFileHandle) << disp;
        EXPECT_EQ(o.error, kErrorAccessDenied) << disp;
    }
    Opened r = openFile(f, kGenericRead, kFileShareRead, kOpenExisting);
    EXPECT_NE(r.h, kInvalidFileHandle);
    EXPECT_TRUE(closeHandle(r.h));

    // Clearing gives the owner write permission back and leaves the rest.
    ASSERT_TRUE(setFileAttributes(f.c_str(), kFileAttributeNormal));
    // Only the owner's bit is added, 0444 with 0200 giving 0644. The group's write permission from
    // the original 0664 is not remembered and does not return.
    EXPECT_EQ(modeOf(f), 0644u);
    Opened w = openFile(f, kGenericWrite, 0, kOpenExisting);
    EXPECT_NE(w.h, kInvalidFileHandle);
    EXPECT_TRUE(closeHandle(w.h));

    EXPECT_EQ(getFileAttributes(dir.path().c_str()), kFileAttributeDirectory);
    ASSERT_TRUE(testhelp::writeAll(dir.file(".hidden"), ""));
    // With an owner write bit the read-only attribute stays out of the result, so the leading dot
    // alone accounts for the hidden attribute.
    chmod(dir.file(".hidden").c_str(), 0644);
    EXPECT_EQ(getFileAttributes(dir.file(".hidden").c_str()), kFileAttributeHidden);
    EXPECT_FALSE(setFileAttributes(dir.file("missing").c_str(), 0));
    EXPECT_EQ(getLastError(), kErrorFileNotFound);
}

TEST(PlatformFiles, DirectoriesOpenOnlyWithBackupSemantics) {
    TempDir dir;
    Opened o = openFile(dir.path(), kGenericRead, kFileShareRead, kOpenExisting);
    EXPECT_EQ(o.h, kInvalidFileHandle);
    EXPECT_EQ(o.error, kErrorAccessDenied);
    o = openFile(dir.path(), kGenericRead, kFileShareRead, kOpenExisting, kFileFlagBackupSemantics);
    ASSERT_NE(o.h, kInvalidFileHandle);
    uint64_t created = 0, accessed = 0, written = 0;
    EXPECT_TRUE(getFileTime(o.h, &created, &accessed, &written));
    // This is 1970-01-01 as a Windows file time, counted in 100 ns steps from 1601. A larger value
    // shows that the offset between the two epochs was added.
    EXPECT_GT(written, 116444736000000000ull);
    EXPECT_TRUE(closeHandle(o.h));
    o = openFile(dir.path(), kGenericWrite, 0, kOpenExisting, kFileFlagBackupSemantics);
    EXPECT_EQ(o.error, kErrorAccessDenied);
}

TEST(PlatformFiles, OwnerOnlyCreationIgnoresUmask) {
    TempDir dir;
    // With a umask of 0 nothing is masked away, so the 0600 expected for p can only come from the
    // owner-only flag, while q shows the plain 0666.
    mode_t old = umask(0);
    Opened priv = openFile(dir.file("p"), kGenericWrite, 0, kCreateNew,
                           kFileAttributeNormal | kFileFlagOwnerOnly);
    Opened pub = openFile(dir.file("q"), kGenericWrite, 0, kCreateNew);
    // The umask belongs to the whole process, so it is restored before the assertions, which could
    // leave the test early.
    umask(old);
    ASSERT_NE(priv.h, kInvalidFileHandle);
    ASSERT_NE(pub.h, kInvalidFileHandle);
    EXPECT_TRUE(closeHandle(priv.h));
    EXPECT_TRUE(closeHandle(pub.h));
    EXPECT_EQ(modeOf(dir.file("p")), 0600u);
    EXPECT_EQ(modeOf(dir.file("q")), 0666u);
}

TEST(PlatformFiles, ReadWriteSeekPastFourGigabytes) {
    TempDir dir;
    const std::string f = dir.file("big.bin");
    Opened o = openFile(f, kGenericRead | kGenericWrite, 0, kCreateAlways);
    ASSERT_NE(o.h, kInvalidFileHandle);
    // A sparse file: one marker beyond 5 GiB costs no disk space.
    const int64_t far = (5LL << 30) + 3;
    int64_t pos = 0;
    ASSERT_TRUE(setFilePointerEx(o.h, far, kFileBegin, &pos));
    EXPECT_EQ(pos, far);
    uint32_t n = 0;
    ASSERT_TRUE(writeFile(o.h, "XYZ", 3, &n));
    EXPECT_EQ(n, 3u);
    int64_t size = 0;
    ASSERT_TRUE(getFileSizeEx(o.h, &size));
    EXPECT_EQ(size, far + 3);
    ASSERT_TRUE(setFilePointerEx(o.h, -4, kFileEnd, &pos));
    // The size is far + 3, so four bytes back from the end is far - 1: the last byte of the hole,
    // which reads as zero, followed by XYZ.
    EXPECT_EQ(pos, far - 1);
    char buf[8] = {};
    ASSERT_TRUE(readFile(o.h, buf, sizeof buf, &n));
    EXPECT_EQ(n, 4u);
    // The length is passed because the expected text starts with a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(std::string(buf, 4), std::string("\0XYZ", 4));
    // At the end: success with nothing read.
    ASSERT_TRUE(readFile(o.h, buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);
    // A position before the start of the file is refused as an invalid parameter.
    EXPECT_FALSE(setFilePointerEx(o.h, -1, kFileBegin, &pos));
    EXPECT_EQ(getLastError(), kErrorInvalidParameter);
    EXPECT_TRUE(closeHandle(o.h));
    // A closed handle is recognised as invalid and the read fails with its own code.
    EXPECT_FALSE(readFile(o.h, buf, 1, &n));
    EXPECT_EQ(getLastError(), kErrorInvalidHandle);
}

TEST(PlatformFiles, FileTimesMatchStat) {
    TempDir dir;
    const std::string f = dir.file("t.txt");
    ASSERT_TRUE(testhelp::writeAll(f, "x"));
    // 2001-09-09 01:46:40 UTC and 2009-02-13 23:31:30 UTC.
    ASSERT_EQ(testhelp::runCommand("touch -m -d @1000000000.5 '" + f +
                                   "' && touch -a -d @1234567890 '" + f + "' && echo ok"),
              "ok\n");
    Opened o = openFile(f, kGenericRead, kFileShareRead, kOpenExisting);
    ASSERT_NE(o.h, kInvalidFileHandle);
    uint64_t created = 0, accessed = 0, written = 0;
    ASSERT_TRUE(getFileTime(o.h, &created, &accessed, &written));
    EXPECT_TRUE(closeHandle(o.h));
    // Seconds are multiplied by ten million: 1000000000 s gives 10000000000000000, the extra half
    // second gives 5000000, and both are added to the 1970 offset.
    EXPECT_EQ(written, 116444736000000000ull + 10000000000000000ull + 5000000ull);
    EXPECT_EQ(accessed, 116444736000000000ull + 12345678900000000ull);
    // touch cannot choose a creation time, so the test asks only that one is reported.
    EXPECT_NE(created, 0u);
}

TEST(PlatformFiles, StreamsSeekAndSizeIn64Bits) {
    TempDir dir;
    const std::string f = win(dir.file("s.bin"));
    std::FILE* s = openStream(f.c_str(), "w+b");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(streamWrite("abc", 1, 3, s), 3u);
    // Buffered bytes count towards the size.
    EXPECT_EQ(streamSize(s), 3);
    // 3221225473 lies above the largest signed 32-bit value, 2147483647, so an offset held in a
    // 32-bit long would fail here.
    const int64_t far = (3LL << 30) + 1;
    ASSERT_TRUE(streamSeek(s, far, kFileBegin));
    EXPECT_EQ(streamTell(s), far);
    EXPECT_EQ(streamWrite("Z", 1, 1, s), 1u);
    EXPECT_EQ(streamSize(s), far + 1);
    // A stream opened for update needs a seek between writing and reading. One byte back from the
    // end is offset far, where the Z was written.
    ASSERT_TRUE(streamSeek(s, -1, kFileEnd));
    char c = 0;
    EXPECT_EQ(streamRead(&c, 1, 1, s), 1u);
    EXPECT_EQ(c, 'Z');
    EXPECT_FALSE(streamError(s));
    EXPECT_TRUE(closeStream(s));
    // Closing a null stream counts as success, so cleanup code need not test for it.
    EXPECT_TRUE(closeStream(nullptr));

    EXPECT_EQ(openStream(dir.file("none/x").c_str(), "rb"), nullptr);
    EXPECT_EQ(getLastError(), kErrorPathNotFound);
}

TEST(PlatformFiles, TempPathFollowsTmpdir) {
    const char* old = getenv("TMPDIR");
    // Copied before the first setenv, which may invalidate the pointer from getenv. After that the
    // old pointer serves only to tell a variable that was unset from one that was set, even to
    // nothing.
    std::string saved = old ? old : "";
    std::string p;
    setenv("TMPDIR", "/var/tmp/x/", 1);
    ASSERT_TRUE(getTempPath(p));
    // The slash already at the end is not doubled, and the result ends in exactly one separator,
    // so a file name can be appended directly.
    EXPECT_EQ(p, "\\var\\tmp\\x\\");
    unsetenv("TMPDIR");
    ASSERT_TRUE(getTempPath(p));
    EXPECT_EQ(p, "\\tmp\\");
    // An empty value is treated like an unset one and falls back to the default folder.
    setenv("TMPDIR", "", 1);
    ASSERT_TRUE(getTempPath(p));
    EXPECT_EQ(p, "\\tmp\\");
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}
