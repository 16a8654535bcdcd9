#pragma once

#include "crypto/digest/Md2.h"
#include "crypto/digest/Md4.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/Ripemd.h"
#include "crypto/digest/Sha1.h"
#include "crypto/digest/Sha2.h"

#include <cstdint>
#include <variant>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class ProgressMonitor;

// A running digest chosen by hash id, for code that holds an id rather than a
// digest class (HMAC, signatures, key derivation). Every id the library
// computes gives its own digest; the ids it does not compute (HAVAL, anything
// outside 1 to 12) give SHA-1, the default hash. Lives on the stack; one
// thread per object.
class DigestById {
public:
    explicit DigestById(int32_t hashId);

    int32_t hashId() const { return m_hashId; }
    uint32_t digestLength() const;
    // 128 for SHA-384 and SHA-512, 64 for the others (the HMAC block).
    uint32_t blockLength() const;

    void update(const void* data, uint32_t length);
    // Writes digestLength() bytes into the area. The object is then spent.
    void final(uint8_t* digest);

private:
    int32_t m_hashId;
    std::variant<Sha1, Sha2, Md2, Md4, Md5, Ripemd128, Ripemd160, Ripemd256, Ripemd320> m_digest;
};

// Clears the output and puts the digest of the bytes by hash id into it: 20,
// 48, 64, 16, 16, 32, 16, 16, 20, 32 or 40 bytes for ids 1 to 5 and 7 to 12;
// ids the library does not compute give SHA-1.
void digestBytes(const void* data, uint32_t length, int32_t hashId, DataBuffer& out);

// Clears the output and digests the rest of the source into it by hash id
// (ids 1 to 5 and 7 to 12), reading as the digest classes' digestSource do:
// the copy buffer (when given) receives every byte read, the monitor (when
// given) every chunk. An id without a digest here (HAVAL, anything outside 1
// to 12) reads nothing, logs "Invalid hash algorithm ID" and fails. False
// with an empty output on abort or on a read that fails before the end.
bool digestSource(DataSource& source, int32_t hashId, DataBuffer* copy, DataBuffer& out,
                  ProgressMonitor* monitor, LogBase& log);

} // namespace tessaro
