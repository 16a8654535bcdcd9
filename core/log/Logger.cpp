/*
 * Records log calls in one shared tree and renders it on request. Access to the tree is made under
 * the object's lock, while names and numbers are turned into text in local buffers beforehand. The
 * methods for numbers, hex values and ticks end in LogData, which checks the name, takes the lock
 * and adds the entry. Entries land in whichever context is current, so the caller must pair
 * EnterContext with LeaveContext.
 */
#include "core/log/Logger.h"

#include "core/log/LogEntry2.h"
#include "core/os/FileSys.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/ticks.h"

#include <cinttypes>
#include <cstdio>

namespace tessaro {

namespace {

// Name/value names become XML element names: no surrounding white space and
// no blanks.
void normaliseLoggerName(const char* name, StringBuffer& out) {
    // Trimming comes before the replacement, or outer blanks would turn into underscores: "
    // Content Type " becomes "Content_Type".
    out.setString(name);
    out.trimWhitespace();
    out.replaceChar(' ', '_');
}

} // namespace

Logger::Logger() = default;

Logger::~Logger() {
    // A reader on another thread finishes before the tree goes away.
    CritSecExitor lock(*this);
}

void Logger::getXml(StringBuffer& out) {
    CritSecExitor lock(*this);
    // ErrorLog's renderings append, so old content must go first.
    out.clear();
    m_log.renderXml(out);
}

void Logger::getHtml(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.clear();
    m_log.renderHtml(out);
}

void Logger::getText(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.clear();
    m_log.renderText(out);
}

bool Logger::LogError(const char* text) {
    // Null counts as nothing to log, not as a failure, hence true.
    if (text == nullptr) return true;
    CritSecExitor lock(*this);
    m_log.addText(LogEntry2::kError, text);
    return true;
}

bool Logger::LogInfo(const char* text) {
    if (text == nullptr) return true;
    CritSecExitor lock(*this);
    m_log.addText(LogEntry2::kInfo, text);
    return true;
}

bool Logger::LogRaw(const char* text) {
    if (text == nullptr) return true;
    CritSecExitor lock(*this);
    m_log.addText(LogEntry2::kRaw, text);
    return true;
}

bool Logger::clear() {
    CritSecExitor lock(*this);
    m_log.clear();
    return true;
}

bool Logger::EnterContext(const char* name, bool) {
    CritSecExitor lock(*this);
    m_log.enterContext(name);
    return true;
}

bool Logger::LeaveContext() {
    CritSecExitor lock(*this);
    m_log.leaveContext();
    return true;
}

bool Logger::LogData(const char* name, const char* value) {
    StringBuffer clean;
    normaliseLoggerName(name, clean);
    // A name of nothing but white space ends here, before the lock is taken and without an entry.
    if (clean.getSize() == 0) return false;
    CritSecExitor lock(*this);
    m_log.addNameValue(clean.getString(), value ? value : "(NULL)");
    return true;
}

bool Logger::LogDataLong(const char* name, int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return LogData(name, text);
}

bool Logger::LogDataInt64(const char* name, int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters and a terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return LogData(name, text);
}

bool Logger::LogHex(const char* name, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return LogData(name, text);
}

void Logger::LogTickCount(const char* name) {
    char text[16];
    // Hex without a prefix: a count of 4096 is logged as "1000".
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(platform::tickCountMs()));
    LogData(name, text);
}

bool Logger::saveXmlToFile(const char*, const char* path) {
    // Held through the write, so the file shows one consistent state.
    CritSecExitor lock(*this);
    StringBuffer xml;
    m_log.renderXml(xml);
    if (path == nullptr) return false;
    // The log does not record its own save: the result says how it went.
    XString file;
    file.setFromAnsi(path);
    return replaceWholeFile(file, xml.getString(), static_cast<uint64_t>(xml.getSize()), nullptr);
}

int32_t Logger::contextDepth() {
    CritSecExitor lock(*this);
    return m_log.depth();
}

// Takes effect for contexts left from now on; empty ones already kept in the tree stay.
void Logger::setPruneTopLevel(bool on) {
    CritSecExitor lock(*this);
    m_log.setPruneTopLevel(on);
}

} // namespace tessaro
