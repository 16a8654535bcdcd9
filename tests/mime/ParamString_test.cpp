// Quoted strings lifted out of a field value, with and without backslash
// escapes, including quotes left open and line ends inside them.
#include "mime/ParamString.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessaro {
namespace {

TEST(ParamString, LiftsQuotedStrings) {
    struct Case {
        const char* in;
        bool escapes;
        const char* text;
        std::vector<std::string> params;
        // With lone backslashes kept; empty when the same as params.
        std::vector<std::string> kept = {};
    } cases[] = {
        {"plain; x=1", true, "plain; x=1", {}},
        {"text/plain; name=\"a b.txt\"; x=1", true, "text/plain; name=<[[0]]>; x=1", {"a b.txt"}},
        // A backslash takes the byte after it, whichever it is.
        {"a=\"x\\\"y\"; b=\"p\\q\\\\\"",
         true,
         "a=<[[0]]>; b=<[[1]]>",
         {"x\"y", "pq\\"},
         {"x\"y", "p\\q\\"}},
        // A Windows path written unescaped, and a share name.
        {"f=\"C:\\Users\\b\\r.pdf\"; g=\"\\\\srv\\s\\a.txt\"",
         true,
         "f=<[[0]]>; g=<[[1]]>",
         {"C:Usersbr.pdf", "\\srvsa.txt"},
         {"C:\\Users\\b\\r.pdf", "\\srv\\s\\a.txt"}},
        // Comments (nested, with quotes and escapes inside) are blanks.
        {"t/s (c \"q; x=1\" (n\\))); b=\"(v)\"", true, "t/s  ; b=<[[0]]>", {"(v)"}},
        {"t/s (open; b=1", true, "t/s  ", {}},
        // A copy-numbered file name sent unquoted keeps its parentheses and
        // blanks; any other comment ends a begun value, as other readers end it.
        {"a; name=Scan (2).pdf; b=(c)1", true, "a; name=<[[0]]>; b= 1", {"Scan (2).pdf"}},
        {"a; filename*=UTF-8''report%20(1).pdf",
         true,
         "a; filename*=<[[0]]>",
         {"UTF-8''report%20(1).pdf"}},
        {"a; name=report.pdf (1).exe; b=1", true, "a; name=<[[0]]>; b=1", {"report.pdf (1).exe"}},
        {"a; name=a (1).tar.gz", true, "a; name=<[[0]]>", {"a (1).tar.gz"}},
        {"a; boundary=abc(1)", true, "a; boundary=<[[0]]>", {"abc(1)"}},
        {"a; filename=safe.pdf (c) \"evil.exe\"; b=1",
         true,
         "a; filename=<[[0]]>; b=1",
         {"safe.pdf (c)"}},
        {"a; charset=utf-8 (x) \"q\"; b=1", true, "a; charset=utf-8  ; b=1", {}},
        // A value spelling a placeholder is text, not another value.
        {"x=\"evil.exe\"; filename=<[[0]]>",
         true,
         "x=<[[0]]>; filename=<[[1]]>",
         {"evil.exe", "<[[0]]>"}},
        {"a; name=Scan (a; b=evil).pdf", true, "a; name=Scan  ", {}},
        {"a; x=y (; filename=evil.exe; z=); filename=safe.pdf",
         true,
         "a; x=y  ; filename=safe.pdf",
         {}},
        {"a; charset=iso-8859-7 (Greek); b=c", true, "a; charset=iso-8859-7  ; b=c", {}},
        {"a; boundary=abc (x)", true, "a; boundary=abc  ", {}},
        {"t/s (c); b=1", false, "t/s (c); b=1", {}},
        {"a=\"x\\\"y\"; b=1", false, "a=<[[0]]>y<[[1]]>", {"x\\", "; b=1"}},
        {"name=\"open", true, "name=<[[0]]>", {"open"}},
        {"a=\"x\r\nb", true, "a=<[[0]]>\nb", {"x"}},
        {"a=\"x\\", true, "a=<[[0]]>", {"x"}},
        {"a=\"\"", false, "a=<[[0]]>", {""}},
        {"\"\"\"", true, "<[[0]]><[[1]]>", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)) + (c.escapes ? " escapes" : ""));
        ParamString p;
        p.setString(c.in, c.escapes);
        EXPECT_STREQ(p.getString(), c.text);
        ASSERT_EQ(p.numParams(), static_cast<int32_t>(c.params.size()));
        for (size_t i = 0; i < c.params.size(); ++i) {
            EXPECT_EQ(p.getParam(static_cast<int32_t>(i)), c.params[i]);
            EXPECT_EQ(p.getParamKeepingBackslashes(static_cast<int32_t>(i)),
                      c.kept.empty() ? c.params[i] : c.kept[i]);
        }
    }
}

} // namespace
} // namespace tessaro
