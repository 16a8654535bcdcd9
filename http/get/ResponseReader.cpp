// Reading an HTTP response from a connection: the head (interim answers
// skipped) and the body by chunks, by count or up to the close, one reader
// for plain TCP and TLS alike.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/get/ChunkedDecoder.h"
#include "http/get/ContentDecoder.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// Keeps protocol bytes out of the percentage while it lives.
class ProtocolBytesScope {
public:
    explicit ProtocolBytesScope(ProgressMonitor* m) : m_monitor(m) {
        if (m_monitor) {
            m_previous = m_monitor->noCounting();
            m_monitor->setNoCounting(true);
        }
    }
    ~ProtocolBytesScope() {
        if (m_monitor) m_monitor->setNoCounting(m_previous);
    }

private:
    ProgressMonitor* m_monitor;
    bool m_previous = false;
};

// The body passed the room its output has (a memory buffer's own limit).
void logNoRoom(LogBase& log, uint64_t room, uint64_t have) {
    log.LogError("The response body does not fit in memory.");
    log.LogDataInt64("memoryLimit", static_cast<int64_t>(room));
    log.LogDataInt64("receivedSoFar", static_cast<int64_t>(have));
}

// Writes decoded chunk bytes to the output within MaxResponseSize (limit, 0
// for none) and the room the output has.
class OutputChunkSink : public ChunkSink {
public:
    OutputChunkSink(Output& out, uint64_t limit, uint64_t room, LogBase& log,
                    ProgressMonitor* monitor)
        : m_out(out), m_limit(limit), m_room(room), m_log(log), m_monitor(monitor) {}
    bool chunkBegins(uint64_t size) override {
        if (m_monitor) m_monitor->progressInfoInt64("ChunkSize", static_cast<int64_t>(size));
        if (m_limit != 0 && (size > m_limit || m_total + size > m_limit)) {
            tooLarge = true;
            return false;
        }
        if (size > m_room || m_total + size > m_room) {
            noRoom = true;
            return false;
        }
        return true;
    }
    bool chunkData(const unsigned char* data, uint32_t length) override {
        m_total += length;
        return m_out.writeBytesPM(data, length, 1, m_monitor, m_log) == 1;
    }
    uint64_t total() const { return m_total; }
    bool tooLarge = false;
    bool noRoom = false;

private:
    Output& m_out;
    uint64_t m_limit;
    uint64_t m_room;
    LogBase& m_log;
    ProgressMonitor* m_monitor;
    uint64_t m_total = 0;
};

