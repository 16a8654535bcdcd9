/*
 * Implements a growable byte text that keeps an explicit length beside a terminating NUL. A buffer
 * without a block points at the shared constant kNoText and merely claims a capacity; materialize,
 * growFor or appendGrowing turn that claim into an owned malloc block before bytes are written.
 * Appends that need room enlarge the capacity by a growth step that rises with it. Several
 * rewrites build their result in a scratch buffer and swap it in through takeContentOf, so a
 * refused size leaves the old text, while filters compact in place with a write index behind the
 * read index. Some searches cover the whole length, others stop at the first embedded NUL.
 */
#include "core/text/StringBuffer.h"

#include "core/text/DataBuffer.h"
#include "core/text/TextSearch.h"
#include "platform/errors.h"
#include "platform/largeblocks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaro {

namespace {

// What a default-constructed buffer claims before it has a block, and its first growth step as
// well; materialize allocates this many bytes on the first write that fits.
constexpr int32_t kDefaultCapacity = 202;
constexpr int32_t kDefaultStep = 200;
constexpr int32_t kNullStringCapacity = 4;
// Lengths stay strictly below this value, so that length + 1, the room for text and terminator,
// still fits an int32_t.
constexpr int32_t kMaxCapacity = INT32_MAX;

// Fill pattern of a destroyed buffer's fields.
constexpr uint32_t kDead32 = 0xDDDDDDDDu;
// Written as a 64-bit pattern; the cast keeps the low half where pointers have 32 bits.
constexpr uintptr_t kDeadPtr = static_cast<uintptr_t>(0xDDDDDDDDDDDDDDDDull);

const char kHexDigitsUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// Throws rather than returning null, so callers use the result unchecked. The bytes are
// uninitialised, and the block must be given back with free, since other paths realloc it.
char* allocBlock(int32_t capacity) {
    void* p = std::malloc(static_cast<size_t>(capacity));
    if (!p) throw std::bad_alloc();
    return static_cast<char*>(p);
}

// Grows a block in place where the allocator can (large blocks are remapped
// rather than copied); on failure the old block is untouched. The capacity
// follows the growth rule, which adds at most 500,000 bytes at a time; the
// block beneath at least doubles, so that a text of many megabytes moves a
// few times rather than every half megabyte (each move of a large block also
// costs its tail page faults anew). The room beyond the capacity is never
// written, so it takes no memory until a later growth uses it.
char* reallocBlock(char* block, int32_t capacity) {
    // The heap block may be larger than the capacity recorded for it, and then only the caller's
    // m_capacity has to rise. With a room of 1,000, a capacity of 700 returns the same block,
    // while 1,200 asks realloc for max(1,200, 2,000) = 2,000 bytes.
    const size_t room = platform::heapBlockRoom(block);
    if (room >= static_cast<size_t>(capacity)) return block;
    void* p = std::realloc(block, std::max(static_cast<size_t>(capacity), room * 2));
    // The doubled size is only a preference: when it is refused, the exact capacity is tried
    // before giving up. A failed realloc leaves the block valid, so the second call may still use
    // it.
    if (!p) p = std::realloc(block, static_cast<size_t>(capacity));
    if (!p) throw std::bad_alloc();
    return static_cast<char*>(p);
}

// strlen that refuses texts whose length does not fit a signed 32-bit length.
bool cStringLength(const char* s, int32_t& n) {
    size_t len = std::strlen(s);
    // Equality is refused too, because n + 1 would overflow: 2,147,483,646 bytes pass,
    // 2,147,483,647 do not. On failure n is not written.
    if (len >= static_cast<size_t>(kMaxCapacity)) return false;
    n = static_cast<int32_t>(len);
    return true;
}

// Folds ASCII letters only and ignores the locale; bytes from 0x80 up come back unchanged, so
// UTF-8 sequences are not damaged.
inline unsigned char asciiLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
inline unsigned char asciiUpper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

// Compares exactly n bytes and does not stop at a NUL, so callers first check that both sides hold
// at least n.
bool equalFolded(const char* a, const char* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (asciiLower(static_cast<unsigned char>(a[i])) !=
            asciiLower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Vertical tab and form feed do not count here, although leadingDecimalValue skips them.
inline bool isTrimSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// ---- Construction -------------------------------------------------------

const char StringBuffer::kNoText[1] = {0};

// Allocates nothing. The const_cast only satisfies the type of m_text: while m_hasBlock is 0 the
// pointer refers to a shared constant, which must not be written or freed.
StringBuffer::StringBuffer()
    : m_guard(kGuard), m_tag(kTagNone), m_hasBlock(0), m_text(const_cast<char*>(kNoText)),
      m_capacity(kDefaultCapacity), m_length(0), m_growthStep(kDefaultCapacity) {}

// A constructor cannot return false, so a null or over-long string simply gives an empty buffer.
// The growth step starts at 200 whatever the length of the string.
StringBuffer::StringBuffer(const char* s)
    : m_guard(kGuard), m_tag(kTagNone), m_hasBlock(0), m_text(nullptr), m_capacity(0), m_length(0),
      m_growthStep(kDefaultStep) {
    int32_t n = 0;
    if (!s || !cStringLength(s, n)) {
        m_text = const_cast<char*>(kNoText);
        m_capacity = kNullStringCapacity;
        return;
    }
    // An empty string claims a capacity of 1, so the first append has to grow: 5 bytes with an
    // extra of 1 give a block of 0 + 5 + 200 + 1 = 206.
    if (n == 0) {
        m_text = const_cast<char*>(kNoText);
        m_capacity = 1;
        return;
    }
    m_text = allocBlock(n + 1);
    m_hasBlock = 1;
    m_capacity = n + 1;
    std::memcpy(m_text, s, static_cast<size_t>(n) + 1);
    m_length = n;
}

// Copies text, length and charset tag, but neither the spare capacity nor the growth step, which
// goes back to 200. The capacity is exactly length + 1, so the first append to a copy grows it;
// code that wants the old step sets it afterwards, as encodeXmlEntities does.
StringBuffer::StringBuffer(const StringBuffer& other)
    : TessaroObject(other), m_guard(kGuard), m_tag(kTagNone), m_hasBlock(0), m_text(nullptr),
      m_capacity(0), m_length(0), m_growthStep(kDefaultStep) {
    other.checkGuard();
    m_capacity = other.m_length + 1;
    m_tag = other.m_tag;
    if (other.m_length == 0) {
        m_text = const_cast<char*>(kNoText);
        return;
    }
    m_text = allocBlock(other.m_length + 1);
    m_hasBlock = 1;
    std::memcpy(m_text, other.m_text, static_cast<size_t>(other.m_length));
    m_text[other.m_length] = 0;
    m_length = other.m_length;
}

// Takes a count instead of looking for a terminator, so NUL bytes inside the range become part of
// the text.
StringBuffer::StringBuffer(const void* bytes, int32_t n, int32_t growthStep)
    : m_guard(kGuard), m_tag(kTagNone), m_hasBlock(0), m_text(nullptr), m_capacity(0), m_length(0),
      m_growthStep(growthStep > 0 ? growthStep : kDefaultStep) {
    // A count that leaves no room for the terminator is refused: the buffer
    // starts empty instead of wrapping.
    if (!bytes || n <= 0 || n == kMaxCapacity) n = 0;
    if (n == 0) {
        m_text = const_cast<char*>(kNoText);
        m_capacity = 1;
        return;
    }
    m_text = allocBlock(n + 1);
    m_hasBlock = 1;
    m_capacity = n + 1;
    if (n) std::memcpy(m_text, bytes, static_cast<size_t>(n));
    m_text[n] = 0;
    m_length = n;
}

// Allocates at once, unlike the other constructors when they have no text. The capacity includes
// the terminator, and the same number becomes the growth step; zero or a negative value gives 200
// for both.
StringBuffer::StringBuffer(int32_t capacity)
    : m_guard(kGuard), m_tag(kTagNone), m_hasBlock(0), m_text(nullptr), m_capacity(0), m_length(0),
      m_growthStep(0) {
    if (capacity <= 0) capacity = kDefaultStep;
    m_text = allocBlock(capacity);
    m_hasBlock = 1;
    m_text[0] = 0;
    m_capacity = capacity;
    m_growthStep = capacity;
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
    if (this != &other) {
        // setSb copies the text alone, so the charset tag has to be carried over separately.
        // Assigning a buffer to itself changes nothing.
        setSb(other);
        m_tag = other.m_tag;
    }
    return *this;
}

StringBuffer::~StringBuffer() {
    // Volatile stores so that the pattern really lands in memory: a dangling
    // user must meet a dead guard, not a plausible-looking buffer.
    *reinterpret_cast<volatile uint8_t*>(&m_guard) = 0;
    // m_text may be the static kNoText, which free must not be given; the flag tells the two
    // apart.
    if (hasBlock()) std::free(m_text);
    *reinterpret_cast<char* volatile*>(&m_text) = reinterpret_cast<char*>(kDeadPtr);
    *reinterpret_cast<volatile int32_t*>(&m_capacity) = static_cast<int32_t>(kDead32);
    *reinterpret_cast<volatile int32_t*>(&m_length) = static_cast<int32_t>(kDead32);
    *reinterpret_cast<volatile int32_t*>(&m_growthStep) = static_cast<int32_t>(kDead32);
}

// ---- Internals ----------------------------------------------------------

void StringBuffer::guardFailure() {
    std::fputs("StringBuffer: guard byte damaged (buffer destroyed or overwritten); stopping\n",
               stderr);
    // Does not return, so no method goes on to read the pointer and lengths of a damaged object.
    std::abort();
}

// Answers instead of stopping the process. The volatile read fetches the byte from memory,
// matching the volatile store with which the destructor clears it.
bool StringBuffer::isValidObject() const {
    return *reinterpret_cast<const volatile uint8_t*>(&m_guard) == kGuard;
}

// Turns a claimed capacity into a real block and must run before a write through m_text. It sets
// no length, because a buffer without a block has length 0.
void StringBuffer::materialize() {
    if (hasBlock()) return;
    m_text = allocBlock(m_capacity > 0 ? m_capacity : 1);
    m_hasBlock = 1;
    if (m_capacity <= 0) m_capacity = 1;
    m_text[0] = 0;
}

// Length as a C string function would see it: the five bytes "ab\0cd" give 2. The replacing and
// entity-encoding methods limit their search with it.
int32_t StringBuffer::cLength() const {
    const void* nul = std::memchr(m_text, 0, static_cast<size_t>(m_length));
    return nul ? static_cast<int32_t>(static_cast<const char*>(nul) - m_text) : m_length;
}

// Capacity of a grown block: length + n + growth step + extra, capped at the
// largest 32-bit capacity (callers made sure length + n itself fits).
int32_t StringBuffer::grownCapacity(int32_t n, int32_t extra) const {
    // Summed in 64 bits, since the step may carry the total past INT32_MAX even when the text
    // itself fits. Length 100, n 50, step 200 and extra 1 give 351.
    int64_t cap64 = static_cast<int64_t>(m_length) + n + m_growthStep + extra;
    return cap64 > kMaxCapacity ? kMaxCapacity : static_cast<int32_t>(cap64);
}

// After a growth the step follows half the new capacity, up to 500000; it
// never shrinks.
void StringBuffer::followCapacity() {
    if (m_growthStep < m_capacity && m_growthStep < kMaxGrowthStep) {
        // A capacity of 1,000 raises a step of 200 to 500; a capacity of 351 has the half 175 and
        // leaves 200 in place.
        int32_t half = m_capacity / 2;
        if (half > kMaxGrowthStep) half = kMaxGrowthStep;
        if (half > m_growthStep) m_growthStep = half;
    }
}

// Makes room for n more bytes and the terminator and guarantees an owned block, but writes no text
// and leaves m_length alone: the caller fills the room, then raises the length and terminates. The
// block may have moved, so write pointers have to be taken after the call. False, with nothing
// changed, for a negative n or a total that reaches INT32_MAX.
bool StringBuffer::growFor(int32_t n, int32_t extra, bool adjustStep) {
    if (n < 0) return false;
    int64_t need = static_cast<int64_t>(m_length) + n;
    if (need >= kMaxCapacity) return false;
    // Strictly less, because need bytes of text take need + 1 with the terminator: 10 bytes do not
    // fit a capacity of 10.
    if (need < m_capacity) {
        materialize();
        return true;
    }
    int32_t newCap = grownCapacity(n, extra);
    if (hasBlock()) {
        m_text = reallocBlock(m_text, newCap);
        m_hasBlock = 1;
    } else {
        m_text = allocBlock(newCap);
        m_hasBlock = 1;
        m_text[0] = 0;
    }
    m_capacity = newCap;
    if (adjustStep) followCapacity();
    return true;
}

// appendBytes' general path, for bytes of any length: the block grows when
// they do not fit it as it is.
bool StringBuffer::appendGrowing(const char* p, int32_t n, int32_t extra) {
    if (n <= 0) return true;
    int64_t need = static_cast<int64_t>(m_length) + n;
    if (need >= kMaxCapacity) return false;
    if (need >= m_capacity) {
        int32_t newCap = grownCapacity(n, extra);
        // Without a block the length is 0, so the new bytes are the whole text and go to the
        // front.
        if (!hasBlock()) {
            m_text = allocBlock(newCap);
            m_hasBlock = 1;
            std::memcpy(m_text, p, static_cast<size_t>(n));
        } else if (holds(p)) {
            // Appending part of ourselves: the old block must stay readable
            // until the bytes are copied.
            char* block = allocBlock(newCap);
            std::memcpy(block, m_text, static_cast<size_t>(m_length));
            std::memcpy(block + m_length, p, static_cast<size_t>(n));
            std::free(m_text);
            m_text = block;
            m_hasBlock = 1;
        } else {
            // realloc may free the old block, which is why a source inside the text was handled by
            // the branch above.
            m_text = reallocBlock(m_text, newCap);
            m_hasBlock = 1;
            std::memcpy(m_text + m_length, p, static_cast<size_t>(n));
        }
        // The capacity is recorded only once the allocation has succeeded, so a bad_alloc leaves
        // the buffer as it was. followCapacity reads the new value and has to come after it.
        m_capacity = newCap;
        followCapacity();
    } else {
        materialize();
        // memmove because p may point into this very block.
        std::memmove(m_text + m_length, p, static_cast<size_t>(n));
    }
    m_length += n;
    m_text[m_length] = 0;
    return true;
}

// Takes ownership of a malloc block and frees the previous one, so everything needed from the old
// text must have been copied before. The capacity must exceed the length, as the terminator is
// written at block[length].
void StringBuffer::adoptBlock(char* block, int32_t capacity, int32_t length) {
    if (hasBlock()) std::free(m_text);
    m_text = block;
    m_hasBlock = 1;
    m_capacity = capacity;
    m_length = length;
    m_text[length] = 0;
}

// Swaps blocks with a scratch buffer that built a new text; the scratch
// buffer frees the old block. The growth step never shrinks.
void StringBuffer::takeContentOf(StringBuffer& other) {
    // Guard byte and charset tag are not exchanged, so a rewritten text keeps the tag of the
    // buffer it belongs to.
    std::swap(m_text, other.m_text);
    std::swap(m_hasBlock, other.m_hasBlock);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_length, other.m_length);
    if (other.m_growthStep > m_growthStep) m_growthStep = other.m_growthStep;
}

// ---- Ownership and capacity ---------------------------------------------

void StringBuffer::takeText(StringBuffer& other) {
    checkGuard();
    // Without this test the clear below would wipe the very text being taken.
    if (&other == this) return;
    // The swap copies no bytes: the other buffer is left with this one's former block, and
    // clearing it makes it empty. The charset tag does not travel with the text.
    takeContentOf(other);
    other.clear();
}

char* StringBuffer::takeString(int32_t* outLength) {
    checkGuard();
    // The caller frees what it takes, so it always gets a block of its own.
    materialize();
    char* taken = m_text;
    if (outLength) *outLength = m_length;
    m_text = const_cast<char*>(kNoText);
    m_hasBlock = 0;
    // The buffer is usable again at once: it owns nothing and claims one growth step, which the
    // next write that fits allocates.
    m_capacity = m_growthStep > 0 ? m_growthStep : 1;
    m_length = 0;
    return taken;
}

bool StringBuffer::shrinkToFit() {
    checkGuard();
    if (!hasBlock()) {
        // There is nothing to free, but the claim drops to 1, so that a later short append no
        // longer allocates the earlier claimed size.
        m_capacity = 1;
        return true;
    }
    // Up to four spare bytes are tolerated to spare a copy: with length 10 a capacity of 14 stays,
    // while 15 is cut to 11. The growth step is kept, so the next append takes a full step again.
    if (static_cast<int64_t>(m_capacity) > static_cast<int64_t>(m_length) + 4) {
        char* block = allocBlock(m_length + 1);
        std::memcpy(block, m_text, static_cast<size_t>(m_length) + 1);
        adoptBlock(block, m_length + 1, m_length);
    }
    return true;
}

// n counts bytes beyond the present length, not a total. Zero or less returns true without
// creating a block.
bool StringBuffer::reserveMore(int32_t n) {
    checkGuard();
    if (n <= 0) return true;
    return growFor(n, 1, true);
}

// ---- Access and search --------------------------------------------------

char StringBuffer::charAt(int32_t index) const {
    // An index outside the text gives 0, the same value as an embedded NUL, so callers that must
    // tell them apart compare with the length.
    if (index < 0 || index >= m_length) return 0;
    return m_text[index];
}

char StringBuffer::lastChar() const {
    checkGuard();
    // parseNameValue relies on the 0 for an empty text when it looks for a closing quote.
    return m_length > 0 ? m_text[m_length - 1] : 0;
}

void StringBuffer::setCharsetTag(int tag) {
    // An unknown tag falls back to kTagNone, which the case conversions treat as Latin-1.
    m_tag = (tag == kTagAnsi || tag == kTagUtf8) ? static_cast<uint8_t>(tag) : kTagNone;
}

int32_t StringBuffer::intValue() const {
    checkGuard();
    return leadingDecimalValue(m_text);
}

// Reads blanks, one optional sign and then digits, and ignores whatever follows: " -12ab" gives
// -12, while "abc" and "+-5" give 0. The pointer must not be null and the text must end in a NUL.
int32_t leadingDecimalValue(const char* p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (*p < '0' || *p > '9') return 0;
    int64_t v = 0;
    // The negative side reaches one further: 2,147,483,648 against 2,147,483,647. Clamping after
    // each digit keeps v far below the 64-bit range however many digits follow, so "-9999999999"
    // ends as INT32_MIN.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > limit) v = limit; // saturate rather than wrap
    }
    return static_cast<int32_t>(negative ? -v : v);
}

bool StringBuffer::containsChar(char c) const {
    checkGuard();
    // Looks through the whole length, bytes behind an embedded NUL included. The terminator lies
    // outside it, so searching for NUL finds only embedded ones.
    return std::memchr(m_text, c, static_cast<size_t>(m_length)) != nullptr;
}

bool StringBuffer::contains(const char* s) const {
    checkGuard();
    if (!s) return false;
    // strstr ends at the first embedded NUL, and an empty s counts as contained.
    return std::strstr(m_text, s) != nullptr;
}

int32_t StringBuffer::countChar(char c) const {
    int32_t count = 0;
    for (int32_t i = 0; i < m_length; ++i)
        if (m_text[i] == c) ++count;
    return count;
}

bool StringBuffer::is7bit(int32_t n) const {
    checkGuard();
    // A count outside 1 to the length means the whole text.
    if (n <= 0 || n > m_length) n = m_length;
    return bytesAre7bit(m_text, static_cast<size_t>(n));
}

bool StringBuffer::appendUntilSubstring(const char* find, int32_t start, int32_t& distance,
                                        StringBuffer& out) const {
    checkGuard();
    distance = 0;
    if (!find || start < 0 || start >= m_length) return false;
    // In "ab--cd" with find "--" and start 0, out receives "ab" and distance becomes 2. A hit
    // right at start appends nothing and still returns true with distance 0, so the return value,
    // not the distance, tells whether find occurred.
    const char* from = m_text + start;
    const char* hit = std::strstr(from, find);
    if (!hit) return false;
    int32_t d = static_cast<int32_t>(hit - from);
    if (d > 0 && !out.appendN(from, d)) return false;
    distance = d;
    return true;
}

// ---- Appending and setting ----------------------------------------------

bool StringBuffer::appendCharN(char c, int32_t n) {
    checkGuard();
    if (n <= 0) return true;
    if (!growFor(n, 1, true)) return false;
    std::memset(m_text + m_length, c, static_cast<size_t>(n));
    m_length += n;
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendSb(const StringBuffer& sb) {
    checkGuard();
    sb.checkGuard();
    return appendBytes(sb.m_text, sb.m_length, 1);
}

// The digits go straight into the block when it has room for the longest
// number; otherwise through buf and the general path. (Copied out of buf by
// the inline copier, GCC 12 without range analysis (-O1) cannot tell that
// they fit buf and warns of the copier's long branch.)
template <typename T> bool StringBuffer::appendDecimal(T v) {
    checkGuard();
    // The longest number is -2147483648 with 11 characters. to_chars writes no terminator, so the
    // range given to it stops one byte short of the capacity and endAt closes the text.
    if (m_hasBlock && m_capacity - m_length > kMaxDecimal) {
        auto r = std::to_chars(m_text + m_length, m_text + m_capacity - 1, v);
        endAt(static_cast<int32_t>(r.ptr - m_text));
        return true;
    }
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return appendGrowing(buf, static_cast<int32_t>(r.ptr - buf), 1);
}

bool StringBuffer::appendInt(int32_t v) {
    return appendDecimal(v);
}

bool StringBuffer::appendUInt(uint32_t v) {
    return appendDecimal(v);
}

bool StringBuffer::appendHexBytes(const void* bytes, int32_t n) {
    checkGuard();
    if (!bytes || n <= 0) return true;
    // Computed in 64 bits because doubling n can pass the 32-bit range: 1,200,000,000 bytes would
    // need 2,400,000,000 digits and are refused before anything is written.
    int64_t out = static_cast<int64_t>(n) * 2;
    if (out >= kMaxCapacity || !growFor(static_cast<int32_t>(out), 1, true)) return false;
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Taken after growFor, which may have moved the block.
    char* w = m_text + m_length;
    for (int32_t i = 0; i < n; ++i) {
        *w++ = kHexDigitsUpper[p[i] >> 4];
        *w++ = kHexDigitsUpper[p[i] & 15];
    }
    m_length += static_cast<int32_t>(out);
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendHexDump(const void* bytes, int32_t n) {
    checkGuard();
    if (!bytes || n <= 0) return true;
    // Two digits per byte, a blank per pair and a line feed per 16 bytes.
    int64_t out = static_cast<int64_t>(n) * 2 + n / 2 + n / 16;
    // The size is exact: 3 bytes give 6 + 1 + 0 = 7 characters, as in "AABB CC", and 16 bytes give
    // 32 + 8 + 1 = 41.
    if (out >= kMaxCapacity || !growFor(static_cast<int32_t>(out), 1, true)) return false;
    const auto* p = static_cast<const unsigned char*>(bytes);
    char* w = m_text + m_length;
    for (int32_t i = 0; i < n; ++i) {
        *w++ = kHexDigitsUpper[p[i] >> 4];
        *w++ = kHexDigitsUpper[p[i] & 15];
        // Pairs and lines are counted from the first byte of this call, not from the start of the
        // buffer's current line. A full line ends in a blank and a line feed; a shorter last line
        // gets no line feed.
        if (i % 2 == 1) *w++ = ' ';
        if (i % 16 == 15) *w++ = '\n';
    }
    m_length += static_cast<int32_t>(w - (m_text + m_length));
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendHexSpaced(const void* bytes, int32_t n) {
    checkGuard();
    if (!bytes || n <= 0) return true;
    // Three characters for each byte, the blank after the last one included: 0A FF becomes "0a ff
    // " in lower-case digits, unlike the other two hex forms.
    int64_t out = static_cast<int64_t>(n) * 3;
    if (out >= kMaxCapacity || !growFor(static_cast<int32_t>(out), 1, true)) return false;
    const auto* p = static_cast<const unsigned char*>(bytes);
    char* w = m_text + m_length;
    for (int32_t i = 0; i < n; ++i) {
        *w++ = kHexLower[p[i] >> 4];
        *w++ = kHexLower[p[i] & 15];
        *w++ = ' ';
    }
    m_length += static_cast<int32_t>(out);
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendWindowsErrorText(uint32_t code) {
    checkGuard();
    const char* text = platform::errorMessageText(code);
    if (!text) return false;
    if (!append(text)) return false;
    // Works on the whole buffer, not just on the message, so whitespace at the very start of
    // earlier text goes as well.
    trimWhitespace();
    return true;
}

bool StringBuffer::appendLastWindowsError() {
    checkGuard();
    return appendWindowsErrorText(platform::getLastError());
}

// Reaches its result in one of three ways: a fresh block when the capacity is too small, a detour
// through a copy when s lies inside this text, or a shift to the right in place.
bool StringBuffer::prepend(const char* s) {
    checkGuard();
    if (!s) return true;
    int32_t n;
    if (!cStringLength(s, n)) return false;
    if (n == 0) return true;
    int64_t need = static_cast<int64_t>(m_length) + n;
    if (need >= kMaxCapacity) return false;
    if (need >= m_capacity) {
        // A fresh block: s may point into the old one, which stays readable
        // until both pieces are copied.
        int32_t newCap = grownCapacity(n, 1);
        char* block = allocBlock(newCap);
        std::memcpy(block, s, static_cast<size_t>(n));
        std::memcpy(block + n, m_text, static_cast<size_t>(m_length));
        // Frees the old block and writes the terminator; only after this may s, if it pointed
        // there, no longer be read. The growth step is not raised on this path.
        adoptBlock(block, newCap, static_cast<int32_t>(need));
        return true;
    }
    if (holds(s)) {
        // Prepending part of ourselves: copy it before the text moves.
        StringBuffer copy(s, n, 0);
        // The copy lies outside this block, so the second call takes the in-place path below and
        // the recursion ends there.
        return prepend(copy.m_text);
    }
    materialize();
    // The extra byte carries the terminator along. The text has to move before s is written over
    // its former start.
    std::memmove(m_text + n, m_text, static_cast<size_t>(m_length) + 1);
    std::memcpy(m_text, s, static_cast<size_t>(n));
    m_length += n;
    return true;
}

bool StringBuffer::prependZeroIfOddLength() {
    checkGuard();
    if (m_length % 2 == 1) return prepend("0");
    return true;
}

bool StringBuffer::setString(const char* s) {
    checkGuard();
    if (!s) {
        clear();
        return true;
    }
    int32_t n;
    // Checked before anything is cleared, so a string that is too long leaves the present text in
    // place.
    if (!cStringLength(s, n)) return false;
    // Must be handled before the clear below, which would put a terminator into the bytes s refers
    // to. Setting "abcdef" from its own position 2 moves "cdef" to the front.
    if (holds(s)) {
        // s points into this text: it is no longer than what is there.
        std::memmove(m_text, s, static_cast<size_t>(n));
        m_length = n;
        m_text[n] = 0;
        return true;
    }
    clear();
    return appendBytes(s, n, 1);
}

bool StringBuffer::setSb(const StringBuffer& sb) {
    checkGuard();
    sb.checkGuard();
    // Clearing first would lose the text to be copied. The charset tag is left alone here; only
    // operator= copies it.
    if (&sb == this) return true;
    clear();
    return appendBytes(sb.m_text, sb.m_length, 1);
}

bool StringBuffer::setExactN(const void* bytes, int32_t n) {
    checkGuard();
    clear();
    if (bytes == nullptr || n <= 0) return true;
    // Claims exactly what this text needs, so that no growth step is added: 10 bytes in a
    // default-constructed buffer allocate 11 rather than 202. An existing block keeps its
    // capacity.
    if (!hasBlock() && n < kMaxCapacity) m_capacity = n + 1;
    return appendBytes(static_cast<const char*>(bytes), n, 1);
}

// ---- Removing and trimming ----------------------------------------------

void StringBuffer::clear() {
    checkGuard();
    endAt(0);
}

void StringBuffer::blankAndClear() {
    checkGuard();
    // Overwrites the bytes of the current text before dropping them. Without a block the length is
    // 0, so the shared empty text is not touched.
    std::memset(m_text, ' ', static_cast<size_t>(m_length));
    clear();
}

void StringBuffer::shorten(int32_t n) {
    checkGuard();
    if (n <= 0) return;
    // Removing more than there is empties the text instead of producing a negative length.
    endAt(n >= m_length ? 0 : m_length - n);
}

void StringBuffer::trimWhitespace() {
    checkGuard();
    // The end is found first and bounds the search for the beginning, so a text of nothing but
    // whitespace stops at 0 on both sides. For " ab \n" end becomes 3 and begin 1, and two bytes
    // move to the front.
    int32_t end = m_length;
    while (end > 0 && isTrimSpace(m_text[end - 1]))
        --end;
    int32_t begin = 0;
    while (begin < end && isTrimSpace(m_text[begin]))
        ++begin;
    if (begin) std::memmove(m_text, m_text + begin, static_cast<size_t>(end - begin));
    endAt(end - begin);
}

void StringBuffer::trimSpacesAndTabs() {
    // As trimWhitespace, but CR and LF count as text and stop the trimming: "a \n" stays as it is.
    checkGuard();
    int32_t end = m_length;
    while (end > 0 && (m_text[end - 1] == ' ' || m_text[end - 1] == '\t'))
        --end;
    int32_t begin = 0;
    while (begin < end && (m_text[begin] == ' ' || m_text[begin] == '\t'))
        ++begin;
    if (begin) std::memmove(m_text, m_text + begin, static_cast<size_t>(end - begin));
    endAt(end - begin);
}

int32_t StringBuffer::chopAtChar(char c) {
    checkGuard();
    const void* hit = std::memchr(m_text, c, static_cast<size_t>(m_length));
    // A hit means the text is not empty, so m_text is an owned block and may be written. Without
    // one the length is returned unchanged.
    if (hit) {
        m_length = static_cast<int32_t>(static_cast<const char*>(hit) - m_text);
        m_text[m_length] = 0;
    }
    return m_length;
}

bool StringBuffer::truncateAtSubstring(const char* s, bool keep) {
    checkGuard();
    // An empty s is refused because strstr would match it at position 0 and the cut would empty
    // the text.
    if (!s || !*s) return false;
    const char* hit = std::strstr(m_text, s);
    if (!hit) return false;
    int32_t cut = static_cast<int32_t>(hit - m_text);
    // keep leaves the found string in place: cutting "a=b;c" at ";" gives "a=b;" with it and "a=b"
    // without.
    if (keep) cut += static_cast<int32_t>(std::strlen(s));
    m_length = cut;
    m_text[m_length] = 0;
    return true;
}

void StringBuffer::removeChar(char c) {
    checkGuard();
    removeCharFrom(c, 0);
}

void StringBuffer::removeCharFrom(char c, int32_t start) {
    checkGuard();
    if (start < 0 || start >= m_length) return;
    // Bytes before start stay as they are. The write index does not overtake the read index, so
    // each byte is read before its place can be overwritten.
    int32_t w = start;
    for (int32_t r = start; r < m_length; ++r)
        if (m_text[r] != c) m_text[w++] = m_text[r];
    m_length = w;
    m_text[m_length] = 0;
}

int32_t StringBuffer::removeChunk(int32_t pos, int32_t n) {
    checkGuard();
    // A range that does not lie wholly inside the text removes nothing; it is not clipped.
    // Comparing n with m_length - pos avoids the overflow that pos + n could have.
    if (pos < 0 || n < 0 || pos >= m_length || n > m_length - pos) return m_length;
    // The extra byte moves the terminator too: taking 3 bytes at position 2 out of "abcdef" moves
    // "f" and the NUL, leaving "abf".
    std::memmove(m_text + pos, m_text + pos + n, static_cast<size_t>(m_length - pos - n) + 1);
    m_length -= n;
    return m_length;
}

void StringBuffer::collapseWhitespace() {
    checkGuard();
    int32_t w = 0;
    for (int32_t r = 0; r < m_length; ++r) {
        char c = m_text[r];
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        // Compares with the last byte written, not the last one read, so mixed runs shrink
        // together: "a\t\n b" becomes "a b". The test of w keeps the first byte from looking
        // before the text; a leading run leaves one blank.
        if (c == ' ' && w > 0 && m_text[w - 1] == ' ') continue;
        m_text[w++] = c;
    }
    endAt(w);
}

void StringBuffer::keepNameChars() {
    checkGuard();
    int32_t w = 0;
    for (int32_t r = 0; r < m_length; ++r) {
        const unsigned char c = static_cast<unsigned char>(m_text[r]);
        if (isNameByte(c)) m_text[w++] = static_cast<char>(c);
    }
    endAt(w);
}

void StringBuffer::stripDirectory() {
    checkGuard();
    // The last separator of either kind counts: "dir\sub/a.txt" leaves "a.txt", and a text ending
    // in a separator becomes empty.
    int32_t sep = -1;
    for (int32_t i = 0; i < m_length; ++i)
        if (m_text[i] == '\\' || m_text[i] == '/') sep = i;
    if (sep < 0) return;
    int32_t rest = m_length - sep - 1;
    std::memmove(m_text, m_text + sep + 1, static_cast<size_t>(rest));
    m_length = rest;
    m_text[m_length] = 0;
}

// ---- Replacing, case and line endings -----------------------------------

void StringBuffer::replaceChar(char a, char b) {
    checkGuard();
    for (int32_t i = 0; i < m_length; ++i)
        if (m_text[i] == a) m_text[i] = b;
}

void StringBuffer::replaceAnyOfFive(const char* set, char b) {
    checkGuard();
    if (!set) return;
    // A shorter set ends at its NUL rather than reading past it.
    size_t k = strnlen(set, 5);
    if (k == 0) return;
    // Short sets padded with their first byte: five plain compares a byte.
    char c[5];
    // For the set "ab" the five entries are a, b, a, a, a; the repeats change no result.
    for (size_t j = 0; j < 5; ++j)
        c[j] = set[j < k ? j : 0];
    for (int32_t i = 0; i < m_length; ++i) {
        const char x = m_text[i];
        if (x == c[0] || x == c[1] || x == c[2] || x == c[3] || x == c[4]) m_text[i] = b;
    }
}

bool StringBuffer::replaceFirstOccurrence(const char* find, const char* replacement) {
    checkGuard();
    if (!find || !*find) return false;
    const char* hit = std::strstr(m_text, find);
    if (!hit) return false;
    // A null replacement only reports that find occurs and leaves the text alone;
    // replaceAllOccurrences takes null as an empty string instead.
    if (!replacement) return true;
    int32_t fn, rn;
    if (!cStringLength(find, fn) || !cStringLength(replacement, rn)) return false;
    int32_t at = static_cast<int32_t>(hit - m_text);
    // The old text stays untouched while the new one is put together, so replacement may point
    // into it and a failed append loses nothing. The old block is freed when result goes out of
    // scope.
    StringBuffer result(m_growthStep);
    if (!result.appendN(m_text, at) || !result.appendN(replacement, rn) ||
        !result.appendN(m_text + at + fn, m_length - at - fn))
        return false;
    takeContentOf(result);
    return true;
}

namespace {

// How often byte c occurs in the n bytes at p.
size_t countByte(const char* p, size_t n, char c) {
    size_t count = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Compares 16 bytes at once; each equal byte sets one bit of the mask, and the number of set
    // bits is added. The loop behind it counts the remaining 0 to 15 bytes, or all of them without
    // SSE2.
    const __m128i want = _mm_set1_epi8(c);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        count += static_cast<size_t>(
            __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)))));
    }
#endif
    for (; i < n; ++i)
        count += p[i] == c;
    return count;
}

// Copies [cursor, end) to o with every byte c replaced by the rn bytes of
// replacement; returns the new end of the output. The output has room for
// the result; when wide is set it also has room for 16 bytes past any point
// written before the last 16 input bytes (the result is at least as long as
// the input), so whole blocks are stored without measuring them.
char* copyReplacingByte(const char* cursor, const char* end, char c, const char* replacement,
                        size_t rn, char* o, bool wide) {
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(c);
    while (end - cursor >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
        // The lowest set bit is the distance to the first c: a block starting "ab&" has bit 2 set
        // and keeps 2 bytes. Zero is tested first because __builtin_ctz has no defined result for
        // it.
        const size_t keep = mask == 0 ? 16 : static_cast<size_t>(__builtin_ctz(mask));
        if (wide)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        else
            std::memcpy(o, cursor, keep);
        o += keep;
        cursor += keep;
        if (mask == 0) continue;
        std::memcpy(o, replacement, rn);
        o += rn;
        // Only the first match of a block is dealt with; the next load starts right behind it, so
        // further matches in the same 16 bytes are found again.
        ++cursor;
    }
#else
    (void)wide;
#endif
    // Handles the last bytes, fewer than 16, after the vector loop, or the entire input without
    // SSE2. An empty rest finds no hit and returns at once.
    for (;;) {
        const char* hit =
            static_cast<const char*>(std::memchr(cursor, c, static_cast<size_t>(end - cursor)));
        const size_t keep = static_cast<size_t>((hit ? hit : end) - cursor);
        std::memcpy(o, cursor, keep);
        o += keep;
        if (!hit) return o;
        std::memcpy(o, replacement, rn);
        o += rn;
        cursor = hit + 1;
    }
}

} // namespace

