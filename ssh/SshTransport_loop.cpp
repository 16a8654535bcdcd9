// The message loop: one wait for whatever a caller needs, with everything
// that needs no caller handled on the way (ignore, debug, banners, global
// and keep-alive requests, exit status, re-exchanges, DISCONNECT) and what
// belongs to a later wait kept in the queue.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "platform/ticks.h"
#include "ssh/SshChannel.h"
#include "ssh/SshMessages.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// A null monitor means nobody can ask for an abort, so callers pass it through without a check of
// their own.
bool aborted(ProgressMonitor* monitor) {
    return monitor && monitor->abortRequested();
}

// Looked for inside the type of a channel request, ignoring case, so a longer name that contains
// it counts too.
const char* const kKeepAlive = "keepalive@openssh.com";

} // namespace

// A fixed cost per queued message, besides its bytes: a flood of small
// messages is bounded like one of large ones.
constexpr uint64_t kQueuedMessageCost = 64;

// Starts the books for one channel: the window granted to the server, the largest packet it may
// send, and the data kept unread. An older note under the same number goes first, so findChannel
// has one match at most. The server's own channel number is not set here.
void SshTransport::noteChannel(uint32_t clientNum, uint32_t wanted, uint32_t granted,
                               uint32_t maxPacket) {
    forgetChannel(clientNum);
    auto note = std::make_unique<ChannelNote>();
    note->client = clientNum;
    note->wanted = wanted;
    note->maxPacket = maxPacket;
    note->remaining = granted;
    m_channels.push_back(std::move(note));
}

// Takes the channel's unread backlog with it and makes pointers from findChannel for that number
// dangle. Messages of the channel that wait in m_queue are left alone; channelDone removes both.
void SshTransport::forgetChannel(uint32_t clientNum) {
    std::erase_if(m_channels,
                  [&](const std::unique_ptr<ChannelNote>& n) { return n->client == clientNum; });
}

// The pointer is borrowed from m_channels. Notes are held by unique_ptr, so adding another channel
// does not move this one; forgetChannel, channelDone and clearQueue can end its life.
SshTransport::ChannelNote* SshTransport::findChannel(uint32_t clientNum) {
    for (const std::unique_ptr<ChannelNote>& n : m_channels)
        if (n->client == clientNum) return n.get();
    return nullptr;
}

// Picks a receive window between two limits: never above wanted, and never below the smaller of
// current and wanted, since a window once granted cannot be taken back. In between it follows the
// room left, with kFullChannelWindow as the floor, so one channel's large backlog cannot starve
// another.
uint32_t SshTransport::grantableWindow(uint32_t clientNum, uint32_t current,
                                       uint32_t wanted) const {
    // What really waits unread for the other channels, against the room
    // the queue keeps: idle channels' windows cost nothing until data comes.
    uint64_t others = m_unknownQueuedData;
    for (const std::unique_ptr<ChannelNote>& n : m_channels)
        if (n->client != clientNum) others += n->backlog.getSize();
    // Compared before subtracting: the values are unsigned, and a backlog above the limit would
    // otherwise wrap round to an enormous room.
    const uint64_t room = others < kMaxQueuedBytes ? kMaxQueuedBytes - others : 0;
    uint64_t target = std::max<uint64_t>(room, kFullChannelWindow);
    target = std::min<uint64_t>(target, wanted);
    return static_cast<uint32_t>(std::max<uint64_t>(target, std::min(current, wanted)));
}

// Appends the message's bytes to the channel's backlog and records in runs which kind they are.
// The run lengths must add up to the backlog's size, because takeBacklog walks the bytes by them.
// The window was charged earlier, in chargeReceiveWindow.
void SshTransport::keepChannelData(ChannelNote& note, const DataBuffer& payload, LogBase& log) {
    const uint32_t type = sshwire::payloadMsgType(payload);
    DataBuffer& backlog = note.backlog;
    // The size before parsing serves twice: to cut off what a failed parse left behind, and to
    // learn how many bytes a good one added.
    const uint32_t before = backlog.getSize();
    uint32_t code = 0;
    const bool ok = type == 94 ? parseChannelData(payload, backlog, log)
                               : parseChannelExtendedData(payload, code, backlog);
    if (!ok) {
        // As a read of it would: dropped, the connection goes on.
        backlog.shorten(backlog.getSize() - before);
        log.LogError(type == 94 ? "Failed to parse data payload"
                                : "Failed to parse extended data payload");
        return;
    }
    const uint32_t n = backlog.getSize() - before;
    // An empty data message leaves no run, so a non-empty runs list means there are bytes to read;
    // channelDone relies on that.
    if (n == 0) return;
    // A run holds a byte at least, and the bytes stay within the window
    // granted: no bound of its own.
    std::deque<DataRun>& runs = note.runs;
    // Neighbours of the same type and code merge. Data of 10 and 5 bytes followed by 3 bytes of
    // extended data with code 1 gives two runs: {94, 0, 15} and {95, 1, 3}.
    if (!runs.empty() && runs.back().type == type && runs.back().code == code)
        runs.back().length += n;
    else
        runs.push_back({type, code, n});
}

