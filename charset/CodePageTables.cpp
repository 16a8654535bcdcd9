/*
 * Turns packed table texts into lookup tables and uses them to convert between code page bytes and
 * little-endian UTF-16. Each code page has a slot whose encoding and decoding tables are built
 * separately, on first request, and then only read. A build decodes the text from base64,
 * decompresses it if needed and parses it into a HashConvert; single-byte pages get their decoding
 * table flattened into a UnicodeLookup. The converters fetch a table through the accessors and
 * append their output to the caller's DataBuffer through a BlockWriter on top of a ByteSink. They
 * skip what has no mapping, carry on and return false at the end.
 */
#include "charset/CodePageTables.h"

#include "charset/ByteSink.h"
#include "charset/HashConvert.h"
#include "charset/UnicodeLookup.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"

#include <algorithm>
#include <bzlib.h>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tessaro {

namespace {

struct CodePageText {
    int32_t codePage;
    // The first character tells how the rest is packed: 'x' for base64 of the table itself,
    // anything else for base64 of a compressed container.
    const char* text;
};

#include "charset/data/CodePageTexts.inc"

// Largest table text a container may announce. The biggest real text is about
// 100 KB; anything far beyond that is a damaged container, not a table.
constexpr uint32_t kMaxTableTextLength = 4u * 1024 * 1024;
// Compared with the first four bytes read low byte first, so a container begins with E1 A7 94 B3.
constexpr uint32_t kTableContainerMagic = 0xB394A7E1u;

// Bucket counts (primes) that keep the chains a few entries long.
constexpr uint32_t kSingleByteEncodeBuckets = 269;
// Sizes a temporary table only, which is dropped once its entries are copied into the byte table.
constexpr uint32_t kSingleByteFillBuckets = 283;

constexpr int32_t kMacJapanese = 10001;

struct DoubleByteInfo {
    int32_t codePage;
    uint32_t encodeBuckets;
    uint32_t decodeBuckets;
};

// A row here is what makes a code page multi-byte. A page with a text but no row counts as
// single-byte, and its two-byte codes would never be looked up when decoding.
constexpr DoubleByteInfo kDoubleByte[] = {
    {932, 7669, 4919},   {936, 7649, 7649},   {949, 7669, 7669},
    {950, 7649, 7649},   {1361, 7669, 7669},  {kMacJapanese, 4919, 4919},
    {51932, 4919, 4919}, {51936, 7649, 7649}, {51949, 7669, 7669},
};

const DoubleByteInfo* doubleByteInfo(int32_t codePage) {
    for (const DoubleByteInfo& d : kDoubleByte)
        if (d.codePage == codePage) return &d;
    return nullptr;
}

constexpr size_t kNumTexts = sizeof kCodePageTexts / sizeof kCodePageTexts[0];
// Every text's code page plus Mac Japanese, which is built from the 932 text.
constexpr size_t kNumSlots = kNumTexts + 1;

// One slot per table code page. Each direction is built once under its
// once_flag and only then becomes visible; readers go through call_once too,
// which orders their reads after the build.
struct TableSlot {
    // The two directions need a flag each: building the Mac Japanese decoding table asks for the
    // encoding table of the same slot, and re-entering one shared flag would deadlock.
    std::once_flag encodeOnce;
    std::once_flag decodeOnce;
    // The tables are not deleted once built, so pointers handed out by the accessors stay valid
    // for the life of the process.
    HashConvert* encode = nullptr;
    // Only one of the two decoding tables is set: this one for single-byte pages, hashDecode for
    // those in kDoubleByte. The other stays null, which the converters answer with false.
    UnicodeLookup* byteDecode = nullptr;
    HashConvert* hashDecode = nullptr;
};

TableSlot g_slots[kNumSlots];

// Runs only while a table is being built, so a linear search will do. Null is accepted by
// loadTableText, which then adds nothing.
const char* textFor(int32_t codePage) {
    for (const CodePageText& t : kCodePageTexts)
        if (t.codePage == codePage) return t.text;
    return nullptr;
}

// Index of a code page's slot, or -1 for a code page without tables.
int slotIndex(int32_t codePage) {
    // Asked for by every conversion and every header field written: a
    // sorted copy of the code page numbers is searched instead of the list.
    static const std::vector<std::pair<int32_t, int>> sorted = [] {
        std::vector<std::pair<int32_t, int>> v;
        for (size_t i = 0; i < kNumTexts; ++i)
            v.emplace_back(kCodePageTexts[i].codePage, static_cast<int>(i));
        // Stable, so that of two texts for the same code page the first listed is found, the same
        // one that textFor returns.
        std::stable_sort(v.begin(), v.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return v;
    }();
    auto it = std::lower_bound(sorted.begin(), sorted.end(), codePage,
                               [](const auto& e, int32_t cp) { return e.first < cp; });
    if (it != sorted.end() && it->first == codePage) return it->second;
    // Has no text of its own and takes the last slot, the one beyond the indexes of the listed
    // texts.
    if (codePage == kMacJapanese) return static_cast<int>(kNumTexts);
    return -1;
}

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Runs under encodeOnce. A text that is absent or does not decode still yields a table, an empty
// one, so encodeTable returns null only for a code page without a slot.
void buildEncodeTable(int32_t codePage, TableSlot& slot) {
    const DoubleByteInfo* dbi = doubleByteInfo(codePage);
    HashConvert* table = new HashConvert();
    table->init(dbi ? dbi->encodeBuckets : kSingleByteEncodeBuckets);
    if (codePage == kMacJapanese) {
        CodePageTables::loadTableText(textFor(932), *table, TableDirection::Encode);
        // Must come second: the patch withdraws and replaces mappings that the 932 text has just
        // added. It also sets the ASCII flag again from its own header.
        CodePageTables::loadTableText(kText10001Patch, *table, TableDirection::Encode);
    } else {
        CodePageTables::loadTableText(textFor(codePage), *table, TableDirection::Encode);
    }
    slot.encode = table;
}

void buildDecodeTable(int32_t codePage, TableSlot& slot) {
    const DoubleByteInfo* dbi = doubleByteInfo(codePage);
    if (!dbi) {
        UnicodeLookup* lookup = new UnicodeLookup();
        // The text is parsed into a hash table first because the parser writes only to those;
        // fillByteTable then copies the one-byte keys into an array indexed by byte.
        HashConvert temp;
        temp.init(kSingleByteFillBuckets);
        CodePageTables::loadTableText(textFor(codePage), temp, TableDirection::Decode);
        CodePageTables::fillByteTable(temp, *lookup);
        slot.byteDecode = lookup;
        return;
    }
    HashConvert* table = new HashConvert();
    table->init(dbi->decodeBuckets);
    if (codePage == kMacJapanese) {
        // Mac Japanese decodes through the inverse of its patched encoding table.
        loadCodePageTable(kMacJapanese);
        // This enters encodeOnce while decodeOnce is held. Building an encoding table never asks
        // for a decoding one, so two threads cannot end up waiting for each other.
        const HashConvert* enc = CodePageTables::encodeTable(kMacJapanese);
        if (enc) enc->addInverseTo(*table);
    } else {
        CodePageTables::loadTableText(textFor(codePage), *table, TableDirection::Decode);
    }
    slot.hashDecode = table;
}

} // namespace

// ------------------------------------------------------------------ loaders

void loadCodePageTable(int32_t codePage) {
    int i = slotIndex(codePage);
    if (i < 0) return;
    TableSlot& slot = g_slots[i];
    // Threads that arrive during the build wait for it to finish. If the build throws, the flag
    // stays unset and the next call tries again.
    std::call_once(slot.encodeOnce, [&] { buildEncodeTable(codePage, slot); });
}

void loadCodePageDecodeTable(int32_t codePage) {
    int i = slotIndex(codePage);
    if (i < 0) return;
    TableSlot& slot = g_slots[i];
    std::call_once(slot.decodeOnce, [&] { buildDecodeTable(codePage, slot); });
}

bool CodePageTables::hasTables(int32_t codePage) {
    return slotIndex(codePage) >= 0;
}

// Also false for a code page without tables, so a false result alone does not mean multi-byte;
// toUtf16 checks hasTables first.
bool CodePageTables::isSingleByte(int32_t codePage) {
    return hasTables(codePage) && !doubleByteInfo(codePage);
}

const HashConvert* CodePageTables::encodeTable(int32_t codePage) {
    int i = slotIndex(codePage);
    if (i < 0) return nullptr;
    loadCodePageTable(codePage);
    return g_slots[i].encode;
}

// Null for a multi-byte page as well as for an unknown one, although the call still builds the
// multi-byte page's hash table.
const UnicodeLookup* CodePageTables::byteDecodeTable(int32_t codePage) {
    int i = slotIndex(codePage);
    if (i < 0) return nullptr;
    loadCodePageDecodeTable(codePage);
    return g_slots[i].byteDecode;
}

const HashConvert* CodePageTables::hashDecodeTable(int32_t codePage) {
    int i = slotIndex(codePage);
    if (i < 0) return nullptr;
    loadCodePageDecodeTable(codePage);
    return g_slots[i].hashDecode;
}

// Layout: four bytes of magic, four bytes of announced length (low byte first), then a bzip2
// stream. Empty input is a success with empty output. A short header or a wrong magic returns
// false before out is touched; later failures leave it empty.
bool readTableContainer(const uint8_t* data, uint32_t n, DataBuffer& out) {
    if (!data || n == 0) {
        out.clear();
        return true;
    }
    if (n < 8) return false;
    uint32_t magic = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (magic != kTableContainerMagic) return false;
    uint32_t stored = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                      static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
    out.clear();
    // Checked before allocating, so a damaged length cannot ask for gigabytes, nor can the
    // addition below wrap around.
    if (stored > kMaxTableTextLength) return false;
    // The announced length only sizes the buffer. The length kept is the one bzip2 reports, which
    // may exceed it by up to 20 bytes; a longer stream makes the call fail.
    uint32_t room = stored + 20;
    if (!out.ensureBuffer(room)) return false;
    unsigned int produced = room;
    int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.getData()), &produced,
                                        const_cast<char*>(reinterpret_cast<const char*>(data + 8)),
                                        n - 8, 0, 0);
    if (rc != BZ_OK) {
        out.setDataSize(0);
        return false;
    }
    out.setDataSize(produced);
    return true;
}

