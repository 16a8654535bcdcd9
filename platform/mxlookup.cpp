/*
 * Sends an MX query for a domain and turns the reply into host and preference pairs. lookupMx
 * prepares a resolver state, points it at a chosen name server if there is one, and hands the raw
 * reply to parseMxAnswer, which needs no network and can be given a message directly. The chosen
 * server is shared between calls behind g_serverLock, and one set through setMxNameServer wins
 * over TS_DNS_SERVER.
 */
#include "platform/mxlookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

namespace tessaro::platform {

namespace {

// Guards the two variables below. lookupMx copies the address out under it and sends the query
// after letting it go, so a slow server holds up no other thread.
std::mutex g_serverLock;
bool g_haveServer = false;
sockaddr_in g_server{};

// What the resolver's failure means, in the codes the callers expect.
int32_t statusOf(const res_state st) {
    // res_nquery also fails for a reply that carries an error code or no answers, so those cases
    // are usually told apart here and not in parseMxAnswer.
    switch (st->res_h_errno) {
    case HOST_NOT_FOUND:
        return kDnsNameError;
    case NO_DATA:
        return kDnsNoRecords;
    case TRY_AGAIN:
        return kDnsTimeout;
    default:
        return kDnsServerFailure;
    }
}

// TS_DNS_SERVER ("address:port", IPv4) as a name server, when it is set.
bool serverFromEnvironment(sockaddr_in& out) {
    const char* env = std::getenv("TS_DNS_SERVER");
    if (env == nullptr || *env == 0) return false;
    std::string text(env);
    size_t colon = text.rfind(':');
    long port = 53;
    if (colon != std::string::npos) {
        char* end = nullptr;
        port = std::strtol(text.c_str() + colon + 1, &end, 10);
        if (end == nullptr || *end != 0 || port <= 0 || port > 65535) return false;
        text.resize(colon);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) return false;
    out = a;
    return true;
}

} // namespace

void setMxNameServer(const char* ipv4, uint16_t port) {
    std::lock_guard<std::mutex> lock(g_serverLock);
    // Cleared first, so that an address that does not parse also drops the server set before.
    g_haveServer = false;
    if (ipv4 == nullptr || *ipv4 == 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) return;
    g_server = a;
    g_haveServer = true;
}

int32_t lookupMx(const char* domain, std::vector<MxRecord>& out) {
    if (domain == nullptr || *domain == 0) return kDnsNameError;
    // A resolver state of our own: nothing is shared between threads.
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (::res_ninit(&st) != 0) return kDnsServerFailure;
    {
        std::lock_guard<std::mutex> lock(g_serverLock);
        sockaddr_in chosen{};
        bool have = g_haveServer;
        if (have)
            chosen = g_server;
        else
            have = serverFromEnvironment(chosen);
        if (have) {
            // With the count cut to one, the configured servers are not tried after this one.
            st.nsaddr_list[0] = chosen;
            st.nscount = 1;
        }
    }
    // Large enough for any answer that fits a TCP reply.
    std::vector<unsigned char> answer(65536);
    int n =
        ::res_nquery(&st, domain, ns_c_in, ns_t_mx, answer.data(), static_cast<int>(answer.size()));
    if (n < 0) {
        int32_t status = statusOf(&st);
        ::res_nclose(&st);
        return status;
    }
    ::res_nclose(&st);

    return parseMxAnswer(answer.data(), n, out);
}

int32_t parseMxAnswer(const unsigned char* answer, int length, std::vector<MxRecord>& out) {
    ns_msg msg;
    if (answer == nullptr || length <= 0 || ::ns_initparse(answer, length, &msg) != 0)
        return kDnsBadPacket;
    switch (ns_msg_getflag(msg, ns_f_rcode)) {
    case ns_r_noerror:
        break;
    case ns_r_nxdomain:
        return kDnsNameError;
    case ns_r_refused:
        return kDnsRefused;
    default:
        return kDnsServerFailure;
    }
    std::vector<MxRecord> found;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) return kDnsBadPacket;
        // A CNAME record may stand in the answer beside the MX records.
        if (ns_rr_type(rr) != ns_t_mx) continue;
        // The preference (two bytes), then at least the root label.
        if (ns_rr_rdlen(rr) < 3) return kDnsBadPacket;
        const unsigned char* rd = ns_rr_rdata(rr);
        MxRecord rec;
        // The high byte comes first: 0x01 0x2C gives 300.
        rec.preference = static_cast<uint16_t>((rd[0] << 8) | rd[1]);
        char name[NS_MAXDNAME];
        // The name may be compressed, pointing back to earlier bytes, so the bounds are those of
        // the whole message.
        if (::ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 2, name, sizeof name) < 0)
            return kDnsBadPacket;
        rec.host = name;
        found.push_back(std::move(rec));
    }
    // Also reached when the answer held records of other types alone.
    if (found.empty()) return kDnsNoRecords;
    out.insert(out.end(), found.begin(), found.end());
    return kDnsOk;
}

} // namespace tessaro::platform