// Drops a finished channel's queued messages and its note, but only once its backlog has been
// read; until then it does nothing, and a later call can finish the job. Callers holding a note
// pointer must look it up again afterwards.
void SshTransport::channelDone(uint32_t clientNum) {
    ChannelNote* note = findChannel(clientNum);
    if (note == nullptr || !note->runs.empty()) return;
    // The index stays put after a removal, since the next message has moved into its place.
    for (size_t i = 0; i < m_queue.size();) {
        const int64_t to = channelNumberOf(*m_queue[i]);
        if (to >= 0 && static_cast<uint32_t>(to) == clientNum)
            takeQueued(i);
        else
            ++i;
    }
    forgetChannel(clientNum);
}

// Hands a reader what is kept for the channel. A plain read takes both kinds in arrival order, one
// with skipExtended takes data and discards extended data, and one with readExtended takes
// extended data and leaves data waiting. The discarded bytes are counted in dropped.
void SshTransport::takeBacklog(ChannelNote& note, const SshChannelRead& how, DataBuffer& out,
                               uint32_t& dropped) {
    dropped = 0;
    const bool takeData = !how.readExtended;
    const bool takeExtended = how.readExtended || !how.skipExtended;
    DataBuffer& backlog = note.backlog;
    std::deque<DataRun>& runs = note.runs;
    const uint32_t size = backlog.getSize();
    if (takeData && takeExtended) {
        // Both kinds are wanted, so the whole backlog goes in one copy and the runs need no walk.
        out.append(backlog.getData(), size);
    } else {
        // Only one kind: the other stays (extended data a data read skips
        // is dropped).
        DataBuffer kept;
        std::deque<DataRun> keptRuns;
        // Offset of the current run. With runs of 10 data, 3 extended and 5 data bytes, a data
        // read that skips extended data takes offsets 0 to 9 and 13 to 17 and sets dropped to 3;
        // an extended read takes offsets 10 to 12 and keeps 15 bytes in two runs.
        uint32_t at = 0;
        for (const DataRun& run : runs) {
            const unsigned char* bytes = backlog.getData() + at;
            at += run.length;
            if (run.type == 94 ? takeData : takeExtended)
                out.append(bytes, run.length);
            else if (run.type == 95 && takeData)
                dropped += run.length;
            else if (kept.append(bytes, run.length))
                keptRuns.push_back(run);
        }
        // Bytes and runs are replaced together, so they describe each other again before the next
        // keepChannelData or read.
        backlog.takeFrom(kept);
        runs.swap(keptRuns);
        return;
    }
    runs.clear();
    // A large block goes with the bytes taken, as the script's buffer holds
    // them now.
    if (backlog.getCapacity() > (1u << 20))
        backlog.freeData();
    else
        backlog.clear();
}

// Puts a message aside for a later wait. Data of a noted channel goes to that channel's backlog;
// the rest is copied into m_queue under two limits, one for data of channels without a note and
// one for everything else. Passing either limit closes the connection. True also covers channel
// data that could not be parsed and was dropped.
bool SshTransport::queuePayload(const DataBuffer& payload, LogBase& log, bool verbose,
                                int32_t site) {
    if (verbose) {
        log.LogInfo("Queuing payload...");
        log.LogData("queuedMsgType", msgTypeName(sshwire::payloadMsgType(payload)));
        log.LogDataLong("calledFrom", site);
        sessionLogLine("TRAN* ", "queuing payload...", "\r\n");
    }
    const uint32_t type = sshwire::payloadMsgType(payload);
    const uint32_t dataBytes = dataBytesOf(payload);
    const bool data = type == 94 || type == 95;
    int64_t channel = channelNumberOf(payload);
    ChannelNote* note = channel >= 0 ? findChannel(static_cast<uint32_t>(channel)) : nullptr;
    // A noted channel's data was charged to the window it was granted on
    // arrival and is kept with the channel.
    if (data && note) {
        keepChannelData(*note, payload, log);
        return true;
    }
    // Data for a channel never opened has a window's worth.
    const uint64_t unknownData = m_unknownQueuedData + (data ? dataBytes : 0);
    // Everything but the data bytes counts here, plus the fixed cost. A 9-byte WINDOW_ADJUST costs
    // 73; a data message with 100 data bytes and 9 bytes of header also adds 73 here, and its 100
    // bytes go to the unknown-channel count.
    const uint64_t other = payload.getSize() - dataBytes + kQueuedMessageCost;
    if (unknownData > SshChannel::kInitialWindowSize || m_queuedOther + other > kMaxQueuedOther) {
        log.LogError(unknownData > SshChannel::kInitialWindowSize
                         ? "The server sent more channel data than the window allows."
                         : "Too many messages are waiting in the queue.");
        // This sum is for the log alone; the limits above work from the running counters.
        uint64_t queued = 0;
        for (const std::unique_ptr<DataBuffer>& m : m_queue)
            queued += m->getSize();
        for (const std::unique_ptr<ChannelNote>& n : m_channels)
            queued += n->backlog.getSize();
        log.LogDataInt64("queuedBytes", static_cast<int64_t>(queued));
        sessionLogLine("TRAN* ", "Message queue limit reached.", "\r\n");
        closeSocket(log);
        // queueOrFail copies m_readFlags into the status of the wait, which is how the caller
        // learns that the connection is gone.
        m_readFlags.closed = true;
        return false;
    }
    auto copy = std::make_unique<DataBuffer>();
    if (!copy->copyFrom(payload)) return false;
    m_queue.push_back(std::move(copy));
    // The counters change only after the message is in the queue, so a failed copy leaves them
    // matching its contents.
    m_unknownQueuedData = unknownData;
    m_queuedOther += other;
    return true;
}

