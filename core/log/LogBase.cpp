/*
 * Gives a log that records nothing: the virtual operations drop their arguments and, where they
 * have a result, return true. The formatting helpers build a text first and pass it to the virtual
 * LogData, LogError, LogInfo or LogHex, so the subclass in use decides whether anything is kept.
 * With the defaults alone, a helper still does its formatting work but leaves no record.
 */
#include "core/log/LogBase.h"

#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "platform/errors.h"
#include "platform/ticks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessaro {

LogBase::~LogBase() = default;

void LogBase::getXml(StringBuffer&) {}
void LogBase::getHtml(StringBuffer&) {}
void LogBase::getText(StringBuffer&) {}
bool LogBase::LogError(const char*) {
    return true;
}
bool LogBase::LogInfo(const char*) {
    return true;
}
bool LogBase::LogRaw(const char*) {
    return true;
}
bool LogBase::clear() {
    return true;
}
bool LogBase::EnterContext(const char*, bool) {
    return true;
}
bool LogBase::LeaveContext() {
    return true;
}
bool LogBase::LogData(const char*, const char*) {
    return true;
}
bool LogBase::LogDataLong(const char*, int32_t) {
    return true;
}
bool LogBase::LogDataInt64(const char*, int64_t) {
    return true;
}
bool LogBase::LogHex(const char*, uint32_t) {
    return true;
}
void LogBase::LogTickCount(const char*) {}
bool LogBase::saveXmlToFile(const char*, const char*) {
    return true;
}

// Null data gives an empty value. If the dump cannot be extended, the loop stops and the part
// built so far is still logged.
void LogBase::LogDataHex(const char* name, const void* data, uint32_t length) {
    StringBuffer dump;
    const auto* p = static_cast<const unsigned char*>(data);
    // The dump's line feeds count from each call, so feed it whole multiples
    // of 16 bytes at a time.
    constexpr uint32_t kPiece = 1u << 20;
    for (uint32_t done = 0; p != nullptr && done < length;) {
        // A length of 2,500,000 goes in as 1,048,576, 1,048,576 and 402,848 bytes; only the last
        // piece may be no multiple of 16, and nothing follows it.
        uint32_t n = std::min(kPiece, length - done);
        if (!dump.appendHexDump(p + done, static_cast<int32_t>(n))) break;
        done += n;
    }
    LogData(name, dump.getString());
}

void LogBase::LogDataHexOrError(const char* name, const void* data, uint32_t length) {
    if (data == nullptr || length == 0) {
        LogError("No binary data to log");
        return;
    }
    LogDataHex(name, data, length);
}

void LogBase::LogElapsedMs(const char* name, uint32_t startTick) {
    logElapsedBetween(name, startTick, platform::tickCountMs());
}

void LogBase::logElapsedBetween(const char* name, uint32_t startTick, uint32_t nowTick) {
    // The 32-bit tick count wraps to zero, so a start taken before a wrap can look later than now;
    // nothing is logged then.
    if (nowTick < startTick) return;
    uint32_t diff = nowTick - startTick;
    // Below this limit the difference fits the int that %d prints.
    if (diff >= 900000000u) return;
    char text[64];
    std::snprintf(text, sizeof text, "Elapsed time: %d millisec", static_cast<int>(diff));
    LogData(name, text);
}

void LogBase::LogLastWindowsError() {
    // Read the code first: building the text may itself touch it.
    uint32_t code = platform::getLastError();
    StringBuffer text;
    text.appendWindowsErrorText(code);
    LogData("WindowsError", text.getString());
    LogHex("WindowsErrorCode", code);
}

void LogBase::LogWindowsError(uint32_t code) {
    if (code == 0) return;
    StringBuffer text;
    text.appendWindowsErrorText(code);
    LogData("WindowsError", text.getString());
}

// Null text or a failed encoding is logged as an empty value, not as a half-encoded one.
bool LogBase::logDataQp(const char* name, const char* text) {
    StringBuffer qp;
    if (text &&
        !ContentCoding().encodeQuotedPrintable(text, static_cast<uint32_t>(std::strlen(text)), qp))
        qp.clear();
    return LogData(name, qp.getString());
}

bool LogBase::logDataBracketed(const char* name, const char* text) {
    StringBuffer b("[");
    b.append(text ? text : "");
    b.appendChar(']');
    return LogData(name, b.getString());
}

void logSuccessFailedTo(bool ok, LogBase& log) {
    if (ok)
        log.LogInfo("Success.");
    else
        log.LogError("Failed.");
}

} // namespace tessaro
