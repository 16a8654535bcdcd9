// The HTTP option set: what a fresh object logs, the proxy choice with the
// Internet Settings of the current user, and what a copy keeps of its own;
// the facade's proxy-name cleaning and "Last-Modified" dates.
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/HttpControl.h"
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

namespace {

// Relative to HKEY_CURRENT_USER. The rows below take effect only while this is the path getProxy
// reads; the failure log spells the same path with forward slashes.
constexpr const char* kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Returns a std::string copy because the StringBuffer that owns the characters ends with this
// call.
std::string logText(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}

} // namespace

TEST(HttpControl, FreshObjectLogsItsDefaultsAndOnlyPasswordLengths) {
    HttpControl c;
    c.Password.setFromUtf8("hunter2");
    c.ProxyPassword.setFromUtf8("pw");
    Logger log;
    c.logHttpOptions(log);
    const std::string t = logText(log);
    // Each text is searched for on its own, so this loop proves presence, not order. "hunter2" has
    // seven characters, hence PasswordLen: 7, and "pw" gives 2.
    for (const char* want :
         {"Accept: */*", "ConnectionHeader: Keep-Alive", "ConnectTimeoutSec: 10",
          "ReadTimeoutSec: 20", "MaxUrlLen: 2000", "SendBufferSize: 65535",
          "UnavailableRetryWaitMs: 2000", "ProxyPort: 80", "SslProtocol: default", "PasswordLen: 7",
          "ProxyPasswordLen: 2", "AcceptCharset: ISO-8859-1,utf-8;q=0.7,*;q=0.7",
          "UserAgent: Tessaro/1.0.0 (+https://tessaro.dev/http-client)", "HttpOptions"})
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
    // A length line would be found even if the clear text were logged beside it, so the absence
    // needs its own check.
    EXPECT_EQ(t.find("hunter2"), std::string::npos);
    // The order is fixed: Accept first, UserAgent last.
    EXPECT_LT(t.find("Accept:"), t.find("AddHostHeader"));
    // find gives npos, the largest value, for a missing text, so a missing right-hand side would
    // pass. The loop above has already proved that both of these are there.
    EXPECT_LT(t.find("UnavailableRetryWaitMs"), t.find("UserAgent"));
}

