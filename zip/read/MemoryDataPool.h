#pragma once

#include "core/stream/MemoryData.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

class LogBase;

// The opened archive files of one operation (writing, extraction, password
// checks, self-extractor writing), one view per path, so that the entries of
// one or more source archives do not each open their file again. The pool
// owns its views and closes them when it goes.
//
// An operation makes its pool current for the calling thread with a Scope;
// the entries' data readers take their view from the current pool. A Scope
// inside another leaves the outer pool current, so one pool serves an
// operation that runs others. Not synchronised: one thread per pool.
class MemoryDataPool {
public:
    MemoryDataPool();
    virtual ~MemoryDataPool();

    MemoryDataPool(const MemoryDataPool&) = delete;
    MemoryDataPool& operator=(const MemoryDataPool&) = delete;

    // The view of the file whose path equals pathUtf8 byte for byte, opened
    // and kept on first use; null when the file cannot be opened.
    MemoryData* getOrOpen(const char* pathUtf8, LogBase& log);
    int32_t count() const { return static_cast<int32_t>(m_views.size()); }

    // The pool of the running operation on this thread, or null.
    static MemoryDataPool* current();

    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::unique_ptr<MemoryDataPool> m_own;
    };

private:
    struct View {
        std::string path;
        std::unique_ptr<MemoryData> data;
    };
    std::vector<View> m_views;
};

} // namespace tessaro
