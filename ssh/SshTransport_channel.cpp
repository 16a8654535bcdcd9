// Channels (RFC 4254): open, requests, data within the windows, reads that
// look in the queue first, window adjustments, EOF and CLOSE.
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/XString.h"
#include "crypto/ByteOrder.h"
#include "ssh/SshChannel.h"
#include "ssh/SshMessages.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

#include <algorithm>
#include <memory>

namespace tessaro {

namespace {

// Data packets framed before one send to the socket.
constexpr uint32_t kDataBatch = 256 * 1024;

// A null monitor counts as no abort, so callers may pass nullptr where an abort must not be
// noticed.
bool channelAborted(ProgressMonitor* monitor) {
    return monitor && monitor->abortRequested();
}

// The request head: 98, server channel, type, want-reply.
void requestHead(uint32_t serverChannel, const char* type, bool wantReply, DataBuffer& out) {
    out.appendByte(98);
    sshwire::appendUint32(serverChannel, out);
    sshwire::appendSshString(type, out);
    out.appendByte(wantReply ? 1 : 0);
}

// Takes the server's number from an open channel. The number is known once openChannel has parsed
// the confirmation, so requests can't be built before that.
void requestHead(const SshChannel& channel, const char* type, bool wantReply, DataBuffer& out) {
    requestHead(channel.serverChannelNum, type, wantReply, out);
}

// Writes 16 bytes in the order the protocol fixes: columns, rows, then pixel width and height. The
// pty request and the window-change request share this layout, so a change here alters both.
void appendTermSize(const SshTermSize& size, DataBuffer& out) {
    sshwire::appendUint32(size.widthChars, out);
    sshwire::appendUint32(size.heightRows, out);
    sshwire::appendUint32(size.widthPixels, out);
    sshwire::appendUint32(size.heightPixels, out);
}

} // namespace

// Sends CHANNEL_OPEN and waits for the answer. It returns true only for a confirmation (91) that
// parsed; for a refusal (92), failCode and failDescription carry the server's reason. msgType and
// disconnected are filled in whenever a reply was waited for, so a caller can tell a refusal from
// a lost connection. The channel's initialWindowSize is overwritten with what is really granted.
bool SshTransport::openChannel(SshChannel& channel, uint32_t& msgType, uint32_t& failCode,
                               StringBuffer& failDescription, ProgressMonitor* monitor,
                               LogBase& log, bool& disconnected, IoOutcome& status, bool verbose) {
    LogContextExitor ctx(log, "openChannel");
    msgType = 0;
    failCode = 0;
    failDescription.clear();
    disconnected = false;
    // The window offered: the whole of it up to kFullChannelWindow, more
    // only as the room for queued data allows.
    const uint32_t wanted = channel.initialWindowSize;
    // The grant may be smaller than what the channel asked for. The granted size goes on the wire
    // and into receiveWindow, while the size first wanted is handed to noteChannel, so that
    // takeFromWindow can aim for it again later.
    channel.initialWindowSize = grantableWindow(channel.clientChannelNum, 0, wanted);
    channel.receiveWindow = channel.initialWindowSize;
    // The note is made before the request goes out, so every failed exit below has to call
    // forgetChannel, or the channel would go on holding its share of the window room.
    noteChannel(channel.clientChannelNum, wanted, channel.initialWindowSize, channel.maxPacketSize);
    DataBuffer req;
    req.appendByte(90);
    sshwire::appendSshString(channel.channelType.getString(), req);
    sshwire::appendUint32(channel.clientChannelNum, req);
    sshwire::appendUint32(channel.initialWindowSize, req);
    sshwire::appendUint32(channel.maxPacketSize, req);
    log.LogData("channelType", channel.channelType.getString());
    log.LogDataInt64("clientChannel", channel.clientChannelNum);
    log.LogDataInt64("initialWindowSize", channel.initialWindowSize);
    log.LogDataInt64("maxPacketSize", channel.maxPacketSize);
    // Two channel types carry extra fields after the common four, and these must come last and in
    // this order. For other types the message ends here.
    if (channel.channelType.equals("x11")) {
        sshwire::appendSshString(channel.x11OriginatorAddress.getString(), req);
        sshwire::appendUint32(channel.x11OriginatorPort, req);
    } else if (channel.channelType.equals("direct-tcpip")) {
        sshwire::appendSshString(channel.targetHost.getString(), req);
        sshwire::appendUint32(channel.targetPort, req);
        log.LogData("directTcpHost", channel.targetHost.getString());
        log.LogDataInt64("directTcpPort", channel.targetPort);
        // The originator sent for direct-tcpip is the local end of the SSH connection itself. The
        // port stays 0 if the socket call doesn't set it.
        StringBuffer ip;
        int32_t port = 0;
        m_socket.getLocalIpAndPort(ip, port, log);
        sshwire::appendSshString(ip.getString(), req);
        sshwire::appendUint32(static_cast<uint32_t>(port), req);
        log.LogData("originatorIP", ip.getString());
        log.LogDataLong("originatorPort", port);
    }
    if (!sendMessage("CHANNEL_OPEN", req, monitor, log, verbose)) {
        log.LogError("Error sending open channel request");
        forgetChannel(channel.clientChannelNum);
        return false;
    }
    log.LogInfo("Sent open channel request");

    DataBuffer reply;
    SshWaitResult got;
    const bool ok =
        readMessage(kWaitOpenReply, 0, &channel, reply, got,
                    IoContext{.log = log, .monitor = monitor, .verbose = verbose}, status);
    // Copied out before the result is judged, so that the caller sees the message type and a
    // disconnect on the failing paths as well.
    msgType = got.msgType;
    disconnected = got.ends.disconnect;
    // A confirmation that can't be parsed is treated like a failed open: it falls through to
    // forgetChannel and returns false, with msgType still 91.
    if (ok && got.satisfied && msgType == 91 && parseChannelOpenConfirmation(reply, channel, log)) {
        // The server's channel number first becomes known from the confirmation, so the note made
        // before sending is completed here.
        if (ChannelNote* note = findChannel(channel.clientChannelNum))
            note->server = channel.serverChannelNum;
        return true;
    }
    // A channel that did not open holds no window.
    forgetChannel(channel.clientChannelNum);
    // These cases return without the unexpected-type error below: the read failed, the wait ended
    // unsatisfied, or a 91 didn't parse.
    if (!ok || !got.satisfied || msgType == 91) return false;
    if (msgType == 92) {
        // The open failed either way; an unreadable reason leaves code 0.
        (void)parseChannelOpenFailure(reply, failCode, failDescription, log);
        log.LogDataInt64("failCode", failCode);
        log.LogData("failReason", failDescription.getString());
        return false;
    }
    log.LogError("Unexpected message type received in response to open channel request.");
    log.LogDataLong("messageType", static_cast<int32_t>(msgType));
    return false;
}

// texts: sent, send error, success, failure, unexpected.
bool SshTransport::channelRequestWithReply(SshChannel& channel, const char* msgName,
                                           const DataBuffer& req, const char* const texts[5],
                                           ProgressMonitor* monitor, LogBase& log,
                                           bool& disconnected, IoOutcome& status, bool verbose) {
    // Common path of the requests that ask for a reply: send, then wait for SUCCESS (99) or
    // FAILURE (100) on this channel. The caller builds the whole payload and supplies the log
    // texts, whose five positions must keep the order given above.
    disconnected = false;
    if (!sendMessage(msgName, req, monitor, log, verbose)) {
        log.LogError(texts[1]);
        return false;
    }
    log.LogInfo(texts[0]);
    DataBuffer reply;
    SshWaitResult got;
    // These are references into got, not copies. They are bound before readMessage runs and show
    // its results afterwards.
    const uint32_t& type = got.msgType;
    const bool& satisfied = got.satisfied;
    const bool ok =
        readMessage(kWaitRequestReply, 0, &channel, reply, got,
                    IoContext{.log = log, .monitor = monitor, .verbose = verbose}, status);
    disconnected = got.ends.disconnect;
    // A failed read gets its own message only for a disconnect. A read that worked but did not
    // satisfy the wait goes on to the unexpected-type text at the end.
    if (!ok) {
        if (disconnected) log.LogError("Disconnected from SSH server.");
        return false;
    }
    if (satisfied && type == 99) {
        log.LogInfo(texts[2]);
        return true;
    }
    if (satisfied && type == 100) {
        log.LogError(texts[3]);
        return false;
    }
    log.LogError(texts[4]);
    log.LogDataLong("messageType", static_cast<int32_t>(type));
    return false;
}

// Sends one environment variable as two strings, name then value, both in UTF-8. A server may
// refuse variables it isn't set up to accept; that arrives as FAILURE and returns false, with the
// connection still up.
bool SshTransport::sendReqEnv(SshChannel& channel, const XString& name, const XString& value,
                              ProgressMonitor* monitor, LogBase& log, bool& disconnected,
                              IoOutcome& status, bool verbose) {
    static const char* const kTexts[5] = {
        "Sent env request", "Error sending env request",
        "Received SUCCESS response to env request.", "Received FAILURE response to env request.",
        "Unexpected message type received in response to env request."};
    DataBuffer req;
    requestHead(channel, "env", true, req);
    sshwire::appendSshString(name.getUtf8(), req);
    sshwire::appendSshString(value.getUtf8(), req);
    return channelRequestWithReply(channel, "CHANNEL_REQUEST: env", req, kTexts, monitor, log,
                                   disconnected, status, verbose);
}

// The shell request has no fields after the head, so the payload is complete as soon as
// requestHead returns.
bool SshTransport::sendReqShell(SshChannel& channel, ProgressMonitor* monitor, LogBase& log,
                                bool& disconnected, IoOutcome& status, bool verbose) {
    static const char* const kTexts[5] = {
        "Sent shell request", "Error sending shell request",
        "Received SUCCESS response to shell request.",
        "Received FAILURE response to shell request.",
        "Unexpected message type received in response to shell request."};
    DataBuffer req;
    requestHead(channel, "shell", true, req);
    return channelRequestWithReply(channel, "CHANNEL_REQUEST: shell", req, kTexts, monitor, log,
                                   disconnected, status, verbose);
}

// Starts one command on the channel. The command travels as a single string, so any quoting or
// splitting is left to the server's side. SUCCESS means the request was accepted and says nothing
// of the command's exit status.
bool SshTransport::sendReqExec(SshChannel& channel, const XString& command,
                               ProgressMonitor* monitor, LogBase& log, bool& disconnected,
                               IoOutcome& status, bool verbose) {
    static const char* const kTexts[5] = {
        "Sent exec request", "Error sending exec request",
        "Received SUCCESS response to exec request.", "Received FAILURE response to exec request.",
        "Unexpected message type received in response to exec request."};
    // Commands go as UTF-8, which is what OpenSSH servers hand to the shell.
    log.LogData("commandUtf8", command.getUtf8());
    DataBuffer req;
    requestHead(channel, "exec", true, req);
    sshwire::appendSshString(command.getUtf8(), req);
    return channelRequestWithReply(channel, "CHANNEL_REQUEST: exec", req, kTexts, monitor, log,
                                   disconnected, status, verbose);
}

// Starts a named subsystem, such as sftp, on the channel. It differs from exec only in the request
// type and in the string being a subsystem name rather than a command line.
bool SshTransport::sendReqSubsystem(SshChannel& channel, const XString& name,
                                    ProgressMonitor* monitor, LogBase& log, bool& disconnected,
                                    IoOutcome& status, bool verbose) {
    static const char* const kTexts[5] = {
        "Sent subsystem request", "Error sending subsystem request",
        "Received SUCCESS response to subsystem request.",
        "Received FAILURE response to subsystem request.",
        "Unexpected message type received in response to subsystem request."};
    DataBuffer req;
    requestHead(channel, "subsystem", true, req);
    sshwire::appendSshString(name.getUtf8(), req);
    return channelRequestWithReply(channel, "CHANNEL_REQUEST: subsystem", req, kTexts, monitor, log,
                                   disconnected, status, verbose);
}

// The fields after the head are the single-connection flag, the authentication protocol, the
// cookie as text, and the screen number, in that order. The forwarded connections themselves come
// later, as channels the server opens.
bool SshTransport::sendReqX11(SshChannel& channel, bool singleConnection,
                              const XString& authProtocol, const XString& authCookie,
                              uint32_t screen, ProgressMonitor* monitor, LogBase& log,
                              bool& disconnected, IoOutcome& status, bool verbose) {
    static const char* const kTexts[5] = {
        "Sent X11 forwarding request", "Error sending X11 forwarding request",
        "Received SUCCESS response to X11 forwarding request.",
        "Received FAILURE response to X11 forwarding request.",
        "Unexpected message type received in response to X11 forwarding request."};
    DataBuffer req;
    requestHead(channel, "x11-req", true, req);
    req.appendByte(singleConnection ? 1 : 0);
    sshwire::appendSshString(authProtocol.getUtf8(), req);
    sshwire::appendSshString(authCookie.getUtf8(), req);
    sshwire::appendUint32(screen, req);
    return channelRequestWithReply(channel, "CHANNEL_REQUEST: x11-req", req, kTexts, monitor, log,
                                   disconnected, status, verbose);
}

// Asks for a terminal: its type, its size, then the terminal modes. modeNames and modeValues are
// parallel lists that encodeTtyModes turns into one block.
bool SshTransport::sendReqPty(SshChannel& channel, const XString& terminal, const SshTermSize& size,
                              const std::vector<std::string>& modeNames,
                              const std::vector<uint32_t>& modeValues, ProgressMonitor* monitor,
                              LogBase& log, bool& disconnected, IoOutcome& status, bool verbose) {
    static const char* const kTexts[5] = {
        "Sent PTY request", "Error sending PTY request",
        "Received SUCCESS response to PTY request.", "Received FAILURE response to PTY request.",
        "Unexpected message type received in response to PTY request."};
    // The modes are encoded into a buffer of their own because they travel as one length-prefixed
    // string, and the length has to be known before the bytes are written.
    DataBuffer req, modes;
    requestHead(channel, "pty-req", true, req);
    sshwire::appendSshString(terminal.getUtf8(), req);
    appendTermSize(size, req);
    encodeTtyModes(modeNames, modeValues, modes);
    sshwire::appendSshBytes(modes.getData(), modes.getSize(), req);
    return channelRequestWithReply(channel, "CHANNEL_REQUEST: pty-req", req, kTexts, monitor, log,
                                   disconnected, status, verbose);
}

// Sent with want-reply false, so it returns once the message is sent and reads nothing. That is
// why it needs only the server's channel number and not the SshChannel.
bool SshTransport::sendWindowChange(uint32_t serverChannel, const SshTermSize& size,
                                    ProgressMonitor* monitor, LogBase& log, bool verbose) {
    DataBuffer req;
    requestHead(serverChannel, "window-change", false, req);
    appendTermSize(size, req);
    if (!sendMessage("CHANNEL_REQUEST: window-change", req, monitor, log, verbose)) {
        log.LogError("Error sending window-change request");
        return false;
    }
    log.LogInfo("Sent window-change request");
    return true;
}

// Like window-change, a request without a reply: true means the signal was sent, not that the
// remote process received it. The name is passed on as given, and the protocol expects it without
// the SIG prefix, for example TERM.
bool SshTransport::sendSignal(uint32_t serverChannel, const XString& signal,
                              ProgressMonitor* monitor, LogBase& log, bool verbose) {
    DataBuffer req;
    requestHead(serverChannel, "signal", false, req);
    sshwire::appendSshString(signal.getUtf8(), req);
    if (!sendMessage("CHANNEL_REQUEST: signal", req, monitor, log, verbose)) {
        log.LogError("Error sending signal");
        return false;
    }
    log.LogInfo("Sent signal...");
    return true;
}

// Sends all of data, cut into pieces that fit the packet limit and the server's window, and waits
// for WINDOW_ADJUST whenever the window is used up. On false, part of the data may already have
// gone out, and the amount is not reported.
bool SshTransport::sendChannelData(SshChannel& channel, const unsigned char* data, uint32_t size,
                                   uint32_t largestPiece, ProgressMonitor* monitor, LogBase& log,
                                   bool verbose) {
    // Control messages that other reads left in the queue are applied first, so that sendWindow
    // and closeReceived are current before the first piece is sized.
    applyQueuedControl(channel, log);
    if (verbose) log.LogDataInt64("m_curServerWinSize", channel.sendWindow);
    // Taking at least 1024 before subtracting 64 keeps the unsigned result from wrapping: a
    // largestPiece of 0 gives 960, and 32768 gives 32704.
    uint32_t pieceLimit = std::max<uint32_t>(largestPiece, 1024) - 64;
    // Never more in one message than the server said it takes.
    if (channel.serverMaxPacketSize && pieceLimit > channel.serverMaxPacketSize)
        pieceLimit = channel.serverMaxPacketSize;
    uint32_t done = 0;
    // Outside a key re-exchange each piece is framed straight from the
    // caller's bytes, and the packets leave in sends of up to kDataBatch.
    auto sendPiece = [&](uint32_t n) {
        unsigned char head[9];
        head[0] = 94;
        bytes::store32be(head + 1, channel.serverChannelNum);
        bytes::store32be(head + 5, n);
        if (m_kexStep != 0 || verbose) {
            DataBuffer msg;
            msg.append(head, sizeof head);
            msg.append(data + done, n);
            return sendMessage("CHANNEL_DATA", msg, monitor, log, verbose);
        }
        // This path doesn't go through sendMessage, so it writes the session log line itself.
        sessionLogLine("TRAN> ", "CHANNEL_DATA", "\r\n");
        if (!framePacket(head, sizeof head, data + done, n, log, false)) return false;
        // True here may only mean that the packet is framed and lying in m_outPacket. The bytes
        // are pushed out when kDataBatch is reached, before a wait for window, and at the end.
        return m_outPacket.getSize() < kDataBatch || flushPackets(monitor, log);
    };
    while (done < size) {
        // The smallest of three limits decides. With a piece limit of 32704, 100000 bytes to send
        // and a window of 40000, the pieces are 32704 and then 7296; the window is then 0, so n is
        // 0 and the wait below begins.
        uint32_t n = std::min({pieceLimit, size - done, channel.sendWindow});
        if (n > 0) {
            if (!sendPiece(n)) {
                log.LogError("Error sending data");
                return false;
            }
            sessionLogNumber("TRAN* NumBytes: ", n, "\r\n");
            // The window is charged only after the piece went through, and n never exceeds
            // sendWindow, so the subtraction can't wrap.
            channel.sendWindow -= n;
            done += n;
            continue;
        }
        // Framed packets must leave before the wait. The server opens the window for data it has
        // received, so waiting with that data still held here could last until the time-out.
        if (!flushPackets(monitor, log)) {
            log.LogError("Error sending data");
            return false;
        }
        // A closed channel gets no more window, so waiting would be pointless. The flag may have
        // been set by queued control messages or by an earlier pass of this loop.
        if (channel.closeReceived) {
            log.LogError("The server closed the channel.");
            return false;
        }
        std::unique_ptr<LogContextExitor> ctx;
        if (verbose) {
            log.LogInfo("Desparately need WINDOW_ADJUST message...");
            ctx = std::make_unique<LogContextExitor>(log, "readWindowAdjust");
        }
        DataBuffer reply;
        SshWaitResult got;
        IoOutcome status;
        // One bound for the whole wait, from its start: IGNORE or other
        // channels' traffic meanwhile does not stretch it. Without an idle
        // time-out the wait still ends.
        StepScope stepScope(*this);
        // An idle time-out of 0 means none is set; kWindowWaitMs then bounds the wait.
        const uint32_t idleMs = m_socket.getIdleTimeoutMs();
        beginStep(idleMs != 0 ? idleMs : kWindowWaitMs);
        const IoContext io{.log = log, .monitor = monitor, .verbose = verbose};
        bool read =
            readMessage(kWaitWindowAdjust, 0, &channel, reply, got, io, status) && got.satisfied;
        // Further adjustments that have arrived already are taken as well,
        // never waiting for one: the window the next sends have is larger.
        m_readOnlyArrived = true;
        // Runs only while unread input bytes remain. An unsatisfied read just ends the loop, since
        // one adjustment is already in hand; only a read that fails makes the send fail.
        while (read && got.satisfied && m_inAt < m_inBuffer.getSize() && !channel.closeReceived)
            read = readMessage(kWaitWindowAdjust, 0, &channel, reply, got, io, status);
        // Cleared before the result is checked, so that the failing return can't leave later reads
        // refusing to wait.
        m_readOnlyArrived = false;
        if (!read) {
            log.LogError("Failed to read WINDOW_ADJUST...");
            log.LogDataLong("disconnected", got.ends.disconnect ? 1 : 0);
            return false;
        }
    }
    // The last batch is usually below kDataBatch and would otherwise stay in m_outPacket after a
    // successful return.
    if (!flushPackets(monitor, log)) {
        log.LogError("Error sending data");
        return false;
    }
    return true;
}

// Appends the data bytes of a type 94 message to out. The recipient number is read only to move
// past it; choosing the right channel is the caller's job.
bool SshTransport::parseChannelData(const DataBuffer& payload, DataBuffer& out, LogBase& log) {
    uint32_t type = sshwire::payloadMsgType(payload);
    if (type != 94) {
        log.LogError("Parsing MSG_CHANNEL_DATA failed.");
        log.LogDataInt64("mType", type);
        return false;
    }
    uint32_t at = 1, recipient = 0;
    return sshwire::readUint32(payload, at, recipient) &&
           sshwire::readSshBinaryString(payload, at, out, nullptr);
}

// Extended data has a type code between the recipient and the bytes, which is the only difference
// from type 94; code 1 is stderr. Any other message type or a short payload gives false without a
// log line.
bool SshTransport::parseChannelExtendedData(const DataBuffer& payload, uint32_t& typeCode,
                                            DataBuffer& out) {
    uint32_t at = 1, recipient = 0;
    return sshwire::payloadMsgType(payload) == 95 && sshwire::readUint32(payload, at, recipient) &&
           sshwire::readUint32(payload, at, typeCode) &&
           sshwire::readSshBinaryString(payload, at, out, nullptr);
}

// Takes data from what is already queued, if asked, and otherwise reads from the connection. Bytes
// are appended to out, and each byte taken or skipped is charged to the receive window through
// takeFromWindow, which may send a WINDOW_ADJUST. True can also mean that only an EOF, a CLOSE or
// another message came, so callers should check ends and the size of out.
bool SshTransport::readChannelData(SshChannel& channel, const SshChannelRead& how, DataBuffer& out,
                                   SshEnds& ends, const IoContext& io, IoOutcome& status) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const bool verbose = io.verbose;
    const bool readExtended = how.readExtended;
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) {
        ctx = std::make_unique<LogContextExitor>(log, "readChannelData");
        log.LogDataInt64("clientChannelNum", channel.clientChannelNum);
        log.LogDataInt64("totalTimeoutMs", how.totalTimeoutMs);
        log.LogDataLong("bCheckQueue", how.checkQueueFirst);
        log.LogDataLong("bReadExtendedData", readExtended);
        log.LogDataLong("bSkipExtendedData", how.skipExtended);
        log.LogDataInt64("idleTimeoutMs_1", io.idleTimeoutMs);
        log.LogDataLong("calledFrom", how.site);
        log.LogDataLong("bReadOneRaw", how.readOneMessage);
    }
    ends = SshEnds();
    status.clearFlags();
    auto consumed = [&](uint32_t n) { return takeFromWindow(channel, n, log, verbose); };

    // out may already hold bytes from earlier calls. Only the growth since this point is charged,
    // or the same bytes would count twice.
    const uint32_t before = out.getSize();
    if (how.checkQueueFirst) {
        applyQueuedControl(channel, log);
        if (readQueuedChannelData(channel, how, out, ends, monitor, log, verbose)) {
            if (!consumed(out.getSize() - before)) return false;
            if (verbose) log.LogInfo("Returning previously queued message...");
            return true;
        }
    }

    // readOneMessage outranks readExtended: with it set, any message ends the wait, whatever kind
    // of data was asked for.
    const int32_t condition = how.readOneMessage ? kWaitAnyMessage
                              : readExtended     ? kWaitExtendedData
                                                 : kWaitChannelData;
    DataBuffer msg;
    SshWaitResult got;
    uint32_t& type = got.msgType;
    for (;;) {
        const bool ok = readMessage(condition, how.totalTimeoutMs, &channel, msg, got, io, status);
        // Set before the result is tested, so that a failed read still tells the caller about an
        // EOF, CLOSE or disconnect.
        ends = got.ends;
        if (!ok || !got.satisfied) return false;
        if (type == 95 && how.skipExtended && !readExtended) {
            if (verbose) log.LogInfo("Skipping extended data...");
            // Still counts against the window the server sees.
            uint32_t code = 0;
            DataBuffer skipped;
            if (parseChannelExtendedData(msg, code, skipped) && !consumed(skipped.getSize()))
                return false;
            continue;
        }
        break;
    }
    if (type == 95) {
        if (verbose) log.LogInfo("Parsing extended data...(1)");
        uint32_t code = 0;
        if (!parseChannelExtendedData(msg, code, out)) {
            log.LogError("Failed to parse extended data payload");
            return false;
        }
        if (verbose) {
            log.LogDataInt64("dataTypeCode", code);
            log.LogDataInt64("extendedDataLen", out.getSize() - before);
        }
        return consumed(out.getSize() - before);
    }
    if (type == 94) {
        if (!parseChannelData(msg, out, log)) {
            log.LogError("Failed to parse data payload");
            return false;
        }
        return consumed(out.getSize() - before);
    }
    // Reached for a message that is neither data nor extended data: nothing is appended, and the
    // caller learns what happened from ends.
    return true;
}

