// Channels of the SSH client object: opening, requests, sending, the channel
// table and the state a script asks about.
#include "core/log/LogBase.h"
#include "ssh/SshChannel.h"
#include "ssh/SshMessages.h"
#include "ssh/SshTransport.h"
#include "ssh/client/ClsSsh.h"
#include "ssh/client/ClsSshOp.h"
#include "ssh/client/SshText.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

// ---- The channel table ------------------------------------------------------

SshChannel* ClsSsh::findChannel(int32_t clientNum) {
    // The search runs from the newest entry back and skips empty slots. The pointer it gives is
    // still owned by m_channels, so it must not be used after a call that may erase the entry,
    // such as removeChannel or addChannel.
    for (auto it = m_channels.rbegin(); it != m_channels.rend(); ++it)
        if (*it && static_cast<int32_t>((*it)->clientChannelNum) == clientNum) return it->get();
    return nullptr;
}

// Translates the number a script holds into the one the server knows the channel by. Callers take
// a negative result as "not found", which is why the -1 must not be changed to another value
// without changing their tests.
int32_t ClsSsh::serverChannelNum(int32_t clientNum) {
    SshChannel* ch = findChannel(clientNum);
    return ch ? static_cast<int32_t>(ch->serverChannelNum) : -1;
}

// Lookup for operations that take a channel number from the caller: the number is logged before
// the search, so the log shows it for a failed lookup too. A null result has already been reported
// as an error, and the caller only has to return its own failure value.
SshChannel* ClsSsh::channelArg(Op& op, int32_t channel) {
    op.log.LogDataLong("channel", channel);
    SshChannel* ch = findChannel(channel);
    if (ch == nullptr) op.log.LogError("Channel not found");
    return ch;
}

// Prepares a channel that is not yet in the table; openChannel adds it once the server has
// accepted. The client number is used up here, so a refused open leaves a gap: with the counter at
// 5, a failed open takes 5 and the next attempt gets 6.
std::unique_ptr<SshChannel> ClsSsh::newChannel(const char* type) {
    auto ch = std::make_unique<SshChannel>();
    ch->clientChannelNum = static_cast<uint32_t>(m_nextChannelNum++);
    ch->channelType.setString(type);
    // Both window values start equal, since nothing has been received yet at this point. A change
    // of m_channelWindowSize or m_maxPacketSize affects only channels created afterwards.
    ch->initialWindowSize = m_channelWindowSize;
    ch->receiveWindow = m_channelWindowSize;
    ch->maxPacketSize = static_cast<uint32_t>(m_maxPacketSize);
    return ch;
}

void ClsSsh::addChannel(std::unique_ptr<SshChannel> channel) {
    for (const auto& c : m_channels)
        if (c.get() == channel.get()) return;
    // The server may reuse the number of a channel we still hold.
    std::erase_if(m_channels, [&](const std::unique_ptr<SshChannel>& c) {
        // Keeps server numbers unique in the table. If client channel 3 is still held with server
        // number 0 and the server gives 0 to new channel 7, entry 3 is erased together with its
        // unread bytes, and a pointer to it obtained earlier dangles.
        return c && c->serverChannelNum == channel->serverChannelNum;
    });
    // New entries go to the end, so the table stays in order of opening. GetChannelNumber and
    // GetChannelType index into that order, and findChannel relies on it to meet the newest entry
    // first.
    m_channels.push_back(std::move(channel));
}

