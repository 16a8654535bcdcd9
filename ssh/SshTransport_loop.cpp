// The message loop: one wait for whatever a caller needs, with everything
// that needs no caller handled on the way (ignore, debug, banners, global
// and keep-alive requests, exit status, re-exchanges, DISCONNECT) and what
// belongs to a later wait kept in the queue.
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "platform/ticks.h"
#include "ssh/SshChannel.h"
#include "ssh/SshMessages.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

bool aborted(ProgressMonitor* monitor) { return monitor && monitor->abortRequested(); }

// Bytes of channel data a queued 94 or 95 carries.
uint32_t dataBytesOf(const DataBuffer& payload) {
    uint32_t type = sshwire::payloadMsgType(payload);
    uint32_t head = type == 94 ? 9 : type == 95 ? 13 : 0;
    return head && payload.getSize() > head ? payload.getSize() - head : 0;
}

const char* const kKeepAlive = "keepalive@openssh.com";

} // namespace

void SshTransport::noteChannel(uint32_t clientNum, uint32_t serverNum, uint32_t window) {
    for (ChannelNote& n : m_channels) {
        if (n.client == clientNum) {
            n.server = serverNum;
            n.window = window;
            return;
        }
    }
    m_channels.push_back({clientNum, serverNum, window, 0});
}

SshTransport::ChannelNote* SshTransport::findChannel(uint32_t clientNum) {
    for (ChannelNote& n : m_channels)
        if (n.client == clientNum) return &n;
    return nullptr;
}

bool SshTransport::queuePayload(const DataBuffer& payload, LogBase& log, bool verbose,
                                int32_t site) {
    if (verbose) {
        log.LogInfo("Queuing payload...");
        log.LogData("queuedMsgType", msgTypeName(sshwire::payloadMsgType(payload)));
        log.LogDataLong("calledFrom", site);
        sessionLogLine("TRAN* ", "queuing payload...", "\r\n");
    }
    // Data beyond the window we granted, or a queue past its bound, means a
    // peer that ignores flow control: stop rather than grow.
    uint32_t dataBytes = dataBytesOf(payload);
    int64_t channel = channelNumberOf(payload);
    ChannelNote* note = channel >= 0 ? findChannel(static_cast<uint32_t>(channel)) : nullptr;
    uint64_t allowed = note ? note->window : SshChannel::kInitialWindowSize;
    uint64_t channelQueued = (note ? note->queuedData : m_unknownQueuedData) + dataBytes;
    if (channelQueued > allowed || m_queuedBytes + payload.getSize() > kMaxQueuedBytes) {
        log.LogError(channelQueued > allowed
                         ? "The server sent more channel data than the window allows."
                         : "Too many messages are waiting in the queue.");
        log.LogDataInt64("queuedBytes", static_cast<int64_t>(m_queuedBytes));
        sessionLogLine("TRAN* ", "Message queue limit reached.", "\r\n");
        closeSocket(log);
        m_readFlags.connectionClosed = true;
        return false;
    }
    auto copy = std::make_unique<DataBuffer>();
    if (!copy->copyFrom(payload)) return false;
    (note ? note->queuedData : m_unknownQueuedData) = channelQueued;
    m_queuedBytes += payload.getSize();
    m_queue.push_back(std::move(copy));
    return true;
}

std::unique_ptr<DataBuffer> SshTransport::takeQueued(size_t index) {
    std::unique_ptr<DataBuffer> msg = std::move(m_queue[index]);
    m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(index));
    m_queuedBytes -= msg->getSize();
    uint32_t dataBytes = dataBytesOf(*msg);
    if (dataBytes) {
        int64_t channel = channelNumberOf(*msg);
        ChannelNote* note = channel >= 0 ? findChannel(static_cast<uint32_t>(channel)) : nullptr;
        uint64_t& count = note ? note->queuedData : m_unknownQueuedData;
        count = count >= dataBytes ? count - dataBytes : 0;
    }
    return msg;
}

void SshTransport::clearQueue() {
    m_queue.clear();
    m_queuedBytes = 0;
    m_unknownQueuedData = 0;
    m_channels.clear();
}

bool SshTransport::flushHeld(ProgressMonitor* monitor, LogBase& log, bool verbose) {
    std::vector<std::unique_ptr<HeldMessage>> held;
    held.swap(m_heldOut);
    for (auto& h : held)
        if (!sendMessage(h->name.c_str(), h->payload, monitor, log, verbose)) return false;
    return true;
}

