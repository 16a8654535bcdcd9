// The command sender, the reply reader and the session log of the FTP
// engine.

#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "ftp/Ftp2.h"
#include "ftp/engine/FtpReplyParse.h"
#include "net/conn/LineReplyReader.h"
#include "net/conn/Socket2.h"

#include <cstring>

namespace tessaro {

namespace {

// Lines from the control connection through the reader SMTP and POP3 use
// too, kept as the bytes arrived. Servers that end lines with a bare LF are
// common enough that LF alone ends a line here.
// One reply comes whole within the idle time-out, counted from the start of
// its reading: a server that trickles it does not hold the session.
class ControlLines : public FtpLineSource {
public:
    ControlLines(Socket2& conn, const IoContext& io, IoOutcome& outcome)
        : m_reader(conn), m_io(io.withIdleBudget()), m_outcome(outcome) {
        m_reader.setLineEnd("\n");
        m_reader.setMaxLineLength(LineReplyReader::kMaxReplyLine);
    }

    bool readLine(StringBuffer& line, LogBase& log) override {
        line.clear();
        if (m_reader.readLine(line, m_io.withLog(log), m_outcome)) return true;
        // What came before a failure is not a line.
        line.clear();
        return false;
    }

private:
    LineReplyReader m_reader;
    const IoContext m_io;
    IoOutcome& m_outcome;
};

bool heartbeatAbort(ProgressMonitor* pm, uint32_t heartbeatMs, LogBase& log) {
    if (pm == nullptr || heartbeatMs == 0) return false;
    if (!pm->checkAbortAtInterval(heartbeatMs)) return false;
    log.LogError("Aborted by heartbeat application callback");
    return true;
}

const char* const kEchoWords[4] = {"STOR ", "APPE ", "RETR ", "LIST "};

// "nnn STOR name" where the caller's flags name the word.
bool isDiscardedEcho(const StringBuffer& line, int32_t flags) {
    if (line.getSize() < 9) return false;
    const char* p = line.getString() + 4;
    for (int i = 0; i < 4; ++i)
        if ((flags & (1 << i)) && std::strncmp(p, kEchoWords[i], 5) == 0) return true;
    return false;
}

} // namespace

void Ftp2::appendSessionLog(const char* text) {
    if (!m_keepSessionLog) return;
    // The log is bounded like a reply so that a long session cannot grow it
    // without end; its oldest half goes.
    if (m_sessionLog.getSize() > 8 * kMaxReplyText)
        m_sessionLog.removeChunk(0, m_sessionLog.getSize() / 2);
    m_sessionLog.append(text);
}

void Ftp2::logReplyText(const StringBuffer& ansi) {
    if (!m_keepSessionLog || ansi.getSize() == 0) return;
    XString x;
    x.appendAnsiN(ansi.getString(), ansi.getSize());
    appendSessionLog(x.getUtf8());
}

bool Ftp2::encodeCommandArg(const char* utf8, DataBuffer& out, LogBase& log) {
    out.clear();
    XString x;
    x.setFromUtf8(utf8 ? utf8 : "");
    bool exact = true;
    if (m_dirListingCharset.equalsIgnoreCase("ansi")) {
        exact = x.isAnsiExact();
        if (exact) out.append(x.getAnsi(), static_cast<uint32_t>(x.getSizeAnsi()));
    } else if (m_dirListingCharset.equalsIgnoreCase("utf-8") ||
               m_dirListingCharset.equalsIgnoreCase("utf8")) {
        out.append(x.getUtf8(), static_cast<uint32_t>(x.getSizeUtf8()));
    } else {
        _tsCharset cs;
        cs.setByName(m_dirListingCharset.getString());
        // A charset we do not know: the name goes as UTF-8, whole.
        if (cs.getCodePage() == 0)
            out.append(x.getUtf8(), static_cast<uint32_t>(x.getSizeUtf8()));
        else
            exact = x.getConverted(cs, out);
    }
    if (exact) return true;
    // Sent without the characters the charset lacks, the name could reach
    // another file.
    out.clear();
    log.LogError(m_dirListingCharset.equalsIgnoreCase("ansi")
                     ? "The name has a character the ANSI code page lacks."
                     : "The name has a character the DirListingCharset lacks.");
    log.LogData("name", x.getUtf8());
    log.LogData("DirListingCharset", m_dirListingCharset.getString());
    return false;
}

bool Ftp2::sendCommand(const StringBuffer& cmd, LogBase& log, ProgressMonitor* pm,
                       const char* logLine) {
    // CR, LF or NUL inside would end the command early and let the rest be
    // read as a command of its own (names from listings reach here).
    for (int32_t i = 0; i < cmd.getSize(); ++i) {
        char c = cmd.getString()[i];
        if (c == '\r' || c == '\n' || c == '\0') {
            log.LogError("Command argument contains a line break or NUL; not sent.");
            return false;
        }
    }
    if (!m_control || !m_control->isConnected(log, false)) {
        log.LogError("Not connected to an FTP server.");
        return false;
    }
    // ABOR meets the transfer's own replies, which its caller reads.
    if (!cmd.equals("ABOR") && !dropUnaskedReplies(log, pm)) return false;
    if (logLine != nullptr) {
        appendSessionLog(logLine);
    } else if (m_keepSessionLog) {
        appendSessionLog(".\r\n");
        logReplyText(cmd);
        appendSessionLog("\r\n");
    }
    StringBuffer line(cmd);
    line.append("\r\n");
    return m_control->sendBytes(line.getString(), static_cast<uint32_t>(line.getSize()),
                                m_sendChunkSize, controlIo(log, pm));
}

bool Ftp2::dropUnaskedReplies(LogBase& log, ProgressMonitor* pm) {
    // A reply that nobody asked for (a second 226, a notice) would
    // otherwise answer this command, and every later one would take the
    // reply of the command before it.
    constexpr int kMostUnasked = 8;
    for (int i = 0;; ++i) {
        LogNull quiet;
        if (m_control->idleConnectionUsable(quiet)) return true;
        if (i == kMostUnasked) {
            closeOutOfStep(log, "The server keeps sending replies nobody asked for.");
            return false;
        }
        int32_t code = -1;
        StringBuffer text;
        bool positive = false;
        // A closed connection fails here, and the read closes the session.
        if (!readReplyIn(controlIo(log, pm).withIdleBudget(), code, text, positive, kEchoAll))
            return false;
        log.LogData("unaskedReply", text.getString());
    }
}

bool Ftp2::readReply(int32_t& code, StringBuffer& text, LogBase& log, bool& positive,
                     ProgressMonitor* pm, int32_t echoFlags) {
    return readReplyIn(controlIo(log, pm).withIdleBudget(), code, text, positive, echoFlags);
}

bool Ftp2::readCompletionReply(int32_t& code, StringBuffer& text, LogBase& log, bool& positive,
                               ProgressMonitor* pm, int32_t echoFlags) {
    // A server that keeps sending preliminary replies does not stretch the
    // wait: one bound for all of them.
    const IoContext io = controlIo(log, pm).withIdleBudget();
    for (;;) {
        if (!readReplyIn(io, code, text, positive, echoFlags)) return false;
        if (code < 100 || code >= 200) return true;
        log.LogData("preliminaryReply", text.getString());
    }
}

bool Ftp2::readReplyIn(const IoContext& io, int32_t& code, StringBuffer& text, bool& positive,
                       int32_t echoFlags) {
    LogBase& log = io.log;
    ProgressMonitor* pm = io.monitor;
    m_readTimedOut = m_readAborted = m_readClosed = false;
    code = -1;
    positive = false;
    text.clear();
    if (!m_control) return false;
    IoOutcome rp;
    ControlLines src(*m_control, io, rp);
    StringBuffer logged;
    const uint32_t hb = static_cast<uint32_t>(m_heartbeatMs);
    bool ok = readReplyFrom(src, code, text, log, positive, pm, hb, echoFlags,
                            m_keepSessionLog ? &logged : nullptr);
    m_readTimedOut = rp.timedOut;
    m_readAborted = rp.aborted;
    m_readClosed = rp.closed;
    logReplyText(logged);
    m_lastReplyCode = code;
    if (!ok) {
        // Whatever the server still sends of this reply, or sends late,
        // would be taken for the answer to the next command.
        closeOutOfStep(log, "The reply was not read whole: closing the connection without "
                            "another command.");
        return false;
    }
    // The reply is whole: an abort asked for now leaves the session in step.
    return !heartbeatAbort(pm, hb, log);
}

bool Ftp2::readReplyFrom(FtpLineSource& src, int32_t& code, StringBuffer& text, LogBase& log,
                         bool& positive, ProgressMonitor* pm, uint32_t heartbeatMs,
                         int32_t echoFlags, StringBuffer* sessionLog) {
    code = -1;
    positive = false;
    text.clear();
    StringBuffer line;
    if (!src.readLine(line, log)) {
        log.LogError("Failed to read FTP response line..");
        return false;
    }
    if (line.getSize() == 0) {
        log.LogError("Unexpected empty reply received in 1st response line.");
        return false;
    }
    while (isDiscardedEcho(line, echoFlags)) {
        log.LogData("Discarding", line.getString());
        if (!src.readLine(line, log)) {
            log.LogError("Failed to read FTP response line.");
            return false;
        }
        if (line.getSize() == 0) {
            log.LogError("Unexpected empty reply received.");
            return false;
        }
    }

    const bool multi = line.getSize() >= 4 && line.getString()[3] == '-';
    bool numbered = ftpreply::leadingCode(line.getString(), line.getSize(), code);
    if (numbered) {
        positive = code < 400;
    } else {
        log.LogError("Questionable FTP reply received.");
        log.LogData("FtpReply", line.getString());
        if (sessionLog) sessionLog->appendSb(line);
        if (!multi) {
            code = -1;
            return false;
        }
        code = 999;
    }
    text.appendSb(line);
    if (numbered && sessionLog) sessionLog->appendSb(line);

    if (multi) {
        for (;;) {
            if (heartbeatAbort(pm, heartbeatMs, log)) return false;
            if (!src.readLine(line, log)) {
                log.LogError("Failed to receive multiline FTP reply.");
                return false;
            }
            if (line.getSize() == 0) {
                log.LogError("Received empty FTP response line.");
                return false;
            }
            if (text.getSize() + line.getSize() > kMaxReplyText) {
                log.LogError("FTP reply too long.");
                log.LogDataLong("maxBytes", kMaxReplyText);
                return false;
            }
            text.appendSb(line);
            if (sessionLog) sessionLog->appendSb(line);
            int32_t lineCode = 0;
            if (ftpreply::isClosingLine(line, code, lineCode)) {
                // A reply that began without a number takes the closing
                // line's code, which also decides whether it is positive.
                if (code == 999) {
                    code = lineCode;
                    positive = code < 400;
                }
                break;
            }
        }
    }
    text.trimWhitespace();
    return true;
}

} // namespace tessaro
