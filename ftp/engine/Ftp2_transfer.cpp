// File transfers of the FTP engine: RETR into any output (a file with
// resume, retries and the server's time; memory), and STOR or APPE from
// any source (a file or memory; resume; XCRC check).

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/os/SysTimeRec.h"
#include "core/os/TessaroHandle.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/output/OutputFile.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "ftp/Ftp2.h"
#include "ftp/engine/FtpReplyParse.h"
#include "ftp/listing/ListingHelpers.h"
#include "net/conn/Socket2.h"
#include "net/socket/PerformanceMon.h"
#include "platform/ticks.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace tessaro {

namespace {

constexpr char kRepliesOutOfStep[] = "Closing the session: its replies are out of step.";

uint32_t elapsedSince(uint32_t start) {
    return platform::tickCountMs() - start;
}

// Reads and drops n bytes, so that the source's running CRC covers them (a
// seek would skip the CRC).
bool discardBytes(DataSource& src, int64_t n, LogBase& log) {
    unsigned char buf[16384];
    while (n > 0) {
        uint32_t want =
            n < static_cast<int64_t>(sizeof buf) ? static_cast<uint32_t>(n) : sizeof buf;
        uint32_t got = 0;
        if (!src.readChunk(buf, want, &got, log) || got == 0) return false;
        n -= got;
    }
    return true;
}

// A SIZE value as a byte count: digits only (at most 18), after a "+" some
// servers put first, nothing else.
bool sizeValueDigits(const StringBuffer& value, int64_t& out) {
    out = 0;
    const char* p = value.getString();
    int32_t n = value.getSize();
    if (n > 0 && *p == '+') {
        ++p;
        --n;
    }
    if (n == 0 || n > 18) return false;
    for (int32_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

bool abortRequested(ProgressMonitor* pm) {
    if (pm == nullptr) return false;
    pm->abortCheck(0);
    return pm->abortRequested();
}

void closeData(std::unique_ptr<Socket2>& data, uint32_t heartbeatMs, ProgressMonitor* pm) {
    LogNull quiet;
    if (data)
        data->closeQuietly(IoContext{
            .log = quiet, .monitor = pm, .heartbeatMs = heartbeatMs, .idleTimeoutMs = 2000});
    data.reset();
}

} // namespace

void Ftp2::resetRateMonitors() {
    m_uploadRate = m_downloadRate = 0;
    m_bytesSent = m_bytesReceived = 0;
}

// What the steps of one RETR share: the call's arguments, the data
// connection, the server's last reply and the size it announced.
struct Ftp2::Retrieval {
    ClsSocksClient* socks;
    ProgressMonitor* pm;
    bool sizeAsTotal;
    Output& out;
    LogBase& log;
    DataBuffer* memory;
    bool& refused521;
    bool& temporary;

    uint32_t hb = 0;
    StringBuffer name{};
    StringBuffer cmd{};
    int64_t startPos = 0;
    bool dataTls = false;
    std::unique_ptr<Socket2> data{};
    int64_t restartPos = 0;
    int32_t code = -1;
    StringBuffer reply{};
    bool positive = false;
    ftpreply::ExpectedSize expected{};
    bool knownEmpty = false;
    bool checkSize = false;
    bool treatAsEmpty = false;
    // Taken for empty before any size told so: SIZE must say it is.
    bool emptyUntold = false;
    // The whole file's size, by SIZE or by the listing's size fact; -1
    // when not known.
    int64_t serverSize = -1;
    bool sizeFromListing = false;
    bool sizeAsked = false;
    const RemoteName* remote = nullptr;
    IoOutcome io{};
};

bool Ftp2::downloadToOutput(const RemoteName& remote, ClsSocksClient* socks, ProgressMonitor* pm,
                            bool sizeAsTotal, Output& out, LogBase& log, DataBuffer* memory,
                            bool& refused521, bool& temporary, int64_t listedSize) {
    LogContextExitor ctx(log, "downloadToOutput");
    m_lastTransferCode = 0;
    m_lastTransferReply.clear();
    refused521 = temporary = false;
    m_partialTransfer = false;
    Retrieval r{socks, pm, sizeAsTotal, out, log, memory, refused521, temporary};
    r.hb = static_cast<uint32_t>(m_heartbeatMs);
    r.remote = &remote;

    r.name.setSb(remote.text());
    if (r.name.getSize() == 0) {
        log.LogError("Filename name is empty or NULL");
        return false;
    }
    DataBuffer encoded;
    if (!encodeName(remote, r.name.getString(), encoded, log)) return false;
    r.cmd.setString("RETR ");
    r.cmd.appendN(encoded.getData(), static_cast<int32_t>(encoded.getSize()));

    if (!setTypeBinary(log, pm)) return false;
    log.LogDataLong("ModeZ", 0);
    log.LogDataLong("BinaryMode", 1);
    r.startPos = out.getPosition();

    if (listedSize >= 0) {
        // The listing's size fact: no SIZE needed.
        r.serverSize = listedSize;
        r.sizeFromListing = true;
        log.LogDataInt64("listedFileSize", listedSize);
    } else if (m_restartNext && !askRetrSize(r)) {
        // A resume needs the whole size before: what the server announces
        // after REST may be the rest or the whole.
        return false;
    }
    if (!prepareDataProtection(log, pm, r.dataTls, 0)) return false;
    if (!openRetrData(r) || !sendRetr(r) || !readyRetrData(r) || !receiveRetrData(r)) return false;
    return finishRetr(r);
}

bool Ftp2::sizeStillUntold(const Retrieval& r) const {
    return r.serverSize < 0 && !r.sizeAsked && !(r.expected.found && !r.expected.ignoredAtEnd) &&
           m_listingType != 3;
}

// The whole file's size by SIZE, whether FEAT names SIZE or not: what
// arrives (after the restart position) is checked against it. A value that
// is not a byte count is no size; a refused SIZE leaves the size unknown,
// and one the server does not know (500, 502) is not asked again in the
// session.
bool Ftp2::askRetrSize(Retrieval& r) {
    r.sizeAsked = true;
    if (m_sizeUnsupported) return true;
    LogBase& log = r.log;
    LogContextExitor sctx(log, "SizeOfRetr");
    DataBuffer arg;
    if (!encodeName(*r.remote, r.name.getString(), arg, log)) return false;
    int32_t code = -1;
    bool positive = false, sent = false;
    StringBuffer reply;
    if (!simpleCommand("SIZE", &arg, code, reply, positive, log, r.pm, sent, true)) return false;
    if (!positive) {
        log.LogData("sizeResponse", reply.getString());
        noteSizeRefusal(code);
        return true;
    }
    StringBuffer value;
    ftpreply::valueAfterFirstBlank(reply, value);
    int64_t n = 0;
    if (!sizeValueDigits(value, n)) {
        log.LogInfo("The SIZE reply holds no byte count.");
        log.LogData("sizeResponse", reply.getString());
        return true;
    }
    r.serverSize = n;
    log.LogDataInt64("remoteFileSize", n);
    return true;
}

// The data connection (passive, or the active listener) and the restart
// position when one is set.
bool Ftp2::openRetrData(Retrieval& r) {
    LogBase& log = r.log;
    ProgressMonitor* pm = r.pm;
    uint32_t t = platform::tickCountMs();
    if (m_passive) {
        log.LogInfo("Passive transfer mode");
        r.data = passiveDataSocket(r.socks, log, pm);
        if (!r.data) {
            log.LogError("Failed to setup passive data socket for GetFile");
            return false;
        }
        log.LogDataLong("PassiveDataConnectionSetupTimeMs", static_cast<int32_t>(elapsedSince(t)));
    } else {
        log.LogInfo("Active transfer mode");
        if (!activeDataSocket(log, pm, r.refused521, 0)) {
            log.LogError("Failed to setup active data socket.");
            log.LogInfo("Try using passive mode instead.");
            return false;
        }
        log.LogDataLong("PortCommandTimeMs", static_cast<int32_t>(elapsedSince(t)));
    }

    if (abortRequested(pm)) {
        closeData(r.data, r.hb, pm);
        return false;
    }
    if (m_restartNext) {
        m_restartNext = false;
        r.restartPos = m_restartPosition;
        char num[32];
        std::snprintf(num, sizeof num, "%" PRId64, r.restartPos);
        log.LogData("RestartPosition", num);
        if (!rest(num, log, pm)) {
            log.LogError("REST failed");
            closeData(r.data, r.hb, pm);
            return false;
        }
        if (abortRequested(pm)) {
            closeData(r.data, r.hb, pm);
            return false;
        }
    }
    return true;
}

// RETR and its first reply, with the size the server announces in it.
bool Ftp2::sendRetr(Retrieval& r) {
    LogBase& log = r.log;
    ProgressMonitor* pm = r.pm;
    log.LogData("RetrFilename", r.cmd.getString() + 5);
    if (!sendCommand(r.cmd, log, pm)) {
        log.LogError("Failed to send RETR command on control connection");
        closeData(r.data, r.hb, pm);
        return false;
    }
    if (!readReply(r.code, r.reply, log, r.positive, pm, kEchoStor | kEchoAppe | kEchoList)) {
        log.LogError("Failed to read RETR reply");
        log.LogData("Filename", r.name.getString());
        closeData(r.data, r.hb, pm);
        return false;
    }
    m_lastTransferCode = r.code;
    m_lastTransferReply.setSb(r.reply);
    if (!r.positive) {
        log.LogError("RETR failed");
        log.LogData("Filename", r.name.getString());
        log.LogData("FtpResponse21", r.reply.getString());
        if (r.reply.beginsWith("425") && r.reply.containsIgnoreCase("Address already in use"))
            r.temporary = true;
        closeData(r.data, r.hb, pm);
        return false;
    }
    log.LogData("RETR_reply", r.reply.getString());

    ftpreply::ExpectedSize& expected = r.expected;
    ftpreply::expectedSize(r.reply, m_greeting, m_systemType, m_listingType == 3, r.restartPos,
                           expected);
    if (expected.adjusted)
        log.LogDataLong("adjustedExpectedSize", static_cast<int32_t>(expected.size));
    r.knownEmpty = expected.found && expected.size == 0;
    r.checkSize = expected.found && expected.size > 0 && !expected.ignoredAtEnd;
    if (expected.found && expected.size > 0) {
        char num[32];
        std::snprintf(num, sizeof num, "%" PRId64, expected.size);
        log.LogData("expectedSize", num);
        if (r.sizeAsTotal && pm) pm->reset(expected.size);
    }
    if (r.knownEmpty) log.LogInfo("This file is known to be 0 bytes in length.");
    if (r.memory != nullptr && expected.found && expected.size > 0) {
        // Reserve what the server announces, but never more than the cap:
        // the buffer grows with what really arrives.
        uint64_t want = static_cast<uint64_t>(expected.size) + 128;
        if (want > kMaxDownloadReserve) want = kMaxDownloadReserve;
        if (!r.memory->ensureBuffer(r.memory->getSize() + static_cast<uint32_t>(want))) {
            log.LogError("Unable to allocate memory to receive FTP file download");
            log.LogDataLong("numBytesRequired", static_cast<int32_t>(want));
            closeData(r.data, r.hb, pm);
            return false;
        }
    }
    return true;
}

// The data connection made ready to read: accepted when active, TLS when
// protected. A handshake that fails is an empty file only where the
// server's size says the file is empty.
bool Ftp2::readyRetrData(Retrieval& r) {
    LogBase& log = r.log;
    ProgressMonitor* pm = r.pm;
    uint32_t t = 0;
    if (!m_passive) {
        t = platform::tickCountMs();
        bool aborted = false;
        r.data = acceptDataConnection(log, pm, static_cast<uint32_t>(m_idleTimeoutMs), aborted);
        m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
        if (!r.data) {
            if (aborted) {
                log.LogError("Aborted while waiting for GetFile data connection");
            } else {
                log.LogError("Failed to accept GetFile data connection");
                log.LogInfo("Try using Passive mode instead.");
            }
            readFailedTransferReply(log, pm);
            return false;
        }
        log.LogDataLong("AcceptDataConnectionTimeMs", static_cast<int32_t>(elapsedSince(t)));
    }
    if (abortRequested(pm)) {
        closeData(r.data, r.hb, pm);
        return false;
    }
    r.data->setIdleTimeoutMs(static_cast<uint32_t>(m_idleTimeoutMs));

    // What arrives is read even when the file is said to be empty: the
    // bytes, not the announcement, decide.
    r.treatAsEmpty = false;
    bool handshakeClosed = false;
    const bool sizeSaysEmpty = r.restartPos == 0 && ((r.knownEmpty && !r.expected.ignoredAtEnd) ||
                                                     (r.serverSize == 0 && m_listingType != 3));
    // Nothing told the size yet: SIZE after the transfer tells whether it
    // is empty.
    const bool sizeUntold = r.restartPos == 0 && sizeStillUntold(r) && !m_sizeUnsupported;
    if (r.dataTls && r.knownEmpty && m_greeting.contains("WinFtp Server")) {
        log.LogInfo("Closing data connection for WinFtp / 0-byte case");
        r.treatAsEmpty = true;
    } else if (r.dataTls) {
        log.LogInfo("Establishing secure data connection");
        log.LogData("ssl_protocol_4", m_sslProtocol.getString());
        t = platform::tickCountMs();
        LogContextExitor tctx(log, "ConvertToTLS");
        if (!convertDataToTls(*r.data, log, pm, handshakeClosed)) {
            // A data connection left plain, cut or refused reads the same as
            // one the server closed for an empty file: only the size tells.
            if (!sizeSaysEmpty && !(sizeUntold && handshakeClosed)) {
                log.LogError("Failed to convert receiving data socket to TLS");
                closeData(r.data, r.hb, pm);
                readFailedTransferReply(log, pm);
                return false;
            }
            log.LogData("initialGreeting", m_greeting.getString());
            log.LogInfo("TLS data connection closed by server");
            log.LogInfo("Assuming a zero-length file...");
            r.treatAsEmpty = true;
            r.emptyUntold = !sizeSaysEmpty;
        }
        log.LogDataLong("ConvertToTlsTimeMs", static_cast<int32_t>(elapsedSince(t)));
    }
    if (m_bandwidthThrottleDown != 0) {
        log.LogDataLong("BandwidthThrottleDown", m_bandwidthThrottleDown);
        r.data->setDownloadRateLimit(static_cast<uint64_t>(m_bandwidthThrottleDown));
    }
    return true;
}

// Ends a RETR whose data we can no longer take (the local disk is full)
// while the server may still be sending. Closing the data connection under
// it would make some servers end the whole session (proftpd does over TLS),
// so ABOR asks the server to stop, what it still sends is dropped until it
// ends the data connection, and the replies to RETR and ABOR are read. A
// server that does not end it within the read time-out leaves the session
// out of step: it is closed then.
void Ftp2::abortRetrData(Retrieval& r) {
    LogBase& log = r.log;
    ProgressMonitor* pm = r.pm;
    LogContextExitor ctx(log, "abortTransfer");
    bool inStep = sendCommand(StringBuffer("ABOR"), log, pm);
    if (inStep) {
        LogNull quiet;
        const IoContext drain =
            IoContext{.log = quiet,
                      .monitor = pm,
                      .heartbeatMs = r.hb,
                      .idleTimeoutMs = TessaroSocket::idleSetting(m_readTimeoutMs)}
                .withBudget(TessaroSocket::idleSetting(m_readTimeoutMs), "ReadTimeout");
        Output discard;
        IoOutcome io;
        uint64_t rate = 0, bytes = 0, total = 0;
        (void)r.data->readToOutput(discard, 65536, drain, nullptr, io, rate, bytes, total);
        char num[32];
        std::snprintf(num, sizeof num, "%" PRIu64, bytes);
        log.LogData("bytesDroppedAfterAbort", num);
        if (io.timedOut || io.aborted) {
            log.LogError("The server did not end the aborted transfer.");
            if (io.timedOut) log.LogDataLong("ReadTimeout", m_readTimeoutMs);
            inStep = false;
        }
    }
    closeData(r.data, r.hb, pm);
    // Two final replies: the transfer's (426, or 226 when it had ended)
    // and ABOR's.
    if (inStep) inStep = readFinalTransferReplies(2, log, pm);
    if (!inStep) closeOutOfStep(log, kRepliesOutOfStep);
}

// The file's bytes into the output; a transfer cut short abandons the
// session, a local write failure only the download.
bool Ftp2::receiveRetrData(Retrieval& r) {
    if (r.treatAsEmpty) return true;
    LogBase& log = r.log;
    ProgressMonitor* pm = r.pm;
    IoOutcome& io = r.io;
    PerformanceMon perf;
    perf.setDirection(PerformanceMon::kDirectionReceive);
    LogNull quiet;
    uint64_t bytes = 0;
    const uint32_t t = platform::tickCountMs();
    int passes = 0;
    for (;;) {
        bool ok = r.data->readToOutput(
            r.out, 65536,
            IoContext{.log = quiet,
                      .monitor = pm,
                      .heartbeatMs = r.hb,
                      .idleTimeoutMs = TessaroSocket::idleSetting(m_readTimeoutMs)},
            &perf, io, m_downloadRate, bytes, m_bytesReceived);
        ++passes;
        const int64_t got = r.out.getPosition() - r.startPos;
        // Our own disk failed, not the server: the session goes on.
        if (r.out.writeFailed()) {
            StringBuffer reason;
            r.out.getWriteError(reason);
            reason.trimTrailingCrLf();
            log.LogError("Failed to write the received data to the local file.");
            log.LogError(reason.getSize() != 0 ? reason.getString() : "Unknown write error.");
            log.LogData("Filename", r.name.getString());
            abortRetrData(r);
            return false;
        }
        if (io.closed) log.LogInfo("Data connection closed.");
        if (io.fatal) log.LogError("Data read fatal error.");
        if (io.timedOut) {
            log.LogError("Data read timeout.");
            log.LogDataLong("ReadTimeoutMs", m_readTimeoutMs);
        }
        if (io.aborted) {
            log.LogError("Data read aborted by application");
            log.LogError("Partial transfer received, abandoning FTP session.");
            m_partialTransfer = true;
            closeData(r.data, r.hb, pm);
            m_control->close(true, controlIo(log, pm));
            return false;
        }
        // With the full size by SIZE, what is still to come is that less the
        // restart position (a resume of a complete file gets nothing). A
        // size the listing gave may be older than the file: only the end
        // check holds the file to it.
        const int64_t expected = r.serverSize >= 0 && !r.sizeFromListing && m_listingType != 3
                                     ? r.serverSize - r.restartPos
                                     : r.expected.size;
        if (r.checkSize && got < expected && (io.closed || !ok || io.timedOut || io.fatal)) {
            log.LogError("Partial transfer received, abandoning FTP session.");
            log.LogDataLong("LocalFileSize", static_cast<int32_t>(got));
            log.LogDataLong("ExpectedFileSize", static_cast<int32_t>(expected));
            m_partialTransfer = true;
            closeData(r.data, r.hb, pm);
            m_control->close(true, controlIo(log, pm));
            return false;
        }
        // A read that timed out or failed leaves a file of unknown
        // completeness: that is a failed download, not a short file.
        if (io.timedOut || io.fatal || (!ok && !io.closed)) {
            closeData(r.data, r.hb, pm);
            log.LogError("Failed to read data socket.");
            log.LogData("Filename", r.name.getString());
            readFailedTransferReply(log, pm);
            return false;
        }
        if (r.checkSize && got < expected && passes < 1000 && !io.closed) continue;
        break;
    }
    // A quick transfer may end before the first periodic report.
    perf.finish(pm);
    log.LogDataLong(r.data->isTls() ? "ReceiveTlsTimeMs" : "ReceiveTimeMs",
                    static_cast<int32_t>(elapsedSince(t)));
    char num[32];
    std::snprintf(num, sizeof num, "%" PRIu64, bytes);
    log.LogData("NumBytesReceived", num);
    return true;
}

// The server's final reply, and the size received against the one it
// announced.
bool Ftp2::finishRetr(Retrieval& r) {
    LogBase& log = r.log;
    ProgressMonitor* pm = r.pm;
    closeData(r.data, r.hb, pm);
    const uint32_t t = platform::tickCountMs();
    bool finalRead = readCompletionReply(r.code, r.reply, log, r.positive, pm,
                                         kEchoStor | kEchoAppe | kEchoList);
    if (finalRead) {
        log.LogDataLong("statusCode3", r.code);
        log.LogData("finalReply", r.reply.getString());
        if (!r.positive) {
            log.LogError("RETR failed after reading data.");
            log.LogData("Filename", r.name.getString());
            log.LogData("FtpResponse22", r.reply.getString());
            return false;
        }
    } else {
        // Without the server's word the data may be cut short.
        log.LogError("Failed to read the final RETR reply.");
        return false;
    }
    log.LogDataLong("ReadFinalReplyTimeMs", static_cast<int32_t>(elapsedSince(t)));

    if (!retrIsWhole(r)) return false;
    if (r.io.fatal) {
        log.LogError("Returning false because of fatal error on data socket.");
        return false;
    }
    return true;
}

// The file is whole when the restart position and the bytes received make
// its full size: by SIZE where the server gave it, else the size the
// server announced (read as the full size). A size announced beside SIZE
// must agree with what arrived, as the rest or as the whole. A resumed
// download whose full size is not known cannot be told whole.
bool Ftp2::retrIsWhole(Retrieval& r) {
    LogBase& log = r.log;
    const ftpreply::ExpectedSize& e = r.expected;
    const int64_t got = r.out.getPosition() - r.startPos;
    const bool announced = e.found && !e.ignoredAtEnd;
    // Nothing told the size before: SIZE tells it now.
    if (sizeStillUntold(r) && !askRetrSize(r)) return false;
    if (r.sizeFromListing && r.restartPos + got != r.serverSize) {
        // The file may have changed since it was listed: its size now
        // decides.
        log.LogInfo("The file's size differs from its listed size: asking the server.");
        const int64_t listed = r.serverSize;
        r.serverSize = -1;
        r.sizeFromListing = false;
        if (!r.sizeAsked && !askRetrSize(r)) return false;
        // Without a size now, the listed one stands.
        if (r.serverSize < 0) r.serverSize = listed;
    }
    const bool bySize = r.serverSize >= 0 && m_listingType != 3;
    const int64_t whole = bySize ? r.serverSize : announced ? e.unadjusted : -1;
    if (r.emptyUntold && whole != 0) {
        // Taken for empty when the TLS handshake ended: only a size of 0
        // makes that a file.
        log.LogError("Failed to convert receiving data socket to TLS");
        log.LogError("The server gave no size of 0 for a data connection it closed.");
        return false;
    }
    if (whole < 0) {
        if (r.restartPos == 0) return true;
        log.LogError("The file's full size is not known: the resumed download cannot be checked.");
        return false;
    }
    const bool announcedAgrees =
        !bySize || !announced || got == e.unadjusted || r.restartPos + got == e.unadjusted;
    if (r.restartPos + got == whole && announcedAgrees) return true;
    log.LogError("Size not equal to expected size.");
    log.LogDataInt64("DownloadedSize", got);
    log.LogDataInt64("RestartPosition", r.restartPos);
    log.LogDataInt64("ExpectedSize", whole);
    if (announced) log.LogDataInt64("AnnouncedSize", e.unadjusted);
    return false;
}

bool Ftp2::downloadToFile(const char* remoteUtf8, ClsSocksClient* socks, ProgressMonitor* pm,
                          bool sizeAsTotal, const char* localPathUtf8, LogBase& log,
                          int64_t& localSize, bool& refused521) {
    LogContextExitor ctx(log, "downloadToFile");
    localSize = 0;
    refused521 = false;
    const char* path = localPathUtf8 ? localPathUtf8 : "";
    log.LogData("localFilename", path);
    bool exists = fileExistsUtf8(path, nullptr);
    XString px;
    px.setFromUtf8(path);
    bool resume = false;
    if (!exists) {
        m_restartNext = false;
        m_restartPosition = 0;
    } else if (m_restartNext) {
        log.LogInfo("Resuming transfer to local file");
        bool ok = false;
        int64_t size = getFileSizeByName(path, &ok, &log);
        if (!ok) {
            log.LogError("Failed to get files size for restart position.");
            m_restartNext = false;
        } else {
            m_restartPosition = size;
            log.LogDataLong("RestartSize32", static_cast<int32_t>(size & 0xFFFFFFFF));
            resume = true;
        }
    } else {
        log.LogInfo("Replacing existing local file");
    }
    // A resumed download appends to the partial file, which a failure keeps
    // for the next resume. Any other goes to a new file beside the target
    // that replaces it only once complete (keeping the permissions of the
    // file it replaces): a failure leaves the old file.
    OutputFile appended;
    StagedFile staged;
    bool opened;
    if (resume) {
        log.LogInfo("Opening local file for append...");
        opened = appended.openForAppend(px, log);
    } else {
        opened = staged.beginAtPath(px, &log);
    }
    if (!opened) return false;
    Output& out = resume ? static_cast<Output&>(appended) : staged.output();

    const bool ok = downloadRetrying(remoteUtf8, socks, pm, sizeAsTotal, out, log, refused521);
    // A failed resume leaves the part as it was: what came may be the file
    // from its start (REST ignored), which a later resume would build on.
    if (!ok && resume && out.getPosition() != m_restartPosition &&
        (!appended.seekAbsolute(m_restartPosition, log) || !appended.truncateHere(log)))
        log.LogError("Failed to cut the partial file back to its old size.");
    localSize = out.getPosition();
    appended.close();
    if (!ok) return false;
    if (!resume && !staged.commit(&log)) {
        log.LogError("Failed to put the downloaded file in place.");
        return false;
    }
    FileTime64 ft;
    if (remoteFileTime(remoteUtf8, ft, log, pm) && !setFileTimeX(px, ft, log))
        log.LogError("Failed to set the local file's time.");
    return true;
}

bool Ftp2::downloadRetrying(const RemoteName& remote, ClsSocksClient* socks, ProgressMonitor* pm,
                            bool sizeAsTotal, Output& out, LogBase& log, bool& refused521,
                            int64_t listedSize) {
    bool temporary = false;
    bool ok = false;
    // Each attempt sends the same REST: a retry from byte 0 would append the
    // whole file to the part.
    const bool restart = m_restartNext;
    for (int attempt = 0;; ++attempt) {
        m_restartNext = restart;
        ok = downloadToOutput(remote, socks, pm, sizeAsTotal, out, log, nullptr, refused521,
                              temporary, listedSize);
        if (ok || !temporary || attempt >= 5) break;
        bool aborted = false;
        for (int i = 0; i < 100 && !aborted; ++i) {
            sleepMs(50);
            aborted = abortRequested(pm);
        }
        if (aborted) break;
        log.LogInfo("Retrying because problem may be temporary.");
    }
    return ok;
}

bool Ftp2::remoteFileTime(const RemoteName& remote, FileTime64& out, LogBase& log,
                          ProgressMonitor* pm) {
    if (!m_hasMdtm) return false;
    LogContextExitor mctx(log, "Mdtm");
    StringBuffer value;
    return mdtm(remote, value, log, pm) &&
           ftplisting::timestampToFileTime(std::string_view(value.getString(), value.getSize()),
                                           out) &&
           out.get64() != 0;
}

bool Ftp2::downloadToMemory(const char* remoteUtf8, ClsSocksClient* socks, ProgressMonitor* pm,
                            bool sizeAsTotal, DataBuffer& buffer, LogBase& log) {
    if (m_restartNext) {
        if (buffer.getSize() == 0)
            m_restartNext = false;
        else
            m_restartPosition = buffer.getSize();
    }
    OutputDataBuffer out(&buffer);
    (void)out.seekToEnd(log); // a buffer output always has an end
    bool refused521 = false, temporary = false;
    const uint32_t before = buffer.getSize();
    const bool restart = m_restartNext;
    bool ok = downloadToOutput(remoteUtf8, socks, pm, sizeAsTotal, out, log, &buffer, refused521,
                               temporary);
    if (!ok && temporary) {
        sleepMs(50);
        log.LogInfo("Retrying one time because problem may be temporary.");
        m_restartNext = restart;
        ok = downloadToOutput(remoteUtf8, socks, pm, sizeAsTotal, out, log, &buffer, refused521,
                              temporary);
    }
    // As for a file: a failure leaves the buffer as it was.
    if (!ok && buffer.getSize() > before) buffer.shorten(buffer.getSize() - before);
    return ok;
}

// What the steps of one STOR or APPE share: the call's arguments, the
// data connection, the server's last reply and where the upload began.
struct Ftp2::Store {
    bool append;
    DataSource& source;
    ClsSocksClient* socks;
    ProgressMonitor* pm;
    LogBase& log;
    int32_t verbosity;

    bool v = false;
    uint32_t hb = 0;
    StringBuffer name{};
    DataBuffer encoded{};
    bool resumed = false;
    // What the remote file holds before the upload, when startKnown (SIZE).
    int64_t remoteStart = 0;
    bool startKnown = false;
    bool dataTls = false;
    std::unique_ptr<Socket2> data{};
    int32_t code = -1;
    StringBuffer reply{};
    bool positive = false;
    uint64_t sentBefore = 0;
};

bool Ftp2::uploadFromSource(bool append, const char* remoteUtf8, DataSource& source,
                            ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log,
                            int32_t verbosity) {
    LogContextExitor ctx(log, "uploadFromSource");
    Store s{append, source, socks, pm, log, verbosity};
    s.v = verbosity >= 0;
    s.hb = static_cast<uint32_t>(m_heartbeatMs);
    s.name.setString(remoteUtf8 ? remoteUtf8 : "");
    if (s.name.getSize() == 0) {
        log.LogError("Filename name is empty or NULL");
        return false;
    }
    if (!encodeCommandArg(s.name.getString(), s.encoded, log)) return false;
    if (s.v) log.LogData("initialGreeting", m_greeting.getString());
    if (!setTypeBinary(log, pm)) {
        log.LogError("Failed to ensure correct mode.");
        return false;
    }
    if (s.v) log.LogDataLong("restartNext", m_restartNext ? 1 : 0);
    if (m_restartNext) {
        if (!resumeStore(s)) return false;
    } else if (s.append && !m_sizeUnsupported && !appendStartSize(s)) {
        return false;
    }
    if (!openStoreData(s) || !sendStore(s) || !sendStoreData(s)) return false;
    return verifyStore(s);
}

// RestartNext: the bytes the server holds (by SIZE) are skipped in the
// source and the rest appended. A SIZE reply that is no byte count starts
// the upload over with STOR: appended, the whole source would follow
// whatever the server holds.
bool Ftp2::resumeStore(Store& s) {
    LogBase& log = s.log;
    m_restartNext = false;
    s.append = true;
    log.LogInfo("SizeCommandForAppendRestart");
    StringBuffer value;
    if (sizeCmd(s.name.getString(), value, log, s.pm)) {
        int64_t n = 0;
        if (!sizeValueDigits(value, n)) {
            log.LogInfo("The SIZE reply holds no byte count: the whole file goes with STOR.");
            s.append = false;
            return true;
        }
        s.startKnown = true;
        if (n > 0) {
            s.remoteStart = n;
            if (!discardBytes(s.source, n, log)) {
                log.LogError("Failed to discard 1st N bytes.");
                log.LogDataLong("discardSize", static_cast<int32_t>(n));
                return false;
            }
            if (s.pm) {
                bool aborted = false;
                s.pm->consumeBytes64(n, aborted);
                if (aborted) {
                    log.LogError("Aborted by application");
                    return false;
                }
            }
            if (s.source.endOfStream()) {
                log.LogError("Already at end-of-file");
                return false;
            }
            s.resumed = true;
        }
    } else if (m_lastReplyCode != 550) {
        // Only "no such file" means the whole file is to go: otherwise
        // the server's part would get the whole file appended to it.
        log.LogError("Cannot learn the size of the remote file to resume the upload.");
        return false;
    } else {
        // A 550 may also be a SIZE refused for a file that exists: STOR
        // leaves the whole file either way, where APPE would add it to
        // the part.
        log.LogInfo("No size for the remote file: the whole file goes with STOR.");
        s.append = false;
    }
    return true;
}

// An append: what the file holds before, so that its size afterwards can
// be checked. A name the server has no size for ("no such file") starts at
// 0; a server without SIZE leaves the append unchecked.
bool Ftp2::appendStartSize(Store& s) {
    LogBase& log = s.log;
    StringBuffer value;
    m_lastReplyCode = -1;
    if (sizeCmd(s.name.getString(), value, log, s.pm)) {
        if (!sizeValueDigits(value, s.remoteStart)) {
            log.LogError("The SIZE reply holds no byte count: the append could not be checked.");
            return false;
        }
        s.startKnown = true;
    } else if (m_lastReplyCode == 550 && isControlConnected()) {
        log.LogInfo("The server has no size for the name: the append starts a new file.");
        s.remoteStart = 0;
        s.startKnown = true;
    } else if (sizeRefused()) {
        noteSizeRefusal(m_lastReplyCode);
        log.LogInfo("The server refused SIZE: the append's size is unchecked.");
    } else {
        log.LogError("Cannot learn the size of the remote file to check the append.");
        return false;
    }
    return true;
}

// Data protection and the data connection (passive, or the active
// listener).
bool Ftp2::openStoreData(Store& s) {
    LogBase& log = s.log;
    ProgressMonitor* pm = s.pm;
    if (s.v) {
        log.LogDataLong("ModeZ", 0);
        log.LogDataLong("BinaryMode", 1);
    }
    if (!prepareDataProtection(log, pm, s.dataTls, s.verbosity)) {
        log.LogError("PBSZ/PROT failed");
        return false;
    }
    bool refused521 = false;
    if (m_passive) {
        if (s.v) log.LogInfo("Passive transfer mode");
        s.data = passiveDataSocket(s.socks, log, pm);
        if (!s.data) {
            log.LogError("Failed to setup passive data socket for PutFile");
            return false;
        }
    } else {
        if (s.v) log.LogInfo("Active transfer mode");
        if (!activeDataSocket(log, pm, refused521, s.verbosity)) {
            log.LogError("Failed to setup active data socket.");
            log.LogInfo("Try using passive mode instead.");
            return false;
        }
    }
    return true;
}

// STOR or APPE, the active data connection accepted, and the server's
// first reply.
bool Ftp2::sendStore(Store& s) {
    LogBase& log = s.log;
    ProgressMonitor* pm = s.pm;
    const char* verb = s.append ? "APPE " : "STOR ";
    StringBuffer cmd(verb);
    cmd.appendN(s.encoded.getData(), static_cast<int32_t>(s.encoded.getSize()));
    if (s.v) {
        log.LogData("command", verb);
        log.LogData("PutFilename", s.name.getString());
    }
    if (!sendCommand(cmd, log, pm)) {
        log.LogError("Failed to send STOR or APPE command");
        closeData(s.data, s.hb, pm);
        return false;
    }

    if (!m_passive) {
        if (s.v) log.LogInfo("Begin waiting to accept Active data connection...");
        bool aborted = false;
        s.data = acceptDataConnection(log, pm, static_cast<uint32_t>(m_idleTimeoutMs), aborted);
        m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
        if (!s.data) {
            if (aborted) {
                log.LogError("Aborted or timed out while waiting for PutFile data connection");
            } else {
                log.LogError("Failed to accept PutFile data connection");
                log.LogInfo("Try using Passive mode by setting the Passive property = true");
            }
            readFailedTransferReply(log, pm);
            return false;
        }
        if (s.v) log.LogInfo("DataConnectionReady");
    }
    if (!readReply(s.code, s.reply, log, s.positive, pm, kEchoRetr | kEchoList)) {
        log.LogError(s.append ? "Failed to read APPE reply" : "Failed to read STOR reply");
        log.LogData("Filename", s.name.getString());
        appendSessionLog("Failed to get 150 reply, closing data connection.\r\n");
        closeData(s.data, s.hb, pm);
        return false;
    }
    if (!s.positive) {
        log.LogError(s.append ? "APPE failed" : "STOR failed");
        log.LogData("Filename", s.name.getString());
        log.LogData("FtpResponse24", s.reply.getString());
        appendSessionLog("Failed to get successful 150 reply, closing data connection.\r\n");
        closeData(s.data, s.hb, pm);
        return false;
    }
    if (s.v) log.LogData("StorResponse", s.reply.getString());
    return true;
}

// The source's bytes over the data connection (TLS when protected), its
// close as the end of the file, and the server's final reply.
bool Ftp2::sendStoreData(Store& s) {
    LogBase& log = s.log;
    ProgressMonitor* pm = s.pm;
    s.data->setIdleTimeoutMs(static_cast<uint32_t>(m_idleTimeoutMs));
    if (s.dataTls) {
        if (s.v) log.LogData("ssl_protocol_5", m_sslProtocol.getString());
        bool closedByServer = false;
        if (!convertDataToTls(*s.data, log, pm, closedByServer)) {
            appendSessionLog("Failed to convert data connection to TLS.\r\n");
            log.LogError("Failed to convert data socket to TLS");
            closeData(s.data, s.hb, pm);
            readFailedTransferReply(log, pm);
            return false;
        }
    }
    if (m_bandwidthThrottleUp != 0)
        s.data->setUploadRateLimit(static_cast<uint64_t>(m_bandwidthThrottleUp));
    if (s.v) {
        log.LogDataLong("SendBufferSize", 65536);
        log.LogInfo("Sending uncompressed...");
    }
    // Reported as the upload rate.
    PerformanceMon perf;
    perf.setDirection(PerformanceMon::kDirectionSend);
    DataBuffer tail;
    uint64_t rate = 0;
    s.sentBefore = m_bytesSent;
    if (!s.data->SendOnSocketFromSource(
            s.source, 65536,
            IoContext{.log = log,
                      .monitor = pm,
                      .heartbeatMs = s.hb,
                      .idleTimeoutMs = TessaroSocket::idleSetting(m_idleTimeoutMs)},
            &perf, false, rate, m_bytesSent, &tail)) {
        appendSessionLog("Failed to send data, closing data connection.\r\n");
        closeData(s.data, s.hb, pm);
        log.LogError("Failed to send data.");
        log.LogData("Filename", s.name.getString());
        readFailedTransferReply(log, pm);
        return false;
    }
    perf.finish(pm);
    if (s.v) log.LogDataHex("lastBytesSent", tail.getData(), tail.getSize());
    ProgressEvent* ev = pm ? pm->event() : nullptr;
    if (ev) ev->ProgressInfo("PutFile", "Closing data connection.");
    // The server takes the end of the connection (under TLS its
    // close-notify) as the end of the file.
    s.data->close(true, controlIo(log, pm));
    s.data.reset();
    if (ev) ev->ProgressInfo("PutFile", "Reading final reply.");
    if (!readCompletionReply(s.code, s.reply, log, s.positive, pm, kEchoRetr | kEchoList)) {
        log.LogDataLong("IdleTimeoutMs", m_idleTimeoutMs);
        log.LogError(s.append ? "Failed to read 2nd APPE reply" : "Failed to read 2nd STOR reply");
        log.LogData("Filename", s.name.getString());
        appendSessionLog("Never received final reply on control channel.\r\n");
        // Without the server's word nobody knows the file arrived whole.
        return false;
    }
    if (ev) ev->ProgressInfo("FinalReply", s.reply.getString());
    m_uploadRate = rate;
    if (!s.positive) {
        log.LogError(s.append ? "APPE failed after reading data."
                              : "STOR failed after reading data.");
        log.LogData("FtpResponse25", s.reply.getString());
        return false;
    }
    return true;
}

// What the server holds against what was sent: its size, and its XCRC
// when the session checks it.
bool Ftp2::verifyStore(Store& s) {
    LogBase& log = s.log;
    ProgressMonitor* pm = s.pm;
    // A data connection cut after the last byte left our side can still
    // leave the server with less than was sent, and say 226 all the same.
    // Wherever the server has SIZE, the file it holds is checked.
    if (!m_sizeUnsupported && (!s.append || s.startKnown) &&
        !remoteSizeMatches(s.name.getString(), s.remoteStart + int64_t(m_bytesSent - s.sentBefore),
                           log, pm))
        return false;
    if (m_autoXcrc && m_hasXcrc) {
        if (s.append && !s.resumed) {
            log.LogInfo("Skipping XCRC: the remote file holds bytes this upload did not send.");
            return true;
        }
        uint32_t local = s.source.getCrc();
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", local);
        log.LogData("localFileCrc", hex);
        LogContextExitor xctx(log, "Xcrc");
        StringBuffer value;
        if (!xcrc(s.name.getString(), value, log, pm)) {
            log.LogError("XCRC failed");
            return false;
        }
        uint32_t remote = static_cast<uint32_t>(std::strtoul(value.getString(), nullptr, 16));
        if (remote != local) {
            log.LogError("Local and remote CRCs do not match.");
            return false;
        }
    }
    return true;
}

bool Ftp2::putFile(const char* remoteUtf8, const char* localPathUtf8, ClsSocksClient* socks,
                   ProgressMonitor* pm, LogBase& log) {
    return appendOrPutFile(false, remoteUtf8, localPathUtf8, socks, pm, log);
}

bool Ftp2::appendFile(const char* remoteUtf8, const char* localPathUtf8, ClsSocksClient* socks,
                      ProgressMonitor* pm, LogBase& log) {
    return appendOrPutFile(true, remoteUtf8, localPathUtf8, socks, pm, log);
}

bool Ftp2::appendOrPutFile(bool append, const char* remoteUtf8, const char* localPathUtf8,
                           ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log) {
    XString px;
    px.setFromUtf8(localPathUtf8 ? localPathUtf8 : "");
    TessaroHandle* h = openFileForReadX(px, nullptr, &log);
    if (h == nullptr) return false;
    FileDataSource src;
    src.adoptHandle(h, px.getUtf8());
    // The CRC-32 of what is sent is only compared with the server's XCRC.
    src.setComputeCrc(m_autoXcrc);
    bool ok = false;
    int64_t size = getFileSizeByName(px.getUtf8(), &ok, nullptr);
    char num[32];
    std::snprintf(num, sizeof num, "%" PRId64, size);
    log.LogData("localFileSize", num);
    return uploadFromSource(append, remoteUtf8, src, socks, pm, log, 0);
}

bool Ftp2::putFromMemory(const char* remoteUtf8, const DataBuffer& bytes, ClsSocksClient* socks,
                         ProgressMonitor* pm, LogBase& log) {
    log.LogDataLong("NumBytesToUpload", static_cast<int32_t>(bytes.getSize()));
    MemoryDataSource src;
    src.setData(bytes.getData(), bytes.getSize(), false);
    src.setComputeCrc(m_autoXcrc);
    return uploadFromSource(false, remoteUtf8, src, socks, pm, log, 0);
}

bool Ftp2::appendFromMemory(const char* remoteUtf8, const DataBuffer& bytes, ClsSocksClient* socks,
                            ProgressMonitor* pm, LogBase& log) {
    MemoryDataSource src;
    src.setData(bytes.getData(), bytes.getSize(), false);
    src.setComputeCrc(m_autoXcrc);
    return uploadFromSource(true, remoteUtf8, src, socks, pm, log, 0);
}

void Ftp2::readFailedTransferReply(LogBase& log, ProgressMonitor* pm) {
    // The server answers a transfer that failed on the data connection too
    // (425, 426, 451); left unread, that reply would answer the next
    // command, and so would replies still coming when it does not come.
    if (!readFinalTransferReplies(1, log, pm)) closeOutOfStep(log, kRepliesOutOfStep);
}

bool Ftp2::readFinalTransferReplies(int wanted, LogBase& log, ProgressMonitor* pm) {
    // All of them within one idle time-out from the start, as any reply:
    // preliminary lines between them do not stretch the wait.
    const IoContext io = controlIo(log, pm).withIdleBudget();
    for (int finals = 0; finals < wanted;) {
        int32_t code = 0;
        StringBuffer reply;
        bool positive = false;
        if (!readReplyIn(io, code, reply, positive,
                         kEchoRetr | kEchoStor | kEchoAppe | kEchoList)) {
            log.LogError("No final reply to the ended transfer.");
            return false;
        }
        log.LogData("transferReply", reply.getString());
        if (code < 100 || code >= 200) ++finals;
    }
    return true;
}

bool Ftp2::sizeRefused() {
    return m_lastReplyCode >= 500 && m_lastReplyCode < 600 && isControlConnected();
}

bool Ftp2::remoteSizeMatches(const char* remoteUtf8, int64_t sent, LogBase& log,
                             ProgressMonitor* pm) {
    LogContextExitor sctx(log, "VerifyRemoteSize");
    StringBuffer value;
    m_lastReplyCode = -1;
    if (!sizeCmd(remoteUtf8, value, log, pm)) {
        // Some accounts (upload only) refuse SIZE: the server's own word on
        // the upload stands, unchecked. No answer at all is no success.
        if (sizeRefused()) {
            noteSizeRefusal(m_lastReplyCode);
            log.LogInfo("The server refused SIZE: the upload's size is unchecked.");
            return true;
        }
        log.LogError("The server did not give the uploaded file's size.");
        return false;
    }
    int64_t remote = 0;
    if (!sizeValueDigits(value, remote)) {
        log.LogError("The SIZE reply for the uploaded file holds no byte count.");
        log.LogData("size", value.getString());
        return false;
    }
    if (remote == sent) return true;
    log.LogError("The uploaded file's size on the server differs from the bytes sent.");
    log.LogDataInt64("remoteFileSize", remote);
    log.LogDataInt64("bytesSent", sent);
    return false;
}

} // namespace tessaro