// The index just past the first empty line (CR LF CR LF, or LF LF), or 0.
uint32_t headEnd(const unsigned char* d, uint32_t n) {
    for (uint32_t i = 0; i + 1 < n; ++i) {
        if (d[i] != '\n') continue;
        if (d[i + 1] == '\n') return i + 2;
        if (i + 2 < n && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// The request head carries an Upgrade field: a 101 answers it.
bool asksForUpgrade(const StringBuffer& requestHead) {
    for (const char* line = requestHead.getString(); line != nullptr;) {
        if (strncasecmp(line, "Upgrade:", 8) == 0) return true;
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    return false;
}

} // namespace

bool HttpClient::readResponseHead(bool tls, HttpControl& c, HttpResult& result, bool& noStatusLine,
                                  bool& ended, LogBase& log, ProgressMonitor* monitor) {
    noStatusLine = false;
    ended = false;
    ProtocolBytesScope scope(monitor);
    DataBuffer& pending = m_socket.pending();
    // The status line and header block come whole within the read time-out,
    // counted from here: a server that trickles them does not hold the call.
    const IoContext io = ioFor(c, log, monitor).withIdleBudget();
    m_socket.socket().resetRateMonitors();
    for (;;) {
        // Blank lines before a status line are skipped.
        uint32_t skip = 0;
        while (skip < pending.getSize() &&
               (pending.getData()[skip] == '\r' || pending.getData()[skip] == '\n'))
            ++skip;
        if (skip > 0) pending.discardFront(skip);
        const uint32_t n = pending.getSize();
        const unsigned char* d = pending.getData();
        if (n > 0 && std::memcmp(d, "HTTP/", n < 5 ? n : 5) != 0) {
            noStatusLine = true;
            return true;
        }
        const uint32_t end = n >= 5 ? headEnd(d, n) : 0;
        if (end > LoggedSocket2::kMaxHeadBytes || (end == 0 && n > LoggedSocket2::kMaxHeadBytes)) {
            // A head cut short would lose its fields (Transfer-Encoding
            // among them) and leave the body misread.
            log.LogError("Response header too large");
            log.LogDataLong("maxHeaderSize", static_cast<int32_t>(LoggedSocket2::kMaxHeadBytes));
            return false;
        }
        if (end > 0) {
            if (std::memchr(d, 0, end) != nullptr) {
                // Readers that stop at the NUL and readers that do not
                // would see different fields, the length among them.
                log.LogError("The response head holds a NUL byte.");
                return false;
            }
            result.header.parseN(reinterpret_cast<const char*>(d), end, log);
            const int32_t status = result.header.statusCode();
            const bool interim = status >= 100 && status < 200 && status != 101;
            if (result.header.hasLineThatIsNoField() && !interim) {
                // Peers end the head there or refuse it: the fields after
                // it (a length, a redirect) are read by no one else. An
                // interim head's fields are not used.
                log.LogError("The response head holds a line that is not a field.");
                result.header.clear();
                return false;
            }
            result.challengeBodyLeftOut = false;
            pending.discardFront(end);
            if (status < 100 || status > 599) {
                log.LogError("The response's status code is not a valid one.");
                log.LogDataLong("statusCode", status);
                return false;
            }
            // Interim answers (100 Continue and the like) come before the
            // real one, maybe in the same read.
            if (interim) {
                log.LogInfo("Discarding 100 Continue response header...");
                continue;
            }
            if (status == 101 && !asksForUpgrade(result.lastRequestHeader)) {
                // What follows a switch nobody asked for is no answer to
                // this request.
                log.LogError("The server switched protocols (101) though the request asked for "
                             "no upgrade.");
                return false;
            }
            return true;
        }
        bool closed = false;
        if (!m_socket.receiveSome(tls, io, closed)) {
            if (monitor && monitor->abortRequested())
                log.LogError("Application aborted prior to reading the response header.");
            else if (closed) {
                ended = true;
                log.LogError("HTTP server closed the connection before the response head could "
                             "be read.");
            } else {
                log.LogError("Timeout trying to read HTTP response header");
                log.LogDataLong("readTimeout", c.ReadTimeoutSec);
            }
            return false;
        }
    }
}

bool HttpClient::readResponseBody(bool tls, HttpControl& c, HttpResult& result, Output& out,
                                  bool headRequest, bool& mustClose, LogBase& log,
                                  ProgressMonitor* monitor) {
    mustClose = false;
    const HttpResponseHeader& h = result.header;
    const int32_t status = h.statusCode();
    // The body keeps the read time-out as an idle bound only: a slow body
    // that keeps moving goes on.
    const IoContext io = ioFor(c, log, monitor);
    const uint64_t limit = c.MaxResponseSize.load();
    const uint64_t room = out.sizeLimit();
    // These answers never carry a body, whatever their head says.
    StringBuffer transferCoding;
    const bool coded = h.getFieldList("Transfer-Encoding", transferCoding);
    if (headRequest || (status >= 100 && status < 200) || status == 204 || status == 304) {
        log.LogInfo("No response body to fetch...");
        // After a switch of protocols the connection speaks no more HTTP.
        // A bodiless answer that names a body length may have sent that
        // body after all, now or later: the next answer read there could be
        // those bytes. A HEAD's length is the GET's, and says nothing.
        const bool namesBody = !headRequest && (coded || h.contentLengthInvalid() ||
                                                (h.hasContentLength() && h.getContentLength() > 0));
        mustClose = status == 101 || namesBody;
        return true;
    }
    DataBuffer& pending = m_socket.pending();
    transferCoding.trimWhitespace();
    if (coded && !transferCoding.equalsIgnoreCase("chunked")) {
        // Any other coding (or chunked not alone) leaves the body coded or
        // its end unknown (RFC 9112 6.3); none of it is taken for the body.
        mustClose = true;
        log.LogError("The response uses a transfer coding other than chunked alone.");
        log.LogData("transferEncoding", transferCoding.getString());
        return false;
    }
    if (coded) {
        // A length beside the chunks is a message framed twice, which a
        // sender or a proxy may read the other way: not kept (RFC 9112 6.1).
        if (h.hasContentLength() || h.contentLengthInvalid()) mustClose = true;
        log.LogInfo("Reading chunked response");
        if (monitor) monitor->progressInfo("HttpInfo", "Reading chunked response.");
        ChunkedDecoder decoder;
        OutputChunkSink sink(out, limit, room, log, monitor);
        for (;;) {
            if (pending.getSize() > 0) {
                uint32_t used = decoder.feed(pending.getData(), pending.getSize(), sink);
                pending.discardFront(used);
            }
            if (decoder.done()) return true;
            if (decoder.failed()) {
                mustClose = true;
                if (sink.tooLarge) {
                    log.LogError("Chunked response is too large.");
                    log.LogDataInt64("maxContentLength", static_cast<int64_t>(limit));
                    log.LogDataInt64("receivedSoFar", static_cast<int64_t>(sink.total()));
                } else if (sink.noRoom) {
                    logNoRoom(log, room, sink.total());
                } else {
                    log.LogError("Failed to get response data (b)");
                    log.LogData("reason", decoder.error());
                }
                return false;
            }
            bool closed = false;
            if (!m_socket.receiveSome(tls, io, closed)) {
                mustClose = true;
                log.LogError("Failed to get response data (a)");
                return false;
            }
        }
    }
    if (h.contentLengthInvalid()) {
        // Where the body ends is unknown: reading on could take the next
        // response for this one's body (RFC 9112 6.3).
        mustClose = true;
        log.LogError("The response has an invalid or conflicting Content-Length.");
        return false;
    }
    if (h.hasContentLength()) {
        const uint64_t length = h.getContentLength();
        if (monitor)
            monitor->progressInfoInt64("ResponseContentLength", static_cast<int64_t>(length));
        if (limit != 0 && length > limit) {
            mustClose = true;
            log.LogError("Content length more than the maximum allowed.");
            log.LogDataInt64("maxContentLength", static_cast<int64_t>(limit));
            return false;
        }
        if (length > room) {
            mustClose = true;
            logNoRoom(log, room, 0);
            return false;
        }
        if (length == 0) return true;
        if (!m_socket.receiveCount(tls, length, out, io)) {
            mustClose = true;
            log.LogError(tls ? "Failed to get complete HTTPS response"
                             : "Failed to get response data (b)");
            return false;
        }
        return true;
    }
    // Neither chunked nor counted: the body ends when the server closes.
    mustClose = true;
    log.LogInfo("Read max non-chunked response");
    uint64_t total = 0;
    for (;;) {
        if (pending.getSize() > 0) {
            total += pending.getSize();
            if (limit != 0 && total > limit) {
                log.LogError("Response is too large.");
                log.LogDataInt64("maxContentLength", static_cast<int64_t>(limit));
                return false;
            }
            if (total > room) {
                logNoRoom(log, room, total - pending.getSize());
                return false;
            }
            if (out.writeBytesPM(pending.getData(), pending.getSize(), 1, monitor, log) != 1)
                return false;
            pending.clear();
        }
        bool closed = false;
        bool reset = false;
        if (!m_socket.receiveSome(tls, io, closed, &reset)) {
            // Only the server's orderly close ends such a body; a reset may
            // have cut it anywhere.
            if (closed && !reset) return true;
            if (monitor && monitor->abortRequested()) return false;
            log.LogError(reset ? "The connection was reset before the response body's end."
                               : "Failed to read the response body to its end.");
            log.LogDataInt64("receivedSoFar", static_cast<int64_t>(total));
            return false;
        }
    }
}

bool HttpClient::decodeContentCoding(HttpResult& result, DataBuffer& body, uint64_t maxResponseSize,
                                     uint64_t room, LogBase& log, ProgressMonitor* monitor) {
    // No body (a HEAD, a 204 or 304, an empty page): nothing to decode.
    if (body.getSize() == 0) return true;
    const HttpResponseHeader& header = result.header;
    const int32_t status = header.statusCode();
    if (status == 401 || status == 407) {
        // A login challenge is answered, not shown: a body of it that does
        // not decode is left out rather than failing the login it asks for.
        // Whether the call answers it is known only later; the flag lets a
        // challenge that stays the answer fail then.
        LogNull quiet;
        if (decodeBody(header, body, maxResponseSize, room, quiet, monitor)) return true;
        body.clear();
        result.challengeBodyLeftOut = true;
        StringBuffer codings;
        (void)header.getField("Content-Encoding", codings); // named in the log only
        log.LogInfo("The body of the login challenge does not decode; it is left out.");
        log.LogData("contentEncoding", codings.getString());
        return true;
    }
    return decodeBody(header, body, maxResponseSize, room, log, monitor);
}

bool HttpClient::decodeBody(const HttpResponseHeader& header, DataBuffer& body,
                            uint64_t maxResponseSize, uint64_t room, LogBase& log,
                            ProgressMonitor* monitor) {
    ContentDecoder decoder;
    if (!decoder.readCodings(header, log)) {
        body.clear();
        return false;
    }
    if (!decoder.coded()) return true;
    // The decoded bytes are what the setting and the memory bound are about:
    // a small gzip body can stand for gigabytes.
    uint64_t bound = std::min<uint64_t>(room, OutputDataBuffer::kMaxHeld);
    if (maxResponseSize != 0 && maxResponseSize < bound) bound = maxResponseSize;
    bool tooLarge = false;
    if (decoder.decodeMemory(body, bound, tooLarge, log, monitor)) return true;
    if (tooLarge) {
        if (maxResponseSize != 0 && maxResponseSize == bound) {
            log.LogError("Content length more than the maximum allowed...");
            log.LogDataInt64("maxContentLength", static_cast<int64_t>(maxResponseSize));
        } else {
            logNoRoom(log, bound, bound);
        }
    }
    return false;
}

} // namespace tessaro
