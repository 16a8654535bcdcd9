// The TsFtp2 plug-in as a script reaches it through the stand-in host: the
// member list and registration, every property fresh, written, defaulted and
// refused, the ring of text results, every method against a real proftpd
// (explicit TLS), the host's TsFtpProgress object receiving the events and
// steering skips and aborts, and the example script run by tshost.
#include "ftp/ClsFtp2.h"
#include "glue/Moa.h"
#include "host/Host.h"
#include "plugins/TsFtp2/TsFtp2.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/HostTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro::host;
using namespace tessaro::moa;
using tessaro::testpeer::ProftpdServer;
using tessaro::testpeer::TestPki;
using tessaro::testpeer::VsftpdServer;

namespace {

// Compared whole against what the plug-in returns, so the order of the entries, their case (the
// STRINg of SessionLog too) and each \r count. The two leading bytes stand in a literal of their
// own because a hex escape takes in every hex digit after it: joined to "common", \xE1 would
// swallow the c. An entry with + is a property a script can write, one with - is read-only. For
// the names that the property table below also has, the two must agree.
const char kFtpMembers[] =
    "\xA1\xE1"
    "common\r-Interface:STRING\r+DirectorCode:STRING\r-Pointer:LONG_PTR\r-PPointer:LONG_PTR\r"
    "\xA1\xE1"
    "TsFtp2\rConnect():BOOL\rDisconnect():BOOL\rNoop():BOOL\rConvertToTls():BOOL\r"
    "PutFile(localFilename:STRING,remoteFilename:STRING,progress:TsFtpProgress):BOOL\r"
    "GetFile(remoteFilename:STRING,localFilename:STRING,progress:TsFtpProgress):BOOL\r"
    "ChangeRemoteDir(relativeDirPath:STRING):BOOL\r"
    "AppendFile(localFilename:STRING,remoteFilename:STRING,progress:TsFtpProgress):BOOL\r"
    "AppendFileFromTextData(remoteFilename:STRING,textData:STRING,progress:TsFtpProgress):BOOL\r"
    "PutFileFromTextData(remoteFilename:STRING,textData:STRING,progress:TsFtpProgress):BOOL\r"
    "GetRemoteFileTextData(remoteFilename:STRING,progress:TsFtpProgress):STRING\r"
    "CreateRemoteDir(dir:STRING):BOOL\rRemoveRemoteDir(dir:STRING):BOOL\r"
    "DeleteRemoteFile(remoteFilename:STRING):BOOL\r"
    "RenameRemoteFile(existingFilename:STRING,newFilename:STRING):BOOL\r"
    "DeleteMatching(remotePattern:STRING):BOOL\rClearControlChannel():BOOL\r"
    "ClearDirCache():void\rClearSessionLog():void\rDeleteTree():BOOL\r"
    "DownloadTree(localRoot:STRING):BOOL\rAsyncAbort():void\r+Utf8:BOOL\r"
    "+BandwidthThrottleDown:INT\r+BandwidthThrottleUp:INT\r-IsConnected:BOOL\r"
    "-PartialTransfer:BOOL\r-LoginVerified:BOOL\r-ConnectVerified:BOOL\r+Ssl:BOOL\r"
    "+AuthTls:BOOL\r+Passive:BOOL\r+KeepSessionLog:BOOL\r+PassiveUseHostAddr:BOOL\r"
    "+AutoXcrc:BOOL\r+AutoFeat:BOOL\r+AutoSyst:BOOL\r-NumFilesAndDirs:INT\r"
    "+ProxyHostname:STRING\r+ProxyUsername:STRING\r+ProxyPassword:STRING\r+ProxyPort:INT\r"
    "+ReadTimeout:INT\r+ConnectTimeout:INT\r+HeartbeatMs:INT\r+IdleTimeoutMs:INT\r"
    "+AuthSsl:BOOL\r+UseEpsv:BOOL\r+SocksPort:INT\r+SocksVersion:INT\r"
    "+SocksUsername:STRING\r+SocksPassword:STRING\r+SocksHostname:STRING\r"
    "-Greeting:STRING\r+SslProtocol:STRING\r-SyncPreview:STRING\r+ClientIpAddress:STRING\r"
    "-SslServerCertVerified:BOOL\r-UploadRate:INT\r-DownloadRate:INT\r"
    "-ConnectFailReason:INT\r+ProxyMethod:INT\r+RestartNext:BOOL\r-HasModeZ:BOOL\r"
    "+Port:INT\r+Hostname:STRING\r-SessionLog:STRINg\r+Password:STRING\r"
    "+Username:STRING\r+Account:STRING\r+ListPattern:STRING\r+DirListingCharset:STRING\r"
    "+CurrentRemoteDir:STRING\r-Version:STRING\r-Syst:STRING\r-Ts_stat:STRING\r"
    "-AsyncLog:STRING\r+DetermineSettings:STRING\r-DetermineProxyMethod:INT\r"
    "-Feat:STRING\r-DirTreeXml:STRING\r-AsyncFinished:BOOL\r-AsyncSuccess:BOOL\r"
    "-AsyncBytesReceived:INT\r-AsyncBytesSent:INT\r";

// Reads in binary, so no byte is changed on the way. A file that is missing or cannot be opened
// gives the empty string, the same as an empty file, so a comparison with non-empty content also
// proves that the file exists.
std::string ftpSlurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces a file that exists. The stream is a temporary that closes at the end of the statement,
// so the bytes are on disk before the next call reads them or a server serves them. A failed open
// is silent and shows up only in the later comparison.
void spill(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A linear congruential generator: the same length and seed give the same bytes, so a test can
// build the expected content again instead of keeping it. With seed 17 the first step gives
// 0x5E2B6576 and the first byte is 0x2B.
std::string randomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The arithmetic is on uint32_t and wraps modulo 2^32, which is defined for unsigned
        // types; a signed seed would overflow.
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after very few steps.
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

class FtpMembers : public tessaro::hosttest::OneObjectFixture {
protected:
    FtpMembers() : OneObjectFixture({"TsFtp2"}, "TsFtp2") {}
    // A reference to the object of the base fixture, not a copy: whatever the base stores in obj
    // during its SetUp is what the tests reach as ftp.
    MoaValue& ftp = obj;
    std::string objectLabel(MoaSymbol cls) override {
        return cls == host.symbol("TsFtpProgress") ? "progress" : "object";
    }
    // The "Pointer" property holds the address of the C++ wrapper as an integer, and the plug-in
    // runs inside the test process, so the address can be used directly. It is valid only as long
    // as the script object lives, and the test must be built with the same class layout as the
    // plug-in.
    tessaro::TsFtp2& wrapper() {
        return *reinterpret_cast<tessaro::TsFtp2*>(
            static_cast<intptr_t>(integer(get(ftp, "Pointer"))));
    }
    // The recorded calls of a progress object, one per line.
    std::string calls(const MoaValue& progress) {
        // A value that is no heap cell gives null here, and the result is then the empty string
        // instead of a crash in the loop.
        HostValue* c = cellOf(get(progress, "Calls"));
        std::string s;
        if (c != nullptr)
            for (const MoaValue& item : c->items)
                s += cellOf(item)->text + "\n";
        // The list is released only after its texts have been copied into s, because the items
        // belong to it.
        MoaValue v = valueOf(c);
        host.values().release(v);
        return s;
    }
};

} // namespace

TEST_F(FtpMembers, MemberListRegistrationAndPrintedForm) {
    // The list is "char" text: in a Latin-1 script its bytes stay as they are.
    EXPECT_EQ(set(ftp, "DirectorCode", str("ISO-8859-1")), kMoaOk);
    // Asked for in lower case here and as "Interface" below: names are matched without regard to
    // case, and the list is there both as a property and as a method without arguments. The added
    // quotes are those show puts around a text.
    EXPECT_EQ(read("interface"), "\"" + std::string(kFtpMembers) + "\"");
    EXPECT_EQ(show(call(ftp, "Interface", {})), "\"" + std::string(kFtpMembers) + "\"");
    // Fatal, because the next line takes the first entry. It also holds that the plug-in registers
    // itself once and under one key.
    ASSERT_EQ(host.registrations().size(), 1u);
    const Registration& r = host.registrations()[0];
    EXPECT_EQ(r.key, "msgTable");
    EXPECT_EQ(r.text, "xtra TsFtp2\nnew object me\n");
    EXPECT_TRUE(sameId(r.classId, CLSID_TsFtp2));
    // objectOf hands out a reference that Release gives back, and DisplayText needs the object
    // before that. The text it stores in display is read after the release.
    IMoaMmXValue* obj = objectOf(ftp);
    MoaValue display{0};
    obj->DisplayText(&display);
    obj->Release();
    const std::string shown = show(display);
    // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
    // test. The rest of the printed form is left open.
    EXPECT_EQ(shown.rfind("\"< TsFtp2 ", 0), 0u) << shown;
}

// One row per property: the fresh value, what a "Put_" without argument
// stores, a written value and how it reads back. Read-only rows refuse a
// write and have no "Put_".
TEST_F(FtpMembers, EveryPropertyFreshDefaultedWrittenAndRefused) {
    // The values are kept as show prints them: texts carry their quotes, numbers do not. That lets
    // one string comparison serve both kinds.
    struct Row {
        const char* name;
        std::string fresh;
        // Null also decides which branch the loop takes, so a read-only row needs nothing in the
        // fields after it.
        const char* putDefault; // null: read-only
        MoaLong number;         // written when text is null
        const char* text;
        std::string readBack;
    };
    const Row rows[] = {
        {"Utf8", "0", "1", 0, nullptr, "0"},
        {"BandwidthThrottleUp", "0", "0", 5000, nullptr, "5000"},
        {"BandwidthThrottleDown", "0", "0", 6000, nullptr, "6000"},
        {"IsConnected", "0", nullptr, 0, nullptr, ""},
        {"PartialTransfer", "0", nullptr, 0, nullptr, ""},
        {"LoginVerified", "0", nullptr, 0, nullptr, ""},
        {"ConnectVerified", "0", nullptr, 0, nullptr, ""},
        {"Ssl", "0", "1", 0, nullptr, "0"},
        {"AuthTls", "0", "1", 0, nullptr, "0"},
        {"Passive", "0", "1", 0, nullptr, "0"},
        {"KeepSessionLog", "0", "1", 0, nullptr, "0"},
        {"PassiveUseHostAddr", "0", "1", 0, nullptr, "0"},
        {"AutoXcrc", "0", "1", 0, nullptr, "0"},
        {"AutoFeat", "1", "1", 0, nullptr, "0"},
        {"AutoSyst", "1", "1", 0, nullptr, "0"},
        {"NumFilesAndDirs", "-1", nullptr, 0, nullptr, ""},
        {"ReadTimeout", "60", "60", 45, nullptr, "45"},
        {"ConnectTimeout", "60", "60", 7, nullptr, "7"},
        {"HeartbeatMs", "0", "0", 250, nullptr, "250"},
        {"IdleTimeoutMs", "60000", "60000", 1500, nullptr, "1500"},
        {"AuthSsl", "0", "1", 0, nullptr, "0"},
        {"UseEpsv", "0", "1", 0, nullptr, "0"},
        {"SocksPort", "1080", "1080", 1081, nullptr, "1081"},
        {"SocksVersion", "0", "0", 5, nullptr, "5"},
        {"SocksHostname", "\"\"", "\"\"", 0, "socks.example", "\"socks.example\""},
        {"SocksPassword", "\"\"", "\"\"", 0, "sp", "\"sp\""},
        {"SocksUsername", "\"\"", "\"\"", 0, "su", "\"su\""},
        {"Greeting", "\"\"", nullptr, 0, nullptr, ""},
        {"SslProtocol", "\"default\"", "\"\"", 0, "TLS 1.0", "\"TLS 1.0\""},
        {"SyncPreview", "\"\"", nullptr, 0, nullptr, ""},
        {"ClientIpAddress", "\"\"", "\"\"", 0, "127.0.0.1", "\"127.0.0.1\""},
        {"SslServerCertVerified", "0", nullptr, 0, nullptr, ""},
        {"UploadRate", "0", nullptr, 0, nullptr, ""},
        {"DownloadRate", "0", nullptr, 0, nullptr, ""},
        {"ConnectFailReason", "0", nullptr, 0, nullptr, ""},
        {"ProxyMethod", "0", "0", 3, nullptr, "3"},
        {"RestartNext", "0", "1", 0, nullptr, "0"},
        {"HasModeZ", "0", nullptr, 0, nullptr, ""},
        {"Port", "21", "21", 2121, nullptr, "2121"},
        {"ProxyPort", "21", "21", 2122, nullptr, "2122"},
        {"Account", "\"\"", "\"\"", 0, "acct", "\"acct\""},
        {"Version", "\"2.6.9\"", nullptr, 0, nullptr, ""},
        {"Hostname", "\"\"", "\"\"", 0, " FTP://Ftp.Example.COM/ ", "\"ftp.example.com\""},
        {"Username", "\"anonymous\"", "\"\"", 0, "joe", "\"joe\""},
        {"Password", "\"anon\"", "\"\"", 0, "s3cret", "\"s3cret\""},
        {"SessionLog", "\"\"", nullptr, 0, nullptr, ""},
        {"ProxyHostname", "\"\"", "\"\"", 0, "HTTP://Proxy.Example/", "\"proxy.example\""},
        {"ProxyUsername", "\"\"", "\"\"", 0, "pu", "\"pu\""},
        {"ProxyPassword", "\"\"", "\"\"", 0, "pp", "\"pp\""},
        {"ListPattern", "\"*\"", "\"\"", 0, "*.txt", "\"*.txt\""},
        {"DirListingCharset", "\"ansi\"", "\"\"", 0, "utf-8", "\"utf-8\""},
        {"Syst", "\"\"", nullptr, 0, nullptr, ""},
        {"Ts_stat", "\"\"", nullptr, 0, nullptr, ""},
        {"AsyncLog", "\"TessaroLog:\r\n\"", nullptr, 0, nullptr, ""},
        {"Feat", "\"\"", nullptr, 0, nullptr, ""},
        {"AsyncFinished", "1", nullptr, 0, nullptr, ""},
        {"AsyncSuccess", "0", nullptr, 0, nullptr, ""},
        {"AsyncBytesReceived", "0", nullptr, 0, nullptr, ""},
        {"AsyncBytesSent", "0", nullptr, 0, nullptr, ""},
    };
    // All rows share one object, and each writable property stays at its default when its row is
    // done. Utf8 comes first and so is 1 for the remaining rows, which changes nothing as long as
    // the texts in the table are plain ASCII. A new row with other characters would depend on its
    // place.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts at something other than the OK code, so the check below fails if read leaves it
        // untouched.
        MoaError err = 1;
        EXPECT_EQ(read(row.name, &err), row.fresh);
        EXPECT_EQ(err, kMoaOk);
        const std::string put = std::string("Put_") + row.name;
        if (row.putDefault == nullptr) {
            // Writing a read-only property gives the same code as an unknown name, so a script
            // cannot tell the two apart by the error.
            EXPECT_EQ(set(ftp, row.name, num(1)), kMoaErrNoProperty);
            call(ftp, put.c_str(), {num(1)}, &err);
            EXPECT_EQ(err, kMoaErrNoMethod);
            continue;
        }
        EXPECT_EQ(set(ftp, row.name, row.text ? str(row.text) : num(row.number)), kMoaOk);
        EXPECT_EQ(read(row.name), row.readBack);
        // A missing argument is no error: the call succeeds, returns nothing and stores the
        // default.
        EXPECT_EQ(show(call(ftp, put.c_str(), {}, &err)), "void");
        EXPECT_EQ(err, kMoaOk);
        EXPECT_EQ(read(row.name), row.putDefault);
        // An argument of the wrong kind counts as none.
        EXPECT_EQ(set(ftp, row.name, row.text ? str(row.text) : num(row.number)), kMoaOk);
        // The kinds are swapped on purpose: a text property gets the number 7 and a numeric one
        // the text "7". Neither is converted. The write just above is needed, as the property
        // would otherwise hold the default already and the check could not fail.
        call(ftp, put.c_str(), {row.text ? num(7) : str("7")});
        EXPECT_EQ(read(row.name), row.putDefault);
    }
    // A negative proxy method is ignored; booleans take any non-zero value.
    set(ftp, "ProxyMethod", num(4));
    set(ftp, "ProxyMethod", num(-1));
    // The 4 written before must survive, which shows that -1 was dropped and not turned into 0.
    EXPECT_EQ(read("ProxyMethod"), "4");
    set(ftp, "Passive", num(-5));
    // Any non-zero number is stored as true, so -5 comes back as 1 and not as itself.
    EXPECT_EQ(read("Passive"), "1");
    // Only SOCKS 4 and 5 exist: any other version reads back as none.
    for (MoaLong v : {4, 3, 5, 6, -1}) {
        set(ftp, "SocksVersion", num(v));
        // The order of the versions matters. 3 follows 4 and 6 follows 5, so an ignored write
        // would read back as the earlier 4 or 5. Getting 0 shows that a bad version replaces the
        // good one, unlike a bad ProxyMethod.
        EXPECT_EQ(read("SocksVersion"), v == 4 || v == 5 ? std::to_string(v) : "0") << v;
    }

