// libFuzzer target for what builds and answers a prepared request: the query
// of a URL read into parameters, a request's XML form, and the bytes a server
// sends while a request body is still going out. Build and run with
//   tools/fuzz.sh httprequest 60
// The input is split at the first two NUL bytes into a URL, an XML text and
// an early answer. Checked: no crash or leak; the parameters of a URL encode
// to text without blanks, CR or LF; a generated request head holds no line
// break other than its CR LF line ends.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/request/ClsHttpRequest.h"
#include "http/request/HttpRequest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaro;

namespace {

std::string nextPiece(const std::string& in, size_t& at) {
    if (at > in.size()) return std::string();
    size_t end = in.find('\0', at);
    if (end == std::string::npos) end = in.size();
    std::string out = in.substr(at, end - at);
    at = end + 1;
    return out;
}

// Every CR is followed by LF and every LF follows a CR.
void checkLineEnds(const StringBuffer& head) {
    const char* s = head.getString();
    const int32_t n = head.getSize();
    for (int32_t i = 0; i < n; ++i) {
        if (s[i] == '\r' && (i + 1 >= n || s[i + 1] != '\n')) abort();
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) abort();
        if (s[i] == '\0') abort();
    }
    if (std::strstr(s, "\r\n\r\n") != nullptr) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 20000) return 0;
    const std::string in(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    const std::string url = nextPiece(in, at);
    const std::string xml = nextPiece(in, at);
    const std::string early = at <= in.size() ? in.substr(at) : std::string();
    LogNull log;

    HttpRequest fromUrl;
    fromUrl.setFromUrl(url.c_str(), true);
    StringBuffer form;
    fromUrl.params.encodeUrlForm(form, "utf-8");
    if (std::strpbrk(form.getString(), " \r\n") != nullptr) abort();
    fromUrl.params.encodeUrlForm(form, "windows-1252");
    fromUrl.params.joinParams(form, "shift_jis");
    StringBuffer pq;
    fromUrl.getPathWithQuery(pq);
    DataBuffer bytes;
    StringBuffer head;
    if (fromUrl.generateRequestText(bytes, head, nullptr, nullptr, nullptr, log))
        checkLineEnds(head);

    ClsHttpRequest fromXml;
    if (fromXml.loadFromXmlText(xml.c_str())) {
        HttpRequest& r = fromXml.request();
        // No file of the machine is read.
        for (int32_t i = 0; i < r.params.count(); ++i) {
            r.params.itemAt(i)->streamFromFile = false;
            r.params.itemAt(i)->filename.clear();
        }
        if (r.generateRequestText(bytes, head, nullptr, nullptr, nullptr, log)) checkLineEnds(head);
        if (r.generateRequestText(bytes, head, nullptr, "http://h", "NTLM abc", log))
            checkLineEnds(head);
    }

    HttpClient client;
    HttpControl control;
    HttpResult result;
    DataBuffer earlyBytes, body;
    earlyBytes.append(early.data(), static_cast<uint32_t>(early.size()));
    bool retry = false;
    // Failing is fine here; asking for a retry is not.
    (void)client.handleEarlyResponse(earlyBytes, body, control, result, log, nullptr, retry);
    if (retry) abort();
    return 0;
}
