#include "core/ClsBase.h"
#include "core/log/LogNull.h"
#include "core/os/SslClientCerts.h"
#include "core/text/StringBuffer.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using tessaro::testhelp::readAll;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;

namespace {

class Impl : public ClsBase {
public:
    explicit Impl(int32_t kind = 0) { m_componentKind = kind; }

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

std::string text(ClsBase& obj) {
    StringBuffer sb;
    obj.log().getText(sb);
    return sb.getString();
}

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
    obj.log().LogInfo("left over from an earlier operation");
    EXPECT_TRUE(obj.Work(true, "250 OK"));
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
    EXPECT_EQ(obj.log().contextDepth(), 1);

    EXPECT_FALSE(obj.Work(false, "554 no"));
    std::string t = text(obj);
    EXPECT_EQ(t.find("Success."), std::string::npos);
    EXPECT_NE(t.find("    serverReply: 554 no\r\n    Failed.\r\n"), std::string::npos) << t;
    EXPECT_EQ(obj.log().contextDepth(), 1);
}

TEST(ClsBase, ComponentTextFollowsTheKind) {
    struct Case {
        int32_t kind;
        const char* text;
    } cases[] = {{0, "Visual C++ 10.0"}, {1, ".NET 1.*"},         {2, ".NET 2.0"},
                 {3, "ActiveX"},         {264, ".NET 2.0 / x64"}, {-7, "Visual C++ 10.0"}};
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
    obj.Work(false, "550 <a href=\"x\">&</a> ]]> done");
    EXPECT_FALSE(obj.SaveLastError(nullptr));
    EXPECT_FALSE(obj.SaveLastError(" \t\r\n"));
    const std::string path = dir.file("err.xml");
    ASSERT_TRUE(obj.SaveLastError(("  " + path + "\r\n").c_str()));
    StringBuffer xml;
    obj.log().getXml(xml);
    EXPECT_EQ(readAll(path), xml.getString());
    EXPECT_EQ(runCommand("xmllint --noout '" + path + "' 2>&1; echo rc=$?"), "rc=0\n");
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