    // Unknown names, and a "Get_" form, are refused with the two codes.
    MoaError err = 0;
    read("NoSuchMember", &err);
    EXPECT_EQ(err, kMoaErrNoProperty);
    // Scripts see the number itself, so the code is pinned by value as well as by its constant.
    EXPECT_EQ(static_cast<uint32_t>(err), 0x800407D5u);
    EXPECT_EQ(set(ftp, "Version", str("1")), kMoaErrNoProperty);
    call(ftp, "NoSuchMethod", {}, &err);
    EXPECT_EQ(static_cast<uint32_t>(err), 0x800407DFu);
    // Port has a "Put_" method, but its value is reached only as a property.
    call(ftp, "Get_Port", {}, &err);
    EXPECT_EQ(err, kMoaErrNoMethod);
}

// The wrapper's text results live in a ring of ten: the eleventh read takes
// the first one's place.
TEST(TsFtp2Wrapper, ATextStaysValidThroughNineMoreResults) {
    using tessaro::ClsFtp2;
    // Works on the C++ wrapper without a host. Code that holds on to a returned text for longer
    // than the ring allows must copy it, since the pointer stays the same while the characters
    // under it change.
    tessaro::hosttest::expectRingOfTen<tessaro::TsFtp2, &ClsFtp2::get_Hostname,
                                       &ClsFtp2::put_Hostname, &ClsFtp2::get_Username>(
        "first.example", "other.example");
}

