#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;

// The URL operations of the HTTP client. The parser is lenient on purpose:
// it accepts back-slashes, URLs without a scheme and file URLs with drive
// letters, and never rejects a text.
class TessaroUrl {
public:
    // Clears every output, sets port 80 (443 for https), then fills them.
    // False only for a null text.
    static bool parseUrl(const char* url, StringBuffer& host, int32_t& port, StringBuffer& login,
                         StringBuffer& password, StringBuffer& path, StringBuffer& query,
                         StringBuffer& fragment);
    static bool getUrlHost(const char* url, StringBuffer& host);
    // "scheme://host:port", lower-case, the port always written: two URLs
    // with the same origin reach the same server the same way.
    static void getOrigin(const char* url, StringBuffer& out);
    // The absolute URL of a target (trimmed) given relative to a base,
    // with its path normalised. Always true.
    static bool makeAbsoluteUrl(const char* base, const char* target, StringBuffer& out);
    static void joinUrlPath(const char* basePath, const char* relPath, StringBuffer& out);
    // "/./" to "/", and "/x/../" segments removed (at most 100 rounds; any
    // "/../" left after that becomes "/").
    static void normalizeUrlPath(StringBuffer& text);
};

} // namespace tessaro
