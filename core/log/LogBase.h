#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;

// The abstract log that nearly every operation takes: errors, information,
// name/value data and nested contexts. Every virtual operation has a default
// body that records nothing and answers true, so a subclass overrides only
// what it keeps. The non-virtual operations format common kinds of data and
// write through the virtual ones.
class LogBase {
public:
    virtual ~LogBase();

    LogBase(const LogBase&) = delete;
    LogBase& operator=(const LogBase&) = delete;

    // Renderings of what was recorded, into `out`.
    virtual void getXml(StringBuffer& out);
    virtual void getHtml(StringBuffer& out);
    virtual void getText(StringBuffer& out);

    virtual bool LogError(const char* text);
    virtual bool LogInfo(const char* text);
    virtual bool LogRaw(const char* text);
    virtual bool clear();
    // Opens a nested context; `flag` is for logs that want it (the recording
    // log ignores it).
    virtual bool EnterContext(const char* name, bool flag);
    [[nodiscard]] virtual bool LeaveContext();
    virtual bool LogData(const char* name, const char* value);
    virtual bool LogDataLong(const char* name, int32_t value);
    virtual bool LogDataInt64(const char* name, int64_t value);
    virtual bool LogHex(const char* name, uint32_t value);
    virtual void LogTickCount(const char* name);
    // Writes the XML rendering to the file at `path`; the first argument is
    // not used.
    [[nodiscard]] virtual bool saveXmlToFile(const char* unused, const char* path);

    // Logs the data via LogData as upper-case hex: two digits per byte, a
    // space after each pair of bytes, a newline after each 16 bytes. Zero
    // length logs an empty value.
    void LogDataHex(const char* name, const void* data, uint32_t length);
    // Like LogDataHex, except that null data or zero length is logged as
    // the error "No binary data to log".
    void LogDataHexOrError(const char* name, const void* data, uint32_t length);
    // Logs "Elapsed time: %d millisec" under the name, with the milliseconds
    // since `startTick` (a tick count as platform::tickCountMs gives). Nothing
    // when the start lies after now or the difference is 900,000,000 ms or
    // more.
    void LogElapsedMs(const char* name, uint32_t startTick);
    // Logs "WindowsError" (the system's text for the calling thread's last
    // error) and "WindowsErrorCode" (LogHex).
    void LogLastWindowsError();
    // Logs "WindowsError" with the system's text for a non-zero code.
    void LogWindowsError(uint32_t code);

    // A value in the system ANSI code page, logged as UTF-8 (LogBase_conv.cpp).
    bool LogDataAnsi(const char* name, const char* value);
    // Logs the plain form of a scrambled stored literal as an error.
    bool LogErrorScrambled(const char* stored);
    // The text quoted-printable encoded, and in square brackets.
    bool logDataQp(const char* name, const char* text);
    bool logDataBracketed(const char* name, const char* text);

protected:
    LogBase() = default;

    // LogElapsedMs against a given current tick (the clock is read by the
    // public operation).
    void logElapsedBetween(const char* name, uint32_t startTick, uint32_t nowTick);
};

// Enters a log context for the lifetime of a scope and leaves it on exit, so
// every return path of an operation closes what it opened.
class LogContextExitor {
public:
    LogContextExitor(LogBase& log, const char* name) : m_log(log) {
        m_log.EnterContext(name, true);
    }
    ~LogContextExitor() { (void)m_log.LeaveContext(); } // a destructor has no one to tell

    LogContextExitor(const LogContextExitor&) = delete;
    LogContextExitor& operator=(const LogContextExitor&) = delete;

private:
    LogBase& m_log;
};

// The information "Success." or the error "Failed.".
void logSuccessFailedTo(bool ok, LogBase& log);

} // namespace tessaro
