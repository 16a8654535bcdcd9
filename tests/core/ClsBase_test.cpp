/*
 * Exercises the logging and conversion helpers that classes derived from ClsBase share, plus the
 * certificate holder SslClientCerts. A small subclass runs a fake operation, and the tests compare
 * the log text left behind with exact expected text. Charset conversion is checked against the
 * iconv tool and saved XML against xmllint, so both programs and a POSIX shell must be present.
 * The exception tests work on breadcrumb counters that belong to no single object, so they are
 * cleared again at the end.
 */
#include "charset/_tsCharset.h"
#include "core/ClsBase.h"
#include "core/log/LogNull.h"
#include "core/os/SslClientCerts.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using tessaro::testhelp::readAll;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;

namespace {

// Smallest usable subclass: it gives the tests an operation to run and a way to choose the
// component kind.
class Impl : public ClsBase {
public:
    // The kind must be set before an operation starts, because the Component line of the log is
    // chosen from it.
    explicit Impl(int32_t kind = 0) { m_componentKind = kind; }

    // Runs one operation whose outcome the caller picks. Both exits go through op.finish, which
    // writes the Success or Failed line and hands the same result back. The failing path leaves
    // before the inner context is opened.
    bool Work(bool ok, const char* reply) {
        ClsOperation op(*this, "SendEmail");
        log().LogData("serverReply", reply);
        if (!ok) return op.finish(false);
        log().EnterContext("inner", true);
        log().LogInfo("inner work");
        log().LeaveContext();
        return op.finish(true);
    }
};

// Returns the whole log as text, so that it can be compared or searched.
std::string text(ClsBase& obj) {
    StringBuffer sb;
    obj.log().getText(sb);
    return sb.getString();
}

// Asks the system for the account name, since the expected log must hold whoever runs the test.
// The command ends its output with a newline, which has to go before the name is placed inside a
// log line.
std::string userName() {
    std::string u = runCommand("id -un");
    while (!u.empty() && (u.back() == '\n' || u.back() == '\r'))
        u.pop_back();
    return u;
}

} // namespace

TEST(ClsBase, OperationFrameLogsDateComponentAndResult) {
    Impl obj;
    EXPECT_EQ(obj.validityWord(), 0x991144AAu);
    // This line must be missing from the expected text below: starting an operation discards what
    // the log held before.
    obj.log().LogInfo("left over from an earlier operation");
    EXPECT_TRUE(obj.Work(true, "250 OK"));
    // Nesting shows as two spaces per open context, so "inner work" inside inner inside SendEmail
    // inside the root stands six spaces in.
    EXPECT_EQ(text(obj), "TessaroLog:\r\n"
                         "  SendEmail:\r\n"
                         "    DllDate: Nov 23 2010\r\n"
                         "    Username: " +
                             userName() +
                             "\r\n"
                             "    Component: Visual C++ 10.0\r\n"
                             "    serverReply: 250 OK\r\n"
                             "    inner:\r\n"
                             "      inner work\r\n"
                             "    Success.\r\n");
    // A depth of 1 means that just the root context TessaroLog is still open, so the operation
    // closed its own.
    EXPECT_EQ(obj.log().contextDepth(), 1);

    EXPECT_FALSE(obj.Work(false, "554 no"));
    std::string t = text(obj);
    EXPECT_EQ(t.find("Success."), std::string::npos);
    // The failing call skips the inner context, so Failed must follow the server reply directly.
    EXPECT_NE(t.find("    serverReply: 554 no\r\n    Failed.\r\n"), std::string::npos) << t;
    EXPECT_EQ(obj.log().contextDepth(), 1);
}