// Removes one message and gives ownership to the caller; discarding the result deletes it. The
// index must be valid, and later messages move down by one. It takes off exactly what queuePayload
// added, so the two cost formulas must change together.
std::unique_ptr<DataBuffer> SshTransport::takeQueued(size_t index) {
    std::unique_ptr<DataBuffer> msg = std::move(m_queue[index]);
    m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(index));
    const uint32_t type = sshwire::payloadMsgType(*msg);
    const uint32_t dataBytes = dataBytesOf(*msg);
    const uint64_t other = msg->getSize() - dataBytes + kQueuedMessageCost;
    // Stops at zero, because an unsigned counter that went below it would look like a full queue
    // and end the connection at the next message.
    m_queuedOther = m_queuedOther >= other ? m_queuedOther - other : 0;
    if (type == 94 || type == 95)
        m_unknownQueuedData =
            m_unknownQueuedData >= dataBytes ? m_unknownQueuedData - dataBytes : 0;
    return msg;
}

// Messages, counters and channel notes go together: counters left behind would charge later
// messages for a queue that is empty. Unread backlogs and unapplied send credit are lost with the
// notes.
void SshTransport::clearQueue() {
    m_queue.clear();
    m_queuedOther = 0;
    m_unknownQueuedData = 0;
    m_channels.clear();
}

// Sends the messages held back, in their order, once onNewKeys has finished an exchange. The list
// is moved out first, so changes to m_heldOut during a send cannot disturb the loop. The first
// failure ends it, and the unsent ones go with the local list.
bool SshTransport::flushHeld(ProgressMonitor* monitor, LogBase& log, bool verbose) {
    std::vector<std::unique_ptr<HeldMessage>> held;
    held.swap(m_heldOut);
    for (auto& h : held)
        if (!sendMessage(h->name.c_str(), h->payload, monitor, log, verbose)) return false;
    return true;
}

