#pragma once

// Logs and progress events that the networking tests read back.

#include "core/log/LogBase.h"
#include "core/progress/ProgressEvent.h"
#include "net/socket/TessaroSocket.h"

#include <atomic>
#include <string>

namespace tessaro::nettest {

// Keeps every error, information line and name/value pair as text lines.
class RecordingLog : public LogBase {
public:
    bool LogError(const char* text) override { return add("error: ", text); }
    bool LogInfo(const char* text) override { return add("info: ", text); }
    bool LogData(const char* name, const char* value) override {
        return add((std::string(name) + ": ").c_str(), value);
    }
    bool LogDataLong(const char* name, int32_t value) override {
        return add((std::string(name) + ": ").c_str(), std::to_string(value).c_str());
    }
    bool has(const std::string& piece) const { return text.find(piece) != std::string::npos; }
    std::string text;

private:
    bool add(const char* head, const char* value) {
        text += head;
        text += value ? value : "";
        text += '\n';
        return true;
    }
};

// Counts heartbeats and asks to abort from the given heartbeat on (0 = never).
class AbortingEvent : public ProgressEvent {
public:
    explicit AbortingEvent(int abortAt = 0) : m_abortAt(abortAt) {}
    void HeartBeat(int32_t, bool& abort) override {
        int n = ++heartbeats;
        if (m_abortAt != 0 && n >= m_abortAt) abort = true;
    }
    void ProgressInfo(const char* name, const char* value) override {
        info += std::string(name) + "=" + (value ? value : "") + "\n";
    }
    void SendRate(uint32_t bytes, uint32_t) override { sendReports += bytes != 0; }
    void ReceiveRate(uint32_t bytes, uint32_t) override { receiveReports += bytes != 0; }
    std::atomic<int> heartbeats{0};
    std::string info;
    int sendReports = 0;
    int receiveReports = 0;

private:
    int m_abortAt;
};

// Connects to a peer on 127.0.0.1, for the tests about what follows.
inline bool connectLoopback(TessaroSocket& s, int port, RecordingLog& log) {
    bool dnsFailed = false;
    return s.connect("127.0.0.1", port, IoContext{.log = log, .connectTimeoutMs = 7000}, dnsFailed);
}

} // namespace tessaro::nettest
