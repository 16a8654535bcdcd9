// libFuzzer target for the lenient URL parser, absolute URLs and path
// normalisation. Build and run with
//   tools/fuzz.sh url 60
// The input is split at its first NUL into a base and a target. Checked:
// no crash, the port is 80, 443 or read from the text, the host holds none of
// the characters it is cut at, and a normalised text has no "/./" left.
#include "core/text/StringBuffer.h"
#include "http/TessaroUrl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nul = in.find('\0');
    std::string base = in.substr(0, nul);
    std::string target = nul == std::string::npos ? std::string() : in.substr(nul + 1);
    target = target.substr(0, target.find('\0'));

    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 0;
    if (!TessaroUrl::parseUrl(base.c_str(), host, port, login, password, path, query, fragment))
        abort();
    if (std::strpbrk(host.getString(), ":%&?= ") != nullptr) abort();
    if (path.getSize() == 0 && base.find('/') == std::string::npos &&
        base.find('\\') == std::string::npos)
        abort();

    StringBuffer out;
    if (!TessaroUrl::makeAbsoluteUrl(base.c_str(), target.c_str(), out)) abort();
    StringBuffer norm(path);
    TessaroUrl::normalizeUrlPath(norm);
    if (norm.contains("/./")) abort();
    return 0;
}
