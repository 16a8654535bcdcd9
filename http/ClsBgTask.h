#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "http/EventHistorian.h"

#include <atomic>
#include <cstdint>

namespace tessaro {

class LogBase;

// An integer or boolean argument of a background task.
class BgIntArg : public TessaroObject {
public:
    explicit BgIntArg(int32_t v) : value(v) {}
    int32_t value;
};

// The state of one background task of the HTTP facade: which operation
// the worker runs, its arguments, and what it left (result flag, text,
// bytes, its own log). The facade is the only user.
class ClsBgTask {
public:
    ClsBgTask();
    virtual ~ClsBgTask();

    ClsBgTask(const ClsBgTask&) = delete;
    ClsBgTask& operator=(const ClsBgTask&) = delete;

    // Null when there is no argument at the index.
    TessaroObject* getArg(int32_t index) const;
    bool getArgBool(int32_t index) const { return getArgInt(index) != 0; }
    int32_t getArgInt(int32_t index) const;
    // The text of an XString argument (null when absent or not a text).
    XString* getArgText(int32_t index) const;
    DataBuffer* getArgBytes(int32_t index) const;
    void clearArgs() { m_args.removeAllObjects(); }
    void addTextArg(const XString& text);
    void addIntArg(int32_t v) { m_args.appendPtr(new BgIntArg(v)); }
    void addBytesArg(const DataBuffer& bytes);
    // False (with the reason logged and the log's context left) while a
    // task runs.
    bool checkNotRunning(LogBase& log);

    bool bgRunning() const { return m_running; }
    bool bgFinished() const { return m_finished; }
    bool bgResult() const { return m_result; }
    void setRunInBackground(bool b) { m_runInBackground = b; }
    bool runInBackground() const { return m_runInBackground; }
    Logger& taskLog() { return m_taskLog; }
    // The progress relay of every facade operation, foreground and
    // background; it keeps a history of the events when recording is on.
    EventHistorian& eventHistorian() { return m_historian; }

protected:
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_finished{true};
    std::atomic<bool> m_result{false};
    ExtPtrArray m_args;
    int32_t m_taskCode = 0;
    bool m_runInBackground = false;
    XString m_textResult;
    DataBuffer m_byteResult;
    Logger m_taskLog;
    EventHistorian m_historian;
};

} // namespace tessaro