TEST(ClsBase, TextConvertedForACharsetMatchesIconv) {
    struct Case {
        const char* charset;
        const char* text;
        bool bom;
        const char* iconvTarget; // what the bytes must equal
        // Byte order mark expected in front of the text; iconv writes none when the target names
        // its byte order, so it is added by hand.
        std::string mark;
    } cases[] = {
        {"windows-1252",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC"
         "5",
         false, "WINDOWS-1252", ""},
        // Latin-1 has no euro sign: written as its windows-1252 superset.
        {"iso-8859-1", "caf\xC3\xA9 \xE2\x82\xAC", false, "WINDOWS-1252", ""},
        {"utf-16", "a\xC3\xA9\xE4\xB8\xAD", true, "UTF-16LE", "\xFF\xFE"},
        {"utf-16be", "a\xC3\xA9", true, "UTF-16BE", "\xFE\xFF"},
        {"utf-8", "\xC3\xA9t\xC3\xA9", true, "UTF-8", "\xEF\xBB\xBF"},
        {"utf-8", "\xC3\xA9t\xC3\xA9", false, "UTF-8", ""},
        {"shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC", false, "SHIFT_JIS", ""},
    };
    for (const Case& c : cases) {
        Impl obj;
        _tsCharset cs;
        cs.setByName(c.charset);
        XString text;
        text.setFromUtf8(c.text);
        DataBuffer out;
        // Old content must be gone afterwards: the conversion replaces the buffer instead of
        // appending to it.
        out.append("stale", 5);
        LogNull log;
        ASSERT_TRUE(obj.convertTextForCharset(cs, text, out, c.bom, true, false, log)) << c.charset;
        // The text is placed between single quotes in a shell command, so a case must not contain
        // a single quote. For utf-16be the mark FE FF is followed by 00 61 00 E9.
        const std::string expected = c.mark + runCommand(std::string("printf '%s' '") + c.text +
                                                         "' | iconv -f UTF-8 -t " + c.iconvTarget);
        // The length is passed explicitly because UTF-16 output contains zero bytes, which would
        // end a C string early.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()),
                  expected)
            << c.charset;
    }
}

TEST(ClsBase, FailedCharsetConversionLogsCountsHintAndClosesOnRequest) {
    for (bool hint : {false, true}) {
        Impl obj;
        // Opened by hand because the conversion is asked, by its true sixth argument, to close the
        // context when it fails.
        obj.log().EnterContext("PostText", true);
        _tsCharset cs;
        cs.setByName("iso-8859-1");
        XString in;
        in.setFromUtf8("ab\xE4\xB8\xAD"); // a CJK character Latin-1 cannot hold
        DataBuffer out;
        EXPECT_FALSE(obj.convertTextForCharset(cs, in, out, false, hint, true, obj.log()));
        const std::string t = text(obj);
        EXPECT_NE(t.find("Character encoding conversion failed."), std::string::npos) << t;
        // Counts characters, not bytes: a, b and one CJK character make 3, although the UTF-8
        // input is 5 bytes long.
        EXPECT_NE(t.find("NumCharsIn: 3"), std::string::npos) << t;
        EXPECT_NE(t.find("Charset: iso-8859-1"), std::string::npos) << t;
        EXPECT_NE(t.find("ConvertedToNumBytes: " + std::to_string(out.getSize())),
                  std::string::npos)
            << t;
        // The advice about the Charset property must appear exactly when the hint argument was
        // true.
        EXPECT_EQ(t.find("Set the Charset property") != std::string::npos, hint) << t;
        EXPECT_NE(t.find("Failed."), std::string::npos);
        EXPECT_EQ(obj.log().contextDepth(), 1); // the operation's context was left
    }
}

TEST(ClsBase, ComponentTextFollowsTheKind) {
    struct Case {
        int32_t kind;
        const char* text;
    } cases[] = {{0, "Visual C++ 10.0"}, {1, ".NET 1.*"},         {2, ".NET 2.0"},
                 {3, "ActiveX"},         {264, ".NET 2.0 / x64"}, {-7, "Visual C++ 10.0"}};
    // The last case, -7, shows that an unknown kind falls back to the same text as kind 0.
    for (const auto& c : cases) {
        Impl obj(c.kind);
        obj.Work(true, "x");
        EXPECT_NE(text(obj).find(std::string("Component: ") + c.text + "\r\n"), std::string::npos)
            << c.kind;
    }
    // A log that records nothing takes the call as well.
    LogNull none;
    logUsernameAndComponent(0, none);
}

