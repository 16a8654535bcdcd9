/*
 * Gives each document record its own serial number and, on destruction, marks the record dead
 * before freeing the declaration, doctype and instructions it owns.
 */
#include "core/xml/TreeInfo.h"

#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"

#include <atomic>

namespace tessaro {

namespace {
// Atomic, so documents created on different threads get different numbers.
std::atomic<int32_t> g_nextDocumentSerial{1};
}

TreeInfo::TreeInfo() : m_serial(g_nextDocumentSerial.fetch_add(1, std::memory_order_relaxed)) {
    m_stylesheets.setOwnsItems(true);
}

TreeInfo::~TreeInfo() {
    m_validity = kDead;
    delete m_otherPis;
    m_otherPis = nullptr;
    delete m_doctype;
    m_doctype = nullptr;
    delete m_declaration;
    m_declaration = nullptr;
    m_root = nullptr;
    // The stylesheet nodes go with the owning array.
}

} // namespace tessaro