bool SshTransport::handleKexMessage(uint32_t type, const DataBuffer& payload,
                                    ProgressMonitor* monitor, LogBase& log, bool verbose) {
    const bool gex = m_negotiated.kex == kKexGexSha1 || m_negotiated.kex == kKexGexSha256;
    if (type == 20) {
        log.LogInfo("Received key exchange init message");
        if (m_kexStep > 1) {
            log.LogError("KEXINIT received during a key exchange.");
            return false;
        }
        if (m_kexStep == 0) {
            if (!sendKexInit(monitor, log, verbose)) return false;
            m_kexStep = 1;
        }
        if (!parseKexInit(payload, log)) return false;
        uint32_t numBits = 0, pbits = 0;
        dhKeySizes(numBits, pbits);
        log.LogDataLong("numBits", static_cast<int32_t>(numBits));
        log.LogDataLong("pbits", static_cast<int32_t>(pbits));
        const bool nowGex = m_negotiated.kex == kKexGexSha1 || m_negotiated.kex == kKexGexSha256;
        if (!startDh(monitor, log, verbose)) return false;
        m_kexStep = nowGex ? 2 : 3;
        return true;
    }
    if (type == 31 && m_kexStep == 2) {
        log.LogInfo("Received KEX_DH_GEX_GROUP");
        if (!parseGexGroup(payload, log)) {
            log.LogError("Failed to parse KEX_DH_GEX_GROUP.");
            return false;
        }
        if (!sendDhInit(monitor, log, verbose)) return false;
        m_kexStep = 3;
        return true;
    }
    if (m_kexStep == 3 && type == (gex ? 33u : 31u)) {
        if (!finishDh(payload, monitor, log, verbose)) return false;
        m_kexStep = 4;
        return true;
    }
    log.LogError("Key exchange message out of order.");
    log.LogDataLong("msgType", static_cast<int32_t>(type));
    log.LogDataLong("kexStep", m_kexStep);
    return false;
}

bool SshTransport::reKey(ProgressMonitor* monitor, LogBase& log, SshReadStatus& status,
                         bool verbose) {
    LogContextExitor ctx(log, "reKey");
    status.clear();
    if (m_kexStep != 0) {
        log.LogError("A key exchange is already running.");
        return false;
    }
    if (!sendKexInit(monitor, log, verbose)) return false;
    m_kexStep = 1;
    m_serverKex = false;
    DataBuffer msg;
    uint32_t type = 0;
    bool eof = false, close = false, disconnect = false, satisfied = false;
    if (!readMessage(kWaitReKey, 0, 0, nullptr, eof, close, msg, type, disconnect, monitor, log,
                     status, satisfied, verbose) ||
        !satisfied) {
        log.LogError("Re-Key failed.");
        return false;
    }
    return true;
}

