#pragma once

#include "core/TessaroObject.h"
#include "core/text/SmallMove.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaro {

class StringBuffer;
class LogBase;

// The library's growable byte buffer: input and output of the codecs, digests
// and ciphers, file contents and network data.
//
// A buffer either owns its block (malloc/free) or points at memory that stays
// the caller's. We never free or grow a borrowed block; the first growth copies
// the bytes into a block of our own. In-place writes go straight to the
// caller's memory, so read-only memory should be borrowed only for reading.
//
// Sizes are unsigned 32-bit. Any operation whose result would not fit refuses
// and reports false instead of wrapping. Allocation failure in a growing
// operation empties the buffer and reports false.
//
// The guard byte (0xDB while alive) is verified by bulk writes and by block
// management; a damaged guard aborts the process immediately.
//
// Not synchronised: one thread uses a buffer at a time.
class DataBuffer : public TessaroObject {
public:
    static constexpr uint32_t kMaxSize = 0xFFFFFFFFu;

    // No block, length and capacity 0, owning.
    DataBuffer();
    // Takes ownership of a malloc'd block: length = capacity = size.
    DataBuffer(void* heapBlock, uint32_t size);
    // A zero-filled owned block of the given capacity, length 0.
    explicit DataBuffer(uint32_t capacity);
    ~DataBuffer() override;

    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;

    // --- Block management ---

    // Moves the bytes into a new owned block of exactly `capacity` bytes (the
    // length is cut to it when larger). On allocation failure the buffer
    // becomes empty with no block and the result is false.
    [[nodiscard]] bool reallocate(uint32_t capacity);
    // Grows the block to exactly n if it is smaller; false only when no block
    // is left.
    [[nodiscard]] bool ensureBuffer(uint32_t n);
    // When capacity > length + 4, reallocates to length + 4.
    bool shrinkToFit();
    // Releases the block (unless borrowed) and resets to an empty, owning buffer.
    void freeData();
    // Hands the block to the caller, who frees it with free(); the buffer
    // becomes empty and owning. A borrowed block is never handed out: the
    // caller gets an owned copy instead (null when that allocation fails).
    unsigned char* takeData();
    // Forgets the block without freeing it (its ownership moved elsewhere).
    void abandonData();
    // Drops the current block (freed if owned) and points at caller memory,
    // which stays the caller's: length and capacity become size. False, and
    // empty, for a null pointer with a non-zero size.
    bool borrowData(const void* mem, uint32_t size);
    // Drops the current block (freed if owned) and takes ownership of a
    // malloc'd block of size bytes, all in use. False, and empty, for a null
    // pointer with a non-zero size.
    [[nodiscard]] bool adoptData(void* heapBlock, uint32_t size);
    // Moves the other buffer's storage (block, sizes, borrowed state) into
    // this one after dropping ours; the other ends up with nothing.
    bool takeFrom(DataBuffer& other);
    // takeFrom when given a buffer, else sets the length to 0.
    bool takeFromOrClear(DataBuffer* other);
    // Replaces our storage with a private copy of the other's bytes, sized to
    // the other's capacity.
    bool copyFrom(const DataBuffer& other);
    // Length 0; the block stays.
    void clear();
    // Zero-fills the held bytes, then length 0.
    void secureClear();
    // Length becomes n, clamped to the capacity.
    void setDataSize(uint32_t n);

    // --- Access and tests ---

    unsigned char* getData() { return m_data; }
    const unsigned char* getData() const { return m_data; }
    // The same pointer as text; null when there is no block.
    const char* getString() const { return reinterpret_cast<const char*>(m_data); }
    uint32_t getSize() const { return m_length; }
    uint32_t getCapacity() const { return m_capacity; }
    bool isBorrowed() const { return m_borrowed != 0; }
    // Pointer to byte `index`; null without a block or when index >= length.
    unsigned char* getDataAt(uint32_t index);
    const unsigned char* getDataAt(uint32_t index) const;
    // 0 when empty or without a block.
    unsigned char firstByte() const;
    unsigned char lastByte() const;
    bool containsByte(unsigned char b) const;
    // Searches the first `limit` bytes for s (0, or a limit past the end,
    // searches everything). False for a null s or when there is no block;
    // otherwise an empty s matches.
    bool containsSubstring(const char* s, uint32_t limit) const;
    // No byte has its top bit set; an empty buffer passes.
    bool is7bit() const;
    bool equals(const DataBuffer& other) const;
    // Count equal to the length and the same bytes.
    bool equalsBytes(const void* bytes, uint32_t count) const;

