/*
 * Supplies the do-nothing log: the basic operations drop their input, and those that return a bool
 * report true. The hex and elapsed-time helpers do real work, but only format text and pass it to
 * the virtual logging calls, so a derived log that overrides LogData receives their output too.
 */
#include "core/LogBase.h"

#include "platform/ticks.h"

#include <cstdio>
#include <string>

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

namespace {
// Upper-case hex pairs, a blank after every second byte and a line feed after
// every 16th byte (after its blank).
std::string hexDump(const unsigned char* p, uint32_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Two digits per byte, a blank per two bytes and a line feed per 16: 16 bytes take 32 + 8 + 1
    // = 41 characters, plus one spare.
    out.reserve(static_cast<size_t>(n) * 2 + n / 2 + n / 16 + 1);
    for (uint32_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0x0F];
        // Bytes 01 AB 0F give "01AB 0F"; an odd last byte gets no blank.
        if (i % 2 == 1) out += ' ';
        if (i % 16 == 15) out += '\n';
    }
    return out;
}
} // namespace

void LogBase::LogDataHex(const char* name, const void* data, uint32_t length) {
    if (data == nullptr || length == 0) {
        LogData(name, "");
        return;
    }
    LogData(name, hexDump(static_cast<const unsigned char*>(data), length).c_str());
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
    // A tick count that wrapped past zero since the start makes nowTick the smaller one; nothing
    // is logged then, rather than a huge false time.
    if (nowTick < startTick) return;
    uint32_t diff = nowTick - startTick;
    // This bound also keeps the difference within a signed int for the %d below. Ticks 1000 and
    // 1250 log "Elapsed time: 250 millisec".
    if (diff >= 900000000u) return;
    char text[64];
    std::snprintf(text, sizeof text, "Elapsed time: %d millisec", static_cast<int>(diff));
    LogData(name, text);
}

void LogBase::LogLastWindowsError() {}

void LogBase::LogWindowsError(uint32_t) {}

} // namespace tessaro
