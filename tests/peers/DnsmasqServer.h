#pragma once

// dnsmasq on 127.0.0.1 as the name server of the MX lookup tests: no
// upstream servers, no hosts file, answers only from the records given on
// its command line; every other name under "test" does not exist. Runs in
// the foreground and is stopped by its process id.

#include "tests/peers/ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaro::testpeer {

class DnsmasqServer {
public:
    struct Mx {
        std::string domain;
        std::string host;
        int preference;
    };

    // hostsWithoutMx: names that have an address record and nothing else.
    explicit DnsmasqServer(const std::vector<Mx>& records,
                           const std::vector<std::string>& hostsWithoutMx = {}) {
        port = freeLoopbackPort();
        std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--pid-file=",
                                         "--port=" + std::to_string(port),
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--local=/test/",
                                         "--log-facility=/dev/null"};
        if (::geteuid() == 0) argv.push_back("--user=root");
        for (const Mx& r : records)
            argv.push_back("--mx-host=" + r.domain + "," + r.host + "," +
                           std::to_string(r.preference));
        for (const std::string& h : hostsWithoutMx)
            argv.push_back("--host-record=" + h + ",127.0.0.9");
        m_child = std::make_unique<ChildProcess>(argv);
        // It serves TCP on the same port, which shows it is ready.
        ready = waitForPort(port);
    }

    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace tessaro::testpeer
