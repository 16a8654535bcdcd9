/*
 * Tests Logger, which collects entries in a tree of contexts and renders that tree as text, XML or
 * HTML. EnterContext makes a new context current and LeaveContext goes back to its parent,
 * dropping contexts that stayed empty, while the root remains current until the end. The tests
 * build small logs and compare whole renderings, so indentation, line ends and escaping are all
 * fixed by them. For saved XML, xmllint and Python's parser judge the file independently. The last
 * test works on LogEntry2, the node type, directly.
 */
#include "core/log/LogEntry2.h"
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "tests/support/OsTestHelpers.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace tessaro;
using tessaro::testhelp::readAll;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::runPython;
using tessaro::testhelp::TempDir;

namespace {

// The three helpers render into a new buffer and copy the result out before that buffer is
// destroyed.
std::string text(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}
std::string xml(Logger& log) {
    StringBuffer sb;
    log.getXml(sb);
    return sb.getString();
}
std::string html(Logger& log) {
    StringBuffer sb;
    log.getHtml(sb);
    return sb.getString();
}

} // namespace

// One tree, three forms: text indents two spaces per level, XML names elements after the entries
// and uses "error" for errors, and HTML nests a blockquote per context.
TEST(Logger, RendersTheOperationExampleInAllThreeForms) {
    Logger log;
    log.clear();
    log.EnterContext("SendEmail", true);
    log.LogData("DllDate", "Nov 23 2010");
    log.LogError("Failed.");
    log.LeaveContext();

    EXPECT_EQ(text(log), "TessaroLog:\r\n"
                         "  SendEmail:\r\n"
                         "    DllDate: Nov 23 2010\r\n"
                         "    Failed.\r\n");
    EXPECT_EQ(xml(log), "<TessaroLog>\r\n"
                        "<SendEmail>\r\n"
                        "<DllDate>Nov 23 2010</DllDate>\r\n"
                        "<error>Failed.</error>\r\n"
                        "</SendEmail>\r\n"
                        "</TessaroLog>\r\n");
    EXPECT_EQ(html(log), "TessaroLog:<blockquote>\r\n"
                         "SendEmail:<blockquote>\r\n"
                         "DllDate: Nov 23 2010<br>\r\n"
                         "Failed.<br>\r\n"
                         "</blockquote>\r\n"
                         "</blockquote>\r\n");
}

TEST(Logger, RenderingsReplaceTheOutputAndClearStartsOver) {
    Logger log;
    log.LogInfo("one");
    StringBuffer sb("old text");
    log.getText(sb);
    EXPECT_STREQ(sb.getString(), "TessaroLog:\r\n  one\r\n");
    log.clear();
    EXPECT_EQ(text(log), "TessaroLog:\r\n");
    EXPECT_EQ(xml(log), "<TessaroLog>\r\n</TessaroLog>\r\n");
}

TEST(Logger, NamesAreNormalisedAndValuesDefaulted) {
    Logger log;
    // Surrounding white space is trimmed and the inner space becomes an underscore, giving
    // my_name.
    EXPECT_TRUE(log.LogData(" \tmy name \r\n", "v"));
    EXPECT_TRUE(log.LogData("nothing", nullptr));
    // A name that is null or trims to nothing is refused, and its value appears nowhere in the
    // rendering.
    EXPECT_FALSE(log.LogData(" \t\r\n ", "dropped"));
    EXPECT_FALSE(log.LogData(nullptr, "dropped"));
    // Null texts are accepted but leave no line behind, unlike a null data value, which is
    // rendered as (NULL).
    EXPECT_TRUE(log.LogError(nullptr));
    EXPECT_TRUE(log.LogInfo(nullptr));
    EXPECT_TRUE(log.LogRaw(nullptr));
    // Context names are kept as given.
    log.EnterContext("a b", true);
    log.LogInfo("x");
    EXPECT_EQ(text(log), "TessaroLog:\r\n"
                         "  my_name: v\r\n"
                         "  nothing: (NULL)\r\n"
                         "  a b:\r\n"
                         "    x\r\n");
}

