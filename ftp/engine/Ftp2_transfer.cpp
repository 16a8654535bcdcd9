// File transfers of the FTP engine: RETR into any output (a file with
// resume, retries and the server's time; memory), and STOR or APPE from
// any source (a file or memory; resume; XCRC check).

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/SysTimeRec.h"
#include "core/os/TessaroHandle.h"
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

bool Ftp2::downloadToOutput(const char* remoteUtf8, ClsSocksClient* socks, ProgressMonitor* pm,
                            bool sizeAsTotal, Output& out, LogBase& log, DataBuffer* memory,
                            bool& refused521, bool& temporary) {
    LogContextExitor ctx(log, "downloadToOutput");
    m_lastTransferCode = 0;
    m_lastTransferReply.clear();
    refused521 = temporary = false;
    m_partialTransfer = false;
    const uint32_t hb = static_cast<uint32_t>(m_heartbeatMs);

    StringBuffer name(remoteUtf8 ? remoteUtf8 : "");
    name.trimTrailingCrLf();
    if (name.getSize() == 0) {
        log.LogError("Filename name is empty or NULL");
        return false;
    }
    DataBuffer encoded;
    encodeCommandArg(name.getString(), encoded);
    StringBuffer cmd("RETR ");
    cmd.appendN(encoded.getData(), static_cast<int32_t>(encoded.getSize()));

    if (!setTypeBinary(log, pm)) return false;
    log.LogDataLong("ModeZ", 0);
    log.LogDataLong("BinaryMode", 1);
    const int64_t startPos = out.getPosition();

    bool dataTls = false;
    if (!prepareDataProtection(log, pm, dataTls, 0)) return false;

    std::unique_ptr<Socket2> data;
    uint32_t t = platform::tickCountMs();
    if (m_passive) {
        log.LogInfo("Passive transfer mode");
        data = passiveDataSocket(socks, log, pm);
        if (!data) {
            log.LogError("Failed to setup passive data socket for GetFile");
            return false;
        }
        log.LogDataLong("PassiveDataConnectionSetupTimeMs", static_cast<int32_t>(elapsedSince(t)));
    } else {
        log.LogInfo("Active transfer mode");
        if (!activeDataSocket(log, pm, refused521, 0)) {
            log.LogError("Failed to setup active data socket.");
            log.LogInfo("Try using passive mode instead.");
            return false;
        }
        log.LogDataLong("PortCommandTimeMs", static_cast<int32_t>(elapsedSince(t)));
    }

    if (abortRequested(pm)) {
        closeData(data, hb, pm);
        return false;
    }
    int64_t restartPos = 0;
    if (m_restartNext) {
        m_restartNext = false;
        restartPos = m_restartPosition;
        char num[32];
        std::snprintf(num, sizeof num, "%" PRId64, restartPos);
        log.LogData("RestartPosition", num);
        if (!rest(num, log, pm)) {
            log.LogError("REST failed");
            closeData(data, hb, pm);
            return false;
        }
        if (abortRequested(pm)) {
            closeData(data, hb, pm);
            return false;
        }
    }

    log.LogData("RetrFilename", cmd.getString() + 5);
    if (!sendCommand(cmd, log, pm)) {
        log.LogError("Failed to send RETR command on control connection");
        closeData(data, hb, pm);
        return false;
    }
    int32_t code = -1;
    StringBuffer reply;
    bool positive = false;
    if (!readReply(code, reply, log, positive, pm, kEchoStor | kEchoAppe | kEchoList)) {
        log.LogError("Failed to read RETR reply");
        log.LogData("Filename", name.getString());
        closeData(data, hb, pm);
        return false;
    }
    m_lastTransferCode = code;
    m_lastTransferReply.setSb(reply);
    if (!positive) {
        log.LogError("RETR failed");
        log.LogData("Filename", name.getString());
        log.LogData("FtpResponse21", reply.getString());
        if (reply.beginsWith("425") && reply.containsIgnoreCase("Address already in use"))
            temporary = true;
        closeData(data, hb, pm);
        return false;
    }
    log.LogData("RETR_reply", reply.getString());

    ftpreply::ExpectedSize expected;
    ftpreply::expectedSize(reply, m_greeting, m_systemType, m_listingType == 3, restartPos,
                           expected);
    if (expected.adjusted)
        log.LogDataLong("adjustedExpectedSize", static_cast<int32_t>(expected.size));
    const bool knownEmpty = expected.found && expected.size == 0;
    const bool checkSize = expected.found && expected.size > 0 && !expected.ignoredAtEnd;
    if (expected.found && expected.size > 0) {
        char num[32];
        std::snprintf(num, sizeof num, "%" PRId64, expected.size);
        log.LogData("expectedSize", num);
        if (sizeAsTotal && pm) pm->reset(expected.size);
    }
    if (knownEmpty) log.LogInfo("This file is known to be 0 bytes in length.");
    if (memory != nullptr && expected.found && expected.size > 0) {
        // Reserve what the server announces, but never more than the cap:
        // the buffer grows with what really arrives.
        uint64_t want = static_cast<uint64_t>(expected.size) + 128;
        if (want > kMaxDownloadReserve) want = kMaxDownloadReserve;
        if (!memory->ensureBuffer(memory->getSize() + static_cast<uint32_t>(want))) {
            log.LogError("Unable to allocate memory to receive FTP file download");
            log.LogDataLong("numBytesRequired", static_cast<int32_t>(want));
            closeData(data, hb, pm);
            return false;
        }
    }

    if (!m_passive) {
        t = platform::tickCountMs();
        bool aborted = false;
        data = acceptDataConnection(log, pm, static_cast<uint32_t>(m_idleTimeoutMs), aborted);
        m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
        if (!data) {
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
        closeData(data, hb, pm);
        return false;
    }
    data->setIdleTimeoutMs(static_cast<uint32_t>(m_idleTimeoutMs));

    bool treatAsEmpty = knownEmpty;
    bool handshakeClosed = false;
    if (dataTls && knownEmpty && m_greeting.contains("WinFtp Server")) {
        log.LogInfo("Closing data connection for WinFtp / 0-byte case");
    } else if (dataTls) {
        log.LogInfo("Establishing secure data connection");
        log.LogData("ssl_protocol_4", m_sslProtocol.getString());
        t = platform::tickCountMs();
        LogContextExitor tctx(log, "ConvertToTLS");
        if (!convertDataToTls(*data, log, pm, handshakeClosed)) {
            if (!handshakeClosed) {
                log.LogError("Failed to convert receiving data socket to TLS");
                closeData(data, hb, pm);
                readFailedTransferReply(log, pm);
                return false;
            }
            log.LogData("initialGreeting", m_greeting.getString());
            log.LogInfo("TLS data connection closed by server");
            log.LogInfo("Assuming a zero-length file...");
            treatAsEmpty = true;
        }
        log.LogDataLong("ConvertToTlsTimeMs", static_cast<int32_t>(elapsedSince(t)));
    }
    if (m_bandwidthThrottleDown != 0) {
        log.LogDataLong("BandwidthThrottleDown", m_bandwidthThrottleDown);
        data->setDownloadRateLimit(static_cast<uint64_t>(m_bandwidthThrottleDown));
    }

    IoOutcome io;
    if (!treatAsEmpty) {
        PerformanceMon perf;
        perf.setDirection(PerformanceMon::kDirectionReceive);
        LogNull quiet;
        uint64_t bytes = 0;
        t = platform::tickCountMs();
        int passes = 0;
        for (;;) {
            bool ok = data->readToOutput(
                out, 65536,
                IoContext{.log = quiet,
                          .monitor = pm,
                          .heartbeatMs = hb,
                          .idleTimeoutMs = TessaroSocket::idleSetting(m_readTimeoutMs)},
                &perf, io, m_downloadRate, bytes, m_bytesReceived);
            ++passes;
            const int64_t got = out.getPosition() - startPos;
            // Our own disk failed, not the server: the session goes on.
            if (out.writeFailed()) {
                StringBuffer reason;
                out.getWriteError(reason);
                reason.trimTrailingCrLf();
                log.LogError("Failed to write the received data to the local file.");
                log.LogError(reason.getSize() != 0 ? reason.getString() : "Unknown write error.");
                log.LogData("Filename", name.getString());
                closeData(data, hb, pm);
                readFailedTransferReply(log, pm);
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
                closeData(data, hb, pm);
                m_control->close(true, controlIo(log, pm));
                return false;
            }
            if (checkSize && got < expected.size && (io.closed || !ok || io.timedOut || io.fatal)) {
                log.LogError("Partial transfer received, abandoning FTP session.");
                log.LogDataLong("LocalFileSize", static_cast<int32_t>(got));
                log.LogDataLong("ExpectedFileSize", static_cast<int32_t>(expected.size));
                m_partialTransfer = true;
                closeData(data, hb, pm);
                m_control->close(true, controlIo(log, pm));
                return false;
            }
            // A read that timed out or failed leaves a file of unknown
            // completeness: that is a failed download, not a short file.
            if (io.timedOut || io.fatal || (!ok && !io.closed)) {
                closeData(data, hb, pm);
                log.LogError("Failed to read data socket.");
                log.LogData("Filename", name.getString());
                readFailedTransferReply(log, pm);
                return false;
            }
            if (checkSize && got < expected.size && passes < 1000 && !io.closed) continue;
            break;
        }
        // A quick transfer may end before the first periodic report.
        perf.finish(pm);
        log.LogDataLong(data->isTls() ? "ReceiveTlsTimeMs" : "ReceiveTimeMs",
                        static_cast<int32_t>(elapsedSince(t)));
        char num[32];
        std::snprintf(num, sizeof num, "%" PRIu64, bytes);
        log.LogData("NumBytesReceived", num);
    }

    closeData(data, hb, pm);
    t = platform::tickCountMs();
    bool finalRead = readReply(code, reply, log, positive, pm, kEchoStor | kEchoAppe | kEchoList);
    if (finalRead) {
        log.LogDataLong("statusCode3", code);
        log.LogData("finalReply", reply.getString());
        if (!positive) {
            log.LogError("RETR failed after reading data.");
            log.LogData("Filename", name.getString());
            log.LogData("FtpResponse22", reply.getString());
            return false;
        }
    } else {
        // Without the server's word the data may be cut short.
        log.LogError("Failed to read the final RETR reply.");
        return false;
    }
    log.LogDataLong("ReadFinalReplyTimeMs", static_cast<int32_t>(elapsedSince(t)));

    const int64_t got = out.getPosition() - startPos;
    if (checkSize && got != expected.size && !(expected.adjusted && got == expected.unadjusted)) {
        log.LogError("Size not equal to expected size.");
        log.LogDataLong("DownloadedSize", static_cast<int32_t>(got));
        log.LogDataLong("ExpectedSize", static_cast<int32_t>(expected.size));
        return false;
    }
    if (io.fatal) {
        log.LogError("Returning false because of fatal error on data socket.");
        return false;
    }
    return true;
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
    // that replaces it only once complete: a failure leaves the old file.
    OutputFile out;
    XString written;
    bool opened;
    if (resume) {
        log.LogInfo("Opening local file for append...");
        opened = out.openForAppend(px, log);
        written.copyFromX(px);
    } else {
        XString dir;
        dir.copyFromX(px);
        removeFileNamePart(dir);
        if (dir.getSizeUtf8() == 0) dir.setFromUtf8(".");
        opened = out.createTempFile("tsftp", dir.getUtf8(), written, log, false);
    }
    if (!opened) return false;

    const bool ok = downloadRetrying(remoteUtf8, socks, pm, sizeAsTotal, out, log, refused521);
    localSize = out.getPosition();
    out.close();
    if (!ok) {
        if (!resume) (void)deleteFileX(written, nullptr); // cleanup; the failure is reported
        return false;
    }
    if (!resume && !replaceFileX(written, px, &log)) {
        log.LogError("Failed to put the downloaded file in place.");
        (void)deleteFileX(written, nullptr); // cleanup; the failure is reported
        return false;
    }
    FileTime64 ft;
    if (remoteFileTime(remoteUtf8, ft, log, pm) && !setFileTimeX(px, ft, log))
        log.LogError("Failed to set the local file's time.");
    return true;
}

bool Ftp2::downloadRetrying(const char* remoteUtf8, ClsSocksClient* socks, ProgressMonitor* pm,
                            bool sizeAsTotal, Output& out, LogBase& log, bool& refused521) {
    bool temporary = false;
    bool ok = false;
    for (int attempt = 0;; ++attempt) {
        ok = downloadToOutput(remoteUtf8, socks, pm, sizeAsTotal, out, log, nullptr, refused521,
                              temporary);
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

bool Ftp2::remoteFileTime(const char* remoteUtf8, FileTime64& out, LogBase& log,
                          ProgressMonitor* pm) {
    if (!m_hasMdtm) return false;
    LogContextExitor mctx(log, "Mdtm");
    StringBuffer value;
    return mdtm(remoteUtf8, value, log, pm) &&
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
    bool ok = downloadToOutput(remoteUtf8, socks, pm, sizeAsTotal, out, log, &buffer, refused521,
                               temporary);
    if (!ok && temporary) {
        sleepMs(50);
        log.LogInfo("Retrying one time because problem may be temporary.");
        ok = downloadToOutput(remoteUtf8, socks, pm, sizeAsTotal, out, log, &buffer, refused521,
                              temporary);
    }
    return ok;
}

bool Ftp2::uploadFromSource(bool append, const char* remoteUtf8, DataSource& source,
                            ClsSocksClient* socks, ProgressMonitor* pm, LogBase& log,
                            int32_t verbosity) {
    LogContextExitor ctx(log, "uploadFromSource");
    const bool v = verbosity >= 0;
    const uint32_t hb = static_cast<uint32_t>(m_heartbeatMs);
    StringBuffer name(remoteUtf8 ? remoteUtf8 : "");
    name.trimTrailingCrLf();
    if (name.getSize() == 0) {
        log.LogError("Filename name is empty or NULL");
        return false;
    }
    if (v) log.LogData("initialGreeting", m_greeting.getString());
    if (!setTypeBinary(log, pm)) {
        log.LogError("Failed to ensure correct mode.");
        return false;
    }
    if (v) log.LogDataLong("restartNext", m_restartNext ? 1 : 0);

    bool resumed = false;
    int64_t remoteStart = 0;
    if (m_restartNext) {
        m_restartNext = false;
        append = true;
        log.LogInfo("SizeCommandForAppendRestart");
        StringBuffer value;
        if (sizeCmd(name.getString(), value, log, pm)) {
            int64_t n = std::strtoll(value.getString(), nullptr, 10);
            if (n > 0) {
                remoteStart = n;
                if (!discardBytes(source, n, log)) {
                    log.LogError("Failed to discard 1st N bytes.");
                    log.LogDataLong("discardSize", static_cast<int32_t>(n));
                    return false;
                }
                if (pm) {
                    bool aborted = false;
                    pm->consumeBytes64(n, aborted);
                    if (aborted) {
                        log.LogError("Aborted by application");
                        return false;
                    }
                }
                if (source.endOfStream()) {
                    log.LogError("Already at end-of-file");
                    return false;
                }
                resumed = true;
            }
        } else if (m_lastReplyCode != 550) {
            // Only "no such file" means the whole file is to go: otherwise
            // the server's part would get the whole file appended to it.
            log.LogError("Cannot learn the size of the remote file to resume the upload.");
            return false;
        }
    }

    const char* verb = append ? "APPE " : "STOR ";
    if (v) {
        log.LogDataLong("ModeZ", 0);
        log.LogDataLong("BinaryMode", 1);
    }
    bool dataTls = false;
    if (!prepareDataProtection(log, pm, dataTls, verbosity)) {
        log.LogError("PBSZ/PROT failed");
        return false;
    }

    std::unique_ptr<Socket2> data;
    bool refused521 = false;
    if (m_passive) {
        if (v) log.LogInfo("Passive transfer mode");
        data = passiveDataSocket(socks, log, pm);
        if (!data) {
            log.LogError("Failed to setup passive data socket for PutFile");
            return false;
        }
    } else {
        if (v) log.LogInfo("Active transfer mode");
        if (!activeDataSocket(log, pm, refused521, verbosity)) {
            log.LogError("Failed to setup active data socket.");
            log.LogInfo("Try using passive mode instead.");
            return false;
        }
    }

    DataBuffer encoded;
    encodeCommandArg(name.getString(), encoded);
    StringBuffer cmd(verb);
    cmd.appendN(encoded.getData(), static_cast<int32_t>(encoded.getSize()));
    if (v) {
        log.LogData("command", verb);
        log.LogData("PutFilename", name.getString());
    }
    if (!sendCommand(cmd, log, pm)) {
        log.LogError("Failed to send STOR or APPE command");
        closeData(data, hb, pm);
        return false;
    }

    int32_t code = -1;
    StringBuffer reply;
    bool positive = false;
    bool haveReply = false;
    const int32_t echo = kEchoRetr | kEchoList;
    if (!m_passive) {
        if (v) log.LogInfo("Begin waiting to accept Active data connection...");
        bool aborted = false;
        data = acceptDataConnection(log, pm, static_cast<uint32_t>(m_idleTimeoutMs), aborted);
        m_listener->closeQuietly(controlIo(log, pm).withIdle(1000));
        if (!data) {
            if (aborted) {
                log.LogError("Aborted or timed out while waiting for PutFile data connection");
            } else {
                log.LogError("Failed to accept PutFile data connection");
                log.LogInfo("Try using Passive mode by setting the Passive property = true");
            }
            readFailedTransferReply(log, pm);
            return false;
        }
        if (v) log.LogInfo("DataConnectionReady");
    }
    if (!haveReply) {
        if (!readReply(code, reply, log, positive, pm, echo)) {
            log.LogError(append ? "Failed to read APPE reply" : "Failed to read STOR reply");
            log.LogData("Filename", name.getString());
            appendSessionLog("Failed to get 150 reply, closing data connection.\r\n");
            closeData(data, hb, pm);
            return false;
        }
        if (!positive) {
            log.LogError(append ? "APPE failed" : "STOR failed");
            log.LogData("Filename", name.getString());
            log.LogData("FtpResponse24", reply.getString());
            appendSessionLog("Failed to get successful 150 reply, closing data connection.\r\n");
            closeData(data, hb, pm);
            return false;
        }
        if (v) log.LogData("StorResponse", reply.getString());
    }
    data->setIdleTimeoutMs(static_cast<uint32_t>(m_idleTimeoutMs));
    if (dataTls) {
        if (v) log.LogData("ssl_protocol_5", m_sslProtocol.getString());
        bool closedByServer = false;
        if (!convertDataToTls(*data, log, pm, closedByServer)) {
            appendSessionLog("Failed to convert data connection to TLS.\r\n");
            log.LogError("Failed to convert data socket to TLS");
            closeData(data, hb, pm);
            readFailedTransferReply(log, pm);
            return false;
        }
    }
    if (m_bandwidthThrottleUp != 0)
        data->setUploadRateLimit(static_cast<uint64_t>(m_bandwidthThrottleUp));
    if (v) {
        log.LogDataLong("SendBufferSize", 65536);
        log.LogInfo("Sending uncompressed...");
    }
    // Reported as the upload rate.
    PerformanceMon perf;
    perf.setDirection(PerformanceMon::kDirectionSend);
    DataBuffer tail;
    uint64_t rate = 0;
    const uint64_t sentBefore = m_bytesSent;
    if (!data->SendOnSocketFromSource(
            source, 65536,
            IoContext{.log = log,
                      .monitor = pm,
                      .heartbeatMs = hb,
                      .idleTimeoutMs = TessaroSocket::idleSetting(m_idleTimeoutMs)},
            &perf, false, rate, m_bytesSent, &tail)) {
        appendSessionLog("Failed to send data, closing data connection.\r\n");
        closeData(data, hb, pm);
        log.LogError("Failed to send data.");
        log.LogData("Filename", name.getString());
        readFailedTransferReply(log, pm);
        return false;
    }
    perf.finish(pm);
    if (v) log.LogDataHex("lastBytesSent", tail.getData(), tail.getSize());
    ProgressEvent* ev = pm ? pm->event() : nullptr;
    if (ev) ev->ProgressInfo("PutFile", "Closing data connection.");
    // The server takes the end of the connection (under TLS its
    // close-notify) as the end of the file.
    data->close(true, controlIo(log, pm));
    data.reset();
    if (ev) ev->ProgressInfo("PutFile", "Reading final reply.");
    if (!readReply(code, reply, log, positive, pm, echo)) {
        log.LogDataLong("IdleTimeoutMs", m_idleTimeoutMs);
        log.LogError(append ? "Failed to read 2nd APPE reply" : "Failed to read 2nd STOR reply");
        log.LogData("Filename", name.getString());
        appendSessionLog("Never received final reply on control channel.\r\n");
        // Without the server's word nobody knows the file arrived whole.
        return false;
    }
    if (ev) ev->ProgressInfo("FinalReply", reply.getString());
    m_uploadRate = rate;
    if (!positive) {
        log.LogError(append ? "APPE failed after reading data."
                            : "STOR failed after reading data.");
        log.LogData("FtpResponse25", reply.getString());
        return false;
    }
    // A data connection cut after the last byte left our side can still
    // leave the server with less than was sent, and say 226 all the same.
    if (m_hasSize && (!append || resumed) &&
        !remoteSizeMatches(name.getString(), remoteStart + int64_t(m_bytesSent - sentBefore), log,
                           pm))
        return false;
    if (m_autoXcrc && m_hasXcrc) {
        if (append && !resumed) {
            log.LogInfo("Skipping XCRC: the remote file holds bytes this upload did not send.");
            return true;
        }
        uint32_t local = source.getCrc();
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", local);
        log.LogData("localFileCrc", hex);
        LogContextExitor xctx(log, "Xcrc");
        StringBuffer value;
        if (!xcrc(name.getString(), value, log, pm)) {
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
    // command. A preliminary 1xx may still come first.
    for (int i = 0; i < 3; ++i) {
        int32_t code = 0;
        StringBuffer reply;
        bool positive = false;
        if (!readReply(code, reply, log, positive, pm,
                       kEchoRetr | kEchoStor | kEchoAppe | kEchoList)) {
            log.LogError("No final reply to the failed transfer.");
            return;
        }
        log.LogData("failedTransferReply", reply.getString());
        if (code < 100 || code >= 200) return;
    }
}

bool Ftp2::remoteSizeMatches(const char* remoteUtf8, int64_t sent, LogBase& log,
                             ProgressMonitor* pm) {
    LogContextExitor sctx(log, "VerifyRemoteSize");
    StringBuffer value;
    if (!sizeCmd(remoteUtf8, value, log, pm)) {
        // Servers may refuse SIZE for some files; the upload itself succeeded.
        log.LogInfo("The server did not give the uploaded file's size.");
        return true;
    }
    char* end = nullptr;
    const long long remote = std::strtoll(value.getString(), &end, 10);
    if (end == value.getString()) return true;
    if (remote == sent) return true;
    char num[32];
    log.LogError("The uploaded file's size on the server differs from the bytes sent.");
    std::snprintf(num, sizeof num, "%lld", remote);
    log.LogData("remoteFileSize", num);
    std::snprintf(num, sizeof num, "%" PRId64, sent);
    log.LogData("bytesSent", num);
    return false;
}

} // namespace tessaro