// Counts first, builds the result in a scratch buffer of the exact length and then swaps it in.
// Returns 0 both when find is absent and when the result would be too large; the text is unchanged
// in either case.
int32_t StringBuffer::replaceAllOccurrences(const char* find, const char* replacement) {
    checkGuard();
    if (!find || !*find) return 0;
    if (!replacement) replacement = "";
    int32_t fn, rn;
    if (!cStringLength(find, fn) || !cStringLength(replacement, rn)) return 0;
    // Occurrences are looked for as in a C string: up to the first NUL.
    const char* const end = m_text + cLength();
    auto next = [&](const char* from) {
        return findInBytes(from, static_cast<uint32_t>(end - from), find);
    };
    // One pass counts, so that the result is reserved once and then filled.
    int64_t count = 0;
    if (fn == 1) {
        count = static_cast<int64_t>(countByte(m_text, static_cast<size_t>(end - m_text), find[0]));
    } else {
        // Continues behind each hit, so matches do not overlap: "aa" occurs once in "aaa". The
        // copying loop below has to step the same way, or the reserved length would not fit what
        // it writes.
        for (const char* hit = next(m_text); hit; hit = next(hit + fn))
            ++count;
    }
    if (count == 0) return 0;
    // Length 10 with three hits of one byte, each replaced by five, gives 10 + 3 * 4 = 22.
    const int64_t newLength = m_length + count * (static_cast<int64_t>(rn) - fn);
    if (newLength >= kMaxCapacity) return 0; // too large: the text stays as it was
    StringBuffer result(m_growthStep);
    // When every byte is removed newLength is 0 and nothing is reserved; the constructor above has
    // already made a block, so result.m_text can still be written.
    if (!result.reserveMore(static_cast<int32_t>(newLength))) return 0;
    char* o = result.m_text;
    const char* cursor = m_text;
    if (fn == 1) {
        // The wide mode needs a result no shorter than the input, which holds for a one-byte find
        // as soon as the replacement has a byte.
        o = copyReplacingByte(cursor, end, find[0], replacement, static_cast<size_t>(rn), o,
                              rn >= 1);
        cursor = end;
    } else {
        for (const char* hit = next(cursor); hit; hit = next(cursor)) {
            const size_t keep = static_cast<size_t>(hit - cursor);
            std::memcpy(o, cursor, keep);
            o += keep;
            std::memcpy(o, replacement, static_cast<size_t>(rn));
            o += rn;
            cursor = hit + fn;
        }
    }
    // The rest, including any bytes behind an embedded NUL.
    std::memcpy(o, cursor, static_cast<size_t>(m_text + m_length - cursor));
    // The bytes were written directly into the block, so the scratch buffer learns its length only
    // here, before the swap.
    result.endAt(static_cast<int32_t>(newLength));
    takeContentOf(result);
    return static_cast<int32_t>(count);
}

