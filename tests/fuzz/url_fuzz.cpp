// libFuzzer target for the lenient URL parser, absolute URLs and path
// normalisation. Build and run with
//   tools/fuzz.sh url 60
// The input is split at its first NUL into a base and a target. Checked:
// no crash; a URL read gives a port of 1-65535, a host without the
// characters that end or split an authority, a path, and no '#' in path or
// query; a refused one names no host; a normalised text has no "/./" left.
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
    if (TessaroUrl::parseUrl(base.c_str(), host, port, login, password, path, query, fragment)) {
        // The host never holds what ends or splits an authority, and the
        // port is one a socket can name.
        if (std::strpbrk(host.getString(), ":%&?= @#/\\[") != nullptr) abort();
        if (port < 1 || port > 65535) abort();
        if (path.getSize() == 0 || path.containsChar('#') || query.containsChar('#')) abort();
    } else if (host.getSize() != 0) {
        // A refused URL names no host to dial.
        abort();
    }

    StringBuffer out;
    if (!TessaroUrl::makeAbsoluteUrl(base.c_str(), target.c_str(), out)) abort();
    StringBuffer norm(path);
    TessaroUrl::normalizeUrlPath(norm);
    if (norm.contains("/./")) abort();
    return 0;
}
