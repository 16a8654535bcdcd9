#pragma once

#include "crypto/DigestById.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;

// Keyed message authentication (RFC 2104) over any hash id. The operations
// are free functions and keep no state; the class exists for callers that
// want an object around their calls.
class Hmac {
public:
    Hmac() = default;
    virtual ~Hmac();
};

// Clears the output and puts the MAC of the message under the key into it
// (the digest length of the hash id). Note the order: message first, then key.
// A key longer than the hash's block is replaced by its digest; an empty key
// and an empty message are allowed.
void hmacDigest(const void* message, uint32_t messageLength, const void* key, uint32_t keyLength,
                int32_t hashId, DataBuffer& out);

// HMAC-MD5 into 16 bytes and HMAC-SHA1 into 20 bytes; key first. A null
// output area does nothing.
void hmacMd5(const void* key, uint32_t keyLength, const void* message, uint32_t messageLength,
             uint8_t* out16);
void hmacSha1(const void* key, uint32_t keyLength, const void* message, uint32_t messageLength,
              uint8_t* out20);

// One piece of a message that is not held in one block (a record header and
// its payload, say): the MAC is taken over the pieces in order, as if they
// were joined, without copying them together.
struct HmacPiece {
    const void* data;
    uint32_t length;
};

// A MAC taken in steps: the key first, then the message in as many pieces
// as come, then the result. For a caller that does other work on the same
// bytes between the steps.
class HmacStream {
public:
    HmacStream(const void* key, uint32_t keyLength, int32_t hashId);
    ~HmacStream();
    HmacStream(const HmacStream&) = delete;
    HmacStream& operator=(const HmacStream&) = delete;

    void update(const void* data, uint32_t length);
    // The MAC into `mac` (at least the digest length); returns its length.
    // The object is then spent.
    uint32_t final(uint8_t* mac);

private:
    DigestById m_inner;
    uint8_t m_key[128] = {};
};

// The MAC of the joined pieces under the key into `mac` (at least the digest
// length of the hash id); returns that length.
uint32_t hmacPieces(const void* key, uint32_t keyLength, int32_t hashId, const HmacPiece* pieces,
                    uint32_t count, uint8_t* mac);

} // namespace tessaro
