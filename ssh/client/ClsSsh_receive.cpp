// Receiving on the SSH client object's channels, and the received bytes
// taken out as text.
#include "core/log/LogBase.h"
#include "platform/ticks.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "ssh/client/ClsSsh.h"
#include "ssh/client/ClsSshOp.h"
#include "ssh/client/SshText.h"

namespace tessaro {

bool ClsSsh::readInto(Op& op, SshChannel& ch, uint32_t idleMs, int32_t site, bool& eof, bool& close,
                      bool& disconnected, IoOutcome& status) {
    // One read from the transport into the channel's buffer, behind all the receiving methods.
    // ends starts fresh for each read, while eof, close and disconnected belong to the caller and
    // are only ever switched on here. In a loop, a close seen by the first read is thus still set
    // after the third. The flags are updated on failure too.
    SshEnds ends;
    // Two limits apply: the idle time chosen by the caller and the total time from
    // m_readTimeoutMs. The total is given to each single read, which is why methods that read in a
    // loop also check readTimeoutPassed for the loop as a whole.
    const bool ok = m_transport->readChannelData(
        ch, SshChannelRead{.totalTimeoutMs = static_cast<uint32_t>(m_readTimeoutMs), .site = site},
        ch.data, ends,
        IoContext{.log = op.log,
                  .monitor = op.monitor(),
                  .idleTimeoutMs = idleMs,
                  .verbose = m_verboseLogging},
        status);
    eof = eof || ends.eof;
    close = close || ends.close;
    disconnected = disconnected || ends.disconnect;
    return ok;
}

namespace {

// Bytes taken as text leave the channel; a large block goes with them, so
// that a whole command output is not held beside its text and the copy
// the caller makes of it.
void dropTakenBytes(DataBuffer& data) {
    // The limit is 1048576 bytes and is compared with the capacity, not with the bytes in use: a
    // few bytes in a 4 MB block still free the block, while a block of exactly the limit is kept
    // for reuse.
    constexpr uint32_t kKeptBlock = 1u << 20;
    if (data.getCapacity() > kKeptBlock)
        data.freeData();
    else
        data.clear();
}

// Checks the time spent in a receiving loop since start. A setting of 0 means no limit. Reaching
// the limit is not yet passing it: with 5000 set, 5000 ms gives false and 5001 ms gives true and
// logs the error.
bool readTimeoutPassed(LogBase& lg, int32_t readTimeoutMs, uint32_t start) {
    if (readTimeoutMs == 0 ||
        platform::tickCountMs() - start <= static_cast<uint32_t>(readTimeoutMs))
        return false;
    lg.LogError("ReadTimeoutMs exceeded.");
    lg.LogDataLong("ReadTimeoutMs", readTimeoutMs);
    return true;
}

// Counts the bytes in data only; extendedData is left out, although removeChannel does look at
// both.
int32_t bufferedCount(const SshChannel& ch) {
    return static_cast<int32_t>(ch.data.getSize());
}

} // namespace

// One read with the object's idle timeout. The result is the total now buffered, not just what
// this call brought: 40 unread bytes plus 10 new ones give 50. A timeout gives -2, and other
// failures give -1.
int32_t ClsSsh::ChannelRead(int32_t channel, ProgressEvent* event) {
    Op op(*this, "ChannelRead", event);
    if (!op.needConnection(*this)) return -1;
    SshChannel* ch = channelArg(op, channel);
    if (ch == nullptr) return -1;
    bool eof = false, close = false, disc = false;
    IoOutcome status;
    int32_t result;
    if (readInto(op, *ch, static_cast<uint32_t>(m_idleTimeoutMs), 105, eof, close, disc, status)) {
        result = bufferedCount(*ch);
    } else {
        checkDisconnect(status, disc);
        result = status.timedOut ? -2 : -1;
    }
    // Pruning comes after the result has been computed, because it may destroy the channel that ch
    // points to.
    if (close || disc) removeChannel(disc, true);
    op.log.LogDataLong("retval", result);
    return result;
}

// Like ChannelRead, but the caller sets the idle time, and a read that fails because the stream
// ended is not an error here.
int32_t ClsSsh::ChannelPoll(int32_t channel, int32_t pollTimeoutMs, ProgressEvent* event) {
    Op op(*this, "ChannelPoll", event);
    if (!op.needConnection(*this)) return -1;
    SshChannel* ch = channelArg(op, channel);
    if (ch == nullptr) return -1;
    bool eof = false, close = false, disc = false;
    IoOutcome status;
    int32_t result;
    if (readInto(op, *ch, static_cast<uint32_t>(pollTimeoutMs), 104, eof, close, disc, status)) {
        result = bufferedCount(*ch);
    } else {
        checkDisconnect(status, disc);
        // The timeout is tested first, so it gives -2 even if EOF or CLOSE was also seen.
        // Otherwise an ended stream returns the buffered count, which may be 0, and only a failure
        // with neither gives -1.
        if (status.timedOut) {
            result = -2;
        } else if (eof) {
            op.log.LogInfo("Received EOF");
            result = bufferedCount(*ch);
        } else if (close) {
            op.log.LogInfo("Received Close");
            result = bufferedCount(*ch);
        } else {
            op.log.LogInfo("ReadChannelData Failed");
            result = -1;
        }
    }
    if (close || disc) removeChannel(disc, true);
    op.log.LogDataLong("retval", result);
    return result;
}

// A maxNumBytes of 0 stands for no limit.
int32_t ClsSsh::ChannelReadAndPoll(int32_t channel, int32_t pollTimeoutMs, ProgressEvent* event) {
    return channelReadAndPollInner(channel, pollTimeoutMs, 0, event);
}

// A maxNumBytes of 0 or less gives the same behaviour as ChannelReadAndPoll, down to the name in
// the log.
int32_t ClsSsh::ChannelReadAndPoll2(int32_t channel, int32_t pollTimeoutMs, int32_t maxNumBytes,
                                    ProgressEvent* event) {
    return channelReadAndPollInner(channel, pollTimeoutMs, maxNumBytes, event);
}

int32_t ClsSsh::channelReadAndPollInner(int32_t channel, int32_t pollTimeoutMs, int32_t maxNumBytes,
                                        ProgressEvent* event) {
    // Waits for the first data with the object's idle timeout, then keeps reading with the shorter
    // poll timeout until the server falls silent, the stream ends or enough has come.
    const bool limited = maxNumBytes > 0;
    Op op(*this, limited ? "ChannelReadAndPoll2" : "ChannelReadAndPoll", event);
    if (!op.needConnection(*this)) return -1;
    if (limited) op.log.LogDataLong("maxNumBytes", maxNumBytes);
    SshChannel* ch = channelArg(op, channel);
    if (ch == nullptr) return -1;
    // The limit counts only bytes new since this call, while the result is the whole buffer: with
    // 100 bytes already held and a limit of 50, reading stops at 150 and returns 150. The test
    // runs after a read, so a large one can go past the limit.
    const int32_t startCount = bufferedCount(*ch);
    auto reached = [&] { return limited && bufferedCount(*ch) - startCount >= maxNumBytes; };
    bool eof = false, close = false, disc = false;
    IoOutcome status;
    traceOn();
    if (!readInto(op, *ch, static_cast<uint32_t>(m_idleTimeoutMs), 106, eof, close, disc, status)) {
        checkDisconnect(status, disc);
        traceOff();
        if (close || disc) removeChannel(disc, true);
        if (status.timedOut) {
            op.log.LogError("Initial read timed out.");
            return -2;
        }
        op.log.LogError("Initial read failed.");
        return -1;
    }
    if (reached()) {
        traceOff();
        const int32_t n = bufferedCount(*ch);
        op.log.LogDataLong("retval", n);
        op.finish(true);
        return n;
    }
    // The clock starts after the first read, so the time spent waiting for that data is not
    // charged to the polling.
    const uint32_t start = platform::tickCountMs();
    // The value must differ from -1, -2 and each possible count, as it marks that the loop ended
    // without choosing a result.
    int32_t early = -3; // a result found inside the loop
    while (m_transport && !eof && !close) {
        if (readTimeoutPassed(op.log, m_readTimeoutMs, start)) break;
        // status is reused between passes; without clearing, a flag from one read could be taken
        // for the outcome of the next.
        status.clearFlags();
        if (!readInto(op, *ch, static_cast<uint32_t>(pollTimeoutMs), 107, eof, close, disc,
                      status)) {
            checkDisconnect(status, disc);
            // A silent poll interval is the normal way out: early stays at -3, and the data
            // gathered so far becomes the result below.
            if (status.timedOut) {
                op.log.LogInfo("Normal (non-failure) poll timeout...");
                break;
            }
            op.log.LogError("Failed to read channel.");
            early = -1;
            break;
        }
        if (reached()) {
            early = bufferedCount(*ch);
            break;
        }
        if (op.pm.isAborted()) {
            op.log.LogInfo("Aborted by application.");
            early = bufferedCount(*ch);
            break;
        }
    }
    traceOff();
    int32_t result = early;
    // No growth means nothing new arrived, which is reported as -2 even if older bytes are
    // waiting. Starting from 100 bytes, a buffer still at 100 gives -2, and one at 130 gives 130.
    // This has to precede removeChannel, which may destroy the channel.
    if (result == -3) result = bufferedCount(*ch) == startCount ? -2 : bufferedCount(*ch);
    if (close || disc) removeChannel(disc, true);
    op.log.LogDataLong("retval", result);
    if (result >= 0) op.finish(true);
    return result;
}

// Reads until the server closes the channel, leaving all output in the buffer for GetReceivedText.
// EOF alone does not end the loop, unlike in ChannelReadAndPoll, because CLOSE is still to come.
bool ClsSsh::ChannelReceiveToClose(int32_t channel, ProgressEvent* event) {
    Op op(*this, "ChannelReceiveToClose", event);
    if (!op.needConnection(*this)) return op.finish(false);
    SshChannel* ch = channelArg(op, channel);
    if (ch == nullptr) return false;
    // The goal has already been reached, so this is true despite the error line; another read
    // would wait for data that cannot come.
    if (ch->closeReceived) {
        op.log.LogDataLong("numBytesAvailable", bufferedCount(*ch));
        op.log.LogError("Already received CLOSE on this channel.");
        return true;
    }
    bool eof = false, close = false, disc = false, ok = false;
    traceOn();
    const uint32_t start = platform::tickCountMs();
    while (m_transport) {
        if (readTimeoutPassed(op.log, m_readTimeoutMs, start)) {
            ok = false;
            break;
        }
        IoOutcome status;
        ok = readInto(op, *ch, static_cast<uint32_t>(m_idleTimeoutMs), 108, eof, close, disc,
                      status);
        // This may drop the transport, but the next line leaves the loop on any failed read, so
        // the transport is not used again.
        if (!ok) checkDisconnect(status, disc);
        if (close || disc || !ok) break;
        if (op.pm.isAborted()) {
            // What came so far is buffered; the close was not reached.
            op.log.LogError("Aborted by application.");
            ok = false;
            break;
        }
    }
    if (close || disc) removeChannel(disc, true);
    traceOff();
    return op.finish(ok);
}

bool ClsSsh::ChannelReceiveUntilMatch(int32_t channel, const XString& matchPattern,
                                      const XString& charset, bool caseSensitive,
                                      ProgressEvent* event) {
    Op op(*this, "ChannelReceiveUntilMatch", event);
    if (!op.needConnection(*this)) return op.finish(false);
    op.log.LogData("pattern", matchPattern.getUtf8());
    op.log.LogData("charset", charset.getUtf8());
    op.log.LogDataLong("caseSensitive", caseSensitive ? 1 : 0);
    SshChannel* ch = channelArg(op, channel);
    if (ch == nullptr) return false;
    // Built once before the loop and used for each test, since pattern, charset and case rule stay
    // the same throughout.
    const sshtext::MatchWait wait(matchPattern, charset, caseSensitive);
    // Here an earlier CLOSE is a failure, unlike in ChannelReceiveToClose, as no further bytes can
    // arrive to complete a match.
    if (ch->closeReceived) {
        op.log.LogDataLong("numBytesAvailable", bufferedCount(*ch));
        op.log.LogError("Already received CLOSE on this channel.");
        return false;
    }
    bool eof = false, close = false, disc = false, matched = false;
    traceOn();
    const uint32_t start = platform::tickCountMs();
    while (m_transport) {
        if (readTimeoutPassed(op.log, m_readTimeoutMs, start)) break;
        // Marks where the bytes of this read begin: with 300 bytes buffered and 50 arriving,
        // before is 300 in a buffer of 350. The whole buffer is passed to the test along with it.
        const uint32_t before = ch->data.getSize();
        IoOutcome status;
        if (!readInto(op, *ch, static_cast<uint32_t>(m_idleTimeoutMs), 109, eof, close, disc,
                      status)) {
            checkDisconnect(status, disc);
            break;
        }
        // Tested ahead of the close check, so a match in the last data before CLOSE still counts.
        // The matched bytes stay in the buffer for the caller to take.
        if (wait.test(ch->data, before)) {
            op.log.LogInfo("Got a match!");
            matched = true;
            break;
        }
        if (close || disc) break;
        if (op.pm.isAborted()) {
            op.log.LogError("Aborted by application.");
            break;
        }
    }
    if (close || disc) removeChannel(disc, true);
    traceOff();
    return op.finish(matched);
}

// ---- Received text ------------------------------------------------------------

bool ClsSsh::receivedText(const char* context, int32_t channel, const XString& charset,
                          XString& out, bool take) {
    // Common body of the Get and Peek methods. It asks for no connection, as it works only on
    // bytes already buffered.
    Op op(*this, context);
    op.log.LogDataLong("channel", channel);
    op.log.LogData("charset", charset.getUtf8());
    out.clear();
    SshChannel* ch = findChannel(channel);
    if (ch == nullptr) {
        op.log.LogInfo("Channel is no longer open.");
        return false;
    }
    op.log.LogDataInt64("numBytes", ch->data.getSize());
    if (!sshtext::appendReceived(ch->data.getData(), ch->data.getSize(), charset.getUtf8(), out)) {
        // The bytes stay for a read with a charset that can take them.
        op.log.LogError("Unknown charset; the received bytes are kept.");
        out.clear();
        return op.finish(false);
    }
    // Bytes are dropped only after the conversion has succeeded. A closed channel emptied here
    // stays in the table until the next removeChannel.
    if (take) dropTakenBytes(ch->data);
    return op.finish(true);
}

bool ClsSsh::GetReceivedText(int32_t channel, const XString& charset, XString& out) {
    return receivedText("GetReceivedText", channel, charset, out, true);
}

// Leaves the buffer as it is, so a second call gives the same text again plus whatever was
// received in between.
bool ClsSsh::PeekReceivedText(int32_t channel, const XString& charset, XString& out) {
    return receivedText("PeekReceivedText", channel, charset, out, false);
}

// Takes the text up to and including the first occurrence of substr and leaves the rest buffered,
// which suits reading line by line or prompt by prompt.
bool ClsSsh::GetReceivedTextS(int32_t channel, const XString& substr, const XString& charset,
                              XString& out) {
    Op op(*this, "GetReceivedTextS");
    op.log.LogDataLong("channel", channel);
    op.log.LogData("substr", substr.getUtf8());
    op.log.LogData("charset", charset.getUtf8());
    out.clear();
    SshChannel* ch = findChannel(channel);
    if (ch == nullptr) {
        op.log.LogInfo("Channel is no longer open.");
        return false;
    }
    // The search compares bytes, so substr is first converted to the charset of the received data.
    // An empty result is refused, since it gives nothing to search for.
    DataBuffer needle;
    if (!sshtext::bytesToSend(substr, charset.getUtf8(), needle) || needle.getSize() == 0) {
        op.log.LogError("Invalid substring or charset.");
        return op.finish(false);
    }
    bool found = false;
    const uint32_t at = ch->data.findBytesIndex(needle.getData(), needle.getSize(), found);
    if (found) {
        // The match itself is part of what is taken: found at offset 5 with a length of 2, n is 7
        // and bytes 0 to 6 are converted and then removed.
        const uint32_t n = at + needle.getSize();
        if (!sshtext::appendReceived(ch->data.getData(), n, charset.getUtf8(), out)) {
            op.log.LogError("Unknown charset; the received bytes are kept.");
            out.clear();
            return op.finish(false);
        }
        ch->data.removeChunk(0, static_cast<int32_t>(n));
    }
    // Not finding the substring is also a success; out is then empty and the buffer untouched, so
    // the caller has to look at out to tell the two apart.
    return op.finish(true);
}

// Tells an unknown channel (-1) from a known one with nothing buffered (0). It does not read from
// the server, so the count changes only through the other methods.
int32_t ClsSsh::GetReceivedNumBytes(int32_t channel) {
    Op op(*this, "GetReceivedNumBytes");
    op.log.LogDataLong("channel", channel);
    SshChannel* ch = findChannel(channel);
    if (ch == nullptr) {
        op.log.LogInfo("Channel is no longer open.");
        return -1;
    }
    return bufferedCount(*ch);
}

} // namespace tessaro
