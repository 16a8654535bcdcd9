#pragma once
// The zip plug-in's web client for archives opened from a URL: a fresh HTTP
// client with default settings (no proxy) for each fetch.
#include "http/ClsHttp.h"
#include "zip/archive/WebFetcher.h"

namespace tessaro {

class HttpWebFetcher : public WebFetcher {
public:
    bool fetchToMemory(const char* urlUtf8, DataBuffer& body, ProgressMonitor* monitor,
                       LogBase& log) override {
        ClsHttp http;
        return http.quickGetToMemory(urlUtf8, body, monitor, log);
    }
};

} // namespace tessaro
