// libFuzzer target for what a server says about cookies: Set-Cookie field
// values and the stored cookie documents read back. Build and run with
//   tools/fuzz.sh setcookie 60
// The input is split at its first NUL into field values (one a line, the
// Set-Cookie lines of one answer) and a document text. Checked: no crash or
// leak; a parsed cookie has a name and holds no ";" in its name or value
// (nothing after the first ";" is part of the cookie); the answer saved
// into an empty in-memory store and loaded again gives a header value
// without CR or LF; any document text loads or is refused cleanly.
#include "core/containers/HashMap.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/cookies/Cookie.h"
#include "http/cookies/CookieJar.h"
#include "http/cookies/CookieMgr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 40000) return 0;
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t nul = in.find('\0');
    const std::string field = in.substr(0, nul);
    const std::string doc = nul == std::string::npos ? std::string() : in.substr(nul + 1);
    LogNull log;

    Cookie c;
    c.parseSetCookieValue(field.c_str());
    if (c.domain().getSize() == 0) c.setDomain(".example.com");
    c.isExpired(nowUtcOleDate());
    StringBuffer pairName, pairValue;
    for (int32_t i = 0; i < c.numPairs(); ++i) {
        c.getNameAt(i, pairName);
        c.getValueAt(i, pairValue);
        if (pairName.getSize() == 0 || pairName.containsChar(';') || pairValue.containsChar(';'))
            std::abort();
    }
    // Each line of the field a cookie of one answer, stored in one update.
    std::vector<std::unique_ptr<Cookie>> lines;
    std::vector<const Cookie*> answer;
    for (size_t start = 0; start <= field.size() && lines.size() < 64;) {
        size_t nl = field.find('\n', start);
        if (nl == std::string::npos) nl = field.size();
        auto one = std::make_unique<Cookie>();
        one->parseSetCookieValue(field.substr(start, nl - start).c_str());
        one->setDomain(lines.size() % 2 ? "www.example.com" : ".example.com");
        one->setHostOnly(lines.size() % 2 != 0);
        answer.push_back(one.get());
        lines.push_back(std::move(one));
        start = nl + 1;
    }
    StringBuffer base;
    getBaseDomain(field.c_str(), base);
    StringBuffer name;
    // Whatever the outcome, the name must hold no '/'.
    (void)cookieFileName(field.c_str(), name);
    if (std::strchr(name.getString(), '/') != nullptr) std::abort();

    CookieMgr mgr;
    HashMap map(400);
    // A refused cookie leaves no jar; the loop copes.
    (void)mgr.SaveCookie("memory", &map, "www.example.com", c, log, nullptr);
    // Over TLS and not, by the input's length.
    (void)mgr.SaveCookies("memory", &map, "www.example.com", answer, field.size() % 2 == 0, log,
                          nullptr);
    for (const char* host : {"www.example.com", "example.com"}) {
        std::unique_ptr<CookieJar> jar(mgr.LoadCookieJar("memory", &map, host, "/", true, log));
        if (!jar) continue;
        StringBuffer value;
        jar->getCookieHeaderValue(host, "/", true, value, log);
        if (std::strpbrk(value.getString(), "\r\n") != nullptr) std::abort();
    }

    // A document as the store would find it.
    HashMap other(400);
    other.hashInsertString("example_com.xml", doc.c_str());
    std::unique_ptr<CookieJar> jar(
        mgr.LoadCookieJar("memory", &other, "a.example.com", "/x", false, log));
    if (jar) {
        StringBuffer value;
        jar->getCookieHeaderValue("a.example.com", "/x", false, value, log);
    }
    // Merging into a damaged document: only crashes matter.
    (void)mgr.SaveCookie("memory", &other, "a.example.com", c, log, nullptr);
    return 0;
}
