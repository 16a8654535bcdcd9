/*
 * Allocates a fixed text buffer without throwing; when that fails, capacity stays 0 and clear
 * returns before touching the null pointer.
 */
#include "net/socket/ParseBuffer.h"

#include <new>

namespace tessaro {

ParseBuffer::ParseBuffer() : m_data(new (std::nothrow) char[kInitialCapacity]) {
    if (m_data) {
        m_data[0] = '\0';
        m_capacity = kInitialCapacity;
    }
}

ParseBuffer::~ParseBuffer() = default;

void ParseBuffer::clear() {
    if (m_length == 0) return;
    m_length = 0;
    m_data[0] = '\0';
}

} // namespace tessaro
