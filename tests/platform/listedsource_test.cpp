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
    std::unique_ptr<FifoWatchdog> fifo;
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
         if (p.size() >= sizeof a.sun_path) return std::string("socket path too long");
         std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
         return h.fd >= 0 && ::bind(h.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                    ? std::string()
                    : listedFailed("bind");
     }},
    {"device node", ListedOpen::NotRegular,
     [](const std::string& p, ListedHeld&) {
         // The null device, made in the test's own folder.
         if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return std::string();
         return std::string("mknod of a device is not permitted here (") + std::strerror(errno) +
                ")";
     }},
    {"link to a file", ListedOpen::LinkOnWay,
     [](const std::string& p, ListedHeld&) {
         return runCommand("printf abc > '" + p + ".to' && echo ok") == "ok\n" &&
                        ::symlink((p + ".to").c_str(), p.c_str()) == 0
                    ? ""
                    : listedFailed("symlink");
     }},
};

} // namespace

// A caller that has just looked at a name (a walk stepping to it) may leave
// out the look before the open; whatever stands at the name by then must get
// the verdict the full check gives it, at once, and only a regular file opens.
TEST(ListedSource, AnOpenWithoutItsOwnLookStillTakesOnlyARegularFile) {
    TempDir tmp;
    for (const ListedNode& n : kListedNodes) {
        for (const bool seen : {false, true}) {
            SCOPED_TRACE(std::string(n.what) + (seen ? " / walk's look" : " / own look"));
            const std::string dir = tmp.file(seen ? "seen" : "own");
            runCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
            ListedHeld held;
            const std::string why = n.make(dir + "/t.bin", held);
            ASSERT_EQ(why.rfind("FAILED", 0), std::string::npos) << why;
            if (!why.empty()) {
                std::cout << "[  SKIPPED ROW ] " << n.what << ": " << why << "\n";
                continue;
            }
            const FileHandle root = openBaseDirectory(dir.c_str(), false);
            ASSERT_NE(root, kInvalidFileHandle);
            ListedFile f;
            FileState st;
            const ListedOpen r = openListedFile(dir.c_str(), "t.bin", false, f, st, root, 3, seen);
            EXPECT_EQ(static_cast<int>(r), static_cast<int>(n.want));
            if (r == ListedOpen::Opened) {
                EXPECT_EQ(st.size, 3);
                char buf[8] = {};
                uint32_t got = 0;
                EXPECT_TRUE(readFile(f.file, buf, sizeof buf, &got));
                EXPECT_EQ(std::string(buf, got), "abc");
            } else {
                EXPECT_EQ(f.file, kInvalidFileHandle);
            }
            if (held.fifo) {
                EXPECT_FALSE(held.fifo->fired()) << "the open waited on the FIFO";
            }
            closeListedFile(f);
            (void)closeHandle(root);
        }
    }
}
