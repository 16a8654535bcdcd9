#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class ProgressMonitor;

// SHA-256, SHA-384 and SHA-512 (FIPS 180-2) in one record; the type is fixed
// when the record is made. final() writes the digest and starts the record
// over, so one record can digest several messages in turn. One thread per
// record.
class Sha2 {
public:
    enum Type : int32_t { kSha256 = 1, kSha384 = 2, kSha512 = 3 };

    explicit Sha2(Type type);

    [[nodiscard]] static std::unique_ptr<Sha2> newSha256();
    [[nodiscard]] static std::unique_ptr<Sha2> newSha384();
    [[nodiscard]] static std::unique_ptr<Sha2> newSha512();

    Type type() const { return m_type; }
    // 32, 48 or 64 bytes.
    uint32_t digestLength() const;

    // Initial values of the record's type, zero counts.
    void initialize();
    // Absorbs bytes; a null pointer or a zero length changes nothing.
    void update(const void* data, uint32_t length);
    // Writes the digest (digestLength() bytes), then initialises the record
    // again. A null area does nothing.
    void final(uint8_t* digest);

    // The compression functions. The SHA-256 one uses the processor's SHA
    // instructions when it has them; the two forms are public for tests and
    // benchmarks.
    static void compress256(uint32_t state[8], const uint8_t* blocks, uint32_t count);
    static void compress256Portable(uint32_t state[8], const uint8_t* blocks, uint32_t count);
    static void compress256ShaNi(uint32_t state[8], const uint8_t* blocks, uint32_t count);
    // SHA-384/512: the portable rounds, the same rounds built for BMI2, and a
    // form whose message schedule runs in AVX-512VL registers. The last two
    // must only be called where the processor has those extensions.
    static void compress512(uint64_t state[8], const uint8_t* blocks, uint32_t count);
    static void compress512Portable(uint64_t state[8], const uint8_t* blocks, uint32_t count);
    static void compress512Bmi2(uint64_t state[8], const uint8_t* blocks, uint32_t count);
    static void compress512Avx512(uint64_t state[8], const uint8_t* blocks, uint32_t count);

private:
    uint32_t blockSize() const { return m_type == kSha256 ? 64 : 128; }

    Type m_type;
    uint32_t m_state256[8] = {};
    uint64_t m_count256 = 0; // bytes absorbed (SHA-256)
    uint8_t m_block[128] = {};
    uint64_t m_state512[8] = {};
    uint64_t m_count512[2] = {}; // bytes absorbed (SHA-384/512), low word first
    uint32_t m_buffered = 0;
};

// One-shot digests; each appends its digest to the output.
void sha256Bytes(const void* data, uint32_t length, DataBuffer& out);
void sha384Bytes(const void* data, uint32_t length, DataBuffer& out);
void sha512Bytes(const void* data, uint32_t length, DataBuffer& out);
void sha256Data(const DataBuffer& in, DataBuffer& out);
void sha384Data(const DataBuffer& in, DataBuffer& out);
void sha512Data(const DataBuffer& in, DataBuffer& out);

// Digests of the rest of a data source, read as Md5::digestSource reads it.
// On success the digest is appended to the output; on failure (abort, or a
// read that fails before the end) nothing is.
[[nodiscard]] bool sha256Source(DataSource& source, DataBuffer& out, ProgressMonitor* monitor,
                                LogBase& log, DataBuffer* copy);
[[nodiscard]] bool sha384Source(DataSource& source, DataBuffer& out, ProgressMonitor* monitor,
                                LogBase& log, DataBuffer* copy);
[[nodiscard]] bool sha512Source(DataSource& source, DataBuffer& out, ProgressMonitor* monitor,
                                LogBase& log, DataBuffer* copy);

} // namespace tessaro
