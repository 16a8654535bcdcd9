#include "http/cookies/CookieMgr.h"

#include "core/containers/ExtPtrArray.h"
#include "core/containers/HashMap.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"
#include "http/cache/ExclusiveFile.h"
#include "http/cookies/Cookie.h"
#include "http/cookies/CookieJar.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace tessaro {

namespace {

// Second-level words of free blog and hosting services under "com" and
// "net": their subdomains belong to different people, so a three-label
// host there keeps all three labels as its base domain.
const char* const kHostingWords[] = {"blogspot",    "wordpress", "tumblr",
                                     "livejournal", "typepad",   "weebly",
                                     "wixsite",     "herokuapp", "azurewebsites"};

const char* const kGenericTlds[] = {"com",  "org",  "edu",  "net",  "mil",   "biz",
                                    "info", "coop", "name", "aero", "museum"};

bool inList(const std::string& s, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s == list[i]) return true;
    return false;
}

bool isMemoryMode(const char* dir, HashMap* map) {
    if (map == nullptr) return false;
    return dir == nullptr || *dir == '\0' || strcasecmp(dir, "memory") == 0;
}

// A pair name as an XML tag: trimmed, blanks as "_"; empty when the result
// is no plain XML name (such names are stored escaped).
std::string tagForName(const char* name) {
    StringBuffer n(name);
    n.trimWhitespace();
    n.replaceChar(' ', '_');
    const char* s = n.getString();
    if (*s == '\0') return std::string();
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!letter(s[0])) return std::string();
    for (const char* p = s; *p; ++p)
        if (!letter(*p) && !(*p >= '0' && *p <= '9') && *p != '-' && *p != '.')
            return std::string();
    return s;
}

// Bytes that would break the XML document or a request header.
bool storable(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        if (*p < 0x20 || *p == 0x7F) return false;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        // Well-formed UTF-8 only: the document is declared UTF-8.
        int more = (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0 || *p == 0xC0 || *p == 0xC1 || *p > 0xF4) return false;
        ++p;
        for (; more > 0; --more, ++p)
            if ((*p & 0xC0) != 0x80) return false;
    }
    return true;
}

std::string hexOf(const std::string& s) {
    StringBuffer out;
    out.appendHexBytes(s.data(), static_cast<int32_t>(s.size()));
    return out.getString();
}

std::string unhex(const char* s) {
    DataBuffer bytes;
    // A damaged name in the jar file reads as empty, not as half a name.
    if (!hexDecodeAppend(s, static_cast<int32_t>(std::strlen(s)), bytes)) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
}

// One cookie document in memory. Pair children carry "expire" (empty for
// a session cookie) and "secure" attributes of their own, because one
// element collects every cookie of a domain and path and the element's
// own attributes are shared by all of them.
struct StoredPair {
    std::string name;
    std::string value;
    bool hasExpire = false;
    std::string expire;
    // "yes" or "no" when the pair carries its own flag, else empty.
    std::string secure;
};

struct StoredCookie {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<StoredPair> pairs;

    const std::string* attr(const char* name) const {
        for (const auto& a : attrs)
            if (a.first == name) return &a.second;
        return nullptr;
    }
    // Replaced attributes move to the end.
    void setAttr(const char* name, const std::string& value) {
        for (size_t i = 0; i < attrs.size(); ++i) {
            if (attrs[i].first == name) {
                attrs.erase(attrs.begin() + static_cast<long>(i));
                break;
            }
        }
        attrs.emplace_back(name, value);
    }
};

struct CookieDoc {
    std::string rootTag = "cookies";
    std::vector<StoredCookie> cookies;