TEST(HttpControl, ProxyChoice) {
    // An expected port of 8000 means the object's own ProxyPort came back; 80 is the fallback when
    // a registry entry has no usable number, as in "host:" or "host:abc".
    struct Row {
        const char* explicitHost;
        const char* server; // ProxyServer, null: not set
        const char* enable; // ProxyEnable
        const char* url;
        const char* host;
        int32_t port;
    } rows[] = {
        {"explicit", "ie:1", "1", "http://x/", "explicit", 8000},
        {"", "http=a:8080;https=b:8443", "1", "https://x/", "b", 8443},
        {"", "http=a:8080;https=b:8443", "1", "http://x/", "a", 8080},
        {"", "http=a:8080;https=b:8443", "1", "HTTPS://x/", "b", 8443},
        {"", "proxy:3128", "1", "http://x/", "proxy", 3128},
        {"", "proxy:3128", "1", "https://x/", "proxy", 3128},
        {"", "ftp=c:21", "1", "http://x/", "", 8000},
        {"", "ftp=c:21", "1", "https://x/", "", 8000},
        {"", "proxy:3128", "0", "http://x/", "", 8000},
        {"", "host", "1", "http://x/", "host", 80},
        {"", "host:", "1", "http://x/", "host", 80},
        {"", "host:abc", "1", "http://x/", "host", 80},
        {"", nullptr, "1", "http://x/", "", 8000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.server ? r.server : "(none)") + " " + r.url);
        // Without this the last row, which writes no ProxyServer, would still find "host:abc" from
        // the row before it.
        platform::registryReset();
        if (r.server) {
            EXPECT_TRUE(platform::registrySetString(platform::kHkeyCurrentUser, kKey, "ProxyServer",
                                                    r.server));
        }
        EXPECT_TRUE(
            platform::registrySetString(platform::kHkeyCurrentUser, kKey, "ProxyEnable", r.enable));
        HttpControl c;
        c.UseIeProxy = true;
        // Differs from the default of 80, so the object's own port can be told from the fallback.
        c.setProxyPort(8000);
        c.setProxyDomain(r.explicitHost);
        StringBuffer host;
        // No row expects -1, so a getProxy that left the port unwritten would fail.
        int32_t port = -1;
        Logger log;
        c.getProxy(r.url, host, port, log, 0);
        EXPECT_STREQ(host.getString(), r.host);
        EXPECT_EQ(port, r.port);
        // With an explicit host the log must not mention the registry's proxy at all.
        if (*r.explicitHost) {
            EXPECT_EQ(logText(log).find("IE_Proxy"), std::string::npos);
        }
    }
    // A DWORD ProxyEnable reads as its decimal text.
    platform::registryReset();
    EXPECT_TRUE(
        platform::registrySetString(platform::kHkeyCurrentUser, kKey, "ProxyServer", "p:1"));
    EXPECT_TRUE(platform::registrySetDword(platform::kHkeyCurrentUser, kKey, "ProxyEnable", 1));
    HttpControl c;
    c.UseIeProxy = true;
    StringBuffer host;
    int32_t port = 0;
    Logger log;
    c.getProxy("http://x/", host, port, log, 0);
    EXPECT_STREQ(host.getString(), "p");
    EXPECT_EQ(port, 1);
    EXPECT_NE(logText(log).find("IE_ProxyEnabled: 1"), std::string::npos) << logText(log);
    // Flag 100 keeps it quiet; without UseIeProxy the registry is not read.
    Logger quiet;
    c.getProxy("http://x/", host, port, quiet, 100);
    EXPECT_EQ(logText(quiet).find("IE_Proxy"), std::string::npos);
    // host still holds "p" from the earlier lookup, so the empty result below also shows that
    // getProxy clears its output when there is no proxy.
    c.UseIeProxy = false;
    c.getProxy("http://x/", host, port, quiet, 0);
    EXPECT_STREQ(host.getString(), "");
    // The registry contents outlive this test, so they are emptied for whatever runs next in the
    // process.
    platform::registryReset();
}

TEST(HttpControl, MissingRegistryValuesAreLoggedAndGiveNoProxy) {
    platform::registryReset();
    StringBuffer proxy;
    // Starts as true so that the false below must have been written by getIeProxy.
    bool enabled = true;
    Logger log;
    EXPECT_FALSE(getIeProxy("http", proxy, enabled, log));
    EXPECT_FALSE(enabled);
    EXPECT_NE(logText(log).find("Failed to read registry: CURRENT_USER/Software/Microsoft/Windows/"
                                "CurrentVersion/Internet Settings/ProxyServer"),
              std::string::npos);
    EXPECT_NE(logText(log).find("Failed to open CURRENT USER key"), std::string::npos);
    StringBuffer out;
    // A null key path and a key that the emptied registry does not hold both end in false, here
    // with null as the last argument too.
    EXPECT_FALSE(readCurrentUserRegistryValue(nullptr, "x", out, nullptr));
    EXPECT_FALSE(readCurrentUserRegistryValue("/a/b", "x", out, nullptr));
}

// Every field set on a differs from a fresh object's value, so a copied field can be told from one
// left alone. LoginDomain, DigestAuth and SslProtocol stay b's own: "DOM-B", false and "default",
// although a holds "DOM-A", true and "TLS 1.0".
TEST(HttpControl, CopySettingsKeepsTheTargetsOwnFields) {
    HttpControl a;
    a.Login.setFromUtf8("user");
    a.Password.setFromUtf8("pw");
    a.LoginDomain.setFromUtf8("DOM-A");
    a.DigestAuth = true;
    a.ProxyPort = 3128;
    a.ProxyDomain.setString("p");
    a.MaxResponseSize = 99;
    a.Referer.setString("r");
    a.pendingAuthorization.setString("tok");
    a.SslProtocol.setString("TLS 1.0");
    a.cacheControl.defaultFreshMinutes = 5;
    a.NTLMAuth = true;
    HttpControl b;
    b.LoginDomain.setFromUtf8("DOM-B");
    b.copySettings(a);
    EXPECT_STREQ(b.Login.getUtf8(), "user");
    EXPECT_STREQ(b.Password.getUtf8(), "pw");
    EXPECT_STREQ(b.LoginDomain.getUtf8(), "DOM-B");
    EXPECT_FALSE(b.DigestAuth);
    EXPECT_EQ(b.ProxyPort.load(), 3128);
    EXPECT_STREQ(b.ProxyDomain.getString(), "p");
    EXPECT_EQ(b.MaxResponseSize.load(), 99u);
    EXPECT_STREQ(b.Referer.getString(), "r");
    EXPECT_STREQ(b.pendingAuthorization.getString(), "tok");
    EXPECT_STREQ(b.SslProtocol.getString(), "default");
    EXPECT_EQ(b.cacheControl.defaultFreshMinutes, 5);
    EXPECT_TRUE(b.NTLMAuth.load());
    EXPECT_EQ(b.clientCerts(), nullptr);
    EXPECT_EQ(b.cookieMap.getBucketCount(), 400u);
}

