#include "core/xml/XmlArena.h"

#include "platform/largeblocks.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifdef TS_XML_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define TS_XML_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TS_XML_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TS_XML_POISON(p, n) ((void)(p), (void)(n))
#define TS_XML_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tessaro {

namespace {

// In front of every piece: its offset inside its chunk (0 for a heap piece,
// which a chunk piece can never have, since the chunk's own header comes
// first) and the bytes it holds.
struct XmlPieceHeader {
    uint32_t chunkOffset;
    uint32_t capacity;
};
static_assert(sizeof(XmlPieceHeader) == 8);

constexpr size_t kXmlPieceHeader = sizeof(XmlPieceHeader);
// Chunks start at the size the owner expects (small for a little document,
// so that it costs about what a heap block per piece would), and double up
// to one large page; from there on each chunk is a large page of its own.
constexpr size_t kXmlSmallestChunk = 256;
constexpr size_t kXmlFirstChunk = size_t(16) << 10;
// Larger pieces (long texts, long child lists) go to the heap, which bounds
// what is lost at the end of a chunk when the next piece does not fit.
constexpr size_t kXmlMaxPooled = size_t(4) << 10;
#ifdef TS_XML_ARENA_ASAN
// A poisoned gap behind every pooled piece, so that an overrun is caught.
constexpr size_t kXmlRedzone = 8;
#else
constexpr size_t kXmlRedzone = 0;
#endif

std::atomic<int64_t> g_xmlChunksInUse{0};

XmlPieceHeader* headerOf(const void* piece) {
    return reinterpret_cast<XmlPieceHeader*>(
        const_cast<char*>(static_cast<const char*>(piece) - kXmlPieceHeader));
}

} // namespace

namespace {

constexpr size_t kXmlChunkHeader = (sizeof(XmlArena::Chunk) + 7) & ~size_t(7);

// A new chunk's header: open (an arena fills it) unless it starts with its
// one piece given out.
XmlArena::Chunk* startXmlChunk(XmlArena::Chunk* c, size_t size, uint32_t live, bool mapped) {
    g_xmlChunksInUse.fetch_add(1, std::memory_order_relaxed);
    c->size = size;
    c->live = live;
    c->open = live == 0;
    c->mapped = mapped;
    return c;
}

} // namespace

void XmlChunkList::add(XmlChunk* c) {
    c->next = m_head;
    if (m_head) m_head->link = &c->next;
    c->link = &m_head;
    m_head = c;
}

void XmlChunkList::takeFrom(XmlChunkList& from) {
    m_head = from.m_head;
    from.m_head = nullptr;
    if (m_head) m_head->link = &m_head;
}

void XmlChunkList::letGo() {
    for (XmlChunk* c = m_head; c;) {
        XmlChunk* next = c->next;
        c->next = nullptr;
        c->link = nullptr;
        c = next;
    }
    m_head = nullptr;
}

void XmlChunkList::freeAll() {
    XmlChunk* c = m_head;
    m_head = nullptr;
    while (c) {
        XmlChunk* next = c->next;
        c->link = nullptr;
        XmlArena::freeChunk(c);
        c = next;
    }
}

void XmlArena::freeChunk(Chunk* c) {
    if (c->link) {
        *c->link = c->next;
        if (c->next) c->next->link = c->link;
    }
    const size_t size = c->size;
    g_xmlChunksInUse.fetch_sub(1, std::memory_order_relaxed);
    TS_XML_UNPOISON(c, size);
    if (c->mapped)
        platform::unmapLargePageRegion(c, size);
    else
        std::free(c);
}

int64_t XmlArena::chunksInUse() {
    return g_xmlChunksInUse.load(std::memory_order_relaxed);
}

void* allocXmlPiece(size_t n) {
    if (n > UINT32_MAX) return nullptr;
    auto* h = static_cast<XmlPieceHeader*>(std::malloc(kXmlPieceHeader + (n ? n : 1)));
    if (!h) return nullptr;
    h->chunkOffset = 0;
    h->capacity = static_cast<uint32_t>(n);
    return reinterpret_cast<char*>(h) + kXmlPieceHeader;
}

size_t xmlPieceCapacity(const void* piece) {
    return piece ? headerOf(piece)->capacity : 0;
}