    bool parse(const char* text, LogBase& log) {
        TreeNode* root = TreeNode::parseXmlText(text, &log, true);
        if (root == nullptr) return false;
        rootTag = root->getTag();
        StringBuffer name, value;
        for (int32_t i = 0; i < root->getNumChildren(); ++i) {
            TreeNode* e = root->getChildAt(i);
            if (e == nullptr) continue;
            StoredCookie c;
            c.tag = e->getTag();
            for (int32_t a = 0; a < e->getNumAttributes(); ++a) {
                e->getAttributeName(a, name);
                e->getAttributeValueAt(a, value);
                c.attrs.emplace_back(name.getString(), value.getString());
            }
            for (int32_t k = 0; k < e->getNumChildren(); ++k) {
                TreeNode* p = e->getChildAt(k);
                if (p == nullptr) continue;
                StoredPair sp;
                sp.name = p->getTag();
                if (sp.name == "_" && p->getAttributeValue("hex", value))
                    sp.name = unhex(value.getString());
                sp.value = p->getContentPtr();
                sp.hasExpire = p->getAttributeValue("expire", value);
                sp.expire = value.getString();
                if (!sp.hasExpire) sp.expire.clear();
                if (p->getAttributeValue("secure", value)) sp.secure = value.getString();
                c.pairs.push_back(std::move(sp));
            }
            cookies.push_back(std::move(c));
        }
        root->deleteTree();
        return true;
    }

    bool emit(StringBuffer& out) const {
        TreeNode* root = TreeNode::createRoot(rootTag.c_str());
        if (root == nullptr) return false;
        root->setDeclEncoding("utf-8");
        for (const StoredCookie& c : cookies) {
            TreeNode* e = TreeNode::createChild(root, c.tag.c_str());
            if (e == nullptr) continue;
            for (const auto& a : c.attrs)
                e->addAttribute(a.first.c_str(), a.second.c_str());
            for (const StoredPair& p : c.pairs) {
                const std::string tag = tagForName(p.name.c_str());
                TreeNode* child = TreeNode::createChild(e, tag.empty() ? "_" : tag.c_str());
                if (child == nullptr) continue;
                if (tag.empty()) child->addAttribute("hex", hexOf(p.name).c_str());
                if (p.hasExpire) child->addAttribute("expire", p.expire.c_str());
                if (!p.secure.empty()) child->addAttribute("secure", p.secure.c_str());
                child->setContent(p.value.c_str());
            }
        }
        out.clear();
        const bool ok = root->emitXml(out, 0, 0, false);
        root->deleteTree();
        return ok;
    }
};

// The stored pair's expiry is over (the pair's own attribute when it has
// one, else the element's "expire").
bool pairExpired(const StoredCookie& c, const StoredPair& p, double now) {
    const std::string* text = p.hasExpire ? &p.expire : c.attr("expire");
    if (text == nullptr || text->empty()) return false;
    const double end = parseCookieDate(text->c_str());
    return end != 0 && end <= now;
}

// Files written before host-only cookies were kept apart hold a cookie set
// without Domain under its base domain (".x.test"), in an element with no
// hostOnly attribute. When that host sets or ends a cookie of the same
// name and path, the old pair goes: it would otherwise be sent beside, or
// in place of, the new one, and outlive a logout.
void dropLegacyPairs(CookieDoc& doc, const Cookie& cookie) {
    const std::string host = cookie.domain().getString();
    std::string path = cookie.path().getString();
    if (path.empty()) path = "/";
    StringBuffer name;
    for (size_t i = doc.cookies.size(); i-- > 0;) {
        StoredCookie& c = doc.cookies[i];
        const std::string* key = c.attr("key");
        if (c.tag != "cookie" || key == nullptr || c.attr("hostOnly") != nullptr) continue;
        const size_t comma = key->find(',');
        if (comma == std::string::npos || comma < 2 || (*key)[0] != '.') continue;
        std::string oldPath = key->substr(comma + 1);
        if (oldPath.empty()) oldPath = "/";
        if (oldPath != path) continue;
        const std::string domain = key->substr(1, comma - 1);
        const bool covers = host == domain || (host.size() > domain.size() &&
                                               host.compare(host.size() - domain.size(),
                                                            domain.size(), domain) == 0 &&
                                               host[host.size() - domain.size() - 1] == '.');
        if (!covers) continue;
        for (int32_t n = 0; n < cookie.numPairs(); ++n) {
            cookie.getNameAt(n, name);
            auto& pairs = c.pairs;
            for (size_t k = pairs.size(); k-- > 0;)
                if (pairs[k].name == name.getString())
                    pairs.erase(pairs.begin() + static_cast<long>(k));
        }
        if (c.pairs.empty()) doc.cookies.erase(doc.cookies.begin() + static_cast<long>(i));
    }
}

