/*
 * Reads server replies line by line or up to a terminator, and keeps a bounded transcript of the
 * lines. readLines drives readLine and leaves the meaning of each line to the caller's callback.
 * Each read clears the flags in IoOutcome first, so they describe the latest read only, and
 * dropIfOutOfStep has to be given them before another read reuses the outcome.
 */
#include "net/conn/LineReplyReader.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"

#include <cstdlib>
#include <cstring>

namespace tessaro {

bool LineReplyReader::readLine(StringBuffer& line, const IoContext& io, IoOutcome& outcome) {
    outcome.clearFlags();
    bool ok = m_socket.receiveUntilMatch(m_lineEnd, line, io, outcome,
                                         m_maxLine != 0 ? m_maxLine : Socket2::kMaxMatchText);
    // Copied whether or not the read succeeded, so text left in `line` by a failed read shows up
    // in the transcript too.
    if (m_transcript && line.getSize() != 0)
        appendBounded(*m_transcript, line.getString(), line.getSize(), m_transcriptPiece,
                      m_transcriptMax);
    return ok;
}

void LineReplyReader::appendBounded(StringBuffer& transcript, const char* text, int32_t n,
                                    int32_t pieceMax, int32_t totalMax) {
    if (pieceMax > 0 && n > pieceMax) {
        transcript.appendN(text, pieceMax);
        transcript.append("\n...\n");
    } else {
        transcript.appendN(text, n);
    }
    if (totalMax <= 0 || transcript.getSize() <= totalMax) return;
    // The newest half stays, from a line start on.
    const char* s = transcript.getString();
    const int32_t size = transcript.getSize();
    // With totalMax 1000 and 1200 characters, the cut starts at 700 and moves on to the next line
    // start, so at most 500 characters stay, plus the mark. If no newline comes before the end,
    // all the old text goes and only the mark is left. Halving leaves room, so that not every
    // later append has to trim again.
    int32_t cut = size - totalMax / 2;
    while (cut < size && s[cut - 1] != '\n')
        ++cut;
    transcript.removeChunk(0, cut);
    const char kMark[] = "...(earlier lines dropped)\n";
    StringBuffer rest;
    rest.append(kMark);
    rest.appendSb(transcript);
    transcript.setSb(rest);
}

bool LineReplyReader::readUntil(const char* terminator, StringBuffer& text, const IoContext& io,
                                IoOutcome& outcome, uint32_t maxText) {
    outcome.clearFlags();
    return m_socket.receiveUntilMatch(terminator, text, io, outcome,
                                      maxText != 0 ? maxText : Socket2::kMaxMatchText, true);
}

bool LineReplyReader::readLines(const IoContext& io, IoOutcome& outcome, bool abortBetweenLines,
                                const std::function<Verdict(const StringBuffer& line)>& onLine) {
    LogBase& log = io.log;
    StringBuffer line;
    for (uint32_t n = 0; n < kMaxReplyLines; ++n) {
        if (n != 0 && abortBetweenLines && io.monitor && io.monitor->abortRequested()) {
            outcome.aborted = true;
            log.LogError("Aborted by application callback.");
            return false;
        }
        line.clear();
        if (!readLine(line, io, outcome)) return false;
        switch (onLine(line)) {
        case Verdict::Done:
            return true;
        case Verdict::Fail:
            // Fail sets no flag in the outcome: the line itself was read properly, so
            // dropIfOutOfStep leaves the connection open.
            return false;
        case Verdict::More:
            break;
        }
    }
    log.LogError("Reply has too many lines.");
    // The rest of the reply may still be on its way; fatal makes dropIfOutOfStep close the
    // connection.
    outcome.fatal = true;
    return false;
}

bool LineReplyReader::dropIfOutOfStep(const IoOutcome& outcome, LogBase& log) {
    if (!outcome.timedOut && !outcome.fatal) return false;
    LogNull quiet;
    // An already closed connection gives false, so true means that this call closed it.
    if (!m_socket.isConnected(quiet, false)) return false;
    log.LogInfo("The reply was not read whole: closing the connection without another command.");
    m_socket.forceCloseAll(quiet);
    return true;
}

// "250-SIZE" goes 2, 25, 250. The fourth character is not looked at, so telling a continuation
// line from a last one is left to the caller.
int32_t LineReplyReader::replyCode(const StringBuffer& line) {
    if (line.getSize() < 3) return -1;
    int32_t code = 0;
    for (int i = 0; i < 3; ++i) {
        char c = line.charAt(i);
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    return code;
}

// A line such as "..", with its leading dot doubled, does not match and so does not end a reply.
bool LineReplyReader::isDotLine(const StringBuffer& line) {
    return line.equals(".\r\n") || line.equals(".\n") || line.equals(".");
}

void LineReplyReader::appendBase64Line(const void* data, uint32_t n, StringBuffer& out) {
    ContentCoding cc;
    uint32_t len = 0;
    char* block = cc.encodeBase64ToBlock(data, n, len);
    if (block != nullptr) {
        out.appendN(block, static_cast<int32_t>(len));
        std::memset(block, 0, len);
        std::free(block);
    }
    // Added even when no block came back, so the output then gains an empty line.
    out.append("\r\n");
}

} // namespace tessaro
