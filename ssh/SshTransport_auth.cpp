// User authentication: the ssh-userauth service, "none" to learn the
// methods, then "password" or "keyboard-interactive". Passwords travel only
// encrypted, never reach a log, and are wiped once sent.
#include "core/log/LogBase.h"
#include "core/text/XString.h"
#include "ssh/SshMessages.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// Wipes the buffer it guards when the scope ends.
struct Wiped {
    // Held by reference, so the guard must be declared after its buffer in the same scope. Locals
    // are destroyed in reverse order, which runs the wipe while the buffer still exists.
    DataBuffer& buf;
    // Running in the destructor covers every early return without a wipe at each one.
    ~Wiped() { buf.secureClear(); }
};

// Whole names are compared and case matters, so "password" does not match "Password".
bool hasMethod(const std::vector<std::string>& methods, const char* name) {
    return std::find(methods.begin(), methods.end(), name) != methods.end();
}

// Builds the comma-separated form used for logging: {"publickey", "password"} gives
// "publickey,password", and an empty list gives an empty string.
std::string joinedMethods(const std::vector<std::string>& methods) {
    std::string s;
    for (const std::string& m : methods)
        s += (s.empty() ? "" : ",") + m;
    return s;
}

// USERAUTH_REQUEST up to and including the method name.
void userAuthHead(const char* user, const char* method, DataBuffer& out) {
    // Clearing first lets a caller reuse one buffer for several requests, as authenticatePassword
    // does for "none" and then "password".
    out.clear();
    // 50 is SSH_MSG_USERAUTH_REQUEST. The user, service and method strings must follow in this
    // order, and the caller then adds the fields its method needs.
    out.appendByte(50);
    sshwire::appendSshString(user, out);
    // The service to start once the user is authenticated, not the ssh-userauth service already
    // running.
    sshwire::appendSshString("ssh-connection", out);
    sshwire::appendSshString(method, out);
}

// Goes by pointer and size rather than by a terminator, since the password buffers hold raw bytes.
void appendBytes(const DataBuffer& b, DataBuffer& out) {
    sshwire::appendSshBytes(b.getData(), b.getSize(), out);
}

// "|old|new|": the old and the new password for a change asked by the
// server's prompts.
bool splitChangeForm(const DataBuffer& pw, DataBuffer& oldPw, DataBuffer& newPw) {
    // For "|abc|xyz|" n is 9 and mid lands on index 4. The old part takes 4 - 0 - 1 = 3 bytes from
    // index 1, and the new part takes 9 - 1 - 4 - 1 = 3 bytes from index 5.
    const uint32_t n = pw.getSize();
    const unsigned char* p = pw.getData();
    // The length test must come first: with n at 0, p[n - 1] would read outside the buffer. The
    // shortest form with both parts filled is "|a|b|", five bytes.
    if (n <= 4 || p[0] != '|' || p[n - 1] != '|') return false;
    // Exactly three bars are needed for an unambiguous split. "|a|b|c|" has four, so it is refused
    // here and the caller sends it whole as an ordinary password.
    if (std::count(p, p + n, '|') != 3) return false;
    const unsigned char* mid = std::find(p + 1, p + n - 1, '|');
    // Both outputs are appended to, not replaced, so they must arrive empty. They stay untouched
    // when the function returns false.
    oldPw.append(p + 1, static_cast<uint32_t>(mid - p - 1));
    newPw.append(mid + 1, static_cast<uint32_t>(p + n - 1 - mid - 1));
    return true;
}

bool containsNoCase(const StringBuffer& text, const char* phrase) {
    return strcasestr(text.getString(), phrase) != nullptr;
}

} // namespace

// Only sends the request. The caller must still read the server's accept before it sends anything
// that belongs to the service.
bool SshTransport::requestService(const char* name, ProgressMonitor* monitor, LogBase& log,
                                  bool verbose) {
    DataBuffer req;
    req.appendByte(5);
    sshwire::appendSshString(name, req);
    if (!sendMessage("SERVICE_REQUEST", req, monitor, log, verbose)) {
        log.LogError("Error requesting service");
        log.LogData("ServiceName", name);
        return false;
    }
    log.LogData("SentServiceReq", name);
    return true;
}

// True means only that the read succeeded, not that the server agreed; callers must still examine
// type. On a read error, failText has already been logged.
bool SshTransport::readUserAuthReply(const char* failText, DataBuffer& reply, uint32_t& type,
                                     ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                     bool verbose) {
    SshWaitResult got;
    const bool ok =
        readMessage(kWaitUserAuth, 0, nullptr, reply, got,
                    IoContext{.log = log, .monitor = monitor, .verbose = verbose}, status);
    type = got.msgType;
    if (!ok) {
        log.LogError(failText);
        return false;
    }
    // Zero matches none of the types the callers test for (51, 52, 60), so an unsatisfied wait
    // falls through to their general failure branch.
    if (!got.satisfied) type = 0;
    return true;
}

