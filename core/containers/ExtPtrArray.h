#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

class TessaroObject;
class LogBase;

// Growable array of object pointers. Items are TessaroObject pointers so an
// owning array can delete them through their virtual destructor. An array may
// instead hold plain heap blocks (text pieces allocated with new char[]); those
// go in with appendBlock and out with freeAllItems.
//
// Not synchronised: one thread uses an array at a time.
class ExtPtrArray {
public:
    // Comparison for sortPtrs: the arguments point at two slots, each holding
    // a TessaroObject* (as with qsort over the slot block).
    using CompareFn = int (*)(const void*, const void*);

    // Growth step 5, no block until the first item, does not own its items.
    ExtPtrArray();
    // A zero-filled block of the given capacity is allocated at once; values
    // below 1 become 5.
    ExtPtrArray(int32_t capacity, int32_t growBy);
    virtual ~ExtPtrArray();

    ExtPtrArray(const ExtPtrArray&) = delete;
    ExtPtrArray& operator=(const ExtPtrArray&) = delete;

    // When set, the destructor deletes every non-null item.
    void setOwnsItems(bool owns) { m_ownsItems = owns; }
    bool ownsItems() const { return m_ownsItems; }

    int32_t getSize() const { return m_count; }
    int32_t getCapacity() const { return m_capacity; }
    int32_t getGrowBy() const { return m_growBy; }

    // Null when the index is outside 0..count-1.
    TessaroObject* elementAt(int32_t index) const;
    TessaroObject* lastElement() const;
    // The slot block itself (null before the first item).
    TessaroObject** getItems() const { return m_items.get(); }

    bool appendPtr(TessaroObject* item);
    // Out-of-range indexes are pulled into 0..count; the tail shifts right.
    bool insertAt(int32_t index, TessaroObject* item);
    // Stores the pointer, padding with nulls as far as needed. Whatever was
    // there is overwritten without being deleted. False (and no change) for a
    // negative index.
    bool setAt(int32_t index, TessaroObject* item);
    // Removes without deleting; later items move down. Null when out of range.
    TessaroObject* removeAt(int32_t index);
    // Removes and returns the last item; null when empty.
    TessaroObject* pop();

    // Empties the array, deleting each item it holds (virtual destructor).
    void removeAllObjects();
    // Count 0; nothing is deleted.
    void removeAllNoDelete();

    // Plain heap blocks (allocated with new char[]), for arrays of text pieces.
    bool appendBlock(char* block);
    char* blockAt(int32_t index) const;
    // Frees every non-null item as a plain block (delete[]); count 0.
    void freeAllItems();

    void sortPtrs(CompareFn compare);

    // Logs every non-null item, taken as a StringBuffer, under the name.
    void logStrings(LogBase& log, const char* name) const;

private:
    // Makes room for one more item and raises the count; the new slot is null.
    void growByOne();

    int32_t m_growBy;
    int32_t m_capacity = 0;
    int32_t m_count = 0;
    std::unique_ptr<TessaroObject*[]> m_items;
    bool m_ownsItems = false;
};

} // namespace tessaro
