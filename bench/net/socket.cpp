// 1 GiB each way over loopback TCP: the library's socket sending
// (sendBytes) and receiving (receiveBytes), throttling off, against a plain
// POSIX write/read loop on the other end and in the same roles, in one run,
// the sides taking turns, the median of three. Printed as our time over the
// plain loop's (below 1 = faster).
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "net/socket/TessaroSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaro;

namespace {

constexpr uint64_t kTotal = 1ull << 30;
constexpr size_t kBlock = 256 * 1024;

int listenLoopback(int& port) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(l, 4);
    socklen_t len = sizeof sa;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return l;
}

int connectLoopback(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return s;
}

bool plainWrite(int fd) {
    std::vector<char> out(kBlock, 'p');
    uint64_t left = kTotal;
    while (left > 0) {
        ssize_t k = ::write(fd, out.data(), std::min<uint64_t>(left, kBlock));
        if (k <= 0) return false;
        left -= static_cast<uint64_t>(k);
    }
    return true;
}

bool plainRead(int fd) {
    std::vector<char> in(kBlock);
    uint64_t got = 0;
    while (got < kTotal) {
        ssize_t k = ::read(fd, in.data(), kBlock);
        if (k <= 0) return false;
        got += static_cast<uint64_t>(k);
    }
    return true;
}

bool oursWrite(TessaroSocket& s) {
    std::vector<char> out(kBlock, 'o');
    LogNull log;
    uint64_t left = kTotal;
    while (left > 0) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kBlock));
        if (!s.sendBytes(out.data(), n, TessaroSocket::kMaxChunk, IoContext{.log = log}))
            return false;
        left -= n;
    }
    return true;
}

bool oursRead(TessaroSocket& s) {
    std::vector<char> in(kBlock);
    LogNull log;
    uint64_t got = 0;
    while (got < kTotal) {
        uint32_t n = kBlock;
        IoOutcome io;
        if (!s.receiveBytes(in.data(), n, IoContext{.log = log}, io)) return false;
        got += n;
    }
    return true;
}

// One transfer each way; the client end is ours or plain, the server end is
// always the plain loop. Seconds, or -1 on failure.
double run(bool ours) {
    int port = 0;
    int l = listenLoopback(port);
    int server = -1;
    std::thread acceptor([&] { server = ::accept(l, nullptr, nullptr); });
    TessaroSocket s;
    int plainClient = -1;
    LogNull log;
    bool dnsFailed = false;
    if (ours) {
        if (!s.connect("127.0.0.1", port, IoContext{.log = log, .connectTimeoutMs = 7000},
                       dnsFailed)) {
            acceptor.join();
            return -1;
        }
    } else {
        plainClient = connectLoopback(port);
    }
    acceptor.join();
    bool ok1 = false, ok2 = false;
    auto t0 = std::chrono::steady_clock::now();
    std::thread sink([&] { ok1 = plainRead(server); });
    bool sent = ours ? oursWrite(s) : plainWrite(plainClient);
    sink.join();
    std::thread source([&] { ok2 = plainWrite(server); });
    bool received = ours ? oursRead(s) : plainRead(plainClient);
    source.join();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (plainClient >= 0) ::close(plainClient);
    ::close(server);
    ::close(l);
    return (ok1 && ok2 && sent && received) ? t : -1;
}

} // namespace

int main() {
    const bench::Medians m =
        bench::alternate({.measure = [] { return run(true); }},
                         {.measure = [] { return run(false); }}, {.runs = 3, .sync = false});
    if (!m.ok) {
        std::fprintf(stderr, "transfer failed\n");
        return 1;
    }
    const double ours = m.ours, plain = m.peer;
    const double mb = 2.0 * kTotal / 1e6;
    std::printf("%-28s ours %8.1f MB/s   %-16s %8.1f MB/s\n", "1 GiB each way, loopback", mb / ours,
                "POSIX write/read", mb / plain);
    // Aim: at least 0.9 of the plain loop's throughput.
    bench::printRatio("socket 1 GiB each way, loopback", "write/read loop", ours, plain, 1.11);
    return 0;
}