// Expects the payload of a USERAUTH_FAILURE reply. A null partialName leaves the partial-success
// entry out of the main log, while the session log still gets it.
void SshTransport::logAuthFailure(const DataBuffer& reply, const char* partialName, LogBase& log) {
    std::vector<std::string> methods;
    bool partial = false;
    // Only logged: a list that cannot be read logs as empty.
    (void)parseUserAuthFailure(reply, methods, partial, log);
    std::string list = joinedMethods(methods);
    if (partialName) log.LogDataLong(partialName, partial ? 1 : 0);
    log.LogData("AuthList", list.c_str());
    sessionLogLine("TRAN* Partial success: ", partial ? "1" : "0", "\r\n");
    sessionLogLine("TRAN* Auth list: ", list.c_str(), "\r\n");
}

// Runs the exchange in fixed order: service request, accept, "none", then a single real method. It
// returns true once the server reports success, which can already happen at "none".
bool SshTransport::authenticatePassword(const XString& login, const XString& password,
                                        ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                        bool verbose, bool& passwordChangeRequested) {
    LogContextExitor ctx(log, "authenticatePassword");
    // Reset on entry so an earlier attempt cannot leak into this one. Within this method only the
    // keyboard-interactive path can set it again.
    passwordChangeRequested = false;
    status.clearFlags();
    if (!requestService("ssh-userauth", monitor, log, verbose)) return false;

    DataBuffer reply;
    SshWaitResult got;
    // An alias of got.msgType, so the later readUserAuthReply calls, which take type by reference,
    // overwrite the value read here.
    uint32_t& type = got.msgType;
    if (!readMessage(kWaitServiceAccept, 0, nullptr, reply, got,
                     IoContext{.log = log, .monitor = monitor, .verbose = verbose}, status) ||
        !got.satisfied) {
        log.LogError("Error reading service accept.");
        return false;
    }
    // 6 is SSH_MSG_SERVICE_ACCEPT. An empty reply has no type to report, so 999999 is logged in
    // its place.
    if (type != 6) {
        log.LogError("Expected service accept message");
        log.LogDataInt64("received", reply.getSize() ? type : 999999);
        return false;
    }
    log.LogInfo("ssh-userauth service accepted.");

    const char* user = login.getUtf8();
    DataBuffer req;
    // "none" does two jobs: a server that needs no credentials answers with success (52), and
    // otherwise its failure reply (51) carries the list of methods that can continue.
    userAuthHead(user, "none", req);
    if (!sendMessage("USERAUTH_REQUEST (none)", req, monitor, log, verbose)) {
        log.LogError("Error requesting authentication methods");
        return false;
    }
    if (!readUserAuthReply("Error reading USERAUTH response. (1)", reply, type, monitor, log,
                           status, verbose))
        return false;
    if (type == 52) {
        log.LogInfo("No authentication is necessary...");
        return true;
    }
    if (type != 51) {
        // The disconnect flag only chooses the wording; the result is false either way.
        log.LogError(m_disconnectReceived
                         ? "Disconnected from SSH server while requesting auth methods."
                         : "Failed while requesting auth methods.");
        return false;
    }
    std::vector<std::string> methods;
    bool partial = false;
    // Only logged: the password is tried whatever the list says.
    (void)parseUserAuthFailure(reply, methods, partial, log);
    log.LogData("AuthMethods", joinedMethods(methods).c_str());

    DataBuffer pw;
    // Guards pw through every return below, including the keyboard-interactive one, where the call
    // finishes before the wipe runs.
    Wiped wipePw{pw};
    pw.append(password.getUtf8(), static_cast<uint32_t>(password.getSizeUtf8()));

    // "password" wins when both methods are offered. If neither name is in the list, control
    // reaches the error at the end and no password is sent.
    if (hasMethod(methods, "password")) {
        userAuthHead(user, "password", req);
        // The FALSE flag says that this is a plain login, with one password following and not an
        // old and new pair.
        req.appendByte(0);
        appendBytes(pw, req);
        // Raised only around the send of a message that holds a password, and lowered before the
        // result is checked so that a failed send cannot leave it set for later messages.
        m_secretPayload = true;
        bool sent = sendMessage("USERAUTH_REQUEST (password)", req, monitor, log, verbose);
        m_secretPayload = false;
        // Wiped before sent is tested, so the failure path clears the encoded password too.
        req.secureClear();
        if (!sent) {
            log.LogError("Error sending login/password");
            return false;
        }
        log.LogInfo("Sent login/password");
        if (!readUserAuthReply("Error reading USERAUTH response. (2)", reply, type, monitor, log,
                               status, verbose))
            return false;
        if (type == 52) {
            log.LogInfo("Password authentication successful.");
            return true;
        }
        // Partial success also arrives as 51 and counts as failure here: no second method is
        // tried.
        if (type == 51) {
            log.LogError("Authentication failed or partial success. (1)");
            logAuthFailure(reply, "PartialSuccess1", log);
            return false;
        }
        log.LogError(m_disconnectReceived ? "Disconnected from SSH server."
                                          : "Password authentication failed.");
        return false;
    }

    if (hasMethod(methods, "keyboard-interactive"))
        return keyboardInteractive(user, pw, monitor, log, status, verbose,
                                   passwordChangeRequested);

    log.LogError("No valid authentication methods found.");
    return false;
}