// The object with the test PKI's CA trusted, for servers with TLS.
class FtpPkiMembers : public FtpMembers {
protected:
    // Runs once for each suite and not for each test. The derived FtpServerMembers is a suite of
    // its own, so it makes its own PKI through this function and drops it again.
    static void SetUpTestSuite() {
        pki() = std::make_unique<TestPki>();
        ASSERT_TRUE(pki()->make());
    }
    static void TearDownTestSuite() { pki().reset(); }
    // A static inside a function is created at first use and is shared by this fixture and those
    // derived from it. The suite empties it, so the PKI goes away then and not at the end of the
    // process.
    static std::unique_ptr<TestPki>& pki() {
        static std::unique_ptr<TestPki> p;
        return p;
    }
    void SetUp() override {
        // The plug-in's own copy of the library finds the test CA here.
        ::setenv("TS_CERTSTORE_ROOT", (pki()->dir + "/store").c_str(), 1);
        // Comes after setenv, so the variable is in place before the base fixture sets up its
        // object. TearDown goes the other way round.
        FtpMembers::SetUp();
    }
    void TearDown() override {
        FtpMembers::TearDown();
        ::unsetenv("TS_CERTSTORE_ROOT");
    }
    // The member list has no property for this log, so it is read through the wrapper. It serves
    // mostly as the message of a failed check. The returned string is a copy, as the buffer ends
    // with the function.
    std::string logOf() {
        tessaro::StringBuffer t;
        wrapper().impl().log().getText(t);
        return t.getString();
    }
};