// Moves the exchange forward by one message. m_kexStep is 0 when idle, 1 once our KEXINIT is out,
// 2 while a group is awaited, 3 while the server's key reply is awaited, and 4 when only NEWKEYS
// is left. A message that does not fit the step is an error, and onKexMessage then ends the
// connection.
bool SshTransport::handleKexMessage(uint32_t type, const DataBuffer& payload,
                                    ProgressMonitor* monitor, LogBase& log, bool verbose) {
    // Taken from the method negotiated before this message, which is right for types 31 and 33. A
    // KEXINIT may change the method, so that branch works it out again after parsing.
    const bool gex = m_negotiated.kex == kKexGexSha1 || m_negotiated.kex == kKexGexSha256;
    if (type == 20) {
        log.LogInfo("Received key exchange init message");
        if (m_kexStep > 1) {
            log.LogError("KEXINIT received during a key exchange.");
            return false;
        }
        // At step 0 the server began the exchange and our own KEXINIT must still go out. At step 1
        // ours has already been sent, and a second one would break the exchange.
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
        // With group exchange the server first sends a group, hence step 2; with the other methods
        // its next message is already the key reply, hence step 3.
        m_kexStep = nowGex ? 2 : 3;
        return true;
    }
    // Type 31 has two meanings: the group during a group exchange, and the key reply for the other
    // methods. The step tells them apart, and a group exchange has its reply in type 33.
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

// Starts a key exchange from our side and waits until the server's NEWKEYS ends it. It needs an
// idle exchange state. Messages for channels that arrive meanwhile are kept for their later
// readers, as this wait has no channel of its own.
bool SshTransport::reKey(ProgressMonitor* monitor, LogBase& log, IoOutcome& status, bool verbose) {
    LogContextExitor ctx(log, "reKey");
    status.clearFlags();
    if (m_kexStep != 0) {
        log.LogError("A key exchange is already running.");
        return false;
    }
    if (!sendKexInit(monitor, log, verbose)) return false;
    m_kexStep = 1;
    // Marks the exchange as ours. With the flag set, deliver would take the wait to be for
    // something else and keep it going.
    m_serverKex = false;
    DataBuffer msg;
    SshWaitResult got;
    // Both results count: a wait can return true without its answer, for instance when it may use
    // only input that has already arrived.
    if (!readMessage(kWaitReKey, 0, nullptr, msg, got,
                     IoContext{.log = log, .monitor = monitor, .verbose = verbose}, status) ||
        !got.satisfied) {
        log.LogError("Re-Key failed.");
        return false;
    }
    return true;
}

// The conditions under which exactly one answer from the server is due. They get a step deadline
// in waitForMessage, and giving up on one by timeout or abort closes the connection in
// readMessage.
bool SshTransport::waitsForReply(int32_t condition) {
    return condition == kWaitServiceAccept || condition == kWaitReKey ||
           condition == kWaitOpenReply || condition == kWaitRequestReply ||
           condition == kWaitUserAuth;
}

// One wait of the message loop: what it waits for, where the answer goes,
// and the message being looked at.
struct SshTransport::MessageWait {
    int32_t condition;
    SshChannel* channel;
    // The references from here to status are bound to the caller's objects, so what a handler
    // writes is visible to the caller at once, also when the wait ends in failure.
    DataBuffer& msg;
    uint32_t& msgType;
    bool& eofReceived;
    bool& closeReceived;
    bool& disconnectReceived;
    bool& satisfied;
    IoOutcome& status;
    ProgressMonitor* monitor;
    LogBase& log;
    bool verbose;
    // Channel reads also end on extended data, EOF and CLOSE.
    bool forChannelReads = false;
    DataBuffer payload{};
    uint32_t type = 0;
    // The recipient channel of the message (-1 for none), and whether it is
    // the channel this wait is for.
    int64_t recipient = -1;
    bool mine = false;
};

// Runs the wait and, when it fails with a reply still due, makes sure that reply cannot be
// mistaken for a later one. On true, the caller still has to look at got.satisfied.
bool SshTransport::readMessage(int32_t condition, uint32_t totalTimeoutMs, SshChannel* channel,
                               DataBuffer& msg, SshWaitResult& got, const IoContext& io,
                               IoOutcome& status) {
    const bool ok = waitForMessage(condition, totalTimeoutMs, channel, msg, got, io, status);
    if (!ok && waitsForReply(condition)) closeWithReplyDue(status, io.log);
    return ok;
}

// Acts on a timeout or an abort only; other failures return unchanged, and so does a connection
// already marked lost.
void SshTransport::closeWithReplyDue(const IoOutcome& status, LogBase& log) {
    // The reply is still on its way, and the next request would take it
    // for its own answer: the connection ends here, with nothing more sent.
    if (!(status.timedOut || status.aborted) || m_lost) return;
    log.LogError("Closing the connection: the server's reply was not read and would answer the "
                 "next request.");
    sessionLogLine("TRAN* ", "Closed with a reply still due.", "\r\n");
    LogNull quiet;
    closeSocket(quiet);
    m_closedWithReplyDue = true;
}

// Reads packets one by one and lets dispatchMessage decide what each means for this wait. True
// does not promise an answer: a CLOSE ends a wait for window space with satisfied still false.
// False can also come with a message, as when the service request is answered by UNIMPLEMENTED.
bool SshTransport::waitForMessage(int32_t condition, uint32_t totalTimeoutMs, SshChannel* channel,
                                  DataBuffer& msg, SshWaitResult& got, const IoContext& io,
                                  IoOutcome& status) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const bool verbose = io.verbose;
    const uint32_t idleOverrideMs = io.idleTimeoutMs;
    msg.clear();
    got = SshWaitResult();
    status.clearFlags();
    // The tick count is 32 bits and may wrap during a wait; unsigned subtraction still gives the
    // right span. From 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
    const uint32_t start = platform::tickCountMs();
    MessageWait w{.condition = condition,
                  .channel = channel,
                  .msg = msg,
                  .msgType = got.msgType,
                  .eofReceived = got.ends.eof,
                  .closeReceived = got.ends.close,
                  .disconnectReceived = got.ends.disconnect,
                  .satisfied = got.satisfied,
                  .status = status,
                  .monitor = monitor,
                  .log = log,
                  .verbose = verbose};
    w.forChannelReads = condition == kWaitChannelData || condition == kWaitExtendedData ||
                        condition == kWaitAnyMessage;
    // A reply, and a re-exchange the server starts, is one step: a server
    // that trickles it or sends IGNORE meanwhile does not stretch the wait.
    // A step already running keeps its end.
    StepScope stepScope(*this);
    if (waitsForReply(condition) && m_stepDeadline == 0) beginStep();
    // Remembers that this wait began the step for the server's re-exchange, so that the end of the
    // exchange does not end a step begun for something else.
    bool kexStep = false;

    for (;;) {
        const uint32_t spent = platform::tickCountMs() - start;
        if (totalTimeoutMs && spent > totalTimeoutMs) {
            log.LogError("ReadTimeoutMs exceeded.");
            log.LogDataInt64("ReadTimeoutMs", totalTimeoutMs);
            status.timedOut = true;
            return false;
        }
        // The total bound holds inside a packet too; what has come of one
        // stays for the next wait.
        const IoContext packetIo =
            socketIo(log, monitor, idleOverrideMs)
                .withBudget(totalTimeoutMs ? std::max(totalTimeoutMs - spent, 1u) : 0,
                            "ReadTimeoutMs");
        if (!readPacketIo(w.payload, packetIo, verbose)) {
            // Only what the input buffer holds: the wait ends, unsatisfied,
            // where it would otherwise wait for the socket.
            if (m_readOnlyArrived && readStopped()) return true;
            status = m_readFlags;
            // Names the total limit only when it has really run out; a timeout may also come from
            // the idle limit or a step deadline.
            if (status.timedOut && totalTimeoutMs &&
                platform::tickCountMs() - start >= totalTimeoutMs) {
                log.LogError("ReadTimeoutMs exceeded.");
                log.LogDataInt64("ReadTimeoutMs", totalTimeoutMs);
            }
            if (!status.timedOut && !status.aborted)
                log.LogError("Failed to read packet from SSH server.");
            return false;
        }
        // A packet read is handled (or queued for its channel) before an
        // abort ends the wait: the check after the handling sees the abort.
        if (w.payload.getSize() == 0) {
            log.LogError("Payload is empty!");
            return false;
        }
        w.type = w.payload.getData()[0];
        sessionLogLine("TRAN< ", msgTypeName(w.type), "\r\n");
        if (verbose) log.LogDataLong("mType", static_cast<int32_t>(w.type));
        w.recipient = channelNumberOf(w.payload);
        w.mine = channel && w.recipient >= 0 &&
                 static_cast<uint32_t>(w.recipient) == channel->clientChannelNum;

        // Measured before the dispatch, because deliver moves the payload out and nothing would be
        // left to count.
        const uint32_t dataBytes = dataBytesOf(w.payload);
        const WaitStep step = dispatchMessage(w);
        if (dataBytes != 0) stretchStep(dataBytes);
        if (m_serverKex && m_stepDeadline == 0) {
            beginStep();
            kexStep = true;
        } else if (kexStep && !m_serverKex) {
            endStep();
            kexStep = false;
        }
        // Comes before the abort check, so an answer already delivered is returned even if an
        // abort was asked for meanwhile.
        if (step == WaitStep::kDone) return true;
        if (step == WaitStep::kFail) return false;
        if (aborted(monitor)) {
            log.LogError("Aborted by application.");
            status.aborted = true;
            return false;
        }
        if (step == WaitStep::kNextMessage) continue;
        // A wait for any message also ends on one that was merely handled or queued, and gets a
        // copy of it. If that message opened a re-exchange, the loop goes on until onNewKeys finds
        // the wait satisfied.
        if (condition == kWaitAnyMessage && !got.satisfied) {
            msg.copyFrom(w.payload);
            got.msgType = w.type;
            got.satisfied = true;
            if (!m_serverKex) return true;
        }
    }
}