// Two bytes per entry. The static array starts as zeros, so a shorter text leaves its last entries
// at zero and a longer one is cut to fit.
const uint8_t* getJisExtensionTable() {
    static uint8_t table[kJisExtensionTableEntries * 2];
    static std::once_flag once;
    std::call_once(once, [] {
        DataBuffer decoded;
        ContentCoding cc;
        // A text that does not decode leaves the table empty (nothing maps).
        if (!cc.decodeBase64(kJisExtensionText,
                             static_cast<uint32_t>(std::strlen(kJisExtensionText)), decoded))
            return;
        uint32_t n = decoded.getSize();
        if (n > sizeof table) n = sizeof table;
        if (n) std::memcpy(table, decoded.getData(), n);
    });
    return table;
}

// ------------------------------------------------------------ table texts

void CodePageTables::loadTableText(const char* text, HashConvert& table, TableDirection dir) {
    // Each early return down to the header check leaves the table as it was, and the caller is not
    // told.
    if (!text || !*text) return;
    bool compressed = text[0] != 'x';
    const char* b64 = text + 1;
    DataBuffer decoded;
    ContentCoding cc;
    if (!cc.decodeBase64(b64, static_cast<uint32_t>(std::strlen(b64)), decoded) ||
        decoded.getSize() == 0)
        return;

    DataBuffer plain;
    const DataBuffer* tableText = &decoded;
    if (compressed) {
        // A damaged container leaves whatever was produced; the texts are
        // trusted, and the parsers below never read past the end.
        readTableContainer(decoded.getData(), decoded.getSize(), plain);
        tableText = &plain;
    }
    uint32_t n = tableText->getSize();
    if (n < 2) return;
    const uint8_t* p = tableText->getData();
    // The two header bytes: 'a' in the first marks the table as ASCII compatible, 'd' in the
    // second marks the body as a patch.
    bool patch = p[1] == 'd';
    // A patch changes an encoding table only; read the other way it is ignored
    // entirely, flag included.
    if (patch && dir != TableDirection::Encode) return;
    table.setAsciiCompatible(p[0] == 'a');
    if (patch)
        parsePatchText(p + 2, n - 2, table);
    else
        parseTableText(p + 2, n - 2, table, dir);
}