TEST(ClsHttpProperties, FreshFacadeAndProxyNameCleaning) {
    ClsHttp h;
    XString v;
    h.get_Version(v);
    EXPECT_STREQ(v.getUtf8(), "2.7.2");
    EXPECT_EQ(h.options().ProxyPort.load(), 80);
    EXPECT_EQ(h.pool().MaxConnections.load(), 10);
    EXPECT_FALSE(h.options().cacheControl.serveFromCache);
    EXPECT_FALSE(h.options().cacheControl.storeResponses);
    struct {
        const char* in;
        const char* stored;
    } rows[] = {
        {"HTTP://Proxy:8080/", "proxy:8080"},
        {"https://a.b/c/", "a.bc"},
        {"  Host ", "  host "},
        {"http://https://x", "x"},
        // Non-ASCII letters stay as they are (their UTF-8 bytes intact).
        {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},
    };
    for (auto& r : rows) {
        XString in;
        in.setFromUtf8(r.in);
        h.put_ProxyDomain(in);
        EXPECT_STREQ(h.options().ProxyDomain.getString(), r.stored) << r.in;
    }
    // Reads back what the loop stored last, so the expected text depends on the order of the rows.
    XString out;
    h.get_ProxyDomain(out);
    EXPECT_STREQ(out.getUtf8(), "\xC3\x89t\xC3\xA9");
}

// Only the form with a day, a month name in any case and a four-digit year gives a date: 15, Nov,
// 1994 becomes "1994-11-15". Anything else gives an empty text, including words of 100000
// characters, which must neither overrun nor be cut down to something that matches.
TEST(ClsHttpProperties, LastModifiedDates) {
    struct {
        std::string value;
        const char* date;
    } rows[] = {
        {"Tue, 15 Nov 1994 08:12:31 GMT", "1994-11-15"},
        {"Tue, 15 NOV 1994 08:12:31 GMT", "1994-11-15"},
        {"Wed, 01 jan 2020 00:00:00 GMT", "2020-01-01"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", ""},
        {"1994-11-15", ""},
        {"Tue, 15 Nov", ""},
        {"Tue, 15 Movember 1994", ""},
        {"", ""},
        {std::string(100000, 'W') + " 15 Nov 1994", ""},
        {"Tue, 15 " + std::string(100000, 'N') + " 1994", ""},
        {"Tue, 15 Nov " + std::string(5000, '9'), ""},
    };
    for (auto& r : rows) {
        // A new facade for each row, so a date from an earlier header cannot stand in for a failed
        // one.
        ClsHttp h;
        Logger log;
        std::string head = "HTTP/1.1 200 OK\r\nLast-Modified: " + r.value + "\r\n\r\n";
        // The header is parsed straight into the last result, which is where get_LastModDate
        // looks, so no server is needed.
        h.lastResult().header.parse(head.c_str(), log);
        StringBuffer out;
        h.get_LastModDate(out);
        // The message shows at most 40 characters because some values are huge.
        EXPECT_STREQ(out.getString(), r.date) << r.value.substr(0, 40);
    }
    ClsHttp none;
    // Starts as "x" to show that the getter empties its output even when no request has been made.
    StringBuffer out("x");
    none.get_LastModDate(out);
    EXPECT_STREQ(out.getString(), "");
}