// Serves a read from the channel's backlog and then from the message queue. It returns true as
// soon as data was appended, or after the whole scan if an EOF or CLOSE was met. Messages for
// other channels stay where they are.
bool SshTransport::readQueuedChannelData(SshChannel& channel, const SshChannelRead& how,
                                         DataBuffer& out, SshEnds& ends, ProgressMonitor* monitor,
                                         LogBase& log, bool verbose) {
    if (verbose && !m_queue.empty()) {
        log.LogInfo("Checking for queued channel data...");
        log.LogDataInt64("numQueuedMsgs", static_cast<int64_t>(m_queue.size()));
    }
    ends.disconnect = false;
    bool endSeen = false;
    ChannelNote* note = findChannel(channel.clientChannelNum);
    if (note == nullptr && channel.closeSent && !channel.closeReceived) {
        // Both CLOSEs went while other waits ran (the note goes then).
        channel.closeReceived = true;
        ends.close = true;
        return true;
    }
    // A read of data takes extended data as it came, as the live read does,
    // unless it skips it; a read of extended data leaves the data queued.
    // Data comes before the channel's EOF and CLOSE.
    if (note && !note->runs.empty()) {
        // Bytes that takeBacklog dropped never reach out, so they are charged here. The bytes it
        // appended are charged by readChannelData, which measures how much out has grown.
        const uint32_t before = out.getSize();
        uint32_t dropped = 0;
        takeBacklog(*note, how, out, dropped);
        if (dropped != 0) {
            if (verbose) log.LogInfo("Skipping extended data...");
            if (!takeFromWindow(channel, dropped, log, verbose)) return false;
        }
        if (out.getSize() > before) return true;
    }
    // An ordinary read takes both kinds. With skipExtended it takes 94 and drops 95, and with
    // readExtended it takes 95 and leaves 94 queued for a later read.
    const bool takeData = !how.readExtended;
    const bool takeExtended = how.readExtended || !how.skipExtended;
    // i moves on only past messages that stay. takeQueued removes the entry, so the next message
    // then sits at the same index.
    for (size_t i = 0; i < m_queue.size();) {
        const DataBuffer& m = *m_queue[i];
        int64_t to = channelNumberOf(m);
        // The negative case must be tested before the cast, which would turn it into a large
        // channel number. Messages with no channel number stay queued.
        if (to < 0 || static_cast<uint32_t>(to) != channel.clientChannelNum) {
            ++i;
            continue;
        }
        const uint32_t type = sshwire::payloadMsgType(m);
        if ((type == 94 && takeData) || (type == 95 && takeExtended)) {
            const uint32_t before = out.getSize();
            uint32_t code = 0;
            bool ok =
                type == 94 ? parseChannelData(m, out, log) : parseChannelExtendedData(m, code, out);
            std::unique_ptr<DataBuffer> taken = takeQueued(i);
            if (ok) return true;
            // Removes whatever a failed parse had already appended. The bad message is out of the
            // queue by now, so it isn't met again and the scan goes on.
            out.shorten(out.getSize() - before);
            log.LogError("Failed to parse data payload");
            continue;
        }
        if (type == 95 && !how.readExtended) {
            // Skipped: dropped, its window given back.
            if (verbose) log.LogInfo("Skipping extended data...");
            // The size is read first because m refers to the queued message, which is destroyed
            // when the result of takeQueued is discarded.
            const uint32_t n = dataBytesOf(m);
            takeQueued(i);
            if (!takeFromWindow(channel, n, log, verbose)) return false;
            continue;
        }
        // The scan goes on after an EOF, so a CLOSE queued behind it is reported by the same call.
        // Data queued ahead of the EOF has already returned above, leaving the EOF for a later
        // read.
        if (type == 96) {
            channel.eofReceived = true;
            ends.eof = true;
            takeQueued(i);
            endSeen = true;
            continue;
        }
        // The protocol wants each CLOSE answered with a CLOSE, unless ours went first.
        if (type == 97) {
            channel.closeReceived = true;
            ends.close = true;
            takeQueued(i);
            endSeen = true;
            if (!channel.closeSent) {
                // Not stopped midway by an abort (that would end the
                // connection); the abort is seen just after.
                bool sent = sendChannelClose(channel, nullptr, log, verbose);
                if (channelAborted(monitor)) {
                    log.LogError("App aborted when sending CHANNEL_CLOSE in response.");
                    return false;
                }
                if (!sent) {
                    log.LogError("Failed to send CHANNEL_CLOSE in response.");
                    return false;
                }
            }
            continue;
        }
        ++i;
    }
    // Covers the case where our CLOSE had gone earlier and the server's has just been found: with
    // both exchanged, the channel is finished.
    if (channel.closeReceived && channel.closeSent) channelDone(channel.clientChannelNum);
    return endSeen;
}

