#pragma once

namespace tessaro {

// Why a network wait or read stopped short. Filled by the layer that saw it
// and read by every layer above, so the four reasons travel as one record.
struct IoOutcome {
    bool timedOut = false;
    bool aborted = false;
    bool fatal = false;
    bool closed = false;

    void clearFlags() { *this = IoOutcome(); }
    bool any() const { return timedOut || aborted || fatal || closed; }
};

} // namespace tessaro
