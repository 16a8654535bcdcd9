#include "ssh/client/SshText.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/text/TextSearch.h"
#include "core/text/XString.h"
#include "platform/codepage.h"

#include <cstring>
#include <string>

namespace tessaro::sshtext {

namespace {

// The code page of a charset name for received text: UTF-8 for an empty
// name, the ANSI code page for "ansi", 0 for a name we do not know.
int32_t receivedCodePage(const char* charset) {
    StringBuffer name(charset ? charset : "");
    name.trimWhitespace();
    if (name.getSize() == 0 || name.equalsIgnoreCase("utf-8") || name.equalsIgnoreCase("utf8"))
        return 65001;
    if (name.equalsIgnoreCase("ansi")) return platform::ansiCodePage();
    return charsetNameToCodePage(name.getString());
}

} // namespace

bool appendReceived(const unsigned char* data, uint32_t n, const char* charset, XString& out) {
    const int32_t codePage = receivedCodePage(charset);
    if (codePage == 0) return false;
    if (data == nullptr || n == 0) return true;
    // The bytes are copied only when a NUL character must become a blank.
    DataBuffer copy;
    const unsigned char* p = data;
    if (hasNulCharacter(codePage, data, n)) {
        if (!copy.append(data, n)) return false;
        blankNulCharacters(codePage, copy.getData(), n);
        p = copy.getData();
    }
    // UTF-8 that is already well formed goes into the text as it is.
    if (codePage == 65001 && isWellFormedUtf8(p, n))
        return out.appendUtf8N(reinterpret_cast<const char*>(p), static_cast<int32_t>(n));
    // What does not decode in the charset shows as U+FFFD; the text goes on
    // after it.
    DataBuffer utf8;
    // The replacing form's false only says a mark stands in for something.
    (void)EncodingConvert().convertReplacing(codePage, 65001, p, n, utf8);
    return out.appendUtf8N(reinterpret_cast<const char*>(utf8.getData()),
                           static_cast<int32_t>(utf8.getSize()));
}

bool viewBytesToSend(const XString& text, const char* charset, SendBytes& out) {
    auto view = [&out](const void* p, size_t n) {
        out.data = static_cast<const unsigned char*>(p);
        out.size = static_cast<uint32_t>(n);
        return true;
    };
    StringBuffer name(charset ? charset : "");
    name.trimWhitespace();
    _tsCharset cs;
    if (name.getSize() != 0) cs.setByName(name.getString());
    if (cs.getCodePage() == 0) {
        const StringBuffer& utf8 = text.getCurrentUtf8Sb();
        return view(utf8.getString(), utf8.getSize());
    }
    if (cs.getCodePage() == 28591) cs.setByCodePage(1252);
    // Text already held in the wanted form goes out as it is.
    if (cs.getCodePage() == 65001 && text.isUtf8Current()) {
        const StringBuffer& utf8 = text.getUtf8Sb();
        return view(utf8.getString(), utf8.getSize());
    }
    if (cs.getCodePage() == platform::ansiCodePage() && text.isAnsiCurrent() &&
        text.getAnsiState() != XString::kAnsiLossy)
        return view(text.getAnsi(), text.getSizeAnsi());
    out.converted.clear();
    const bool ok = text.getConverted(cs, out.converted);
    view(out.converted.getData(), out.converted.getSize());
    return ok;
}

bool bytesToSend(const XString& text, const char* charset, DataBuffer& out) {
    SendBytes bytes;
    const bool ok = viewBytesToSend(text, charset, bytes);
    return out.append(bytes.data, bytes.size) && ok;
}

MatchWait::MatchWait(const XString& pattern, const XString& charset, bool caseSensitive)
    : m_caseSensitive(caseSensitive) {
    m_charset.setString(charset.getAnsi());
    m_charset.toLowerCase();
    m_charset.trimWhitespace();
    if (m_charset.getSize() == 0) m_charset.setString("ansi");
    if (m_charset.equals("unicode")) m_charset.setString("utf-8");

    if (m_charset.equals("ansi")) {
        m_pattern.setString(pattern.getAnsi());
    } else if (m_charset.equals("utf-8")) {
        m_pattern.setString(pattern.getUtf8());
    } else {
        DataBuffer bytes;
        if (!pattern.getConvertedByName(m_charset.getString(), bytes) && bytes.getSize() == 0)
            m_pattern.setString(pattern.getUtf8());
        else
            m_pattern.appendN(reinterpret_cast<const char*>(bytes.getData()),
                              static_cast<int32_t>(bytes.getSize()));
    }
    // A NUL from a wide charset would end the pattern early.
    const char* raw = m_pattern.getString();
    std::string cut(raw, std::strlen(raw));
    m_pattern.setString(cut.c_str());

    if (m_pattern.getSize() == 0) m_pattern.setString("*");
    if (m_pattern.lastChar() != '*') m_pattern.appendChar('*');
    if (m_pattern.getString()[0] != '*') m_pattern.prepend("*");

    const uint32_t size = m_pattern.getSize();
    const uint32_t stars = static_cast<uint32_t>(m_pattern.countChar('*'));
    m_literalLength = size > stars ? size - stars : 1;
    // A "*" with a literal character on each side somewhere before and after.
    const char* p = m_pattern.getString();
    uint32_t first = 0, last = size;
    while (first < size && p[first] == '*')
        ++first;
    while (last > first && p[last - 1] == '*')
        --last;
    for (uint32_t i = first; i < last; ++i)
        if (p[i] == '*') m_innerStar = true;
}

bool MatchWait::test(const DataBuffer& buffered, uint32_t before) const {
    const uint32_t size = buffered.getSize();
    if (size == 0) return false;
    uint32_t start = 0;
    if (!m_innerStar && before > m_literalLength + 1) start = before - (m_literalLength + 1);
    if (start > size) start = size;
    std::string window(reinterpret_cast<const char*>(buffered.getData()) + start, size - start);
    // The text is a C string to the matcher: a NUL must not hide what follows.
    for (char& c : window)
        if (c == '\0') c = ' ';
    return wildcardMatch(window.c_str(), m_pattern.getString(), m_caseSensitive);
}

} // namespace tessaro::sshtext