// Both sections hold differences from the previous entry, starting from zero. The single-byte body
// A1 61 FF 01 01 00 00 gives A1 for U+FF61, then A2 for U+FF62, and the last 00 ends the section.
// Input that stops in the middle of a record ends the parse, and the entries already added stay.
void CodePageTables::parseTableText(const uint8_t* body, uint32_t n, HashConvert& table,
                                    TableDirection dir) {
    if (!body) return;
    uint32_t pos = 0;
    uint8_t byte = 0;
    uint16_t unit = 0;
    // Single-byte section: (d, e) deltas, ended by a lone 0.
    for (;;) {
        if (pos >= n) return;
        uint8_t d = body[pos];
        if (d == 0) {
            ++pos;
            break;
        }
        if (n - pos < 3) return;
        byte = static_cast<uint8_t>(byte + d);
        // The sum wraps at 16 bits on purpose, which lets the units go down as well as up: from
        // 0x3000, a difference of 0xD0A7 leads to 0x00A7.
        unit = static_cast<uint16_t>(unit + le16(body + pos + 1));
        pos += 3;
        uint8_t u[2] = {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)};
        if (dir == TableDirection::Encode)
            table.add(u, 2, &byte, 1);
        else
            table.add(&byte, 1, u, 2);
    }
    // Double-byte section: (f, g) deltas, ended by f = 0.
    uint16_t code = 0;
    // Both sums start again from zero; the second section does not continue from the last unit of
    // the first.
    unit = 0;
    // pos never passes n, because a record is stepped over only after its length was checked, so
    // the unsigned subtraction cannot wrap.
    while (n - pos >= 2) {
        uint16_t f = le16(body + pos);
        if (f == 0) break;
        if (n - pos < 4) return;
        code = static_cast<uint16_t>(code + f);
        unit = static_cast<uint16_t>(unit + le16(body + pos + 2));
        pos += 4;
        // The code is stored lead byte first, as it stands in encoded text, but the unit low byte
        // first, as in UTF-16LE. Code 0x82A0 with unit 0x3042 becomes 82 A0 and 42 30. The
        // converters use input bytes directly as keys, so this order must match theirs.
        uint8_t c[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
        uint8_t u[2] = {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)};
        if (dir == TableDirection::Encode)
            table.add(u, 2, c, 2);
        else
            table.add(c, 2, u, 2);
    }
}

