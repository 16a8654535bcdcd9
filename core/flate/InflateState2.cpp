/*
 * Decodes raw deflate data with a state machine that can stop when input runs out and resume with
 * the next piece. Three entry points share it: inflateData takes one complete buffer, inflator
 * pulls chunks from a source, and inflateToOutput accepts pushed chunks. Each calls prepare, then
 * decode, and writes the remaining output with writeRest. Decoded bytes collect in a sliding
 * window that is also the history for matches, and full portions leave through flushFull and
 * writeOut. A failure is recorded as a Site, makes the decoder refuse further decoding until
 * reset, and is translated into the number set of the entry point.
 */
#include "core/flate/InflateState2.h"

#include "core/TessaroObject.h"
#include "core/log/LogBase.h"
#include "core/stream/CircBuf.h"

#include <cstring>
#include <optional>

namespace tessaro {

// Where a decode stopped; each driver turns it into its own code.
enum class InflateState2::Site : uint8_t {
    None,
    BFinal,
    BType,
    BType3,
    // Input ended inside the length field, whereas StoredNLen means it ended inside the complement
    // that follows. StoredMismatch means both were read but disagree.
    StoredLen,
    StoredNLen,
    StoredMismatch,
    StoredData,
    StoredWrite,
    HLit,
    HDist,
    HCLen,
    CodeLenLens,
    CodeLenTable,
    CodeLenSym,
    CodeLenInvalid,
    // The Bits sites mean input ended within a repeat code's extra bits. The Past sites mean the
    // run would go beyond the announced number of lengths, or, for code 16, that there is no
    // earlier length to repeat.
    Rep16Bits,
    Rep16Past,
    Rep17Bits,
    Rep17Past,
    Rep18Bits,
    Rep18Past,
    LitLenTable,
    LitLenBits,
    LitLenInvalid,
    LenExtraBits,
    DistBits,
    DistInvalid,
    DistExtraBits,
    LiteralWrite,
    MatchWrite,
    FinalWrite,
    // Aborted and OutputLimit replace the specific write site in failWrite, so a caller can tell
    // these two causes from an ordinary write failure.
    Aborted,
    OutputLimit,
    Internal,
};

// The order of the values matters: enterMode stores the value plus one as the progress marker, so
// Header shows as 1 and Done as 9.
enum class InflateState2::Mode : uint8_t {
    Header,         // block state -1
    StoredHeader,   // 0
    StoredCopy,     // 10
    Fixed,          // 1
    DynHeader,      // 2
    DynCodeLenLens, // 2
    DynLens,        // 2
    Codes,          // 11 or 12
    Done,           // -1 after the final block
};

namespace {

// Decoding table entry: bits 0-7 the bits its code takes (after the first
// level for sub-table entries), bits 8-15 the operation, bits 16-31 the value.
// Operations: 16 literal (value = byte), 15 end of block, 99 invalid code,
// 17-31 a sub-table of (operation - 16) index bits at offset value, 0-13 a
// length or distance base (value) followed by that many extra bits.
constexpr uint32_t kOpEnd = 15;
constexpr uint32_t kOpLiteral = 16;
constexpr uint32_t kOpInvalid = 99;

// Example: literal 65 with an 8-bit code packs to 0x00411008, that is value 0x41, operation 0x10
// and 0x08 bits. The value field has 16 bits, which also limits sub-table offsets.
constexpr uint32_t makeEntry(uint32_t bits, uint32_t op, uint32_t val) {
    return bits | (op << 8) | (val << 16);
}
inline uint32_t entryBits(uint32_t e) {
    return e & 0xFF;
}
inline uint32_t entryOp(uint32_t e) {
    return (e >> 8) & 0xFF;
}
inline uint32_t entryVal(uint32_t e) {
    return e >> 16;
}
// Invalid is numbered above the sub-table operations, so a single test for op > kOpLiteral catches
// both unusual cases in the fast loop.
inline bool isSubTable(uint32_t op) {
    return op > kOpLiteral && op < kOpInvalid;
}
// Gives 0 for n = 0, so a base without extra bits needs no special case. n must stay below 64, the
// width of the shifted value.
inline uint64_t lowMask(uint32_t n) {
    return (uint64_t(1) << n) - 1;
}

// Indexed by symbol minus 257. Symbol 265 has index 8, base 11 and one extra bit, so it stands for
// length 11 or 12.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself. Symbol 4 has base 5 and one extra bit, giving distance 5
// or 6; the last symbol reaches 24577 + 8191 = 32768.
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the lengths of its code-length code. A block that sends
// four of them sets symbols 16, 17, 18 and 0, and the rest count as unused.
const uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

// First-level lookup widths. Wider first levels find more codes with one
// index; the builder narrows them to the longest code in use.
constexpr uint32_t kLitLookupBits = 10;
constexpr uint32_t kDistLookupBits = 8;
constexpr uint32_t kCodeLenLookupBits = 7;

enum BuildResult { kComplete = 0, kIncomplete = 1, kOverSubscribed = 2 };

// Huffman codes arrive with their most significant bit first while the bit reader hands out the
// lowest bit first, so table indexes use the reversed code. Code 110 of length 3 becomes 011.
uint32_t reverseBits(uint32_t code, uint32_t len) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < len; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Builds the multi-level lookup table of a canonical Huffman code. lens holds
// n code lengths (0-15); symbols below s stand for themselves (with 256 the
// end of block when s is 257), the others take base and extra bits from the
// lists (symbols past the lists are invalid). rootBits is the requested
// first-level width and comes back as the one used. An all-zero set is
// complete with an empty table; an over-subscribed set gives no table.
int buildTable(const unsigned char* lens, uint32_t n, uint32_t s, const uint16_t* base,
               const uint8_t* extra, uint32_t nbase, uint32_t& rootBits,
               std::vector<uint32_t>& table) {
    table.clear();
    uint32_t count[16] = {0};
    for (uint32_t i = 0; i < n; ++i)
        ++count[lens[i] & 15];
    // No symbol has a code. Returning here also guarantees that the two searches below find a
    // non-zero count and stop.
    if (count[0] == n) return kComplete;

    uint32_t maxLen = 15;
    while (count[maxLen] == 0)
        --maxLen;
    uint32_t minLen = 1;
    while (count[minLen] == 0)
        ++minLen;
    // left is the number of unused codes at the current length; it doubles with each extra bit.
    // Lengths 1, 2, 2 give 1, then 0, a complete code. Lengths 1, 1, 1 give -1, more codes than
    // one bit can hold.
    int32_t left = 1;
    for (uint32_t len = 1; len <= 15; ++len) {
        left = (left << 1) - static_cast<int32_t>(count[len]);
        if (left < 0) return kOverSubscribed;
    }

    // A first level wider than the longest code would just repeat entries, so a request for 10
    // bits with a longest code of 7 gives 128 entries. The caller has to index with the width
    // returned here, not the one it asked for.
    uint32_t root = rootBits;
    if (root > maxLen) root = maxLen;
    if (root < minLen) root = minLen;
    rootBits = root;

    // Symbols in canonical order (by length, then by value) with their codes.
    uint32_t offs[16];
    // Counting sort: offs[len] is the next free place for a symbol of that length. Lengths 2, 1,
    // 0, 2 for symbols 0 to 3 give the order 1, 0, 3, with the unused symbol 2 left out.
    offs[1] = 0;
    for (uint32_t len = 1; len < 15; ++len)
        offs[len + 1] = offs[len] + count[len];
    uint16_t sorted[320];
    for (uint32_t sym = 0; sym < n; ++sym)
        if (lens[sym]) sorted[offs[lens[sym]]++] = static_cast<uint16_t>(sym);
    const uint32_t used = n - count[0];
    uint32_t nextCode[16];
    uint32_t code = 0;
    // Unused symbols must not take up code space, so their count is cleared before the first code
    // of each length is worked out. With one code of length 1 and two of length 2, the first codes
    // are 0 and 10 in binary.
    count[0] = 0;
    for (uint32_t len = 1; len <= 15; ++len) {
        code = (code + count[len - 1]) << 1;
        nextCode[len] = code;
    }
    uint16_t codes[320];
    for (uint32_t i = 0; i < used; ++i)
        codes[i] = static_cast<uint16_t>(nextCode[lens[sorted[i]]]++);

    // Makes the entry for a symbol; bits is the part of its code left to consume at the level
    // where the entry sits. Symbols 286 and 287 of the literal/length code lie past the lists and
    // become invalid entries.
    auto symbolEntry = [&](uint32_t sym, uint32_t bits) -> uint32_t {
        if (sym < s) {
            if (s == 257 && sym == 256) return makeEntry(bits, kOpEnd, 0);
            return makeEntry(bits, kOpLiteral, sym);
        }
        uint32_t idx = sym - s;
        if (idx >= nbase) return makeEntry(bits, kOpInvalid, 0);
        return makeEntry(bits, extra[idx], base[idx]);
    };

    // Slots start out invalid, so bit patterns that an incomplete code leaves unassigned are
    // reported when they are met.
    table.assign(size_t(1) << root, makeEntry(root, kOpInvalid, 0));
    uint32_t i = 0;
    while (i < used) {
        uint32_t len = lens[sorted[i]];
        if (len <= root) {
            uint32_t e = symbolEntry(sorted[i], len);
            // A short code fills every slot whose low bits match it, whatever the higher bits are.
            // With a 3-bit first level, code 10 of length 2 reverses to 01 and fills slots 1 and
            // 5.
            for (uint32_t k = reverseBits(codes[i], len); k < (1u << root); k += 1u << len)
                table[k] = e;
            ++i;
            continue;
        }
        // Codes longer than the first level that share its bits are
        // consecutive in canonical order; the last of them is the longest.
        uint32_t prefix = codes[i] >> (len - root);
        uint32_t j = i;
        while (j < used && uint32_t(codes[j] >> (lens[sorted[j]] - root)) == prefix)
            ++j;
        // The sub-table is sized for the longest code sharing the prefix. With an 8-bit first
        // level and codes of 9 and 11 bits it gets 3 index bits, and the 9-bit code fills four of
        // the eight slots.
        uint32_t subBits = lens[sorted[j - 1]] - root;
        size_t off = table.size();
        if (off + (size_t(1) << subBits) > 0xFFFF) return kOverSubscribed; // cannot happen
        table.resize(off + (size_t(1) << subBits), makeEntry(subBits, kOpInvalid, 0));
        // The first-level slot points to the sub-table: its bit count is the full first-level
        // width, its operation carries the index width and its value the offset.
        table[reverseBits(prefix, root)] =
            makeEntry(root, kOpLiteral + subBits, static_cast<uint32_t>(off));
        for (; i < j; ++i) {
            uint32_t sl = lens[sorted[i]] - root;
            uint32_t e = symbolEntry(sorted[i], sl);
            uint32_t suffix = codes[i] & ((1u << sl) - 1);
            for (uint32_t k = reverseBits(suffix, sl); k < (1u << subBits); k += 1u << sl)
                table[off + k] = e;
        }
    }
    // An incomplete code still has a usable table; whether that is acceptable is for the caller to
    // decide.
    return left > 0 ? kIncomplete : kComplete;
}

// Lookup tables for blocks that use the predefined codes. The longest literal/length code has 9
// bits and the distance codes have 5, so both tables have a single level.
struct FixedTables {
    std::vector<uint32_t> lit, dist;
    uint32_t litBits = 9, distBits = 5;
    FixedTables() {
        unsigned char lens[288];
        for (uint32_t i = 0; i < 144; ++i)
            lens[i] = 8;
        for (uint32_t i = 144; i < 256; ++i)
            lens[i] = 9;
        for (uint32_t i = 256; i < 280; ++i)
            lens[i] = 7;
        // Symbols 286 and 287 have no meaning as lengths but take part in the code; without them
        // it would be incomplete. buildTable gives them invalid entries.
        for (uint32_t i = 280; i < 288; ++i)
            lens[i] = 8;
        buildTable(lens, 288, 257, kLengthBase, kLengthExtra, 29, litBits, lit);
        for (uint32_t i = 0; i < 30; ++i)
            lens[i] = 5;
        // Thirty of the 32 five-bit codes are assigned. The code is therefore incomplete, and the
        // two spare slots stay invalid.
        buildTable(lens, 30, 0, kDistBase, kDistExtra, 30, distBits, dist);
    }
};

// Built on first use; the initialisation of a function-local static is
// thread-safe, so decoders may start on several threads at once.
const FixedTables& fixedTables() {
    static const FixedTables tables;
    return tables;
}

// Stands in for the distance table of a block that has none: every code is
// invalid, so a length code there fails like an invalid distance code.
const uint32_t kNoDistTable[2] = {makeEntry(1, kOpInvalid, 0), makeEntry(1, kOpInvalid, 0)};

// Reads eight bytes so that the first one lands in the lowest bits, as the bit reader expects.
// Copying with memcpy allows any alignment; the caller must have eight readable bytes.
inline uint64_t load64le(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // On a big-endian machine the first byte was loaded into the highest bits, so the order is
    // reversed.
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Room after the output area: a match that starts just before the flush
// point (258 bytes) plus the 8-byte rounding of the fast copies.
constexpr uint32_t kSlack = 512;

const char* stateText(int32_t state) {
    switch (state) {
    case -1:
        return "State: -1, Need block type.";
    case 0:
        return "State: 0, need stored setup";
    case 1:
        return "State: 1, need fixed setup";
    case 2:
        return "State: 2, need dynamic setup";
    case 10:
        return "State: 10, need stored data";
    case 11:
        return "State: 11, need fixed data";
    default:
        return "State: 12, need dynamic data";
    }
}

} // namespace

InflateState2::InflateState2()
    : m_mode(Mode::Header), m_site(Site::None),
      m_win(new unsigned char[2 * kWindowSize + kSlack]()) {
    // Has the shared fixed tables built during construction if no earlier use has done so.
    const FixedTables& fixed = fixedTables();
    (void)fixed;
    // Output starts one window size into the buffer, leaving the area below for history. The
    // history start equals the output position, so a match cannot reach back before the first
    // decoded byte.
    m_out = kWindowSize;
    m_flushStart = kWindowSize;
    m_histStart = kWindowSize;
}

InflateState2::~InflateState2() = default;

void InflateState2::setSink(Sink* sink) {
    m_sink = sink;
}

// Makes the decoder accept input again after a failure and drops partly read bits. The sink is
// cleared as well, so setSink has to be called after this; without a sink, writeOut fails for
// inflateData and inflator.
bool InflateState2::reset(int32_t windowSize) {
    m_sink = nullptr;
    m_mode = Mode::Header;
    m_failed = false;
    m_aborted = false;
    m_limitHit = false;
    m_site = Site::None;
    m_bitBuf = 0;
    m_bitCount = 0;
    m_sawInput = false;
    if (m_ring)
        m_ring->reset();
    else
        m_ring = std::make_unique<CircBuf>();
    // Sizes from 1 to kWindowSize are used as given; zero, negative or larger values select
    // kWindowSize.
    uint32_t chunk = (windowSize >= 1 && windowSize <= int32_t(kWindowSize))
                         ? static_cast<uint32_t>(windowSize)
                         : kWindowSize;
    // The write size changes only while nothing is pending in the window.
    if (m_out == m_flushStart && m_out <= kWindowSize + chunk) m_chunk = chunk;
    return true;
}

// Maps the finer internal modes to the state numbers used in the log. The three dynamic setup
// modes share 2, while the data state is 11 for fixed and 12 for dynamic codes.
int32_t InflateState2::blockState() const {
    switch (m_mode) {
    case Mode::Header:
    case Mode::Done:
        return -1;
    case Mode::StoredHeader:
        return 0;
    case Mode::StoredCopy:
        return 10;
    case Mode::Fixed:
        return 1;
    case Mode::DynHeader:
    case Mode::DynCodeLenLens:
    case Mode::DynLens:
        return 2;
    case Mode::Codes:
        return m_dynamic ? 12 : 11;
    }
    return -1;
}

// Must run before decode, because writeOut picks its destination by driver. The log pointer is
// borrowed from the caller and replaced at the next call.
void InflateState2::prepare(Driver driver, LogBase& log, bool verbose) {
    m_driver = driver;
    m_log = &log;
    m_verbose = verbose;
}

void InflateState2::enterMode(Mode mode) {
    m_mode = mode;
    m_progressMarker = static_cast<int32_t>(mode) + 1;
    if (m_driver == Driver::Source) breadcrumbs::set(Breadcrumb::InflateGCP, 101);
    if (!m_verbose || m_log == nullptr || mode == Mode::Done) return;
    if (mode == Mode::DynCodeLenLens || mode == Mode::DynLens) return; // still dynamic setup
    if (m_driver == Driver::Data)
        m_log->LogDataLong("m_state", blockState());
    else if (m_driver == Driver::Source)
        m_log->LogInfo(stateText(blockState()));
}

// A failure is sticky: decode returns Error at once from now on, and m_site keeps the cause for
// the code translation.
InflateState2::Run InflateState2::fail(Site site) {
    m_site = site;
    m_failed = true;
    return Run::Error;
}

// writeOut reports just false, so the flags it left behind are checked first, the abort before the
// output limit. The given site is used when neither is set.
InflateState2::Run InflateState2::failWrite(Site site) {
    if (m_aborted) return fail(Site::Aborted);
    if (m_limitHit) return fail(Site::OutputLimit);
    return fail(site);
}

// The same shortage is an error at the end of the input and a pause otherwise. Callers reach this
// before dropping the incomplete field, so decoding can retry it once more bytes arrive.
InflateState2::Run InflateState2::starve(Site site, bool lastInput) {
    if (lastInput) return fail(site);
    m_site = site;
    return Run::NeedInput;
}

// ---------------------------------------------------------------------------
// Window

bool InflateState2::writeOut(const unsigned char* p, uint32_t n) {
    if (n == 0) return true;
    // A write that would cross the limit is refused whole: with a limit of 1000 and 900 bytes
    // written, a block of 200 fails and the total stays at 900.
    if (m_outputLimit != kNoOutputLimit && m_written + n > m_outputLimit) {
        m_limitHit = true;
        return false;
    }
    if (m_driver == Driver::Chunks) {
        if (m_output == nullptr || m_log == nullptr) return false;
        if (m_output->writeRaw(p, n, 1, *m_log) != 1) return false;
        m_written += n;
        return true;
    }
    if (m_sink == nullptr) return false;
    uint32_t room = 0;
    // The sink must have room for the whole block; it is not split to fit.
    if (!m_sink->getCapacity(room) || room < n) return false;
    if (!m_sink->write(p, n)) return false;
    m_written += n;
    // The abort is checked after the write, so the bytes just delivered are already counted in
    // m_written.
    if (m_driver == Driver::Source && m_sink->isAborted()) {
        m_aborted = true;
        return false;
    }
    return true;
}

// Writes the output area (from the flush start) and slides the window one
// write on; the last kWindowSize bytes stay as history.
bool InflateState2::flushFull() {
    unsigned char* win = m_win.get();
    const uint32_t flushAt = kWindowSize + m_chunk;
    // The marker stays at 271 when the write fails or throws, which shows where the decoder
    // stopped; it is restored after success.
    int32_t keepMarker = m_progressMarker;
    m_progressMarker = 271;
    // Writes up to the flush point and no further. A match may have run past it, and those extra
    // bytes slide down with the window and go out with a later write.
    if (!writeOut(win + m_flushStart, flushAt - m_flushStart)) return false;
    m_progressMarker = keepMarker;
    // Source and target overlap, hence memmove. If m_out is 5 past the flush point, it ends up at
    // kWindowSize + 5, with those 5 bytes still pending.
    std::memmove(win, win + m_chunk, m_out - m_chunk);
    m_out -= m_chunk;
    m_flushStart = kWindowSize;
    // The history start moves with the data until it reaches the beginning of the buffer; from
    // then on the oldest bytes are dropped.
    m_histStart = m_histStart > m_chunk ? m_histStart - m_chunk : 0;
    return true;
}

// Writes what is pending without sliding the window, so the bytes remain available as history.
// Moving m_flushStart up keeps a later flush from writing them twice.
bool InflateState2::writeRest() {
    m_progressMarker = 272;
    if (!writeOut(m_win.get() + m_flushStart, m_out - m_flushStart)) return false;
    m_flushStart = m_out;
    return true;
}

// The caller must have checked that the distance lies within the history. The copy is split at the
// flush point, and since the source is worked out from m_out each time round, it follows the data
// when the window slides.
bool InflateState2::copyMatchSlow(uint32_t length, uint32_t distance) {
    unsigned char* win = m_win.get();
    const uint32_t flushAt = kWindowSize + m_chunk;
    while (length) {
        uint32_t n = flushAt - m_out;
        if (n > length) n = length;
        unsigned char* dst = win + m_out;
        const unsigned char* src = dst - distance;
        // Has to go forward one byte at a time, because source and target may overlap: after "ab",
        // distance 2 and length 5 append "ababa".
        for (uint32_t i = 0; i < n; ++i)
            dst[i] = src[i];
        m_out += n;
        length -= n;
        if (m_out >= flushAt && !flushFull()) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Decoding

InflateState2::Run InflateState2::decode(const unsigned char*& in, const unsigned char* inEnd,
                                         bool lastInput) {
    if (m_failed) return Run::Error;
    const unsigned char* start = in;
    Run r = decodeBlocks(in, inEnd, lastInput);
    // Counts bytes taken into the bit reader, including those still unread there; inflator
    // subtracts the held bits to find the true end of the data.
    m_bytesPulled += static_cast<uint64_t>(in - start);
    return r;
}

// Runs the state machine until the stream ends, input runs short or an error occurs. Fields are
// dropped from the bit reader once they are completely held, and progress within a block is kept
// in members, so a later call resumes at the same point.
InflateState2::Run InflateState2::decodeBlocks(const unsigned char*& in, const unsigned char* inEnd,
                                               bool lastInput) {
    // Takes input bytes into the bit reader until n bits are held.
    auto need = [&](uint32_t n) -> bool {
        while (m_bitCount < n) {
            if (in == inEnd) return false;
            m_bitBuf |= uint64_t(*in++) << m_bitCount;
            m_bitCount += 8;
        }
        return true;
    };
    auto drop = [&](uint32_t n) {
        m_bitBuf >>= n;
        m_bitCount -= n;
    };
    const FixedTables& fixed = fixedTables();

    for (;;) {
        switch (m_mode) {
        case Mode::Done:
            return Run::Done;

        case Mode::Header: {
            // The final-block flag takes effect here, after the block it belongs to has been
            // decoded completely.
            if (m_lastBlock) {
                enterMode(Mode::Done);
                return Run::Done;
            }
            // The two checks exist to report different sites. Nothing is dropped between them, so
            // a retry reads all three bits again.
            if (!need(1)) return starve(Site::BFinal, lastInput);
            if (!need(3)) return starve(Site::BType, lastInput);
            uint32_t type = static_cast<uint32_t>(m_bitBuf >> 1) & 3;
            if (type == 3) {
                if (m_verbose && m_log && m_driver == Driver::Source)
                    m_log->LogDataLong("unexpectedBlockType", 3);
                return fail(Site::BType3);
            }
            m_lastBlock = (m_bitBuf & 1) != 0;
            drop(3);
            enterMode(type == 0 ? Mode::StoredHeader : type == 1 ? Mode::Fixed : Mode::DynHeader);
            break;
        }

        case Mode::StoredHeader: {
            // Bits enter in whole bytes, so the remainder of the count by 8 is the unread part of
            // the current byte: with 13 bits held, 5 are dropped. After a pause the count is
            // already a multiple of 8 and nothing more is lost.
            drop(m_bitCount & 7); // to the byte boundary
            if (!need(16)) return starve(Site::StoredLen, lastInput);
            if (!need(32)) return starve(Site::StoredNLen, lastInput);
            uint32_t len = static_cast<uint32_t>(m_bitBuf) & 0xFFFF;
            uint32_t nlen = static_cast<uint32_t>(m_bitBuf >> 16) & 0xFFFF;
            // The second field must be the bitwise complement of the first: length 5 goes with
            // 0xFFFA.
            if (len != (~nlen & 0xFFFF)) return fail(Site::StoredMismatch);
            drop(32);
            m_storedLeft = len;
            // An empty stored block is valid and leads straight to the next header.
            enterMode(len ? Mode::StoredCopy : Mode::Header);
            break;
        }

        case Mode::StoredCopy: {
            unsigned char* win = m_win.get();
            const uint32_t flushAt = kWindowSize + m_chunk;
            while (m_storedLeft) {
                uint32_t room = flushAt - m_out;
                // The fast Huffman loop reads ahead, so the start of the stored data may already
                // be in the bit reader. Copying from the input first would put the bytes out of
                // order.
                if (m_bitCount >= 8) {
                    // Whole bytes already in the bit reader come first.
                    win[m_out++] = static_cast<unsigned char>(m_bitBuf);
                    drop(8);
                    --m_storedLeft;
                } else if (in < inEnd) {
                    uint32_t n = m_storedLeft;
                    if (n > room) n = room;
                    if (n > static_cast<uint64_t>(inEnd - in))
                        n = static_cast<uint32_t>(inEnd - in);
                    std::memcpy(win + m_out, in, n);
                    in += n;
                    m_out += n;
                    m_storedLeft -= n;
                } else {
                    return starve(Site::StoredData, lastInput);
                }
                if (m_out >= flushAt && !flushFull()) return failWrite(Site::StoredWrite);
            }
            enterMode(Mode::Header);
            break;
        }

        // Takes no input; it points the Huffman decoders at the shared tables. Clearing m_dynamic
        // also selects the error codes for fixed blocks.
        case Mode::Fixed:
            m_litTable = fixed.lit.data();
            m_litBits = fixed.litBits;
            m_distTable = fixed.dist.data();
            m_distBits = fixed.distBits;
            m_dynamic = false;
            enterMode(Mode::Codes);
            break;

        case Mode::DynHeader:
            if (!need(5)) return starve(Site::HLit, lastInput);
            if (!need(10)) return starve(Site::HDist, lastInput);
            if (!need(14)) return starve(Site::HCLen, lastInput);
            // The offsets give 257 to 288 literal/length codes, 1 to 32 distance codes and 4 to 19
            // code-length codes, so at most 320 lengths follow.
            m_hlit = (static_cast<uint32_t>(m_bitBuf) & 31) + 257;
            m_hdist = (static_cast<uint32_t>(m_bitBuf >> 5) & 31) + 1;
            m_hclen = (static_cast<uint32_t>(m_bitBuf >> 10) & 15) + 4;
            drop(14);
            m_have = 0;
            enterMode(Mode::DynCodeLenLens);
            break;

        case Mode::DynCodeLenLens: {
            // m_have is a member, so after a pause the loop continues with the next length instead
            // of starting over.
            while (m_have < m_hclen) {
                if (!need(3)) return starve(Site::CodeLenLens, lastInput);
                m_codeLenLens[kCodeLenOrder[m_have++]] = static_cast<unsigned char>(m_bitBuf & 7);
                drop(3);
            }
            while (m_have < 19)
                m_codeLenLens[kCodeLenOrder[m_have++]] = 0;
            m_codeLenBits = kCodeLenLookupBits;
            int res = buildTable(m_codeLenLens, 19, 19, nullptr, nullptr, 0, m_codeLenBits,
                                 m_codeLenTable);
            // The code-length code must be complete. A set with no codes also counts as complete
            // in buildTable, so the empty table is checked separately.
            if (res != kComplete || m_codeLenTable.empty()) return fail(Site::CodeLenTable);
            m_have = 0;
            enterMode(Mode::DynLens);
            break;
        }

        case Mode::DynLens: {
            // Literal/length and distance lengths form a single sequence, and a repeat may run
            // from the first group into the second.
            const uint32_t total = m_hlit + m_hdist;
            const uint32_t* cl = m_codeLenTable.data();
            const uint64_t clMask = lowMask(m_codeLenBits);
            while (m_have < total) {
                uint32_t e;
                // Looks up with the bits held so far, zeros standing in for missing ones. An entry
                // is accepted once its whole code is held; until then one more byte is added and
                // the lookup repeated. These codes have at most 7 bits, so one table level is
                // enough.
                for (;;) {
                    e = cl[m_bitBuf & clMask];
                    if (entryBits(e) <= m_bitCount) break;
                    if (!need(m_bitCount + 8)) return starve(Site::CodeLenSym, lastInput);
                }
                if (entryOp(e) != kOpLiteral) return fail(Site::CodeLenInvalid);
                const uint32_t bits = entryBits(e);
                const uint32_t sym = entryVal(e);
                if (sym < 16) {
                    drop(bits);
                    m_lens[m_have++] = static_cast<unsigned char>(sym);
                    continue;
                }
                uint32_t extraBits = sym == 16 ? 2 : sym == 17 ? 3 : 7;
                Site bitsSite = sym == 16   ? Site::Rep16Bits
                                : sym == 17 ? Site::Rep17Bits
                                            : Site::Rep18Bits;
                Site pastSite = sym == 16   ? Site::Rep16Past
                                : sym == 17 ? Site::Rep17Past
                                            : Site::Rep18Past;
                // Code and extra bits must be held together before either is dropped, or a pause
                // would lose the code.
                if (!need(bits + extraBits)) return starve(bitsSite, lastInput);
                uint32_t extra = static_cast<uint32_t>(m_bitBuf >> bits) & ((1u << extraBits) - 1);
                // Codes 16 and 17 repeat at least 3 times and 18 at least 11, so code 18 with
                // extra value 5 sets 16 lengths to zero.
                uint32_t repeat = (sym == 18 ? 11 : 3) + extra;
                unsigned char value = 0;
                if (sym == 16) {
                    // A repeat with nothing before it has nothing to repeat.
                    if (m_have == 0) return fail(pastSite);
                    value = m_lens[m_have - 1];
                }
                if (m_have + repeat > total) return fail(pastSite);
                drop(bits + extraBits);
                std::memset(m_lens + m_have, value, repeat);
                m_have += repeat;
            }
            if (!buildDynamicTables()) return Run::Error;
            m_dynamic = true;
            enterMode(Mode::Codes);
            break;
        }

        case Mode::Codes: {
            // NeedInput from the fast loop means that fewer than 8 input bytes remain, not that
            // the block cannot go on; the careful loop uses up the rest.
            Run r = decodeHuffmanFast(in, inEnd);
            if (r == Run::NeedInput) r = decodeHuffmanSlow(in, inEnd, lastInput);
            if (r != Run::Done) return r;
            // Done from the Huffman decoders means the block ended.
            enterMode(Mode::Header);
            break;
        }
        }
    }
}

bool InflateState2::buildDynamicTables() {
    // A literal/length code must be complete and able to end its block.
    m_litBits = kLitLookupBits;
    int res = buildTable(m_lens, m_hlit, 257, kLengthBase, kLengthExtra, 29, m_litBits, m_dynLit);
    // Symbol 256 ends the block, so a code that gives it no length is rejected before any data is
    // decoded.
    if (res != kComplete || m_dynLit.empty() || m_lens[256] == 0) {
        fail(Site::LitLenTable);
        return false;
    }
    // Set after the build because filling the vector can move its storage.
    m_litTable = m_dynLit.data();
    m_distBits = kDistLookupBits;
    res = buildTable(m_lens + m_hlit, m_hdist, 0, kDistBase, kDistExtra, 30, m_distBits, m_dynDist);
    // An unusable distance code is not an error yet, since a block of literals does not need one;
    // the first match then fails. An incomplete code is accepted, for example a single distance
    // code of 1 bit.
    if (res == kOverSubscribed || m_dynDist.empty()) {
        m_distTable = kNoDistTable;
        m_distBits = 1;
    } else {
        m_distTable = m_dynDist.data();
    }
    return true;
}

// The main loop over literal/length and distance codes while at least 8 input
// bytes remain: one 64-bit refill per code pair (at most 48 bits) and copies
// in 8-byte steps. Returns Done at the end of the block, NeedInput when the
// input runs low (the careful loop takes over), Error on bad data.
InflateState2::Run InflateState2::decodeHuffmanFast(const unsigned char*& inRef,
                                                    const unsigned char* inEnd) {
    // The reader state is worked on in local copies and written back after the loop. m_out is the
    // exception: it is also updated before a flush, because flushFull works on the member.
    const unsigned char* in = inRef;
    uint64_t bb = m_bitBuf;
    uint32_t bc = m_bitCount;
    unsigned char* const win = m_win.get();
    unsigned char* out = win + m_out;
    unsigned char* flushAt = win + kWindowSize + m_chunk;
    const unsigned char* histStart = win + m_histStart;
    const uint32_t* const lt = m_litTable;
    const uint32_t* const dt = m_distTable;
    const uint32_t lbits = m_litBits;
    const uint32_t dbits = m_distBits;
    const uint64_t lmask = lowMask(lbits);
    const uint64_t dmask = lowMask(dbits);
    Run result = Run::NeedInput;
    Site site = Site::None;

    while (inEnd - in >= 8) {
        // Loads 8 bytes but advances by as many as fit whole. With 13 bits held, 6 bytes are taken
        // and the count becomes 61. Bits above the count are a preview of the next bytes; the next
        // refill ORs the same values over them.
        bb |= load64le(in) << bc;
        in += (63 - bc) >> 3;
        bc |= 56;

        uint32_t e = lt[bb & lmask];
        uint32_t op = entryOp(e);
        if (op > kOpLiteral) {
            if (op == kOpInvalid) {
                site = Site::LitLenInvalid;
                result = Run::Error;
                break;
            }
            // A sub-table entry holds just the bits beyond the first level, so the first-level
            // bits are removed before the second lookup.
            bb >>= lbits;
            bc -= lbits;
            e = lt[entryVal(e) + (bb & lowMask(op - kOpLiteral))];
            op = entryOp(e);
            if (op == kOpInvalid) {
                site = Site::LitLenInvalid;
                result = Run::Error;
                break;
            }
        }
        bb >>= entryBits(e);
        bc -= entryBits(e);
        if (op == kOpLiteral) {
            *out++ = static_cast<unsigned char>(entryVal(e));
            if (out >= flushAt) {
                m_out = static_cast<uint32_t>(out - win);
                if (!flushFull()) {
                    site = Site::LiteralWrite;
                    result = Run::Error;
                    break;
                }
                out = win + m_out;
                histStart = win + m_histStart;
            }
            continue;
        }
        if (op == kOpEnd) {
            result = Run::Done;
            break;
        }
        // The operation doubles as the number of extra bits. No refill is needed before the
        // distance: 15 + 5 bits for the length and 15 + 13 for the distance make 48, and at least
        // 56 are held.
        uint32_t length = entryVal(e) + static_cast<uint32_t>(bb & lowMask(op));
        bb >>= op;
        bc -= op;

        e = dt[bb & dmask];
        op = entryOp(e);
        if (op > kOpLiteral) {
            if (op == kOpInvalid) {
                site = Site::DistInvalid;
                result = Run::Error;
                break;
            }
            bb >>= dbits;
            bc -= dbits;
            e = dt[entryVal(e) + (bb & lowMask(op - kOpLiteral))];
            op = entryOp(e);
            if (op == kOpInvalid) {
                site = Site::DistInvalid;
                result = Run::Error;
                break;
            }
        }
        bb >>= entryBits(e);
        bc -= entryBits(e);
        uint32_t dist = entryVal(e) + static_cast<uint32_t>(bb & lowMask(op));
        bb >>= op;
        bc -= op;
        // Compares with the history actually present, so a match cannot read window bytes that
        // were not decoded.
        if (dist > static_cast<uint64_t>(out - histStart)) {
            site = Site::DistInvalid;
            result = Run::Error;
            break;
        }

        const unsigned char* src = out - dist;
        unsigned char* end = out + length;
        // At a distance of 8 or more, an 8-byte step does not read bytes it is writing itself. The
        // last step may write up to 7 bytes too many, which fall into the slack or are overwritten
        // by later output.
        if (dist >= 8) {
            do {
                std::memcpy(out, src, 8);
                out += 8;
                src += 8;
            } while (out < end);
        } else if (dist == 1) {
            // Distance 1 repeats the previous byte, so the match is a plain fill.
            std::memset(out, *src, length);
        } else {
            do {
                *out++ = *src++;
            } while (out < end);
        }
        // Drops the overshoot of the 8-byte steps: a length of 10 writes 16 bytes but advances by
        // 10.
        out = end;
        if (out >= flushAt) {
            m_out = static_cast<uint32_t>(out - win);
            bool ok = true;
            // A match can be longer than a small write size. With a size of 100 and a match ending
            // 257 bytes past the flush point, three flushes are needed, leaving 57 bytes pending.
            while (ok && m_out >= kWindowSize + m_chunk)
                ok = flushFull();
            if (!ok) {
                site = Site::MatchWrite;
                result = Run::Error;
                break;
            }
            out = win + m_out;
            histStart = win + m_histStart;
        }
    }

    // Bits above the count may hold a preview of the next input bytes; the
    // careful loop expects zeros there.
    m_bitBuf = bb & lowMask(bc);
    m_bitCount = bc;
    m_out = static_cast<uint32_t>(out - win);
    inRef = in;
    if (result == Run::Error) {
        // Write failures go through failWrite so that an abort or the output limit takes
        // precedence over the site.
        if (site == Site::LiteralWrite || site == Site::MatchWrite) return failWrite(site);
        return fail(site);
    }
    return result;
}

// One code at a time with every bit counted, for the last bytes of the input
// and input that arrives in pieces. A code pair is taken whole or not at all,
// so running out of input leaves the decoder where it can resume.
InflateState2::Run InflateState2::decodeHuffmanSlow(const unsigned char*& in,
                                                    const unsigned char* inEnd, bool lastInput) {
    auto pull = [&]() -> bool {
        if (in == inEnd) return false;
        m_bitBuf |= uint64_t(*in++) << m_bitCount;
        m_bitCount += 8;
        return true;
    };
    unsigned char* const win = m_win.get();
    const uint32_t flushAt = kWindowSize + m_chunk;
    const uint32_t* const lt = m_litTable;
    const uint32_t* const dt = m_distTable;
    const uint32_t lbits = m_litBits;
    const uint32_t dbits = m_distBits;

    // Looks up a code at bit offset `at`; sets `taken` to the bits it needs.
    // False when more bits are needed than are held.
    auto lookup = [&](const uint32_t* table, uint32_t rootBits, uint32_t at, uint32_t& e,
                      uint32_t& taken) -> bool {
        uint64_t bits = m_bitBuf >> at;
        e = table[bits & lowMask(rootBits)];
        uint32_t op = entryOp(e);
        if (isSubTable(op)) {
            // The pointer to the sub-table was found with zeros for any missing bits, so it cannot
            // be relied on until the full first-level width is held.
            if (at + rootBits > m_bitCount) return false;
            e = table[entryVal(e) + ((bits >> rootBits) & lowMask(op - kOpLiteral))];
            taken = rootBits + entryBits(e);
        } else {
            taken = entryBits(e);
        }
        // An entry is right once all its own bits are held, whatever follows them, so a short code
        // at the very end of the input is still decoded.
        return at + taken <= m_bitCount;
    };

    for (;;) {
        uint32_t e, taken;
        while (!lookup(lt, lbits, 0, e, taken))
            if (!pull()) return starve(Site::LitLenBits, lastInput);
        uint32_t op = entryOp(e);
        if (op == kOpLiteral) {
            m_bitBuf >>= taken;
            m_bitCount -= taken;
            win[m_out++] = static_cast<unsigned char>(entryVal(e));
            if (m_out >= flushAt && !flushFull()) return failWrite(Site::LiteralWrite);
            continue;
        }
        if (op == kOpEnd) {
            m_bitBuf >>= taken;
            m_bitCount -= taken;
            return Run::Done;
        }
        if (op == kOpInvalid) return fail(Site::LitLenInvalid);
        // From here at counts the bits of the pair read so far without removing them. If input
        // runs out, the length code is still in the reader and the pair is decoded again from its
        // start.
        uint32_t at = taken;
        while (m_bitCount < at + op)
            if (!pull()) return starve(Site::LenExtraBits, lastInput);
        uint32_t length = entryVal(e) + static_cast<uint32_t>((m_bitBuf >> at) & lowMask(op));
        at += op;
        while (!lookup(dt, dbits, at, e, taken))
            if (!pull()) return starve(Site::DistBits, lastInput);
        op = entryOp(e);
        if (op == kOpInvalid) return fail(Site::DistInvalid);
        at += taken;
        while (m_bitCount < at + op)
            if (!pull()) return starve(Site::DistExtraBits, lastInput);
        uint32_t dist = entryVal(e) + static_cast<uint32_t>((m_bitBuf >> at) & lowMask(op));
        at += op;
        if (dist > m_out - m_histStart) return fail(Site::DistInvalid);
        // The whole pair is removed at once, after its distance has been checked.
        m_bitBuf >>= at;
        m_bitCount -= at;
        if (!copyMatchSlow(length, dist)) return failWrite(Site::MatchWrite);
    }
}

// ---------------------------------------------------------------------------
// Drivers

int32_t InflateState2::codeForSource(Site site) const {
    const bool dyn = m_dynamic;
    switch (site) {
    case Site::None:
        return 0;
    case Site::BFinal:
        return 1;
    case Site::BType:
        return 2;
    case Site::BType3:
        return 3;
    case Site::StoredLen:
        return 4;
    case Site::StoredMismatch:
        return 5;
    case Site::StoredNLen:
        return 6;
    case Site::HLit:
        return 7;
    case Site::HDist:
        return 8;
    case Site::HCLen:
        return 9;
    case Site::CodeLenInvalid:
        return 10;
    case Site::CodeLenLens:
        return 11;
    case Site::CodeLenTable:
        return 12;
    case Site::CodeLenSym:
        return 13;
    case Site::Rep16Bits:
        return 14;
    case Site::Rep16Past:
        return 15;
    case Site::Rep17Bits:
        return 16;
    case Site::Rep17Past:
        return 17;
    case Site::Rep18Bits:
        return 18;
    case Site::Rep18Past:
        return 19;
    case Site::LitLenTable:
        return 20;
    case Site::StoredData:
        return 21;
    case Site::StoredWrite:
        return 22;
    case Site::LitLenBits:
        return dyn ? 35 : 23;
    case Site::LiteralWrite:
        return dyn ? 34 : 24;
    case Site::LitLenInvalid:
        return dyn ? 37 : 25;
    case Site::LenExtraBits:
        return dyn ? 38 : 26;
    case Site::DistBits:
        return dyn ? 39 : 27;
    case Site::MatchWrite:
        return dyn ? 36 : 28;
    case Site::DistExtraBits:
        return dyn ? 41 : 29;
    case Site::DistInvalid:
        return dyn ? 42 : 30;
    case Site::FinalWrite:
        return 47;
    case Site::OutputLimit:
        return kCodeOutputLimit;
    case Site::Aborted:
        return kCodeAborted;
    case Site::Internal:
        return -1;
    }
    return -1;
}

// Gives the status for inflateToOutput. The numbers differ from codeForSource: a short stored
// length is 5 here and 4 there, so codes from the two cannot be compared.
int32_t InflateState2::codeForChunks(Site site) const {
    const bool dyn = m_dynamic;
    switch (site) {
    case Site::None:
        return 0;
    case Site::BFinal:
        return 1;
    case Site::BType:
        return 2;
    case Site::BType3:
        return 3;
    case Site::StoredLen:
        return 5;
    case Site::StoredMismatch:
        return 6;
    case Site::StoredNLen:
        return 7;
    case Site::HLit:
        return 8;
    case Site::HDist:
        return 9;
    case Site::HCLen:
        return 10;
    case Site::CodeLenLens:
        return 12;
    case Site::CodeLenTable:
        return 13;
    case Site::CodeLenInvalid:
        return 14;
    case Site::CodeLenSym:
        return 15;
    case Site::Rep16Bits:
        return 16;
    case Site::Rep16Past:
        return 17;
    case Site::Rep17Bits:
        return 18;
    case Site::Rep17Past:
        return 19;
    case Site::Rep18Bits:
        return 20;
    case Site::Rep18Past:
        return 21;
    case Site::LitLenTable:
        return 22;
    case Site::StoredData:
        return 23;
    case Site::StoredWrite:
        return 24;
    case Site::LitLenBits:
        return dyn ? 38 : 25;
    case Site::LiteralWrite:
        return dyn ? 39 : 26;
    case Site::LitLenInvalid:
        return dyn ? 40 : 27;
    case Site::LenExtraBits:
        return dyn ? 41 : 28;
    case Site::DistBits:
        return dyn ? 44 : 29;
    case Site::MatchWrite:
        return dyn ? 42 : 30;
    case Site::DistExtraBits:
        return dyn ? 46 : 31;
    case Site::DistInvalid:
        return dyn ? 43 : 32;
    case Site::FinalWrite:
        return kStatusFinalWriteFailed;
    case Site::OutputLimit:
        return kStatusOutputLimit;
    case Site::Aborted:
        return kCodeAborted;
    case Site::Internal:
        return kStatusCannotBuffer;
    }
    return -1;
}

bool InflateState2::inflateData(const unsigned char* data, uint32_t length, LogBase& log,
                                bool verbose) {
    std::optional<LogContextExitor> ctx;
    if (verbose) ctx.emplace(log, "inflateDataB");
    prepare(Driver::Data, log, verbose);
    if (data == nullptr || length == 0) {
        if (verbose) log.LogInfo("No data to inflate.");
        // Empty input gets the same code as a missing first header bit, but the decoder is not
        // marked as failed.
        m_lastCode = codeForSource(Site::BFinal);
        return false;
    }
    try {
        if (verbose) log.LogDataLong("m_state", blockState());
        const unsigned char* in = data;
        // The buffer is the entire input, so running short is an error here and not a pause.
        Run r = decode(in, data + length, true);
        if (r == Run::Done && !writeRest()) r = failWrite(Site::FinalWrite);
        if (r == Run::Done) {
            m_lastCode = kCodeSuccess;
            return true;
        }
        m_lastCode = codeForSource(m_site);
        if (verbose) {
            if (m_site == Site::BFinal) log.LogInfo("return_1");
            if (m_site == Site::BType) log.LogInfo("return_2");
            if (m_site == Site::BType3) {
                log.LogDataLong("inflateBuffer_blockType", 3);
                log.LogInfo("return_3");
            }
        }
        return false;
    } catch (...) {
        m_failed = true;
        m_site = Site::Internal;
        m_lastCode = -1;
        return false;
    }
}

bool InflateState2::inflator(Source* source, uint32_t& overrun, LogBase& log, bool verbose) {
    overrun = 0;
    std::optional<LogContextExitor> ctx;
    if (verbose) ctx.emplace(log, "inflator");
    prepare(Driver::Source, log, verbose);
    int32_t code = 0;
    try {
        // The totals may already include earlier decoding, so the starting values are kept to work
        // out what this call consumed.
        const uint64_t pulledAtStart = m_bytesPulled;
        const uint32_t bitsAtStart = m_bitCount;
        // The spare bytes after the read size keep the buffer's tail safe.
        std::unique_ptr<unsigned char[]> buf(new unsigned char[kSourceBufferSize + 4000]);
        uint64_t totalRead = 0;
        // Without a source the first decode sees the end of the input and fails at the block
        // header.
        bool exhausted = source == nullptr;
        uint32_t valid = 0;
        auto fill = [&]() {
            valid = 0;
            if (exhausted) return;
            uint32_t n = 0;
            bool ok = source->readChunk(buf.get(), kSourceBufferSize, &n, log);
            if (n > kSourceBufferSize) { // a source that claims more than it was asked for
                n = 0;
                ok = false;
            }
            // A failed read and an empty one both end the input, but bytes delivered along with a
            // failure are still decoded.
            if (!ok || n == 0) exhausted = true;
            valid = n;
            totalRead += n;
        };
        fill();
        const unsigned char* in = buf.get();
        for (;;) {
            breadcrumbs::set(Breadcrumb::InflateGCP, 101);
            Run r = decode(in, buf.get() + valid, exhausted);
            if (r == Run::Done) break;
            if (r == Run::Error) {
                code = codeForSource(m_site);
                break;
            }
            // Everything held was taken into the decoder: refill from the start.
            breadcrumbs::set(Breadcrumb::InflateGCP, 102);
            if (verbose) log.LogInfo("Refilling source buffer...");
            fill();
            in = buf.get();
        }
        if (code == 0) {
            breadcrumbs::set(Breadcrumb::InflateGCP, 103);
            if (verbose) log.LogInfo("Finished because state = -1 and lastBlock bit is set.");
            if (!writeRest()) {
                failWrite(Site::FinalWrite);
                code = codeForSource(m_site);
            } else {
                code = kCodeSuccess;
                // Overrun counts from the 16-bit word holding the first unused bit.
                uint64_t consumedBits =
                    (m_bytesPulled - pulledAtStart) * 8 + bitsAtStart - m_bitCount;
                // Rounds up to whole bytes. With 10 bytes pulled, no bits at the start and 45
                // still held, 35 bits were consumed. That gives 5 consumed bytes, and the overrun
                // is counted from byte 4, which makes 6 when 10 bytes were read.
                m_consumedBytes = (consumedBits + 7) / 8;
                uint64_t before = (consumedBits / 16) * 2;
                uint64_t over = totalRead > before ? totalRead - before : 0;
                overrun = over > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(over);
                if (verbose) {
                    log.LogDataLong("nSrcBuf", static_cast<int32_t>(valid));
                    log.LogDataLong("numConsumed", static_cast<int32_t>(in - buf.get()));
                    log.LogDataLong("dsOverrun", static_cast<int32_t>(overrun));
                }
            }
        }
    } catch (...) {
        // An exception leaves the decoder at an unknown point, so it is marked failed and the
        // exception ends here as a false return.
        m_failed = true;
        m_site = Site::Internal;
        m_lastCode = -1;
        log.LogError("Internal error occurred when inflating from data source.");
        log.LogDataLong("progressMarker", m_progressMarker);
        return false;
    }
    m_lastCode = code;
    if (code == kCodeSuccess) return true;
    log.LogError("Inflate from data source failed.");
    log.LogDataLong("InflateErrorCode", code);
    if (code == kCodeAborted) log.LogError("Inflate aborted by application event callback.");
    if (verbose) {
        log.LogDataLong("returnedFromLoc", code);
        log.LogDataLong("progressMarker", m_progressMarker);
    }
    return false;
}

bool InflateState2::inflateToOutput(const unsigned char* data, uint32_t length, bool final,
                                    RawOutput* output, bool& finished, LogBase& log,
                                    int32_t& status, uint32_t lookahead) {
    finished = false;
    status = 0;
    if (data == nullptr) length = 0;
    // A call without data does something only when it is final; then the bytes held back earlier
    // still have to be decoded.
    if (!final && length == 0) {
        status = kStatusNothingToDo;
        return true;
    }
    // After an error, calls with data or the final flag return the same status again without
    // decoding.
    if (m_failed) {
        status = codeForChunks(m_site);
        return false;
    }
    prepare(Driver::Chunks, log, false);
    m_output = output;
    try {
        if (!m_ring) m_ring = std::make_unique<CircBuf>();
        if (m_mode == Mode::Done) {
            // Whatever follows the final block is not deflate data.
            finished = true;
            status = kStatusDone;
            return true;
        }
        if (length) m_sawInput = true;
        // A final call on a stream that never received any bytes is reported separately and not as
        // truncated data.
        if (!m_sawInput) {
            status = kStatusNoInput;
            return true;
        }
        // Counts the unread ring bytes plus whole bytes in the bit reader. With a lookahead of
        // 100, 30 bytes buffered and a chunk of 50, the chunk is stored; another 40 bytes then
        // reach the limit and decoding goes on.
        const uint64_t buffered = m_ring->unreadBytes() + m_bitCount / 8;
        if (!final && lookahead > 0 && buffered + length < lookahead) {
            if (!m_ring->appendChunk(data, length)) {
                fail(Site::Internal);
                status = kStatusCannotBuffer;
                return false;
            }
            status = kStatusNeedLookahead;
            return true;
        }

        // Bytes held back by earlier calls first, then this chunk in place.
        Run r = Run::NeedInput;
        for (;;) {
            const unsigned char* p;
            uint32_t n = m_ring->readable(&p);
            if (n == 0) break;
            // A shortage is final when no new chunk follows and this run holds all that is left in
            // the ring. Otherwise more bytes are on their way, and treating this run as the last
            // would report a false truncation.
            bool last = final && length == 0 && m_ring->unreadBytes() == n;
            const unsigned char* q = p;
            r = decode(q, p + n, last);
            // q stops inside the n bytes just peeked, so these are there.
            (void)m_ring->consumeBytes(static_cast<uint32_t>(q - p));
            if (r != Run::NeedInput) break;
        }
        // The ring has been used up without finishing the stream, so the new chunk comes next in
        // order.
        if (r == Run::NeedInput) {
            const unsigned char* q = data;
            r = decode(q, data + length, final);
        }
        // Bytes still held after the final block are dropped.
        if (r == Run::Done) m_ring->reset();

        if (r == Run::Error) {
            status = codeForChunks(m_site);
            return false;
        }
        if (r == Run::Done) {
            finished = true;
            if (!writeRest()) {
                failWrite(Site::FinalWrite);
                status = codeForChunks(m_site);
                return false;
            }
            status = kStatusDone;
            return true;
        }
        // Input ran out between two blocks, so everything decoded so far is delivered. In the
        // middle of a block, output may stay in the window until the next flush.
        if (m_mode == Mode::Header) {
            if (!writeRest()) {
                failWrite(Site::FinalWrite);
                status = codeForChunks(m_site);
                return false;
            }
            status = kStatusBlockBoundary;
            return true;
        }
        status = m_mode == Mode::StoredCopy ? kStatusStoredPending : kStatusMidBlock;
        return true;
    } catch (...) {
        fail(Site::Internal);
        status = kStatusCannotBuffer;
        return false;
    }
}

} // namespace tessaro
