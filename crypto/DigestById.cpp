/*
 * Computes a digest with the hash class chosen at run time by a hash id. DigestById holds the
 * chosen object in a variant and forwards update and final to it; digestBytes wraps that for a
 * single block of memory. digestSource does not use the variant but calls the matching class or
 * function directly for a stream. The two routes treat ids differently: the first falls back to
 * SHA-1, the second refuses an id it cannot compute.
 */
#include "crypto/DigestById.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/AlgorithmIds.h"

namespace tessaro {

namespace {

using Variant = std::variant<Sha1, Sha2, Md2, Md4, Md5, Ripemd128, Ripemd160, Ripemd256, Ripemd320>;

// Each member starts initialised, whatever its constructor leaves.
Variant makeDigest(int32_t id) {
    // SHA-256, SHA-384 and SHA-512 share the class Sha2, so the constructor argument, not the
    // variant's type, tells them apart.
    switch (id) {
    case hashid::kSha384:
        return Variant(std::in_place_type<Sha2>, Sha2::kSha384);
    case hashid::kSha512:
        return Variant(std::in_place_type<Sha2>, Sha2::kSha512);
    case hashid::kSha256:
        return Variant(std::in_place_type<Sha2>, Sha2::kSha256);
    case hashid::kMd2: {
        Variant v(std::in_place_type<Md2>);
        std::get<Md2>(v).reset();
        return v;
    }
    case hashid::kMd5:
        return Variant(std::in_place_type<Md5>);
    case hashid::kMd4:
        return Variant(std::in_place_type<Md4>);
    case hashid::kRipemd128: {
        Variant v(std::in_place_type<Ripemd128>);
        std::get<Ripemd128>(v).initialize();
        return v;
    }
    case hashid::kRipemd160: {
        Variant v(std::in_place_type<Ripemd160>);
        std::get<Ripemd160>(v).initialize();
        return v;
    }
    case hashid::kRipemd256: {
        Variant v(std::in_place_type<Ripemd256>);
        std::get<Ripemd256>(v).initialize();
        return v;
    }
    case hashid::kRipemd320: {
        Variant v(std::in_place_type<Ripemd320>);
        std::get<Ripemd320>(v).initialize();
        return v;
    }
    default: {
        Variant v(std::in_place_type<Sha1>);
        std::get<Sha1>(v).initialize();
        return v;
    }
    }
}

// The id whose digest is really computed: unknown ids fall back to SHA-1.
int32_t effectiveId(int32_t id) {
    // 7 stays 7, while 6 (HAVAL), 0 and 99 become 1. A new id above 12 would also turn into SHA-1
    // here until the range is widened.
    return (id >= 1 && id <= 12 && id != hashid::kHaval) ? id : hashid::kSha1;
}

} // namespace

// makeDigest reads m_hashId, so that member must be declared before m_digest: members are
// initialised in declaration order, whatever the order of this list.
DigestById::DigestById(int32_t hashId)
    : m_hashId(effectiveId(hashId)), m_digest(makeDigest(m_hashId)) {}

uint32_t DigestById::digestLength() const {
    return ::tessaro::digestLength(m_hashId);
}

uint32_t DigestById::blockLength() const {
    // SHA-384 and SHA-512 work on 1024-bit blocks, hence 128 bytes.
    return (m_hashId == hashid::kSha384 || m_hashId == hashid::kSha512) ? 128 : 64;
}

void DigestById::update(const void* data, uint32_t length) {
    std::visit([&](auto& d) { d.update(data, length); }, m_digest);
}

// The caller's buffer must have room for digestLength() bytes, up to 64 for SHA-512.
void DigestById::final(uint8_t* digest) {
    std::visit([&](auto& d) { d.final(digest); }, m_digest);
}

void digestBytes(const void* data, uint32_t length, int32_t hashId, DataBuffer& out) {
    // Cleared before data is read, so data must not point into out's own buffer.
    out.clear();
    DigestById d(hashId);
    d.update(data, length);
    // 64 bytes hold the longest digest, SHA-512; only the length of the chosen one is appended, 20
    // for SHA-1.
    uint8_t digest[64];
    d.final(digest);
    out.append(digest, d.digestLength());
}

bool digestSource(DataSource& source, int32_t hashId, DataBuffer* copy, DataBuffer& out,
                  ProgressMonitor* monitor, LogBase& log) {
    out.clear();
    switch (hashId) {
    case hashid::kSha1:
        return Sha1().digestSource(source, monitor, log, out, copy);
    case hashid::kSha384:
        return sha384Source(source, out, monitor, log, copy);
    case hashid::kSha512:
        return sha512Source(source, out, monitor, log, copy);
    case hashid::kMd2:
        return Md2().digestSource(source, monitor, log, out, copy);
    case hashid::kMd5:
    case hashid::kMd4: {
        // MD5 and MD4 write to a plain array instead of a DataBuffer. It is appended only on
        // success, so out stays empty when the source fails.
        uint8_t digest[16];
        const bool ok = hashId == hashid::kMd5
                            ? Md5().digestSource(source, monitor, log, digest, copy)
                            : Md4().digestSource(source, monitor, log, digest, copy);
        if (ok) out.append(digest, sizeof digest);
        return ok;
    }
    case hashid::kSha256:
        return sha256Source(source, out, monitor, log, copy);
    case hashid::kRipemd128:
        return Ripemd128().digestSource(source, monitor, log, out, copy);
    case hashid::kRipemd160:
        return Ripemd160().digestSource(source, monitor, log, out, copy);
    case hashid::kRipemd256:
        return Ripemd256().digestSource(source, monitor, log, out, copy);
    case hashid::kRipemd320:
        return Ripemd320().digestSource(source, monitor, log, out, copy);
    // HAVAL ends here too, although DigestById would digest it as SHA-1.
    default:
        log.LogError("Invalid hash algorithm ID");
        log.LogDataLong("hashAlg", hashId);
        return false;
    }
}

} // namespace tessaro
