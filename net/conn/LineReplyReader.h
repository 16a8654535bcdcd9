#pragma once

#include "net/IoOutcome.h"
#include "net/socket/IoContext.h"

#include <cstdint>
#include <functional>

namespace tessaro {

class LogBase;
class Socket2;
class StringBuffer;

// The reply reading that the line-oriented clients (SMTP, POP3, FTP) share:
// CRLF-terminated lines from a Socket2, each optionally copied into the
// client's session transcript, and multi-line replies whose end each protocol
// recognises in its own way (a code line, a lone "."). The protocols stay thin
// layers that decide what a line means. Every read runs under the caller's
// context: a reply bounded as a whole gets a context with a step bound
// (IoContext::withIdleBudget) from the protocol.
class LineReplyReader {
public:
    // Most lines one multi-line reply may have before it is refused, so that
    // a peer that never ends its reply cannot make us collect forever.
    static constexpr uint32_t kMaxReplyLines = 100000;
    // The line bound of the protocols' replies (setMaxLineLength): far
    // above any real reply line, far below what would strain memory.
    static constexpr uint32_t kMaxReplyLine = 64u << 10;

    // What a multi-line reader's callback says about the line it was given.
    enum class Verdict { More, Done, Fail };

    explicit LineReplyReader(Socket2& socket) : m_socket(socket) {}

    // Lines read are appended here (null: no transcript). With limits (0:
    // none), a line longer than `pieceMax` is cut there, and a transcript
    // that grows past `totalMax` loses its older half (appendBounded).
    void setTranscript(StringBuffer* transcript, int32_t pieceMax = 0, int32_t totalMax = 0) {
        m_transcript = transcript;
        m_transcriptPiece = pieceMax;
        m_transcriptMax = totalMax;
    }
    // Longest line readLine collects before it fails (0: the socket's own
    // bound).
    void setMaxLineLength(uint32_t n) { m_maxLine = n; }
    // What ends a line for readLine: CRLF unless the protocol has to accept
    // bare LF from its servers (FTP sets "\n"). The text must outlive the
    // reader.
    void setLineEnd(const char* end) { m_lineEnd = end; }

    // Appends text to a transcript within the limits of setTranscript.
    static void appendBounded(StringBuffer& transcript, const char* text, int32_t n,
                              int32_t pieceMax, int32_t totalMax);

    // One line including its line end. False when the connection failed, timed
    // out or the application aborted (the outcome says which).
    bool readLine(StringBuffer& line, const IoContext& io, IoOutcome& outcome);

    // Reads until `terminator` (for example "\r\n.\r\n") and returns the text
    // including it, NUL bytes kept (it carries whole messages); the
    // transcript is not touched. Fails (fatal) once more
    // than maxText bytes came without the terminator (0: the socket's own
    // bound).
    bool readUntil(const char* terminator, StringBuffer& text, const IoContext& io,
                   IoOutcome& outcome, uint32_t maxText = 0);

    // Reads lines and hands each to onLine until it answers Done (true) or
    // Fail (false). With abortBetweenLines, an abort requested through the
    // monitor ends the reply between two lines.
    bool readLines(const IoContext& io, IoOutcome& outcome, bool abortBetweenLines,
                   const std::function<Verdict(const StringBuffer& line)>& onLine);

    // A reply that did not come whole in time, or could not be read, leaves
    // the connection out of step: the next command would be answered by what
    // is still on its way. Such a connection is closed at once, with nothing
    // more sent (no QUIT, no TLS close); true when it was.
    bool dropIfOutOfStep(const IoOutcome& outcome, LogBase& log);

    // The three-digit code at the start of a line; -1 when the first three
    // characters are not all digits.
    static int32_t replyCode(const StringBuffer& line);
    // True when the line (CRLF, LF or nothing after it) is exactly ".".
    static bool isDotLine(const StringBuffer& line);
    // Appends the bytes as one base64 line (no breaks) and CRLF, the form
    // authentication tokens travel in; the encoded copy is wiped.
    static void appendBase64Line(const void* data, uint32_t n, StringBuffer& out);

private:
    Socket2& m_socket;
    StringBuffer* m_transcript = nullptr; // borrowed
    int32_t m_transcriptPiece = 0;
    int32_t m_transcriptMax = 0;
    uint32_t m_maxLine = 0;
    const char* m_lineEnd = "\r\n";
};

} // namespace tessaro