TEST(Logger, NumbersAreFormatted) {
    Logger log;
    // Written as a subtraction because 2147483648 on its own does not fit an int.
    log.LogDataLong("l", -2147483647 - 1);
    log.LogDataInt64("q", INT64_MIN);
    log.LogHex("h", 0xDEADBEEFu);
    log.LogHex("z", 0);
    log.LogTickCount("t");
    std::string t = text(log);
    EXPECT_NE(t.find("  l: -2147483648\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  q: -9223372036854775808\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  h: 0xdeadbeef\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  z: 0x0\r\n"), std::string::npos) << t;
    auto at = t.find("  t: ");
    ASSERT_NE(at, std::string::npos);
    // The tick value cannot be predicted, so only its digits are checked. The text searched for is
    // five characters long, hence at + 5 for the start of the value, which runs up to the carriage
    // return.
    std::string tick = t.substr(at + 5, t.find('\r', at) - at - 5);
    EXPECT_EQ(tick.find_first_not_of("0123456789abcdef"), std::string::npos) << tick;
}

TEST(Logger, EmptyContextsVanishUnlessDirectlyUnderTheRoot) {
    Logger log;
    // "empty" goes away when it is left because its parent is "outer"; "emptyAtRoot" has the root
    // as its parent and stays.
    log.EnterContext("outer", true);
    log.EnterContext("empty", true);
    log.LeaveContext();
    log.EnterContext("kept", true);
    log.LogInfo("in kept");
    log.LeaveContext();
    log.LeaveContext();
    log.EnterContext("emptyAtRoot", true);
    log.LeaveContext();
    EXPECT_EQ(text(log), "TessaroLog:\r\n"
                         "  outer:\r\n"
                         "    kept:\r\n"
                         "      in kept\r\n"
                         "  emptyAtRoot:\r\n");
    // An outer context whose only child vanished is itself empty now.
    log.clear();
    // c is dropped on leaving, which leaves b empty, so b is dropped in turn. Then a is empty as
    // well, but it sits directly under the root and is kept.
    log.EnterContext("a", true);
    log.EnterContext("b", true);
    log.EnterContext("c", true);
    log.LeaveContext();
    log.LeaveContext();
    log.LeaveContext();
    EXPECT_EQ(text(log), "TessaroLog:\r\n  a:\r\n");
}

// The TAR object's log drops empty contexts under the root too, also after
// a clear, and leaving the root still changes nothing.
TEST(Logger, PruningAtTheTopLevel) {
    Logger log;
    log.setPruneTopLevel(true);
    // The second round runs on the cleared log, showing that clear does not reset the pruning
    // setting.
    for (int round = 0; round < 2; ++round) {
        // With pruning on, the chain goes completely: b is dropped first, and then a, although a
        // is directly under the root.
        log.EnterContext("a", true);
        log.EnterContext("b", true);
        log.LeaveContext();
        log.LeaveContext();
        log.EnterContext("kept", true);
        log.LogInfo("x");
        log.LeaveContext();
        log.EnterContext("emptyAtRoot", true);
        log.LeaveContext();
        // One leave more than there were enters: the root stays current and is not pruned.
        log.LeaveContext();
        EXPECT_EQ(text(log), "TessaroLog:\r\n  kept:\r\n    x\r\n");
        log.clear();
    }
}

TEST(Logger, LeavingTheRootKeepsItCurrent) {
    Logger log;
    EXPECT_TRUE(log.LeaveContext());
    EXPECT_TRUE(log.LeaveContext());
    // The depth counts the root, so it is 1 with nothing open and 3 with two contexts open.
    EXPECT_EQ(log.contextDepth(), 1);
    log.LogInfo("still here");
    EXPECT_EQ(text(log), "TessaroLog:\r\n  still here\r\n");
    // A context an operation forgot to leave stays current until clear.
    log.EnterContext("open", true);
    log.EnterContext("open2", true);
    EXPECT_EQ(log.contextDepth(), 3);
    log.clear();
    EXPECT_EQ(log.contextDepth(), 1);
}