// Prunes the table. With all false, only channels whose CLOSE has arrived may go; with all true,
// which the receiving methods pass after a disconnect, open ones go as well. Raw SshChannel
// pointers held by a caller may dangle afterwards, so anything needed from the channel has to be
// read first.
void ClsSsh::removeChannel(bool all, bool logIt) {
    LogBase& lg = log();
    std::erase_if(m_channels, [&](const std::unique_ptr<SshChannel>& c) {
        if (!c) return true;
        // This test stands before the one on all, so unread bytes keep a channel in the table even
        // after a disconnect. Of two closed channels, one with 10 bytes buffered and one with
        // none, only the second is erased; the first stays until its data has been taken and a
        // later prune runs.
        if (c->data.getSize() != 0 || c->extendedData.getSize() != 0) return false;
        if (!all && !c->closeReceived) return false;
        if (logIt) {
            lg.LogDataInt64("RemovingServerChannel", c->serverChannelNum);
            lg.LogDataInt64("RemovingClientChannel", c->clientChannelNum);
        }
        return true;
    });
}

// ---- Opening ----------------------------------------------------------------

int32_t ClsSsh::openChannel(Op& op, std::unique_ptr<SshChannel> channel, const char* doneText,
                            bool logServerNum) {
    // Common end of the Open methods. It needs a live m_transport, so callers check needConnection
    // first. It returns the client channel number, or -1 on failure. The channel enters the table
    // only on success; otherwise the unique_ptr destroys it on return.
    uint32_t msgType = 0, failCode = 0;
    bool disconnected = false;
    IoOutcome status;
    const bool ok =
        m_transport->openChannel(*channel, msgType, failCode, m_channelOpenFailReason, op.monitor(),
                                 op.log, disconnected, status, m_verboseLogging);
    int32_t result = -1;
    if (ok) {
        m_channelOpenFailCode = 0;
        // Both numbers are read before the move, because channel is null once addChannel has taken
        // it.
        result = static_cast<int32_t>(channel->clientChannelNum);
        const uint32_t serverNum = channel->serverChannelNum;
        addChannel(std::move(channel));
        op.log.LogInfo(doneText);
        op.log.LogDataLong("ChannelNum", result);
        if (logServerNum) op.log.LogDataInt64("ServerChannelNum", serverNum);
    } else {
        // The failure code is kept on the object so that it can be asked for after the call; a
        // successful open resets it to 0.
        m_channelOpenFailCode = static_cast<int32_t>(failCode);
        // The transport may be dropped here, so m_transport must not be used past this line
        // without a new test.
        checkDisconnect(status, disconnected);
    }
    op.log.LogDataLong("retval", result);
    return result;
}

// The result is the client channel number that the other channel methods expect as their argument.
// The server's number is logged for this kind of channel, unlike for the other two.
int32_t ClsSsh::OpenSessionChannel(ProgressEvent* event) {
    Op op(*this, "OpenSessionChannel", event);
    if (!op.needConnection(*this)) return -1;
    return openChannel(op, newChannel("session"), "Session channel successfully opened.", true);
}

// Opens a channel that the server connects onward to hostname and port. The target is stored on
// the channel before openChannel runs, because the transport receives nothing but the channel
// object to build the open request from.
int32_t ClsSsh::OpenDirectTcpIpChannel(const XString& hostname, int32_t port,
                                       ProgressEvent* event) {
    Op op(*this, "OpenDirectTcpIpChannel", event);
    if (!op.needConnection(*this)) return -1;
    op.log.LogData("hostname", hostname.getUtf8());
    op.log.LogDataLong("port", port);
    auto ch = newChannel("direct-tcpip");
    // The host goes to the channel in its ANSI form, while the log line above uses UTF-8.
    ch->targetHost.setString(hostname.getAnsi());
    ch->targetPort = static_cast<uint32_t>(port);
    return openChannel(op, std::move(ch), "Direct TCP/IP channel successfully opened.", false);
}

// The caller's type string is used unchanged as the channel type. No further fields are filled in,
// so a type that needs extra data in its open message, as direct-tcpip does with its target, gets
// none from here.
int32_t ClsSsh::OpenCustomChannel(const XString& channelType, ProgressEvent* event) {
    Op op(*this, "OpenCustomChannel", event);
    if (!op.needConnection(*this)) return -1;
    op.log.LogData("ChannelType", channelType.getUtf8());
    return openChannel(op, newChannel(channelType.getUtf8()), "Custom channel successfully opened.",
                       false);
}

