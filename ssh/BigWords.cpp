/*
 * Converts unsigned big numbers, held as 32-bit words with the lowest first, to and from
 * big-endian bytes, SSH mpints, a form led by a two-byte bit count, and LibTomMath integers. The
 * writers take their length from bigWordsBitLength, which ignores zero words at the top, so an
 * untrimmed number writes the same bytes as a trimmed one. The readers go through
 * BigWords::fromBytes, which packs and trims. Assignment and destruction wipe the words held
 * before.
 */
#include "ssh/BigWords.h"

#include "core/text/DataBuffer.h"

#include <cstring>

namespace tessaro {

namespace {
// bigWordsToMpi stages the value bytes in pieces of this size.
constexpr uint32_t kMpiPiece = 400;

// The volatile pointer makes the compiler keep these stores, although the words are cleared or
// freed right after.
void wipeWords(std::vector<uint32_t>& w) {
    volatile uint32_t* p = w.data();
    for (size_t i = 0; i < w.size(); ++i)
        p[i] = 0;
}
} // namespace

BigWords::~BigWords() {
    wipe();
}

BigWords& BigWords::operator=(const BigWords& other) {
    if (this != &other) {
        // The vector may free or reuse its storage on assignment, so the old words are zeroed
        // first; without the self check this would destroy the source.
        wipe();
        words = other.words;
    }
    return *this;
}

BigWords::BigWords(BigWords&& other) noexcept : words(std::move(other.words)) {
    other.words.clear();
}

BigWords& BigWords::operator=(BigWords&& other) noexcept {
    if (this != &other) {
        wipe();
        words = std::move(other.words);
        // A moved-from vector has no guaranteed content, so clearing it makes the source the empty
        // number.
        other.words.clear();
    }
    return *this;
}

void BigWords::wipe() {
    wipeWords(words);
    words.clear();
}

void BigWords::trim() {
    // Stopping at one word keeps a zero value distinct from the empty number.
    while (words.size() > 1 && words.back() == 0)
        words.pop_back();
}

BigWords BigWords::fromBytes(const void* bytes, uint32_t n) {
    BigWords v;
    if (!bytes) return v;
    const auto* p = static_cast<const unsigned char*>(bytes);
    v.words.assign((static_cast<size_t>(n) + 3) / 4, 0);
    // Zero bytes at a valid pointer give a one-word zero, while a null pointer gives the empty
    // number.
    if (v.words.empty()) v.words.push_back(0);
    for (uint32_t i = 0; i < n; ++i) {
        // For the bytes 01 02 03 04 05, the first has fromLow 4 and lands in word 1, and the
        // others make word 0 equal 0x02030405.
        uint32_t fromLow = n - 1 - i;
        v.words[fromLow / 4] |= uint32_t(p[i]) << (8 * (fromLow % 4));
    }
    v.trim();
    return v;
}

void BigWords::toBytes(DataBuffer& out) const {
    uint32_t bytes = (bigWordsBitLength(this) + 7) / 8;
    for (uint32_t i = bytes; i > 0; --i)
        out.appendByte(bigWordsByteAt(*this, i - 1));
}

void BigWords::toSshMpint(DataBuffer& out) const {
    out.clear();
    uint32_t bits = bigWordsBitLength(this);
    if (bits == 0) return;
    // 0x80 has 8 bits and is written 00 80, since a set top bit would read as negative; 0x7F has 7
    // bits and needs no extra byte.
    if (bits % 8 == 0) out.appendByte(0);
    toBytes(out);
}

BigWords bigWordsCopy(const BigWords* v) {
    return v ? *v : BigWords();
}

BigWords bigWordsAllOnes(const BigWords& v) {
    BigWords r = v;
    size_t top = r.words.size();
    while (top > 0 && r.words[top - 1] == 0)
        --top;
    if (top == 0) return r;
    uint32_t w = r.words[top - 1];
    uint32_t ones = 0;
    // A top word of 5 gives 3 ones and becomes 7; the bound of 32 avoids an undefined shift.
    while (ones < 32 && (w >> ones) != 0)
        ++ones;
    r.words[top - 1] = ones >= 32 ? 0xFFFFFFFFu : ((1u << ones) - 1);
    for (size_t i = 0; i + 1 < top; ++i)
        r.words[i] = 0xFFFFFFFFu;
    return r;
}

uint32_t bigWordsBitLength(const BigWords* v) {
    if (!v) return 0;
    for (size_t i = v->words.size(); i > 0; --i) {
        uint32_t w = v->words[i - 1];
        if (w != 0) {
            uint32_t bits = 0;
            while (w) {
                ++bits;
                w >>= 1;
            }
            return static_cast<uint32_t>((i - 1) * 32 + bits);
        }
    }
    return 0;
}

int bigWordsCompare(const BigWords* a, const BigWords* b) {
    if (!a || !b) return 0;
    // Missing words of the shorter number count as zero, so numbers of different word counts
    // compare by value.
    size_t n = std::max(a->words.size(), b->words.size());
    for (size_t i = n; i > 0; --i) {
        uint32_t x = i <= a->words.size() ? a->words[i - 1] : 0;
        uint32_t y = i <= b->words.size() ? b->words[i - 1] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Exactly the bytes the bit count announces, so that bigWordsFromMpi reads
// back what bigWordsToMpi wrote (an extra zero byte would shift the value).
uint32_t bigWordsMpiSize(const BigWords& v) {
    return 2 + (bigWordsBitLength(&v) + 7) / 8;
}

unsigned char bigWordsByteAt(const BigWords& v, uint32_t n) {
    size_t w = n / 4;
    if (w >= v.words.size()) return 0;
    return static_cast<unsigned char>(v.words[w] >> (8 * (n % 4)));
}

void bigWordsToMpi(const BigWords& v, DataBuffer& out) {
    uint32_t bits = bigWordsBitLength(&v);
    out.appendByte(static_cast<unsigned char>(bits >> 8));
    out.appendByte(static_cast<unsigned char>(bits));
    uint32_t count = bigWordsMpiSize(v) - 2;
    unsigned char piece[kMpiPiece];
    uint32_t filled = 0;
    for (uint32_t i = count; i > 0; --i) {
        piece[filled++] = bigWordsByteAt(v, i - 1);
        if (filled == kMpiPiece) {
            out.append(piece, filled);
            filled = 0;
        }
    }
    if (filled) out.append(piece, filled);
    std::memset(piece, 0, sizeof piece);
}

int32_t bigWordsFromMpi(const void* bytes, uint32_t n, BigWords& out) {
    if (!bytes || n < 2) return -1;
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint32_t bits = (uint32_t(p[0]) << 8) | p[1];
    uint32_t count = (bits + 7) / 8;
    // n is at least 2 here, so the subtraction cannot wrap; bytes after the value are allowed, and
    // the result tells the caller where they start.
    if (n - 2 < count) return -1;
    out = BigWords::fromBytes(p + 2, count);
    return static_cast<int32_t>(2 + count);
}

void bigWordsSetBit(BigWords& v, uint32_t bit, bool on) {
    size_t w = bit / 32;
    // A bit beyond the existing words is ignored; the number never grows here.
    if (w >= v.words.size()) return;
    if (on)
        v.words[w] |= 1u << (bit % 32);
    else
        v.words[w] &= ~(1u << (bit % 32));
}

BigWords bigWordsShiftRight(const BigWords& v, uint32_t n) {
    BigWords r;
    uint32_t bits = bigWordsBitLength(&v);
    if (bits <= n) {
        r.words.push_back(0);
        return r;
    }
    // Rounds up to whole words: 35 bits shifted by 2 leave 33, which need 2 words.
    r.words.assign((bits - n + 31) / 32, 0);
    for (uint32_t i = 0; i < bits - n; ++i) {
        uint32_t src = i + n;
        if ((v.words[src / 32] >> (src % 32)) & 1u) r.words[i / 32] |= 1u << (i % 32);
    }
    return r;
}

BigWords bigWordsPowerOfTwo(uint32_t n) {
    BigWords r;
    r.words.assign(n / 32 + 1, 0);
    r.words[n / 32] = 1u << (n % 32);
    return r;
}

bool bigWordsToMpInt(const BigWords& v, mp_int* out) {
    DataBuffer bytes;
    v.toBytes(bytes);
    bool ok = mp_from_ubin(out, bytes.getData(), bytes.getSize()) == MP_OKAY;
    bytes.secureClear();
    return ok;
}

bool bigWordsFromMpInt(const mp_int* v, BigWords& out) {
    size_t n = mp_ubin_size(v);
    // The spare byte keeps the buffer non-empty for zero, so fromBytes gets a valid pointer and
    // returns a one-word zero.
    std::vector<unsigned char> buf(n + 1);
    size_t written = 0;
    if (mp_to_ubin(v, buf.data(), buf.size(), &written) != MP_OKAY) return false;
    out = BigWords::fromBytes(buf.data(), static_cast<uint32_t>(written));
    std::memset(buf.data(), 0, buf.size());
    return true;
}

} // namespace tessaro