// AUTH TLS against proftpd and vsftpd as they come: both refuse a data
// connection that does not resume the control connection's TLS session.
// Uploads, downloads and listings arrive byte for byte, and each server's
// log says the data connections were resumed.
TEST_F(FtpPkiMembers, AuthTlsAgainstProftpdAndVsftpdAtTheirDefaults) {
    // Lives through both rounds, while each server gets a fresh directory. Files left by the first
    // server can therefore not satisfy a check on the second.
    tessaro::testpeer::TempDir work;
    const std::string payload = randomBytes(700000, 17);
    spill(work.path + "/up.bin", payload);
    // The same script object talks to both servers in turn, so the Disconnect at the end of a
    // round is part of what the next round relies on.
    for (const bool vsftpd : {false, true}) {
        SCOPED_TRACE(vsftpd ? "vsftpd" : "proftpd");
        tessaro::testpeer::TempDir served;
        // Only one of the two is filled in a round. Both are declared after the served directory
        // and so are destroyed before it: the server stops while its files still exist.
        std::unique_ptr<ProftpdServer> proftpd;
        std::unique_ptr<VsftpdServer> vs;
        int port = 0;
        if (vsftpd) {
            vs = std::make_unique<VsftpdServer>(served.path, pki()->dir + "/server.pem",
                                                pki()->dir + "/server.key");
            // Leaves the whole test, not only this round. proftpd comes first in the list, so its
            // round has already run by then.
            if (!vs->why.empty()) GTEST_SKIP() << vs->why;
            ASSERT_TRUE(vs->ready);
            port = vs->port;
        } else {
            proftpd = std::make_unique<ProftpdServer>(served.path, pki()->dir + "/server.pem",
                                                      pki()->dir + "/server.key");
            ASSERT_TRUE(proftpd->ready);
            port = proftpd->port;
        }
        // vsftpd logs in anonymously and takes uploads in pub.
        const std::string dir = vsftpd ? served.path + "/pub" : served.path;
        // Four bytes longer than the upload, 700004 against 700000, so a download that brought
        // back the uploaded file would not pass.
        spill(dir + "/down.bin", payload + "down");
        set(ftp, "Hostname", str("127.0.0.1"));
        set(ftp, "Port", num(port));
        set(ftp, "Username", str(vsftpd ? "anonymous" : "user"));
        set(ftp, "Password", str(vsftpd ? "guest@example.com" : "secret"));
        set(ftp, "Passive", num(1));
        set(ftp, "AuthTls", num(1));
        set(ftp, "ConnectTimeout", num(5));
        set(ftp, "ReadTimeout", num(10));
        // Fatal, since everything after it needs the session. The client's log is printed with the
        // failure because the return value alone gives no reason.
        ASSERT_EQ(show(call(ftp, "Connect", {})), "1") << logOf();
        EXPECT_EQ(read("SslServerCertVerified"), "1");
        if (vsftpd) {
            EXPECT_EQ(show(call(ftp, "ChangeRemoteDir", {str("pub")})), "1");
        }
        const std::string up = work.path + "/up.bin", back = work.path + "/back.bin";
        EXPECT_EQ(show(call(ftp, "PutFile", {str(up.c_str()), str("up.bin")})), "1") << logOf();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 700000 bytes,
        // as EXPECT_EQ would.
        EXPECT_TRUE(ftpSlurp(dir + "/up.bin") == payload);
        EXPECT_EQ(show(call(ftp, "GetFile", {str("down.bin"), str(back.c_str())})), "1") << logOf();
        EXPECT_TRUE(ftpSlurp(back) == payload + "down");
        // The client's own view of the resumption, read right after the download; the server's
        // view follows at the end of the round.
        EXPECT_NE(logOf().find("The data connection resumed the control connection's TLS session."),
                  std::string::npos);
        EXPECT_EQ(show(call(ftp, "PutFileFromTextData", {str("t.txt"), str("text")})), "1");
        EXPECT_EQ(show(call(ftp, "GetRemoteFileTextData", {str("t.txt")})), "\"text\"");
        call(ftp, "ClearDirCache", {});
        // The count comes from a listing, and with the cache cleared that listing has to be
        // fetched over a data connection too. The three entries are up.bin, down.bin and t.txt.
        EXPECT_EQ(read("NumFilesAndDirs"), "3") << logOf();
        EXPECT_EQ(show(call(ftp, "Disconnect", {})), "1");
        if (vsftpd) {
            // debug_ssl: one line per handshake; the control one is new.
            const std::string log = vs->log();
            size_t resumed = 0;
            // The assignment in the condition moves at to the next match, and ++at steps past its
            // start so the same match is not counted twice. The loop ends on npos before at is
            // incremented again.
            for (size_t at = 0; (at = log.find(", reused, ", at)) != std::string::npos; ++at)
                ++resumed;
            // A round transfers two uploads, two downloads and a listing. At least four of these
            // data connections have to appear as reused.
            EXPECT_GE(resumed, 4u) << log;
            EXPECT_EQ(log.find("session reuse required"), std::string::npos) << log;
        } else {
            const std::string log = proftpd->tlsLog();
            EXPECT_NE(log.find("client reused TLS session for data connection"), std::string::npos)
                << log;
            // A single data connection with a new session would leave this text, even if others
            // were resumed, so the check above is not enough alone.
            EXPECT_EQ(log.find("did not reuse"), std::string::npos) << log;
        }
    }
}