// Gives a running step 1 ms more for each data byte, so that bulk data ahead of the reply does not
// use up its time. The end never lies more than m_stepMs from now: a deadline of 10000 and 500
// bytes give 10500, but 10200 if now is 4000 and m_stepMs is 6200.
void SshTransport::stretchStep(uint32_t dataBytes) {
    if (m_stepDeadline == 0) return;
    const uint64_t latest = platform::tickCount64Ms() + m_stepMs;
    m_stepDeadline = std::min(latest, m_stepDeadline + dataBytes);
}

// Picks the handler by message number. kDone and kFail end the wait, kGoOn keeps reading but lets
// a wait for any message end on this one, and kNextMessage keeps reading without that.
SshTransport::WaitStep SshTransport::dispatchMessage(MessageWait& w) {
    switch (w.type) {
    case 1:
        return onDisconnect(w);
    case 2:
        return WaitStep::kGoOn;
    case 3:
        return onUnimplemented(w);
    case 4:
        w.log.LogInfo("[SSH] Received DEBUG message");
        return WaitStep::kGoOn;
    case 6:
        return onServiceAccept(w);
    case 20:
    case 31:
    case 33:
        return onKexMessage(w);
    case 21:
        return onNewKeys(w);
    case 51:
    case 52:
    case 60:
        return onUserAuthReply(w);
    case 53:
        w.log.LogInfo("[SSH] Received USERAUTH_BANNER");
        // A banner that cannot be read is dropped; the login goes on.
        (void)parseUserAuthBanner(w.payload, banner, w.log);
        return WaitStep::kGoOn;
    case 80:
        return onGlobalRequest(w);
    case 91:
    case 92:
        return onOpenReply(w);
    case 93:
        return onWindowAdjust(w);
    case 94:
        return onChannelData(w);
    case 95:
        return onExtendedData(w);
    case 96:
        return onChannelEof(w);
    case 97:
        return onChannelClose(w);
    case 98:
        return onChannelRequest(w);
    case 99:
    case 100:
        return onRequestReply(w);
    default:
        return onUnknownMessage(w);
    }
}

// Hands the message to the caller as the answer. The wait ends at once, or after NEWKEYS if the
// server's re-exchange is running, since onNewKeys then finds satisfied set.
SshTransport::WaitStep SshTransport::deliver(MessageWait& w) {
    // While the server's re-exchange runs the wait goes on, and a second
    // message that would end it is kept for later rather than overwrite the
    // first.
    if (w.satisfied && m_serverKex) return queueOrFail(w, 1);
    // The payload is not looked at again once handed over.
    w.msg.takeFrom(w.payload);
    w.msgType = w.type;
    w.satisfied = true;
    return m_serverKex ? WaitStep::kGoOn : WaitStep::kDone;
}

// Keeps the message and lets the wait go on. The site number only labels the call in the verbose
// log.
SshTransport::WaitStep SshTransport::queueOrFail(MessageWait& w, int32_t site) {
    if (queuePayload(w.payload, w.log, w.verbose, site)) return WaitStep::kGoOn;
    w.status = m_readFlags;
    return WaitStep::kFail;
}

SshTransport::WaitStep SshTransport::failWithReadFlags(MessageWait& w) {
    w.status = m_readFlags;
    return WaitStep::kFail;
}

SshTransport::WaitStep SshTransport::kexFailed(MessageWait& w) {
    // A failed exchange leaves no usable keys: the connection ends.
    closeSocket(w.log);
    // Back to idle, so that the dead exchange does not make a later one look already running.
    m_kexStep = 0;
    m_serverKex = false;
    w.status.closed = true;
    return WaitStep::kFail;
}

// The flags are set before parsing, so a DISCONNECT that cannot be read still counts as one; the
// code is stored only when parsing succeeds.
SshTransport::WaitStep SshTransport::onDisconnect(MessageWait& w) {
    w.disconnectReceived = true;
    m_disconnectReceived = true;
    w.log.LogError("Received DISCONNECT message");
    uint32_t code = 0;
    if (parseDisconnect(w.payload, code, disconnectReason, w.log)) {
        disconnectCode = static_cast<int32_t>(code);
        w.log.LogData("DisconnectReason", disconnectReason.getString());
        sessionLogLine("TRAN* Reason: ", disconnectReason.getString(), "\r\n");
    }
    w.status.closed = true;
    closeSocket(w.log);
    return WaitStep::kFail;
}

