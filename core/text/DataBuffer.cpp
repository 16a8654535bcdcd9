#include "core/text/DataBuffer.h"

#include "core/text/StringBuffer.h"
#include "platform/largeblocks.h"
#include "platform/random.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

// A pointer into [base, base + size) — used to survive self-appends across a
// reallocation.
bool pointsInto(const void* p, const unsigned char* base, uint32_t size) {
    if (base == nullptr || p == nullptr) return false;
    auto u = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(base);
    return u >= b && u < b + size;
}

// Growth of append: large buffers grow in big steps so that buffers of many
// megabytes reallocate rarely, small ones by at most 20,000 bytes beyond need.
uint64_t tieredCapacity(uint64_t length, uint64_t n) {
    static constexpr uint64_t kSteps[] = {12000000, 8000000, 4000000, 3000000,
                                          2000000,  1000000, 100000,  50000};
    for (uint64_t step : kSteps) {
        if (n < step && length >= step) return length + step;
    }
    return length + std::max<uint64_t>(n, 20000);
}

// Capacity for an append of a few bytes that no longer fit: a first block
// holds just them, as in growForAppend (buffers made in bulk stay small);
// a later one is `grown`.
uint32_t smallAppendCapacity(uint32_t capacity, uint64_t needed, uint64_t grown) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(capacity == 0 ? needed : grown, DataBuffer::kMaxSize));
}

} // namespace

DataBuffer::DataBuffer()
    : m_guard(kGuardAlive), m_borrowed(0), m_data(nullptr), m_length(0), m_capacity(0) {}

DataBuffer::DataBuffer(void* heapBlock, uint32_t size)
    : m_guard(kGuardAlive), m_borrowed(0), m_data(nullptr), m_length(0), m_capacity(0) {
    // Refused only for a null block with a size; the buffer stays empty.
    (void)adoptData(heapBlock, size);
}

DataBuffer::DataBuffer(uint32_t capacity)
    : m_guard(kGuardAlive), m_borrowed(0), m_data(nullptr), m_length(0), m_capacity(0) {
    if (capacity == 0) return;
    m_data = static_cast<unsigned char*>(std::calloc(capacity, 1));
    if (m_data != nullptr) m_capacity = capacity;
}

