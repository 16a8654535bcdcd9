#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

// Growable array of 32-bit ints. Not synchronised.
class ExtIntArray {
public:
    // Capacity 80, growth step 200.
    ExtIntArray();
    // A capacity below 1 becomes 2; a growth step below 1 becomes 1.
    ExtIntArray(int32_t capacity, int32_t growBy);
    virtual ~ExtIntArray();

    ExtIntArray(const ExtIntArray&) = delete;
    ExtIntArray& operator=(const ExtIntArray&) = delete;

    int32_t getSize() const { return m_count; }
    int32_t getCapacity() const { return m_capacity; }
    int32_t getGrowBy() const { return m_growBy; }

    // Returns the new count.
    int32_t append(int32_t value);
    // 0 for an index out of range.
    int32_t elementAt(int32_t index) const;
    // Stores the value, growing the array with zeros as far as needed. False
    // (and no change) for a negative index.
    [[nodiscard]] bool setAt(int32_t index, int32_t value);
    // Removes the element, moving later ones down; nothing when out of range.
    void removeAt(int32_t index);
    // Index of the first equal element; -1 when none.
    int32_t firstIndexOf(int32_t value) const;
    void removeAllNoDelete() { m_count = 0; }

private:
    // Makes room for one more element and raises the count.
    void growByOne();

    int32_t m_growBy;
    int32_t m_capacity;
    int32_t m_count = 0;
    std::unique_ptr<int32_t[]> m_items;
};

} // namespace tessaro
