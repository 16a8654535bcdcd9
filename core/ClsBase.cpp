/*
 * Gives the implementation classes their logging frame, their error reports and a charset
 * conversion. beginOperation wipes the traces of the previous operation and opens a context that
 * the caller has to leave again, which ClsOperation does in its destructor. Between the two, code
 * writes to m_log, and the LastError methods render that same log until the next operation clears
 * it. The breadcrumb counters are shared by the whole process, while the log and the exception log
 * belong to the object.
 */
#include "core/ClsBase.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/os/OsHelpers.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"

namespace tessaro {

ClsBase::ClsBase() : m_validity(kValidObject) {}

ClsBase::~ClsBase() {
    m_validity = 0;
}

void ClsBase::clearExceptionInfo() {
    m_exceptionLog.clear();
    // "ClsCryptGcp" keeps its mark across operations: the crypt facade sets it
    // once and reports it with any later failure.
    for (int i = 0; i < breadcrumbs::kCount; ++i) {
        auto which = static_cast<Breadcrumb>(i);
        if (which != Breadcrumb::ClsCryptGcp) breadcrumbs::set(which, 0);
    }
}

void ClsBase::logComponentInfo(int32_t kind) {
    logUsernameAndComponent(kind, m_log);
}

bool ClsBase::convertTextForCharset(const _tsCharset& charset, const XString& text, DataBuffer& out,
                                    bool withBom, bool hint, bool close, LogBase& log) {
    constexpr int32_t kUtf8 = 65001;
    // A cleared charset has code page 0, which goes to the converter unchanged.
    int32_t cp = charset.getCodePage();
    if (cp == 28591) cp = 1252;
    const char* utf8 = text.getUtf8();
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8);
    const auto n = static_cast<uint32_t>(text.getSizeUtf8());
    out.clear();
    EncodingConvert conv;
    const bool ok = withBom ? conv.convertWithBom(kUtf8, cp, bytes, n, out)
                            : conv.convert(kUtf8, cp, bytes, n, out);
    // Success adds nothing to either log; the lines below run only after a failed conversion.
    if (ok) return true;
    log.LogError("Character encoding conversion failed.");
    log.LogDataLong("NumCharsIn", text.getNumChars());
    log.LogData("Charset", charset.getName());
    log.LogDataLong("ConvertedToNumBytes", static_cast<int32_t>(out.getSize()));
    if (hint)
        log.LogInfo("Set the Charset property equal to an appropriate charset, one that can "
                    "represent every character of the text (utf-8 always can).");
    // These two calls go to m_log even when the caller passed another log. A caller inside a
    // ClsOperation must pass close as false, because that frame's destructor leaves the context
    // itself and a second leave would unbalance the nesting.
    if (close) {
        logSuccessFailed(false);
        m_log.LeaveContext();
    }
    return false;
}

void ClsBase::logSuccessFailed(bool ok) {
    if (ok)
        m_log.LogInfo("Success.");
    else
        m_log.LogError("Failed.");
}

void ClsBase::logInternalException(const char* method) {
    m_log.clear();
    m_log.EnterContext(method, true);
    m_log.LogData("DllDate", kDllDate);
    m_log.LogError("Internal exception");
    m_log.LogDataLong("ExceptionUpdate", 1005);
    for (int i = 0; i < breadcrumbs::kCount; ++i) {
        auto which = static_cast<Breadcrumb>(i);
        int32_t v = breadcrumbs::get(which);
        // A counter at 0 counts as not set, so a mark has to be nonzero to show up in the report.
        if (v != 0) m_log.LogDataLong(breadcrumbs::name(which), v);
    }
    m_log.LogData("exceptionLog", m_exceptionLog.getString());
    m_log.LeaveContext();
}

bool ClsBase::SaveLastError(const char* path) {
    if (path == nullptr) return false;
    StringBuffer clean(path);
    clean.trimWhitespace();
    // A path of blanks only is empty after the trim and fails here, before any file is touched.
    if (clean.getSize() == 0) return false;
    return m_log.saveXmlToFile(nullptr, clean.getString());
}

void ClsBase::beginOperation(const char* name) {
    clearExceptionInfo();
    // The log is emptied before the context is entered, so the new context and its first lines are
    // what the operation's log starts with.
    m_log.clear();
    m_log.EnterContext(name, true);
    m_log.LogData("DllDate", kDllDate);
    logComponentInfo(m_componentKind);
}

void logUsernameAndComponent(int32_t kind, LogBase& log) {
    StringBuffer user;
    getLoggedOnUserName(user);
    log.LogData("Username", user.getString());
    const char* component;
    switch (kind) {
    case 3:
        component = "ActiveX";
        break;
    case 1:
        component = ".NET 1.*";
        break;
    case 2:
        component = ".NET 2.0";
        break;
    case 264:
        component = ".NET 2.0 / x64";
        break;
    default:
        component = "Visual C++ 10.0";
        break;
    }
    log.LogData("Component", component);
}

namespace {
void renderedTo(XString& out, bool crlf, StringBuffer& sb) {
    // Line ends are changed in the local buffer before out is set, so the log itself keeps its own
    // line ends.
    if (crlf) sb.toCRLF();
    out.setFromUtf8(sb.getString());
}
} // namespace

void ClsBase::LastErrorText(XString& out, bool crlf) {
    StringBuffer sb;
    m_log.getText(sb);
    renderedTo(out, crlf, sb);
}

void ClsBase::LastErrorXml(XString& out, bool crlf) {
    StringBuffer sb;
    m_log.getXml(sb);
    renderedTo(out, crlf, sb);
}

void ClsBase::LastErrorHtml(XString& out, bool crlf) {
    StringBuffer sb;
    m_log.getHtml(sb);
    renderedTo(out, crlf, sb);
}

} // namespace tessaro
