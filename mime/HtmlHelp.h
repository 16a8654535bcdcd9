#pragma once

namespace tessaro {

class LogBase;
class StringBuffer;

// Finds, removes and inserts the charset declarations of HTML bodies (META
// http-equiv Content-Type tags and the XML declaration), and makes sure a
// body has html, head and body tags.
class HtmlHelp {
public:
    HtmlHelp() = default;
    virtual ~HtmlHelp() = default;

    static void getCharset(const StringBuffer& html, StringBuffer& out);
    // Sets out to the declared charset; leaves it alone when none is found.
    // With html5Form a <meta charset=...> tag declares it too (the first
    // declaring META tag of either form wins).
    static void getCharsetFromText(const char* html, StringBuffer& out, bool html5Form = false);
    static void removeMetaContentType(StringBuffer& html);
    static void ensureHtmlStructure(StringBuffer& html);
    static void setMetaCharset(StringBuffer& html, const char* charset);
    static void getAttributeValue(const char* tag, const char* name, StringBuffer& out);
    // Rewrites one tag into a regular form: attribute values quoted, names
    // without colons, whitespace collapsed.
    static void cleanTag(const char* tag, StringBuffer& out, LogBase* log);
};

} // namespace tessaro
