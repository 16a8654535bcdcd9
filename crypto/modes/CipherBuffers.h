#pragma once

// Buffer-level steps shared by the cipher objects: padding a copy of the
// input's tail (the caller's buffer is never modified), allocating the output
// once with its final size plus slack, removing padding after decryption, and
// moving chain values in and out of the caller's chain buffer.

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/modes/CipherModes.h"
#include "platform/largeblocks.h"

#include <cstring>
#include <memory>

namespace tessaro::cipher {

// Slack allocated beyond the final size of every output buffer.
constexpr uint32_t kOutputSlack = 32;

// A new output buffer of exactly n bytes (capacity n + slack); null when the
// allocation fails. A large one is backed with large pages where the system
// offers them: the cipher fills it from start to end, one fault a large page
// instead of one a page.
[[nodiscard]] inline std::unique_ptr<DataBuffer> newOutput(uint32_t n) {
    auto out = std::make_unique<DataBuffer>();
    if (n > DataBuffer::kMaxSize - kOutputSlack || !out->ensureBuffer(n + kOutputSlack))
        return nullptr;
    platform::adviseLargeBlock(out->getData(), out->getCapacity());
    out->setDataSize(n);
    return out;
}

// Encrypts `in` in whole blocks of B bytes through run(in, out, nblocks).
//
// With `pad`, the bytes after the last whole padding block are copied into a
// small tail buffer and padded there with the scheme and the padding block;
// the caller's buffer stays untouched. Whatever still does not fill a cipher
// block (a scheme that adds nothing) is completed with zero bytes so that no
// input byte is lost.
//
// An empty input without padding gives an empty buffer; an empty input with
// padding gives the padding block that the scheme produces. Null when the
// padding cannot be made (no random bytes) or the output cannot be allocated.
template <uint32_t B, class Run>
[[nodiscard]] std::unique_ptr<DataBuffer> encryptBlocks(const DataBuffer& in, bool pad, int scheme,
                                                        uint32_t padBlock, LogBase& log,
                                                        Run&& run) {
    const uint32_t n = in.getSize();
    const uint32_t unit = pad ? padBlock : B;
    const uint32_t head = n - n % unit;
    DataBuffer tail;
    if (n > head && !tail.append(in.getData() + head, n - head)) return nullptr;
    if (pad && !tail.padForEncryption(scheme, int(padBlock))) {
        log.LogError("Failed to pad the data for encryption.");
        tail.secureClear();
        return nullptr;
    }
    if (tail.getSize() % B != 0 && !tail.appendCharN(0, B - tail.getSize() % B)) return nullptr;
    const uint32_t tailLen = tail.getSize();
    if (tailLen > DataBuffer::kMaxSize - head) return nullptr;
    auto out = newOutput(head + tailLen);
    if (out) {
        if (head) run(in.getData(), out->getData(), head / B);
        if (tailLen) run(tail.getData(), out->getData() + head, tailLen / B);
    }
    tail.secureClear();
    return out;
}

// Decrypts the first nBytes of `in` (a multiple of B) through
// run(in, out, nblocks) into a new buffer of nBytes.
template <uint32_t B, class Run>
[[nodiscard]] std::unique_ptr<DataBuffer> decryptBlocks(const DataBuffer& in, uint32_t nBytes,
                                                        Run&& run) {
    auto out = newOutput(nBytes);
    if (out && nBytes) run(in.getData(), out->getData(), nBytes / B);
    return out;
}

// Removes the padding of schemes 0 and 1 after a decryption. Padding that is
// not well formed is left in place (the caller gets every decrypted byte) and
// reported in the log.
inline void removePadding(DataBuffer& out, int scheme, uint32_t padBlock, LogBase& log) {
    if (out.getSize() == 0) return;
    if (!out.unpadAfterDecryption(scheme, int(padBlock)))
        log.LogError("Padding is not well formed; decrypted data returned as it is.");
}

// One chunk of a chunked decryption: whole blocks only; the chain starts from
// the IV on the first chunk and from the caller's record otherwise, and the
// record receives the last ciphertext block; the last chunk loses its padding.
// run(in, out, nblocks, chain) decrypts with the chain value.
template <uint32_t B, class Run>
[[nodiscard]] std::unique_ptr<DataBuffer>
decryptChunkBlocks(const DataBuffer& in, const uint8_t* iv, uint8_t* chainRec, bool chained,
                   bool first, bool last, int scheme, const char* noChainText, LogBase& log,
                   Run&& run) {
    const uint32_t whole = in.getSize() - in.getSize() % B;
    if (first && chainRec) std::memcpy(chainRec, iv, B);
    if (whole == 0) return std::make_unique<DataBuffer>();
    if (chained && !chainRec) {
        log.LogError(noChainText);
        return std::make_unique<DataBuffer>();
    }
    uint8_t chain[B] = {};
    if (first)
        std::memcpy(chain, iv, B);
    else if (chainRec)
        std::memcpy(chain, chainRec, B);
    auto out = decryptBlocks<B>(
        in, whole, [&](const uint8_t* i, uint8_t* o, size_t nb) { run(i, o, nb, chain); });
    if (chainRec) std::memcpy(chainRec, in.getData() + whole - B, B);
    if (out && last) removePadding(*out, scheme, B, log);
    return out;
}

// Reads a chain value of B bytes from a caller's buffer, completing a shorter
// one with zero bytes.
template <uint32_t B> void loadChain(const DataBuffer& chainBuf, uint8_t* chain) {
    std::memset(chain, 0, B);
    uint32_t n = chainBuf.getSize() < B ? chainBuf.getSize() : B;
    if (n) std::memcpy(chain, chainBuf.getData(), n);
}

// Replaces the content of the caller's chain buffer with the chain value.
template <uint32_t B> void storeChain(DataBuffer& chainBuf, const uint8_t* chain) {
    chainBuf.clear();
    chainBuf.append(chain, B);
}

// Copies an IV of any length into a block of B bytes: longer IVs give their
// first B bytes, shorter ones are completed with zero bytes.
template <uint32_t B> void copyIv(uint8_t* iv, const uint8_t* bytes, uint32_t n) {
    std::memset(iv, 0, B);
    if (bytes && n) std::memcpy(iv, bytes, n < B ? n : B);
}

// Replaces a key buffer's content, wiping the old key bytes first.
inline void replaceKey(DataBuffer& key, const DataBuffer& from) {
    key.secureClear();
    key.append(from.getData(), from.getSize());
}

} // namespace tessaro::cipher
