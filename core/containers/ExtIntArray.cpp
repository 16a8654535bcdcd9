/*
 * Keeps ints in one contiguous block that is replaced by a larger one when full. Both append and
 * setAt extend the array through growByOne, which raises the count but leaves the new slot for the
 * caller to fill. Removing elements never shrinks the block.
 */
#include "core/containers/ExtIntArray.h"

#include <cstring>
#include <new>

namespace tessaro {

namespace {
constexpr int32_t kIntArrayCapacity = 80;
constexpr int32_t kDefaultGrowBy = 200;
// The growth step follows the capacity until it reaches this size.
constexpr int32_t kMaxGrowBy = 500000;
} // namespace

ExtIntArray::ExtIntArray()
    : m_growBy(kDefaultGrowBy), m_capacity(kIntArrayCapacity),
      m_items(new int32_t[kIntArrayCapacity]) {}

// m_capacity is declared before m_items, so the allocation sees the adjusted value.
ExtIntArray::ExtIntArray(int32_t capacity, int32_t growBy)
    : m_growBy(growBy < 1 ? 1 : growBy), m_capacity(capacity < 1 ? 2 : capacity),
      m_items(new int32_t[m_capacity]) {}

ExtIntArray::~ExtIntArray() = default;

void ExtIntArray::growByOne() {
    const int32_t newCount = m_count + 1;
    if (newCount > m_capacity) {
        // With the defaults, the 81st element takes the capacity from 80 to 280 and the step to
        // 280; the next growth gives 560. The sum is 64-bit so that it cannot overflow before the
        // check.
        const int64_t wanted = int64_t(m_capacity) + m_growBy;
        // Counts are signed 32-bit; an array that cannot grow within them
        // fails like an allocation.
        if (wanted > INT32_MAX) throw std::bad_alloc();
        const int32_t newCapacity = static_cast<int32_t>(wanted);
        std::unique_ptr<int32_t[]> block(new int32_t[newCapacity]);
        std::memcpy(block.get(), m_items.get(), sizeof(int32_t) * m_count);
        m_items = std::move(block);
        m_capacity = newCapacity;
        if (m_growBy < kMaxGrowBy) m_growBy = newCapacity < kMaxGrowBy ? newCapacity : kMaxGrowBy;
    }
    m_count = newCount;
}

int32_t ExtIntArray::append(int32_t value) {
    growByOne();
    m_items[m_count - 1] = value;
    return m_count;
}

int32_t ExtIntArray::elementAt(int32_t index) const {
    if (index < 0 || index >= m_count) return 0;
    return m_items[index];
}

bool ExtIntArray::setAt(int32_t index, int32_t value) {
    if (index < 0) return false;
    while (m_count <= index) {
        growByOne();
        // New slots hold leftover values, so each is zeroed: setAt(4, 7) on two elements gives
        // zeros at 2 and 3.
        m_items[m_count - 1] = 0;
    }
    m_items[index] = value;
    return true;
}

void ExtIntArray::removeAt(int32_t index) {
    if (index < 0 || index >= m_count) return;
    // Removing index 1 of 5 moves three elements down.
    std::memmove(&m_items[index], &m_items[index + 1], sizeof(int32_t) * (m_count - 1 - index));
    --m_count;
}

int32_t ExtIntArray::firstIndexOf(int32_t value) const {
    for (int32_t i = 0; i < m_count; ++i)
        if (m_items[i] == value) return i;
    return -1;
}

} // namespace tessaro
