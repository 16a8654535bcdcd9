#pragma once

// Where the program of a server the tests start is. tools/install-deps.sh
// installs its Debian package, or, where installing it would remove a package
// the machine has, unpacks the package into a folder of its own under
// /opt/tessaro-peers (where another package is in the way of a package it
// cannot unpack, it notes that package in /opt/tessaro-peers/left-out).
// TS_PEERS_ROOT stands for /opt/tessaro-peers (for this helper's own test).
// The example runners find their servers with find_peer_program in
// tools/loopback_ports.py, by the same rule and wording: this helper's test
// checks both.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tessaro::testpeer {

struct PeerProgram {
    std::string path; // the program; empty when it is nowhere
    std::string root; // "" for the installed package, else the copy's folder
    std::string why;  // why it is nowhere
};

// package: the Debian package with the program; copy: the name of its
// unpacked copy ("" for a package that has none); program: its installed
// path ("/usr/sbin/proftpd").
inline PeerProgram findPeerProgram(const std::string& package, const std::string& copy,
                                   const std::string& program) {
    const char* peers = std::getenv("TS_PEERS_ROOT");
    const std::string peersDir = peers != nullptr && *peers != '\0' ? peers : "/opt/tessaro-peers";
    PeerProgram p;
    if (::access(program.c_str(), X_OK) == 0) {
        p.path = program;
        return p;
    }
    const std::string root = copy.empty() ? "" : peersDir + "/" + copy;
    if (!root.empty() && ::access((root + program).c_str(), X_OK) == 0) {
        p.path = root + program;
        p.root = root;
        return p;
    }
    // A line of the record: the package, then the installed ones in its way.
    std::string inWay;
    if (FILE* f = std::fopen((peersDir + "/left-out").c_str(), "r")) {
        char line[1024];
        while (inWay.empty() && std::fgets(line, sizeof line, f)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            if (l.compare(0, package.size() + 1, package + " ") == 0)
                inWay = l.substr(package.size() + 1);
        }
        std::fclose(f);
    }
    if (!inWay.empty())
        p.why = package + " is left out: installing it would remove " + inWay +
                ", which this machine has (tools/install-deps.sh)";
    else if (root.empty())
        p.why = program + " is missing: " + package +
                " is not installed (tools/install-deps.sh installs it)";
    else
        p.why = program + " is missing: " + package + " is not installed, nor unpacked into " +
                root + " (tools/install-deps.sh does that)";
    return p;
}

} // namespace tessaro::testpeer