TEST(ClsBase, InternalExceptionListsCountersSetSinceTheLastClear) {
    Impl obj;
    // Two counters are set before the clear to show the difference: HttpGCP is reset by it, while
    // ClsCryptGcp keeps its 7 and turns up in the report.
    breadcrumbs::set(Breadcrumb::ClsCryptGcp, 7);
    breadcrumbs::set(Breadcrumb::HttpGCP, 3);
    obj.exceptionLog().append("stale");
    obj.clearExceptionInfo();
    EXPECT_EQ(breadcrumbs::get(Breadcrumb::HttpGCP), 0);
    EXPECT_EQ(breadcrumbs::get(Breadcrumb::ClsCryptGcp), 7);
    EXPECT_EQ(obj.exceptionLog().getSize(), 0);

    breadcrumbs::set(Breadcrumb::ProgressMonGCP, -2);
    breadcrumbs::set(Breadcrumb::ClsZipGcp, 12);
    obj.exceptionLog().append("caught in inflate");
    obj.log().LogInfo("discarded by the report");
    obj.logInternalException("CopyMail");
    // Counters at zero, such as HttpGCP, are left out, and negative ones are listed. The order is
    // fixed and not that of setting: ClsZipGcp was set after ProgressMonGCP but comes first.
    EXPECT_EQ(text(obj), "TessaroLog:\r\n"
                         "  CopyMail:\r\n"
                         "    DllDate: Nov 23 2010\r\n"
                         "    Internal exception\r\n"
                         "    ExceptionUpdate: 1005\r\n"
                         "    ClsZipGcp: 12\r\n"
                         "    ClsCryptGcp: 7\r\n"
                         "    ProgressMonGCP: -2\r\n"
                         "    exceptionLog: caught in inflate\r\n");
    breadcrumbs::clearAll();
}

TEST(ClsBase, SaveLastErrorTrimsThePathAndWritesWellFormedXml) {
    TempDir dir;
    Impl obj;
    // The reply holds a tag, quotes, an ampersand and "]]>", all of which would break the XML if
    // written unescaped.
    obj.Work(false, "550 <a href=\"x\">&</a> ]]> done");
    EXPECT_FALSE(obj.SaveLastError(nullptr));
    // A path of nothing but whitespace is empty once trimmed and is refused like a null one.
    EXPECT_FALSE(obj.SaveLastError(" \t\r\n"));
    const std::string path = dir.file("err.xml");
    ASSERT_TRUE(obj.SaveLastError(("  " + path + "\r\n").c_str()));
    StringBuffer xml;
    obj.log().getXml(xml);
    EXPECT_EQ(readAll(path), xml.getString());
    // xmllint prints nothing for well-formed input, so the exit code line is all the output there
    // may be.
    EXPECT_EQ(runCommand("xmllint --noout '" + path + "' 2>&1; echo rc=$?"), "rc=0\n");
    // A missing directory is not created; the save reports failure.
    EXPECT_FALSE(obj.SaveLastError((dir.file("missing") + "/err.xml").c_str()));
}

namespace {
int g_liveCerts = 0;
struct FakeCert : TessaroObject {
    FakeCert() { ++g_liveCerts; }
    ~FakeCert() override { --g_liveCerts; }
};
} // namespace

TEST(SslClientCerts, OwnsItsCertificates) {
    {
        // The inner block ends the holder's life before the final count, which shows that its
        // destructor deletes both certificates. Until the first successful add the list pointer
        // stays null, and a refused null does not create it.
        SslClientCerts certs;
        EXPECT_EQ(certs.clientCerts(), nullptr);
        EXPECT_FALSE(certs.addClientCert(nullptr));
        EXPECT_EQ(certs.clientCerts(), nullptr);
        EXPECT_TRUE(certs.addClientCert(new FakeCert));
        EXPECT_TRUE(certs.addClientCert(new FakeCert));
        EXPECT_EQ(certs.numClientCerts(), 2);
        EXPECT_EQ(g_liveCerts, 2);
    }
    EXPECT_EQ(g_liveCerts, 0);
}