bool StringBuffer::encodeXmlEntities() {
    checkGuard();
    size_t n = static_cast<size_t>(cLength());
    if (!std::memchr(m_text, '&', n) && !std::memchr(m_text, '<', n) &&
        !std::memchr(m_text, '>', n) && !std::memchr(m_text, '"', n))
        return true;
    // Works on a copy so that a text too large to encode stays as it was.
    StringBuffer work(*this);
    // The copy constructor went back to the default step; restoring the larger one keeps the
    // growth of the scratch buffer in line with this text.
    work.m_growthStep = m_growthStep;
    // The ampersand has to come first: replaced later, it would also hit the "&" of the entities
    // just written and turn "&lt;" into "&amp;lt;".
    static const char* const kPairs[4][2] = {
        {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}};
    for (const auto& pair : kPairs) {
        const char* hit = std::strstr(work.m_text, pair[0]);
        // replaceAllOccurrences returns 0 for "absent" as well as "too large". The strstr before
        // it rules out the first, so a 0 here means failure.
        if (hit && work.replaceAllOccurrences(pair[0], pair[1]) == 0) return false;
    }
    takeContentOf(work);
    return true;
}

namespace {

// The five XML entities and the HTML names of the Latin-1 range (U+00A0 to
// U+00FF), the references the keeping encoder leaves alone.
constexpr const char* kNamedEntities[] = {
    "amp",    "lt",     "gt",     "quot",   "apos",   "nbsp",   "iexcl",  "cent",   "pound",
    "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",   "laquo",  "not",
    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34",
    "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",
    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave",
    "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",
    "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",
    "igrave", "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",
    "otilde", "ouml",   "divide", "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute",
    "thorn",  "yuml",
};

// Length of the reference starting at text[0] == '&' (through its ";"), or
// 0 when the "&" starts none.
int32_t referenceLength(const char* text, int32_t available) {
    int32_t i = 1;
    if (i < available && text[i] == '#') {
        ++i;
        const bool hex = i < available && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        const int32_t digitsStart = i;
        // At most eight digits are taken, so a ninth stands where the ";" is expected and the
        // reference is rejected. The numeric value itself is not checked. "&#x41;" gives 6.
        while (i < available && i - digitsStart < 8 &&
               (hex ? std::isxdigit(static_cast<unsigned char>(text[i]))
                    : std::isdigit(static_cast<unsigned char>(text[i]))))
            ++i;
        if (i == digitsStart || i >= available || text[i] != ';') return 0;
        return i + 1;
    }
    // Lets up to eight name characters through, more than the longest listed name has. For "&amp;"
    // i stops at 4 on the ";" and the result is 5.
    while (i < available && i <= 8 && std::isalnum(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == 1 || i >= available || text[i] != ';') return 0;
    const std::string_view name(text + 1, static_cast<size_t>(i - 1));
    // The comparison is exact in case, so "&AMP;" is no known reference and its ampersand gets
    // encoded.
    for (const char* known : kNamedEntities)
        if (name == known) return i + 1;
    return 0;
}

} // namespace

// Encodes markup characters in one pass but copies references it recognises, so a second run
// changes nothing: "a & b" becomes "a &amp; b" and stays so. Double quotes are left alone, unlike
// in encodeXmlEntities.
bool StringBuffer::encodeXmlEntitiesKeepRefs() {
    checkGuard();
    const int32_t n = cLength();
    if (!std::memchr(m_text, '&', static_cast<size_t>(n)) &&
        !std::memchr(m_text, '<', static_cast<size_t>(n)) &&
        !std::memchr(m_text, '>', static_cast<size_t>(n)))
        return true;
    // Built aside so that a text too large to encode stays as it was.
    StringBuffer work;
    work.m_growthStep = m_growthStep;
    int32_t i = 0;
    while (i < n) {
        const char c = m_text[i];
        bool ok = true;
        if (c == '<') {
            ok = work.append("&lt;");
        } else if (c == '>') {
            ok = work.append("&gt;");
        } else if (c == '&') {
            // The second argument bounds the look-ahead, so a reference cut off by the end of the
            // text counts as a plain ampersand.
            const int32_t ref = referenceLength(m_text + i, n - i);
            if (ref > 0) {
                ok = work.appendN(m_text + i, ref);
                // i moves past the whole reference here, so the loop continues without the common
                // increment below.
                i += ref;
                if (!ok) return false;
                continue;
            }
            ok = work.append("&amp;");
        } else {
            ok = work.appendChar(c);
        }
        if (!ok) return false;
        ++i;
    }
    takeContentOf(work);
    return true;
}

bool StringBuffer::matches(const char* pattern, bool caseSensitive) const {
    if (pattern == nullptr) return false;
    return wildcardMatch(getString(), pattern, caseSensitive);
}

bool StringBuffer::isAllDigits() const {
    // An empty text passes, since no byte contradicts it; callers that need a number test the
    // length as well.
    for (int32_t i = 0; i < m_length; ++i)
        if (m_text[i] < '0' || m_text[i] > '9') return false;
    return true;
}

bool StringBuffer::toCRLF() {
    checkGuard();
    // Measures first, so that the block is allocated once. Existing CRs count nothing and each LF
    // counts two, which normalises mixed endings: "a\r\nb\nc\rd" becomes "a\r\nb\r\ncd", the lone
    // CR being dropped.
    int64_t out = 0;
    for (int32_t i = 0; i < m_length; ++i) {
        if (m_text[i] == '\r') continue;
        out += (m_text[i] == '\n') ? 2 : 1;
    }
    if (out >= kMaxCapacity) return false;
    if (!std::memchr(m_text, '\r', static_cast<size_t>(m_length)) &&
        !std::memchr(m_text, '\n', static_cast<size_t>(m_length)))
        return true;
    int32_t newCap = static_cast<int32_t>(out) + 1;
    // Keeps at least the present capacity, so converting does not take away room reserved earlier.
    if (newCap < m_capacity) newCap = m_capacity;
    char* block = allocBlock(newCap);
    char* w = block;
    for (int32_t i = 0; i < m_length; ++i) {
        char c = m_text[i];
        if (c == '\r') continue;
        if (c == '\n') *w++ = '\r';
        *w++ = c;
    }
    adoptBlock(block, newCap, static_cast<int32_t>(out));
    return true;
}

void StringBuffer::toLF() {
    checkGuard();
    int32_t w = 0;
    for (int32_t r = 0; r < m_length; ++r) {
        // Drops a CR only directly before an LF; a lone CR stays, unlike in toCRLF. The next byte
        // may be tested in place because the write index is never ahead of the read index.
        if (m_text[r] == '\r' && r + 1 < m_length && m_text[r + 1] == '\n') continue;
        m_text[w++] = m_text[r];
    }
    endAt(w);
}

// The Latin-1 rule maps 0xC0-0xDE and 0xE0-0xFE onto each other, skipping the
// multiplication and division signs (0xD7, 0xF7); 0xDF and 0xFF have no
// single-byte partner. UTF-8 text maps ASCII only: its lead and continuation
// bytes must never move.
void StringBuffer::toLowerCase() {
    checkGuard();
    // An untagged text counts as Latin-1 here, so 0xC4 becomes 0xE4; only the UTF-8 tag limits the
    // change to ASCII.
    bool latin1 = m_tag != kTagUtf8;
    for (int32_t i = 0; i < m_length; ++i) {
        unsigned char c = static_cast<unsigned char>(m_text[i]);
        if (c < 0x80)
            c = asciiLower(c);
        else if (latin1 && c >= 0xC0 && c <= 0xDE && c != 0xD7)
            c = static_cast<unsigned char>(c + 32);
        m_text[i] = static_cast<char>(c);
    }
}

void StringBuffer::toUpperCase() {
    checkGuard();
    bool latin1 = m_tag != kTagUtf8;
    for (int32_t i = 0; i < m_length; ++i) {
        unsigned char c = static_cast<unsigned char>(m_text[i]);
        if (c < 0x80)
            c = asciiUpper(c);
        else if (latin1 && c >= 0xE0 && c <= 0xFE && c != 0xF7)
            c = static_cast<unsigned char>(c - 32);
        m_text[i] = static_cast<char>(c);
    }
}

// ---- Comparing ----------------------------------------------------------

bool StringBuffer::equals(const char* s) const {
    checkGuard();
    // Null is equal to an empty text, here and in equalsIgnoreCase.
    if (!s) return m_length == 0;
    size_t n = std::strlen(s);
    return n == static_cast<size_t>(m_length) && std::memcmp(m_text, s, n) == 0;
}

bool StringBuffer::equalsSb(const StringBuffer& sb) const {
    checkGuard();
    sb.checkGuard();
    return m_length == sb.m_length &&
           std::memcmp(m_text, sb.m_text, static_cast<size_t>(m_length)) == 0;
}

bool StringBuffer::equalsIgnoreCase(const char* s) const {
    checkGuard();
    if (!s) return m_length == 0;
    size_t n = std::strlen(s);
    return n == static_cast<size_t>(m_length) && equalFolded(m_text, s, m_length);
}

bool StringBuffer::equalsIgnoreCaseSb(const StringBuffer& sb) const {
    checkGuard();
    sb.checkGuard();
    return m_length == sb.m_length && equalFolded(m_text, sb.m_text, m_length);
}

int StringBuffer::compare(const char* s) const {
    checkGuard();
    if (!s) s = "";
    // Stops at the first NUL on either side, so a text holding "ab\0c" compares as 0 with "ab"
    // although equals says they differ. The result of strcmp is reduced to -1, 0 or 1.
    int r = std::strcmp(m_text, s);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool StringBuffer::beginsWith(const char* s) const {
    checkGuard();
    // Null matches nothing, while an empty string is a prefix of every text.
    if (!s) return false;
    size_t n = std::strlen(s);
    return n <= static_cast<size_t>(m_length) && std::memcmp(m_text, s, n) == 0;
}

bool StringBuffer::beginsWithIgnoreCase(const char* s) const {
    checkGuard();
    if (!s) return false;
    size_t n = std::strlen(s);
    return n <= static_cast<size_t>(m_length) && equalFolded(m_text, s, static_cast<int32_t>(n));
}

bool StringBuffer::endsWith(const char* s) const {
    if (!s) return false;
    size_t n = std::strlen(s);
    // The length test comes first: with a longer s, the start of the comparison would lie before
    // the text.
    return n <= static_cast<size_t>(m_length) && std::memcmp(m_text + m_length - n, s, n) == 0;
}

bool StringBuffer::endsWithIgnoreCase(const char* s) const {
    if (!s) return false;
    size_t n = std::strlen(s);
    return n <= static_cast<size_t>(m_length) &&
           equalFolded(m_text + m_length - n, s, static_cast<int32_t>(n));
}

// Splits at the first "=" only, so "a=b=c" gives "a" and "b=c". Text such as Name = "some value"
// gives the name Name and the value without its quotes.
bool StringBuffer::parseNameValue(StringBuffer& name, StringBuffer& value) const {
    checkGuard();
    // The outputs may be this buffer itself; parse a private copy then.
    if (&name == this || &value == this) {
        // Clearing the outputs would destroy the text being parsed.
        StringBuffer copy(*this);
        return copy.parseNameValue(name, value);
    }
    name.clear();
    value.clear();
    int32_t i = 0;
    while (i < m_length && isTrimSpace(m_text[i]))
        ++i;
    const void* eqp = std::memchr(m_text + i, '=', static_cast<size_t>(m_length - i));
    // Without "=" the trimmed text is the name, the value stays empty and the result is still
    // true.
    if (!eqp) {
        name.appendN(m_text + i, m_length - i);
        name.trimWhitespace();
        return true;
    }
    int32_t eq = static_cast<int32_t>(static_cast<const char*>(eqp) - m_text);
    name.appendN(m_text + i, eq - i);
    name.trimWhitespace();
    int32_t j = eq + 1;
    while (j < m_length && isTrimSpace(m_text[j]))
        ++j;
    if (j < m_length && m_text[j] == '"') ++j;
    value.appendN(m_text + j, m_length - j);
    // Trimming first brings a closing quote to the last position, where the next line removes it.
    // Blanks just inside that quote stay.
    value.trimWhitespace();
    if (value.lastChar() == '"') value.shorten(1);
    return true;
}

// ---- Free functions -----------------------------------------------------

const char* formatIntStatic(int32_t v) {
    // One buffer per thread: a log value formatted on one thread is never
    // overwritten by another.
    thread_local char buf[16];
    // One byte is held back for the terminator; the longest number takes 11 of the 15 left.
    auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
    *r.ptr = 0;
    // The next call on the same thread overwrites the text, so a caller that needs two values at
    // once must copy the first.
    return buf;
}

void StringBuffer::chopAtLastChar(char c) {
    checkGuard();
    const char* p = std::strrchr(m_text, c);
    // strrchr finds the terminator itself when asked for NUL, which is no place to cut.
    if (p == nullptr || c == '\0') return;
    // The found character goes as well: in "a/b/c" the last slash is at 3, so 5 - 3 = 2 bytes are
    // removed and "a/b" remains.
    shorten(m_length - static_cast<int32_t>(p - m_text));
}

void StringBuffer::removeWildcardChars() {
    checkGuard();
    int32_t kept = 0;
    for (int32_t i = 0; i < m_length; ++i) {
        const char c = m_text[i];
        if (c == '*' || c == '<' || c == '>' || c == '?' || c == '|') continue;
        m_text[kept++] = c;
    }
    // m_length still holds the old value here; removing the difference leaves exactly the kept
    // bytes and a terminator behind them.
    if (kept != m_length) shorten(m_length - kept);
}

bool StringBuffer::getParamValue(const char* name, StringBuffer& out) const {
    checkGuard();
    out.clear();
    if (name == nullptr) return false;
    // The name is trimmed and joined with "=", then searched with its case respected. In
    // "a=1;b=22;c=3" the name "b" is found at 4, its value starts at 6 and ends before the ";" at
    // 8, giving "22". The last value runs to the end of the text, and no value is trimmed.
    StringBuffer key(name);
    key.trimWhitespace();
    key.appendChar('=');
    const char* at = std::strstr(m_text, key.getString());
    if (at == nullptr) return false;
    const char* value = at + key.getSize();
    const char* end = std::strchr(value, ';');
    out.appendN(value,
                end ? static_cast<int32_t>(end - value) : static_cast<int32_t>(std::strlen(value)));
    return true;
}

bool StringBuffer::append3(const char* a, const char* b, const char* c) {
    // Stops at the first append that fails; the pieces already appended stay in the text.
    return append(a) && append(b) && append(c);
}

void StringBuffer::trimTrailingCrLf() {
    int32_t n = m_length;
    // Removes any mixture of CR and LF at the end, however many there are; blanks and tabs stop
    // it.
    while (n > 0 && (m_text[n - 1] == '\r' || m_text[n - 1] == '\n'))
        --n;
    if (n != m_length) shorten(m_length - n);
}

int32_t StringBuffer::appendLeadingDigits(const char* s) {
    if (s == nullptr) return 0;
    int32_t n = 0;
    // The terminating NUL ends the scan too. "123abc" appends "123" and returns 3, and a string
    // without a leading digit appends nothing and returns 0.
    while (s[n] >= '0' && s[n] <= '9')
        ++n;
    if (n != 0) appendN(s, n);
    return n;
}

} // namespace tessaro
