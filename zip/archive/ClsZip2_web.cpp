// Opening an archive fetched over HTTP: the body is taken into memory and
// opened as an archive held there.
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/archive/WebFetcher.h"

namespace tessaro {

bool ClsZip2::OpenFromWeb(const XString& url, WebFetcher& fetcher, ProgressEvent* progress) {
    ClsOperation op(*this, "OpenFromWeb");
    LogBase& lg = log();
    lg.LogDataLong("OemCodePage", m_oemCodePage);
    m_hasZipFormatErrors = false;
    copyCryptToPipeline();

    DataBuffer body;
    ProgressMonitor monitor(progress, 0);
    StringBuffer u(url.getUtf8());
    u.trimWhitespace();
    // A failed download (or a status of 400 and above) leaves the archive
    // as it was.
    if (!fetcher.fetchToMemory(u.getString(), body, &monitor, lg)) return op.finish(false);
    lg.LogInfo("HTTP GET successful.");
    return op.finish(openFromBytes(body.getData(), body.getSize(), lg));
}

} // namespace tessaro
