#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaro {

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
// parse itself took, and they shrink away as the document's nodes die.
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
    // heap. Null when memory runs out.
    void* alloc(size_t n);

    // Chunks of all arenas not yet given back (for tests and diagnostics).
    static int64_t chunksInUse();

    // The header of a chunk; its pieces follow it.
    struct Chunk;

private:
    [[nodiscard]] bool newChunk(size_t need);

    Chunk* m_chunk = nullptr;
    size_t m_used = 0;
    size_t m_nextSize;
};

// A heap piece of exactly n bytes; null when memory runs out.
void* allocXmlPiece(size_t n);
// From the arena when one is given, else from the heap.
inline void* allocXmlPiece(XmlArena* arena, size_t n) {
    return arena ? arena->alloc(n) : allocXmlPiece(n);
}
// Bytes the piece can hold (0 for null).
size_t xmlPieceCapacity(const void* piece);
// Releases a piece of either kind; null is ignored.
void releaseXmlPiece(void* piece);

} // namespace tessaro
