#include "core/flate/TessaroBzip2.h"

#include <cstdlib>

namespace tessaro {

TessaroBzip2::~TessaroBzip2() {
    for (void*& b : m_blocks) {
        std::free(b);
        b = nullptr;
    }
}

bool TessaroBzip2::adoptBlock(int index, void* mallocBlock) {
    if (index < 0 || index >= kBlockCount) {
        std::free(mallocBlock);
        return false;
    }
    if (m_blocks[index] != mallocBlock) std::free(m_blocks[index]);
    m_blocks[index] = mallocBlock;
    return true;
}

void* TessaroBzip2::block(int index) const {
    return index >= 0 && index < kBlockCount ? m_blocks[index] : nullptr;
}

} // namespace tessaro
