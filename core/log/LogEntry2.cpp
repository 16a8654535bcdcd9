/*
 * Builds and takes apart the log tree. The set methods turn an entry into one kind, first deleting
 * whatever children it had; only a context gets a child array, and the child methods test for that
 * array rather than for the kind. A parent owns its children, which sit in the array as plain
 * pointers, so they are deleted through dropChildren or deleteLastChild.
 */
#include "core/log/LogEntry2.h"

#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"

#include <vector>

namespace tessaro {

LogEntry2::LogEntry2() : m_kind(kInfo) {}

LogEntry2::~LogEntry2() {
    dropChildren();
}

void LogEntry2::dropChildren() {
    if (!m_children) return;
    // Detach every descendant into a flat list first, so that deleting a
    // context nested thousands of levels deep cannot exhaust the stack.
    std::vector<LogEntry2*> pending;
    auto detach = [&pending](ExtPtrArray& arr) {
        for (int32_t i = 0; i < arr.getSize(); ++i)
            if (auto* e = static_cast<LogEntry2*>(arr.elementAt(i))) pending.push_back(e);
        // The pending list now holds the pointers, so the array must let go of them without
        // deleting.
        arr.removeAllNoDelete();
    };
    detach(*m_children);
    m_children.reset();
    while (!pending.empty()) {
        LogEntry2* e = pending.back();
        pending.pop_back();
        // Emptying the entry before its delete makes the dropChildren call in its destructor
        // return at once, so the deletes do not nest.
        if (e->m_children) {
            detach(*e->m_children);
            e->m_children.reset();
        }
        delete e;
    }
}

void LogEntry2::setContext(const char* name) {
    dropChildren();
    m_children = std::make_unique<ExtPtrArray>();
    m_kind = kContext;
    m_name = std::make_unique<StringBuffer>(name);
    m_value.reset();
}

void LogEntry2::setText(char kind, const char* value) {
    dropChildren();
    m_kind = kind;
    m_name.reset();
    m_value = std::make_unique<StringBuffer>(value);
}

void LogEntry2::setNameValue(const char* name, const char* value) {
    dropChildren();
    m_kind = kNameValue;
    m_name = std::make_unique<StringBuffer>(name);
    m_value = std::make_unique<StringBuffer>(value);
}

int32_t LogEntry2::childCount() const {
    return m_children ? m_children->getSize() : 0;
}

LogEntry2* LogEntry2::childAt(int32_t index) const {
    return m_children ? static_cast<LogEntry2*>(m_children->elementAt(index)) : nullptr;
}

LogEntry2* LogEntry2::lastChild() const {
    return childAt(childCount() - 1);
}

bool LogEntry2::appendChild(LogEntry2* child) {
    std::unique_ptr<LogEntry2> owned(child);
    if (!m_children || !child) return false;
    // The guard lets go only after the append, so a throw from it still deletes the child.
    m_children->appendPtr(child);
    owned.release();
    return true;
}

void LogEntry2::deleteLastChild() {
    if (!m_children) return;
    delete static_cast<LogEntry2*>(m_children->pop());
}

} // namespace tessaro
