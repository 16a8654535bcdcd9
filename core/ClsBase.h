#pragma once

#include "core/TessaroObject.h"
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class XString;
class _tsCharset;

// Common base of the implementation (Cls*) classes. Holds the object's log,
// the exception log and a validity word, and provides the frame that each
// public operation runs in (ClsOperation below).
class ClsBase : public TessaroObject {
public:
    static constexpr uint32_t kValidObject = 0x991144AAu;
    // The build date every public operation logs as "DllDate".
    static constexpr const char* kDllDate = "Nov 23 2010";

    ClsBase();
    // The validity word reads 0 from here on.
    ~ClsBase() override;

    ClsBase(const ClsBase&) = delete;
    ClsBase& operator=(const ClsBase&) = delete;

    // kValidObject until the destructor zeroes it. Code holding an object it
    // does not own tests this before touching it.
    uint32_t validityWord() const { return m_validity; }

    Logger& log() { return m_log; }
    StringBuffer& exceptionLog() { return m_exceptionLog; }

    // Empties the exception log and resets every breadcrumb counter except
    // "ClsCryptGcp".
    void clearExceptionInfo();
    // "Username" and "Component" for the given kind on the object's log.
    void logComponentInfo(int32_t kind);
    // The information "Success." or the error "Failed.".
    void logSuccessFailed(bool ok);
    // Replaces the log with an internal-exception report for the method: the
    // build date, every breadcrumb counter that is set and the exception log.
    void logInternalException(const char* method);
    // Writes the log as XML to the file (an ANSI path, trimmed of white space
    // at both ends). False for a null or blank path or a failed write.
    [[nodiscard]] bool SaveLastError(const char* path);
    // The log as text, XML or HTML; with crlf every line end becomes CRLF.
    void LastErrorText(XString& out, bool crlf);
    void LastErrorXml(XString& out, bool crlf);
    void LastErrorHtml(XString& out, bool crlf);

    // Replaces out with the text in the charset's bytes (ISO-8859-1 is taken
    // as windows-1252, its superset), the target's byte-order mark first
    // when withBom is set. A character the charset cannot hold fails, with
    // the counts logged; hint adds advice on choosing the charset. close is
    // for callers that entered the operation's context by hand: the object's
    // log gets "Failed." and leaves that context.
    [[nodiscard]] bool convertTextForCharset(const _tsCharset& charset, const XString& text,
                                             DataBuffer& out, bool withBom, bool hint, bool close,
                                             LogBase& log);

    // Steps before an operation's own work: clear the exception information
    // and the log, enter a context named after the operation, log the build
    // date and the component information.
    void beginOperation(const char* name);

protected:
    // The kind passed to logComponentInfo by the operation frame; each
    // implementation class sets its own (0 for most).
    int32_t m_componentKind = 0;

private:
    Logger m_log;
    StringBuffer m_exceptionLog;
    uint32_t m_validity;
};

// The frame of one public operation: begins it on construction and leaves
// its log context on every path out of the operation.
class ClsOperation {
public:
    ClsOperation(ClsBase& obj, const char* name) : m_obj(obj) { m_obj.beginOperation(name); }
    ~ClsOperation() { m_obj.log().LeaveContext(); }

    ClsOperation(const ClsOperation&) = delete;
    ClsOperation& operator=(const ClsOperation&) = delete;

    // Logs "Success." or "Failed." and hands the result back.
    bool finish(bool ok) {
        m_obj.logSuccessFailed(ok);
        return ok;
    }

private:
    ClsBase& m_obj;
};

// Logs "Username" (owner of the process; empty when unknown) and a
// "Component" name picked by kind: 1 ".NET 1.*", 2 ".NET 2.0", 3 "ActiveX",
// 264 ".NET 2.0 / x64", anything else "Visual C++ 10.0".
void logUsernameAndComponent(int32_t kind, LogBase& log);

} // namespace tessaro
