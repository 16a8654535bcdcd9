#include "http/cookies/CookieJar.h"

#include "core/containers/HashMap.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "http/cookies/Cookie.h"

namespace tessaro {

CookieJar::CookieJar() {
    m_cookies.setOwnsItems(true);
}

CookieJar::~CookieJar() = default;

void CookieJar::addCookie(Cookie* cookie) {
    if (cookie != nullptr) m_cookies.appendPtr(cookie);
}

Cookie* CookieJar::cookieAt(int32_t i) const {
    return static_cast<Cookie*>(m_cookies.elementAt(i));
}

void CookieJar::getCookieHeaderValue(const char* host, const char* path, bool tls,
                                     StringBuffer& out, LogBase& log) const {
    out.clear();
    HashMap emitted(400);
    StringBuffer name, value;
    bool full = false;
    for (int32_t i = 0; i < m_cookies.getSize(); ++i) {
        const Cookie* c = cookieAt(i);
        if (c == nullptr || !c->matches(host, path)) continue;
        if (c->secure() && !tls) continue;
        for (int32_t j = 0; j < c->numPairs(); ++j) {
            c->getNameAt(j, name);
            if (emitted.containsKey(name.getString())) continue;
            c->getValueAt(j, value);
            // The value goes out as the server gave it: quoting it would
            // change what the server reads.
            const int32_t room = kMaxFieldSize - out.getSize() - (out.getSize() > 0 ? 2 : 0);
            if (name.getSize() + 1 + value.getSize() > room) {
                full = true;
                continue;
            }
            emitted.insertKey(name.getString());
            if (out.getSize() > 0) out.append("; ");
            out.appendSb(name);
            out.appendChar('=');
            out.appendSb(value);
        }
    }
    value.blankAndClear();
    if (full) log.LogInfo("Cookie field full; further cookies left out.");
}

} // namespace tessaro
