// The connection operations of the FTP client's data channels: listening
// and accepting (active mode), streaming a source out and reading a whole
// data connection in, and returning to plain TCP after CCC.

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/DataSource.h"
#include "core/text/XString.h"
#include "net/conn/Dialer.h"
#include "net/conn/Socket2.h"
#include "net/conn/TlsChannel.h"
#include "net/socket/PerformanceMon.h"
#include "net/socket/TransferRate.h"

#include <cstring>
#include <memory>
#include <new>

namespace tessaro {

TessaroSocket& Socket2::activeSocket() {
    // The answer holds only for the current mode. Fetch the reference again after connect,
    // convertToTls or dropTlsAfterCcc, since another socket may carry the bytes by then.
    if (m_tls && m_channel) return m_channel->tcpSocket();
    return m_socket;
}

bool Socket2::receiveUntilMatchInCharset(const char* match, StringBuffer& outText,
                                         const char* charset, const IoContext& io,
                                         IoOutcome& outcome, uint32_t maxText) {
    LogBase& log = io.log;
    if (match == nullptr || *match == '\0') {
        log.LogError("Match string is zero length..");
        return false;
    }
    if (charset == nullptr || *charset == '\0') charset = "ansi";
    XString m;
    m.setFromUtf8(match);
    DataBuffer converted;
    // The match is converted to the charset so that the search compares it with the bytes as they
    // arrive on the wire, before any decoding.
    m.getConvertedByName(charset, converted);
    // receiveUntilMatch would refuse an empty match without a word; stopping here leaves the
    // charset and the original text in the log.
    if (converted.getSize() == 0) {
        log.LogData("charset", charset);
        log.LogData("matchString", match);
        log.LogError("Match string is zero length after converting to charset..");
        return false;
    }
    StringBuffer matchText(reinterpret_cast<const char*>(converted.getData()),
                           static_cast<int32_t>(converted.getSize()), 0);
    // Collected apart from outText, because receiveUntilMatch clears its target. The caller's
    // earlier text is kept, and a failed read adds nothing to it.
    StringBuffer raw;
    if (!receiveUntilMatch(matchText.getString(), raw, io, outcome, maxText)) return false;
    if (StringBuffer(charset).equalsIgnoreCase("ansi")) {
        outText.appendSb(raw);
        return true;
    }
    XString decoded;
    decoded.appendFromCharset(raw.getString(), raw.getSize(), charset);
    outText.append(decoded.getUtf8());
    return true;
}

bool Socket2::listenAnyPort(LogBase& log) {
    if (m_tls) return false;
    // setClientBindIp on this object only stores the address, so it is passed to the socket just
    // before listening. The other two listen methods do the same.
    m_socket.setClientBindIp(m_clientBindIp.getString());
    return m_socket.listenAnyPort(log);
}

bool Socket2::listenOnPort(int32_t port, LogBase& log) {
    if (m_tls) return false;
    m_socket.setClientBindIp(m_clientBindIp.getString());
    return m_socket.listenOnPort(port, log);
}

bool Socket2::listenOnPortRange(int32_t first, int32_t last, LogBase& log) {
    if (m_tls) return false;
    m_socket.setClientBindIp(m_clientBindIp.getString());
    return m_socket.listenOnPortRange(first, last, log);
}

bool Socket2::getLocalIpAndPort(StringBuffer& ipOut, int32_t& portOut, LogBase& log) {
    // Without this test activeSocket would fall back to m_socket and report the address of a
    // socket that is not carrying the TLS connection.
    if (m_tls && !m_channel) return false;
    return activeSocket().getLocalIpAndPort(ipOut, portOut, log);
}

std::unique_ptr<Socket2> Socket2::acceptNextConnection(uint32_t maxWaitMs, const IoContext& io,
                                                       bool& aborted) {
    aborted = false;
    // The new object starts with default settings, and only m_tcpNoDelay is copied to it below.
    // Its host name is empty and it offers no session, so a caller that wants TLS on it sets those
    // before convertToTls.
    auto conn = std::make_unique<Socket2>();
    // On failure the half-made object is destroyed here; aborted tells an abort by the application
    // from other reasons for null.
    if (!m_socket.acceptNextConnection(conn->m_socket, maxWaitMs, io, aborted)) return nullptr;
    useTcpNoDelay(conn->m_socket, m_tcpNoDelay, io.log);
    conn->m_tcpNoDelay = m_tcpNoDelay;
    return conn;
}

void Socket2::closeQuietly(const IoContext& io) {
    LogNull quiet;
    close(true, io.withLog(quiet));
}

bool Socket2::sendString(const StringBuffer& text, const IoContext& io) {
    bool ok;
    const uint32_t n = static_cast<uint32_t>(text.getSize());
    if (m_tls && m_channel)
        ok = m_channel->sendBytes(text.getString(), n, io);
    else
        ok = m_socket.sendBytes(text.getString(), n, 0, io);
    // As in sendBytes, the abort is noticed after the text was sent, so false does not prove that
    // the peer received nothing.
    if (ok && io.monitor && io.monitor->checkAbortAtInterval(io.heartbeatMs)) {
        io.log.LogError("Socket SendString aborted by application.");
        return false;
    }
    return ok;
}

bool Socket2::SendOnSocketFromSource(DataSource& source, uint32_t chunkSize, const IoContext& io,
                                     PerformanceMon* perf, bool report, uint64_t& rateOut,
                                     uint64_t& totalInOut, DataBuffer* tail) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    // Zero is replaced before the clamps, which would otherwise turn it into 4000. So 0 gives
    // 65535, 100 gives 4000 and 5000000 gives 2000000.
    if (chunkSize == 0) chunkSize = 65535;
    if (chunkSize <= 4000) chunkSize = 4000;
    if (chunkSize > 2000000) chunkSize = 2000000;
    // The non-throwing new lets a failed allocation come back as false with a log line, not as an
    // exception.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunkSize + 32]);
    if (!buf) {
        log.LogError("Failed to allocate the send buffer.");
        return false;
    }
    ProgressEvent* event = monitor ? monitor->event() : nullptr;
    TransferRate rate;
    // Starts as true so that a source already at its end counts as sent successfully, with no
    // bytes.
    bool lastRead = true;
    while (!source.endOfStream()) {
        uint32_t n = 0;
        lastRead = source.readChunk(buf.get(), chunkSize, &n, log);
        // Two endings share this exit: a failed read makes the method return false, while a read
        // that succeeds with 0 bytes ends the transfer as a success.
        if (!lastRead || n == 0) break;
        if (report && event) {
            char msg[40];
            std::snprintf(msg, sizeof msg, "%u bytes", n);
            event->ProgressInfo("SendOnSocketFromSource", msg);
        }
        if (!sendBytes(buf.get(), n, n, io)) {
            log.LogError("Failed to send on socket from source.");
            if (report && event) event->ProgressInfo("SendOnSocketFromSource", "Failed.");
            return false;
        }
        if (perf) perf->addBytes(n, monitor);
        if (tail) {
            // The tail is refilled from each chunk in turn. A 5000-byte chunk leaves its offsets
            // 4984 to 4999; the smaller of n and 16 keeps the copy from starting before the
            // buffer.
            uint32_t k = n < 16 ? n : 16;
            tail->clear();
            tail->append(buf.get() + n - k, k);
        }
        // Added to the caller's running total only once the whole chunk has been sent, so after a
        // failed send the total leaves out the chunk that failed.
        totalInOut += n;
        rateOut = rate.add(n);
        if (monitor && heartbeatMs != 0 && monitor->checkAbortAtInterval(heartbeatMs)) {
            log.LogError("Socket send aborted by heartbeat callback");
            if (report && event)
                event->ProgressInfo("SendOnSocketFromSource", "Aborted by application callback.");
            return false;
        }
    }
    if (report && event) {
        char msg[40];
        std::snprintf(msg, sizeof msg, "Finished, success=%d", lastRead ? 1 : 0);
        event->ProgressInfo("SendOnSocketFromSource", msg);
    }
    return lastRead;
}