    // --- Appending and inserting ---

    // Adds n bytes at the end (a no-op success when there are none); the
    // source may overlap this buffer. Inline while the bytes fit: codecs and
    // protocol readers append a few bytes at a time.
    bool append(const void* bytes, uint32_t n) {
        if (m_guard == kGuardAlive && bytes != nullptr && n - 1 < m_capacity - m_length) {
            moveBytes(m_data + m_length, bytes, n);
            m_length += n;
            return true;
        }
        return appendGrowing(bytes, n);
    }
    bool appendByte(unsigned char b);
    bool appendCharN(unsigned char b, uint32_t n);
    // Appends n bytes, growing to exactly the size needed.
    bool appendExact(const void* bytes, uint32_t n);
    bool appendSb(const StringBuffer& sb);
    bool appendDb(const DataBuffer& db);
    // Appends up to n bytes of db starting at offset; an offset at or past
    // db's end appends nothing.
    bool appendRange(const DataBuffer& db, uint32_t offset, uint32_t n);
    // Writes one UTF-16 code unit as 1-3 UTF-8 bytes (a surrogate is encoded
    // like any other unit); returns the byte count, or 0 if we could not grow.
    uint32_t appendUtf8Char(char16_t unit);
    // Appends the NUL-terminated UTF-16 text as UTF-16LE, including a 2-byte
    // NUL; for a null text only the NUL is added.
    bool appendUtf16WithNul(const char16_t* text);
    // Puts n bytes before the content; a no-op when there are none.
    bool prepend(const void* bytes, uint32_t n);
    // Content = a ^ b byte by byte, for operands of equal length. Unequal
    // lengths return false with the buffer untouched. a or b may be *this.
    [[nodiscard]] bool xorOf(const DataBuffer& a, const DataBuffer& b);

    // --- Removing and changing in place ---

    // Drops up to n trailing bytes.
    void shorten(uint32_t n);
    // Drops up to n leading bytes.
    void discardFront(uint32_t n);
    // Cuts n bytes out at offset; if offset + n reaches the end the buffer is
    // truncated at offset. Negative offset, n <= 0, or offset >= length: no-op.
    void removeChunk(int32_t offset, int32_t n);
    void replaceByte(unsigned char a, unsigned char b);
    void reverse();
    // Byte-reverses each whole 4-byte group. A 2-byte tail is swapped; a
    // 3-byte tail swaps its outer bytes and keeps the middle one.
    void byteSwap32();
    // On UTF-16LE content: every unit a becomes b. Does nothing if a or b is
    // 0 or the buffer holds under 2 bytes.
    void replaceUtf16Unit(char16_t a, char16_t b);
    // On UTF-16LE content: the first unit equal to `unit` becomes a zero
    // terminator that the length includes.
    void chopAtUtf16Unit(char16_t unit);
    // On UTF-16LE content: removes every unit equal to `unit`, closing the
    // gaps; nothing for 0 or fewer than 2 bytes (an odd trailing byte goes
    // when units are removed).
    void removeUtf16Unit(char16_t unit);

    // The first occurrence of the bytes (a plain left-to-right scan); null
    // when absent, for no data or a pattern longer than the content.
    const unsigned char* findBytes(const void* bytes, uint32_t n) const;
    // Its index, with found false and 0 when absent.
    uint32_t findBytesIndex(const void* bytes, uint32_t n, bool& found) const;
    // The text's bytes without the terminator; null appends nothing.
    bool appendCString(const char* text);

    // Padding schemes of the block ciphers:
    //   0  PKCS#7: every pad byte holds the pad length
    //   1  random filler, then the pad length as the last byte
    //   2  random filler;  3  zeros;  4  spaces
    //      (2-4 add nothing when the length is already a block multiple)
    //   anything else: no padding.
    // The block size is 8 when 8 is passed and 16 otherwise. Random bytes come
    // from the operating system; when it cannot give them, nothing is appended
    // and the result is false.
    [[nodiscard]] bool padForEncryption(int scheme, int blockSize);
    // Removes the padding of schemes 0 and 1 (same block-size rule). The count
    // byte must lie in 1..block size and not exceed the length, and for scheme
    // 0 every pad byte must equal it; otherwise the buffer is left unchanged
    // and the result is false. Other schemes leave the buffer alone (true).
    [[nodiscard]] bool unpadAfterDecryption(int scheme, int blockSize);