// Accounts for n received bytes and, once enough of the window is used, grants more to the server.
// A count above the remaining window leaves 0 instead of wrapping. False means only that the
// WINDOW_ADJUST could not be sent.
bool SshTransport::takeFromWindow(SshChannel& channel, uint32_t n, LogBase& log, bool verbose) {
    channel.receiveWindow = n < channel.receiveWindow ? channel.receiveWindow - n : 0;
    ChannelNote* note = findChannel(channel.clientChannelNum);
    // A channel the server closed takes no more data, nor one we closed.
    if ((note && note->closed) || channel.closeReceived || channel.closeSent) return true;
    // With a note, the target depends on the room available now and on the size first wanted, so
    // it can change between calls. Without one, the size granted at opening is used.
    const uint32_t target = note
                                ? grantableWindow(note->client, channel.receiveWindow, note->wanted)
                                : channel.initialWindowSize;
    // Re-opened once half is used (never later than the fixed threshold):
    // waiting until it is nearly shut stalls the sender for a round trip
    // every window.
    if (target <= channel.receiveWindow ||
        channel.receiveWindow > std::max(SshChannel::kWindowAdjustThreshold, target / 2))
        return true;
    // Only the difference is granted, since the server adds it to what it has left. With a target
    // of 2097152 and 1000000 remaining, the window is below half, so 1097152 is sent.
    const uint32_t amount = target - channel.receiveWindow;
    channel.receiveWindow = target;
    // The note's count must rise by the same amount as the grant, to stay in step with the window
    // the server sees.
    if (note) note->remaining += amount;
    DataBuffer msg;
    msg.appendByte(93);
    sshwire::appendUint32(channel.serverChannelNum, msg);
    sshwire::appendUint32(amount, msg);
    // A small message an abort must not stop midway: the connection would
    // end with it.
    if (!sendMessage("WINDOW_ADJUST", msg, nullptr, log, verbose)) {
        log.LogError("Error sending window-adjust request");
        return false;
    }
    return true;
}