bool loadDocText(const char* cookieDir, HashMap* map, const char* host, bool forSave,
                 StringBuffer& keyOrPath, StringBuffer& text, LogBase& log) {
    StringBuffer base;
    getBaseDomain(host, base);
    text.clear();
    if (isMemoryMode(cookieDir, map)) {
        if (!cookieFileName(base.getString(), keyOrPath)) {
            log.LogError(forSave ? "Failed to get cookie hashkey."
                                 : "Failed to get cookie filename.");
            log.LogData("BaseDomain", base.getString());
            return false;
        }
        log.LogData("HashKey", keyOrPath.getString());
        auto* stored = static_cast<StringBuffer*>(map->hashLookupSb(keyOrPath));
        if (stored != nullptr) text.setSb(*stored);
        return true;
    }
    if (!cookieFilePath(cookieDir, base.getString(), keyOrPath)) {
        log.LogError("Failed to get cookie filename.");
        log.LogData(forSave ? "CookieDomain" : "BaseDomain", base.getString());
        return false;
    }
    if (!fileExistsUtf8(keyOrPath.getString(), nullptr)) return true;
    DataBuffer bytes;
    if (getFileSize32(keyOrPath.getString(), nullptr, nullptr) >
            static_cast<uint32_t>(CookieMgr::kMaxDocumentSize) ||
        !bytes.loadFile(keyOrPath.getString(), &log)) {
        log.LogError("Failed to load cookie jar XML.");
        log.LogData("CookieFilename", keyOrPath.getString());
        return true;
    }
    text.appendN(reinterpret_cast<const char*>(bytes.getData()),
                 static_cast<int32_t>(bytes.getSize()));
    return true;
}

} // namespace

