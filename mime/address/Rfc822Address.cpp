#include "mime/address/Rfc822Address.h"

#include "core/containers/ExtPtrArray.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/TextSearch.h"

#include <cstring>
#include <memory>
#include <string>

namespace tessaro {

namespace {

bool hasX400Marker(const std::string& s) {
    return s.find("C=") != std::string::npos || s.find("O=") != std::string::npos ||
           s.find("CN=") != std::string::npos || s.find("P=") != std::string::npos;
}

std::string trimChars(const std::string& s, const char* set) {
    size_t a = s.find_first_not_of(set);
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(set);
    return s.substr(a, b - a + 1);
}

void eraseAll(std::string& s, char c) {
    std::string r;
    r.reserve(s.size());
    for (char ch : s)
        if (ch != c) r.push_back(ch);
    s.swap(r);
}

void setSb(StringBuffer& sb, const std::string& s) {
    sb.clear();
    sb.appendN(s.data(), static_cast<int32_t>(s.size()));
}

bool nameHasHighByte(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

} // namespace

Rfc822Address::Rfc822Address(const StringBuffer* text) {
    if (text != nullptr && text->isValidObject()) parse(*text);
}

Rfc822Address::~Rfc822Address() = default;

void Rfc822Address::parse(const StringBuffer& text) {
    if (text.getSize() == 0) return;
    if (stristr(text.getString(), "undisclosed recipient") != nullptr ||
        stristr(text.getString(), "undisclosed-recipient") != nullptr)
        return;

    std::string src = trimChars(std::string(text.getString(), text.getSize()), " \t");
    if (src.empty()) return;
    setSb(m_source, src);

    bool hasAngle = src.find('<') != std::string::npos;
    if (hasX400Marker(src)) {
        if (!hasAngle) {
            setSb(m_address, src);
            m_valid = true;
            return;
        }
        size_t lt = src.find('<');
        size_t gt = src.find('>', lt);
        std::string name = src.substr(0, lt);
        std::string addr = gt == std::string::npos ? src.substr(lt) : src.substr(lt, gt - lt + 1);
        for (std::string* s : {&name, &addr}) {
            eraseAll(*s, '<');
            eraseAll(*s, '>');
        }
        eraseAll(name, '"');
        setSb(m_name, trimChars(name, " \t\r\n"));
        setSb(m_address, trimChars(addr, " \t\r\n"));
        m_valid = true;
        return;
    }

    const int32_t len = static_cast<int32_t>(src.size());
    size_t at = src.rfind('@');
    int32_t p = at != std::string::npos ? static_cast<int32_t>(at) : (len > 1 ? len - 2 : 0);

    int32_t i = p > 0 ? p - 1 : 0;
    while (i > 0 && src[i] != ' ' && src[i] != '<')
        --i;
    int32_t start = 0;
    bool afterDelim = i >= 0 && (src[i] == ' ' || src[i] == '<');
    if (afterDelim) start = i + 1;

    int32_t e = p + 1;
    while (e < len && src[e] != ' ' && src[e] != '>')
        ++e;
    int32_t end = e - 1;

    std::string addr = end >= start ? src.substr(start, end - start + 1) : std::string();
    m_valid = true;

    std::string name;
    if (afterDelim && i > 0) {
        const int32_t partEnd = i; // index of the blank or '<' that ends the name part
        int32_t k = 0;
        while (k < partEnd && (src[k] == '"' || src[k] == '\''))
            ++k;
        int32_t q = k;
        while (q < partEnd && !(src[q] == '"' && (q == 0 || src[q - 1] != '\\')))
            ++q;
        int32_t pos = q;
        while (pos >= k && (src[pos] == ' ' || src[pos] == '<'))
            --pos;
        if (pos >= k && (src[pos] == '"' || src[pos] == '\'')) --pos;
        if (pos >= k) name = src.substr(k, pos - k + 1);
        name = trimChars(name, " \t");
        if (name == addr) name.clear();
        if (name.find("?8bit?") != std::string::npos) {
            StringBuffer enc;
            enc.appendN(name.data(), static_cast<int32_t>(name.size()));
            DataBuffer raw;
            ContentCoding().decodeEncodedWordsRaw(enc, raw);
            name.assign(reinterpret_cast<const char*>(raw.getData()), raw.getSize());
        }
        eraseAll(addr, ' ');
    }
    eraseAll(addr, '"');
    setSb(m_address, addr);

    if (nameHasHighByte(name)) {
        ContentCoding cc;
        cc.setEncodeCommas(true);
        StringBuffer w;
        cc.encodeWord(name.data(), static_cast<uint32_t>(name.size()), "utf-8", w);
        name.assign(w.getString(), w.getSize());
    }
    if (name.find("\x1b$B") != std::string::npos) {
        StringBuffer w;
        // A name the converter refuses stays as it was given, not cut.
        if (ContentCoding().encodeWordsBase64(name.data(), static_cast<uint32_t>(name.size()),
                                              50220, "iso-2022-jp", w))
            name.assign(w.getString(), w.getSize());
    }
    setSb(m_name, name);
}

Rfc822Address* Rfc822Address::fromNameAndAddress(const char* nameArg, const char* addressArg) {
    std::string name = nameArg ? nameArg : "";
    std::string given = addressArg ? addressArg : "";
    // A line break inside a header value would start a header line of its own.
    for (std::string* s : {&name, &given})
        for (char& c : *s)
            if (c == '\r' || c == '\n') c = ' ';
    if (stristr(name.c_str(), "?8bit?") != nullptr) {
        StringBuffer enc(name.c_str());
        DataBuffer raw;
        ContentCoding().decodeEncodedWordsRaw(enc, raw);
        name.assign(reinterpret_cast<const char*>(raw.getData()), raw.getSize());
    }
    if (name.find("\x1b$B") != std::string::npos) {
        StringBuffer w;
        // A name the converter refuses stays as it was given, not cut.
        if (ContentCoding().encodeWordsBase64(name.data(), static_cast<uint32_t>(name.size()),
                                              50220, "iso-2022-jp", w))
            name.assign(w.getString(), w.getSize());
    }
    std::string addr = given;
    size_t lt = addr.find('<');
    if (lt != std::string::npos) addr.erase(0, lt + 1);
    size_t gt = addr.rfind('>');
    if (gt != std::string::npos) addr.erase(gt);
    if (addr.find('"') == std::string::npos) eraseAll(addr, ' ');
    name = trimChars(name, " \t");
    // A name given in quotes already: the header form adds its own.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = trimChars(name.substr(1, name.size() - 2), " \t");
    addr = trimChars(addr, " \t");
    if (name == addr) name.clear();
    auto* a = new Rfc822Address(nullptr);
    a->m_valid = !addr.empty();
    setSb(a->m_name, name);
    setSb(a->m_address, addr);
    std::string full = name.empty() ? given : "\"" + name + "\" <" + given + ">";
    setSb(a->m_source, full);
    return a;
}

Rfc822Address* Rfc822Address::clone() const {
    auto* a = new Rfc822Address(nullptr);
    a->copyFrom(*this);
    return a;
}

void Rfc822Address::copyFrom(const Rfc822Address& other) {
    m_valid = other.m_valid;
    m_address.setSb(other.m_address);
    m_source.setSb(other.m_source);
    m_name.setSb(other.m_name);
}

void Rfc822Address::setName(const char* name) {
    m_name.setString(name);
}

void Rfc822Address::appendAddress(StringBuffer& out) const {
    out.appendSb(m_address);
}

void Rfc822Address::appendDecodedName(StringBuffer& out) const {
    if (m_name.getSize() == 0) return;
    if (m_name.containsIgnoreCase("?Q?") || m_name.containsIgnoreCase("?B?")) {
        StringBuffer tmp(m_name);
        ContentCoding().decodeEncodedWords(tmp);
        out.appendSb(tmp);
        return;
    }
    out.appendSb(m_name);
}

void Rfc822Address::appendHeaderForm(StringBuffer& out) const {
    if (m_name.getSize() != 0) {
        out.appendChar('"');
        if (m_name.containsChar('"') || m_name.containsChar('\\')) {
            // Inside the quotes a quote or backslash needs its backslash.
            for (int32_t i = 0; i < m_name.getSize(); ++i) {
                const char c = m_name.charAt(i);
                if (c == '"' || c == '\\') out.appendChar('\\');
                out.appendChar(c);
            }
        } else {
            out.appendSb(m_name);
        }
        out.append("\" <");
        out.appendSb(m_address);
        out.appendChar('>');
    } else if (m_address.containsChar(' ')) {
        out.appendChar('<');
        out.appendSb(m_address);
        out.appendChar('>');
    } else {
        out.appendSb(m_address);
    }
}

void Rfc822Address::appendDisplayForm(StringBuffer& out) const {
    if (m_name.getSize() == 0) {
        out.appendSb(m_address);
        return;
    }
    StringBuffer n;
    appendDecodedName(n);
    std::string s(n.getString(), n.getSize());
    if (!s.empty() && s[0] == '\'') {
        s.erase(0, 1);
        if (!s.empty() && s.back() == '\'') s.pop_back();
    }
    out.appendChar('"');
    out.appendN(s.data(), static_cast<int32_t>(s.size()));
    out.append("\" <");
    out.appendSb(m_address);
    out.appendChar('>');
}

bool Rfc822Address::replaceText(const char* find, const char* replacement) {
    int32_t n = m_address.replaceAllOccurrences(find, replacement);
    n += m_name.replaceAllOccurrences(find, replacement);
    n += m_source.replaceAllOccurrences(find, replacement);
    return n > 0;
}

Rfc822Address* newRfc822Address(const StringBuffer* text) {
    if (text == nullptr || !text->isValidObject()) return nullptr;
    auto a = std::make_unique<Rfc822Address>(text);
    if (!a->isValid()) return nullptr;
    return a.release();
}

namespace {

// Drops CR and LF; a tab that came right after a line feed becomes a blank,
// so a folded value reads as one line.
void unfoldAddressText(const std::string& in, StringBuffer& out) {
    char prev = 0;
    for (char c : in) {
        if (c == '\r' || c == '\n') {
            prev = c;
            continue;
        }
        out.appendChar(c == '\t' && prev == '\n' ? ' ' : c);
        prev = c;
    }
}

} // namespace

int32_t parseAddressList(const char* text, bool keepObjects, ExtPtrArray& out,
                         bool dropDuplicates) {
    if (text == nullptr) return 0;
    StringBuffer unfolded;
    unfoldAddressText(trimChars(text, " \t"), unfolded);

    ExtPtrArray pieces;
    pieces.setOwnsItems(true);
    unfolded.split(',', true, true, pieces);

    int32_t count = 0;
    for (int32_t i = 0; i < pieces.getSize(); ++i) {
        auto* piece = static_cast<StringBuffer*>(pieces.elementAt(i));
        auto addr = std::make_unique<Rfc822Address>(piece);
        if (!addr->isValid()) continue;
        ++count;
        if (dropDuplicates) {
            bool dup = false;
            for (int32_t j = 0; j < out.getSize() && !dup; ++j) {
                TessaroObject* item = out.elementAt(j);
                if (item == nullptr) continue;
                const char* existing = keepObjects ? static_cast<Rfc822Address*>(item)->getAddress()
                                                   : static_cast<StringBuffer*>(item)->getString();
                StringBuffer a(addr->getAddress());
                dup = a.equalsIgnoreCase(existing);
            }
            if (dup) continue;
        }
        if (keepObjects) {
            out.appendPtr(addr.release());
        } else {
            out.appendPtr(new StringBuffer(addr->getAddress()));
        }
    }
    return count;
}

} // namespace tessaro