// Against proftpd with explicit TLS: every method answers, the texts the
// operations hand out, and the progress object's calls.
class FtpServerMembers : public FtpPkiMembers {
protected:
    // The base goes first, because it makes the object and points the library at the test CA.
    // Every test of this fixture then begins logged in over TLS. If an assertion here fails, the
    // test body is not run, but TearDown still is.
    void SetUp() override {
        FtpPkiMembers::SetUp();
        server = std::make_unique<ProftpdServer>(served.path, pki()->dir + "/server.pem",
                                                 pki()->dir + "/server.key");
        ASSERT_TRUE(server->ready);
        set(ftp, "Hostname", str("127.0.0.1"));
        set(ftp, "Port", num(server->port));
        set(ftp, "Username", str("user"));
        set(ftp, "Password", str("secret"));
        set(ftp, "Passive", num(1));
        set(ftp, "AuthTls", num(1));
        set(ftp, "ConnectTimeout", num(5));
        set(ftp, "ReadTimeout", num(10));
        ASSERT_EQ(show(call(ftp, "Connect", {})), "1");
    }
    void TearDown() override {
        // The result is dropped unchecked, as a test may have disconnected already. It has to come
        // before the server stops, so the session can end in the normal way.
        drop(call(ftp, "Disconnect", {}));
        server.reset();
        FtpPkiMembers::TearDown();
    }
    std::string local(const std::string& name) { return work.path + "/" + name; }