// Three sections in fixed order. Unlike parseTableText, the values are complete codes and units,
// not differences. A record cut short ends the parse, and the changes made up to there remain.
void CodePageTables::parsePatchText(const uint8_t* body, uint32_t n, HashConvert& table) {
    if (!body) return;
    uint32_t pos = 0;
    // Code units to withdraw, ended by a 0 unit.
    for (;;) {
        if (n - pos < 2) return;
        uint16_t unit = le16(body + pos);
        pos += 2;
        if (unit == 0) break;
        // pos has already moved past the unit, hence the step back; its two bytes serve as the key
        // unchanged.
        table.remove(body + pos - 2, 2);
    }
    // Single-byte replacements, ended by a 0 byte.
    for (;;) {
        if (pos >= n) return;
        uint8_t b = body[pos];
        if (b == 0) {
            ++pos;
            break;
        }
        if (n - pos < 3) return;
        const uint8_t* u = body + pos + 1;
        // Taking out the unit's old mapping first makes the add a replacement instead of a second
        // entry for the same key.
        table.remove(u, 2);
        table.add(u, 2, &b, 1);
        pos += 3;
    }
    // Double-byte replacements (code lead byte first, then the unit), ended by
    // a code of two 0 bytes.
    while (n - pos >= 2) {
        const uint8_t* c = body + pos;
        if (c[0] == 0 && c[1] == 0) break;
        if (n - pos < 4) return;
        const uint8_t* u = body + pos + 2;
        table.remove(u, 2);
        table.add(u, 2, c, 2);
        pos += 4;
    }
}

// Starts at 1 because singleByteToUtf16 handles byte 0 itself. That leaves unit 0 free to mean
// that a byte has no mapping.
void CodePageTables::fillByteTable(const HashConvert& table, UnicodeLookup& lookup) {
    uint8_t value[HashConvert::kMaxValueLength];
    for (uint32_t b = 1; b < 256; ++b) {
        uint8_t byte = static_cast<uint8_t>(b);
        // In an ASCII compatible table these bytes stand for themselves, whatever the text lists
        // for them.
        if (table.isAsciiCompatible() && b < 0x80) {
            lookup.setUnit(byte, static_cast<uint16_t>(b));
            continue;
        }
        uint32_t len = 0;
        table.lookup(&byte, 1, value, len);
        lookup.setUnit(byte, len == 2 ? le16(value) : 0);
    }
}

