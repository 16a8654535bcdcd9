/*
 * Checks that a name taken from an earlier folder listing leads to an open only when it is a
 * regular file in the very folder that was listed. One test puts different kinds of node at the
 * name, the other swaps the root folder behind its path. Both take the folder's identity first and
 * hand it to the call, which compares it with what it finds. An inotify watch, set after the nodes
 * are in place and before the call, shows whether something was really opened, independently of
 * the verdict returned.
 */
#include "platform/beneath.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/listedsource.h"
#include "tests/support/ArchiveTestUtil.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tessaro::platform;
using tessaro::archtest::FifoWatchdog;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;

namespace {

// What stands at the name when it is opened, and what else must go with it.
struct ListedHeld {
    // Kept for the whole row, so that after the call the test can ask whether the watchdog had to
    // step in.
    std::unique_ptr<FifoWatchdog> fifo;
    // The FIFO end or the socket that must stay open during the call; closing the FIFO end early
    // would turn its row into the one with nobody writing.
    int fd = -1;
    ~ListedHeld() {
        if (fd >= 0) ::close(fd);
    }
};

struct ListedNode {
    const char* what;
    ListedOpen want;
    // Puts the node at path; "" when made, else why the row cannot run.
    std::function<std::string(const std::string& path, ListedHeld&)> make;
};

std::string listedFailed(const char* what) {
    // The test looks for this FAILED prefix: a reason that starts with it fails the test, while
    // another text only skips the row. errno is read here, so the call has to follow the failing
    // one directly.
    return std::string("FAILED: ") + what + ": " + std::strerror(errno);
}

const ListedNode kListedNodes[] = {
    {"regular file", ListedOpen::Opened,
     [](const std::string& p, ListedHeld&) {
         return runCommand("printf abc > '" + p + "' && echo ok") == "ok\n" ? ""
                                                                            : listedFailed("write");
     }},
    {"FIFO, nobody writing", ListedOpen::NotRegular,
     [](const std::string& p, ListedHeld& h) {
         h.fifo = std::make_unique<FifoWatchdog>(p, 10000);
         return h.fifo->made() ? "" : listedFailed("mkfifo");
     }},
    {"FIFO a writer holds open", ListedOpen::NotRegular,
     [](const std::string& p, ListedHeld& h) {
         h.fifo = std::make_unique<FifoWatchdog>(p, 10000);
         if (!h.fifo->made()) return listedFailed("mkfifo");
         // Opening for reading and writing works without a reader, whereas a nonblocking open for
         // writing alone would fail. With a writer present an open for reading would not block, so
         // this row shows that the refusal does not depend on waiting.
         h.fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         return h.fd >= 0 ? std::string() : listedFailed("open FIFO");
     }},
    {"folder", ListedOpen::Folder,
     [](const std::string& p, ListedHeld&) {
         return ::mkdir(p.c_str(), 0755) == 0 ? "" : listedFailed("mkdir");
     }},
    {"socket", ListedOpen::NotRegular,
     [](const std::string& p, ListedHeld& h) {
         h.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // The address has a fixed-size path field that must also hold the final zero, hence the
         // >=. A long temporary path is no fault of the code tested, so the text lacks the FAILED
         // prefix and the row is skipped.
         if (p.size() >= sizeof a.sun_path) return std::string("socket path too long");
         std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
         // bind is what creates the socket's node in the file system.
         return h.fd >= 0 && ::bind(h.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                    ? std::string()
                    : listedFailed("bind");
     }},
    {"device node", ListedOpen::NotRegular,
     [](const std::string& p, ListedHeld&) {
         // The null device, made in the test's own folder.
         if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return std::string();
         // Making a device node usually needs privileges, so this refusal also skips the row.
         return std::string("mknod of a device is not permitted here (") + std::strerror(errno) +
                ")";
     }},
    {"link to a file", ListedOpen::LinkOnWay,
     [](const std::string& p, ListedHeld&) {
         // The target is a regular file with the same content as the first row, so the link itself
         // is the only ground for the different verdict.
         return runCommand("printf abc > '" + p + ".to' && echo ok") == "ok\n" &&
                        ::symlink((p + ".to").c_str(), p.c_str()) == 0
                    ? ""
                    : listedFailed("symlink");
     }},
};

} // namespace

// Counts the opens of a path from now on (inotify; queued as an open
// returns, so reading them after the call misses none).
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // A watch that cannot be added, for instance because the path does not exist, leaves the
        // object without a descriptor, and ready() then reports false.
        if (m_fd >= 0 && ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~OpenWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool ready() const { return m_fd >= 0; }
    // Reading removes the queued events, so a second call reports only opens made since the first.
    // The descriptor is nonblocking: with nothing queued, read returns -1 and the answer is false.
    // Without a watch it is false as well.
    bool opened() const {
        alignas(inotify_event) char buf[4096];
        return m_fd >= 0 && ::read(m_fd, buf, sizeof buf) > 0;
    }

private:
    int m_fd = -1;
};

// Whatever stands at the name gets its verdict at once from the look just
// before the open, the root reached by a handle or by its path (checked
// against the folder listed); only a regular file is opened at all.
TEST(ListedSource, OnlyARegularFileIsEverOpened) {
    TempDir tmp;
    for (const ListedNode& n : kListedNodes) {
        for (const bool byHandle : {true, false}) {
            SCOPED_TRACE(std::string(n.what) + (byHandle ? " / root handle" : " / root path"));
            const std::string dir = tmp.file(byHandle ? "handle" : "path");
            // Starts from an empty folder, since the node has to be created new at the name.
            runCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
            ListedHeld held;
            const std::string why = n.make(dir + "/t.bin", held);
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix.
            ASSERT_EQ(why.rfind("FAILED", 0), std::string::npos) << why;
            if (!why.empty()) {
                std::cout << "[  SKIPPED ROW ] " << n.what << ": " << why << "\n";
                continue;
            }
            // Set after the node was made, so that the opens of the preparation are not counted.
            // For the link row, inotify follows the link and watches its target, which is the file
            // a careless open would reach.
            const OpenWatch watch(dir + "/t.bin");
            ASSERT_TRUE(watch.ready());
            // The identity stands for what a listing would have recorded; without a known one the
            // call would have nothing to compare the root with.
            const FolderId id = folderIdOfPath(dir.c_str());
            ASSERT_TRUE(id.known);
            const FileHandle root =
                byHandle ? openBaseDirectory(dir.c_str(), false) : kInvalidFileHandle;
            ASSERT_EQ(byHandle, root != kInvalidFileHandle);
            ListedFile f;
            FileState st;
            const ListedOpen r = openListedFile(dir.c_str(), "t.bin", false, f, st, root, 3, id);
            EXPECT_EQ(static_cast<int>(r), static_cast<int>(n.want));
            // The verdict alone is not enough: a node that was opened, inspected and closed again
            // would still return the right value but would show up here.
            EXPECT_EQ(watch.opened(), n.want == ListedOpen::Opened) << "opens of the node";
            if (r == ListedOpen::Opened) {
                EXPECT_EQ(st.size, 3);
                char buf[8] = {};
                uint32_t got = 0;
                EXPECT_TRUE(readFile(f.file, buf, sizeof buf, &got));
                EXPECT_EQ(std::string(buf, got), "abc");
            } else {
                // A refusal must leave no handle behind in the result.
                EXPECT_EQ(f.file, kInvalidFileHandle);
            }
            if (held.fifo) {
                EXPECT_FALSE(held.fifo->fired()) << "the open waited on the FIFO";
            }
            closeListedFile(f);
            if (byHandle) (void)closeHandle(root);
        }
    }
}

// The folder a listing began at, replaced at its path afterwards: nothing
// below the new one is looked at or opened, whichever way it was put there.
TEST(ListedSource, ARootThatIsNoLongerTheListedFolderLeadsNowhere) {
    TempDir tmp;
    // The last row puts a real folder in place of the listed one, so refusing links is not enough
    // to detect it; the identity has to be compared.
    const struct {
        const char* what;
        const char* shell; // run in the row's folder
        ListedOpen want;
    } rows[] = {
        {"left as listed", ":", ListedOpen::Opened},
        {"made a link to a folder inside", "mv src src.was && ln -s src.was/sub src",
         ListedOpen::RootMoved},
        {"made a link to a folder outside", "mv src src.was && ln -s outside src",
         ListedOpen::RootMoved},
        {"renamed and replaced by another folder",
         "mv src src.was && mkdir src && echo another > src/t.bin", ListedOpen::RootMoved},
    };
    for (const auto& row : rows) {
        for (const bool open : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (open ? " / open" : " / look"));
            const std::string dir = tmp.file("root");
            // Rebuilt for every round because the row's command renames folders. There is a t.bin
            // in the root, in the folder inside it and in the one outside, so a wrong turn would
            // find a file and not fail by chance.
            runCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "/src/sub' '" + dir +
                       "/outside' && cd '" + dir +
                       "' && printf abc > src/t.bin && printf abc > src/sub/t.bin && "
                       "printf OUT > outside/t.bin");
            const std::string src = dir + "/src";
            // Must be taken before the row's command runs; afterwards the path would give the
            // identity of the replacement.
            const FolderId id = folderIdOfPath(src.c_str());
            ASSERT_TRUE(id.known);
            ASSERT_EQ(runCommand("cd '" + dir + "' && " + row.shell + " && echo ok"), "ok\n");
            // Set after the swap, because src.was exists only from then on. In the row left as
            // listed it is never made, so the inside watch stays without a descriptor and reports
            // no opens.
            const OpenWatch outside(dir + "/outside/t.bin"), inside(dir + "/src.was/sub/t.bin");
            FileState st;
            ListedOpen r;
            if (open) {
                ListedFile f;
                // No root handle is passed, so the root is reached by its path, which is what the
                // row has changed.
                r = openListedFile(src.c_str(), "t.bin", false, f, st, kInvalidFileHandle, 3, id);
                EXPECT_EQ(f.file != kInvalidFileHandle, r == ListedOpen::Opened);
                closeListedFile(f);
            } else {
                // The look shares its verdicts with the open: Opened here means that the node
                // would qualify, although no file is handed out.
                r = lookListedNode(src.c_str(), "t.bin", false, st, kInvalidFileHandle, id);
            }
            EXPECT_EQ(static_cast<int>(r), static_cast<int>(row.want));
            if (r != ListedOpen::Opened) {
                // The size still has its initial 0. Had the replacement's t.bin been examined, it
                // would be 3 for abc or OUT, or 8 for another and its newline.
                EXPECT_EQ(st.size, 0) << "a look below the new folder";
            }
            EXPECT_FALSE(outside.opened());
            EXPECT_FALSE(inside.opened());
        }
    }
}