// The server leads this exchange: it sends prompts, the client answers, and rounds repeat until
// success or failure. The password must stay alive throughout, because the responses point to it
// instead of copying it.
bool SshTransport::keyboardInteractive(const char* user, const DataBuffer& password,
                                       ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                       bool verbose, bool& passwordChangeRequested) {
    DataBuffer req;
    userAuthHead(user, "keyboard-interactive", req);
    // The method-specific part is two strings, the language tag and then the submethods. Fields
    // are read by position, so both must be present.
    sshwire::appendSshString("", req);
    sshwire::appendSshString("", req);
    if (!sendMessage("USERAUTH_REQUEST (keyboard-interactive)", req, monitor, log, verbose)) {
        log.LogError("Error sending keyboard-interactive");
        return false;
    }
    log.LogInfo("Sent keyboard-interactive request");
    DataBuffer reply;
    uint32_t type = 0;
    if (!readUserAuthReply("Error reading USERAUTH response. (3)", reply, type, monitor, log,
                           status, verbose))
        return false;
    if (type == 52) {
        log.LogInfo("No password required for this user.");
        return true;
    }
    if (type == 51) {
        log.LogError("Authentication failed or partial success. (2)");
        logAuthFailure(reply, "PartialSuccess2", log);
        return false;
    }
    // Only an info request (60) leads on to the prompts. Anything else, including the 0 for an
    // unsatisfied wait, ends here.
    if (type != 60) {
        log.LogError(m_disconnectReceived ? "Disconnected from SSH server."
                                          : "Password authentication failed.");
        return false;
    }

    DataBuffer oldPw, newPw;
    Wiped wipeOld{oldPw}, wipeNew{newPw};
    // Decided once from the password's form, then used in every round. When it is false, oldPw and
    // newPw stay empty and the password goes out whole.
    const bool changeMode = splitChangeForm(password, oldPw, newPw);

    uint32_t numPrompts = 0;
    StringBuffer prompt;
    bool change = false;
    // Only the first request is parsed here; keyboardInteractiveRespond parses each later one.
    if (!parseUserAuthInfoRequest(reply, log, numPrompts, prompt, change)) {
        log.LogError("keyboard-interactive authentication failed (A)");
        return false;
    }
    // Accumulated with OR because the parser resets its own flag for each request, and a later
    // prompt must not erase an earlier sign of a password change.
    passwordChangeRequested = passwordChangeRequested || change;
    for (;;) {
        // Built afresh each round, so no answer carries over. A request with no prompts gets a
        // response with a count of zero, which the protocol still expects.
        std::vector<const DataBuffer*> responses;
        if (numPrompts == 1) {
            // In change mode the prompt's wording picks the answer: "New password:" and "Retype
            // new password:" get the new one, while "Old password:", or a prompt naming neither,
            // gets the old one.
            if (!changeMode) {
                log.LogInfo("Sending password...");
                responses.push_back(&password);
            } else if (containsNoCase(prompt, "new password") &&
                       !containsNoCase(prompt, "old password")) {
                log.LogInfo("Sending NEW password...");
                responses.push_back(&newPw);
            } else {
                log.LogInfo("Sending OLD password...");
                responses.push_back(&oldPw);
            }
        }
        bool done = false;
        change = false;
        // numPrompts and prompt are replaced by those of the next request, which the following
        // round then answers.
        bool ok = keyboardInteractiveRespond(responses, monitor, log, status, numPrompts, prompt,
                                             done, change, verbose);
        // Merged before ok is tested, so a change request is reported to the caller even when the
        // round fails.
        passwordChangeRequested = passwordChangeRequested || change;
        if (!ok) {
            log.LogError("keyboard-interactive authentication failed (A)");
            return false;
        }
        if (done) {
            log.LogInfo("keyboard-interactive authentication successful.");
            return true;
        }
    }
}

