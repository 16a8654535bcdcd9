#include "http/cookies/CookieMgr.h"

#include "core/containers/ExtPtrArray.h"
#include "core/containers/HashMap.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/TessaroHandle.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"
#include "http/cache/ExclusiveFile.h"
#include "http/cookies/Cookie.h"
#include "http/cookies/CookieJar.h"
#include "http/cookies/PublicSuffix.h"
#include "platform/clock.h"
#include "platform/dirs.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessaro {

namespace {

bool isMemoryMode(const char* dir, HashMap* map) {
    if (map == nullptr) return false;
    return dir == nullptr || *dir == '\0' || strcasecmp(dir, "memory") == 0;
}

// A pair name as an XML tag; empty when the name is no plain XML name
// (such names, blanks included, are stored escaped and read back exactly).
std::string tagForName(const char* name) {
    const char* s = name;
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

int64_t nowUnixMs() {
    return static_cast<int64_t>(
        (platform::getSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch) / 10000);
}

// One cookie document in memory. Pair children carry "expire" (empty for
// a session cookie) and "secure" attributes of their own, because one
// element collects every cookie of a domain and path and the element's
// own attributes are shared by all of them. "created" orders them for the
// store's bounds. The value is kept without one pair of enclosing quotes,
// as readers of older files expect, and "quoted" says whether the server
// sent them; a pair without it comes from an older file.
struct StoredPair {
    std::string name;
    std::string value;
    bool hasExpire = false;
    std::string expire;
    // "yes" or "no" when the pair carries its own flag, else empty.
    std::string secure;
    std::string quoted;
    // Milliseconds since 1970; 0 when unknown (an older file's pair).
    int64_t created = 0;
    bool gone = false;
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

// The value a stored pair goes out with; false when an older file's value
// cannot be sent as that build sent it without splitting into two pairs.
bool wireValue(const StoredPair& p, std::string& out) {
    if (p.quoted == "yes") {
        out = "\"" + p.value + "\"";
        return true;
    }
    out = p.value;
    if (!p.quoted.empty()) return true;
    // Older builds kept the value without its quotes and quoted it again
    // when it held a blank or ";".
    const bool quote = p.value.find_first_of(" ;") != std::string::npos;
    if (!quote) return true;
    if (p.value.find('"') != std::string::npos) return p.value.find(';') == std::string::npos;
    out = "\"" + p.value + "\"";
    return true;
}

void setStoredValue(StoredPair& p, const char* raw) {
    const size_t n = std::strlen(raw);
    if (n >= 2 && raw[0] == '"' && raw[n - 1] == '"') {
        p.value.assign(raw + 1, n - 2);
        p.quoted = "yes";
    } else {
        p.value = raw;
        p.quoted = "no";
    }
}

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
                if (p->getAttributeValue("quoted", value)) sp.quoted = value.getString();
                if (p->getAttributeValue("created", value))
                    sp.created = std::strtoll(value.getString(), nullptr, 10);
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
                if (p.gone) continue;
                const std::string tag = tagForName(p.name.c_str());
                TreeNode* child = TreeNode::createChild(e, tag.empty() ? "_" : tag.c_str());
                if (child == nullptr) continue;
                if (tag.empty()) child->addAttribute("hex", hexOf(p.name).c_str());
                if (p.hasExpire) child->addAttribute("expire", p.expire.c_str());
                if (!p.secure.empty()) child->addAttribute("secure", p.secure.c_str());
                if (!p.quoted.empty()) child->addAttribute("quoted", p.quoted.c_str());
                if (p.created != 0)
                    child->addAttribute("created", std::to_string(p.created).c_str());
                child->setContent(p.value.c_str());
            }
        }
        out.clear();
        const bool ok = root->emitXml(out, 0, 0, false);
        root->deleteTree();
        return ok;
    }

    // Drops the pairs marked gone and the elements left empty.
    void compact() {
        for (StoredCookie& c : cookies)
            c.pairs.erase(std::remove_if(c.pairs.begin(), c.pairs.end(),
                                         [](const StoredPair& p) { return p.gone; }),
                          c.pairs.end());
        cookies.erase(std::remove_if(cookies.begin(), cookies.end(),
                                     [](const StoredCookie& c) {
                                         return c.tag == "cookie" && c.pairs.empty();
                                     }),
                      cookies.end());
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

// Where one cookie document lives: a file, or an entry of the options' map.
struct DocPlace {
    HashMap* map = nullptr; // memory mode
    std::string name;       // the map key or the file path
};

// The lower-case host without port and the other texts a host field may
// carry.
std::string cleanHost(const char* host) {
    StringBuffer h(host);
    h.trimWhitespace();
    for (char c : {':', '%', '&', '?', '=', ' '})
        h.chopAtChar(c);
    h.trimWhitespace();
    std::string s = h.getString();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// "example_com.xml" for "example.com": no separators or parent references.
std::string docNameOf(std::string base) {
    for (char& c : base)
        if (c == '.' || c == '/' || c == '\\') c = '_';
    return base + ".xml";
}

// The places a host's cookies may be found in: the document of its base
// domain first, then those an older build (or an older suffix list) chose
// for it: the host's own name and each parent domain of two labels or
// more. Empty when the host leaves no name.
std::vector<DocPlace> placesFor(const char* cookieDir, HashMap* map, const char* host) {
    std::vector<DocPlace> out;
    const std::string h = cleanHost(host);
    StringBuffer base;
    getBaseDomain(h.c_str(), base);
    if (base.getSize() == 0 || base.equals(".")) return out;
    std::vector<std::string> names = {docNameOf(base.getString())};
    if (!isIpAddressHost(h.c_str())) {
        for (size_t at = 0; at != std::string::npos;) {
            const std::string tail = h.substr(at);
            if (tail.find('.') == std::string::npos) break;
            const std::string n = docNameOf(tail);
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
            at = h.find('.', at);
            if (at != std::string::npos) ++at;
        }
    }
    const bool memory = isMemoryMode(cookieDir, map);
    for (const std::string& n : names) {
        DocPlace p;
        if (memory) {
            p.map = map;
            p.name = n;
        } else {
            p.name = cookieDir ? cookieDir : "";
            if (!p.name.empty() && p.name.back() != '/' && p.name.back() != '\\') p.name += '/';
            p.name += n;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The document's text; false when there is none (or it cannot be read,
// which is logged).
bool readDoc(const DocPlace& place, StringBuffer& text, LogBase& log) {
    text.clear();
    if (place.map != nullptr) {
        auto* stored = static_cast<StringBuffer*>(place.map->hashLookupObject(place.name.c_str()));
        if (stored == nullptr) return false;
        text.setSb(*stored);
        return true;
    }
    const char* path = place.name.c_str();
    if (!fileExistsUtf8(path, nullptr)) return false;
    DataBuffer bytes;
    if (getFileSize32(path, nullptr, nullptr) >
            static_cast<uint32_t>(CookieMgr::kMaxDocumentSize) ||
        !bytes.loadFile(path, &log)) {
        log.LogError("Failed to load cookie jar XML.");
        log.LogData("CookieFilename", path);
        return false;
    }
    text.appendN(reinterpret_cast<const char*>(bytes.getData()),
                 static_cast<int32_t>(bytes.getSize()));
    return true;
}

bool writeDoc(const DocPlace& place, const CookieDoc& doc, LogBase& log) {
    StringBuffer out;
    if (!doc.emit(out) || out.getSize() > CookieMgr::kMaxDocumentSize) {
        log.LogError("Cookie document too large; not stored.");
        return false;
    }
    if (place.map != nullptr) {
        auto* stored = new StringBuffer(out);
        stored->shrinkToFit();
        place.map->hashInsertObject(place.name.c_str(), stored);
        return true;
    }
    // Cookie values are session secrets: the file is its owner's alone.
    if (!writeFileReplacing(place.name.c_str(), nullptr, 0, out.getString(),
                            static_cast<uint64_t>(out.getSize()), true, log)) {
        log.LogError("Failed to save cookie jar XML");
        log.LogData("CookieFilename", place.name.c_str());
        return false;
    }
    return true;
}

// Runs update on the document at place while no other process can change
// it, and stores the result when update says it changed: so a save merges
// with what another process wrote meanwhile and loses none of it. A file
// is locked for the whole read, update and replace; a missing one is made
// first when create is set (else nothing is done). An unreadable document
// is replaced by a fresh one.
template <typename Update>
bool updateDoc(const DocPlace& place, bool create, LogBase& log, Update update) {
    TessaroHandle turn;
    if (place.map == nullptr) {
        const char* path = place.name.c_str();
        if (!fileExistsUtf8(path, nullptr)) {
            if (!create) return true;
            StringBuffer dir;
            // A folder that cannot be made fails the open below, which says so.
            (void)createDirForFile(path, dir, &log);
            // Made only where nothing is, a dangling link included: the
            // lock below then opens no file outside the folder. Another
            // process making it first is as good.
            TessaroHandle made;
            made.adoptHandle(platform::createFile(
                path, platform::kGenericRead | platform::kGenericWrite,
                platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
                platform::kCreateNew, platform::kFileFlagOwnerOnly));
        }
        turn.adoptHandle(platform::lockFileExclusive(path, CookieMgr::kLockWaitMs));
        if (!turn.isOpen()) {
            log.LogError(platform::getLastError() == platform::kErrorTimeout
                             ? "Timed out waiting for another process to save cookies."
                             : "Failed to open the cookie file.");
            log.LogData("CookieFilename", path);
            return false;
        }
    }
    StringBuffer text;
    const bool had = readDoc(place, text, log);
    if (!had && place.map != nullptr && !create) return true;
    CookieDoc doc;
    if (text.getSize() > 0 && !doc.parse(text.getString(), log)) {
        doc = CookieDoc();
        doc.rootTag = "unnamed";
    }
    // A file made just now is written whatever update says.
    const bool changed = update(doc);
    if (!changed && (had && text.getSize() > 0)) return true;
    text.blankAndClear();
    return writeDoc(place, doc, log);
}

// Leaves at most limit live pairs in the document: expired ones go first,
// then the oldest (pairs of older files, which carry no time, before all).
void boundDoc(CookieDoc& doc, size_t limit, double now) {
    struct Entry {
        int64_t created;
        StoredPair* pair;
    };
    std::vector<Entry> live;
    for (StoredCookie& c : doc.cookies) {
        for (StoredPair& p : c.pairs) {
            if (p.gone) continue;
            if (pairExpired(c, p, now))
                p.gone = true;
            else
                live.push_back({p.created, &p});
        }
    }
    if (live.size() > limit) {
        std::stable_sort(live.begin(), live.end(),
                         [](const Entry& a, const Entry& b) { return a.created < b.created; });
        for (size_t i = 0; i < live.size() - limit; ++i)
            live[i].pair->gone = true;
    }
    doc.compact();
}

// Merges received cookies into one document. Indexes find the element of
// a domain and path and the pair of a name in it at once, so an answer
// setting thousands of cookies is merged in one pass.
class DocMerger {
public:
    DocMerger(CookieDoc& doc, double now, int64_t stamp) : m_doc(doc), m_now(now), m_stamp(stamp) {
        for (size_t i = 0; i < doc.cookies.size(); ++i) {
            StoredCookie& c = doc.cookies[i];
            const std::string* key = c.attr("key");
            if (c.tag != "cookie" || key == nullptr) continue;
            if (m_elements.emplace(*key, i).second) {
                for (size_t k = 0; k < c.pairs.size(); ++k)
                    m_pairs.emplace(pairKey(*key, c.pairs[k].name), k);
            }
            if (c.attr("hostOnly") == nullptr) m_legacy.push_back(i);
        }
    }

    void merge(const Cookie& cookie) {
        if (cookie.hostOnly()) dropLegacyPairs(cookie);
        std::string key = cookie.domain().getString();
        key += ",";
        key += cookie.path().getString();
        auto found = m_elements.find(key);
        StringBuffer name, value;
        if (cookie.isExpired(m_now)) {
            // The server ends the cookie: its pairs leave the document.
            if (found == m_elements.end()) return;
            for (int32_t i = 0; i < cookie.numPairs(); ++i) {
                cookie.getNameAt(i, name);
                if (StoredPair* p = pairOf(found->second, key, name.getString())) p->gone = true;
            }
            return;
        }
        if (found == m_elements.end()) {
            found = m_elements.emplace(key, m_doc.cookies.size()).first;
            m_doc.cookies.emplace_back();
            m_doc.cookies.back().tag = "cookie";
            m_doc.cookies.back().attrs.emplace_back("key", key);
        }
        const size_t at = found->second;
        StoredCookie& element = m_doc.cookies[at];
        element.setAttr("v", std::to_string(cookie.version()));
        if (cookie.expires().getSize() > 0) element.setAttr("expire", cookie.expires().getString());
        if (cookie.maxAge() != 0) element.setAttr("maxAge", std::to_string(cookie.maxAge()));
        if (cookie.secure()) element.setAttr("secure", "yes");
        if (cookie.discard()) element.setAttr("discard", "yes");
        if (cookie.hostOnly())
            element.setAttr("hostOnly", "yes");
        else if (element.attr("hostOnly") == nullptr && element.pairs.empty())
            element.setAttr("hostOnly", "no"); // a Domain cookie, not an older file's
        const double end = cookie.expiryUtc(m_now);
        StringBuffer endText;
        if (end != 0) formatHttpDate(end, endText);
        for (int32_t i = 0; i < cookie.numPairs(); ++i) {
            cookie.getNameAt(i, name);
            cookie.getValueAt(i, value);
            StoredPair* target = pairOf(at, key, name.getString());
            if (target == nullptr) {
                m_pairs[pairKey(key, name.getString())] = element.pairs.size();
                element.pairs.emplace_back();
                target = &element.pairs.back();
                target->name = name.getString();
            }
            // A cookie set again keeps its place in the order of age.
            if (target->created == 0) target->created = m_stamp;
            setStoredValue(*target, value.getString());
            target->hasExpire = true;
            target->expire = endText.getString();
            target->secure = cookie.secure() ? "yes" : "no";
        }
        value.blankAndClear();
    }

private:
    static std::string pairKey(const std::string& key, const std::string& name) {
        return key + '\n' + name;
    }

    StoredPair* pairOf(size_t element, const std::string& key, const char* name) {
        auto it = m_pairs.find(pairKey(key, name));
        if (it == m_pairs.end()) return nullptr;
        StoredPair& p = m_doc.cookies[element].pairs[it->second];
        if (p.gone) {
            // Ended earlier in this answer: set again, it is a new cookie.
            p = StoredPair();
            p.name = name;
        }
        return &p;
    }

    // Files written before host-only cookies were kept apart hold a cookie
    // set without Domain under its base domain (".x.test"), in an element
    // with no hostOnly attribute. When that host sets or ends a cookie of
    // the same name and path, the old pair goes: it would otherwise be sent
    // beside, or in place of, the new one, and outlive a logout.
    void dropLegacyPairs(const Cookie& cookie) {
        const std::string host = cookie.domain().getString();
        std::string path = cookie.path().getString();
        if (path.empty()) path = "/";
        StringBuffer name;
        for (size_t i : m_legacy) {
            StoredCookie& c = m_doc.cookies[i];
            const std::string* key = c.attr("key");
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
                for (StoredPair& p : c.pairs)
                    if (p.name == name.getString()) p.gone = true;
            }
        }
    }

    CookieDoc& m_doc;
    double m_now;
    int64_t m_stamp;
    std::unordered_map<std::string, size_t> m_elements;
    std::unordered_map<std::string, size_t> m_pairs;
    std::vector<size_t> m_legacy;
};

std::string ageKey(const std::string& key, const StoredPair& p) {
    return key + "\n" + p.name + "\n" + std::to_string(p.created);
}

// A stored pair as the whole-store bound counts it.
struct CountedPair {
    int64_t created;
    // The pair's end as a UTC OLE date; 0 for a session cookie.
    double end;
    std::string key; // ageKey
};

// A document as last counted, under the stamp it had then (its size and
// time of last write, or its text's hash).
struct CountedDoc {
    std::string stamp;
    std::vector<CountedPair> pairs;
};

// Per store (a folder, or a map) its documents as last counted, by name: a
// later count reads again only the documents that changed since, so that
// a save into a folder of many sites does not read them all.
struct CountCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::unordered_map<std::string, CountedDoc>> stores;
};

CountCache& countCache() {
    static CountCache cache;
    return cache;
}

void countDoc(const CookieDoc& doc, std::vector<CountedPair>& out) {
    for (const StoredCookie& c : doc.cookies) {
        const std::string* key = c.attr("key");
        if (key == nullptr) continue;
        for (const StoredPair& p : c.pairs) {
            const std::string* text = p.hasExpire ? &p.expire : c.attr("expire");
            const double end = text == nullptr ? 0 : parseCookieDate(text->c_str());
            out.push_back({p.created, end, ageKey(*key, p)});
        }
    }
}

size_t countLive(const CookieDoc& doc, double now) {
    size_t n = 0;
    for (const StoredCookie& c : doc.cookies)
        for (const StoredPair& p : c.pairs)
            if (!p.gone && !pairExpired(c, p, now)) ++n;
    return n;
}

} // namespace

void getBaseDomain(const char* host, StringBuffer& out) {
    out.clear();
    const std::string h = cleanHost(host);
    if (isIpAddressHost(h.c_str()) && h.find(':') == std::string::npos) {
        // An address keeps its cookies where older builds did: under its
        // last two numbers (each cookie still goes to its own address only).
        const size_t dot = h.rfind('.', h.rfind('.') - 1);
        out.append(h.substr(dot + 1).c_str());
        return;
    }
    const std::string reg = registrableDomain(h.c_str());
    out.append(reg.empty() ? h.c_str() : reg.c_str());
}

bool cookieFileName(const char* domain, StringBuffer& out) {
    out.clear();
    StringBuffer d(domain);
    d.trimWhitespace();
    if (d.beginsWith(".")) d.removeChunk(0, 1);
    if (d.getSize() == 0) return false;
    StringBuffer base;
    getBaseDomain(d.getString(), base);
    if (base.getSize() == 0) return false;
    out.append(docNameOf(base.getString()).c_str());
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
    xmlText.clear();
    const std::vector<DocPlace> places = placesFor(cookieDir, map, host);
    if (places.empty()) {
        log.LogError("Failed to get cookie filename.");
        return false;
    }
    if (isMemoryMode(cookieDir, map)) log.LogData("HashKey", places[0].name.c_str());
    if (readDoc(places[0], xmlText, log) && xmlText.getSize() > 0) return true;
    log.LogError(isMemoryMode(cookieDir, map) ? "No cookies exist yet."
                                              : "Cookie file does not exist.");
    if (!isMemoryMode(cookieDir, map)) log.LogData("CookieFilename", places[0].name.c_str());
    return false;
}

CookieJar* CookieMgr::LoadCookieJar(const char* cookieDir, HashMap* map, const char* host,
                                    const char* path, LogBase& log) {
    LogContextExitor ctx(log, "LoadCookieJar");
    log.LogData("Path", path);
    const double now = nowUtcOleDate();
    auto jar = std::make_unique<CookieJar>();
    // Domain, path and name of each cookie taken: a cookie an older
    // document also holds counts once, as the newer document has it.
    std::unordered_set<std::string> taken;
    StringBuffer text;
    std::string wire;
    bool any = false;
    for (const DocPlace& place : placesFor(cookieDir, map, host)) {
        if (!readDoc(place, text, log) || text.getSize() == 0) continue;
        any = true;
        CookieDoc doc;
        if (!doc.parse(text.getString(), log)) continue;
        for (const StoredCookie& c : doc.cookies) {
            const std::string* key = c.attr("key");
            if (key == nullptr) continue;
            const size_t comma = key->find(',');
            if (comma == std::string::npos || comma == 0) continue;
            const std::string* hostOnlyAttr = c.attr("hostOnly");
            const bool hostOnly = hostOnlyAttr != nullptr && *hostOnlyAttr == "yes";
            std::string domain = key->substr(0, comma);
            for (char& ch : domain)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            const char* bare = domain.c_str() + (domain[0] == '.' ? 1 : 0);
            // An older build let a cookie name a public suffix ("github.io")
            // as its domain: it would reach every site under it.
            if (!hostOnly && !isIpAddressHost(bare) && isPublicSuffix(bare)) continue;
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
                cookie->setHostOnly(hostOnly);
                const std::string* discard = c.attr("discard");
                if (version == 1 && discard && *discard == "yes") cookie->setDiscard(true);
                for (const StoredPair& p : c.pairs) {
                    const bool pairSecure = p.secure.empty() ? elementSecure : p.secure == "yes";
                    if (pairSecure != secure || pairExpired(c, p, now)) continue;
                    // A document edited by hand may hold what no server could set.
                    if (!storable(p.name.c_str()) || !storable(p.value.c_str()) ||
                        !wireValue(p, wire))
                        continue;
                    if (!taken.insert(*key + '\n' + p.name).second) continue;
                    cookie->addNameValue(p.name.c_str(), wire.c_str());
                }
                if (cookie->numPairs() > 0) jar->addCookie(cookie.release());
            }
        }
    }
    text.blankAndClear();
    if (!any) {
        log.LogError(isMemoryMode(cookieDir, map) ? "No cookies exist yet."
                                                  : "Cookie file does not exist.");
        return nullptr;
    }
    if (jar->numCookies() == 0) {
        log.LogError("Cookie XML is empty");
        return nullptr;
    }
    return jar.release();
}

bool CookieMgr::SaveCookie(const char* cookieDir, HashMap* map, const char* requestHost,
                           const Cookie& cookie, LogBase& log, ProgressMonitor* monitor) {
    std::vector<const Cookie*> one = {&cookie};
    return SaveCookies(cookieDir, map, requestHost, one, log, monitor);
}

bool CookieMgr::SaveCookies(const char* cookieDir, HashMap* map, const char* requestHost,
                            const std::vector<const Cookie*>& cookies, LogBase& log,
                            ProgressMonitor* monitor) {
    StringBuffer host(requestHost);
    host.chopAtChar(':');
    LogContextExitor ctx(log, "SaveCookie");
    log.LogData("CookieDir", cookieDir);
    log.LogData("Domain", host.getString());

    bool allStored = true;
    std::vector<const Cookie*> good;
    StringBuffer name, value;
    for (const Cookie* cookie : cookies) {
        if (monitor != nullptr) cookie->fireSavingCookie(cookieDir, monitor);
        bool ok = storable(cookie->domain().getString()) && storable(cookie->path().getString()) &&
                  storable(cookie->expires().getString());
        for (int32_t i = 0; ok && i < cookie->numPairs(); ++i) {
            cookie->getNameAt(i, name);
            cookie->getValueAt(i, value);
            ok = storable(name.getString()) && storable(value.getString());
        }
        if (!ok) {
            log.LogError("Cookie holds control characters or bad UTF-8; not stored.");
            allStored = false;
        } else if (cookie->numPairs() > 0) {
            good.push_back(cookie);
        }
    }
    value.blankAndClear();
    if (good.empty()) return allStored;

    const std::vector<DocPlace> places = placesFor(cookieDir, map, host.getString());
    if (places.empty()) {
        log.LogError(isMemoryMode(cookieDir, map) ? "Failed to get cookie hashkey."
                                                  : "Failed to get cookie filename.");
        return false;
    }
    if (isMemoryMode(cookieDir, map)) log.LogData("HashKey", places[0].name.c_str());
    const double now = nowUtcOleDate();
    // A document an older build chose for this host gives up the cookies
    // set or ended now, so that only the new values are found.
    for (size_t i = 1; i < places.size(); ++i) {
        (void)updateDoc(places[i], false, log, [&](CookieDoc& doc) {
            std::unordered_set<std::string> names;
            for (const Cookie* c : good) {
                for (int32_t k = 0; k < c->numPairs(); ++k) {
                    c->getNameAt(k, name);
                    names.insert(std::string(c->domain().getString()) + "," +
                                 c->path().getString() + "\n" + name.getString());
                }
            }
            bool changed = false;
            for (StoredCookie& c : doc.cookies) {
                const std::string* key = c.attr("key");
                if (key == nullptr) continue;
                for (StoredPair& p : c.pairs)
                    if (names.count(*key + "\n" + p.name) != 0) p.gone = changed = true;
            }
            doc.compact();
            return changed;
        });
    }
    size_t before = 0, after = 0;
    const bool stored = updateDoc(places[0], true, log, [&](CookieDoc& doc) {
        before = countLive(doc, now);
        DocMerger merger(doc, now, nowUnixMs());
        for (const Cookie* c : good)
            merger.merge(*c);
        boundDoc(doc, kMaxPerDomain, now);
        after = countLive(doc, now);
        return true;
    });
    if (!stored) return false;
    if (after > before) boundStore(cookieDir, map, log);
    return allStored;
}

void CookieMgr::boundStore(const char* cookieDir, HashMap* map, LogBase& log) {
    const double now = nowUtcOleDate();
    // Every document of the store: the map's texts, or the folder's files,
    // each with the stamp it is counted under.
    std::vector<DocPlace> places;
    std::vector<StringBuffer*> texts;
    std::vector<std::string> stamps;
    std::string storeId;
    if (isMemoryMode(cookieDir, map)) {
        ExtPtrArray values;
        map->getAllValues(values);
        for (int32_t i = 0; i < values.getSize(); ++i) {
            auto* text = static_cast<StringBuffer*>(values.elementAt(i));
            if (text == nullptr) continue;
            texts.push_back(text);
            const std::string_view view(text->getString(), static_cast<size_t>(text->getSize()));
            stamps.push_back(std::to_string(std::hash<std::string_view>()(view)) + ":" +
                             std::to_string(view.size()));
        }
        storeId = "map:" + std::to_string(reinterpret_cast<uintptr_t>(map));
    } else {
        std::string dir = cookieDir ? cookieDir : "";
        if (dir.empty()) return;
        if (dir.back() != '/' && dir.back() != '\\') dir += '/';
        platform::FindData found;
        const platform::FindHandle search = platform::findFirstFile((dir + "*.xml").c_str(), found);
        if (search == platform::kInvalidFindHandle) return;
        do {
            if ((found.attributes & platform::kFileAttributeDirectory) != 0) continue;
            DocPlace p;
            p.name = dir + found.name;
            places.push_back(std::move(p));
            stamps.push_back(std::to_string(found.size) + ":" + std::to_string(found.lastWrite));
        } while (platform::findNextFile(search, found));
        (void)platform::findClose(search);
        storeId = dir;
    }
    const size_t docs = stamps.size();
    // Only the documents that changed since the last count are read again.
    std::unordered_map<std::string, CountedDoc> before;
    {
        CountCache& cache = countCache();
        std::lock_guard<std::mutex> guard(cache.mutex);
        before = std::move(cache.stores[storeId]);
    }
    std::unordered_map<std::string, CountedDoc> counted;
    std::vector<const CountedDoc*> byDoc(docs, nullptr);
    StringBuffer text;
    for (size_t d = 0; d < docs; ++d) {
        const std::string id = texts.empty() ? places[d].name : stamps[d];
        auto known = counted.find(id);
        if (known == counted.end()) {
            auto old = before.find(id);
            if (old != before.end() && old->second.stamp == stamps[d]) {
                known = counted.emplace(id, std::move(old->second)).first;
            } else {
                CookieDoc doc;
                const bool read = texts.empty() ? readDoc(places[d], text, log) &&
                                                      doc.parse(text.getString(), log)
                                                : doc.parse(texts[d]->getString(), log);
                CountedDoc fresh;
                fresh.stamp = stamps[d];
                if (read) countDoc(doc, fresh.pairs);
                known = counted.emplace(id, std::move(fresh)).first;
            }
        }
        byDoc[d] = &known->second;
    }
    text.blankAndClear();
    struct Entry {
        int64_t created;
        size_t doc;
        const std::string* key;
    };
    std::vector<Entry> live;
    for (size_t d = 0; d < docs; ++d)
        for (const CountedPair& p : byDoc[d]->pairs)
            if (p.end == 0 || p.end > now) live.push_back({p.created, d, &p.key});
    std::vector<std::unordered_set<std::string>> drop(docs);
    const bool full = live.size() > static_cast<size_t>(kMaxCookies);
    if (full) {
        log.LogInfo("Cookie store full; the oldest cookies leave it.");
        std::stable_sort(live.begin(), live.end(),
                         [](const Entry& a, const Entry& b) { return a.created < b.created; });
        for (size_t i = 0; i < live.size() - static_cast<size_t>(kMaxCookies); ++i)
            drop[live[i].doc].insert(*live[i].key);
    }
    {
        CountCache& cache = countCache();
        std::lock_guard<std::mutex> guard(cache.mutex);
        // Documents rewritten below are counted afresh next time.
        if (!full) cache.stores[storeId] = std::move(counted);
    }
    if (!full) return;
    auto dropFrom = [&](CookieDoc& doc, const std::unordered_set<std::string>& gone) {
        bool changed = false;
        for (StoredCookie& c : doc.cookies) {
            const std::string* key = c.attr("key");
            for (StoredPair& p : c.pairs)
                if (key != nullptr && gone.count(ageKey(*key, p)) != 0) p.gone = changed = true;
        }
        doc.compact();
        return changed;
    };
    for (size_t d = 0; d < docs; ++d) {
        if (drop[d].empty()) continue;
        if (!texts.empty()) {
            CookieDoc doc;
            StringBuffer out;
            if (doc.parse(texts[d]->getString(), log) && dropFrom(doc, drop[d]) && doc.emit(out))
                texts[d]->setSb(out);
        } else {
            // Locked one at a time: no lock is held while waiting for another.
            (void)updateDoc(places[d], false, log,
                            [&](CookieDoc& doc) { return dropFrom(doc, drop[d]); });
        }
    }
}

} // namespace tessaro
