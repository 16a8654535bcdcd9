#pragma once

#include "core/progress/ProgressEvent.h"
#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsHttp;
class XString;

// What an application object of the HTTP plug-in is told. No member of the
// plug-in sets one; C++ callers may.
class TsHttpProgress {
public:
    virtual ~TsHttpProgress() = default;
    virtual void AbortCheck(bool& abort) { abort = false; }
    virtual void PercentDone(int32_t percent, bool& abort) {}
    virtual void ProgressInfo(const char* name, const char* value) {}
    virtual void HttpRedirect(const char* urlBefore, const char* newUrl, bool& abort) {}
    virtual void HttpChunked() {}
    virtual void HttpBeginReceive() {}
    virtual void HttpEndReceive(bool success) {}
    virtual void HttpBeginSend() {}
    virtual void HttpEndSend(bool success) {}
    virtual void ReceiveRate(uint32_t bytesSoFar, uint32_t bytesPerSec) {}
};

// The event the facade's operations get: forwards what an HTTP request
// raises to the target when there is one (the heartbeat as an abort check;
// the send rate is not forwarded).
class TsHttpCb final : public ProgressEvent {
public:
    explicit TsHttpCb(TsHttpProgress* target) : m_target(target) {}
    void PercentDone(int32_t percent, bool& abort) override {
        if (m_target) m_target->PercentDone(percent, abort);
    }
    void AbortCheck(bool& abort) override {
        if (m_target) m_target->AbortCheck(abort);
    }
    void HeartBeat(int32_t, bool& abort) override { AbortCheck(abort); }
    void ProgressInfo(const char* name, const char* value) override {
        if (m_target) m_target->ProgressInfo(name, value);
    }
    void ReceiveRate(uint32_t bytesSoFar, uint32_t bytesPerSec) override {
        if (m_target) m_target->ReceiveRate(bytesSoFar, bytesPerSec);
    }
    void HttpChunked() override {
        if (m_target) m_target->HttpChunked();
    }
    void HttpBeginReceive() override {
        if (m_target) m_target->HttpBeginReceive();
    }
    void HttpEndReceive(bool success) override {
        if (m_target) m_target->HttpEndReceive(success);
    }
    void HttpBeginSend() override {
        if (m_target) m_target->HttpBeginSend();
    }
    void HttpEndSend(bool success) override {
        if (m_target) m_target->HttpEndSend(success);
    }
    void HttpRedirect(const char* urlBefore, const char* newUrl, bool& abort) override {
        if (m_target) m_target->HttpRedirect(urlBefore, newUrl, abort);
    }

private:
    TsHttpProgress* m_target;
};

// The HTTP plug-in's wrapper: C strings in by the Utf8 flag, text results
// out through a ring of ten strings (a returned text stays valid through the
// next nine), the facade owned.
class TsHttp : public TsObject {
public:
    static constexpr int kRingSize = 10;

    TsHttp();
    ~TsHttp() override;
    ClsBase* logOwner() override;

    ClsHttp& impl() { return *m_impl; }

    // The body text that arrived (UTF-8) goes into result whatever the
    // outcome.
    bool QuickGetStr(const char* url, TsString& result);

    void input(const char* s, XString& out) const;
    // The next ring string, emptied, for a text result; ringText then gives
    // it out.
    XString& nextResult();
    const char* ringText() { return m_ring[m_ringIndex].text(m_utf8); }

    TsHttpProgress* m_callback = nullptr;

private:
    std::unique_ptr<ClsHttp> m_impl;
    int m_ringIndex = 0;
    TsString m_ring[kRingSize];
};

} // namespace tessaro
