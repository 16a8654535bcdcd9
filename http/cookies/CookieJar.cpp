/*
 * Collects the cookies loaded for a request and joins those that apply into one header value.
 * LoadCookieJar fills the jar through addCookie, then getCookieHeaderValue filters the cookies
 * into a flat list of pairs, sorts it and writes it out. The jar itself stays unchanged by this.
 */
#include "http/cookies/CookieJar.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "http/cookies/Cookie.h"

#include <algorithm>
#include <vector>

namespace tessaro {

CookieJar::CookieJar() {
    // Set before anything is appended: the array frees the cookies, so the destructor needs no
    // code of its own.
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
    // Every pair that applies goes, same names included: the server tells
    // them apart by their order, longer paths first, then older first.
    struct Entry {
        // Borrowed from the jar, valid only while it holds the cookie.
        const Cookie* cookie;
        int32_t pair;
        int32_t pathLength;
    };
    std::vector<Entry> entries;
    for (int32_t i = 0; i < m_cookies.getSize(); ++i) {
        const Cookie* c = cookieAt(i);
        if (c == nullptr || !c->matches(host, path)) continue;
        if (c->secure() && !tls) continue;
        // An empty path counts as "/", length 1, so it sorts with the root cookies.
        const int32_t length = c->path().getSize() > 0 ? c->path().getSize() : 1;
        for (int32_t j = 0; j < c->numPairs(); ++j)
            entries.push_back({c, j, length});
    }
    // Stable, so pairs equal in both keys, such as those of one cookie, keep load order; an
    // unknown creation time of 0 sorts as oldest.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.pathLength != b.pathLength) return a.pathLength > b.pathLength;
        return a.cookie->created() < b.cookie->created();
    });
    StringBuffer name, value;
    bool full = false;
    for (const Entry& e : entries) {
        e.cookie->getNameAt(e.pair, name);
        e.cookie->getValueAt(e.pair, value);
        // The value goes out as the server gave it: quoting it would
        // change what the server reads.
        const int32_t room = kMaxFieldSize - out.getSize() - (out.getSize() > 0 ? 2 : 0);
        // The 1 is for "=". With 8000 bytes written, room is 8190 - 8000 - 2 = 188, so a 7-byte
        // name fits with a value of up to 180.
        if (name.getSize() + 1 + value.getSize() > room) {
            full = true;
            // Goes on instead of stopping, as a shorter pair further down may still fit.
            continue;
        }
        if (out.getSize() > 0) out.append("; ");
        out.appendSb(name);
        out.appendChar('=');
        out.appendSb(value);
    }
    value.blankAndClear();
    if (full) log.LogInfo("Cookie field full; further cookies left out.");
}

} // namespace tessaro