bool SshTransport::readMessage(int32_t condition, uint32_t idleOverrideMs, uint32_t totalTimeoutMs,
                               SshChannel* channel, bool& eofReceived, bool& closeReceived,
                               DataBuffer& msg, uint32_t& msgType, bool& disconnectReceived,
                               ProgressMonitor* monitor, LogBase& log, SshReadStatus& status,
                               bool& satisfied, bool verbose) {
    msg.clear();
    msgType = 0;
    eofReceived = closeReceived = disconnectReceived = satisfied = false;
    status.clear();
    const uint32_t start = platform::tickCountMs();
    DataBuffer payload;

    // Hands the message to the caller; true when the wait is over. While the
    // server's re-exchange runs the wait goes on, and a second message that
    // would end it is kept for later rather than overwrite the first.
    auto deliver = [&](uint32_t type) -> bool {
        if (satisfied && m_serverKex) {
            queuePayload(payload, log, verbose, 1);
            return false;
        }
        // The payload is not looked at again once handed over.
        msg.takeFrom(payload);
        msgType = type;
        satisfied = true;
        return !m_serverKex;
    };
    // A failed exchange leaves no usable keys: the connection ends.
    auto kexFailed = [&]() {
        closeSocket(log);
        m_kexStep = 0;
        m_serverKex = false;
        status.connectionClosed = true;
        return false;
    };
    const bool forChannelReads = condition == kWaitChannelData ||
                                 condition == kWaitExtendedData || condition == kWaitAnyMessage;

    for (;;) {
        if (totalTimeoutMs && platform::tickCountMs() - start > totalTimeoutMs) {
            log.LogError("ReadTimeoutMs exceeded.");
            log.LogDataInt64("ReadTimeoutMs", totalTimeoutMs);
            status.timedOut = true;
            return false;
        }
        if (!readPacket(payload, idleOverrideMs, monitor, log, verbose)) {
            status = m_readFlags;
            if (!status.timedOut && !status.aborted)
                log.LogError("Failed to read packet from SSH server.");
            return false;
        }
        if (aborted(monitor)) {
            status.aborted = true;
            return false;
        }
        if (payload.getSize() == 0) {
            log.LogError("Payload is empty!");
            return false;
        }
        const uint32_t type = payload.getData()[0];
        sessionLogLine("TRAN< ", msgTypeName(type), "\r\n");
        if (verbose) log.LogDataLong("mType", static_cast<int32_t>(type));

        const int64_t recipient = channelNumberOf(payload);
        const bool mine = channel && recipient >= 0 &&
                          static_cast<uint32_t>(recipient) == channel->clientChannelNum;

        switch (type) {
        case 1: {
            disconnectReceived = true;
            m_disconnectReceived = true;
            log.LogError("Received DISCONNECT message");
            uint32_t code = 0;
            if (parseDisconnect(payload, code, disconnectReason, log)) {
                disconnectCode = static_cast<int32_t>(code);
                log.LogData("DisconnectReason", disconnectReason.getString());
                sessionLogLine("TRAN* Reason: ", disconnectReason.getString(), "\r\n");
            }
            status.connectionClosed = true;
            closeSocket(log);
            return false;
        }
        case 2: break;
        case 3:
            log.LogInfo("[SSH] Received UNIMPLEMENTED message");
            if (condition == kWaitServiceAccept) {
                msg.copyFrom(payload);
                msgType = type;
                satisfied = true;
                if (!m_serverKex) return false;
            }
            break;
        case 4: log.LogInfo("[SSH] Received DEBUG message"); break;
        case 6:
            if (condition == kWaitServiceAccept) {
                if (deliver(type)) return true;
            } else {
                log.LogInfo("Received unexpected SERVICE_ACCEPT message.");
            }
            break;
        case 20:
            if (condition != kWaitReKey && m_kexStep == 0) m_serverKex = true;
            if (!handleKexMessage(type, payload, monitor, log, verbose)) return kexFailed();
            break;
        case 31:
        case 33:
            if (!handleKexMessage(type, payload, monitor, log, verbose)) return kexFailed();
            break;
        case 21: {
            if (m_kexStep != 4) {
                log.LogError("NEWKEYS received outside a key exchange.");
                return kexFailed();
            }
            log.LogInfo("[SSH] Received newkeys message");
            sessionLogLine("TRAN* ", "SSH Key Exchange Success.", "\r\n");
            log.LogInfo("SSH Key Exchange Success.");
            if (m_strictKex) m_inSeq = 0;
            if (!activateIncoming(log)) return kexFailed();
            m_kexStep = 0;
            m_serverKex = false;
            if (!flushHeld(monitor, log, verbose)) return false;
            if (condition == kWaitReKey) {
                log.LogInfo("Got the REKEY we were waiting for...");
                deliver(type);
                return true;
            }
            if (satisfied) {
                log.LogInfo("Return condition previously satisfied, got the REKEY we were "
                            "waiting for...");
                return true;
            }
            log.LogInfo("Return condition still not satisfied...");
            log.LogDataLong("returnCondition", condition);
            break;
        }
        case 51:
        case 52:
            if (condition == kWaitUserAuth) {
                if (deliver(type)) return true;
            } else if (!queuePayload(payload, log, verbose, 2)) {
                status = m_readFlags;
                return false;
            }
            break;
        case 53:
            log.LogInfo("[SSH] Received USERAUTH_BANNER");
            parseUserAuthBanner(payload, banner, log);
            break;
        case 60:
            if (condition == kWaitUserAuth) {
                if (deliver(type)) return true;
            } else {
                log.LogInfo("Received unexpected SSH2_MSG_USERAUTH_PK_OK message");
            }
            break;
        case 80: {
            log.LogInfo("[SSH] Received GLOBAL_REQUEST");
            StringBuffer name;
            bool wantReply = false;
            if (!parseGlobalRequest(payload, name, wantReply, log)) break;
            log.LogData("GlobalRequestName", name.getString());
            log.LogDataLong("WantReply", wantReply ? 1 : 0);
            if (wantReply) {
                DataBuffer reply;
                reply.appendByte(82);
                if (!sendMessage("SSH2_MSG_REQUEST_FAILURE", reply, monitor, log, verbose)) {
                    log.LogError("Error sending SSH2_MSG_REQUEST_FAILURE message to server");
                    status = m_readFlags;
                    return false;
                }
            }
            break;
        }
        case 91:
        case 92:
            if (mine) {
                if (condition == kWaitOpenReply && deliver(type)) return true;
            } else if (!queuePayload(payload, log, verbose, 3)) {
                status = m_readFlags;
                return false;
            }
            break;
        case 93: {
            uint32_t to = 0, amount = 0;
            if (!parseWindowAdjust(payload, to, amount)) {
                log.LogError("Failed to parse WINDOW_ADJUST");
                break;
            }
            if (mine) {
                addToSendWindow(*channel, amount);
                if (verbose) log.LogDataInt64("windowAdjust", amount);
                if (condition == kWaitWindowAdjust) {
                    satisfied = true;
                    if (!m_serverKex) return true;
                }
            } else if (!queuePayload(payload, log, verbose, 4)) {
                // Kept for its own channel, which applies it when next used.
                status = m_readFlags;
                return false;
            }
            break;
        }
        case 94:
            if (mine && (condition == kWaitChannelData || condition == kWaitAnyMessage)) {
                if (verbose) {
                    log.LogDataLong("payloadMsgType", 94);
                    log.LogDataLong("payloadLen", static_cast<int32_t>(payload.getSize()));
                    if (payload.getSize() < 2000)
                        log.LogDataHex("payload", payload.getData(), payload.getSize());
                    sessionLogNumber("TRAN* payload size: ", payload.getSize(), "\r\n");
                }
                if (deliver(type)) return true;
            } else if (!queuePayload(payload, log, verbose, 5)) {
                status = m_readFlags;
                return false;
            }
            break;
        case 95:
            if (mine && forChannelReads) {
                if (verbose) log.LogInfo("Returning extended data...(1)");
                if (deliver(type)) return true;
            } else {
                if (verbose)
                    log.LogInfo(channel ? "Queueing extended data...(2)"
                                        : "Queueing extended data...(1)");
                if (!queuePayload(payload, log, verbose, 6)) {
                    status = m_readFlags;
                    return false;
                }
            }
            break;
        case 96:
            if (mine) {
                channel->eofReceived = true;
                eofReceived = true;
                if (forChannelReads) {
                    if (m_serverKex) log.LogInfo("Waiting for re-key to complete.");
                    if (deliver(type)) return true;
                }
            } else if (!queuePayload(payload, log, verbose, 7)) {
                status = m_readFlags;
                return false;
            }
            break;
        case 97:
            if (channel && verbose) {
                log.LogInfo("Received CHANNEL CLOSE from server.");
                log.LogDataInt64("serverChannelNum", channel->serverChannelNum);
                log.LogDataInt64("clientChannelNum", channel->clientChannelNum);
                log.LogDataInt64("targetChannelNum", recipient);
            }
            if (mine) {
                channel->closeReceived = true;
                closeReceived = true;
                if (!channel->closeSent) {
                    if (!sendChannelClose(*channel, monitor, log, verbose) || aborted(monitor)) {
                        status = m_readFlags;
                        return false;
                    }
                }
                if (forChannelReads && deliver(type)) return true;
                // No window will come for a closed channel: end the wait now.
                if (condition == kWaitWindowAdjust && !m_serverKex) return true;
            } else if (!queuePayload(payload, log, verbose, 8)) {
                status = m_readFlags;
                return false;
            }
            break;
        case 98: {
            log.LogInfo("Received CHANNEL REQUEST message");
            uint32_t to = 0;
            StringBuffer requestType;
            if (!parseChannelRequest(payload, to, requestType)) {
                log.LogError("Failed to parse CHANNEL_REQUEST");
                break;
            }
            log.LogData("requestType", requestType.getString());
            sessionLogLine("TRAN* Request Type: ", requestType.getString(), "\r\n");
            sessionLogNumber("TRAN* Channel: ", to, "\r\n");
            if (requestType.equals("exit-status")) {
                if (mine) {
                    applyExitStatus(*channel, payload, log);
                } else if (!queuePayload(payload, log, verbose, 9)) {
                    status = m_readFlags;
                    return false;
                }
            } else if (strcasestr(requestType.getString(), kKeepAlive)) {
                // Answered whatever the want-reply flag says; the failure
                // goes to the channel the request names.
                DataBuffer empty;
                if (!sendIgnore(empty, monitor, log, verbose)) {
                    status = m_readFlags;
                    return false;
                }
                ChannelNote* note = findChannel(to);
                if (note && !sendChannelFailure(note->server, monitor, log, verbose)) {
                    status = m_readFlags;
                    return false;
                }
            }
            break;
        }
        case 99:
        case 100:
            if (mine) {
                if (condition == kWaitRequestReply && deliver(type)) return true;
            } else if (verbose) {
                // Nothing waits for it: every request waits for its own answer.
                log.LogDataInt64("requestedChannelNum", recipient);
                if (channel) log.LogDataInt64("clientChannelNum", channel->clientChannelNum);
                log.LogDataLong("payloadLen", static_cast<int32_t>(payload.getSize()));
                log.LogDataHex("payloadBytes", payload.getData(),
                               payload.getSize() < 256 ? payload.getSize() : 256);
            }
            break;
        default: {
            // RFC 4253 section 11.4: a message we do not know is answered
            // with UNIMPLEMENTED and its packet number, and otherwise
            // ignored; the wait goes on.
            log.LogInfo("Received unexpected SSH message");
            log.LogDataLong("msgType", static_cast<int32_t>(type));
            DataBuffer reply;
            reply.appendByte(3);
            sshwire::appendUint32(m_inSeq - 1, reply);
            if (!sendMessage("UNIMPLEMENTED", reply, monitor, log, verbose)) {
                log.LogError("Error sending UNIMPLEMENTED message to server");
                status = m_readFlags;
                return false;
            }
            if (aborted(monitor)) {
                status.aborted = true;
                return false;
            }
            continue;
        }
        }

        if (aborted(monitor)) {
            status.aborted = true;
            return false;
        }
        if (condition == kWaitAnyMessage && !satisfied) {
            msg.copyFrom(payload);
            msgType = type;
            satisfied = true;
            if (!m_serverKex) return true;
        }
    }
}