    // Declared before the server, so that both directories outlive it when the fixture is
    // destroyed.
    tessaro::testpeer::TempDir served, work;
    std::unique_ptr<ProftpdServer> server;
};

// One long session in which each step relies on the remote files and the current directory left by
// the one before. A step that is moved or added changes the counts further down.
TEST_F(FtpServerMembers, EveryMethodAnswersAgainstProftpd) {
    EXPECT_EQ(read("SslServerCertVerified"), "1");
    EXPECT_EQ(read("IsConnected"), "1");
    EXPECT_EQ(read("LoginVerified"), "1");
    // Position 1 and not 0, because the printed text begins with its quote. 220 is the FTP reply
    // for a ready server.
    EXPECT_EQ(read("Greeting").find("220"), 1u);
    EXPECT_NE(read("Syst").find("UNIX"), std::string::npos);
    EXPECT_NE(read("Feat").find("AUTH TLS"), std::string::npos);
    EXPECT_NE(read("Ts_stat").find("211"), std::string::npos);
    EXPECT_EQ(show(call(ftp, "Noop", {})), "1");

    // Directories and texts; the current directory is written with CWD and
    // read with one PWD.
    set(ftp, "KeepSessionLog", num(1));
    EXPECT_EQ(show(call(ftp, "CreateRemoteDir", {str("d")})), "1");
    EXPECT_EQ(set(ftp, "CurrentRemoteDir", str("d")), kMoaOk);
    // Clears away the dialogue of the CWD just sent, so the log read below holds only what reading
    // the property caused.
    call(ftp, "ClearSessionLog", {});
    EXPECT_EQ(read("CurrentRemoteDir"), "\"/d\"");
    const std::string dialogue = read("SessionLog");
    EXPECT_NE(dialogue.find("PWD"), std::string::npos) << dialogue;
    // The first and last match are the same, so PWD was sent once. Without the check above, a log
    // with no PWD would pass as well, since both searches would give npos.
    EXPECT_EQ(dialogue.find("PWD"), dialogue.rfind("PWD")) << dialogue;
    // With Utf8 set the text goes out as UTF-8.
    set(ftp, "Utf8", num(1));
    EXPECT_EQ(show(call(ftp, "PutFileFromTextData", {str("t.txt"), str("Gr\xC3\xBC\xC3\x9F")})),
              "1");
    set(ftp, "Utf8", num(0));
    EXPECT_EQ(show(call(ftp, "AppendFileFromTextData", {str("t.txt"), str("!")})), "1");
    // Read from the server's directory and not through the client, so no conversion on the way
    // back can hide a wrong byte. The two non-ASCII letters take two bytes each, and "!" is the
    // same byte in either charset.
    EXPECT_EQ(ftpSlurp(served.path + "/d/t.txt"), "Gr\xC3\xBC\xC3\x9F!");
    spill(served.path + "/d/plain.txt", "plain text");
    EXPECT_EQ(show(call(ftp, "GetRemoteFileTextData", {str("plain.txt")})), "\"plain text\"");
    EXPECT_EQ(show(call(ftp, "DeleteRemoteFile", {str("plain.txt")})), "1");
    EXPECT_EQ(show(call(ftp, "RenameRemoteFile", {str("t.txt"), str("u.txt")})), "1");
    EXPECT_EQ(show(call(ftp, "PutFileFromTextData", {str("v.txt"), str("v")})), "1");
    // u.txt, which was t.txt, and v.txt; plain.txt has been deleted by now.
    EXPECT_EQ(read("NumFilesAndDirs"), "2");
    call(ftp, "ClearDirCache", {});
    // Declared as BOOL in the member list, yet the answer is the number of files deleted, here
    // u.txt and v.txt.
    EXPECT_EQ(show(call(ftp, "DeleteMatching", {str("*.txt")})), "2");
    // Going up comes before the removal, since "d" is a name relative to its parent. The directory
    // is empty by now, which the server requires.
    EXPECT_EQ(show(call(ftp, "ChangeRemoteDir", {str("..")})), "1");
    EXPECT_EQ(show(call(ftp, "RemoveRemoteDir", {str("d")})), "1");
    EXPECT_EQ(show(call(ftp, "DeleteRemoteFile", {str("nothing-here")})), "0");

    // Files both ways, appended and resumed.
    spill(local("a.bin"), randomBytes(300000, 7));
    EXPECT_EQ(show(call(ftp, "PutFile", {str(local("a.bin").c_str()), str("a.bin")})), "1");
    EXPECT_EQ(show(call(ftp, "AppendFile", {str(local("a.bin").c_str()), str("a.bin")})), "1");
    // The append puts the same 300000 bytes behind the upload, so a PutFile in its place would
    // leave half the expected length.
    EXPECT_EQ(ftpSlurp(served.path + "/a.bin"), randomBytes(300000, 7) + randomBytes(300000, 7));
    EXPECT_EQ(show(call(ftp, "GetFile", {str("a.bin"), str(local("b.bin").c_str())})), "1");
    EXPECT_EQ(ftpSlurp(local("b.bin")), ftpSlurp(served.path + "/a.bin"));
    // Twice 300000 bytes. The count is for this download alone: the 10 bytes of plain.txt fetched
    // earlier are not in it.
    EXPECT_EQ(read("AsyncBytesReceived"), "600000");
    EXPECT_NE(read("DownloadRate"), "0");

    // The tree: XML, download, deletion.
    std::system(("mkdir -p " + served.path + "/tree/in && printf 1 > " + served.path +
                 "/tree/in/one.txt && printf 2 > " + served.path + "/tree/two.txt")
                    .c_str());
    EXPECT_EQ(show(call(ftp, "ChangeRemoteDir", {str("tree")})), "1");
    // Taken with text and not with read, because the quotes that read adds would make the XML
    // ill-formed for xmllint.
    const std::string xml = text(get(ftp, "DirTreeXml"));
    spill(local("tree.xml"), xml);
    EXPECT_EQ(std::system(("xmllint --noout " + local("tree.xml")).c_str()), 0) << xml;
    EXPECT_NE(xml.find("<file>one.txt</file>"), std::string::npos) << xml;
    EXPECT_EQ(show(call(ftp, "DownloadTree", {str(local("mirror").c_str())})), "1");
    EXPECT_EQ(ftpSlurp(local("mirror/in/one.txt")), "1");
    EXPECT_EQ(show(call(ftp, "DeleteTree", {})), "1");
    // ls -A lists hidden entries as well, so nothing at all may be left in the tree.
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + served.path + "/tree)\"").c_str()), 0);

    // CCC and the async members; Disconnect ends the connection.
    EXPECT_EQ(show(call(ftp, "ClearControlChannel", {})), "1");
    EXPECT_EQ(show(call(ftp, "AsyncAbort", {})), "void");
    EXPECT_EQ(show(call(ftp, "Disconnect", {})), "1");
    EXPECT_EQ(read("IsConnected"), "0");
    // A plain connection turned into TLS afterwards (proftpd takes AUTH
    // before the login only, so no user name: no login).
    set(ftp, "AuthTls", num(0));
    set(ftp, "Username", str(""));
    // With no user name a connect succeeds without logging in, which leaves the session at the
    // point where AUTH is still accepted.
    EXPECT_EQ(show(call(ftp, "Connect", {})), "1");
    EXPECT_EQ(show(call(ftp, "ConvertToTls", {})), "1") << logOf();
    EXPECT_EQ(read("SslServerCertVerified"), "1");
}