SshTransport::WaitStep SshTransport::onUnimplemented(MessageWait& w) {
    w.log.LogInfo("[SSH] Received UNIMPLEMENTED message");
    if (w.condition != kWaitServiceAccept) return WaitStep::kGoOn;
    // The service request was refused: the wait ends without its message.
    w.msg.copyFrom(w.payload);
    w.msgType = w.type;
    w.satisfied = true;
    return m_serverKex ? WaitStep::kGoOn : WaitStep::kFail;
}

SshTransport::WaitStep SshTransport::onServiceAccept(MessageWait& w) {
    if (w.condition != kWaitServiceAccept) {
        w.log.LogInfo("Received unexpected SERVICE_ACCEPT message.");
        return WaitStep::kGoOn;
    }
    return deliver(w);
}

SshTransport::WaitStep SshTransport::onKexMessage(MessageWait& w) {
    // Must come before handleKexMessage, which moves m_kexStep away from 0. An exchange we started
    // is at step 1 here and does not count as the server's.
    if (w.type == 20 && w.condition != kWaitReKey && m_kexStep == 0) m_serverKex = true;
    if (!handleKexMessage(w.type, w.payload, w.monitor, w.log, w.verbose)) return kexFailed(w);
    return WaitStep::kGoOn;
}

SshTransport::WaitStep SshTransport::onNewKeys(MessageWait& w) {
    LogBase& log = w.log;
    if (m_kexStep != 4) {
        log.LogError("NEWKEYS received outside a key exchange.");
        return kexFailed(w);
    }
    log.LogInfo("[SSH] Received newkeys message");
    sessionLogLine("TRAN* ", "SSH Key Exchange Success.", "\r\n");
    log.LogInfo("SSH Key Exchange Success.");
    // Strict key exchange restarts packet numbers at every NEWKEYS. The next packet must be
    // checked as number 0, so the reset comes before anything more is read.
    if (m_strictKex) m_inSeq = 0;
    if (!activateIncoming(log)) return kexFailed(w);
    // The exchange is marked finished before the held messages go out and before deliver is
    // called, because deliver looks at m_serverKex to decide whether the wait ends.
    m_kexStep = 0;
    m_serverKex = false;
    if (!flushHeld(w.monitor, log, w.verbose)) return WaitStep::kFail;
    if (w.condition == kWaitReKey) {
        log.LogInfo("Got the REKEY we were waiting for...");
        // The exchange is over, so this ends the wait.
        return deliver(w);
    }
    if (w.satisfied) {
        log.LogInfo("Return condition previously satisfied, got the REKEY we were "
                    "waiting for...");
        return WaitStep::kDone;
    }
    log.LogInfo("Return condition still not satisfied...");
    log.LogDataLong("returnCondition", w.condition);
    return WaitStep::kGoOn;
}

SshTransport::WaitStep SshTransport::onUserAuthReply(MessageWait& w) {
    if (w.condition == kWaitUserAuth) return deliver(w);
    // A late SUCCESS or FAILURE belongs to a later wait; PK_OK to none.
    if (w.type != 60) return queueOrFail(w, 2);
    w.log.LogInfo("Received unexpected SSH2_MSG_USERAUTH_PK_OK message");
    return WaitStep::kGoOn;
}

// Refuses every global request that wants an answer, whatever its name. For a keep-alive the
// refusal is enough, since any reply shows that this side is alive.
SshTransport::WaitStep SshTransport::onGlobalRequest(MessageWait& w) {
    LogBase& log = w.log;
    log.LogInfo("[SSH] Received GLOBAL_REQUEST");
    StringBuffer name;
    bool wantReply = false;
    if (!parseGlobalRequest(w.payload, name, wantReply, log)) return WaitStep::kGoOn;
    log.LogData("GlobalRequestName", name.getString());
    log.LogDataLong("WantReply", wantReply ? 1 : 0);
    if (!wantReply) return WaitStep::kGoOn;
    DataBuffer reply;
    reply.appendByte(82);
    if (!sendMessage("SSH2_MSG_REQUEST_FAILURE", reply, w.monitor, log, w.verbose)) {
        log.LogError("Error sending SSH2_MSG_REQUEST_FAILURE message to server");
        return failWithReadFlags(w);
    }
    return WaitStep::kGoOn;
}

// A reply for this channel that comes while something else is awaited is dropped; replies for
// other channels are queued.
SshTransport::WaitStep SshTransport::onOpenReply(MessageWait& w) {
    if (!w.mine) return queueOrFail(w, 3);
    return w.condition == kWaitOpenReply ? deliver(w) : WaitStep::kGoOn;
}

SshTransport::WaitStep SshTransport::onWindowAdjust(MessageWait& w) {
    uint32_t to = 0, amount = 0;
    if (!parseWindowAdjust(w.payload, to, amount)) {
        w.log.LogError("Failed to parse WINDOW_ADJUST");
        return WaitStep::kGoOn;
    }
    // Kept for its own channel, which applies it when next used.
    if (!w.mine) {
        ChannelNote* note = findChannel(to);
        if (note == nullptr) return queueOrFail(w, 4);
        // Capped at 32 bits, the largest window there can be, so that applyQueuedControl can
        // narrow it without loss.
        note->sendCredit = std::min<uint64_t>(note->sendCredit + amount, 0xFFFFFFFFu);
        return WaitStep::kGoOn;
    }
    addToSendWindow(*w.channel, amount);
    if (w.verbose) w.log.LogDataInt64("windowAdjust", amount);
    if (w.condition == kWaitWindowAdjust) {
        // No message is handed over here: the new size is already in the channel's sendWindow.
        w.satisfied = true;
        if (!m_serverKex) return WaitStep::kDone;
    }
    return WaitStep::kGoOn;
}