// Carries out one round: sends the answers, then reads the verdict. True with done false means the
// server has asked again and the outputs describe its new prompts.
bool SshTransport::keyboardInteractiveRespond(const std::vector<const DataBuffer*>& responses,
                                              ProgressMonitor* monitor, LogBase& log,
                                              IoOutcome& status, uint32_t& numPrompts,
                                              StringBuffer& firstPrompt, bool& done,
                                              bool& passwordChangeRequested, bool verbose) {
    done = false;
    DataBuffer msg;
    msg.appendByte(61);
    // The count comes from the responses given, and must precede them so the server knows how many
    // strings to read.
    sshwire::appendUint32(static_cast<uint32_t>(responses.size()), msg);
    for (const DataBuffer* r : responses)
        appendBytes(*r, msg);
    m_secretPayload = true;
    bool sent = sendMessage("USERAUTH_INFO_RESPONSE", msg, monitor, log, verbose);
    m_secretPayload = false;
    msg.secureClear();
    if (!sent) {
        log.LogError("Error sending keyboard-interactive response");
        return false;
    }
    log.LogInfo("Sent keyboard-interactive response.");

    DataBuffer reply;
    SshWaitResult got;
    // Bound by reference before the read, so it shows the type that readMessage stores in got.
    const uint32_t& type = got.msgType;
    if (!readMessage(kWaitUserAuth, 0, nullptr, reply, got,
                     IoContext{.log = log, .monitor = monitor, .verbose = verbose}, status) ||
        !got.satisfied) {
        log.LogError("Error reading keyboard-interactive userauth response.");
        return false;
    }
    if (type == 52) {
        log.LogInfo("keyboard-interactive authentication successful");
        done = true;
        return true;
    }
    // done stays false here, which keeps the caller's loop going.
    if (type == 60)
        return parseUserAuthInfoRequest(reply, log, numPrompts, firstPrompt,
                                        passwordChangeRequested);
    if (type == 51) {
        log.LogError("keyboard-interactive authentication failure");
        logAuthFailure(reply, nullptr, log);
        return false;
    }
    log.LogError(m_disconnectReceived ? "Disconnected from SSH server..."
                                      : "keyboard-interactive authentication failed...");
    return false;
}

// Reads the fields in wire order: type byte, name, instruction, language, prompt count, then a
// prompt and an echo flag for each. On failure numPrompts is 0, but firstPrompt and the change
// flag may already be set.
bool SshTransport::parseUserAuthInfoRequest(const DataBuffer& payload, LogBase& log,
                                            uint32_t& numPrompts, StringBuffer& firstPrompt,
                                            bool& passwordChangeRequested) {
    LogContextExitor ctx(log, "UserAuthInfoRequest");
    numPrompts = 0;
    firstPrompt.clear();
    passwordChangeRequested = false;
    auto fail = [&](const char* text) {
        log.LogError(text);
        return false;
    };
    if (sshwire::payloadMsgType(payload) != 60)
        return fail("Error parsing userauth info request (1)");
    // Starts just past the type byte. The same offset is handed to every read below, so their
    // order must follow the message layout.
    uint32_t at = 1;
    StringBuffer name, instruction, language;
    if (!sshwire::readSshString(payload, at, name))
        return fail("Error parsing userauth info request (2)");
    log.LogData("name", name.getString());
    if (!sshwire::readSshString(payload, at, instruction))
        return fail("Error parsing userauth info request (3)");
    log.LogData("instruction", instruction.getString());
    if (!sshwire::readSshString(payload, at, language))
        return fail("Error parsing userauth info request (4)");
    log.LogData("language", language.getString());
    uint32_t count = 0;
    if (!sshwire::readUint32(payload, at, count))
        return fail("Error parsing userauth info request (5)");
    log.LogDataInt64("numPrompts", count);
    // The count is the server's own figure. The first read that fails ends the loop and the whole
    // parse, so a request is never accepted with part of its prompts.
    for (uint32_t i = 0; i < count; ++i) {
        StringBuffer prompt;
        bool echo = false;
        if (!sshwire::readSshString(payload, at, prompt))
            return fail("Error parsing userauth info request (6)");
        if (!sshwire::readBool(payload, at, echo))
            return fail("Error parsing userauth info request (7)");
        log.LogData("prompt", prompt.getString());
        log.LogDataLong("echo", echo ? 1 : 0);
        // Only the first prompt is kept, since keyboardInteractive picks its answer by wording
        // only when there is exactly one.
        if (i == 0) firstPrompt.setSb(prompt);
        // Every prompt is searched, regardless of case, and one match is enough. The name and
        // instruction texts are not searched.
        if (containsNoCase(prompt, "Password change requested")) passwordChangeRequested = true;
    }
    // Published only after every prompt has been read, so a failed parse keeps the zero set at the
    // top.
    numPrompts = count;
    return true;
}

} // namespace tessaro
