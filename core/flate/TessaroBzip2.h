#pragma once

#include <cstdint>

namespace tessaro {

// The holder of the bzip2 engine's work blocks. The archive code that
// compresses or decompresses with bzip2 fills the blocks (malloc'd) and the
// holder frees whatever is set when it goes away.
class TessaroBzip2 {
public:
    static constexpr int kBlockCount = 3;

    TessaroBzip2() = default;
    ~TessaroBzip2();

    TessaroBzip2(const TessaroBzip2&) = delete;
    TessaroBzip2& operator=(const TessaroBzip2&) = delete;

    // Takes a malloc'd block into the slot (0 to 2), freeing what was there.
    // An index out of range frees the block at once and returns false.
    bool adoptBlock(int index, void* mallocBlock);
    void* block(int index) const;

private:
    void* m_blocks[kBlockCount] = {nullptr, nullptr, nullptr};
};

} // namespace tessaro