// ---- Requests ---------------------------------------------------------------

template <class LogArgs, class Send>
bool ClsSsh::channelRequest(const char* context, int32_t channel, ProgressEvent* event,
                            LogArgs logArgs, Send send) {
    // Shared frame of the channel requests: lock and log, connection check, argument logging,
    // channel lookup, then send. The send callback runs only with a connection and a channel
    // found, so it may use m_transport and its channel reference without testing them. Both
    // callbacks are called before this returns, which is what lets the callers capture their
    // parameters by reference.
    Op op(*this, context, event);
    if (!op.needConnection(*this)) return op.finish(false);
    // Arguments are logged ahead of the lookup, so they appear in the log even when the channel
    // number turns out to be unknown.
    logArgs(op.log);
    SshChannel* ch = channelArg(op, channel);
    if (ch == nullptr) return false;
    bool disconnected = false;
    IoOutcome status;
    const bool ok = send(*ch, op, disconnected, status);
    // The outcome of the failed send is known only here. The later check in op.finish works with
    // an empty IoOutcome, so the details have to be handed on now.
    if (!ok) checkDisconnect(status, disconnected);
    return op.finish(ok);
}

namespace {
// For requests that log nothing beyond the channel number.
auto noArgs = [](LogBase&) {};
} // namespace

// Asks for the user's shell on an open channel. Output is not read here; it is collected by the
// receiving methods and buffered on the channel.
bool ClsSsh::SendReqShell(int32_t channel, ProgressEvent* event) {
    return channelRequest("SendReqShell", channel, event, noArgs,
                          [&](SshChannel& ch, Op& op, bool& disc, IoOutcome& st) {
                              return m_transport->sendReqShell(ch, op.monitor(), op.log, disc, st,
                                                               m_verboseLogging);
                          });
}

// Runs one command on the channel. True means the request went through, not that the command
// succeeded; that is told by GetChannelExitStatus once the exit status has been received.
bool ClsSsh::SendReqExec(int32_t channel, const XString& command, ProgressEvent* event) {
    return channelRequest(
        "SendReqExec", channel, event,
        [&](LogBase& lg) { lg.LogData("command", command.getUtf8()); },
        [&](SshChannel& ch, Op& op, bool& disc, IoOutcome& st) {
            return m_transport->sendReqExec(ch, command, op.monitor(), op.log, disc, st,
                                            m_verboseLogging);
        });
}

// Starts a named subsystem in place of a shell or a command. The name is passed on as given,
// without a check against a list.
bool ClsSsh::SendReqSubsystem(int32_t channel, const XString& subsystemName, ProgressEvent* event) {
    return channelRequest(
        "SendReqSubsystem", channel, event,
        [&](LogBase& lg) { lg.LogData("subsystem", subsystemName.getUtf8()); },
        [&](SshChannel& ch, Op& op, bool& disc, IoOutcome& st) {
            return m_transport->sendReqSubsystem(ch, subsystemName, op.monitor(), op.log, disc, st,
                                                 m_verboseLogging);
        });
}

// Name and value travel as one request, so several variables need one call each.
bool ClsSsh::SendReqSetEnv(int32_t channel, const XString& name, const XString& value,
                           ProgressEvent* event) {
    return channelRequest(
        "SendReqSetEnv", channel, event,
        [&](LogBase& lg) {
            lg.LogData("EnvVarName", name.getUtf8());
            lg.LogData("EnvVarValue", value.getUtf8());
        },
        [&](SshChannel& ch, Op& op, bool& disc, IoOutcome& st) {
            return m_transport->sendReqEnv(ch, name, value, op.monitor(), op.log, disc, st,
                                           m_verboseLogging);
        });
}

