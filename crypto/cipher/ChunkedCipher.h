#pragma once

#include "core/text/DataBuffer.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

// The chunked operations the block-cipher classes share, in three steps a
// direction: first (starts the chain), next, and last (pads or unpads). The
// encryption chain is the first block of the caller's buffer, the decryption
// chain a record of one block the caller keeps. A class derives from
// ChunkedCipher<Itself> and supplies encryptChunk and decryptChunk taking the
// step as (first, last); the six step operations are written once here.
template <class Cipher> class ChunkedCipher {
public:
    std::unique_ptr<DataBuffer> encryptFirstChunk(const DataBuffer& in, DataBuffer& chain,
                                                  LogBase& log) {
        return self().encryptChunk(in, chain, true, false, log);
    }
    std::unique_ptr<DataBuffer> encryptNextChunk(const DataBuffer& in, DataBuffer& chain,
                                                 LogBase& log) {
        return self().encryptChunk(in, chain, false, false, log);
    }
    std::unique_ptr<DataBuffer> encryptLastChunk(const DataBuffer& in, DataBuffer& chain,
                                                 LogBase& log) {
        return self().encryptChunk(in, chain, false, true, log);
    }
    std::unique_ptr<DataBuffer> decryptFirstChunk(const DataBuffer& in, uint8_t* chain,
                                                  LogBase& log) {
        return self().decryptChunk(in, chain, true, false, log);
    }
    std::unique_ptr<DataBuffer> decryptNextChunk(const DataBuffer& in, uint8_t* chain,
                                                 LogBase& log) {
        return self().decryptChunk(in, chain, false, false, log);
    }
    std::unique_ptr<DataBuffer> decryptLastChunk(const DataBuffer& in, uint8_t* chain,
                                                 LogBase& log) {
        return self().decryptChunk(in, chain, false, true, log);
    }

private:
    Cipher& self() { return static_cast<Cipher&>(*this); }
};

} // namespace tessaro