void releaseNonNullXmlPiece(void* piece) {
    XmlPieceHeader* h = headerOf(piece);
    const uint32_t offset = h->chunkOffset;
    if (offset == 0) {
        std::free(h);
        return;
    }
    auto* c = reinterpret_cast<XmlArena::Chunk*>(reinterpret_cast<char*>(h) - offset);
    TS_XML_POISON(h, kXmlPieceHeader + h->capacity);
    if (--c->live == 0 && !c->open) XmlArena::freeChunk(c);
}

XmlArena::XmlArena(size_t expected) : m_nextSize(kXmlFirstChunk) {
    if (expected != 0) {
        size_t size = kXmlSmallestChunk;
        while (size < expected && size < kXmlFirstChunk)
            size *= 2;
        m_nextSize = size;
    }
    setBump();
}

XmlArena::~XmlArena() {
    if (!m_chunk) return;
    m_chunk->open = false;
    if (m_chunk->live == 0) freeChunk(m_chunk);
}

bool XmlArena::newChunk(size_t need) {
    size_t size = m_nextSize;
    while (size < kXmlChunkHeader + need)
        size *= 2;
    Chunk* c = nullptr;
    bool mapped = false;
    if (size >= platform::kLargePageSize && size % platform::kLargePageSize == 0) {
        c = static_cast<Chunk*>(platform::mapLargePageRegion(size));
        mapped = c != nullptr;
    }
    if (!c) c = static_cast<Chunk*>(std::malloc(size));
    if (!c) return false;
    m_chunks.add(startXmlChunk(c, size, 0, mapped));
    TS_XML_POISON(reinterpret_cast<char*>(c) + kXmlChunkHeader, size - kXmlChunkHeader);
    if (m_chunk) {
        m_chunk->open = false;
        if (m_chunk->live == 0) freeChunk(m_chunk);
    }
    m_chunk = c;
    m_used = kXmlChunkHeader;
    m_nextSize = size < platform::kLargePageSize ? size * 2 : size;
    setBump();
    return true;
}

void XmlArena::setBump() {
#ifdef TS_XML_ARENA_ASAN
    // Every piece takes the long way, which poisons the gaps between them.
    m_pieceLimit = 0;
#else
    static_assert(kPieceHeader == kXmlPieceHeader && offsetof(XmlPieceHeader, chunkOffset) == 0);
    m_pieceLimit = std::min(kXmlMaxPooled, m_nextSize / 2);
#endif
    m_base = reinterpret_cast<char*>(m_chunk);
    m_chunkSize = m_chunk ? m_chunk->size : 0;
    m_live = m_chunk ? &m_chunk->live : nullptr;
}

void* XmlArena::allocFromChunks(size_t n) {
    const size_t cap = n ? (n + 7) & ~size_t(7) : 8;
    const size_t need = kXmlPieceHeader + cap + kXmlRedzone;
    // A piece larger than half the next chunk would leave too much of the
    // current one unused.
    if (need > kXmlMaxPooled || need > m_nextSize / 2) return soloPiece(n);
    if ((!m_chunk || m_used + need > m_chunk->size) && !newChunk(need)) {
        m_spilled = true;
        return allocXmlPiece(n);
    }
    char* at = reinterpret_cast<char*>(m_chunk) + m_used;
    TS_XML_UNPOISON(at, kXmlPieceHeader + cap);
    auto* h = reinterpret_cast<XmlPieceHeader*>(at);
    h->chunkOffset = static_cast<uint32_t>(m_used);
    h->capacity = static_cast<uint32_t>(cap);
    m_used += need;
    ++m_chunk->live;
    return at + kXmlPieceHeader;
}

void* XmlArena::soloPiece(size_t n) {
    // Alone in its chunk, the piece still goes with the parse's other
    // chunks when the whole document goes at once.
    if (n > UINT32_MAX) return nullptr;
    const size_t size = kXmlChunkHeader + kXmlPieceHeader + (n ? n : 1);
    auto* c = static_cast<Chunk*>(std::malloc(size));
    if (!c) {
        m_spilled = true;
        return allocXmlPiece(n);
    }
    m_chunks.add(startXmlChunk(c, size, 1, false));
    auto* h = reinterpret_cast<XmlPieceHeader*>(reinterpret_cast<char*>(c) + kXmlChunkHeader);
    h->chunkOffset = static_cast<uint32_t>(kXmlChunkHeader);
    h->capacity = static_cast<uint32_t>(n);
    return reinterpret_cast<char*>(h) + kXmlPieceHeader;
}

bool XmlArena::giveChunksTo(XmlChunkList& to) {
    if (m_spilled) return false;
    to.takeFrom(m_chunks);
    return true;
}

} // namespace tessaro
