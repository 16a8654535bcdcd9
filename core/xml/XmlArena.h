#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TS_XML_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TS_XML_ARENA_ASAN 1
#endif
#endif

namespace tessaro {

// The header of a chunk of an XmlArena; its pieces follow it.
struct XmlChunk {
    size_t size;
    // The chunk's place in the list of the parse that made it (see
    // XmlChunkList); link is null once no list holds it.
    XmlChunk* next;
    XmlChunk** link;
    uint32_t live;
    bool open;
    bool mapped;
};

// The chunks one parse filled: its arena holds them while it fills them,
// then the parsed document (TreeInfo) as long as nothing was edited or
// moved in or out. A chunk leaves the list when its count frees it.
class XmlChunkList {
public:
    XmlChunkList() = default;
    // Lets go of what it still holds.
    ~XmlChunkList() { letGo(); }

    XmlChunkList(const XmlChunkList&) = delete;
    XmlChunkList& operator=(const XmlChunkList&) = delete;

    bool empty() const { return m_head == nullptr; }
    void add(XmlChunk* c);
    // Takes every chunk of `from` (this list must be empty).
    void takeFrom(XmlChunkList& from);
    // Leaves every chunk to its count: each goes with its last piece.
    void letGo();
    // Frees every chunk at once, live pieces and all: only for chunks whose
    // every piece belongs to a document that goes at the same moment.
    void freeAll();

private:
    XmlChunk* m_head = nullptr;
};

// Storage for the pieces an XML tree is made of: nodes, tags, contents,
// attribute lists and child lists.
//
// Every piece starts behind an 8-byte header that says where it lives and how
// many bytes it holds, so any piece is released the same way (releaseXmlPiece)
// whoever allocated it. A piece lives either alone on the heap or in a chunk
// of an XmlArena.
//
// The parser fills an arena, so building a document costs a few chunk
// allocations instead of several heap blocks per element. A chunk counts its
// live pieces and goes back to the system when the last one is released and
// no arena still appends to it. Nothing is reused inside a chunk, and only
// the parser allocates from arenas (pieces made later by editing a tree come
// from the heap), so the chunks of a parsed document never hold more than the
// parse itself took, and they shrink away as the document's nodes die. A
// piece too large to pool gets a chunk of its own, so that every piece of a
// parse lies in a chunk of its list: a document nothing has changed since
// goes with its chunks at once (see TreeInfo::m_parseChunks).
//
// The count is not synchronised: all pieces of a chunk belong to one
// document (the parser allocates them for it, and only whole documents move
// into other documents), and a document is used by one thread at a time.
class XmlArena {
public:
    // `expected`, when given, is about how many bytes the owner will take:
    // the first chunk is sized for it (up to the usual 16 KiB).
    explicit XmlArena(size_t expected = 0);
    // Gives up the chunk being filled; it goes when its pieces have gone.
    ~XmlArena();

    XmlArena(const XmlArena&) = delete;
    XmlArena& operator=(const XmlArena&) = delete;

    // A piece of at least n bytes (8-aligned); large pieces come from the
    // heap. Null when memory runs out. The common case, a small piece that
    // fits the chunk being filled, is inline: a parse takes several pieces
    // an element.
    void* alloc(size_t n) {
        if (n < m_pieceLimit) {
            const size_t cap = n ? (n + 7) & ~size_t(7) : 8;
            if (cap + kPieceHeader <= m_pieceLimit && m_used + cap + kPieceHeader <= m_chunkSize) {
                char* at = m_base + m_used;
                const uint32_t header[2] = {static_cast<uint32_t>(m_used),
                                            static_cast<uint32_t>(cap)};
                std::memcpy(at, header, sizeof header);
                m_used += cap + kPieceHeader;
                ++*m_live;
                return at + kPieceHeader;
            }
        }
        return allocFromChunks(n);
    }

    // Chunks of all arenas not yet given back (for tests and diagnostics).
    static int64_t chunksInUse();

    using Chunk = XmlChunk;
    // Frees a chunk that has no live piece and no arena filling it, or one
    // whose pieces all go with it; it leaves its list first.
    static void freeChunk(Chunk* c);

    // Hands every chunk this arena made over to `to` (empty), unless a
    // piece it gave out lies outside them (memory ran short): false then.
    bool giveChunksTo(XmlChunkList& to);

    static constexpr size_t kPieceHeader = 8;

private:
    void* allocFromChunks(size_t n);
    // A piece in a chunk of its own, for pieces too large to pool.
    void* soloPiece(size_t n);
    [[nodiscard]] bool newChunk(size_t need);
    // Sets what the inline step of alloc reads.
    void setBump();

    Chunk* m_chunk = nullptr;
    size_t m_used = 0;
    size_t m_nextSize;
    // The inline step's view: the chunk being filled, its size and live
    // count, and the largest piece (header included) it may hand out there
    // (0 while it may not).
    char* m_base = nullptr;
    size_t m_chunkSize = 0;
    uint32_t* m_live = nullptr;
    size_t m_pieceLimit = 0;
    XmlChunkList m_chunks;
    // A piece came from the heap (no chunk could be had).
    bool m_spilled = false;
};

// A heap piece of exactly n bytes; null when memory runs out.
void* allocXmlPiece(size_t n);
// From the arena when one is given, else from the heap.
inline void* allocXmlPiece(XmlArena* arena, size_t n) {
    return arena ? arena->alloc(n) : allocXmlPiece(n);
}
// Bytes the piece can hold (0 for null).
size_t xmlPieceCapacity(const void* piece);
// Releases a piece of either kind (not null).
void releaseNonNullXmlPiece(void* piece);
// One more holder of a piece that an arena gave out (the piece then goes
// with its last holder's release); null for a heap piece, and always under
// AddressSanitizer, which poisons a piece at its first release.
inline void* shareXmlPiece(void* piece) {
#ifdef TS_XML_ARENA_ASAN
    (void)piece;
    return nullptr;
#else
    if (!piece) return nullptr;
    char* header = static_cast<char*>(piece) - XmlArena::kPieceHeader;
    uint32_t offset;
    std::memcpy(&offset, header, sizeof offset);
    if (offset == 0) return nullptr;
    ++reinterpret_cast<XmlArena::Chunk*>(header - offset)->live;
    return piece;
#endif
}
// Releases a piece of either kind; null is ignored. A chunk's piece only
// lowers the chunk's count, inline: a document gives back several pieces
// for each of its elements.
inline void releaseXmlPiece(void* piece) {
    if (!piece) return;
#ifndef TS_XML_ARENA_ASAN
    char* header = static_cast<char*>(piece) - XmlArena::kPieceHeader;
    uint32_t offset;
    std::memcpy(&offset, header, sizeof offset);
    if (offset != 0) {
        auto* c = reinterpret_cast<XmlArena::Chunk*>(header - offset);
        if (--c->live == 0 && !c->open) XmlArena::freeChunk(c);
        return;
    }
#endif
    releaseNonNullXmlPiece(piece);
}

} // namespace tessaro
