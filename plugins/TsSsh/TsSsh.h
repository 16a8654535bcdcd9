#pragma once

#include "core/progress/ProgressEvent.h"
#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsSsh;
class XString;

// What an application object of the SSH plug-in would be told; no member of
// the plug-in sets one, so nothing reaches a script.
class TsSshProgress {
public:
    virtual ~TsSshProgress() = default;
    virtual void PercentDone(int32_t percent, bool& abort) {}
    virtual void AbortCheck(bool& abort) {}
};

// The event each server operation hands to ClsSsh: percent done, the abort
// check and the heartbeat go to the target when there is one.
class TsSshCb final : public ProgressEvent {
public:
    explicit TsSshCb(TsSshProgress* target) : m_target(target) {}
    void PercentDone(int32_t percent, bool& abort) override {
        if (m_target) m_target->PercentDone(percent, abort);
    }
    void AbortCheck(bool& abort) override {
        if (m_target) m_target->AbortCheck(abort);
    }
    void HeartBeat(int32_t, bool& abort) override { AbortCheck(abort); }

private:
    TsSshProgress* m_target;
};

// The SSH plug-in's wrapper: C strings in by the Utf8 flag, text results out
// through a ring of ten strings (a returned text stays valid until ten more
// have been produced), the implementation object owned.
class TsSsh : public TsObject {
public:
    static constexpr int kRingSize = 10;

    TsSsh();
    ~TsSsh() override;
    ClsBase* logOwner() override;

    ClsSsh& impl() { return *m_impl; }

    void input(const char* s, XString& out) const;
    // The next ring string, holding the text.
    const char* result(const XString& text);
    // The next ring string, emptied, for an operation to write into; then
    // ringText gives it back (null when the operation failed).
    XString& nextResult();
    const char* ringText(bool ok = true);

    TsSshProgress* m_callback = nullptr;

private:
    std::unique_ptr<ClsSsh> m_impl;
    TsString m_ring[kRingSize];
    int m_ringIndex = 0;
};

} // namespace tessaro
