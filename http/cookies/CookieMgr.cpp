#include "http/cookies/CookieMgr.h"

#include "core/containers/ExtPtrArray.h"
#include "core/containers/HashMap.h"
#include "core/containers/NamedObject.h"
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
#include <memory>
#include <mutex>
#include <string>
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
// own attributes are shared by all of them. "created" orders the cookies
// sent, "used" (the last time the cookie was set or sent) the ones the
// store's bounds drop first. The value is kept without one pair of
// enclosing quotes, as readers of older files expect, and "quoted" says
// whether the server sent them; a pair without it comes from an older
// file.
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
    int64_t used = 0;
    bool gone = false;

    int64_t lastUse() const { return used != 0 ? used : created; }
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
    bool pairSecure(const StoredPair& p) const {
        if (!p.secure.empty()) return p.secure == "yes";
        const std::string* s = attr("secure");
        return s != nullptr && *s == "yes";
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

int64_t stampAttr(TreeNode* node, const char* name, StringBuffer& value) {
    if (!node->getAttributeValue(name, value)) return 0;
    return std::strtoll(value.getString(), nullptr, 10);
}

// The text opens as an XML document does: a declaration or an element.
bool startsAsXml(const char* text) {
    const char* p = text;
    if (std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    if (p[0] != '<') return false;
    const char c = p[1];
    return c == '?' || c == '!' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct CookieDoc {
    std::string rootTag = "cookies";
    std::vector<StoredCookie> cookies;
    // The XML is not shaped as a cookie document (another program's file
    // in the folder): it is neither read for cookies nor rewritten.
    bool foreign = false;

    bool parse(const char* text, LogBase& log) {
        // A text that does not start as XML is a damaged document.
        if (!startsAsXml(text)) return false;
        TreeNode* root = TreeNode::parseXmlText(text, &log, true);
        if (root == nullptr) return false;
        rootTag = root->getTag();
        // "unnamed" is what older builds wrote in place of a damaged one.
        foreign = rootTag != "cookies" && rootTag != "unnamed";
        StringBuffer name, value;
        for (int32_t i = 0; !foreign && i < root->getNumChildren(); ++i) {
            TreeNode* e = root->getChildAt(i);
            if (e == nullptr) continue;
            StoredCookie c;
            c.tag = e->getTag();
            if (c.tag != "cookie" || !e->hasAttribute("key")) {
                foreign = true;
                break;
            }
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
                sp.created = stampAttr(p, "created", value);
                sp.used = stampAttr(p, "used", value);
                c.pairs.push_back(std::move(sp));
            }
            cookies.push_back(std::move(c));
        }
        root->deleteTree();
        if (foreign) cookies.clear();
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
                if (p.used != 0) child->addAttribute("used", std::to_string(p.used).c_str());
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

    // The pairs the document holds, expired ones included.
    int64_t countPairs() const {
        int64_t n = 0;
        for (const StoredCookie& c : cookies)
            for (const StoredPair& p : c.pairs)
                if (!p.gone) ++n;
        return n;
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

// An element's key split into its domain (lower-case) and path; false for
// a key without both.
bool splitKey(const std::string& key, std::string& domain, std::string& path) {
    const size_t comma = key.find(',');
    if (comma == std::string::npos || comma == 0) return false;
    domain = key.substr(0, comma);
    for (char& ch : domain)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    path = key.substr(comma + 1);
    return true;
}

// A cookie of domain (host-only or not) applies to the host named other:
// that host itself, or, unless host-only, one below it.
bool domainCovers(std::string domain, bool hostOnly, std::string other) {
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    if (!other.empty() && other[0] == '.') other.erase(0, 1);
    if (domain.empty()) return false;
    if (domain == other) return true;
    return !hostOnly && other.size() > domain.size() &&
           other.compare(other.size() - domain.size(), domain.size(), domain) == 0 &&
           other[other.size() - domain.size() - 1] == '.';
}

// The path lies at or below base.
bool pathWithin(std::string path, std::string base) {
    if (path.empty()) path = "/";
    if (base.empty() || base == "/") return true;
    if (path.compare(0, base.size(), base) != 0) return false;
    return path.size() == base.size() || base.back() == '/' || path[base.size()] == '/';
}

// A cookie of that name from an answer over plain HTTP would replace or
// end this stored pair, a live Secure one, or be sent in its place: its
// domain applies to the pair's or the pair's to its own, and its path lies
// within the pair's. Such a cookie is not taken, as browsers and curl
// refuse it (so that a forged plain answer cannot fix a session or log
// one out).
bool guardsSecurePair(const StoredCookie& c, const StoredPair& p, const Cookie& incoming,
                      const std::string& name, double now) {
    if (p.gone || p.name != name || !c.pairSecure(p) || pairExpired(c, p, now)) return false;
    const std::string* key = c.attr("key");
    std::string domain, path;
    if (key == nullptr || !splitKey(*key, domain, path)) return false;
    // An older file's element without the attribute may be a Domain cookie.
    const std::string* hostOnly = c.attr("hostOnly");
    const bool storedHostOnly = hostOnly != nullptr && *hostOnly == "yes";
    const std::string other = incoming.domain().getString();
    return (domainCovers(domain, storedHostOnly, other) ||
            domainCovers(other, incoming.hostOnly(), domain)) &&
           pathWithin(incoming.path().getString(), path);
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

DocPlace placeNamed(const char* cookieDir, HashMap* map, const std::string& name) {
    DocPlace p;
    if (isMemoryMode(cookieDir, map)) {
        p.map = map;
        p.name = name;
    } else {
        p.name = cookieDir ? cookieDir : "";
        if (!p.name.empty() && p.name.back() != '/' && p.name.back() != '\\') p.name += '/';
        p.name += name;
    }
    return p;
}

// The places a host's cookies may be found in: the document of its base
// domain first, then those an older build (or an older suffix list) chose
// for it: for a name, the host's own and each parent domain of two labels
// or more; for an address, the document of its last two numbers. Empty
// when the host leaves no name.
std::vector<DocPlace> placesFor(const char* cookieDir, HashMap* map, const char* host) {
    std::vector<DocPlace> out;
    const std::string h = cleanHost(host);
    StringBuffer base;
    getBaseDomain(h.c_str(), base);
    if (base.getSize() == 0 || base.equals(".")) return out;
    std::vector<std::string> names = {docNameOf(base.getString())};
    if (isIpAddressHost(h.c_str())) {
        const size_t dot = h.rfind('.', h.rfind('.') - 1);
        names.push_back(docNameOf(h.substr(dot + 1)));
    } else {
        for (size_t at = 0; at != std::string::npos;) {
            const std::string tail = h.substr(at);
            if (tail.find('.') == std::string::npos) break;
            const std::string n = docNameOf(tail);
            if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
            at = h.find('.', at);
            if (at != std::string::npos) ++at;
        }
    }
    for (const std::string& n : names)
        out.push_back(placeNamed(cookieDir, map, n));
    return out;
}

void logFileProblem(const char* what, const std::string& path, LogBase& log) {
    log.LogError(what);
    log.LogData("CookieFilename", path.c_str());
}

// The whole of an open file, at most a document's largest size.
bool readOpenFile(platform::FileHandle h, StringBuffer& text) {
    int64_t size = 0;
    if (!platform::getFileSizeEx(h, &size) || size < 0 || size > CookieMgr::kMaxDocumentSize)
        return false;
    std::string bytes(static_cast<size_t>(size), '\0');
    uint32_t got = 0;
    if (!platform::readFile(h, bytes.data(), static_cast<uint32_t>(size), &got)) return false;
    text.appendN(bytes.data(), static_cast<int32_t>(got));
    return true;
}

// The document's text; false when there is none (or it cannot be read,
// which is logged). Only a regular file is read, never through a link.
bool readDoc(const DocPlace& place, StringBuffer& text, LogBase& log) {
    text.clear();
    if (place.map != nullptr) {
        auto* stored = static_cast<StringBuffer*>(place.map->hashLookupObject(place.name.c_str()));
        if (stored == nullptr) return false;
        text.setSb(*stored);
        return true;
    }
    TessaroHandle file;
    file.adoptHandle(platform::openRegularFile(place.name.c_str(), false));
    if (!file.isOpen()) {
        const uint32_t err = platform::getLastError();
        if (err == platform::kErrorCantAccessFile)
            logFileProblem("Not a regular file; cookie file skipped.", place.name, log);
        else if (err != platform::kErrorFileNotFound && err != platform::kErrorPathNotFound)
            logFileProblem("Failed to load cookie jar XML.", place.name, log);
        return false;
    }
    if (!readOpenFile(file.handle(), text)) {
        text.clear();
        logFileProblem("Failed to load cookie jar XML.", place.name, log);
        return false;
    }
    return true;
}

bool writeText(const DocPlace& place, const StringBuffer& text, LogBase& log) {
    if (place.map != nullptr) {
        auto* stored = new StringBuffer(text);
        stored->shrinkToFit();
        place.map->hashInsertObject(place.name.c_str(), stored);
        return true;
    }
    // Cookie values are session secrets: the file is its owner's alone.
    if (!writeFileReplacing(place.name.c_str(), nullptr, 0, text.getString(),
                            static_cast<uint64_t>(text.getSize()), true, log)) {
        logFileProblem("Failed to save cookie jar XML", place.name, log);
        return false;
    }
    return true;
}

void removeText(const DocPlace& place) {
    if (place.map != nullptr)
        place.map->hashDelete(place.name.c_str());
    else
        (void)platform::deleteFile(place.name.c_str());
}

// What an update does with the text it was given.
enum class Outcome : uint8_t { Keep, Write, Remove, Fail };

// Waits until this process alone may change the regular file at path,
// making it first (empty, its owner's alone) when it is missing and create
// is set. An invalid handle when there is nothing to lock (missing, create
// not set: found is then false) or it cannot be had (logged).
platform::FileHandle lockDocFile(const std::string& path, bool create, bool& found, LogBase& log) {
    found = true;
    // A file removed while we waited for it is made again, a few times.
    for (int round = 0; round < 4; ++round) {
        const platform::FileHandle h =
            platform::lockRegularFileExclusive(path.c_str(), CookieMgr::kLockWaitMs);
        if (h != platform::kInvalidFileHandle) return h;
        const uint32_t err = platform::getLastError();
        if (err == platform::kErrorFileNotFound || err == platform::kErrorPathNotFound) {
            if (!create) {
                found = false;
                return platform::kInvalidFileHandle;
            }
            StringBuffer dir;
            // A folder that cannot be made fails the open below, which says so.
            (void)createDirForFile(path.c_str(), dir, &log);
            // Made only where nothing is, a link included (so nothing is
            // made at its end). Another process making it first is as good.
            TessaroHandle made;
            made.adoptHandle(platform::createFile(
                path.c_str(), platform::kGenericRead | platform::kGenericWrite,
                platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
                platform::kCreateNew, platform::kFileFlagOwnerOnly));
            if (made.isOpen() || platform::getLastError() == platform::kErrorFileExists) continue;
            logFileProblem("Failed to create the cookie file.", path, log);
        } else if (err == platform::kErrorCantAccessFile) {
            logFileProblem("Not a regular file; cookie file skipped.", path, log);
        } else {
            logFileProblem(err == platform::kErrorTimeout
                               ? "Timed out waiting for another process to save cookies."
                               : "Failed to open the cookie file.",
                           path, log);
        }
        return platform::kInvalidFileHandle;
    }
    logFileProblem("Failed to open the cookie file.", path, log);
    return platform::kInvalidFileHandle;
}

// Runs update on the text at place while no other process can change it,
// and stores what update makes of it: so a save merges with what another
// process wrote meanwhile and loses none of it. A file is locked for the
// whole read, update and replace; a missing one is made first when create
// is set (else nothing is done). Text that ends up as nothing, or a file
// made here for a save that failed, leaves no file behind.
template <typename Update>
bool updateText(const DocPlace& place, bool create, LogBase& log, Update update) {
    StringBuffer text;
    if (place.map != nullptr) {
        if (!readDoc(place, text, log) && !create) return true;
        const Outcome done = update(text);
        if (done == Outcome::Write) return writeText(place, text, log);
        if (done == Outcome::Remove) removeText(place);
        return done != Outcome::Fail;
    }
    bool found = true;
    TessaroHandle turn;
    turn.adoptHandle(lockDocFile(place.name, create, found, log));
    if (!turn.isOpen()) return !found;
    // A file too large to read is taken as no text: replaced when the
    // update writes, else left as it is.
    const bool unreadable = !readOpenFile(turn.handle(), text);
    if (unreadable) {
        logFileProblem("Failed to load cookie jar XML.", place.name, log);
        text.clear();
    }
    const bool empty = !unreadable && text.getSize() == 0;
    const Outcome done = update(text);
    bool ok = done != Outcome::Fail;
    if (done == Outcome::Write) ok = writeText(place, text, log);
    // Removed while still locked, so a process waiting for the lock finds
    // the name gone and makes its own file.
    if ((done == Outcome::Remove && !unreadable) || (empty && (done != Outcome::Write || !ok)))
        removeText(place);
    text.blankAndClear();
    return ok;
}

// updateText for a cookie document: update changes the parsed document
// and says whether it did; delta gets the change in the number of pairs
// stored. An unreadable document is replaced by a fresh one; one left
// without cookies is removed.
template <typename Update>
bool updateDoc(const DocPlace& place, bool create, LogBase& log, int64_t& delta, Update update) {
    return updateText(place, create, log, [&](StringBuffer& text) {
        CookieDoc doc;
        const bool had = text.getSize() > 0;
        if (had && !doc.parse(text.getString(), log)) {
            doc = CookieDoc();
            doc.rootTag = "unnamed";
        }
        if (doc.foreign) {
            log.LogError("Not a cookie document; left as it is.");
            return create ? Outcome::Fail : Outcome::Keep;
        }
        const int64_t before = doc.countPairs();
        const bool changed = update(doc);
        doc.compact();
        delta += doc.countPairs() - before;
        if (!changed && had) return Outcome::Keep;
        if (doc.cookies.empty()) return Outcome::Remove;
        if (!doc.emit(text) || text.getSize() > CookieMgr::kMaxDocumentSize) {
            log.LogError("Cookie document too large; not stored.");
            return Outcome::Fail;
        }
        return Outcome::Write;
    });
}

// The document holds a live Secure pair that a cookie of that name from a
// plain answer may not replace or end.
bool docGuards(const CookieDoc& doc, const Cookie& cookie, const std::string& name, double now) {
    for (const StoredCookie& c : doc.cookies)
        for (const StoredPair& p : c.pairs)
            if (guardsSecurePair(c, p, cookie, name, now)) return true;
    return false;
}

void logGuarded(const std::string& name, LogBase& log) {
    log.LogInfo("A plain answer may not replace a Secure cookie; cookie ignored.");
    log.LogData("cookieName", name.c_str());
}

// Leaves at most limit live pairs in the document: expired ones go first,
// then those least recently set or sent (pairs of older files, which carry
// no time, before all).
void boundDoc(CookieDoc& doc, size_t limit, double now) {
    struct Entry {
        int64_t lastUse;
        StoredPair* pair;
    };
    std::vector<Entry> live;
    for (StoredCookie& c : doc.cookies) {
        for (StoredPair& p : c.pairs) {
            if (p.gone) continue;
            if (pairExpired(c, p, now))
                p.gone = true;
            else
                live.push_back({p.lastUse(), &p});
        }
    }
    if (live.size() > limit) {
        std::stable_sort(live.begin(), live.end(),
                         [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
        for (size_t i = 0; i < live.size() - limit; ++i)
            live[i].pair->gone = true;
    }
}

std::string pairKey(const std::string& key, const std::string& name) {
    return key + '\n' + name;
}

std::string keyOf(const Cookie& cookie) {
    std::string key = cookie.domain().getString();
    key += ",";
    key += cookie.path().getString();
    return key;
}

// The time an answer's cookies are set at: now, or just after the last
// use the document records when that is now too (or a moment ahead, from
// an answer of the same millisecond), so that what an answer sets counts
// as used after everything before it.
int64_t useStamp(const CookieDoc& doc) {
    constexpr int64_t kMostAheadMs = 1000;
    const int64_t now = nowUnixMs();
    int64_t last = 0;
    for (const StoredCookie& c : doc.cookies)
        for (const StoredPair& p : c.pairs)
            last = std::max(last, p.lastUse());
    return last >= now && last - now < kMostAheadMs ? last + 1 : now;
}

// Files written before host-only cookies were kept apart hold a cookie
// set without Domain under its base domain (".x.test", or ".0.1" for an
// address), in an element with no hostOnly attribute. When that host sets
// or ends a cookie of the same name and path, the old pair goes: it would
// otherwise be sent beside, or in place of, the new one, and outlive a
// logout.
void dropLegacyPairs(CookieDoc& doc, const std::vector<size_t>& legacy, const Cookie& cookie,
                     const std::string& name) {
    const std::string host = cookie.domain().getString();
    std::string path = cookie.path().getString();
    if (path.empty()) path = "/";
    for (size_t i : legacy) {
        StoredCookie& c = doc.cookies[i];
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
        for (StoredPair& p : c.pairs)
            if (p.name == name) p.gone = true;
    }
}

// The elements of older files' cookies set without Domain (see above).
std::vector<size_t> legacyElements(const CookieDoc& doc) {
    std::vector<size_t> out;
    for (size_t i = 0; i < doc.cookies.size(); ++i) {
        const StoredCookie& c = doc.cookies[i];
        if (c.tag == "cookie" && c.attr("key") != nullptr && c.attr("hostOnly") == nullptr)
            out.push_back(i);
    }
    return out;
}

// Merges received cookies into one document. Indexes find the element of
// a domain and path and the pair of a name in it at once, so an answer
// setting thousands of cookies is merged in one pass. A merger for a plain
// answer first looks for the Secure pairs each name would replace.
class DocMerger {
public:
    DocMerger(CookieDoc& doc, double now, int64_t stamp, bool tls, LogBase& log)
        : m_doc(doc), m_now(now), m_stamp(stamp), m_tls(tls), m_log(log) {
        for (size_t i = 0; i < doc.cookies.size(); ++i) {
            StoredCookie& c = doc.cookies[i];
            const std::string* key = c.attr("key");
            if (c.tag != "cookie" || key == nullptr) continue;
            if (m_elements.emplace(*key, i).second) {
                for (size_t k = 0; k < c.pairs.size(); ++k)
                    m_pairs.emplace(pairKey(*key, c.pairs[k].name), k);
            }
            if (!tls)
                for (size_t k = 0; k < c.pairs.size(); ++k)
                    if (c.pairSecure(c.pairs[k])) m_secure.emplace(c.pairs[k].name, i);
        }
        m_legacy = legacyElements(doc);
    }

    void merge(const Cookie& cookie) {
        const std::string key = keyOf(cookie);
        auto found = m_elements.find(key);
        StringBuffer name, value;
        if (cookie.isExpired(m_now)) {
            // The server ends the cookie: its pairs leave the document.
            for (int32_t i = 0; i < cookie.numPairs(); ++i) {
                cookie.getNameAt(i, name);
                if (guarded(cookie, name.getString())) continue;
                if (cookie.hostOnly()) dropLegacyPairs(m_doc, m_legacy, cookie, name.getString());
                if (found == m_elements.end()) continue;
                if (StoredPair* p = pairOf(found->second, key, name.getString())) p->gone = true;
            }
            return;
        }
        const double end = cookie.expiryUtc(m_now);
        StringBuffer endText;
        if (end != 0) formatHttpDate(end, endText);
        for (int32_t i = 0; i < cookie.numPairs(); ++i) {
            cookie.getNameAt(i, name);
            cookie.getValueAt(i, value);
            if (guarded(cookie, name.getString())) continue;
            if (cookie.hostOnly()) dropLegacyPairs(m_doc, m_legacy, cookie, name.getString());
            StoredPair& target = pairFor(cookie, key, found, name.getString());
            // A cookie set again keeps its place in the order of age, and
            // counts as used now.
            if (target.created == 0) target.created = m_stamp;
            target.used = m_stamp;
            setStoredValue(target, value.getString());
            target.hasExpire = true;
            target.expire = endText.getString();
            target.secure = cookie.secure() ? "yes" : "no";
        }
        value.blankAndClear();
    }

private:
    bool guarded(const Cookie& cookie, const std::string& name) {
        if (m_tls) return false;
        auto range = m_secure.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) {
            const StoredCookie& c = m_doc.cookies[it->second];
            for (const StoredPair& p : c.pairs) {
                if (guardsSecurePair(c, p, cookie, name, m_now)) {
                    logGuarded(name, m_log);
                    return true;
                }
            }
        }
        return false;
    }

    // The element of the cookie's key (made, with its attributes set, on
    // first use) and its pair of that name (made when missing).
    StoredPair& pairFor(const Cookie& cookie, const std::string& key,
                        std::unordered_map<std::string, size_t>::iterator& found,
                        const char* name) {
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
        if (StoredPair* p = pairOf(at, key, name)) return *p;
        m_pairs[pairKey(key, name)] = element.pairs.size();
        element.pairs.emplace_back();
        element.pairs.back().name = name;
        return element.pairs.back();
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

    CookieDoc& m_doc;
    double m_now;
    int64_t m_stamp;
    bool m_tls;
    LogBase& m_log;
    std::unordered_map<std::string, size_t> m_elements;
    std::unordered_map<std::string, size_t> m_pairs;
    // Elements holding a Secure pair of a name (a plain answer's merger).
    std::unordered_multimap<std::string, size_t> m_secure;
    std::vector<size_t> m_legacy;
};

// The number of cookie pairs the whole store holds, kept beside its
// documents (a file of the folder, or an entry of the map no document's
// name can take) so that an answer adding cookies need not count every
// site's: each save adds what it changed, and only a count past the
// bound (or none yet) has the store counted and cut. Processes of older
// builds do not keep it, so it can fall short of the truth; the next
// counting of the store sets it right.
constexpr char kCountName[] = "cookies.count";

// Runs change (which updates documents and answers how many pairs they
// gained or lost) while the store's count is locked, then passes change's
// result and the count it found (-1: none yet, or unreadable) to settle,
// which answers the new count (-1 to leave it). Every change to the count
// is made under its lock, a counting of the whole store included, so that
// processes sharing a folder keep it right. Where the count cannot be
// locked (a node at its name, or a holder that keeps it), this process
// keeps a count of its own for the folder instead.
template <typename Change, typename Settle>
void underCount(const char* cookieDir, HashMap* map, LogBase& log, Change change, Settle settle) {
    bool ran = false;
    (void)updateText(placeNamed(cookieDir, map, kCountName), true, log, [&](StringBuffer& text) {
        ran = true;
        text.trimWhitespace();
        int64_t count = -1;
        if (text.getSize() > 0 && text.getSize() <= 18 &&
            std::strspn(text.getString(), "0123456789") == static_cast<size_t>(text.getSize()))
            count = std::strtoll(text.getString(), nullptr, 10);
        const int64_t next = settle(change(), count);
        if (next < 0 || next == count) return Outcome::Keep;
        text.setString(std::to_string(next).c_str());
        return Outcome::Write;
    });
    if (ran) return;
    const int64_t delta = change();
    static std::mutex keptLock;
    static std::unordered_map<std::string, int64_t> kept;
    const std::lock_guard<std::mutex> hold(keptLock);
    const std::string folder = cookieDir != nullptr ? cookieDir : "";
    auto found = kept.find(folder);
    const int64_t next = settle(delta, found == kept.end() ? -1 : found->second);
    if (next >= 0) kept[folder] = next;
}

// The cookies (key and name) of a plain answer that a Secure cookie of one
// of the host's older documents guards, found before those documents give
// up the answer's names. Where an older document holds cookies, the main
// one is looked at too, so that nothing is taken from them for a cookie
// the main one then refuses (it is looked at again under its lock).
std::unordered_set<std::string> guardedByOlderDocs(const std::vector<DocPlace>& places,
                                                   const std::vector<const Cookie*>& cookies,
                                                   double now, LogBase& log) {
    std::unordered_set<std::string> guarded;
    CookieDoc seen;
    StringBuffer text, name;
    for (size_t i = places.size(); i-- > 0;) {
        if (i == 0 && seen.cookies.empty()) break;
        CookieDoc doc;
        if (!readDoc(places[i], text, log) || !doc.parse(text.getString(), log) || doc.foreign)
            continue;
        for (StoredCookie& c : doc.cookies)
            seen.cookies.push_back(std::move(c));
    }
    text.blankAndClear();
    if (seen.cookies.empty()) return guarded;
    for (const Cookie* c : cookies) {
        for (int32_t k = 0; k < c->numPairs(); ++k) {
            c->getNameAt(k, name);
            if (!docGuards(seen, *c, name.getString(), now)) continue;
            logGuarded(name.getString(), log);
            guarded.insert(pairKey(keyOf(*c), name.getString()));
        }
    }
    return guarded;
}

// A name this store (or an older build) gives a cookie document: a host's
// domain, lower-case, its dots made "_", then ".xml".
bool isDocName(const std::string& name) {
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".xml") != 0) return false;
    for (size_t i = 0; i + 4 < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c == '.' || (c >= 'A' && c <= 'Z') || c == 0x7F) return false;
    }
    return true;
}

// Every cookie document of the store: the map's entries, or the folder's
// files (another program's XML there is left out by its name or, when it
// is read, by its shape).
std::vector<DocPlace> storeDocs(const char* cookieDir, HashMap* map) {
    std::vector<DocPlace> out;
    if (isMemoryMode(cookieDir, map)) {
        ExtPtrArray entries;
        map->getAllEntries(entries);
        for (int32_t i = 0; i < entries.getSize(); ++i) {
            auto* entry = static_cast<NamedObject*>(entries.elementAt(i));
            const std::string name = entry != nullptr ? entry->getName() : "";
            if (isDocName(name)) out.push_back(placeNamed(cookieDir, map, name));
        }
        return out;
    }
    const DocPlace folder = placeNamed(cookieDir, map, "");
    if (folder.name.empty()) return out;
    platform::FindData found;
    const platform::FindHandle search =
        platform::findFirstFile((folder.name + "*.xml").c_str(), found);
    if (search == platform::kInvalidFindHandle) return out;
    for (bool more = true; more;) {
        // Nodes other than files are skipped as they are read.
        if ((found.attributes & platform::kFileAttributeDirectory) == 0 && isDocName(found.name))
            out.push_back(placeNamed(cookieDir, map, found.name));
        // A name gone since the listing leaves the rest to come.
        while (!(more = platform::findNextFile(search, found)) &&
               platform::getLastError() == platform::kErrorFileNotFound) {
        }
    }
    (void)platform::findClose(search);
    return out;
}

// Stores the cookies of one answer: the host's main document takes them,
// the documents older builds chose for it give up what they replace;
// delta gets the change in the number of pairs stored. False when the
// main document could not be written.
bool storeAnswer(const std::vector<DocPlace>& places, const std::vector<const Cookie*>& good,
                 const std::unordered_set<std::string>& guarded, bool tls, double now, LogBase& log,
                 int64_t& delta) {
    StringBuffer name;
    // A document an older build chose for this host gives up the cookies
    // set or ended now, so that only the new values are found.
    for (size_t i = 1; i < places.size(); ++i) {
        (void)updateDoc(places[i], false, log, delta, [&](CookieDoc& doc) {
            const std::vector<size_t> legacy = legacyElements(doc);
            std::unordered_set<std::string> names;
            for (const Cookie* c : good) {
                for (int32_t k = 0; k < c->numPairs(); ++k) {
                    c->getNameAt(k, name);
                    const std::string id = pairKey(keyOf(*c), name.getString());
                    if (guarded.count(id) != 0 ||
                        (!tls && docGuards(doc, *c, name.getString(), now)))
                        continue;
                    names.insert(id);
                    if (c->hostOnly()) dropLegacyPairs(doc, legacy, *c, name.getString());
                }
            }
            bool changed = false;
            for (StoredCookie& c : doc.cookies) {
                const std::string* key = c.attr("key");
                for (StoredPair& p : c.pairs) {
                    if (p.gone || (key != nullptr && names.count(pairKey(*key, p.name)) != 0))
                        p.gone = changed = true;
                }
            }
            return changed;
        });
    }
    return updateDoc(places[0], true, log, delta, [&](CookieDoc& doc) {
        DocMerger merger(doc, now, useStamp(doc), tls, log);
        for (const Cookie* c : good)
            merger.merge(*c);
        boundDoc(doc, CookieMgr::kMaxPerDomain, now);
        return true;
    });
}

// Who a stored pair is, as the whole-store bound counted it: a pair set or
// sent again meanwhile is another.
std::string useKey(const std::string& key, const StoredPair& p) {
    return pairKey(key, p.name) + '\n' + std::to_string(p.lastUse());
}

} // namespace

void getBaseDomain(const char* host, StringBuffer& out) {
    out.clear();
    const std::string h = cleanHost(host);
    // An address is a domain of its own.
    if (isIpAddressHost(h.c_str())) {
        out.append(h.c_str());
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
                                    const char* path, bool tls, LogBase& log) {
    LogContextExitor ctx(log, "LoadCookieJar");
    log.LogData("Path", path);
    const double now = nowUtcOleDate();
    const int64_t nowMs = nowUnixMs();
    const std::string h = cleanHost(host);
    auto jar = std::make_unique<CookieJar>();
    // Domain, path and name of each cookie taken: a cookie an older
    // document also holds counts once, as the newer document has it.
    std::unordered_set<std::string> taken;
    StringBuffer text;
    std::string wire, domain, cookiePath;
    bool any = false;
    const std::vector<DocPlace> places = placesFor(cookieDir, map, host);
    // Per document, the cookies this request sends that were last used a
    // while ago.
    std::vector<std::unordered_set<std::string>> used(places.size());
    for (size_t d = 0; d < places.size(); ++d) {
        if (!readDoc(places[d], text, log) || text.getSize() == 0) continue;
        any = true;
        CookieDoc doc;
        if (!doc.parse(text.getString(), log) || doc.foreign) continue;
        for (const StoredCookie& c : doc.cookies) {
            const std::string* key = c.attr("key");
            if (key == nullptr || !splitKey(*key, domain, cookiePath)) continue;
            const std::string* hostOnlyAttr = c.attr("hostOnly");
            const bool hostOnly = hostOnlyAttr != nullptr && *hostOnlyAttr == "yes";
            const char* bare = domain.c_str() + (domain[0] == '.' ? 1 : 0);
            // Older builds let a cookie name a public suffix ("github.io"),
            // or a domain above the host's registrable one (amazonaws.com
            // for a bucket under s3.amazonaws.com), as its domain: it would
            // reach other people's sites. Only a domain the host could set
            // now goes.
            if (!hostOnly && ((!isIpAddressHost(bare) && isPublicSuffix(bare)) ||
                              (h != bare && !domainWithinRegistrable(h.c_str(), bare))))
                continue;
            const std::string* v = c.attr("v");
            const int32_t version = v ? std::atoi(v->c_str()) : 0;
            const std::string* discard = c.attr("discard");
            for (const StoredPair& p : c.pairs) {
                if (pairExpired(c, p, now)) continue;
                // A document edited by hand may hold what no server could set.
                if (!storable(p.name.c_str()) || !storable(p.value.c_str()) || !wireValue(p, wire))
                    continue;
                if (!taken.insert(pairKey(*key, p.name)).second) continue;
                auto cookie = std::make_unique<Cookie>();
                cookie->setDomain(key->substr(0, key->find(',')).c_str());
                cookie->setPath(cookiePath.c_str());
                if (const std::string* e = c.attr("expire")) cookie->setExpires(e->c_str());
                if (version != 0) cookie->setVersion(version);
                cookie->setSecure(c.pairSecure(p));
                cookie->setHostOnly(hostOnly);
                if (version == 1 && discard && *discard == "yes") cookie->setDiscard(true);
                cookie->setCreated(p.created);
                cookie->addNameValue(p.name.c_str(), wire.c_str());
                if (cookie->matches(h.c_str(), path) && (tls || !cookie->secure()) &&
                    nowMs - p.lastUse() >= kUseMarkIntervalMs)
                    used[d].insert(useKey(*key, p));
                jar->addCookie(cookie.release());
            }
        }
    }
    text.blankAndClear();
    // Sent cookies count as used, for the bounds that drop the least
    // recently used first.
    for (size_t d = 0; d < places.size(); ++d) {
        if (used[d].empty()) continue;
        int64_t delta = 0;
        (void)updateDoc(places[d], false, log, delta, [&](CookieDoc& doc) {
            bool changed = false;
            for (StoredCookie& c : doc.cookies) {
                const std::string* key = c.attr("key");
                for (StoredPair& p : c.pairs) {
                    if (key == nullptr || used[d].count(useKey(*key, p)) == 0) continue;
                    p.used = nowMs;
                    changed = true;
                }
            }
            return changed;
        });
    }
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
    return SaveCookies(cookieDir, map, requestHost, one, true, log, monitor);
}

bool CookieMgr::SaveCookies(const char* cookieDir, HashMap* map, const char* requestHost,
                            const std::vector<const Cookie*>& cookies, bool tls, LogBase& log,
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
        } else if (cookie->secure() && !tls) {
            // Only a server reached over TLS may set a Secure cookie.
            log.LogInfo("Secure cookie from a plain answer; cookie ignored.");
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
    const std::unordered_set<std::string> guarded =
        tls ? std::unordered_set<std::string>() : guardedByOlderDocs(places, good, now, log);
    bool stored = false;
    const auto change = [&] {
        int64_t delta = 0;
        stored = storeAnswer(places, good, guarded, tls, now, log, delta);
        return delta;
    };
    underCount(cookieDir, map, log, change, [&](int64_t delta, int64_t count) -> int64_t {
        if (count >= 0) count = std::max<int64_t>(0, count + delta);
        if (delta > 0 && (count < 0 || count > kMaxCookies + kStoreSlack))
            count = boundStore(cookieDir, map, log);
        return count;
    });
    return stored && allStored;
}

int64_t CookieMgr::boundStore(const char* cookieDir, HashMap* map, LogBase& log) {
    const double now = nowUtcOleDate();
    const std::vector<DocPlace> docs = storeDocs(cookieDir, map);
    struct Entry {
        int64_t lastUse;
        size_t doc;
        std::string who; // useKey
    };
    std::vector<Entry> live;
    std::vector<bool> hasExpired(docs.size(), false);
    int64_t stored = 0;
    StringBuffer text;
    for (size_t d = 0; d < docs.size(); ++d) {
        CookieDoc doc;
        if (!readDoc(docs[d], text, log) || !doc.parse(text.getString(), log) || doc.foreign)
            continue;
        for (const StoredCookie& c : doc.cookies) {
            const std::string* key = c.attr("key");
            if (key == nullptr) continue;
            for (const StoredPair& p : c.pairs) {
                ++stored;
                if (pairExpired(c, p, now))
                    hasExpired[d] = true;
                else
                    live.push_back({p.lastUse(), d, useKey(*key, p)});
            }
        }
    }
    text.blankAndClear();
    int64_t delta = 0;
    if (stored > kMaxCookies) {
        // Expired cookies go first, then the least recently used.
        std::vector<std::unordered_set<std::string>> drop(docs.size());
        if (live.size() > static_cast<size_t>(kMaxCookies)) {
            log.LogInfo("Cookie store full; the least recently used cookies leave it.");
            std::stable_sort(live.begin(), live.end(),
                             [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
            for (size_t i = 0; i < live.size() - static_cast<size_t>(kMaxCookies); ++i)
                drop[live[i].doc].insert(live[i].who);
        }
        for (size_t d = 0; d < docs.size(); ++d) {
            if (drop[d].empty() && !hasExpired[d]) continue;
            // Locked one at a time: no lock is held while waiting for another.
            (void)updateDoc(docs[d], false, log, delta, [&](CookieDoc& doc) {
                bool changed = false;
                for (StoredCookie& c : doc.cookies) {
                    const std::string* key = c.attr("key");
                    for (StoredPair& p : c.pairs) {
                        if (pairExpired(c, p, now) ||
                            (key != nullptr && drop[d].count(useKey(*key, p)) != 0))
                            p.gone = changed = true;
                    }
                }
                return changed;
            });
        }
    }
    return std::max<int64_t>(0, stored + delta);
}

} // namespace tessaro
