#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaro {

class DataBuffer;

// Text in a heap block whose owner has handed it to a reader for good: the
// reader may overwrite it and give back the memory of what it has finished
// with, so that a large input is not held beside what is made of it. The
// owner frees the block afterwards and reads nothing of it.
class SpentText {
public:
    // Done with [p, p + n): its whole memory pages go back to the system
    // when the range is large (64 KiB or more). Under AddressSanitizer the
    // range is poisoned as well, whatever its size, so that a later read of
    // it, which would see zeros or garbage, is reported.
    static void release(char* p, size_t n);
    // Lifts the poisoning of a whole block once its reader returns, so that
    // its owner can free or reuse it.
    static void endOfUse(char* p, size_t n);
    // Replaces out's content with a copy of the n bytes at src, releasing src
    // as the copy proceeds; false (and out empty) when memory ran out.
    [[nodiscard]] static bool moveInto(char* src, uint32_t n, DataBuffer& out);
    // Hands [p, p + n) to use(piece, length) in steps, releasing each step
    // once it has been used: for making a whole new form of the text without
    // holding both in full.
    template <class Use> static void useInSteps(char* p, size_t n, Use use) {
        size_t done = 0;
        while (done < n) {
            // Steps end on addresses of this alignment, a multiple of any
            // page size, so that each can be released whole.
            constexpr uintptr_t kAlign = uintptr_t(1) << 20;
            const uintptr_t at = reinterpret_cast<uintptr_t>(p + done);
            size_t step = static_cast<size_t>((at | (kAlign - 1)) + 1 - at);
            if (step > n - done) step = n - done;
            use(p + done, step);
            release(p + done, step);
            done += step;
        }
    }
};

} // namespace tessaro