bool ClsSsh::SendReqX11Forwarding(int32_t channel, bool singleConnection, const XString& authProt,
                                  const XString& authCookie, int32_t screenNum,
                                  ProgressEvent* event) {
    // Uses noArgs although there are arguments, which keeps authCookie out of the lines logged by
    // this layer.
    return channelRequest("SendReqX11Forwarding", channel, event, noArgs,
                          [&](SshChannel& ch, Op& op, bool& disc, IoOutcome& st) {
                              return m_transport->sendReqX11(
                                  ch, singleConnection, authProt, authCookie,
                                  static_cast<uint32_t>(screenNum), op.monitor(), op.log, disc, st,
                                  m_verboseLogging);
                          });
}

bool ClsSsh::SendReqPty(int32_t channel, const XString& termEnvVar, int32_t widthInChars,
                        int32_t heightInRows, int32_t pixWidth, int32_t pixHeight,
                        ProgressEvent* event) {
    return channelRequest(
        "SendReqPty", channel, event,
        [&](LogBase& lg) { lg.LogData("termEnvVar", termEnvVar.getUtf8()); },
        [&](SshChannel& ch, Op& op, bool& disc, IoOutcome& st) {
            // An empty terminal name is treated like "dumb", and case does not matter: "DUMB"
            // counts too. The flag has an effect only together with the server test that follows.
            const bool dumb =
                termEnvVar.equalsIgnoreCaseAnsi("dumb") || termEnvVar.getSizeUtf8() == 0;
            if (dumb && std::strstr(m_transport->serverVersion().getString(), "FlowSsh: WinSSHD") !=
                            nullptr) {
                // That server fails the request for these terminal types.
                op.log.LogInfo("WinSSHD has a bug with 'dumb' or empty termEnvVar");
                // Returning true from the callback makes channelRequest finish as a success, so a
                // script that goes on to ask for a shell is not stopped by the skipped request.
                op.log.LogInfo("The correct behavior is to NOT send the PTY request.");
                op.log.LogInfo("Returning SUCCESS because this was skipped.");
                return true;
            }
            // The order is columns, rows, then width and height in pixels; a plain 80 by 24
            // terminal without pixel sizes is 80, 24, 0, 0.
            const SshTermSize size{
                static_cast<uint32_t>(widthInChars), static_cast<uint32_t>(heightInRows),
                static_cast<uint32_t>(pixWidth), static_cast<uint32_t>(pixHeight)};
            // The modes collected by SetTtyMode are sent along with this request. They must be set
            // before it: a later SetTtyMode changes the lists on the object but sends nothing for
            // a terminal already requested.
            return m_transport->sendReqPty(ch, termEnvVar, size, m_ttyModeNames, m_ttyModeValues,
                                           op.monitor(), op.log, disc, st, m_verboseLogging);
        });
}

// Tells the server about a new terminal size. It does not go through channelRequest because the
// transport call takes the server's channel number instead of the channel object and gives back no
// disconnect flag or IoOutcome.
bool ClsSsh::SendReqWindowChange(int32_t channel, int32_t widthInChars, int32_t heightInRows,
                                 int32_t pixWidth, int32_t pixHeight, ProgressEvent* event) {
    Op op(*this, "SendReqWindowChange", event);
    if (!op.needConnection(*this)) return op.finish(false);
    op.log.LogDataLong("channel", channel);
    const int32_t server = serverChannelNum(channel);
    if (server < 0) {
        op.log.LogError("Channel not found");
        return false;
    }
    const SshTermSize size{static_cast<uint32_t>(widthInChars), static_cast<uint32_t>(heightInRows),
                           static_cast<uint32_t>(pixWidth), static_cast<uint32_t>(pixHeight)};
    // The send is evaluated before op.finish is entered, so the disconnect check in finish comes
    // after it and notices a connection lost by this very send.
    return op.finish(m_transport->sendWindowChange(static_cast<uint32_t>(server), size,
                                                   op.monitor(), op.log, m_verboseLogging));
}

