/*
 * Implements the do-nothing output and the non-virtual entry points that derived outputs share.
 * Those entry points set a breadcrumb and then call the virtual write or write64, so a subclass
 * changes where the bytes go by overriding these two.
 */
#include "core/output/Output.h"

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

namespace tessaro {

namespace {
void mark(int32_t code) {
    breadcrumbs::set(Breadcrumb::OutputGCP, code);
}
} // namespace

Output::~Output() = default;

uint32_t Output::write(const void*, uint32_t, uint32_t count, ProgressMonitor*, LogBase&) {
    mark(115);
    return count;
}

// Does not forward to write: a subclass that overrides only write would report success here while
// storing nothing.
uint32_t Output::write64(const void*, uint64_t, uint32_t count, ProgressMonitor*, LogBase&) {
    return count;
}

bool Output::seekToEnd(LogBase&) {
    return true;
}

bool Output::seekAbsolute(int64_t, LogBase&) {
    return true;
}

int64_t Output::getPosition() {
    return 0;
}

bool Output::reset(LogBase&) {
    return true;
}

void Output::describe(StringBuffer& out) {
    out.append("unknown");
}

void Output::copyHeldBytes(DataBuffer&) {}

DataBuffer* Output::heldBuffer() {
    return nullptr;
}

bool Output::writeFailed() {
    return false;
}

void Output::getWriteError(StringBuffer&) {}

bool Output::reserve(uint32_t) {
    return true;
}

uint64_t Output::sizeLimit() {
    return UINT64_MAX;
}

unsigned char* Output::appendSpace(uint32_t, LogBase&) {
    return nullptr;
}

void Output::commitSpace(uint32_t) {}

uint32_t Output::writeBytesPM(const void* data, uint32_t itemSize, uint32_t count,
                              ProgressMonitor* monitor, LogBase& log) {
    mark(113);
    return write(data, itemSize, count, monitor, log);
}

uint32_t Output::writeBytes64PM(const void* data, uint64_t itemSize, uint32_t count,
                                ProgressMonitor* monitor, LogBase& log) {
    mark(114);
    return write64(data, itemSize, count, monitor, log);
}

uint32_t Output::writeRaw(const void* data, uint32_t itemSize, uint32_t count, LogBase& log) {
    mark(111);
    uint32_t n = write(data, itemSize, count, nullptr, log);
    // Set once the write has returned, so the breadcrumb tells a finished raw write from one that
    // never came back.
    mark(112);
    return n;
}

bool Output::writeSb(const StringBuffer& text, ProgressMonitor* monitor, LogBase& log) {
    mark(117);
    // Answered before the write, since an output that works like fwrite may return 0 for an empty
    // item, which would read as failure below.
    if (text.getSize() <= 0) return true;
    // The whole text is one item: 500 bytes go as size 500, count 1, so the result is 1 for all of
    // it or 0.
    return write(text.getString(), static_cast<uint32_t>(text.getSize()), 1, monitor, log) != 0;
}

bool Output::writeDb(const DataBuffer& buffer, ProgressMonitor* monitor, LogBase& log) {
    mark(118);
    if (buffer.getSize() == 0) return true;
    return write(buffer.getData(), buffer.getSize(), 1, monitor, log) != 0;
}

} // namespace tessaro
