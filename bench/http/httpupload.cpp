// A large multipart/form-data upload of one file to nginx, ours (streamed
// from the file) against curl -F to the same nginx in the same run
// (alternately, the side going first changing each round, the best of three
// each). Prints our time / curl's time (aim: at most 1.0) and our peak
// resident memory (aim: under 64 MiB, the file is never held in memory).
// Usage: bench_httpupload [MiB]   (default 1024)
#include "bench/Ratio.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/request/ClsHttpRequest.h"
#include "tests/peers/HttpPeers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>

using namespace tessaro;

namespace {

using bench::seconds;

double peakRssMiB() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    // A second server without the body limit: it reads and drops what comes.
    const int port = testpeer::freeLoopbackPort();
    testpeer::NginxServer nginx(" server {\n  listen 127.0.0.1:" + std::to_string(port) +
                                ";\n  client_max_body_size 0;\n  location / { return 200 "
                                "\"stored\\n\"; }\n }\n");
    const std::string file = nginx.dir + "/upload.bin";
    if (std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + file).c_str()) != 0 ||
        !nginx.start() || !testpeer::waitForPort(port))
        return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";

    ClsHttp http;
    XString domain;
    domain.setFromUtf8("127.0.0.1");
    double ours = 1e9, theirs = 1e9;
    // One upload of ours; false when it failed or was cut short.
    auto oursOnce = [&]() {
        ClsHttpRequest request;
        request.setPath("/upload");
        request.request().setPostVerb();
        request.request().postType = HttpRequest::kMultipart;
        request.request().params.addParam("title", "benchmark", true);
        request.request().params.addStreamedFile("file", file.c_str(), nullptr);
        static_cast<void>(http.log().clear());
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<ClsHttpResponse> response(
            http.SynchronousRequest(domain, port, false, request, nullptr));
        const double t = seconds(t0);
        StringBuffer log;
        http.log().getText(log);
        if (!response || response->result().header.statusCode() != 200) {
            std::fprintf(stderr, "upload failed\n%s\n", log.getString());
            return false;
        }
        // The whole body went out (not cut short by an early answer).
        if (!log.contains("actualContentLength")) {
            std::fprintf(stderr, "upload ended early\n%s\n", log.getString());
            return false;
        }
        ours = std::min(ours, t);
        return true;
    };
    auto curlOnce = [&]() {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string cmd = "curl -s -S --fail -o /dev/null -w '%{size_upload}' -F "
                                "title=benchmark -F 'file=@" +
                                file + "' " + url;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return false;
        char sent[64] = {0};
        const size_t n = std::fread(sent, 1, sizeof sent - 1, p);
        if (::pclose(p) != 0 || n == 0 ||
            std::strtod(sent, nullptr) < static_cast<double>(mib) * 1048576.0)
            return false;
        theirs = std::min(theirs, seconds(t0));
        return true;
    };
    // The side that goes first alternates from round to round.
    for (int round = 0; round < 3; ++round) {
        const bool ok = round % 2 == 0 ? oursOnce() && curlOnce() : curlOnce() && oursOnce();
        if (!ok) return 1;
    }
    const double m = static_cast<double>(mib);
    std::printf("multipart upload: ours %.0f MiB/s curl -F %.0f MiB/s (the same file in the page "
                "cache; the side going first alternates)\n",
                m / ours, m / theirs);
    const std::string what = std::to_string(mib) + " MiB multipart upload to nginx";
    bench::printRatio(what.c_str(), "curl -F", ours, theirs, 1.0);
    std::printf("peak RSS: %.1f MiB (aim < 64 MiB)\n", peakRssMiB());
    std::remove(file.c_str());
    return 0;
}
