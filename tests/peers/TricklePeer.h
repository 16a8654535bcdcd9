#pragma once

// Peers on 127.0.0.1 that send slowly, for the tests of step bounds and idle
// time-outs: a trickling peer keeps a connection alive with a byte now and
// then and never finishes its message; a paced peer sends a body at a fixed
// rate. Each reads away what the client sends and stops when the client
// closes (or the object goes).

#include "tests/peers/LoopbackPeer.h"

#include <atomic>
#include <chrono>
#include <poll.h>
#include <string>
#include <thread>

namespace tessaro::testpeer {

// Drains what the client sent; false once the client has closed.
inline bool clientStillThere(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return true;
    char buf[4096];
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
}

class TricklePeer {
public:
    // Sends head at once, then one byte of tail every gapMs (tail repeats),
    // for at most limitMs.
    TricklePeer(std::string head, std::string tail, int gapMs = 1000, int limitMs = 60000)
        : m_peer([this, head, tail, gapMs, limitMs](int fd) {
              sendText(fd, head);
              const auto end =
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
              for (size_t i = 0; !m_stop && std::chrono::steady_clock::now() < end; ++i) {
                  if (!clientStillThere(fd, gapMs)) return;
                  if (!sendAll(fd, &tail[i % tail.size()], 1)) return;
              }
          }) {}
    ~TricklePeer() { m_stop = true; }

    int port() const { return m_peer.port(); }

private:
    std::atomic<bool> m_stop{false};
    LoopbackPeer m_peer; // last: its thread stops before the flag goes
};

// Sends head at once, then `total` bytes of `fill` at `bytesPerSec`, in
// pieces eight times a second.
class PacedPeer {
public:
    PacedPeer(std::string head, size_t total, size_t bytesPerSec, char fill = 'p')
        : m_peer([this, head, total, bytesPerSec, fill](int fd) {
              sendText(fd, head);
              const size_t piece = bytesPerSec / 8;
              const std::string block(piece, fill);
              auto next = std::chrono::steady_clock::now();
              for (size_t sent = 0; sent < total && !m_stop;) {
                  const size_t n = std::min(piece, total - sent);
                  if (!sendAll(fd, block.data(), n)) return;
                  sent += n;
                  next += std::chrono::milliseconds(125);
                  std::this_thread::sleep_until(next);
              }
              while (!m_stop && clientStillThere(fd, 100)) {
              }
          }) {}
    ~PacedPeer() { m_stop = true; }

    int port() const { return m_peer.port(); }

private:
    std::atomic<bool> m_stop{false};
    LoopbackPeer m_peer;
};

} // namespace tessaro::testpeer
