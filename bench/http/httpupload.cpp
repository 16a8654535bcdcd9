// A large multipart/form-data upload of one file to nginx, ours (streamed
// from the file) against curl -F to the same nginx in the same run. Both
// sides are whole processes (this program runs itself again for ours),
// taking turns, the median of three. Prints our time / curl's time (aim: at
// most 1.0) and our peak resident memory (aim: under 64 MiB, the file is
// never held in memory).
// Usage: bench_httpupload [MiB]   (default 1024)
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/request/ClsHttpRequest.h"
#include "tests/peers/HttpPeers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace tessaro;

namespace {

// Our side as a process of its own: "--upload port file"; prints the
// process's peak memory in MiB.
int ourUpload(int port, const char* file) {
    ClsHttp http;
    XString domain;
    domain.setFromUtf8("127.0.0.1");
    ClsHttpRequest request;
    request.setPath("/upload");
    request.request().setPostVerb();
    request.request().postType = HttpRequest::kMultipart;
    request.request().params.addParam("title", "benchmark", true);
    request.request().params.addStreamedFile("file", file, nullptr);
    std::unique_ptr<ClsHttpResponse> response(
        http.SynchronousRequest(domain, port, false, request, nullptr));
    StringBuffer log;
    http.log().getText(log);
    if (!response || response->result().header.statusCode() != 200) {
        std::fprintf(stderr, "upload failed\n%s\n", log.getString());
        return 1;
    }
    // The whole body went out (not cut short by an early answer).
    if (!log.contains("actualContentLength")) {
        std::fprintf(stderr, "upload ended early\n%s\n", log.getString());
        return 1;
    }
    std::printf("%.1f\n", bench::peakMemoryMiB());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--upload") == 0)
        return ourUpload(std::atoi(argv[2]), argv[3]);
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

    double peak = 0;
    const std::string cmd = "curl -s -S --fail -o /dev/null -w '%{size_upload}' -F "
                            "title=benchmark -F 'file=@" +
                            file + "' " + url;
    const bench::Medians up = bench::alternate(
        {.run =
             [&] {
                 return bench::runReportingPeak(
                     bench::selfCommand({"--upload", std::to_string(port), file}), peak);
             }},
        {.run =
             [&] {
                 std::string sent;
                 return bench::commandOutput(cmd, sent) &&
                        std::strtod(sent.c_str(), nullptr) >= static_cast<double>(mib) * 1048576.0;
             }},
        {.runs = 3});
    if (!up.ok) return 1;
    const double ours = up.ours, theirs = up.peer;
    const double m = static_cast<double>(mib);
    std::printf("multipart upload: ours %.0f MiB/s curl -F %.0f MiB/s (the same file in the page "
                "cache; medians, whole processes)\n",
                m / ours, m / theirs);
    const std::string what = std::to_string(mib) + " MiB multipart upload to nginx";
    bench::printRatio(what.c_str(), "curl -F", ours, theirs, 1.0);
    std::printf("peak RSS: %.1f MiB (aim < 64 MiB)\n", peak);
    std::remove(file.c_str());
    return 0;
}
