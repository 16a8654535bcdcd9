#pragma once

// The AES block engine behind Rijndael: key expansion, the equivalent inverse
// key schedule, and ECB/CBC runs over whole 16-byte blocks. It uses the CPU's
// AES instructions when the processor has them and the table-driven round
// function otherwise; both give the same bytes.

#include <cstddef>
#include <cstdint>

namespace tessaro {

class AesEngine {
public:
    static constexpr int kMaxRounds = 14;

    AesEngine() = default;
    ~AesEngine();
    AesEngine(const AesEngine&) = delete;
    AesEngine& operator=(const AesEngine&) = delete;

    // keyBytes is 16, 24 or 32. decrypt selects the equivalent inverse form.
    // Returns false for any other key size.
    bool expandKey(const uint8_t* key, int keyBytes, bool decrypt);

    int rounds() const { return m_rounds; }
    bool forDecryption() const { return m_decrypt; }

    void encryptEcb(const uint8_t* in, uint8_t* out, size_t nblocks) const;
    void decryptEcb(const uint8_t* in, uint8_t* out, size_t nblocks) const;
    // chain holds the IV on entry and the last ciphertext block on return.
    void encryptCbc(const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t chain[16]) const;
    void decryptCbc(const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t chain[16]) const;
    // Counter mode in place over whole blocks, with the counter block the zip
    // format uses: a 64-bit little-endian count, then eight zero bytes. Each
    // block first steps `counter` on and is XORed with the encrypted count.
    void xorCounterLe64(uint8_t* buf, size_t nblocks, uint64_t& counter) const;

    void clear();

    // True when the processor offers the AES instructions.
    static bool hardwareAvailable();
    // Lets tests and benchmarks force the portable tables (false) or return to
    // the automatic choice (true). Process-wide.
    static void allowHardware(bool allow);
    static bool usingHardware();
    // Where the processor also offers VAES (with AVX2), which decrypts two
    // blocks per instruction, allowWide(false) keeps the instruction path to
    // 128-bit registers (for tests comparing the two).
    static void allowWide(bool allow);

private:
    // Round keys as big-endian words (FIPS 197 order) and the same keys as
    // bytes for the instruction path.
    uint32_t m_rk[4 * (kMaxRounds + 1)] = {};
    alignas(16) uint8_t m_rkBytes[16 * (kMaxRounds + 1)] = {};
    int m_rounds = 0;
    bool m_decrypt = false;
};

} // namespace tessaro
