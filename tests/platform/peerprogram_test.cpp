// Where a test finds the program of a server it starts
// (tests/peers/PeerProgram.h): installed, else in the copy
// tools/install-deps.sh unpacked, else nowhere, with the reason the test
// skips with, naming the installed package in the way from the record of
// what was left out. tools/loopback_ports.py's find_peer_program, the
// example runners' twin of the helper, must answer each case alike.
#include "tests/peers/PeerProgram.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using tessaro::testpeer::findPeerProgram;

namespace {

// TS_PEERS_ROOT for the life of a test, put back afterwards.
class PeersRootScope {
public:
    explicit PeersRootScope(const std::string& dir) {
        const char* old = std::getenv("TS_PEERS_ROOT");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        ::setenv("TS_PEERS_ROOT", dir.c_str(), 1);
    }
    ~PeersRootScope() {
        if (m_had)
            ::setenv("TS_PEERS_ROOT", m_old.c_str(), 1);
        else
            ::unsetenv("TS_PEERS_ROOT");
    }
    PeersRootScope(const PeersRootScope&) = delete;
    PeersRootScope& operator=(const PeersRootScope&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// The example runners' answers to the lookups ((package, copy, program)
// each), three lines an answer: path, copy folder, reason.
std::vector<std::string> pythonPeerPrograms(const std::string& lookups) {
    const std::string out = tessaro::testhelp::runPython(
        std::string("import sys\nsys.path.insert(0, '") + TS_SOURCE_DIR +
        "/tools')\nfrom loopback_ports import find_peer_program\n"
        "for package, copy, program in [" +
        lookups + "]:\n    print('\\n'.join(find_peer_program(package, program, copy)))\n");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(PeerProgram, InstalledThenCopyElseWhyWithThePackageInTheWay) {
    tessaro::testhelp::TempDir peers;
    ASSERT_FALSE(peers.path().empty());
    const std::string copy = peers.file("tsserver");
    ASSERT_EQ(std::system(("mkdir -p '" + copy + "/usr/sbin' && printf '#!/bin/sh\\n' >'" + copy +
                           "/usr/sbin/tsserverd' && chmod 755 '" + copy + "/usr/sbin/tsserverd'")
                              .c_str()),
              0);
    // A longer name with the same start comes first: it must not answer for
    // the shorter one.
    std::ofstream(peers.file("left-out")) << "tsblocked-lua tsother\n"
                                             "tsblocked tsrival tsrival-tools\n";
    PeersRootScope scope(peers.path());

    struct Case {
        const char* what;
        const char* package;
        const char* copy;
        const char* program;
        std::string path;
        std::string root;
        std::string why;
    };
    const Case cases[] = {
        {"installed", "dash", "dash", "/bin/sh", "/bin/sh", "", ""},
        {"unpacked copy", "tsserver", "tsserver", "/usr/sbin/tsserverd",
         copy + "/usr/sbin/tsserverd", copy, ""},
        {"left out", "tsblocked", "", "/usr/sbin/tsblockedd", "", "",
         "tsblocked is left out: installing it would remove tsrival tsrival-tools, which this "
         "machine has (tools/install-deps.sh)"},
        {"left out, no copy either", "tsblocked", "tsblocked", "/usr/sbin/tsblockedd", "", "",
         "tsblocked is left out: installing it would remove tsrival tsrival-tools, which this "
         "machine has (tools/install-deps.sh)"},
        {"not installed", "tsnone", "", "/usr/sbin/tsnoned", "", "",
         "/usr/sbin/tsnoned is missing: tsnone is not installed (tools/install-deps.sh installs "
         "it)"},
        {"neither installed nor unpacked", "tsnone", "tsnone", "/usr/sbin/tsnoned", "", "",
         "/usr/sbin/tsnoned is missing: tsnone is not installed, nor unpacked into " +
             peers.file("tsnone") + " (tools/install-deps.sh does that)"},
    };
    std::string lookups;
    for (const Case& c : cases)
        lookups += std::string("('") + c.package + "', '" + c.copy + "', '" + c.program + "'), ";
    const std::vector<std::string> python = pythonPeerPrograms(lookups);
    ASSERT_EQ(python.size(), 3 * std::size(cases));
    size_t line = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tessaro::testpeer::PeerProgram p = findPeerProgram(c.package, c.copy, c.program);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.root, c.root);
        EXPECT_EQ(p.why, c.why);
        EXPECT_EQ(python[line++], c.path);
        EXPECT_EQ(python[line++], c.root);
        EXPECT_EQ(python[line++], c.why);
    }
}
