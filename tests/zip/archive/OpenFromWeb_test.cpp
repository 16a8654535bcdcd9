// Archives opened from the web: nginx serves a zip made by Info-ZIP's zip,
// directly and behind a 302 from a second server block; the names listed
// equal `unzip -Z1`. A 404 and an empty body keep the entries the object
// had; a body that is no archive leaves the object empty.
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/certstore.h"
#include "plugins/TsZip/HttpWebFetcher.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/ArchiveTestUtil.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::testpeer;

namespace {

// The web client the zip plug-in hands the archive.
HttpWebFetcher web;

struct WebText {
    explicit WebText(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

std::string names(ClsZip2& z) {
    std::string out;
    for (int32_t i = 0; i < z.get_NumEntries(); ++i) {
        StringBuffer n;
        z.entryAt(i)->getFileName(n);
        out += std::string(n.getString()) + "\n";
    }
    return out;
}

std::string webLogText(ClsZip2& z) {
    StringBuffer t;
    z.log().getText(t);
    return t.getString();
}

} // namespace

TEST(OpenFromWeb, DirectRedirectedMissingAndNotZip) {
    // A second server block answers /moved.zip with a 302 to /a.zip.
    const int port2 = freeLoopbackPort();
    NginxServer nginx("server {\n  listen 127.0.0.1:" + std::to_string(port2) +
                      ";\n  root @DIR@/www;\n  location = /moved.zip { return 302 /a.zip; }\n }\n");
    const std::string www = nginx.www();
    ASSERT_EQ(0, shellStatus("mkdir -p " + quote(www + "src/sub") + " && cd " + quote(www + "src") +
                             " && printf 'alpha\\n' > one.txt && printf 'beta' > sub/two.txt && "
                             "zip -qr ../a.zip one.txt sub && cd .. && zip -q b.zip a.zip && "
                             "printf 'no archive here' > not.zip && : > empty.zip"));
    ASSERT_TRUE(nginx.start());
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port);
    const std::string listed = runPy("import zipfile\nprint(''.join(n + '\\n' for n in "
                                     "zipfile.ZipFile('" +
                                     www + "a.zip').namelist()), end='')");
    ASSERT_FALSE(listed.empty());

    ZipDn dn1, dn2;
    ClsZip2& z = *dn1.zip();
    ASSERT_TRUE(z.OpenFromWeb(WebText(base + "/a.zip"), web, nullptr)) << webLogText(z);
    EXPECT_EQ(names(z), listed);
    EXPECT_NE(webLogText(z).find("HTTP GET successful."), std::string::npos);

    ClsZip2& moved = *dn2.zip();
    ASSERT_TRUE(moved.OpenFromWeb(
        WebText("http://127.0.0.1:" + std::to_string(port2) + "/moved.zip"), web, nullptr))
        << webLogText(moved);
    EXPECT_EQ(names(moved), listed);

    // A 404 fails and keeps what was open, and so does an empty body,
    // with an entry added since.
    EXPECT_FALSE(z.OpenFromWeb(WebText(base + "/missing.zip"), web, nullptr));
    EXPECT_EQ(names(z), listed);
    ASSERT_NE(z.AppendNewDir(WebText("added")), nullptr);
    EXPECT_FALSE(z.OpenFromWeb(WebText(base + "/empty.zip"), web, nullptr));
    EXPECT_NE(webLogText(z).find("HTTP GET successful."), std::string::npos) << webLogText(z);
    EXPECT_NE(webLogText(z).find("Data length must be > 0"), std::string::npos) << webLogText(z);
    ASSERT_EQ(names(z), listed + "added\n");
    // The data behind the kept entries is still there.
    EXPECT_TRUE(z.entryAt(0)->extractOne(WebText(www + "out"), nullptr, false)) << webLogText(z);
    EXPECT_EQ(readAll(www + "out/one.txt"), "alpha\n");
    // Another archive replaces the entries.
    ASSERT_TRUE(z.OpenFromWeb(WebText(base + "/b.zip"), web, nullptr));
    EXPECT_EQ(names(z), "a.zip\n");
    // A body that is no archive fails and leaves the object empty.
    EXPECT_FALSE(z.OpenFromWeb(WebText(base + "/not.zip"), web, nullptr));
    EXPECT_EQ(z.get_NumEntries(), 0);
}

// Over HTTPS the server's certificate must chain to a trusted root.
TEST(OpenFromWeb, HttpsChecksTheServerCertificate) {
    TestPki pki;
    ASSERT_TRUE(pki.make());
    const int tlsPort = freeLoopbackPort();
    NginxServer nginx(" server {\n  listen 127.0.0.1:" + std::to_string(tlsPort) +
                      " ssl;\n  root @DIR@/www;\n  ssl_certificate " + pki.dir +
                      "/server.pem;\n  ssl_certificate_key " + pki.dir + "/server.key;\n }\n");
    ASSERT_EQ(0, shellStatus("cd " + quote(nginx.www()) +
                             " && printf 'secret' > s.txt && zip -q a.zip s.txt"));
    ASSERT_TRUE(nginx.start());
    const std::string url = "https://localhost:" + std::to_string(tlsPort) + "/a.zip";
    const std::string oldRoot = platform::certStoreRoot();
    const std::string oldBundle = platform::systemCaBundle();
    platform::setSystemCaBundle("");

    ZipDn dn;
    ClsZip2& z = *dn.zip();
    // No trusted root: refused.
    platform::setCertStoreRoot(pki.dir + "/empty-store");
    EXPECT_FALSE(z.OpenFromWeb(WebText(url), web, nullptr));
    EXPECT_EQ(z.get_NumEntries(), 0);
    // The test CA trusted: opened.
    platform::setCertStoreRoot(pki.dir + "/store");
    EXPECT_TRUE(z.OpenFromWeb(WebText(url), web, nullptr)) << webLogText(z);
    EXPECT_EQ(names(z), "s.txt\n");
    platform::setCertStoreRoot(oldRoot);
    platform::setSystemCaBundle(oldBundle);
}
