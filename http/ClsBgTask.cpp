/*
 * Keeps the arguments of a background task as objects it owns, added in order and read back by
 * index and type. Texts and bytes are copied in, so a task does not depend on the caller's
 * originals.
 */
#include "http/ClsBgTask.h"

#include "core/log/LogBase.h"

namespace tessaro {

ClsBgTask::ClsBgTask() {
    m_args.setOwnsItems(true);
}

ClsBgTask::~ClsBgTask() = default;

TessaroObject* ClsBgTask::getArg(int32_t index) const {
    if (index < 0 || index >= m_args.getSize()) return nullptr;
    return m_args.elementAt(index);
}

int32_t ClsBgTask::getArgInt(int32_t index) const {
    // A wrong index and an argument of another type both give 0, like a stored 0.
    auto* a = dynamic_cast<BgIntArg*>(getArg(index));
    return a != nullptr ? a->value : 0;
}

XString* ClsBgTask::getArgText(int32_t index) const {
    return dynamic_cast<XString*>(getArg(index));
}

DataBuffer* ClsBgTask::getArgBytes(int32_t index) const {
    return dynamic_cast<DataBuffer*>(getArg(index));
}

void ClsBgTask::addTextArg(const XString& text) {
    auto* copy = new XString;
    copy->copyFromX(text);
    m_args.appendPtr(copy);
}

void ClsBgTask::addBytesArg(const DataBuffer& bytes) {
    auto* copy = new DataBuffer;
    copy->append(bytes.getData(), bytes.getSize());
    m_args.appendPtr(copy);
}

bool ClsBgTask::checkNotRunning(LogBase& log) {
    // On refusal the log context is already closed, so the caller must not close it again.
    if (!m_running) return true;
    log.LogError("Cannot do this while background HTTP task on this object instance is running.");
    (void)log.LeaveContext(); // closing a log context cannot fail
    return false;
}

} // namespace tessaro
