/*
 * Keeps pointers in one contiguous block that growByOne enlarges for append, insert and setAt.
 * Slots past the count are kept null. The array never records what kind of item it holds: objects
 * are released with removeAllObjects and char blocks with freeAllItems, and the caller must choose
 * the matching one. Removing or overwriting a single item deletes nothing, so the caller then
 * answers for that pointer.
 */
#include "core/containers/ExtPtrArray.h"

#include "core/TessaroObject.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tessaro {

namespace {
constexpr int32_t kPtrDefaultGrowBy = 5;
constexpr int32_t kFirstBlockSlots = 5;
// The growth step follows the capacity (doubling) until it reaches this size;
// from then on the array grows by this many slots at a time.
constexpr int32_t kPtrMaxGrowBy = 100000;
} // namespace

ExtPtrArray::ExtPtrArray() : m_growBy(kPtrDefaultGrowBy) {}

ExtPtrArray::ExtPtrArray(int32_t capacity, int32_t growBy)
    : m_growBy(growBy < 1 ? kPtrDefaultGrowBy : growBy),
      m_capacity(capacity < 1 ? kPtrDefaultGrowBy : capacity),
      m_items(new TessaroObject*[m_capacity]()) {}

ExtPtrArray::~ExtPtrArray() {
    // Ownership here means deleting items as objects, so an array of char blocks must leave the
    // flag off and call freeAllItems itself.
    if (m_ownsItems) removeAllObjects();
}

TessaroObject* ExtPtrArray::elementAt(int32_t index) const {
    if (!m_items || index < 0 || index >= m_count) return nullptr;
    return m_items[index];
}

TessaroObject* ExtPtrArray::lastElement() const {
    return elementAt(m_count - 1);
}

void ExtPtrArray::growByOne() {
    // The default constructor allocates nothing, so the first item brings a block of 5 slots.
    if (!m_items) {
        m_items.reset(new TessaroObject*[kFirstBlockSlots]());
        m_capacity = kFirstBlockSlots;
    }
    const int32_t newCount = m_count + 1;
    if (newCount > m_capacity) {
        // From the default state, the sixth item takes the capacity from 5 to 10 and the step to
        // 10, and the next growth gives 20.
        int64_t wanted = int64_t(m_capacity) + m_growBy;
        if (wanted < newCount) wanted = int64_t(newCount) + 1;
        // Counts are signed 32-bit; an array that cannot grow within them
        // fails like an allocation.
        if (wanted > INT32_MAX) throw std::bad_alloc();
        const int32_t newCapacity = static_cast<int32_t>(wanted);
        // The new block is obtained before anything changes, so a failed
        // allocation leaves the array as it was.
        std::unique_ptr<TessaroObject*[]> block(new TessaroObject*[newCapacity]());
        std::memcpy(block.get(), m_items.get(), sizeof(TessaroObject*) * m_count);
        m_items = std::move(block);
        m_capacity = newCapacity;
        if (m_growBy < kPtrMaxGrowBy)
            m_growBy = newCapacity < kPtrMaxGrowBy ? newCapacity : kPtrMaxGrowBy;
    }
    // setAt relies on this null for the slots it pads.
    m_items[m_count] = nullptr;
    m_count = newCount;
}

bool ExtPtrArray::appendPtr(TessaroObject* item) {
    growByOne();
    m_items[m_count - 1] = item;
    return true;
}

bool ExtPtrArray::insertAt(int32_t index, TessaroObject* item) {
    if (index < 0) index = 0;
    if (index > m_count) index = m_count;
    // Growing comes first because it may replace the block. The count is then already raised, so
    // inserting at 1 among three items moves 4 - 1 - 1 = 2 of them.
    growByOne();
    std::memmove(&m_items[index + 1], &m_items[index],
                 sizeof(TessaroObject*) * (m_count - 1 - index));
    m_items[index] = item;
    return true;
}

bool ExtPtrArray::setAt(int32_t index, TessaroObject* item) {
    if (index < 0) return false;
    while (m_count <= index)
        growByOne();
    m_items[index] = item;
    return true;
}

TessaroObject* ExtPtrArray::removeAt(int32_t index) {
    if (!m_items || index < 0 || index >= m_count) return nullptr;
    TessaroObject* item = m_items[index];
    std::memmove(&m_items[index], &m_items[index + 1],
                 sizeof(TessaroObject*) * (m_count - 1 - index));
    --m_count;
    // The move leaves a second copy of the last pointer here, which is cleared to keep unused
    // slots null.
    m_items[m_count] = nullptr;
    return item;
}

TessaroObject* ExtPtrArray::pop() {
    // On an empty array the index is -1, which removeAt answers with null.
    return removeAt(m_count - 1);
}

void ExtPtrArray::removeAllObjects() {
    for (int32_t i = 0; i < m_count; ++i) {
        // Cleared before the delete, so a destructor that looks back into
        // this array never sees a dangling item.
        TessaroObject* item = m_items[i];
        m_items[i] = nullptr;
        delete item;
    }
    m_count = 0;
}

void ExtPtrArray::removeAllNoDelete() {
    for (int32_t i = 0; i < m_count; ++i)
        m_items[i] = nullptr;
    m_count = 0;
}

bool ExtPtrArray::appendBlock(char* block) {
    // The cast only lets the block share the slot type; the pointer must be cast back to char*
    // before use and never deleted as an object.
    return appendPtr(reinterpret_cast<TessaroObject*>(block));
}

char* ExtPtrArray::blockAt(int32_t index) const {
    return reinterpret_cast<char*>(elementAt(index));
}

void ExtPtrArray::freeAllItems() {
    for (int32_t i = 0; i < m_count; ++i) {
        char* block = reinterpret_cast<char*>(m_items[i]);
        m_items[i] = nullptr;
        delete[] block;
    }
    m_count = 0;
}

void ExtPtrArray::sortPtrs(CompareFn compare) {
    if (!m_items || m_count < 2 || !compare) return;
    // Null items are sorted too, so compare must accept slots holding null if the array has them.
    std::qsort(m_items.get(), static_cast<size_t>(m_count), sizeof(TessaroObject*), compare);
}

void ExtPtrArray::logStrings(LogBase& log, const char* name) const {
    for (int32_t i = 0; i < m_count; ++i) {
        // The cast is unchecked, so every non-null item must really be a StringBuffer.
        const auto* sb = static_cast<const StringBuffer*>(m_items[i]);
        if (sb) log.LogData(name, sb->getString());
    }
}

} // namespace tessaro