// Delivers a signal to the process at the other end of the channel. Like the window change, it
// addresses the channel by server number and leaves the disconnect check to op.finish.
bool ClsSsh::SendReqSignal(int32_t channel, const XString& signalName, ProgressEvent* event) {
    Op op(*this, "SendReqSignal", event);
    if (!op.needConnection(*this)) return op.finish(false);
    op.log.LogDataLong("channel", channel);
    op.log.LogData("signal", signalName.getUtf8());
    const int32_t server = serverChannelNum(channel);
    if (server < 0) {
        op.log.LogError("Channel not found");
        return false;
    }
    // The prefix is cut from a copy, because signalName is the caller's and const. A name given
    // without a prefix, such as TERM, goes out unchanged.
    XString name;
    name.copyFromX(signalName);
    // Signal names go without their "SIG" prefix (SIGTERM is sent as TERM).
    if (name.beginsWithIgnoreCaseAnsi("SIG")) name.replaceAllAnsi("SIG", "");
    return op.finish(m_transport->sendSignal(static_cast<uint32_t>(server), name, op.monitor(),
                                             op.log, m_verboseLogging));
}

// The result is false on each path, so only the log tells a missing connection or an unknown
// channel from a request that was not sent.
bool ClsSsh::SendReqXonXoff(int32_t channel, bool, ProgressEvent* event) {
    Op op(*this, "SendReqXonXoff", event);
    if (!op.needConnection(*this)) return op.finish(false);
    if (channelArg(op, channel) == nullptr) return false;
    // Flow control stays with the server: nothing is sent.
    return op.finish(false);
}

// ---- Terminal modes ---------------------------------------------------------

bool ClsSsh::setTtyModeByName(const XString& name, int32_t value) {
    // The name is trimmed and put in upper case before it is checked, so " echo " and "ECHO" are
    // the same mode. The lock is not taken here; SetTtyMode holds it through its Op.
    StringBuffer n(name.getUtf8());
    n.trimWhitespace();
    n.toUpperCase();
    if (!isTtyModeName(n.getString())) {
        log().LogError("Not a valid TTY mode name");
        return false;
    }
    // A name already in the list only has its value replaced. Setting ECHO to 1 and then to 0
    // leaves a single ECHO entry with value 0, so the list holds no duplicates.
    for (size_t i = 0; i < m_ttyModeNames.size(); ++i) {
        if (n.equalsIgnoreCase(m_ttyModeNames[i].c_str())) {
            m_ttyModeValues[i] = static_cast<uint32_t>(value);
            return true;
        }
    }
    // The two vectors are parallel: the value at index i belongs to the name at index i. Each
    // change of length must be made to both.
    m_ttyModeNames.emplace_back(n.getString());
    m_ttyModeValues.push_back(static_cast<uint32_t>(value));
    return true;
}

// Needs no connection, since the mode is only stored on the object. It stays there for each later
// SendReqPty until ClearTtyModes is called.
bool ClsSsh::SetTtyMode(const XString& name, int32_t value) {
    Op op(*this, "SetTtyMode");
    op.log.LogData("TtyModeName", name.getUtf8());
    op.log.LogDataLong("TtyModeValue", value);
    return op.finish(setTtyModeByName(name, value));
}

// The Op is there for its lock as well as its log context: both lists must be emptied together,
// with no other operation seeing one cleared and the other not.
void ClsSsh::ClearTtyModes() {
    Op op(*this, "ClearTtyModes");
    m_ttyModeNames.clear();
    m_ttyModeValues.clear();
}

// ---- Sending ----------------------------------------------------------------