DataBuffer::~DataBuffer() {
    m_guard = 0;
    if (m_data != nullptr && !m_borrowed) std::free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

void DataBuffer::checkGuard() const {
    if (m_guard != kGuardAlive) {
        // A destroyed or overwritten buffer: continuing would read or write
        // freed memory, so stop here.
        std::fputs("tessaro: DataBuffer guard byte corrupt, stopping\n", stderr);
        std::abort();
    }
}

void DataBuffer::releaseBlock() {
    if (m_data != nullptr && !m_borrowed) std::free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_borrowed = 0;
}

// --- Block management ---

bool DataBuffer::reallocate(uint32_t capacity) {
    return resizeBlock(capacity, capacity);
}

bool DataBuffer::resizeBlock(uint32_t capacity, size_t room) {
    if (capacity == 0) {
        releaseBlock();
        return true;
    }
    uint32_t keep = std::min(m_length, capacity);
    unsigned char* block;
    if (m_data != nullptr && !m_borrowed) {
        // An owned block grows through realloc, which can extend or remap it
        // without copying the bytes.
        block = static_cast<unsigned char*>(std::realloc(m_data, std::max<size_t>(capacity, room)));
        if (block == nullptr && room > capacity)
            block = static_cast<unsigned char*>(std::realloc(m_data, capacity));
    } else {
        block = static_cast<unsigned char*>(std::malloc(capacity));
        if (block != nullptr && keep != 0) std::memcpy(block, m_data, keep);
    }
    if (block == nullptr) {
        // The old block is still there; the buffer gives it up and reports
        // the failure as empty.
        releaseBlock();
        return false;
    }
    m_data = block;
    m_length = keep;
    m_capacity = capacity;
    m_borrowed = 0;
    return true;
}

bool DataBuffer::ensureBuffer(uint32_t n) {
    checkGuard();
    if (m_capacity < n && !reallocate(n)) return false;
    return m_data != nullptr;
}

bool DataBuffer::shrinkToFit() {
    if (static_cast<uint64_t>(m_capacity) > static_cast<uint64_t>(m_length) + 4)
        return reallocate(m_length + 4);
    return true;
}

void DataBuffer::freeData() {
    checkGuard();
    releaseBlock();
}

unsigned char* DataBuffer::takeData() {
    checkGuard();
    unsigned char* block = m_data;
    if (block != nullptr && m_borrowed) {
        // The caller will free what it gets; a borrowed block is not ours to
        // give away, so hand over a copy.
        block = static_cast<unsigned char*>(std::malloc(m_capacity != 0 ? m_capacity : 1));
        if (block != nullptr && m_length != 0) std::memcpy(block, m_data, m_length);
    }
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_borrowed = 0;
    return block;
}

void DataBuffer::abandonData() {
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_borrowed = 0;
}

bool DataBuffer::borrowData(const void* mem, uint32_t size) {
    checkGuard();
    releaseBlock();
    if (mem == nullptr) return size == 0;
    m_data = static_cast<unsigned char*>(const_cast<void*>(mem));
    m_length = size;
    m_capacity = size;
    m_borrowed = 1;
    return true;
}

bool DataBuffer::adoptData(void* heapBlock, uint32_t size) {
    checkGuard();
    if (heapBlock != nullptr && heapBlock == m_data) {
        // Re-adopting our own block: just take the new size as a whole.
        m_length = m_capacity = std::min(size, m_capacity);
        return true;
    }
    releaseBlock();
    if (heapBlock == nullptr) return size == 0;
    m_data = static_cast<unsigned char*>(heapBlock);
    m_length = size;
    m_capacity = size;
    return true;
}

bool DataBuffer::takeFrom(DataBuffer& other) {
    checkGuard();
    other.checkGuard();
    if (&other == this) return true;
    releaseBlock();
    m_data = other.m_data;
    m_length = other.m_length;
    m_capacity = other.m_capacity;
    m_borrowed = other.m_borrowed;
    other.abandonData();
    return true;
}

bool DataBuffer::takeFromOrClear(DataBuffer* other) {
    if (other != nullptr) return takeFrom(*other);
    m_length = 0;
    return true;
}

bool DataBuffer::copyFrom(const DataBuffer& other) {
    checkGuard();
    other.checkGuard();
    if (&other == this) return true;
    releaseBlock();
    if (other.m_data == nullptr || other.m_capacity == 0) return true;
    auto* block = static_cast<unsigned char*>(std::malloc(other.m_capacity));
    if (block == nullptr) return false;
    if (other.m_length != 0) std::memcpy(block, other.m_data, other.m_length);
    m_data = block;
    m_length = other.m_length;
    m_capacity = other.m_capacity;
    return true;
}

void DataBuffer::clear() {
    m_length = 0;
}

void DataBuffer::secureClear() {
    if (m_data != nullptr && m_length != 0) {
        // The empty asm that takes the pointer and clobbers memory keeps the
        // compiler from dropping the wipe of a buffer that is about to be
        // reused or freed; memset itself runs at full width.
        std::memset(m_data, 0, m_length);
        __asm__ __volatile__("" : : "r"(m_data) : "memory");
    }
    m_length = 0;
}

void DataBuffer::setDataSize(uint32_t n) {
    m_length = std::min(n, m_capacity);
}

// --- Access and tests ---

unsigned char* DataBuffer::getDataAt(uint32_t index) {
    if (m_data == nullptr || index >= m_length) return nullptr;
    return m_data + index;
}

const unsigned char* DataBuffer::getDataAt(uint32_t index) const {
    if (m_data == nullptr || index >= m_length) return nullptr;
    return m_data + index;
}

unsigned char DataBuffer::firstByte() const {
    return (m_data != nullptr && m_length != 0) ? m_data[0] : 0;
}

unsigned char DataBuffer::lastByte() const {
    return (m_data != nullptr && m_length != 0) ? m_data[m_length - 1] : 0;
}

bool DataBuffer::containsByte(unsigned char b) const {
    checkGuard();
    if (m_data == nullptr || m_length == 0) return false;
    return std::memchr(m_data, b, m_length) != nullptr;
}

bool DataBuffer::containsSubstring(const char* s, uint32_t limit) const {
    if (s == nullptr || m_data == nullptr) return false;
    size_t slen = std::strlen(s);
    if (slen == 0) return true;
    uint32_t span = (limit == 0) ? m_length : std::min(limit, m_length);
    if (slen > span) return false;
    return memmem(m_data, span, s, slen) != nullptr;
}

bool DataBuffer::is7bit() const {
    checkGuard();
    return bytesAre7bit(m_data, m_length);
}

bool DataBuffer::equals(const DataBuffer& other) const {
    if (m_length != other.m_length) return false;
    if (m_length == 0) return true;
    return std::memcmp(m_data, other.m_data, m_length) == 0;
}

bool DataBuffer::equalsBytes(const void* bytes, uint32_t count) const {
    if (count != m_length) return false;
    if (count == 0) return true;
    if (bytes == nullptr) return false;
    return std::memcmp(m_data, bytes, count) == 0;
}

// --- Appending and inserting ---

bool DataBuffer::growForAppend(uint32_t n) {
    uint64_t needed = static_cast<uint64_t>(m_length) + n;
    if (needed > kMaxSize) return false;
    if (needed <= m_capacity) return true;
    // A first block holds just what is appended: buffers made in bulk for a
    // few bytes each (small MIME bodies) must not cost 20 KB apiece. Growth
    // after that follows the tiers.
    const uint64_t want = m_capacity == 0 ? needed : tieredCapacity(m_length, n);
    const uint32_t cap = static_cast<uint32_t>(std::min<uint64_t>(want, kMaxSize));
    // The capacity grows by the tiers; the block beneath at least doubles,
    // so that a buffer of many megabytes moves a few times rather than once
    // a tier (each move of a large block also costs its tail page faults
    // anew). The room beyond the capacity is never written, so it takes no
    // memory until a later growth uses it.
    if (m_data != nullptr && !m_borrowed) {
        const size_t room = platform::heapBlockRoom(m_data);
        if (room >= cap) {
            m_capacity = cap;
            return true;
        }
        return resizeBlock(cap, room * 2);
    }
    return reallocate(cap);
}

bool DataBuffer::appendGrowing(const void* bytes, uint32_t n) {
    checkGuard();
    if (bytes == nullptr || n == 0) return true;
    if (static_cast<uint64_t>(m_length) + n > kMaxSize) return false;
    // The source may lie in our own block, which growth moves.
    bool inside = pointsInto(bytes, m_data, m_capacity);
    size_t offset = inside ? static_cast<const unsigned char*>(bytes) - m_data : 0;
    if (!growForAppend(n)) return false;
    const void* src = inside ? m_data + offset : bytes;
    std::memmove(m_data + m_length, src, n);
    m_length += n;
    return true;
}

bool DataBuffer::appendByte(unsigned char b) {
    checkGuard();
    if (m_length == kMaxSize) return false;
    if (m_length + 1 > m_capacity &&
        !reallocate(
            smallAppendCapacity(m_capacity, uint64_t(m_length) + 1, uint64_t(m_length) + 10000)))
        return false;
    m_data[m_length++] = b;
    return true;
}

bool DataBuffer::appendCharN(unsigned char b, uint32_t n) {
    checkGuard();
    if (n == 0) return true;
    uint64_t needed = static_cast<uint64_t>(m_length) + n;
    if (needed > kMaxSize) return false;
    if (needed > m_capacity && !reallocate(smallAppendCapacity(m_capacity, needed, needed + 10000)))
        return false;
    std::memset(m_data + m_length, b, n);
    m_length += n;
    return true;
}

bool DataBuffer::appendExact(const void* bytes, uint32_t n) {
    checkGuard();
    if (bytes == nullptr || n == 0) return true;
    uint64_t needed = static_cast<uint64_t>(m_length) + n;
    if (needed > kMaxSize) return false;
    bool inside = pointsInto(bytes, m_data, m_capacity);
    size_t offset = inside ? static_cast<const unsigned char*>(bytes) - m_data : 0;
    if (needed > m_capacity && !reallocate(static_cast<uint32_t>(needed))) return false;
    const void* src = inside ? m_data + offset : bytes;
    std::memmove(m_data + m_length, src, n);
    m_length += n;
    return true;
}

bool DataBuffer::appendSb(const StringBuffer& sb) {
    if (sb.getSize() <= 0) return true;
    return append(sb.getString(), static_cast<uint32_t>(sb.getSize()));
}

bool DataBuffer::appendDb(const DataBuffer& db) {
    if (db.m_length == 0) return true;
    return append(db.m_data, db.m_length);
}

bool DataBuffer::appendRange(const DataBuffer& db, uint32_t offset, uint32_t n) {
    if (offset >= db.m_length || n == 0) return true;
    uint32_t count = std::min(n, db.m_length - offset);
    return append(db.m_data + offset, count);
}

uint32_t DataBuffer::appendUtf8Char(char16_t unit) {
    unsigned char bytes[3];
    uint32_t count;
    if (unit < 0x80) {
        bytes[0] = static_cast<unsigned char>(unit);
        count = 1;
    } else if (unit < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 | (unit >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        count = 2;
    } else {
        bytes[0] = static_cast<unsigned char>(0xE0 | (unit >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        count = 3;
    }
    uint64_t needed = static_cast<uint64_t>(m_length) + count;
    if (needed > kMaxSize) return 0;
    if (needed > m_capacity &&
        !reallocate(smallAppendCapacity(m_capacity, needed, uint64_t(m_length) + 20000)))
        return 0;
    std::memcpy(m_data + m_length, bytes, count);
    m_length += count;
    return count;
}

bool DataBuffer::appendUtf16WithNul(const char16_t* text) {
    checkGuard();
    uint64_t units = 0;
    if (text != nullptr)
        while (text[units] != 0)
            ++units;
    uint64_t bytes = (units + 1) * 2;
    if (static_cast<uint64_t>(m_length) + bytes > kMaxSize) return false;
    if (!growForAppend(static_cast<uint32_t>(bytes))) return false;
    unsigned char* out = m_data + m_length;
    for (uint64_t i = 0; i < units; ++i) {
        out[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
    out[2 * units] = 0;
    out[2 * units + 1] = 0;
    m_length += static_cast<uint32_t>(bytes);
    return true;
}

bool DataBuffer::prepend(const void* bytes, uint32_t n) {
    checkGuard();
    if (bytes == nullptr || n == 0) return true;
    uint64_t needed = static_cast<uint64_t>(m_length) + n;
    if (needed > kMaxSize) return false;
    if (pointsInto(bytes, m_data, m_capacity)) {
        // Copy first: the move below would overwrite the source.
        auto* tmp = static_cast<unsigned char*>(std::malloc(n));
        if (tmp == nullptr) return false;
        std::memcpy(tmp, bytes, n);
        bool ok = prepend(tmp, n);
        std::free(tmp);
        return ok;
    }
    if (needed > m_capacity && !reallocate(static_cast<uint32_t>(needed))) return false;
    if (m_length != 0) std::memmove(m_data + n, m_data, m_length);
    std::memcpy(m_data, bytes, n);
    m_length += n;
    return true;
}

bool DataBuffer::xorOf(const DataBuffer& a, const DataBuffer& b) {
    checkGuard();
    if (a.m_length != b.m_length) return false;
    uint32_t n = a.m_length;
    if (n == 0) {
        m_length = 0;
        return true;
    }
    // When this buffer is one of the operands its capacity already holds n,
    // so no reallocation moves the bytes being read.
    if (n > m_capacity && !reallocate(n)) return false;
    for (uint32_t i = 0; i < n; ++i)
        m_data[i] = a.m_data[i] ^ b.m_data[i];
    m_length = n;
    return true;
}

// --- Removing and changing in place ---

void DataBuffer::shorten(uint32_t n) {
    m_length = (n >= m_length) ? 0 : m_length - n;
}

void DataBuffer::discardFront(uint32_t n) {
    checkGuard();
    if (n == 0) return;
    if (n >= m_length) {
        m_length = 0;
        return;
    }
    std::memmove(m_data, m_data + n, m_length - n);
    m_length -= n;
}

void DataBuffer::removeChunk(int32_t offset, int32_t n) {
    if (offset < 0 || n <= 0) return;
    uint32_t off = static_cast<uint32_t>(offset);
    uint32_t count = static_cast<uint32_t>(n);
    if (off >= m_length) return;
    if (static_cast<uint64_t>(off) + count >= m_length) {
        m_length = off;
        return;
    }
    std::memmove(m_data + off, m_data + off + count, m_length - off - count);
    m_length -= count;
}

void DataBuffer::replaceByte(unsigned char a, unsigned char b) {
    checkGuard();
    for (uint32_t i = 0; i < m_length; ++i)
        if (m_data[i] == a) m_data[i] = b;
}

void DataBuffer::reverse() {
    if (m_length < 2) return;
    std::reverse(m_data, m_data + m_length);
}

void DataBuffer::byteSwap32() {
    uint32_t whole = m_length & ~3u;
    for (uint32_t i = 0; i < whole; i += 4) {
        std::swap(m_data[i], m_data[i + 3]);
        std::swap(m_data[i + 1], m_data[i + 2]);
    }
    uint32_t tail = m_length - whole;
    if (tail == 2)
        std::swap(m_data[whole], m_data[whole + 1]);
    else if (tail == 3)
        std::swap(m_data[whole], m_data[whole + 2]);
}

void DataBuffer::replaceUtf16Unit(char16_t a, char16_t b) {
    if (a == 0 || b == 0 || m_length < 2) return;
    uint32_t units = m_length / 2;
    for (uint32_t i = 0; i < units; ++i) {
        char16_t u = static_cast<char16_t>(m_data[2 * i] | (m_data[2 * i + 1] << 8));
        if (u == a) {
            m_data[2 * i] = static_cast<unsigned char>(b & 0xFF);
            m_data[2 * i + 1] = static_cast<unsigned char>(b >> 8);
        }
    }
}

void DataBuffer::chopAtUtf16Unit(char16_t unit) {
    if (unit == 0 || m_length < 2) return;
    uint32_t units = m_length / 2;
    for (uint32_t i = 0; i < units; ++i) {
        char16_t u = static_cast<char16_t>(m_data[2 * i] | (m_data[2 * i + 1] << 8));
        if (u == unit) {
            m_data[2 * i] = 0;
            m_data[2 * i + 1] = 0;
            m_length = (i + 1) * 2;
            return;
        }
    }
}

// --- Padding for block ciphers ---

namespace {
uint32_t effectiveBlockSize(int blockSize) {
    return blockSize == 8 ? 8u : 16u;
}
} // namespace

bool DataBuffer::padForEncryption(int scheme, int blockSize) {
    checkGuard();
    const uint32_t bs = effectiveBlockSize(blockSize);
    const uint32_t r = m_length % bs;
    uint32_t p = bs - r;
    unsigned char pad[16];
    switch (scheme) {
    case 0:
        std::memset(pad, static_cast<int>(p), p);
        break;
    case 1:
        // Random filler then the count; the filler must not be predictable,
        // so it comes from the system's cryptographic source.
        if (p > 1 && !platform::randomBytes(pad, p - 1)) return false;
        pad[p - 1] = static_cast<unsigned char>(p);
        break;
    case 2:
        if (r == 0) return true;
        if (!platform::randomBytes(pad, p)) return false;
        break;
    case 3:
        if (r == 0) return true;
        std::memset(pad, 0, p);
        break;
    case 4:
        if (r == 0) return true;
        std::memset(pad, ' ', p);
        break;
    default:
        return true;
    }
    return appendExact(pad, p);
}

bool DataBuffer::unpadAfterDecryption(int scheme, int blockSize) {
    checkGuard();
    if (scheme != 0 && scheme != 1) return true;
    const uint32_t bs = effectiveBlockSize(blockSize);
    if (m_length == 0) return false;
    const uint32_t count = m_data[m_length - 1];
    if (count == 0 || count > bs || count > m_length) return false;
    if (scheme == 0) {
        // Every pad byte must repeat the count. Look at all of them without
        // stopping early so the time taken does not tell which byte was off.
        unsigned char diff = 0;
        for (uint32_t i = m_length - count; i < m_length; ++i)
            diff |= static_cast<unsigned char>(m_data[i] ^ count);
        if (diff != 0) return false;
    }
    m_length -= count;
    return true;
}

// --- Conversions ---

bool DataBuffer::appendHexTo(StringBuffer& sb) const {
    checkGuard();
    return appendHexUpper(m_data, m_length, sb);
}

bool appendHexUpper(const void* bytes, uint32_t n, StringBuffer& sb) {
    if (bytes == nullptr || n == 0) return true;
    // The text grows once and the digits go straight into it.
    return n <= INT32_MAX / 2 && sb.appendHexBytes(bytes, static_cast<int32_t>(n));
}

void DataBuffer::removeUtf16Unit(char16_t unit) {
    if (unit == 0 || m_length < 2) return;
    const uint32_t units = m_length / 2;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < units; ++i) {
        const char16_t u = static_cast<char16_t>(m_data[2 * i] | (m_data[2 * i + 1] << 8));
        if (u == unit) continue;
        m_data[2 * kept] = m_data[2 * i];
        m_data[2 * kept + 1] = m_data[2 * i + 1];
        ++kept;
    }
    if (kept != units) m_length = 2 * kept;
}

const unsigned char* DataBuffer::findBytes(const void* bytes, uint32_t n) const {
    if (bytes == nullptr || n == 0 || m_data == nullptr || m_length < n) return nullptr;
    const auto* pat = static_cast<const unsigned char*>(bytes);
    for (uint32_t i = 0; i + n <= m_length; ++i)
        if (m_data[i] == pat[0] && std::memcmp(m_data + i, pat, n) == 0) return m_data + i;
    return nullptr;
}

uint32_t DataBuffer::findBytesIndex(const void* bytes, uint32_t n, bool& found) const {
    const unsigned char* p = findBytes(bytes, n);
    found = p != nullptr;
    return found ? static_cast<uint32_t>(p - m_data) : 0;
}

bool DataBuffer::appendCString(const char* text) {
    if (text == nullptr) return true;
    return append(text, static_cast<uint32_t>(std::strlen(text)));
}

namespace {

// Each word's marks: the top bit of every byte that has it set, and with
// noNul also of every byte that is 0 (a byte below 0x80 minus one borrows
// into its top bit only when it was 0).
template <bool noNul> uint64_t sevenBitMarks(uint64_t w) {
    constexpr uint64_t kTop = 0x8080808080808080ull;
    if constexpr (noNul)
        return (w | ((w - 0x0101010101010101ull) & ~w)) & kTop;
    else
        return w & kTop;
}

template <bool noNul> bool scan7bit(const void* bytes, size_t n) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t i = 0;
    // Pages of text run to gigabytes: 32 bytes a step, one test each.
    for (; n - i >= 32; i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        if (sevenBitMarks<noNul>(w[0]) | sevenBitMarks<noNul>(w[1]) | sevenBitMarks<noNul>(w[2]) |
            sevenBitMarks<noNul>(w[3]))
            return false;
    }
    for (; i < n; ++i)
        if ((p[i] & 0x80) || (noNul && p[i] == 0)) return false;
    return true;
}

} // namespace

bool bytesAre7bit(const void* bytes, size_t n) {
    return scan7bit<false>(bytes, n);
}

bool bytesAre7bitWithoutNul(const void* bytes, size_t n) {
    return scan7bit<true>(bytes, n);
}

} // namespace tessaro