// Charges arriving data to the window and returns the reason if the server broke a limit, or null
// if all is well. Both data handlers call it before they deliver or queue, so each message is
// charged once. With 1000 bytes left, a packet of 1000 is accepted and leaves 0; one more byte is
// a violation.
const char* SshTransport::chargeReceiveWindow(MessageWait& w) {
    ChannelNote* note =
        w.recipient >= 0 ? findChannel(static_cast<uint32_t>(w.recipient)) : nullptr;
    // Data for a channel we never opened is bounded by the queue.
    if (note == nullptr) return nullptr;
    const uint32_t n = dataBytesOf(w.payload);
    const char* broken = n > note->maxPacket ? "The server sent a channel data packet larger than "
                                               "the maximum packet size."
                         : n > note->remaining
                             ? "The server sent more channel data than the window allows."
                             : nullptr;
    if (broken != nullptr) {
        w.log.LogDataInt64("channel", note->client);
        w.log.LogDataInt64("dataLen", n);
        w.log.LogDataInt64("maxPacketSize", note->maxPacket);
        w.log.LogDataInt64("windowLeft", static_cast<int64_t>(note->remaining));
        return broken;
    }
    note->remaining -= n;
    return nullptr;
}

// Tells the server why and closes. The message follows the DISCONNECT layout: reason code,
// description, language tag.
SshTransport::WaitStep SshTransport::protocolError(MessageWait& w, const char* why) {
    w.log.LogError(why);
    sessionLogLine("TRAN* ", why, "\r\n");
    DataBuffer msg;
    msg.appendByte(1);
    sshwire::appendUint32(2, msg); // SSH_DISCONNECT_PROTOCOL_ERROR
    sshwire::appendSshString(why, msg);
    sshwire::appendSshString("", msg);
    // The connection ends either way; a DISCONNECT that cannot go out
    // changes nothing.
    (void)sendMessage("DISCONNECT", msg, w.monitor, w.log, w.verbose);
    closeSocket(w.log);
    w.status.closed = true;
    return WaitStep::kFail;
}

// Goes to the caller only if it waits for this channel's data or for any message. A wait for
// extended data alone leaves plain data in the backlog for a later read.
SshTransport::WaitStep SshTransport::onChannelData(MessageWait& w) {
    if (const char* broken = chargeReceiveWindow(w)) return protocolError(w, broken);
    if (!w.mine || (w.condition != kWaitChannelData && w.condition != kWaitAnyMessage))
        return queueOrFail(w, 5);
    if (w.verbose) {
        LogBase& log = w.log;
        const DataBuffer& payload = w.payload;
        log.LogDataLong("payloadMsgType", 94);
        log.LogDataLong("payloadLen", static_cast<int32_t>(payload.getSize()));
        if (payload.getSize() < 2000)
            log.LogDataHex("payload", payload.getData(), payload.getSize());
        sessionLogNumber("TRAN* payload size: ", payload.getSize(), "\r\n");
    }
    return deliver(w);
}

SshTransport::WaitStep SshTransport::onExtendedData(MessageWait& w) {
    if (const char* broken = chargeReceiveWindow(w)) return protocolError(w, broken);
    if (w.mine && w.forChannelReads) {
        if (w.verbose) w.log.LogInfo("Returning extended data...(1)");
        return deliver(w);
    }
    if (w.verbose)
        w.log.LogInfo(w.channel ? "Queueing extended data...(2)" : "Queueing extended data...(1)");
    return queueOrFail(w, 6);
}

// An EOF for another channel is queued for that channel's own reader. Outside a channel read it
// only sets the flags, and the wait continues.
SshTransport::WaitStep SshTransport::onChannelEof(MessageWait& w) {
    if (!w.mine) return queueOrFail(w, 7);
    w.channel->eofReceived = true;
    w.eofReceived = true;
    if (w.forChannelReads) {
        if (m_serverKex) w.log.LogInfo("Waiting for re-key to complete.");
        return deliver(w);
    }
    return WaitStep::kGoOn;
}

SshTransport::WaitStep SshTransport::onChannelClose(MessageWait& w) {
    SshChannel* channel = w.channel;
    LogBase& log = w.log;
    if (channel && w.verbose) {
        log.LogInfo("Received CHANNEL CLOSE from server.");
        log.LogDataInt64("serverChannelNum", channel->serverChannelNum);
        log.LogDataInt64("clientChannelNum", channel->clientChannelNum);
        log.LogDataInt64("targetChannelNum", w.recipient);
    }
    // The server sends nothing more on the channel: its window is room
    // again.
    if (w.recipient >= 0) {
        const uint32_t to = static_cast<uint32_t>(w.recipient);
        if (ChannelNote* note = findChannel(to)) {
            // With no window left, any further data byte from the server on this channel is a
            // violation in chargeReceiveWindow.
            note->remaining = 0;
            note->closed = true;
            // A channel we closed before: nothing will read what is left.
            if (!w.mine && note->closeSent) {
                channelDone(to);
                // If unread data kept the note alive, the CLOSE is queued below like that of any
                // other channel.
                if (findChannel(to) == nullptr) return WaitStep::kGoOn;
            }
        }
    }
    if (!w.mine) return queueOrFail(w, 8);
    channel->closeReceived = true;
    w.closeReceived = true;
    if (!channel->closeSent) {
        // The answer goes whole even when an abort is asked for: a send
        // stopped midway would end the connection.
        if (!sendChannelClose(*channel, nullptr, log, w.verbose) || aborted(w.monitor))
            return failWithReadFlags(w);
    }
    // Clears the channel's queued messages now, though its note stays while there is data to read.
    // The CLOSE itself is in w.payload, not in the queue, so it can still be delivered.
    channelDone(channel->clientChannelNum);
    if (w.forChannelReads) return deliver(w);
    // No window will come for a closed channel: end the wait now.
    if (w.condition == kWaitWindowAdjust && !m_serverKex) return WaitStep::kDone;
    return WaitStep::kGoOn;
}