// ------------------------------------------------------------- converters

bool CodePageTables::toUtf16(int32_t codePage, const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    // Empty input succeeds before the code page is looked at, so it gives true even for an unknown
    // one.
    if (!bytes || n == 0) return true;
    if (!hasTables(codePage)) return false;
    if (isSingleByte(codePage)) return singleByteToUtf16(byteDecodeTable(codePage), bytes, n, out);
    return multiByteToUtf16(hashDecodeTable(codePage), bytes, n, out);
}

bool CodePageTables::fromUtf16(int32_t codePage, const uint8_t* bytes, uint32_t n,
                               DataBuffer& out) {
    if (!bytes || n == 0) return true;
    if (!hasTables(codePage)) return false;
    const HashConvert* table = encodeTable(codePage);
    // CodePageEncoder::build folds the same digits for the same two code pages, so a change to one
    // has to be made in the other.
    if (codePage != 28596 && codePage != 1256) return fromUtf16ByTable(table, bytes, n, out);

    // Arabic-Indic and extended Arabic-Indic digits are written as ASCII digits.
    if (n == 1) return false;
    // For a single byte this would be 0, and the call below would report success on empty input.
    // The check above keeps the result the same as for the other code pages.
    uint32_t even = n & ~1u;
    DataBuffer folded;
    if (!folded.ensureBuffer(even)) return false;
    for (uint32_t i = 0; i < even; i += 2) {
        // For example, U+0665 and U+06F5 both become 0x35, the digit 5. The folding goes into a
        // copy because the input is read-only.
        uint16_t u = le16(bytes + i);
        if (u >= 0x0660 && u <= 0x0669)
            u = static_cast<uint16_t>(u - 0x0660 + 0x30);
        else if (u >= 0x06F0 && u <= 0x06F9)
            u = static_cast<uint16_t>(u - 0x06F0 + 0x30);
        uint8_t pair[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
        folded.append(pair, 2);
    }
    return fromUtf16ByTable(table, folded.getData(), folded.getSize(), out);
}

namespace {

// Output written through a local pointer into room taken from a ByteSink a
// block at a time: the hot loops keep the pointer in a register instead of
// going through the sink for every character.
class BlockWriter {
public:
    static constexpr uint32_t kBlock = 8192;

    explicit BlockWriter(ByteSink& sink) : m_sink(sink) { take(kBlock); }
    // Hands over the last, partly filled block. The converters declare the writer after its sink,
    // so it is destroyed first and the sink then records the full length.
    ~BlockWriter() { m_sink.commit(static_cast<uint32_t>(m_cur - m_base)); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    void put1(uint8_t a) {
        if (m_cur == m_end) take(1);
        *m_cur++ = a;
    }
    void put2(uint8_t a, uint8_t b) {
        if (m_end - m_cur < 2) take(2);
        m_cur[0] = a;
        m_cur[1] = b;
        m_cur += 2;
    }
    void put(const uint8_t* p, uint32_t n) {
        if (static_cast<uint32_t>(m_end - m_cur) < n) take(n);
        std::memcpy(m_cur, p, n);
        m_cur += n;
    }

private:
    void take(uint32_t n) {
        // Only the bytes written are committed, so the unused tail of a block is offered again and
        // leaves no gap. If put2 finds one byte left of 8192, it commits 8191 and the next block
        // starts right there.
        if (m_base != nullptr) m_sink.commit(static_cast<uint32_t>(m_cur - m_base));
        const uint32_t size = n > kBlock ? n : kBlock;
        // Growing may move the output, so all three pointers are taken anew; none may be kept
        // across a call of take.
        m_base = m_cur = m_sink.room(size);
        m_end = m_base + size;
    }

    ByteSink& m_sink;
    uint8_t* m_base = nullptr;
    uint8_t* m_cur = nullptr;
    uint8_t* m_end = nullptr;
};

} // namespace

bool CodePageTables::singleByteToUtf16(const UnicodeLookup* lookup, const uint8_t* bytes,
                                       uint32_t n, DataBuffer& out) {
    if (!bytes || n == 0) return true;
    if (!lookup) return false;
    bool ok = true;
    // The sink appends to what out already holds. The input must not lie in out's own block,
    // because growing the output can move that block while it is still being read.
    ByteSink sink(out);
    BlockWriter w(sink);
    for (uint32_t i = 0; i < n; ++i) {
        // The lookup has no entry for byte 0, so it is turned into U+0000 here; a 0 for any other
        // byte means no mapping.
        uint16_t unit = bytes[i] == 0 ? 0 : lookup->unitFor(bytes[i]);
        if (bytes[i] != 0 && unit == 0) {
            ok = false;
            continue;
        }
        w.put2(static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8));
    }
    return ok;
}

bool CodePageTables::multiByteToUtf16(const HashConvert* table, const uint8_t* bytes, uint32_t n,
                                      DataBuffer& out) {
    if (!table) return false;
    if (!bytes || n == 0) return true;
    bool ok = true;
    const bool ascii = table->isAsciiCompatible();
    ByteSink sink(out);
    BlockWriter w(sink);
    // Takes the value's length from the table, since a code may stand for more than one unit; the
    // usual single unit avoids the memcpy.
    auto emit = [&](const uint8_t* v, uint32_t len) {
        if (len == 2)
            w.put2(v[0], v[1]);
        else
            w.put(v, len);
    };
    uint32_t p = 0;
    while (p < n) {
        uint32_t len = 0;
        const uint32_t remain = n - p;
        // Longer codes first: 2 bytes, then 3, then 4, as far as the input
        // reaches. A byte that starts no longer key skips straight to itself.
        if (remain >= 2 && table->mayStartLongerKey(bytes[p])) {
            // A miss is told by a length of 0, and only then are longer keys tried; v is not read
            // in that case.
            const uint8_t* v = table->find(bytes + p, 2, len);
            if (len) {
                emit(v, len);
                p += 2;
                continue;
            }
            if (remain > 2) {
                v = table->find(bytes + p, 3, len);
                if (len) {
                    emit(v, len);
                    p += 3;
                    continue;
                }
                if (remain > 3) {
                    v = table->find(bytes + p, 4, len);
                    if (len) {
                        emit(v, len);
                        p += 4;
                        continue;
                    }
                }
            }
        }
        // Only one byte is given up when no longer key matched, so the next byte is tried as a
        // start of its own. In an ASCII compatible table, an unmapped 81 before 41 is skipped and
        // the 41 still comes out as "A". A lead byte at the very end of the input lands here too.
        const uint8_t b = bytes[p++];
        if (b == 0 || (b < 0x80 && ascii)) {
            w.put2(b, 0);
            continue;
        }
        const uint8_t* v = table->find(&b, 1, len);
        if (len)
            emit(v, len);
        else
            ok = false;
    }
    return ok;
}

// Looks up each 16-bit unit by itself, so a surrogate pair counts as two units, each of which
// needs its own mapping.
bool CodePageTables::fromUtf16ByTable(const HashConvert* table, const uint8_t* bytes, uint32_t n,
                                      DataBuffer& out) {
    if (!table) return false;
    if (!bytes || n == 0) return true;
    if (n == 1) return false;
    bool ok = true;
    const bool ascii = table->isAsciiCompatible();
    ByteSink sink(out);
    BlockWriter w(sink);
    const uint32_t even = n & ~1u; // a trailing odd byte is ignored
    for (uint32_t i = 0; i < even; i += 2) {
        const uint16_t u = le16(bytes + i);
        if (ascii && u < 0x80) {
            w.put1(static_cast<uint8_t>(u));
            continue;
        }
        uint32_t len = 0;
        // The input bytes are the key as they stand, low byte first, which is the order the
        // parsers stored.
        const uint8_t* v = table->find(bytes + i, 2, len);
        if (len == 2) {
            w.put2(v[0], v[1]);
        } else if (len) {
            w.put(v, len);
        } else if (u == 0) {
            // U+0000 without a mapping is written as a zero byte and does not count as a failure.
            w.put1(0);
        } else {
            ok = false;
        }
    }
    return ok;
}

} // namespace tessaro