TEST(Logger, XmlWrapsSpecialValuesAndHtmlEncodesThem) {
    // In XML, markup characters, tabs and line feeds put the value into a CDATA section, while
    // double quotes alone do not. HTML escapes <, >, & and double quotes and passes other bytes
    // through. For "a]]>b" the first section holds "a]]" and the second ">b", so the closing mark
    // never appears inside either.
    struct Case {
        const char* value;
        const char* xml;
        const char* html;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"a<b", "<![CDATA[a<b]]>", "a&lt;b"},
        {"x & y", "<![CDATA[x & y]]>", "x &amp; y"},
        {"say \"hi\"", "say \"hi\"", "say &quot;hi&quot;"},
        {"tab\there", "<![CDATA[tab\there]]>", "tab\there"},
        {"two\nlines", "<![CDATA[two\nlines]]>", "two\nlines"},
        // A value cannot close the section early: "]]>" is split across two.
        {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>", "a]]&gt;b"},
        {"<![CDATA[x]]>", "<![CDATA[<![CDATA[x]]]]><![CDATA[>]]>", "&lt;![CDATA[x]]&gt;"},
        // Bytes XML cannot carry become U+FFFD.
        {"bell\x07", "bell\xEF\xBF\xBD", "bell\x07"},
        {"latin1 \xE9t\xE9", "latin1 \xEF\xBF\xBDt\xEF\xBF\xBD", "latin1 \xE9t\xE9"},
        {"utf8 \xC3\xA9", "utf8 \xC3\xA9", "utf8 \xC3\xA9"},
    };
    for (const auto& c : cases) {
        Logger log;
        log.LogData("v", c.value);
        EXPECT_EQ(xml(log),
                  std::string("<TessaroLog>\r\n<v>") + c.xml + "</v>\r\n</TessaroLog>\r\n")
            << c.value;
        EXPECT_EQ(html(log), std::string("TessaroLog:<blockquote>\r\nv: ") + c.html +
                                 "<br>\r\n</blockquote>\r\n")
            << c.value;
    }
}

TEST(Logger, NamesThatCannotBeElementNamesAreMappedInXml) {
    // Characters that do not fit an element name become underscores, and a leading digit gets one
    // in front. The colon is replaced too, as XML uses it for namespace prefixes. Valid UTF-8
    // letters stay, a stray byte does not, and an empty name becomes "_".
    struct Case {
        const char* name;
        const char* element;
    } cases[] = {
        {"DllDate", "DllDate"},
        {"x-y.z_1", "x-y.z_1"},
        {"1st", "_1st"},
        {"a<b>", "a_b_"},
        {"p:q", "p_q"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"bad\xFFname", "bad_name"},
        {"", "_"},
    };
    for (const auto& c : cases) {
        Logger log;
        // A context is used because its name is kept as given; LogData would trim the name and
        // refuse one with nothing left.
        log.EnterContext(c.name, true);
        log.LogInfo("i");
        log.LeaveContext();
        std::string e = c.element;
        EXPECT_EQ(xml(log), "<TessaroLog>\r\n<" + e + ">\r\n<info>i</info>\r\n</" + e +
                                ">\r\n</TessaroLog>\r\n")
            << c.name;
    }
    // The HTML rendering encodes names as well as values.
    Logger log;
    log.EnterContext("a<b>", true);
    log.LogData("x&y", "1");
    EXPECT_EQ(html(log), "TessaroLog:<blockquote>\r\n"
                         "a&lt;b&gt;:<blockquote>\r\n"
                         "x&amp;y: 1<br>\r\n"
                         "</blockquote>\r\n"
                         "</blockquote>\r\n");
}

// A saved log is well formed whatever the values hold, and a parser gives the
// logged text back.
TEST(Logger, SavedXmlIsWellFormedAndKeepsHostileValues) {
    TempDir dir;
    // The space in the file name is why the path is quoted in the shell command below.
    const std::string path = dir.file("last error.xml");
    Logger log;
    log.EnterContext("Hostile Context", true);
    log.LogData("reply", "550 <evil>&amp; ]]></reply><injected/>");
    log.LogData("file", "C:\\a&b\\<x>.txt");
    log.LogError("]]>]]>");
    log.LogInfo("<![CDATA[ already ]]> wrapped");
    // Raw text does not appear in the XML: the list of parsed elements below has no entry for it.
    log.LogRaw("</TessaroLog><raw/>");
    log.LogData("ctl", "nul\x01\x1f end");
    log.LogData("a<b", "name too");
    log.LeaveContext();
    ASSERT_TRUE(log.saveXmlToFile(nullptr, path.c_str()));

    // Error output is merged in and the exit status appended, so "rc=0" on its own means both
    // success and no complaints.
    std::string lint = runCommand("xmllint --noout '" + path + "' 2>&1; echo rc=$?");
    EXPECT_EQ(lint, "rc=0\n");

    // Text is printed only for elements without children, since a context holds nothing but line
    // breaks between them. ascii() escapes what is not ASCII, which keeps the output independent
    // of the locale.
    std::string out = runPython("import xml.etree.ElementTree as ET\n"
                                "root = ET.parse('" +
                                path +
                                "').getroot()\n"
                                "for e in root.iter():\n"
                                "    print(ascii((e.tag, e.text if len(e) == 0 else None)))\n");
    // A single backslash in the value shows up as four here: Python's output doubles it, and the
    // C++ literal doubles it again.
    EXPECT_EQ(out, "('TessaroLog', None)\n"
                   "('Hostile_Context', None)\n"
                   "('reply', '550 <evil>&amp; ]]></reply><injected/>')\n"
                   "('file', 'C:\\\\a&b\\\\<x>.txt')\n"
                   "('error', ']]>]]>')\n"
                   "('info', '<![CDATA[ already ]]> wrapped')\n"
                   "('ctl', 'nul\\ufffd\\ufffd end')\n"
                   "('a_b', 'name too')\n");
    // The file must hold exactly what getXml renders.
    EXPECT_EQ(readAll(path), xml(log));
}