bool ClsSsh::ChannelSendString(int32_t channel, const XString& text, const XString& charset,
                               ProgressEvent* event) {
    // Steps run in the order line ends, charset, channel, send. A failed conversion therefore
    // returns before the channel is looked up, and nothing has been sent by then.
    Op op(*this, "ChannelSendString", event);
    if (!op.needConnection(*this)) return op.finish(false);
    // The text is copied only when its line ends change.
    XString lf;
    // sent points either at the caller's text or at lf. lf is declared outside the if block so
    // that it still exists when the bytes are sent.
    const XString* sent = &text;
    if (m_bareLf) {
        op.log.LogInfo("Using bare-LF line endings.");
        lf.copyFromX(text);
        lf.toLfUtf8();
        sent = &lf;
    }
    const XString& t = *sent;
    op.log.LogData("charset", charset.getUtf8());
    op.log.LogDataLong("numChars", t.getNumChars());
    // The converted bytes are only a view as far as this method is concerned, so t has to stay
    // unchanged until sendChannelData has returned.
    sshtext::SendBytes bytes;
    if (!sshtext::viewBytesToSend(t, charset.getUtf8(), bytes)) {
        op.log.LogError("Character encoding conversion failed.");
        op.log.LogDataLong("NumCharsIn", t.getNumChars());
        op.log.LogData("Charset", charset.getUtf8());
        op.log.LogDataInt64("ConvertedToNumBytes", bytes.size);
        return op.finish(false);
    }
    op.log.LogDataInt64("byteCount", bytes.size);
    SshChannel* ch = channelArg(op, channel);
    if (ch == nullptr) return false;
    // The transport also keeps each piece within the server's maximum packet.
    const uint32_t largest = std::min(ch->maxPacketSize, ch->initialWindowSize);
    // traceOn and traceOff enclose the send as a pair. An early return placed between them would
    // leave tracing switched on.
    traceOn();
    // largest is the smaller of the two limits: with a maximum packet of 8192 and an initial
    // window of 4096, pieces are at most 4096 bytes.
    const bool ok = m_transport->sendChannelData(*ch, bytes.data, bytes.size, largest, op.monitor(),
                                                 op.log, m_verboseLogging);
    traceOff();
    return op.finish(ok);
}

// Tells the server that no more data will follow from this side. The channel stays in the table,
// and data from the server can still be received and read on it.
bool ClsSsh::ChannelSendEof(int32_t channel, ProgressEvent* event) {
    Op op(*this, "ChannelSendEof", event);
    if (!op.needConnection(*this)) return op.finish(false);
    op.log.LogDataLong("sshClientChannel", channel);
    const int32_t server = serverChannelNum(channel);
    if (server < 0) {
        op.log.LogError("Channel not found");
        return false;
    }
    op.log.LogDataLong("serverChannel", server);
    traceOn();
    const bool ok = m_transport->sendChannelEof(static_cast<uint32_t>(server), op.monitor(), op.log,
                                                m_verboseLogging);
    traceOff();
    return op.finish(ok);
}

// Sends CLOSE but does not take the channel out of the table. That waits until the server's own
// CLOSE has arrived and the buffers are empty, when removeChannel drops it.
bool ClsSsh::ChannelSendClose(int32_t channel, ProgressEvent* event) {
    Op op(*this, "ChannelSendClose", event);
    if (!op.needConnection(*this)) return op.finish(false);
    op.log.LogDataLong("sshClientChannel", channel);
    SshChannel* ch = findChannel(channel);
    if (ch == nullptr) {
        op.log.LogError("Channel not found");
        return false;
    }
    op.log.LogDataInt64("serverChannel", ch->serverChannelNum);
    // A repeated close is a success without a second message. The transport call gets the channel
    // object and not just its number, unlike the one for EOF.
    if (ch->closeSent) {
        op.log.LogInfo("This channel is already closed.");
        return op.finish(true);
    }
    traceOn();
    const bool ok = m_transport->sendChannelClose(*ch, op.monitor(), op.log, m_verboseLogging);
    traceOff();
    return op.finish(ok);
}

// ---- State ------------------------------------------------------------------

namespace {

// get is called even when the channel is unknown, with a null pointer, so each caller's lambda
// must handle null and decides what answer stands for "no such channel". No connection is
// required; the answer comes from the table alone.
template <class Get> auto channelState(ClsSsh& s, LogBase& lg, int32_t channel, Get get) {
    lg.LogDataLong("channel", channel);
    SshChannel* ch = s.findChannel(channel);
    if (ch == nullptr) lg.LogError("Channel not found");
    return get(ch);
}

} // namespace

