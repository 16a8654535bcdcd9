#pragma once
// Tests wait for the event they need, never for a fixed time: the condition
// is polled until it holds or a generous bound (a busy machine can be slow)
// has passed. Answers whether it held.
#include <chrono>
#include <thread>

namespace tessaro::testhelp {

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace tessaro::testhelp
