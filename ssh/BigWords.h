#pragma once

#include <cstdint>
#include <tommath.h>
#include <vector>

namespace tessaro {

class DataBuffer;

// An unsigned big number as 32-bit words, least significant first, with the
// top zero words trimmed (at least one word stays once a value is set; no
// words means an empty number). The key exchange keeps its numbers in this
// form and hands them to LibTomMath for the arithmetic. The words are wiped
// when the number goes, since x and K live in it.
class BigWords {
public:
    BigWords() = default;
    ~BigWords();
    BigWords(const BigWords& other) = default;
    BigWords& operator=(const BigWords& other);
    BigWords(BigWords&& other) noexcept;
    BigWords& operator=(BigWords&& other) noexcept;

    // From big-endian bytes: (n + 3) / 4 words, top zero words trimmed.
    static BigWords fromBytes(const void* bytes, uint32_t n);
    void wipe();
    bool empty() const { return words.empty(); }

    // The RFC 4251 mpint bytes of the value (no length): big-endian, a zero
    // byte in front when the top bit is set, nothing for zero. Replaces out.
    void toSshMpint(DataBuffer& out) const;
    // Minimal big-endian bytes (nothing for zero), appended.
    void toBytes(DataBuffer& out) const;

    std::vector<uint32_t> words;

private:
    void trim();
};

// The operations of the number form; a null pointer stands for an absent
// number where the comment says so.
BigWords bigWordsCopy(const BigWords* v); // absent gives an empty number
BigWords bigWordsAllOnes(const BigWords& v);
uint32_t bigWordsBitLength(const BigWords* v);             // 0 for zero or absent
int bigWordsCompare(const BigWords* a, const BigWords* b); // 0 when either is absent
uint32_t bigWordsMpiSize(const BigWords& v);
unsigned char bigWordsByteAt(const BigWords& v, uint32_t n);
// Appends the two-byte bit count, then the value bytes big-endian.
void bigWordsToMpi(const BigWords& v, DataBuffer& out);
// Reads the two-byte-bit-count form; the bytes consumed or -1.
[[nodiscard]] int32_t bigWordsFromMpi(const void* bytes, uint32_t n, BigWords& out);
void bigWordsSetBit(BigWords& v, uint32_t bit, bool on);
BigWords bigWordsShiftRight(const BigWords& v, uint32_t n);
BigWords bigWordsPowerOfTwo(uint32_t n);
[[nodiscard]] bool bigWordsToMpInt(const BigWords& v, mp_int* out);
[[nodiscard]] bool bigWordsFromMpInt(const mp_int* v, BigWords& out);

} // namespace tessaro
