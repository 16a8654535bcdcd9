#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Mail-exchanger (MX) records of a domain, from the system's DNS resolver or
// from a name server chosen by the caller. The answers are shaped like the
// status codes of the Windows DNS API, which the mail code logs. The query
// and the answer follow RFC 1035 (the mail manager then orders the hosts by
// preference, as RFC 5321 section 5.1 asks).
namespace tessaro::platform {

struct MxRecord {
    std::string host;
    uint16_t preference = 0;
};

// Status codes of an MX query.
constexpr int32_t kDnsOk = 0;
constexpr int32_t kDnsServerFailure = 9002; // the server could not answer
constexpr int32_t kDnsNameError = 9003;     // the domain does not exist
constexpr int32_t kDnsRefused = 9005;       // the server refused the query
constexpr int32_t kDnsBadPacket = 9502;     // the answer could not be read
constexpr int32_t kDnsNoRecords = 9501;     // the domain exists, without MX records
constexpr int32_t kDnsTimeout = 1460;       // no server answered in time

// Asks for the MX records of domain; the records of the answer (in the
// order given) are appended to out. Returns kDnsOk or one of the codes
// above. Safe to call from several threads at once.
[[nodiscard]] int32_t lookupMx(const char* domain, std::vector<MxRecord>& out);

// Reads the MX records of a DNS answer message (as a name server sends it)
// into out; the status as lookupMx gives it. Nothing is appended unless the
// whole answer reads.
int32_t parseMxAnswer(const unsigned char* answer, int length, std::vector<MxRecord>& out);

// Sends MX queries to this IPv4 name server and port instead of the ones
// of the system's resolver configuration; an empty or null address goes
// back to the system's. For tests that run their own name server. Without
// one set here, the environment variable TS_DNS_SERVER ("127.0.0.1:5353";
// the port defaults to 53) chooses the server.
void setMxNameServer(const char* ipv4, uint16_t port);

} // namespace tessaro::platform
