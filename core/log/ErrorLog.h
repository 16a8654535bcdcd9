#pragma once

#include "core/containers/ExtPtrArray.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogEntry2;
class StringBuffer;

// The tree behind a recording log: a root context named "TessaroLog" that
// owns every entry, and the stack of open contexts (element 0 the root, the
// last element the current context). Not synchronised; Logger locks around it.
class ErrorLog {
public:
    static constexpr const char* kRootName = "TessaroLog";

    ErrorLog();
    virtual ~ErrorLog();

    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // Deletes the whole tree and starts a new, empty root.
    void clear();

    // Appends an error, information or raw entry to the current context.
    void addText(char kind, const char* value);
    void addNameValue(const char* name, const char* value);
    // Appends a context with the name, unchanged, and makes it current.
    void enterContext(const char* name);
    // Makes the parent current (the root always stays). A context left
    // without entries is deleted, unless its parent is the root (and the
    // root's too when pruneTopLevel is on).
    void leaveContext();
    // The TAR object's log drops empty operation contexts as well.
    void setPruneTopLevel(bool on) { m_pruneTopLevel = on; }

    // Number of open contexts, the root included.
    int32_t depth() const { return m_stack.getSize(); }
    const LogEntry2& root() const { return *m_root; }

    // The renderings append to out.
    void renderText(StringBuffer& out) const;
    void renderXml(StringBuffer& out) const;
    void renderHtml(StringBuffer& out) const;

private:
    LogEntry2* current() const;

    std::unique_ptr<LogEntry2> m_root;
    // Borrowed pointers into the tree.
    ExtPtrArray m_stack;
    bool m_pruneTopLevel = false;
};

} // namespace tessaro