TEST_F(FtpServerMembers, ProgressObjectGetsTheEventsAndSteersSkipsAndAborts) {
    // 4 << 20 is 4194304 bytes, the size that the end event of the download has to report.
    const std::string big = randomBytes(4 << 20, 3);
    spill(served.path + "/big.bin", big);
    spill(local("a.bin"), randomBytes(1 << 20, 5));
    set(ftp, "KeepSessionLog", num(1));

    // Upload and download: percentages, rates and the end-of-download size.
    MoaValue p = host.newObject("TsFtpProgress");
    ASSERT_NE(p.bits, 0u);
    // keep passes the object to the call while p stays usable for the steps after it. The loop at
    // the end of the test drops it.
    EXPECT_EQ(show(call(ftp, "PutFile", {str(local("a.bin").c_str()), str("a.bin"), keep(p)})),
              "1");
    std::string seen = calls(p);
    EXPECT_NE(seen.find("1 PercentDone 100\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("12 UploadRate "), std::string::npos) << seen;
    call(p, "Clear", {});
    EXPECT_EQ(show(call(ftp, "GetFile", {str("big.bin"), str(local("copy.bin").c_str()), keep(p)})),
              "1");
    seen = calls(p);
    // Position 0: the begin event comes before any percentage or rate. It carries the local path,
    // not the remote name.
    EXPECT_EQ(seen.find("4 BeginDownloadFile " + local("copy.bin") + "\n"), 0u) << seen;
    EXPECT_NE(seen.find("5 EndDownloadFile " + local("copy.bin") + " 4194304\n"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("13 DownloadRate "), std::string::npos) << seen;
    EXPECT_NE(seen.find("1 PercentDone 100\n"), std::string::npos) << seen;
    EXPECT_EQ(ftpSlurp(local("copy.bin")), big);

    // A skip at the start of the download: false, and no RETR was sent.
    MoaValue skipper = host.newObject("TsFtpProgress");
    set(skipper, "Skip", str("skipped.bin"));
    call(ftp, "ClearSessionLog", {});
    // The remote file is big.bin and only the local name is skipped.bin, so the skip is decided on
    // the local path.
    EXPECT_EQ(show(call(ftp, "GetFile",
                        {str("big.bin"), str(local("skipped.bin").c_str()), keep(skipper)})),
              "0");
    EXPECT_EQ(read("SessionLog").find("RETR"), std::string::npos);
    // The skip comes before the local file is created, so no empty file is left behind.
    EXPECT_NE(access(local("skipped.bin").c_str(), F_OK), 0);
    // The begin event is the only call: after a skip there is no end event.
    EXPECT_EQ(integer(get(skipper, "Count")), 1);

    // A progress object whose "Pointer" is 0, and an object of another
    // class, both run the call without callbacks.
    MoaValue detached = host.newObject("TsFtpProgress");
    set(detached, "NullPointer", num(1));
    EXPECT_EQ(read("Pointer") != "0", true);
    EXPECT_EQ(
        show(call(ftp, "GetFile", {str("big.bin"), str(local("c2.bin").c_str()), keep(detached)})),
        "1");
    EXPECT_EQ(integer(get(detached, "Count")), 0);
    // The FTP object passes itself as the progress object. Its "Pointer" is not 0, so the class
    // has to be checked; the address would otherwise be used as that of a progress target.
    EXPECT_EQ(show(call(ftp, "GetFile", {str("big.bin"), str(local("c3.bin").c_str()), keep(ftp)})),
              "1");
    EXPECT_EQ(ftpSlurp(local("c3.bin")), big);

    // An abort once a quarter has arrived ends the download as partial.
    MoaValue aborter = host.newObject("TsFtpProgress");
    set(aborter, "AbortAtPercent", num(25));
    EXPECT_EQ(
        show(call(ftp, "GetFile", {str("big.bin"), str(local("part.bin").c_str()), keep(aborter)})),
        "0");
    EXPECT_EQ(read("PartialTransfer"), "1");
    // The end event stands for a complete download, so an aborted one must not send it.
    EXPECT_EQ(calls(aborter).find("5 EndDownloadFile"), std::string::npos);
    // The aborted transfer leaves the session to be opened again.
    EXPECT_EQ(show(call(ftp, "Disconnect", {})), "1");
    EXPECT_EQ(show(call(ftp, "Connect", {})), "1");

    // The tree walks take the wrapper's stored target (C++ callers set it):
    // a skipped directory is not downloaded, a skipped file not deleted.
    std::system(("mkdir -p " + served.path + "/tree/keep " + served.path + "/tree/skip && " +
                 "printf k > " + served.path + "/tree/keep/k.txt && printf s > " + served.path +
                 "/tree/skip/s.txt && printf z > " + served.path + "/tree/z.txt")
                    .c_str());
    // Setting "Skip" twice adds a second name and does not replace the first: both the directory
    // and z.txt are spared below.
    MoaValue walker = host.newObject("TsFtpProgress");
    set(walker, "Skip", str("skip"));
    set(walker, "Skip", str("z.txt"));
    // DownloadTree and DeleteTree have no progress parameter, so the target is set on the wrapper.
    // It is a bare pointer that does not keep the walker alive.
    wrapper().m_progress = reinterpret_cast<tessaro::TsFtpProgress*>(
        static_cast<intptr_t>(integer(get(walker, "Pointer"))));
    EXPECT_EQ(show(call(ftp, "ChangeRemoteDir", {str("tree")})), "1");
    EXPECT_EQ(show(call(ftp, "DownloadTree", {str(local("mirror").c_str())})), "1");
    EXPECT_EQ(ftpSlurp(local("mirror/keep/k.txt")), "k");
    EXPECT_NE(access(local("mirror/skip").c_str(), F_OK), 0);
    seen = calls(walker);
    EXPECT_NE(seen.find("6 VerifyDownloadDir "), std::string::npos) << seen;
    EXPECT_NE(seen.find("5 EndDownloadFile "), std::string::npos) << seen;
    call(walker, "Clear", {});
    // Answers 1 although entries were skipped: a skip is not a failure of the walk.
    EXPECT_EQ(show(call(ftp, "DeleteTree", {})), "1");
    // Has to be cleared before the walker is dropped below, or the wrapper would keep a pointer to
    // a freed object and the Disconnect in TearDown could call it.
    wrapper().m_progress = nullptr;
    seen = calls(walker);
    EXPECT_NE(seen.find("11 VerifyDeleteFile "), std::string::npos) << seen;
    EXPECT_NE(seen.find("10 VerifyDeleteDir "), std::string::npos) << seen;
    EXPECT_EQ(ftpSlurp(served.path + "/tree/z.txt"), "z");
    // The skipped directory is not entered, so its file survives without being named in "Skip"
    // itself.
    EXPECT_EQ(ftpSlurp(served.path + "/tree/skip/s.txt"), "s");
    EXPECT_NE(access((served.path + "/tree/keep").c_str(), F_OK), 0);

    for (MoaValue* v : {&p, &skipper, &detached, &aborter, &walker})
        drop(*v);
}

TEST(TsFtp2Example, TransferScriptRunsAgainstALoopbackProftpd) {
    // The Python helper gets tshost and the script as its arguments. Only the output comes back,
    // so the shell adds the exit status as a last line, and error output is joined in so that a
    // failure shows its reason.
    const std::string out = tessaro::testhelp::runCommand(
        std::string("/usr/bin/python3 ") + TS_SOURCE_DIR + "/tools/loopback-ftp.py " + TS_TSHOST +
        " " + TS_SOURCE_DIR + "/examples/ftp-transfer.tss 2>&1; echo rc=$?");
    EXPECT_NE(out.find("Connect: 1 certificate verified: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("PutFile: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("GetFile: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Entries: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("<file>big.bin</file>"), std::string::npos) << out;
    EXPECT_NE(out.find("DownloadTree: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("Local files after the run: a.bin copy.bin mirror"), std::string::npos)
        << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}
