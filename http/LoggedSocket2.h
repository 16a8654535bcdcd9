#pragma once

#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "net/conn/UnreadWaiting.h"
#include "net/socket/IoContext.h"
#include "net/socket/TessaroSocket.h"
#include "net/tls/SChannel.h"

#include <cstdint>

namespace tessaro {

class LogBase;
class Output;
class StringBuffer;

// What an HTTP connection reads and writes through: its TCP socket or, for
// HTTPS, its TLS channel; both are held so one object serves either kind.
// A session log may record the exchange, marked by direction. Credentials
// never reach that log: the values of Authorization, Proxy-Authorization
// and Cookie lines and URL passwords are masked, and the log stops growing
// at kMaxSessionLogBytes.
//
// Bytes read past the end of a response head wait in a pending buffer for
// the body reads.
class LoggedSocket2 : public SessionLogSink {
public:
    static constexpr uint64_t kMaxSessionLogBytes = 16ull * 1024 * 1024;
    // A response head longer than this is refused.
    static constexpr uint32_t kMaxHeadBytes = 1u << 20;

    LoggedSocket2() = default;
    ~LoggedSocket2() override = default;

    TessaroSocket& socket() { return m_socket; }
    SChannel& channel() { return m_channel; }
    // The TLS channel's connection, which the facade always creates.
    SChannelTessaro& tls() { return *m_channel.channel(); }

    // Empty switches the session log off.
    void setSessionLogFile(const char* path);
    bool sessionLogOn() const { return m_logToFile; }
    const char* sessionLogPath() const { return m_logToFile ? m_sessionLogPath.getUtf8() : ""; }

    bool isConnected(bool overTls, LogBase& log);
    void close(LogBase& log);
    void shutdownTls(const IoContext& io);

    // The sends tell in outcome why they failed: a time-out, the server's
    // close or reset, an abort, or anything else.
    [[nodiscard]] bool send(bool overTls, const void* data, uint32_t length, const IoContext& io,
                            IoOutcome& outcome);
    [[nodiscard]] bool sendText(bool overTls, const StringBuffer& text, const IoContext& io,
                                IoOutcome& outcome);
    // A body streamed while the peer's early answer is drained, to be read
    // as any answer: into the pending buffer over plain TCP (the first
    // firstPasses sends take 800 bytes each, the later ones laterChunk);
    // over TLS into the channel's received records, and after a failed
    // send the whole ones among them into the pending buffer.
    [[nodiscard]] bool sendAccumulating(bool overTls, const void* data, uint32_t length,
                                        uint32_t laterChunk, const IoContext& io,
                                        IoOutcome& outcome, uint32_t firstPasses = 30);
    // Before a kept connection carries another request: false (and the
    // connection closed, the reason logged) when the server closed or reset
    // it while it was idle, or sent what nobody asked for (unreadWaiting).
    [[nodiscard]] bool idleConnectionUsable(bool overTls, LogBase& log);
    // What waits on the connection since the last answer, by the rule every
    // client's kept connection follows (net/conn/UnreadWaiting.h): the
    // pending buffer, the socket and, over TLS, what the channel holds.
    // What is found is read and dropped; the reason is logged.
    [[nodiscard]] Unread unreadWaiting(bool overTls, LogBase& log);

    // Exactly count body bytes into the output.
    [[nodiscard]] bool receiveCount(bool overTls, uint64_t count, Output& out, const IoContext& io);
    // Everything until the peer closes. True when the output grew.
    [[nodiscard]] bool receiveUntilClose(bool overTls, Output& out, const IoContext& io);

    DataBuffer& pending() { return m_pending; }
    // One receive of whatever arrives, appended to the pending buffer; false
    // when nothing came (closed tells whether the connection ended, closed or
    // reset by the peer, rather than timed out; reset, when given, whether it
    // ended by a reset or another receive failure rather than the peer's
    // orderly close).
    [[nodiscard]] bool receiveSome(bool overTls, const IoContext& io, bool& closed,
                                   bool* reset = nullptr);

    // SessionLogSink: received bytes a socket passes on.
    void logRaw(const void* data, uint32_t length) override;

private:
    // 1 sending, 2 receiving.
    void marker(int32_t direction);
    void logBytes(int32_t direction, const void* data, uint32_t length);
    void appendToLog(const void* data, uint32_t length);

    TessaroSocket m_socket;
    SChannel m_channel;
    int32_t m_lastDirection = 0;
    bool m_logToFile = false;
    XString m_sessionLogPath;
    uint64_t m_logged = 0;
    bool m_logFull = false;
    DataBuffer m_pending;
    DataBuffer m_tlsPiece;
    // The last read ended at the peer's orderly close (not a reset).
    bool m_peerEnded = false;
};

// The text with credential values masked: the values of Authorization,
// Proxy-Authorization and Cookie lines and the password of URLs written as
// scheme://user:password@host.
void maskSessionText(const char* data, uint32_t length, StringBuffer& out);

} // namespace tessaro
