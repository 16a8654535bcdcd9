#pragma once

#include "core/TessaroObject.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ExtPtrArray;
class StringBuffer;

// One entry of a recording log's tree: a context with children, or a leaf
// holding an error, an information text, a name/value pair or raw text.
//
// Changing the kind resets name and value: contexts carry a name and start
// with no children; errors, information and raw text carry only a value;
// name/value entries carry both.
class LogEntry2 : public TessaroObject {
public:
    static constexpr char kContext = 'C';
    static constexpr char kError = 'E';
    static constexpr char kInfo = 'I';
    static constexpr char kNameValue = 'T';
    static constexpr char kRaw = 'X';

    // An information entry without name or value.
    LogEntry2();
    // Deletes the name, the value and every descendant. Deep trees are taken
    // apart without recursion.
    ~LogEntry2() override;

    LogEntry2(const LogEntry2&) = delete;
    LogEntry2& operator=(const LogEntry2&) = delete;

    // Null texts are stored as empty ones.
    void setContext(const char* name);
    // kError, kInfo or kRaw.
    void setText(char kind, const char* value);
    void setNameValue(const char* name, const char* value);

    char kind() const { return m_kind; }
    bool isContext() const { return m_kind == kContext; }
    // Null when the entry's kind has none.
    const StringBuffer* name() const { return m_name.get(); }
    const StringBuffer* value() const { return m_value.get(); }

    // Children of a context (0 / null for other kinds).
    int32_t childCount() const;
    LogEntry2* childAt(int32_t index) const;
    LogEntry2* lastChild() const;
    // Takes ownership. False (and the child deleted) when this is not a
    // context.
    bool appendChild(LogEntry2* child);
    // Removes the last child from this context and deletes it.
    void deleteLastChild();

private:
    void dropChildren();

    std::unique_ptr<ExtPtrArray> m_children;
    char m_kind;
    std::unique_ptr<StringBuffer> m_name;
    std::unique_ptr<StringBuffer> m_value;
};

} // namespace tessaro