SshTransport::WaitStep SshTransport::onChannelRequest(MessageWait& w) {
    LogBase& log = w.log;
    log.LogInfo("Received CHANNEL REQUEST message");
    uint32_t to = 0;
    StringBuffer requestType;
    if (!parseChannelRequest(w.payload, to, requestType)) {
        log.LogError("Failed to parse CHANNEL_REQUEST");
        return WaitStep::kGoOn;
    }
    log.LogData("requestType", requestType.getString());
    sessionLogLine("TRAN* Request Type: ", requestType.getString(), "\r\n");
    sessionLogNumber("TRAN* Channel: ", to, "\r\n");
    if (requestType.equals("exit-status")) {
        // Stays in the queue until applyQueuedControl runs for the channel it names.
        if (!w.mine) return queueOrFail(w, 9);
        applyExitStatus(*w.channel, w.payload, log);
    } else if (strcasestr(requestType.getString(), kKeepAlive)) {
        // Answered whatever the want-reply flag says; the failure goes to
        // the channel the request names.
        DataBuffer empty;
        if (!sendIgnore(empty, w.monitor, log, w.verbose)) return failWithReadFlags(w);
        ChannelNote* note = findChannel(to);
        // The request carries our number for the channel, but the reply must carry the server's,
        // which the note holds. Without a note there is no number to answer to.
        if (note && !sendChannelFailure(note->server, w.monitor, log, w.verbose))
            return failWithReadFlags(w);
    }
    return WaitStep::kGoOn;
}

// Passed on only to a wait for this channel's request reply; otherwise it is dropped.
SshTransport::WaitStep SshTransport::onRequestReply(MessageWait& w) {
    if (w.mine) {
        if (w.condition == kWaitRequestReply) return deliver(w);
    } else if (w.verbose) {
        // Nothing waits for it: every request waits for its own answer.
        LogBase& log = w.log;
        log.LogDataInt64("requestedChannelNum", w.recipient);
        if (w.channel) log.LogDataInt64("clientChannelNum", w.channel->clientChannelNum);
        log.LogDataLong("payloadLen", static_cast<int32_t>(w.payload.getSize()));
        log.LogDataHex("payloadBytes", w.payload.getData(),
                       w.payload.getSize() < 256 ? w.payload.getSize() : 256);
    }
    return WaitStep::kGoOn;
}

SshTransport::WaitStep SshTransport::onUnknownMessage(MessageWait& w) {
    // RFC 4253 section 11.4: a message we do not know is answered with
    // UNIMPLEMENTED and its packet number, and otherwise ignored; the wait
    // goes on.
    LogBase& log = w.log;
    log.LogInfo("Received unexpected SSH message");
    log.LogDataLong("msgType", static_cast<int32_t>(w.type));
    DataBuffer reply;
    reply.appendByte(3);
    // m_inSeq has already moved past the packet just read, so its number is one less: after the
    // first packet m_inSeq is 1 and the reply names 0.
    sshwire::appendUint32(m_inSeq - 1, reply);
    if (!sendMessage("UNIMPLEMENTED", reply, w.monitor, log, w.verbose)) {
        log.LogError("Error sending UNIMPLEMENTED message to server");
        return failWithReadFlags(w);
    }
    return WaitStep::kNextMessage;
}

// Added in 64 bits, because a 32-bit sum would wrap to a tiny window: 0xFFFFFFF0 plus 0x20 would
// become 0x10, while here it stops at 0xFFFFFFFF.
void SshTransport::addToSendWindow(SshChannel& channel, uint32_t amount) {
    // The window never passes 2^32 - 1 (RFC 4254 section 5.2).
    uint64_t sum = static_cast<uint64_t>(channel.sendWindow) + amount;
    channel.sendWindow = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

// The channel changes only if the whole request parses, so a damaged one does not leave a status
// marked as received.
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

// Brings a channel up to date with what arrived while other waits were running: send credit saved
// in its note, then queued window adjustments and exit status in arrival order. Other messages,
// such as EOF and CLOSE, stay queued for a read.
void SshTransport::applyQueuedControl(SshChannel& channel, LogBase& log) {
    if (ChannelNote* note = findChannel(channel.clientChannelNum)) {
        addToSendWindow(channel, static_cast<uint32_t>(note->sendCredit));
        // Cleared once applied, or the next call would add the same credit again.
        note->sendCredit = 0;
    }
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
            // m refers to the queued message and is gone after this call, so parsing has to come
            // first. The message is removed even if it could not be parsed.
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