void SshTransport::addToSendWindow(SshChannel& channel, uint32_t amount) {
    // The window never passes 2^32 - 1 (RFC 4254 section 5.2).
    uint64_t sum = static_cast<uint64_t>(channel.sendWindow) + amount;
    channel.sendWindow = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

void SshTransport::applyExitStatus(SshChannel& channel, const DataBuffer& payload, LogBase& log) {
    uint32_t to = 0, value = 0;
    bool wantReply = false;
    StringBuffer type;
    if (!parseChannelRequestUint32(payload, to, type, wantReply, value)) {
        log.LogError("Failed to parse CHANNEL_REQUEST");
        return;
    }
    channel.exitStatusReceived = true;
    channel.exitStatus = value;
    log.LogDataInt64("exitStatusCode", value);
}

void SshTransport::applyQueuedControl(SshChannel& channel, LogBase& log) {
    for (size_t i = 0; i < m_queue.size();) {
        const DataBuffer& m = *m_queue[i];
        int64_t to = channelNumberOf(m);
        uint32_t type = sshwire::payloadMsgType(m);
        if (to < 0 || static_cast<uint32_t>(to) != channel.clientChannelNum) {
            ++i;
            continue;
        }
        if (type == 93) {
            uint32_t n = 0, amount = 0;
            if (parseWindowAdjust(m, n, amount)) addToSendWindow(channel, amount);
            takeQueued(i);
            continue;
        }
        if (type == 98) {
            uint32_t n = 0;
            StringBuffer requestType;
            if (parseChannelRequest(m, n, requestType) && requestType.equals("exit-status"))
                applyExitStatus(channel, m, log);
            takeQueued(i);
            continue;
        }
        ++i;
    }
}

} // namespace tessaro