// Says that we will send no more data. The channel stays open and the server may go on sending;
// closing takes a separate CHANNEL_CLOSE.
bool SshTransport::sendChannelEof(uint32_t serverChannel, ProgressMonitor* monitor, LogBase& log,
                                  bool verbose) {
    DataBuffer msg;
    msg.appendByte(96);
    sshwire::appendUint32(serverChannel, msg);
    if (!sendMessage("CHANNEL_EOF", msg, monitor, log, verbose)) {
        log.LogError("Error sending EOF");
        return false;
    }
    log.LogInfo("Sent SSH Channel EOF");
    sessionLogNumber("TRAN* svrChannel=", serverChannel, "\r\n");
    return true;
}

bool SshTransport::sendChannelClose(SshChannel& channel, ProgressMonitor* monitor, LogBase& log,
                                    bool verbose) {
    // A repeated CLOSE is logged but still sent, so callers that want just one must check
    // closeSent themselves.
    if (channel.closeSent) {
        log.LogInfo("Sending CHANNEL_CLOSE again?");
        log.LogDataInt64("channelNum", channel.clientChannelNum);
    }
    DataBuffer msg;
    msg.appendByte(97);
    sshwire::appendUint32(channel.serverChannelNum, msg);
    if (!sendMessage("CHANNEL_CLOSE", msg, monitor, log, verbose)) {
        log.LogError("Error sending CLOSE");
        return false;
    }
    // Set only after the send worked, both here and in the note. If the server's CLOSE came
    // earlier, this one completes the pair and the channel is released.
    channel.closeSent = true;
    log.LogInfo("Sent SSH Channel CLOSE");
    sessionLogNumber("TRAN* svrChannel=", channel.serverChannelNum, "\r\n");
    if (ChannelNote* note = findChannel(channel.clientChannelNum)) note->closeSent = true;
    if (channel.closeReceived) channelDone(channel.clientChannelNum);
    return true;
}

// The other side must discard this message, so it can be used to keep a connection busy without
// touching any channel or window.
bool SshTransport::sendIgnore(const DataBuffer& data, ProgressMonitor* monitor, LogBase& log,
                              bool verbose) {
    if (verbose) log.LogInfo("Sending IGNORE message.");
    DataBuffer msg;
    msg.appendByte(2);
    sshwire::appendSshBytes(data.getData(), data.getSize(), msg);
    if (!sendMessage("IGNORE", msg, monitor, log, verbose)) {
        log.LogError("Error sending IGNORE message");
        return false;
    }
    return true;
}

// The refusal (100) of a channel request in which the server asked for a reply. It names only the
// channel, so answers must go out in the order the requests came.
bool SshTransport::sendChannelFailure(uint32_t serverChannel, ProgressMonitor* monitor,
                                      LogBase& log, bool verbose) {
    DataBuffer msg;
    msg.appendByte(100);
    sshwire::appendUint32(serverChannel, msg);
    if (!sendMessage("CHANNEL_FAILURE", msg, monitor, log, verbose)) {
        log.LogError("Error sending CHANNEL_FAILURE message");
        return false;
    }
    return true;
}

} // namespace tessaro
