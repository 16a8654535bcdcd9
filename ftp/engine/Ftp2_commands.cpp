// The FTP commands that need no data connection, and the FEAT and SYST
// readers.

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "ftp/Ftp2.h"
#include "ftp/engine/FtpReplyParse.h"
#include "platform/ticks.h"

#include <cstring>

namespace tessaro {

namespace {

// CR or LF ends a command on the control connection, so the rest of such a name would reach the
// server as a second command. True means refuse; the reason is already logged, so callers just
// return.
bool hasLineBreak(const StringBuffer& s, LogBase& log) {
    if (!s.containsChar('\r') && !s.containsChar('\n')) return false;
    log.LogError("Command argument contains a line break or NUL; not sent.");
    return true;
}

} // namespace

// Keeps the server's own bytes beside the text shown for them. The m_listed flag set here makes
// encodeName send the bytes, while text() serves logs, events and the checks for an empty name.
RemoteName RemoteName::listed(std::string_view bytes, const StringBuffer& shownUtf8) {
    RemoteName n;
    n.m_bytes.appendN(bytes.data(), static_cast<int32_t>(bytes.size()));
    n.m_text.setSb(shownUtf8);
    n.m_listed = true;
    return n;
}

// A listed name goes back byte for byte, because its text may have lost information. For example,
// a lone byte E9 in a UTF-8 listing is shown as U+FFFD, and encoding that text would send EF BF
// BD, which names another file. Names the caller typed have no such bytes and are encoded from
// text.
bool Ftp2::encodeName(const RemoteName& name, const char* text, DataBuffer& out, LogBase& log) {
    if (!name.isListed()) return encodeCommandArg(text, out, log);
    out.clear();
    out.append(name.bytes().getString(), static_cast<uint32_t>(name.bytes().getSize()));
    return true;
}

// Sends one command and reads its completion reply. The return value says only that a reply was
// read; whether the server agreed is in positive, so callers test both. When it returns false,
// sent tells a command that never went out from a reply that never came.
bool Ftp2::simpleCommand(const char* verb, const DataBuffer* arg, int32_t& code,
                         StringBuffer& reply, bool& positive, LogBase& log, ProgressMonitor* pm,
                         bool& sent, bool argIsCharset) {
    // Callers pass these variables uninitialised and may read them after a failure, so they are
    // set before anything can return.
    code = -1;
    positive = false;
    reply.clear();
    StringBuffer cmd(verb);
    // The argument is already encoded, and is appended by length without any further conversion.
    if (arg != nullptr) {
        cmd.appendChar(' ');
        cmd.appendN(arg->getData(), static_cast<int32_t>(arg->getSize()));
    }
    StringBuffer logLine;
    // The command holds bytes in the listing charset, while the session log is UTF-8, so the
    // logged line is converted back. Without such an argument logLine stays empty and sendCommand
    // gets a null pointer for it.
    if (argIsCharset && m_keepSessionLog) {
        XString x;
        x.appendFromCharset(cmd.getString(), cmd.getSize(), m_dirListingCharset.getString());
        logLine.append(".\r\n");
        logLine.append(x.getUtf8());
        logLine.append("\r\n");
    }
    sent = sendCommand(cmd, log, pm, logLine.getSize() ? logLine.getString() : nullptr);
    if (!sent) return false;
    return readCompletionReply(code, reply, log, positive, pm, kEchoAll);
}

bool Ftp2::noop(LogBase& log, ProgressMonitor* pm) {
    int32_t code;
    StringBuffer reply;
    bool positive, sent;
    // The reply is NOOP's own: a reply that came late closed the session.
    return simpleCommand("NOOP", nullptr, code, reply, positive, log, pm, sent) && positive;
}

// The reply is read straight into out, so a refused STAT still leaves the server's text there,
// unlike syst or mdtm, where out stays empty on failure.
bool Ftp2::stat(StringBuffer& out, LogBase& log, ProgressMonitor* pm) {
    int32_t code;
    bool positive, sent;
    out.clear();
    return simpleCommand("STAT", nullptr, code, out, positive, log, pm, sent) && positive;
}

// The stored capabilities change only after a positive reply; if FEAT is refused or lost, the
// flags and the listing charset keep their earlier values.
bool Ftp2::feat(bool viaProxy, StringBuffer& out, LogBase& log, ProgressMonitor* pm) {
    int32_t code;
    bool positive, sent;
    out.clear();
    if (!simpleCommand("FEAT", nullptr, code, out, positive, log, pm, sent) || !positive)
        return false;
    parseFeat(viaProxy, out);
    return true;
}

bool Ftp2::featOffersUtf8(const StringBuffer& reply) {
    return reply.containsIgnoreCase("UTF8");
}

// Rebuilds the capability flags from one FEAT reply, so nothing found in an earlier reply lingers.
// The listing charset falls back to "ansi" unless UTF8 is offered, and it also governs how command
// arguments are shown in the session log.
void Ftp2::parseFeat(bool viaProxy, const StringBuffer& reply) {
    m_featText.setSb(reply);
    m_dirListingCharset.setString("ansi");
    m_hasMdtm = m_hasMlsd = m_hasXcrc = m_hasModeZ = m_hasSize = false;
    if (featOffersUtf8(reply)) m_dirListingCharset.setString("utf-8");
    // This only ever turns EPSV on, and not through a proxy or over a choice the application made
    // itself. A missing EPSV line leaves m_useEpsv as it was.
    if (reply.contains("EPSV") && !viaProxy && !m_useEpsvSetByApp) m_useEpsv = true;
    m_hasMdtm = reply.contains("MDTM");
    // RFC 3659 servers announce MLST; MLSD comes with it.
    m_hasMlsd = reply.contains("MLSD") || reply.contains("MLST");
    m_hasXcrc = reply.contains("XCRC");
    m_hasModeZ = reply.contains("MODE Z");
    m_hasSize = reply.contains("SIZE");
}

bool Ftp2::syst(StringBuffer& out, LogBase& log, ProgressMonitor* pm) {
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    out.clear();
    if (!simpleCommand("SYST", nullptr, code, reply, positive, log, pm, sent) || !positive)
        return false;
    // Besides the system name in out, parseSyst fills in m_isBsd, so both facts come from the same
    // reply.
    ftpreply::parseSyst(reply, out, m_isBsd);
    m_systemType.setSb(out);
    return true;
}

bool Ftp2::sizeCmd(const char* nameUtf8, StringBuffer& out, LogBase& log, ProgressMonitor* pm) {
    out.clear();
    DataBuffer arg;
    if (!encodeCommandArg(nameUtf8, arg, log)) return false;
    StringBuffer shown("SIZE ");
    shown.append(nameUtf8 ? nameUtf8 : "");
    log.LogData("SizeCmd", shown.getString());
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    // False here means the command or its reply failed; a refusal is handled separately below so
    // that the server's words get into the log.
    if (!simpleCommand("SIZE", &arg, code, reply, positive, log, pm, sent, true)) return false;
    if (!positive) {
        log.LogData("sizeResponse", reply.getString());
        return false;
    }
    // The size is handed on as text: "213 1048576" gives "1048576". Converting it and checking its
    // range are left to the caller.
    ftpreply::valueAfterFirstBlank(reply, out);
    log.LogData("size", out.getString());
    return true;
}

bool Ftp2::mdtm(const RemoteName& name, StringBuffer& out, LogBase& log, ProgressMonitor* pm) {
    out.clear();
    // The name in the charset every other command uses for it.
    DataBuffer arg;
    if (!encodeName(name, name.text().getString(), arg, log)) return false;
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    if (!simpleCommand("MDTM", &arg, code, reply, positive, log, pm, sent, true) || !positive)
        return false;
    // Takes the time stamp out as text, so "213 20240131120000" gives "20240131120000"; nothing is
    // parsed or shifted to a time zone here.
    ftpreply::valueAfterFirstBlank(reply, out);
    log.LogData("mdtm", out.getString());
    return true;
}

bool Ftp2::xcrc(const char* name, StringBuffer& out, LogBase& log, ProgressMonitor* pm) {
    out.clear();
    StringBuffer n(name ? name : "");
    // A blank or comma would otherwise look like the start of a further XCRC argument, so my
    // file.bin is sent as "my file.bin" in double quotes.
    if (n.containsChar(' ') || n.containsChar(',')) {
        n.prepend("\"");
        n.appendChar('"');
    }
    DataBuffer arg;
    if (!encodeCommandArg(n.getString(), arg, log)) return false;
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    if (!simpleCommand("XCRC", &arg, code, reply, positive, log, pm, sent, true) || !positive)
        return false;
    // A multi-line reply carries the value on its closing line.
    const char* lastLine = std::strrchr(reply.getString(), '\n');
    // With "250-Working\n250 1A2B3C4D" the closing line is "250 1A2B3C4D" and out becomes
    // "1A2B3C4D". A single-line reply has no '\n' and is used whole. This relies on the reply not
    // ending in a line feed, which would make closing empty.
    StringBuffer closing(lastLine ? lastLine + 1 : reply.getString());
    ftpreply::valueAfterFirstBlank(closing, out);
    log.LogData("remoteFileCrc", out.getString());
    return true;
}

bool Ftp2::rest(const char* position, LogBase& log, ProgressMonitor* pm) {
    if (position == nullptr) {
        log.LogError("Restart size is NULL");
        return false;
    }
    // The position is trimmed and checked as text only; it is not tested for being a number, so
    // the server judges that.
    StringBuffer p(position);
    p.trimWhitespace();
    if (p.getSize() == 0) {
        log.LogError("Restart size is zero-length");
        return false;
    }
    DataBuffer arg;
    arg.append(p.getString(), static_cast<uint32_t>(p.getSize()));
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    // The argument is not marked as charset text, so no converted log line is built for it.
    bool ok = simpleCommand("REST", &arg, code, reply, positive, log, pm, sent);
    if (!sent) {
        log.LogError("Failed to send REST command");
        return false;
    }
    if (reply.getSize() != 0) log.LogData("RestResponse", reply.getString());
    if (!ok || !positive) {
        log.LogError("Failed to read REST reply");
        return false;
    }
    return true;
}

bool Ftp2::setTypeBinary(LogBase& log, ProgressMonitor* pm) {
    if (m_binaryMode) return true;
    uint32_t start = platform::tickCountMs();
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    // The type letter is part of the verb text, so there is no argument to encode.
    bool ok = simpleCommand("TYPE I", nullptr, code, reply, positive, log, pm, sent);
    log.LogDataLong("SetModeBinary", static_cast<int32_t>(platform::tickCountMs() - start));
    m_binaryMode = true;
    return ok && positive;
}

bool Ftp2::mkd(const char* dirUtf8, LogBase& log, ProgressMonitor* pm) {
    log.LogData("createRemoteDir", dirUtf8 ? dirUtf8 : "");
    // Names go as the caller gave them: a line break in one is refused,
    // never cut off (the name without it is another file's).
    StringBuffer d(dirUtf8 ? dirUtf8 : "");
    // The same string serves as name and as text. Made from plain text, the name is not a listed
    // one, so encodeName takes the encoding path.
    return nameCommand("MKD", d.getString(), d, "Directory name is empty or NULL",
                       "Make directory failed", "FtpResponse14", log, pm);
}

// Common path of MKD, DELE and RMD: refuse an empty name, encode it, send it. The empty check
// comes first because the verb would otherwise go out with no name behind it. The error texts come
// from the caller, so the log says which operation failed.
bool Ftp2::nameCommand(const char* verb, const RemoteName& name, const StringBuffer& text,
                       const char* emptyError, const char* failError, const char* replyName,
                       LogBase& log, ProgressMonitor* pm) {
    if (text.getSize() == 0) {
        log.LogError(emptyError);
        return false;
    }
    DataBuffer arg;
    return encodeName(name, text.getString(), arg, log) &&
           encodedNameCommand(verb, arg, failError, replyName, log, pm);
}

// Takes an argument that is already encoded, which lets rename prepare both of its names before
// the first command is sent. True means the server answered positively.
bool Ftp2::encodedNameCommand(const char* verb, const DataBuffer& arg, const char* failError,
                              const char* replyName, LogBase& log, ProgressMonitor* pm) {
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    if (!simpleCommand(verb, &arg, code, reply, positive, log, pm, sent, true)) return false;
    if (!positive) {
        log.LogError(failError);
        log.LogData(replyName, reply.getString());
        return false;
    }
    return true;
}

bool Ftp2::cwd(const RemoteName& dir, LogBase& log, ProgressMonitor* pm) {
    // The cached listing belongs to the directory being left. It is dropped before any check, so
    // even a failed change costs a new listing rather than risking entries from the wrong folder.
    m_listingValid = false;
    const StringBuffer& d = dir.text();
    log.LogData("changeWorkingRemoteDir", d.getString());
    if (d.getSize() == 0) {
        log.LogError("Directory name is empty or NULL");
        return false;
    }
    DataBuffer arg;
    if (!encodeName(dir, d.getString(), arg, log)) return false;
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    const bool ok = simpleCommand("CWD", &arg, code, reply, positive, log, pm, sent, true);
    // The three failures are logged apart: not sent, no reply read, and refused by the server.
    // Only in the last case is there a reply worth logging.
    if (!sent) {
        log.LogError("Failed to send CWD command");
        return false;
    }
    if (!ok) {
        log.LogError("Failed to read CWD reply");
        return false;
    }
    if (!positive) {
        log.LogError("Change working directory failed");
        log.LogData("FtpResponse15", reply.getString());
        return false;
    }
    return true;
}

// Gives the directory in two forms: outUtf8 for display, and through asSent, when wanted, the
// exact bytes. A caller that means to return there later, as walkFromHere does, needs the second
// form.
bool Ftp2::pwd(StringBuffer& outUtf8, LogBase& log, ProgressMonitor* pm, RemoteName* asSent) {
    outUtf8.clear();
    // Cleared first, so a failed PWD cannot leave an older directory in the caller's variable.
    if (asSent != nullptr) *asSent = RemoteName();
    int32_t code;
    bool positive, sent;
    StringBuffer reply;
    if (!simpleCommand("PWD", nullptr, code, reply, positive, log, pm, sent)) return false;
    if (!positive) {
        log.LogError("Print working directory failed");
        log.LogData("FtpResponse17", reply.getString());
        return false;
    }
    StringBuffer raw;
    // The path is the quoted part of the reply: 257 "/pub/in" is the current directory yields
    // /pub/in. A positive reply without one counts as a failure.
    if (!ftpreply::quotedValue(reply, raw)) {
        log.LogError("Failed to parse response");
        log.LogData("FtpResponse18", reply.getString());
        return false;
    }
    // Shown as listed names are: a byte the charset lacks is U+FFFD.
    showAsText(listingCodePage(), raw.getString(), static_cast<size_t>(raw.getSize()), outUtf8);
    if (asSent != nullptr)
        *asSent = RemoteName::listed(
            std::string_view(raw.getString(), static_cast<size_t>(raw.getSize())), outUtf8);
    return true;
}

bool Ftp2::dele(const RemoteName& name, LogBase& log, ProgressMonitor* pm) {
    return nameCommand("DELE", name, name.text(), "Filename is empty or NULL", "Delete file failed",
                       "FtpResponse1", log, pm);
}

bool Ftp2::rename(const char* fromUtf8, const char* toUtf8, LogBase& log, ProgressMonitor* pm) {
    const StringBuffer from(fromUtf8 ? fromUtf8 : ""), to(toUtf8 ? toUtf8 : "");
    if (from.getSize() == 0 || to.getSize() == 0) {
        log.LogError("Filename is empty or NULL");
        return false;
    }
    // Both names are checked before RNFR goes out.
    if (hasLineBreak(from, log) || hasLineBreak(to, log)) return false;
    DataBuffer fromArg, toArg;
    // Both names must also encode before RNFR is sent; a failure on the second one later would
    // leave the server waiting for an RNTO that never comes.
    if (!encodeCommandArg(from.getString(), fromArg, log) ||
        !encodeCommandArg(to.getString(), toArg, log))
        return false;
    // RNTO goes out only once RNFR was accepted. Servers accept RNFR with 350, an intermediate
    // code, so positive has to cover 3xx replies for a rename to get this far.
    return encodedNameCommand("RNFR", fromArg, "Rename From (RNFR) failed", "FtpResponse2", log,
                              pm) &&
           encodedNameCommand("RNTO", toArg, "Rename To (RNTO) failed", "FtpResponse3", log, pm);
}

bool Ftp2::rmd(const RemoteName& dir, LogBase& log, ProgressMonitor* pm) {
    const StringBuffer& d = dir.text();
    log.LogData("remoteDirName", d.getString());
    return nameCommand("RMD", dir, d, "Directory name is empty or NULL", "Remove directory failed",
                       "FtpResponse4", log, pm);
}

// Sends the caller's own command line. True means only that a reply was read: the positive flag is
// dropped, so the caller has to judge code itself.
bool Ftp2::sendRawCommand(const char* cmdUtf8, int32_t& code, StringBuffer& reply, LogBase& log,
                          ProgressMonitor* pm) {
    code = -1;
    reply.clear();
    DataBuffer bytes;
    if (!encodeCommandArg(cmdUtf8, bytes, log)) return false;
    StringBuffer cmd;
    cmd.appendN(bytes.getData(), static_cast<int32_t>(bytes.getSize()));
    // Trimmed after encoding, so blanks or a line end around the caller's text are not sent.
    cmd.trimWhitespace();
    StringBuffer logLine;
    if (m_keepSessionLog) {
        logLine.append(".\r\n");
        logLine.append(cmdUtf8 ? cmdUtf8 : "");
        // The leading "." shields the first line break from this trim, which therefore takes off
        // only what trails the command; one line end is then put back.
        logLine.trimWhitespace();
        logLine.append("\r\n");
    }
    if (!sendCommand(cmd, log, pm, m_keepSessionLog ? logLine.getString() : nullptr)) return false;
    bool positive;
    return readCompletionReply(code, reply, log, positive, pm, 0);
}

} // namespace tessaro
