#pragma once

namespace tessaro {

class DataBuffer;
class LogBase;
class ProgressMonitor;

// What opening an archive from a URL needs of a web client. The archives
// sit below the HTTP client, so the caller hands one in (the zip plug-in
// hands its HTTP client).
class WebFetcher {
public:
    virtual ~WebFetcher() = default;
    // The body of a GET (content coding undone); false on a failed request
    // or a status of 400 and above, with the reason in the log.
    [[nodiscard]] virtual bool fetchToMemory(const char* urlUtf8, DataBuffer& body,
                                             ProgressMonitor* monitor, LogBase& log) = 0;
};

} // namespace tessaro