TEST(Logger, SaveToAnUnwritablePathFails) {
    Logger log;
    log.LogInfo("x");
    // Both a missing directory and an empty path make the save return false, and the log keeps its
    // entries.
    EXPECT_FALSE(log.saveXmlToFile(nullptr, "/nonexistent-dir/sub/log.xml"));
    EXPECT_FALSE(log.saveXmlToFile(nullptr, ""));
    EXPECT_EQ(text(log), "TessaroLog:\r\n  x\r\n");
}

TEST(Logger, DeepNestingRendersAndDestroysWithoutRecursion) {
    // Deep enough that a walk or a destructor recursing once per level could exhaust the stack.
    constexpr int kDepth = 50000;
    auto log = std::make_unique<Logger>();
    for (int i = 0; i < kDepth; ++i)
        log->EnterContext("c", true);
    log->LogInfo("bottom");
    // The contexts are still open at this point; the rendering closes them without waiting for
    // LeaveContext.
    std::string x = xml(*log);
    // XML is not indented, so each level adds just its two tags with line ends, 11 characters.
    // That makes 550000 for the contexts plus 50 for the root and the info line.
    EXPECT_EQ(x.size(),
              std::string("<TessaroLog>\r\n</TessaroLog>\r\n<info>bottom</info>\r\n").size() +
                  kDepth * std::string("<c>\r\n</c>\r\n").size());
    // Destroying the tree is part of the test, as its depth matters there just as it does for
    // rendering.
    log.reset();
}

TEST(Logger, ReadersOnAnotherThreadSeeWholeEntries) {
    Logger log;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            log.clear();
            log.EnterContext("Op", true);
            log.LogData("DllDate", "Nov 23 2010");
            log.LogError("Failed.");
            log.LeaveContext();
        }
        done = true;
    });
    int reads = 0;
    // The second condition guarantees at least one read, even if the writer is done before this
    // loop starts.
    while (!done || reads == 0) {
        std::string t = text(log);
        // Any snapshot is a prefix of the complete log, cut between entries.
        const std::string full =
            "TessaroLog:\r\n  Op:\r\n    DllDate: Nov 23 2010\r\n    Failed.\r\n";
        // Holds if t is a prefix of full: a read just after EnterContext sees the first two lines,
        // one just after clear only the root line. It has to be an EXPECT, since an ASSERT would
        // return past the join, and destroying a thread that is still joinable ends the process.
        EXPECT_EQ(full.compare(0, t.size(), t), 0) << t;
        ++reads;
    }
    // The writer uses log and done by reference, so it must end before they go out of scope.
    writer.join();
}

TEST(LogEntry2, SettingAKindReplacesNameValueAndChildren) {
    LogEntry2 e;
    EXPECT_EQ(e.kind(), LogEntry2::kInfo);
    e.setContext("ctx");
    // The entry takes ownership of the child, so the caller must not delete it, whether or not it
    // is accepted.
    ASSERT_TRUE(e.appendChild(new LogEntry2));
    EXPECT_EQ(e.childCount(), 1);
    EXPECT_STREQ(e.name()->getString(), "ctx");
    EXPECT_EQ(e.value(), nullptr);
    // Turning the context into a name and value drops its child; switching to a text kind further
    // down drops the name as well.
    e.setNameValue("n", "v");
    EXPECT_EQ(e.childCount(), 0);
    EXPECT_STREQ(e.value()->getString(), "v");
    EXPECT_FALSE(e.appendChild(new LogEntry2)); // not a context: deleted, refused
    e.setText(LogEntry2::kError, "err");
    EXPECT_EQ(e.name(), nullptr);
    EXPECT_EQ(e.kind(), LogEntry2::kError);
}