void getBaseDomain(const char* host, StringBuffer& out) {
    out.clear();
    StringBuffer h(host);
    h.trimWhitespace();
    for (char c : {':', '%', '&', '?', '=', ' '})
        h.chopAtChar(c);
    h.trimWhitespace();
    std::vector<std::string> labels;
    {
        std::string s = h.getString();
        size_t start = 0;
        for (;;) {
            const size_t dot = s.find('.', start);
            labels.push_back(
                s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    const size_t n = labels.size();
    if (!h.containsChar('.') || n < 2) {
        out.setSb(h);
        return;
    }
    const std::string& last = labels[n - 1];
    const std::string& second = labels[n - 2];
    const std::string third = n >= 3 ? labels[n - 3] : std::string();
    auto join2 = [&]() { return second + "." + last; };
    auto join3 = [&]() { return third + "." + second + "." + last; };
    std::string result;
    if (n == 2 || inList(last, kGenericTlds, std::size(kGenericTlds))) {
        result = join2();
        if (n == 3 && (last == "com" || last == "net") &&
            inList(second, kHostingWords, std::size(kHostingWords)))
            result = join3();
    } else if (last == "us") {
        if (second.size() == 2 || second == "dni" || second == "fed") {
            result = h.getString();
            if (result.rfind("www.", 0) == 0) result.erase(0, 4);
        } else {
            result = join2();
        }
    } else if (second == "co" || second == "com" || second == "edu" || second == "org" ||
               second == "net" || (second == "gov" && last.size() == 2 && !third.empty())) {
        result = join3();
    } else {
        result = join2();
    }
    out.append(result.c_str());
}

bool isPublicSuffixOf(const char* domain, const char* host) {
    auto labels = [](const char* s) {
        size_t n = 1;
        for (; *s; ++s)
            if (*s == '.') ++n;
        return n;
    };
    StringBuffer base;
    getBaseDomain(host, base);
    return labels(domain) < labels(base.getString());
}

bool cookieFileName(const char* domain, StringBuffer& out) {
    out.clear();
    StringBuffer d(domain);
    d.trimWhitespace();
    // ASCII letters only (a byte-wise shift would damage UTF-8 names).
    for (int32_t i = 0; i < d.getSize(); ++i) {
        char* c = d.pCharAt(i);
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
    }
    if (d.getSize() == 0) return false;
    if (d.beginsWith(".")) d.removeChunk(0, 1);
    if (d.getSize() == 0) return false;
    StringBuffer base;
    getBaseDomain(d.getString(), base);
    if (base.getSize() == 0) return false;
    // The name becomes a file name: no separators or parent references.
    base.replaceChar('.', '_');
    base.replaceChar('/', '_');
    base.replaceChar('\\', '_');
    out.appendSb(base);
    out.append(".xml");
    return true;
}

bool cookieFilePath(const char* dir, const char* domain, StringBuffer& out) {
    StringBuffer name;
    if (!cookieFileName(domain, name)) return false;
    out.append(dir);
    if (!out.endsWith("/") && !out.endsWith("\\")) out.appendChar('/');
    out.appendSb(name);
    return true;
}

bool CookieMgr::GetDomainCookiesXml(const char* cookieDir, HashMap* map, const char* host,
                                    StringBuffer& xmlText, LogBase& log) {
    LogContextExitor ctx(log, "GetDomainCookiesXml");
    log.LogData("CookieDir", cookieDir);
    log.LogData("Domain", host);
    StringBuffer where;
    if (!loadDocText(cookieDir, map, host, false, where, xmlText, log)) return false;
    if (xmlText.getSize() == 0) {
        log.LogError(isMemoryMode(cookieDir, map) ? "No cookies exist yet."
                                                  : "Cookie file does not exist.");
        if (!isMemoryMode(cookieDir, map)) log.LogData("CookieFilename", where.getString());
        return false;
    }
    return true;
}

CookieJar* CookieMgr::LoadCookieJar(const char* cookieDir, HashMap* map, const char* host,
                                    const char* path, LogBase& log) {
    LogContextExitor ctx(log, "LoadCookieJar");
    log.LogData("Path", path);
    StringBuffer text;
    if (!GetDomainCookiesXml(cookieDir, map, host, text, log)) return nullptr;
    CookieDoc doc;
    if (!doc.parse(text.getString(), log) || doc.cookies.empty()) {
        log.LogError("Cookie XML is empty");
        return nullptr;
    }
    const double now = nowUtcOleDate();
    auto jar = std::make_unique<CookieJar>();
    for (const StoredCookie& c : doc.cookies) {
        const std::string* key = c.attr("key");
        if (key == nullptr) continue;
        const size_t comma = key->find(',');
        if (comma == std::string::npos || comma == 0) continue;
        const std::string* secureAttr = c.attr("secure");
        const bool elementSecure = secureAttr && *secureAttr == "yes";
        // The pairs of one element, split by their own secure flag.
        for (const bool secure : {false, true}) {
            auto cookie = std::make_unique<Cookie>();
            cookie->setDomain(key->substr(0, comma).c_str());
            cookie->setPath(key->substr(comma + 1).c_str());
            if (const std::string* e = c.attr("expire")) cookie->setExpires(e->c_str());
            const std::string* v = c.attr("v");
            const int32_t version = v ? std::atoi(v->c_str()) : 0;
            if (version != 0) cookie->setVersion(version);
            cookie->setSecure(secure);
            const std::string* hostOnly = c.attr("hostOnly");
            cookie->setHostOnly(hostOnly != nullptr && *hostOnly == "yes");
            const std::string* discard = c.attr("discard");
            if (version == 1 && discard && *discard == "yes") cookie->setDiscard(true);
            for (const StoredPair& p : c.pairs) {
                const bool pairSecure = p.secure.empty() ? elementSecure : p.secure == "yes";
                // A document edited by hand may hold what no server could set.
                if (pairSecure == secure && !pairExpired(c, p, now) && storable(p.name.c_str()) &&
                    storable(p.value.c_str()) && p.name.find('\0') == std::string::npos)
                    cookie->addNameValue(p.name.c_str(), p.value.c_str());
            }
            if (cookie->numPairs() > 0) jar->addCookie(cookie.release());
        }
    }
    if (jar->numCookies() == 0) return nullptr;
    return jar.release();
}

bool CookieMgr::SaveCookie(const char* cookieDir, HashMap* map, const char* requestHost,
                           const Cookie& cookie, LogBase& log, ProgressMonitor* monitor) {
    StringBuffer host(requestHost);
    host.chopAtChar(':');
    if (monitor != nullptr) cookie.fireSavingCookie(cookieDir, monitor);
    LogContextExitor ctx(log, "SaveCookie");
    log.LogData("CookieDir", cookieDir);
    log.LogData("Domain", host.getString());

    StringBuffer name, value;
    for (int32_t i = 0; i < cookie.numPairs(); ++i) {
        cookie.getNameAt(i, name);
        cookie.getValueAt(i, value);
        if (!storable(name.getString()) || !storable(value.getString()) ||
            !storable(cookie.domain().getString()) || !storable(cookie.path().getString()) ||
            !storable(cookie.expires().getString())) {
            log.LogError("Cookie holds control characters or bad UTF-8; not stored.");
            return false;
        }
    }

    StringBuffer where, text;
    if (!loadDocText(cookieDir, map, host.getString(), true, where, text, log)) return false;
    CookieDoc doc;
    if (text.getSize() > 0 && !doc.parse(text.getString(), log)) {
        doc = CookieDoc();
        doc.rootTag = "unnamed";
    }

    if (cookie.hostOnly()) dropLegacyPairs(doc, cookie);

    std::string key = cookie.domain().getString();
    key += ",";
    key += cookie.path().getString();
    StoredCookie* element = nullptr;
    for (StoredCookie& c : doc.cookies) {
        const std::string* k = c.attr("key");
        if (c.tag == "cookie" && k != nullptr && *k == key) {
            element = &c;
            break;
        }
    }

    const double now = nowUtcOleDate();
    if (cookie.isExpired(now)) {
        // The server ends the cookie: its pairs leave the document.
        if (element != nullptr) {
            for (int32_t i = 0; i < cookie.numPairs(); ++i) {
                cookie.getNameAt(i, name);
                auto& pairs = element->pairs;
                for (size_t k = 0; k < pairs.size(); ++k) {
                    if (pairs[k].name == name.getString()) {
                        pairs.erase(pairs.begin() + static_cast<long>(k));
                        break;
                    }
                }
            }
            if (element->pairs.empty())
                doc.cookies.erase(doc.cookies.begin() + (element - doc.cookies.data()));
        }
        log.LogInfo("Cookie expired; removed.");
    } else {
        if (element == nullptr) {
            doc.cookies.emplace_back();
            element = &doc.cookies.back();
            element->tag = "cookie";
            element->attrs.emplace_back("key", key);
        }
        element->setAttr("v", std::to_string(cookie.version()));
        if (cookie.expires().getSize() > 0)
            element->setAttr("expire", cookie.expires().getString());
        if (cookie.maxAge() != 0) element->setAttr("maxAge", std::to_string(cookie.maxAge()));
        if (cookie.secure()) element->setAttr("secure", "yes");
        if (cookie.discard()) element->setAttr("discard", "yes");
        if (cookie.hostOnly())
            element->setAttr("hostOnly", "yes");
        else if (element->attr("hostOnly") == nullptr && element->pairs.empty())
            element->setAttr("hostOnly", "no"); // a Domain cookie, not an older file's
        const double end = cookie.expiryUtc(now);
        StringBuffer endText;
        if (end != 0) formatHttpDate(end, endText);
        for (int32_t i = 0; i < cookie.numPairs(); ++i) {
            cookie.getNameAt(i, name);
            cookie.getValueAt(i, value);
            StoredPair* target = nullptr;
            for (StoredPair& p : element->pairs)
                if (p.name == name.getString()) {
                    target = &p;
                    break;
                }
            if (target == nullptr) {
                element->pairs.emplace_back();
                target = &element->pairs.back();
                target->name = name.getString();
            }
            target->value = value.getString();
            target->hasExpire = true;
            target->expire = endText.getString();
            target->secure = cookie.secure() ? "yes" : "no";
        }
    }

    StringBuffer out;
    if (!doc.emit(out) || out.getSize() > kMaxDocumentSize) {
        log.LogError("Cookie document too large; not stored.");
        return false;
    }
    if (isMemoryMode(cookieDir, map)) {
        map->hashDelete(where);
        auto* stored = new StringBuffer(out);
        stored->shrinkToFit();
        map->hashInsertSb(where, stored);
        return true;
    }
    StringBuffer dir;
    // A folder that cannot be made fails the write below, which says so.
    (void)createDirForFile(where.getString(), dir, &log);
    // Cookie values are session secrets: the file is its owner's alone.
    if (!writeFileReplacing(where.getString(), nullptr, 0, out.getString(),
                            static_cast<uint64_t>(out.getSize()), true, log)) {
        log.LogError("Failed to save cookie jar XML");
        log.LogData("CookieFilename", where.getString());
        return false;
    }
    return true;
}

} // namespace tessaro