// False covers both "no EOF so far" and "channel not found"; the log has an error only in the
// second case.
bool ClsSsh::ChannelReceivedEof(int32_t channel) {
    Op op(*this, "ChannelReceivedEof");
    return channelState(*this, op.log, channel,
                        [](SshChannel* ch) { return ch != nullptr && ch->eofReceived; });
}

// Gives true only while the channel is still in the table. Once removeChannel has dropped a closed
// channel with empty buffers, the same question is answered with false.
bool ClsSsh::ChannelReceivedClose(int32_t channel) {
    Op op(*this, "ChannelReceivedClose");
    return channelState(*this, op.log, channel,
                        [](SshChannel* ch) { return ch != nullptr && ch->closeReceived; });
}

// Ask this before GetChannelExitStatus, whose 0 does not show by itself whether a status has
// arrived.
bool ClsSsh::ChannelReceivedExitStatus(int32_t channel) {
    Op op(*this, "ChannelReceivedExitStatus");
    return channelState(*this, op.log, channel,
                        [](SshChannel* ch) { return ch != nullptr && ch->exitStatusReceived; });
}

// Returns 0 for an unknown channel, for a status not yet received and for a real exit status of 0.
int32_t ClsSsh::GetChannelExitStatus(int32_t channel) {
    Op op(*this, "GetChannelExitStatus");
    return channelState(*this, op.log, channel, [&](SshChannel* ch) -> int32_t {
        if (ch == nullptr) return 0;
        if (!ch->exitStatusReceived) {
            op.log.LogError("Exit status has not yet been received.");
            return 0;
        }
        // The stored status is unsigned, so large values come out negative: 4294967295 is returned
        // as -1.
        return static_cast<int32_t>(ch->exitStatus);
    });
}

// Prunes before looking, so a closed channel with nothing left to read is reported as not open.
// One that is closed but still has unread bytes counts as open, which lets a script loop until it
// has taken them all.
bool ClsSsh::ChannelIsOpen(int32_t channel) {
    Op op(*this, "ChannelIsOpen");
    op.log.LogDataLong("channel", channel);
    removeChannel(false, true);
    return findChannel(channel) != nullptr;
}

// Counts what is left after pruning, not strictly what the server has open: of three channels, one
// closed and empty and one closed with 10 unread bytes, 2 are counted. Without a connection the
// count is 0, whatever the table holds.
int32_t ClsSsh::NumOpenChannels() {
    if (!m_transport) return 0;
    removeChannel(false, false);
    return static_cast<int32_t>(m_channels.size());
}

// Maps a position in the table, starting at 0, to the client channel number; -1 means no such
// position. Positions shift when an earlier entry is erased: after the first of three goes, the
// former index 1 is index 0.
int32_t ClsSsh::GetChannelNumber(int32_t index) {
    Op op(*this, "GetChannelNumber");
    // The negative test must come before the cast to size_t, which would turn -1 into a huge
    // index.
    if (!m_transport || index < 0 || static_cast<size_t>(index) >= m_channels.size() ||
        !m_channels[static_cast<size_t>(index)])
        return -1;
    return static_cast<int32_t>(m_channels[static_cast<size_t>(index)]->clientChannelNum);
}

// Uses the same positions as GetChannelNumber. out is emptied first, so a false result never
// leaves the text of an earlier call in it.
bool ClsSsh::GetChannelType(int32_t index, XString& out) {
    Op op(*this, "GetChannelType");
    out.clear();
    if (!m_transport || index < 0 || static_cast<size_t>(index) >= m_channels.size() ||
        !m_channels[static_cast<size_t>(index)])
        return false;
    out.setFromUtf8(m_channels[static_cast<size_t>(index)]->channelType.getString());
    return true;
}

} // namespace tessaro