bool Socket2::readToOutput(Output& out, uint32_t chunkSize, const IoContext& io,
                           PerformanceMon* perf, IoOutcome& outcome, uint64_t& rateOut,
                           uint64_t& bytesInOut, uint64_t& totalInOut) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    outcome.timedOut = outcome.aborted = outcome.fatal = outcome.closed = false;
    if (!(m_tls && m_channel)) {
        // bytesInOut may already hold a count from the caller, so only the growth is added to
        // m_receivedTotal: 1000 on entry and 1500 afterwards add 500.
        uint64_t before = bytesInOut;
        bool ok = m_socket.readToOutput(out, chunkSize, io, perf, outcome, rateOut, bytesInOut,
                                        totalInOut);
        m_receivedTotal += bytesInOut - before;
        return ok;
    }
    // TLS: the data ends with the server's close-notify.
    TessaroSocket& sock = m_channel->tcpSocket();
    TransferRate rate;
    DataBuffer got;
    bool result = false;
    for (;;) {
        got.clear();
        bool ok = m_channel->receiveBytes(got, io, outcome, m_endOfSession, 301);
        if (got.getSize() != 0) {
            uint32_t n = got.getSize();
            // The item size is 1, so the returned count is in bytes, and a partial write is as
            // fatal as none.
            if (out.writeBytesPM(got.getData(), 1, n, nullptr, log) != n) {
                log.LogError("Failed to write received data to the output.");
                outcome.fatal = true;
                break;
            }
            bytesInOut += n;
            totalInOut += n;
            m_receivedTotal += n;
            if (perf) perf->addBytes(n, monitor);
            rateOut = rate.add(n);
        }
        // Looked at after the data is written and before ok: bytes that came along with the
        // close-notify reach the output, and a receive that answers false because the session
        // ended is still a complete transfer.
        if (m_endOfSession) {
            result = true;
            break;
        }
        if (!ok) break;
        if (monitor && heartbeatMs != 0 && monitor->checkAbortAtInterval(heartbeatMs)) {
            log.LogError("SChannelTessaro read aborted by application callback");
            outcome.aborted = true;
            break;
        }
    }
    // Set whatever the result, so a complete transfer can report closed as well.
    if (!sock.isConnected()) outcome.closed = true;
    // Without the close-notify nobody can tell a cut stream from a whole
    // one: the ending is reported as a failure, not as the end of the data.
    if (!result && !outcome.timedOut && !outcome.aborted && !outcome.fatal) {
        log.LogError("The TLS data stream ended without a close-notify.");
        outcome.fatal = true;
    }
    return result;
}

