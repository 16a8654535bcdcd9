/*
 * Stands between an HTTP operation and the application's callback. An event reaches
 * EventHistorian, which hands it to the target if one is set; with none, the percent, abort and
 * heartbeat events answer from m_abortAnswer. While recording is on, percentages and information
 * are first stored as pairs in EventHistory, whose methods take its own lock so that another
 * thread can read while events arrive.
 */
#include "http/EventHistorian.h"

#include "core/containers/StringPair.h"
#include "core/text/StringBuffer.h"

#include <cstdio>

namespace tessaro {

EventHistory::EventHistory() {
    // Makes the array the owner of the pairs that addEvent allocates, since nothing here deletes
    // them one by one.
    m_pairs.setOwnsItems(true);
}

EventHistory::~EventHistory() = default;

void EventHistory::addEvent(const char* name, const char* value) {
    CritSecExitor lock(*this);
    // A null name or value is stored as an empty string, so getEvent has text to copy.
    m_pairs.appendPtr(new StringPair(name ? name : "", value ? value : ""));
}

void EventHistory::clear() {
    CritSecExitor lock(*this);
    m_pairs.removeAllObjects();
}

int32_t EventHistory::count() {
    CritSecExitor lock(*this);
    return m_pairs.getSize();
}

// Copies under the lock, so the caller's text outlives a later clear. Another thread may clear
// between count and this call, so an index below the earlier count can still give false, and then
// name and value are left as they were.
bool EventHistory::getEvent(int32_t i, StringBuffer& name, StringBuffer& value) {
    CritSecExitor lock(*this);
    auto* pair = static_cast<StringPair*>(m_pairs.elementAt(i));
    if (pair == nullptr) return false;
    name.setString(pair->getName());
    value.setString(pair->getValue());
    return true;
}

void EventHistorian::PercentDone(int32_t percent, bool& abort) {
    if (m_recording) {
        char text[16];
        // The longest int32_t, -2147483648, takes 11 characters and a terminator, so 12 of the 16
        // bytes are enough.
        std::snprintf(text, sizeof text, "%d", percent);
        m_history.addEvent("PercentDone", text);
    }
    // A target decides alone: m_abortAnswer is not consulted when one is set.
    if (m_target)
        m_target->PercentDone(percent, abort);
    else
        abort = m_abortAnswer;
}

void EventHistorian::AbortCheck(bool& abort) {
    if (m_target)
        m_target->AbortCheck(abort);
    else
        abort = m_abortAnswer;
}

void EventHistorian::HeartBeat(int32_t value, bool& abort) {
    if (m_target)
        m_target->HeartBeat(value, abort);
    else
        abort = m_abortAnswer;
}

bool EventHistorian::ComponentQuery() {
    return m_target ? m_target->ComponentQuery() : false;
}

// Recording comes before forwarding, so the event is already in the history when the target's
// callback runs.
void EventHistorian::ProgressInfo(const char* name, const char* value) {
    if (m_recording) m_history.addEvent(name, value);
    if (m_target) m_target->ProgressInfo(name, value);
}

// Every other event goes to the target unchanged.
#define TS_FORWARD(Name, Params, Args)                                                             \
    void EventHistorian::Name Params {                                                             \
        if (m_target) m_target->Name Args;                                                         \
    }
// With no target these do nothing, so a skip or abort flag keeps the value the caller gave it: a
// skip passed in as false is still false afterwards. HttpRedirect, unlike PercentDone, does not
// fall back to m_abortAnswer.
TS_FORWARD(ComponentEvent6, (int64_t a, int64_t b), (a, b))
TS_FORWARD(ComponentEvent7, (int64_t a, int64_t b), (a, b))
TS_FORWARD(ComponentEvent8, (int64_t a, int64_t b, int64_t c), (a, b, c))
TS_FORWARD(ComponentEvent9, (int64_t a, int64_t b, int64_t c, int64_t d), (a, b, c, d))
TS_FORWARD(ComponentEvent10, (int64_t a, int64_t b, int64_t c, int64_t d), (a, b, c, d))
TS_FORWARD(ComponentEvent11, (int64_t a, int64_t b, int64_t c, int64_t d), (a, b, c, d))
TS_FORWARD(ComponentEvent12, (int64_t a, int64_t b, int64_t c, int64_t d), (a, b, c, d))
TS_FORWARD(ComponentEvent13, (int64_t a, int64_t b, int64_t c), (a, b, c))
TS_FORWARD(ComponentEvent14, (int64_t a, int64_t b, int64_t c), (a, b, c))
TS_FORWARD(ComponentEvent15, (int64_t a, int64_t b, int64_t c), (a, b, c))
TS_FORWARD(ComponentEvent16, (int64_t a), (a))
TS_FORWARD(BeginDownloadFile, (const char* path, bool& skip), (path, skip))
TS_FORWARD(EndDownloadFile, (const char* path, int64_t numBytes), (path, numBytes))
TS_FORWARD(VerifyDownloadDir, (const char* path, bool& skip), (path, skip))
TS_FORWARD(ComponentEvent20, (const char* path, bool& skip), (path, skip))
TS_FORWARD(ComponentEvent21, (const char* a, int64_t b), (a, b))
TS_FORWARD(ComponentEvent22, (const char* path, bool& skip), (path, skip))
TS_FORWARD(VerifyDeleteDir, (const char* path, bool& skip), (path, skip))
TS_FORWARD(VerifyDeleteFile, (const char* path, bool& skip), (path, skip))
TS_FORWARD(SendRate, (uint32_t bytesSoFar, uint32_t bytesPerSec), (bytesSoFar, bytesPerSec))
TS_FORWARD(ReceiveRate, (uint32_t bytesSoFar, uint32_t bytesPerSec), (bytesSoFar, bytesPerSec))
TS_FORWARD(HttpChunked, (), ())
TS_FORWARD(HttpBeginReceive, (), ())
TS_FORWARD(HttpEndReceive, (bool success), (success))
TS_FORWARD(HttpBeginSend, (), ())
TS_FORWARD(HttpEndSend, (bool success), (success))
TS_FORWARD(HttpRedirect, (const char* urlBefore, const char* newUrl, bool& abort),
           (urlBefore, newUrl, abort))
TS_FORWARD(TarEntry,
           (const char* path, uint32_t sizeLow, uint32_t sizeHigh, bool isDirectory, bool& skip),
           (path, sizeLow, sizeHigh, isDirectory, skip))
TS_FORWARD(EmailReceived,
           (const char* subject, const char* fromAddress, const char* fromName,
            const char* returnPath, const char* date, const char* uidl, int32_t sizeInBytes),
           (subject, fromAddress, fromName, returnPath, date, uidl, sizeInBytes))
#undef TS_FORWARD

} // namespace tessaro
