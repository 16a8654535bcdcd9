#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/progress/ProgressEvent.h"

#include <cstdint>

namespace tessaro {

class StringBuffer;

// The events an HTTP operation raised, as name/value pairs in arrival
// order. A background task may add while another thread reads or clears.
class EventHistory : public TessaroCritSec {
public:
    EventHistory();
    ~EventHistory() override;

    void addEvent(const char* name, const char* value);
    void clear();
    int32_t count();
    // Copies of the name and value of event i; false past the end.
    bool getEvent(int32_t i, StringBuffer& name, StringBuffer& value);

private:
    ExtPtrArray m_pairs;
};

// The facade's event sink: passes every event on to the application's
// callback for the running operation, answers abort questions itself when
// there is none, and records percentages and information when asked to.
class EventHistorian : public ProgressEvent {
public:
    EventHistorian() = default;
    ~EventHistorian() override = default;

    EventHistory& history() { return m_history; }
    void setRecording(bool on) { m_recording = on; }
    bool recording() const { return m_recording; }
    void setAbortAnswer(bool abort) { m_abortAnswer = abort; }
    // Not owned; null for none.
    void setTarget(ProgressEvent* target) { m_target = target; }

    void PercentDone(int32_t percent, bool& abort) override;
    void AbortCheck(bool& abort) override;
    void HeartBeat(int32_t value, bool& abort) override;
    [[nodiscard]] bool ComponentQuery() override;
    void ProgressInfo(const char* name, const char* value) override;
    void ComponentEvent6(int64_t a, int64_t b) override;
    void ComponentEvent7(int64_t a, int64_t b) override;
    void ComponentEvent8(int64_t a, int64_t b, int64_t c) override;
    void ComponentEvent9(int64_t a, int64_t b, int64_t c, int64_t d) override;
    void ComponentEvent10(int64_t a, int64_t b, int64_t c, int64_t d) override;
    void ComponentEvent11(int64_t a, int64_t b, int64_t c, int64_t d) override;
    void ComponentEvent12(int64_t a, int64_t b, int64_t c, int64_t d) override;
    void ComponentEvent13(int64_t a, int64_t b, int64_t c) override;
    void ComponentEvent14(int64_t a, int64_t b, int64_t c) override;
    void ComponentEvent15(int64_t a, int64_t b, int64_t c) override;
    void ComponentEvent16(int64_t a) override;
    void BeginDownloadFile(const char* path, bool& skip) override;
    void EndDownloadFile(const char* path, int64_t numBytes) override;
    void VerifyDownloadDir(const char* path, bool& skip) override;
    void ComponentEvent20(const char* path, bool& skip) override;
    void ComponentEvent21(const char* a, int64_t b) override;
    void ComponentEvent22(const char* path, bool& skip) override;
    void VerifyDeleteDir(const char* path, bool& skip) override;
    void VerifyDeleteFile(const char* path, bool& skip) override;
    void SendRate(uint32_t bytesSoFar, uint32_t bytesPerSec) override;
    void ReceiveRate(uint32_t bytesSoFar, uint32_t bytesPerSec) override;
    void HttpChunked() override;
    void HttpBeginReceive() override;
    void HttpEndReceive(bool success) override;
    void HttpBeginSend() override;
    void HttpEndSend(bool success) override;
    void HttpRedirect(const char* urlBefore, const char* newUrl, bool& abort) override;
    void TarEntry(const char* path, uint32_t sizeLow, uint32_t sizeHigh, bool isDirectory,
                  bool& skip) override;
    void EmailReceived(const char* subject, const char* fromAddress, const char* fromName,
                       const char* returnPath, const char* date, const char* uidl,
                       int32_t sizeInBytes) override;

private:
    EventHistory m_history;
    bool m_recording = false;
    bool m_abortAnswer = false;
    ProgressEvent* m_target = nullptr;
};

} // namespace tessaro