bool Socket2::exchangeCloseNotify(const IoContext& io) {
    if (!(m_tls && m_channel)) return false;
    // The false keeps the TCP connection open, because dropTlsAfterCcc goes on using it as the
    // plain socket.
    if (!m_channel->shutdown(false, io)) return false;
    // Whatever application data still comes before the peer's close-notify
    // is dropped: nothing may be pending on the control connection here.
    DataBuffer got;
    uint64_t dropped = 0;
    while (!m_endOfSession) {
        IoOutcome ignored;
        got.clear();
        // A false answer is accepted when the same call set m_endOfSession, since that is the
        // close-notify being waited for.
        if (!m_channel->receiveBytes(got, io, ignored, m_endOfSession, 302) && !m_endOfSession)
            return false;
        dropped += got.getSize();
        // Bounds the wait against a peer that goes on sending data: 65536 dropped bytes are still
        // accepted, one more gives up.
        if (dropped > 65536) return false;
    }
    return true;
}

bool Socket2::dropTlsAfterCcc(LogBase& log) {
    LogNull quiet;
    // m_socket is emptied first to make room for the channel's connection. This happens before the
    // channel is checked, so call this only while TLS is active.
    m_socket.close(quiet);
    if (!m_channel) return false;
    m_socket.takeOver(m_channel->tcpSocket());
    m_readAhead.clear();
    // Bytes that came after the server's close-notify are already plain.
    m_channel->takeHeldBytes(m_readAhead);
    // Must come last: the connection and the held bytes have to be out of the channel before it is
    // closed, or they would be lost with it.
    m_channel->forceClose(quiet);
    m_tls = false;
    if (m_socket.isSocketInvalid()) {
        log.LogError("Socket is invalid after converting from TLS.");
        return false;
    }
    return true;
}

bool Socket2::setKeepAlive(bool on, LogBase& log) {
    return activeSocket().setKeepAlive(on, log);
}

void Socket2::setDownloadRateLimit(uint64_t bytesPerSec) {
    // The limit is put on both sockets, so it holds whichever of them carries the bytes at the
    // moment.
    m_socket.downloadThrottle().setLimit(bytesPerSec);
    if (m_channel) m_channel->tcpSocket().downloadThrottle().setLimit(bytesPerSec);
}

void Socket2::setUploadRateLimit(uint64_t bytesPerSec) {
    m_socket.uploadThrottle().setLimit(bytesPerSec);
    if (m_channel) m_channel->tcpSocket().uploadThrottle().setLimit(bytesPerSec);
}

uint64_t Socket2::getReceiveBytesPerSec() {
    return activeSocket().receiveRate().bytesPerSecond();
}

uint32_t Socket2::getActiveIdleTimeoutMs() {
    if (m_tls && !m_channel) return 30;
    return activeSocket().getIdleTimeoutMs();
}

const char* Socket2::getConnectedIp() {
    return activeSocket().remoteIp().getString();
}

bool Socket2::getRequireSslCertVerify() {
    // Asking does not create a channel, so the answer is false until one exists. The setter below
    // does create it, which lets the requirement be set before connect.
    return m_channel ? m_channel->getRequireSslCertVerify() : false;
}

void Socket2::setRequireSslCertVerify(bool on) {
    if (TlsChannel* ch = channel()) ch->setRequireSslCertVerify(on);
}

bool Socket2::serverCertVerified() {
    return m_tls && m_channel && m_channel->serverCertVerified();
}

} // namespace tessaro