    // --- Conversions ---

    // Hex of the whole content (upper case, no separators) added to sb.
    bool appendHexTo(StringBuffer& sb) const;

    // --- Conversions and files (DataBuffer_conv.cpp) ---

    // Heuristic. Needs at least 2 bytes and somewhere a 0xC2/0xC3 followed by
    // a byte >= 0x80 (else false); then true iff converting the content from
    // codePage to UTF-8 fails.
    bool looksLikeUtf8(int32_t codePage) const;
    // Appends text decoded by an encoding name: "base64"/"base-64", "qp"/
    // "quoted-printable", "hex"/"hexidecimal", "url" (case-insensitive, name
    // and text trimmed). Any other name appends nothing (true).
    bool appendEncoded(const char* text, const char* encodingName);
    // Encodes n bytes and appends the text to out. Names (trimmed, any case):
    // "base64" or "base-64", "qp" or "quoted-printable", "hex" or
    // "hexidecimal" (upper-case digits). Unknown names give false.
    static bool encodeByName(const char* encodingName, const void* bytes, uint32_t n,
                             StringBuffer& out);
    // encodeByName over all the bytes, appended to out.
    bool encodeTo(const char* encodingName, StringBuffer& out) const;
    // encodeByName over up to maxLength bytes starting at offset; an offset at
    // or beyond the end encodes nothing.
    bool encodeRange(const char* encodingName, uint32_t offset, uint32_t maxLength,
                     StringBuffer& out) const;
    // Every UTF-16LE code unit through the simple case mapping.
    void toUpperUtf16();
    void toLowerUtf16();
    // Empties sb, then appends the content converted from UTF-16LE to UTF-8.
    [[nodiscard]] bool utf16ToUtf8Sb(StringBuffer& sb) const;
    // Replace the content with a whole file (UTF-8, ANSI or UTF-16 path).
    // Files of 4 GB and more are refused. Reasons go to the log when given.
    bool loadFile(const char* utf8Path, LogBase* log);
    bool loadFileAnsiPath(const char* ansiPath, LogBase* log);
    bool loadFileUtf16Path(const char16_t* path, LogBase* log);
    // Reads a file that starts with a little-endian uint32 H, the size of the
    // header including those 4 bytes. The next H - 4 bytes go to `header`, the
    // remainder becomes our content (followed by 4 zeroed spare bytes).
    // Refuses H < 5 and H > maxHeader.
    bool loadFileWithHeader(const char* utf8Path, DataBuffer& header, uint32_t maxHeader,
                            LogBase* log);
    // The whole content as the new content of the file (UTF-8 path).
    bool saveToFileUtf8(const char* utf8Path, LogBase* log) const;

private:
    friend class DataBufferTestPeer;

    static constexpr uint8_t kGuardAlive = 0xDB;

    void checkGuard() const;
    // append when the bytes do not fit as the block is (or there are none).
    bool appendGrowing(const void* bytes, uint32_t n);
    // Grows so that n more bytes fit, using the tiered growth of append.
    [[nodiscard]] bool growForAppend(uint32_t n);
    // reallocate to the capacity in a block of at least `room` bytes.
    [[nodiscard]] bool resizeBlock(uint32_t capacity, size_t room);
    // Drops the block (freeing it unless borrowed): no block, owning.
    void releaseBlock();

    uint8_t m_guard;
    uint8_t m_borrowed;
    unsigned char* m_data;
    uint32_t m_length;
    uint32_t m_capacity;
};

// Two upper-case hex digits per byte onto sb, which grows once for all of
// them. Null bytes or n = 0 add nothing (true); false when sb cannot grow.
bool appendHexUpper(const void* bytes, uint32_t n, StringBuffer& sb);

// True when none of the n bytes has the top bit set (also for n = 0).
bool bytesAre7bit(const void* bytes, size_t n);
// The same, and none of them is 0: text that passes through C strings and
// every code page that keeps ASCII unchanged.
bool bytesAre7bitWithoutNul(const void* bytes, size_t n);

} // namespace tessaro
