#pragma once

#include "core/TessaroObject.h"
#include "core/log/ErrorLog.h"
#include "core/log/LogBase.h"

namespace tessaro {

// The recording log of each public object: a tree of entries kept by an
// ErrorLog, rendered back as plain text, XML or HTML, or saved as XML to a
// file. Every operation holds the log's own critical section, so the thread
// that runs an operation may write while another reads the renderings.
class Logger : public LogBase, public TessaroCritSec {
public:
    Logger();
    ~Logger() override;

    // Each empties `out`, then renders the whole tree into it.
    void getXml(StringBuffer& out) override;
    void getHtml(StringBuffer& out) override;
    void getText(StringBuffer& out) override;

    // A null text does nothing; otherwise an entry in the current context.
    bool LogError(const char* text) override;
    bool LogInfo(const char* text) override;
    bool LogRaw(const char* text) override;
    // Deletes the whole tree and starts a new, empty root.
    bool clear() override;
    // The name is stored unchanged; the flag is not used here.
    bool EnterContext(const char* name, bool flag) override;
    bool LeaveContext() override;
    // The name is normalised (outer blanks, tabs, CRs and LFs removed, inner
    // blanks become "_"); a name that normalises to nothing is refused
    // (false). A null value is logged as "(NULL)".
    bool LogData(const char* name, const char* value) override;
    bool LogDataLong(const char* name, int32_t value) override;
    bool LogDataInt64(const char* name, int64_t value) override;
    // "0x%x".
    bool LogHex(const char* name, uint32_t value) override;
    // The current tick count as "%x".
    void LogTickCount(const char* name) override;
    // Writes the XML rendering as the whole content of the file at `path`
    // (an ANSI file name); the result is the write's success.
    [[nodiscard]] bool saveXmlToFile(const char* unused, const char* path) override;

    // Number of open contexts, the root included (diagnostics and tests).
    int32_t contextDepth();
    // Empty contexts directly under the root go too when they are left.
    void setPruneTopLevel(bool on);

private:
    ErrorLog m_log;
};

} // namespace tessaro
