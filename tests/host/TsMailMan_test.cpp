// The TsMailMan plug-in's members as a script reaches them through the
// stand-in host: the member list, every property with its initial value,
// written and read back by each path, every method with missing, mistyped and
// proper arguments, and the background send.
#include "tests/peers/DnsmasqServer.h"
#include "tests/peers/DovecotServer.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/ExampleRun.h"
#include "tests/support/HostTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaro::host;
using namespace tessaro::moa;

namespace {

class MailManMembers : public tessaro::hosttest::HostFixture {
protected:
    void SetUp() override {
        loadPlugins({"TsMailMan", "TsEmail"});
        mm = host.newObject("TsMailMan");
        ASSERT_NE(mm.bits, 0u);
        char path[] = "/tmp/tsmailman-log-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        logPath = path;
    }

    void TearDown() override {
        unsetenv("TS_DNS_SERVER");
        std::remove(logPath.c_str());
        host.values().release(mm);
        waitUntilUnloadable();
        expectAllReleased();
    }

    // Background sends end on their own; the plug-ins say when nothing of
    // theirs is left running.
    void waitUntilUnloadable() {
        for (auto& p : host.plugins())
            waitFor([&] { return p->canUnloadNow() == kMoaOk; });
    }

    template <class Pred> void waitFor(Pred pred) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "never happened";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The members of the mail manager under test.
    using HostFixture::call;
    using HostFixture::get;
    using HostFixture::set;
    MoaValue get(const char* name, MoaError* err = nullptr, std::vector<MoaValue> indexes = {}) {
        return get(mm, name, err, std::move(indexes));
    }
    MoaError set(const char* name, MoaValue value) { return set(mm, name, value); }
    MoaValue call(const char* name, std::vector<MoaValue> args, MoaError* err = nullptr) {
        return call(mm, name, std::move(args), err);
    }

    // The object's log as the script saves it.
    std::string lastError() {
        MoaValue r = call("SaveLastError", {str(logPath.c_str())});
        EXPECT_EQ(show(r), "1");
        std::ifstream in(logPath);
        std::stringstream xml;
        xml << in.rdbuf();
        return xml.str();
    }

    // Points the object at 127.0.0.1, where nothing listens on port 1, and
    // makes each connect a single attempt: every operation is refused at once.
    void refuseConnections() {
        for (const char* host : {"SmtpHost", "MailHost"})
            EXPECT_EQ(set(host, str("127.0.0.1")), kMoaOk);
        for (const char* port : {"SmtpPort", "MailPort"})
            EXPECT_EQ(set(port, num(1)), kMoaOk);
        EXPECT_EQ(set("ConnectTimeout", num(0)), kMoaOk);
        // MX queries go to the same closed port.
        setenv("TS_DNS_SERVER", "127.0.0.1:1", 1);
    }

    MoaValue mm{0};
    std::string logPath;
};

} // namespace

TEST_F(MailManMembers, MemberListText) {
    const char expected[] = "\xA1\xE1"
                            "common\r-Interface:STRING\r+DirectorCode:STRING\r-Pointer:LONG_PTR\r"
                            "-PPointer:LONG_PTR\r"
                            "\xA1\xE1"
                            "TsMailMan\r"
                            "SendEmail(email:TsEmail):BOOL\rSendEmailEx(email:TsEmail):BOOL\r"
                            "LoadEml(filename:STRING):TsEmail\rLoadMime(filename:STRING):TsEmail\r"
                            "OpenSmtpConnection():BOOL\rCloseSmtpConnection():BOOL\r"
                            "SmtpReset():BOOL\rSmtpNoop():BOOL\rCheckMail():INT\r"
                            "Pop3BeginSession():BOOL\rPop3EndSession():BOOL\rPop3Noop():BOOL\r"
                            "Pop3Reset():BOOL\rCopyMail():TsEmailBundle\r"
                            "GetAllHeaders(numBodyLines:INT=1):TsEmailBundle\r"
                            "+SmtpHost:STRING\r+MailHost:STRING\r+Utf8:BOOL\r+SmtpPassword:STRING\r"
                            "+SmtpUsername:STRING\r+ConnectTimeout:INT\r+ReadTimeout:INT\r"
                            "+Pop3SPA:BOOL\r+StartTLS:BOOL\r+PopSsl:BOOL\r+SmtpSsl:BOOL\r"
                            "+ImmediateDelete:BOOL\r+EmbedCertChain:BOOL\r+AllOrNone:BOOL\r"
                            "+OpaqueSigning:BOOL\r+ResetDateOnLoad:BOOL\r+MailPort:INT\r"
                            "+SmtpPort:INT\r+PopPassword:STRING\r+PopUsername:STRING\r"
                            "#PopPasswordBase64:STRING\r#SaveLastError:STRING\r-MailboxCount:INT\r"
                            "-MailboxSize:INT\r+SizeLimit:INT\r+MaxCount:INT\r"
                            "-MxLookup[email:STRING]:STRING\r";
    // In the script's charset the two section bytes are characters like any
    // other; ISO-8859-1 gives them back as the bytes the plug-in holds.
    EXPECT_EQ(set("DirectorCode", str("ISO-8859-1")), kMoaOk);
    EXPECT_EQ(show(get("interface")), "\"" + std::string(expected) + "\"");
}

TEST_F(MailManMembers, EveryPropertyByEveryPath) {
    struct Prop {
        const char* name;
        const char* initial;
        bool isString;
        MoaLong value; // for integers and booleans
        const char* text;
    } props[] = {
        {"Utf8", "0", false, 1, nullptr},
        {"ConnectTimeout", "30", false, 45, nullptr},
        {"ReadTimeout", "30", false, 12, nullptr},
        {"Pop3SPA", "0", false, 1, nullptr},
        {"StartTLS", "0", false, 1, nullptr},
        {"PopSsl", "0", false, 1, nullptr},
        {"SmtpSsl", "0", false, 1, nullptr},
        {"MailPort", "110", false, 995, nullptr},
        {"SmtpPort", "25", false, 587, nullptr},
        {"ImmediateDelete", "1", false, 0, nullptr},
        {"EmbedCertChain", "1", false, 0, nullptr},
        {"AllOrNone", "0", false, 1, nullptr},
        {"OpaqueSigning", "0", false, 1, nullptr},
        {"ResetDateOnLoad", "0", false, 1, nullptr},
        {"SizeLimit", "0", false, 2048, nullptr},
        {"MaxCount", "0", false, 50, nullptr},
        {"SmtpHost", "\"localhost\"", true, 0, "smtp.example.com"},
        {"MailHost", "\"\"", true, 0, "pop.example.com"},
        {"SmtpUsername", "\"\"", true, 0, "sender"},
        {"SmtpPassword", "\"\"", true, 0, "s3cret"},
        {"PopUsername", "\"\"", true, 0, "reader"},
        {"PopPassword", "\"\"", true, 0, "p4ss"},
    };
    auto value = [&](const Prop& p, int variant) {
        // Each path writes a value of its own so that every write is seen.
        if (p.isString) return str((std::string(p.text) + std::to_string(variant)).c_str());
        bool flag = std::string(p.initial) == "0" || std::string(p.initial) == "1";
        return num(flag ? p.value : p.value + variant);
    };
    auto expected = [&](const Prop& p, int variant) {
        if (p.isString) return "\"" + std::string(p.text) + std::to_string(variant) + "\"";
        bool flag = std::string(p.initial) == "0" || std::string(p.initial) == "1";
        return std::to_string(flag ? p.value : p.value + variant);
    };
    for (const Prop& p : props) {
        SCOPED_TRACE(p.name);
        std::string put = std::string("Put_") + p.name;
        std::string getName = std::string("Get_") + p.name;
        EXPECT_EQ(show(get(p.name)), p.initial);
        // Writing the property.
        EXPECT_EQ(set(p.name, value(p, 1)), kMoaOk);
        EXPECT_EQ(show(get(p.name)), expected(p, 1));
        // SetAt / GetAt.
        EXPECT_EQ(show(call("SetAt", {str(p.name), value(p, 2)})), "void");
        EXPECT_EQ(show(call("GetAt", {str(p.name)})), expected(p, 2));
        // The "Put_" method, and "Get_" for strings.
        MoaError err = -1;
        EXPECT_EQ(show(call(put.c_str(), {value(p, 3)}, &err)), "void");
        EXPECT_EQ(err, kMoaOk);
        EXPECT_EQ(show(get(p.name)), expected(p, 3));
        if (p.isString) {
            EXPECT_EQ(show(call(getName.c_str(), {})), expected(p, 3));
        }
        // Names are found in any letter case.
        std::string lower = p.name;
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(show(get(lower.c_str())), expected(p, 3));
    }

    // Write-only: the base64 form of the POP3 password.
    EXPECT_EQ(set("PopPasswordBase64", str("c2VjcmV0")), kMoaOk);
    EXPECT_EQ(show(get("PopPassword")), "\"secret\"");
    EXPECT_EQ(show(call("Put_PopPasswordBase64", {})), "void");
    EXPECT_EQ(show(get("PopPassword")), "\"\"");
    MoaError err = 0;
    EXPECT_EQ(show(get("PopPasswordBase64", &err)), "void");
    EXPECT_EQ(err, kMoaErrNoProperty);

    // Read-only: the mailbox figures (no server answers here).
    refuseConnections();
    EXPECT_EQ(show(get("MailboxCount")), "-1");
    EXPECT_NE(lastError().find("GetMailboxCount"), std::string::npos);
    EXPECT_EQ(show(get("MailboxSize")), "0");
    EXPECT_EQ(set("MailboxCount", num(3)), kMoaErrNoProperty);
    EXPECT_EQ(set("MailboxSize", num(3)), kMoaErrNoProperty);
    EXPECT_EQ(set("MxLookup", num(3)), kMoaErrNoProperty);
}

TEST_F(MailManMembers, MissingOrMistypedArgumentsTakeTheMembersDefaults) {
    struct Default {
        const char* name;
        const char* value; // what the setting reads after a write without a usable argument
    } defaults[] = {
        {"SizeLimit", "1024"},    {"MaxCount", "100"},
        {"SmtpPort", "465"},      {"MailPort", "25"},
        {"ConnectTimeout", "5"},  {"ReadTimeout", "0"},
        {"Pop3SPA", "1"},         {"StartTLS", "1"},
        {"PopSsl", "1"},          {"SmtpSsl", "1"},
        {"ImmediateDelete", "1"}, {"EmbedCertChain", "1"},
        {"AllOrNone", "1"},       {"OpaqueSigning", "1"},
        {"ResetDateOnLoad", "1"}, {"Utf8", "1"},
        {"SmtpHost", "\"\""},     {"MailHost", "\"\""},
        {"SmtpUsername", "\"\""}, {"SmtpPassword", "\"\""},
        {"PopUsername", "\"\""},  {"PopPassword", "\"\""},
    };
    for (const Default& d : defaults) {
        SCOPED_TRACE(d.name);
        bool isString = d.value[0] == '"';
        std::string put = std::string("Put_") + d.name;
        for (int variant = 0; variant < 2; ++variant) {
            // Something else first, so that the default is seen to be written.
            if (isString)
                EXPECT_EQ(set(d.name, str("before")), kMoaOk);
            else
                EXPECT_EQ(set(d.name, num(std::string(d.value) == "0" ? 77 : 0)), kMoaOk);
            std::vector<MoaValue> args;
            if (variant == 1) args.push_back(isString ? num(12) : str("12"));
            EXPECT_EQ(show(call(put.c_str(), args)), "void");
            EXPECT_EQ(show(get(d.name)), d.value);
        }
    }
}

TEST_F(MailManMembers, EveryMethodWithMissingMistypedAndProperArguments) {
    refuseConnections();
    MoaValue email = host.newObject("TsEmail");
    ASSERT_NE(email.bits, 0u);
    struct Case {
        const char* method;
        int arg; // 0 none, 1 integer 7, 2 string, 3 the e-mail object
        const char* result;
        const char* logged; // in the log afterwards; null: the log is not looked at
    } cases[] = {
        {"SendEmail", 0, "0", nullptr},
        {"SendEmail", 1, "0", nullptr},
        {"SendEmail", 3, "0", "SendEmail"},
        {"LoadEml", 0, "void", "LoadEml"},
        {"LoadEml", 1, "void", "Failed to load EML file to create email object."},
        {"LoadEml", 2, "void", "/tmp/none.eml"},
        // Any text makes an e-mail, even an empty one.
        {"LoadMime", 0, "object", "LoadMime"},
        {"LoadMime", 2, "object", "LoadMime"},
        {"OpenSmtpConnection", 0, "0", "Failed to connect to SMTP server"},
        {"OpenSmtpConnection", 2, "0", "OpenSmtpConnection"},
        {"CloseSmtpConnection", 0, "1", "CloseSmtpConnection"},
        {"SmtpReset", 0, "0", "SmtpReset"},
        {"SmtpNoop", 1, "0", "SmtpNoop"},
        {"CheckMail", 0, "-1", "Not in transaction state"},
        {"Pop3BeginSession", 0, "0", "Failed to start POP3 session"},
        {"Pop3EndSession", 0, "1", "nothing to end"},
        {"Pop3Noop", 0, "0", "Not in transaction state"},
        {"Pop3Reset", 3, "0", "Pop3Reset"},
        {"CopyMail", 0, "void", "CopyMail"},
        {"GetAllHeaders", 0, "void", "<numBodyLines>1</numBodyLines>"},
        {"GetAllHeaders", 2, "void", "<numBodyLines>1</numBodyLines>"},
        {"GetAllHeaders", 1, "void", "<numBodyLines>7</numBodyLines>"},
        {"MxLookup", 0, "[]", "MxLookupAll"},
        {"MxLookup", 2, "[]", "MxLookupAll"},
        {"SaveLastError", 0, "0", nullptr},
        {"SaveLastError", 1, "0", nullptr},
        {"SaveLastError", 2, "0", nullptr}, // a path in a folder that does not exist
        {"SendEmailEx", 0, "void", nullptr},
        {"SendEmailEx", 1, "void", nullptr},
        {"SendEmailEx", 3, "void", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with argument kind " + std::to_string(c.arg));
        std::vector<MoaValue> args;
        if (c.arg == 1) args.push_back(num(7));
        if (c.arg == 2) args.push_back(str("/tmp/none.eml/x/"));
        if (c.arg == 3) {
            host.values().addRef(email);
            args.push_back(email);
        }
        if (c.arg == 2 && std::string(c.method) == "LoadEml") {
            host.values().release(args.back());
            args.back() = str("/tmp/none.eml");
        }
        MoaError err = -1;
        EXPECT_EQ(show(call(c.method, args, &err)), c.result);
        EXPECT_EQ(err, kMoaOk);
        if (c.logged) {
            EXPECT_NE(lastError().find(c.logged), std::string::npos);
        }
    }
    host.values().release(email);
}

// Hostile nesting loaded by a script: multiparts 12,000 deep and attached
// messages 10,000 deep load, answer and are released; the host lives on.
TEST_F(MailManMembers, LoadEmlOfDeeplyNestedMessagesReturns) {
    for (bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "attached messages" : "multiparts");
        std::string head, tail;
        for (int i = 0; i < (attached ? 10000 : 12000); ++i) {
            const std::string b = "b" + std::to_string(i);
            if (attached) {
                head += "From: a@example.com\r\nSubject: level " + std::to_string(i) +
                        "\r\nContent-Type: message/rfc822\r\n\r\n";
            } else {
                head += "Subject: level " + std::to_string(i) +
                        "\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
                        "\r\n";
                tail = "\r\n--" + b + "--\r\n" + tail;
            }
        }
        const std::string path = logPath + ".eml";
        std::ofstream(path, std::ios::binary)
            << head << "Content-Type: text/plain\r\n\r\ninnermost\r\n"
            << tail;
        MoaValue email = call("LoadEml", {str(path.c_str())});
        std::remove(path.c_str());
        ASSERT_NE(describe(email), "void") << lastError();
        EXPECT_EQ(text(get(email, "Subject")), "level 0");
        EXPECT_NE(lastError().find("nested too deeply"), std::string::npos);
        host.values().release(email);
    }
}

TEST_F(MailManMembers, SendEmailExReleasesItsValuesOnlyInsideTheHostGate) {
    refuseConnections();
    MoaValue email = host.newObject("TsEmail");
    HostValue* emailCell = cellOf(email);
    HostValue* selfCell = cellOf(mm);
    {
        // While the host is busy (the gate is held), the background send may
        // run but gives nothing back.
        std::lock_guard<std::recursive_mutex> busy(host.lock());
        host.values().addRef(email);
        MoaError err = -1;
        EXPECT_EQ(show(call("SendEmailEx", {email}, &err)), "void");
        EXPECT_EQ(err, kMoaOk);
        waitFor([&] { return lastError().find("emailSent") != std::string::npos; });
        EXPECT_EQ(emailCell->refs.load(), 2);
        EXPECT_EQ(selfCell->refs.load(), 2);
    }
    waitFor([&] { return emailCell->refs.load() == 1 && selfCell->refs.load() == 1; });
    // The outcome stays in the object's log for the script to find.
    std::string log = lastError();
    size_t outcome = log.find("<SendEmailEx>");
    ASSERT_NE(outcome, std::string::npos) << log;
    EXPECT_LT(log.find("<SendEmail>"), outcome) << log;
    EXPECT_NE(log.find("<emailSent>0</emailSent>", outcome), std::string::npos) << log;
    EXPECT_NE(log.find("Failed.", outcome), std::string::npos) << log;
    host.values().release(email);
}

TEST_F(MailManMembers, SendEmailExManyTimesInARowWhileTheScriptGoesOn) {
    refuseConnections();
    MoaValue email = host.newObject("TsEmail");
    for (int i = 0; i < 12; ++i) {
        std::vector<MoaValue> args;
        if (i % 3 != 2) {
            host.values().addRef(email);
            args.push_back(email);
        }
        EXPECT_EQ(show(call("SendEmailEx", args)), "void");
        // The script's own thread keeps using the object meanwhile.
        std::string where = "127.0.0." + std::to_string(i + 1);
        EXPECT_EQ(set("SmtpHost", str(where.c_str())), kMoaOk);
        EXPECT_EQ(set("ConnectTimeout", num(0)), kMoaOk);
        EXPECT_EQ(show(get("SmtpHost")), "\"" + where + "\"");
        EXPECT_EQ(show(call("SmtpNoop", {})), "0");
    }
    // The script lets go of both objects before the sends are done; the
    // threads keep them alive and free them at the end (TearDown waits).
    host.values().release(email);
}

// One e-mail object refilled for each call, alternately for two recipients:
// every background send takes the message as it was at its call, so each of
// the 50 goes out once, with its own envelope and its own text.
TEST_F(MailManMembers, SendEmailExSendsTheEmailAsItWasAtTheCall) {
    tessaro::testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    EXPECT_EQ(set("SmtpHost", str("127.0.0.1")), kMoaOk);
    EXPECT_EQ(set("SmtpPort", num(smtp.port)), kMoaOk);
    EXPECT_EQ(set("ConnectTimeout", num(10)), kMoaOk);
    MoaValue email = host.newObject("TsEmail");
    EXPECT_EQ(set(email, "From", str("sender@example.test")), kMoaOk);
    const char* const rcpt[] = {"first@example.test", "second@example.test"};
    constexpr int kSends = 50;
    for (int i = 0; i < kSends; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(show(call(email, "ClearTo", {})), "void");
        EXPECT_EQ(show(call(email, "AddTo", {str(""), str(rcpt[i % 2])})), "1");
        EXPECT_EQ(set(email, "Subject", str(("message " + n).c_str())), kMoaOk);
        EXPECT_EQ(set(email, "Body", str(("body " + n + " for " + rcpt[i % 2] + "\r\n").c_str())),
                  kMoaOk);
        host.values().addRef(email);
        EXPECT_EQ(show(call("SendEmailEx", {email})), "void");
    }
    // The script lets go of its e-mail at once; the sends go on.
    host.values().release(email);
    // One message per send: the last one to arrive is the fiftieth.
    waitFor([&] { return !smtp.record(kSends).empty(); });
    std::vector<int> seen(kSends, 0);
    for (int m = 1; m <= kSends; ++m) {
        const std::string text = smtp.message(m);
        const std::string record = smtp.record(m);
        const size_t at = text.find("Subject: message ");
        ASSERT_NE(at, std::string::npos) << m << "\n" << lastError();
        const int i = std::atoi(text.c_str() + at + 17);
        ASSERT_TRUE(i >= 0 && i < kSends) << text;
        ++seen[i];
        const std::string to = rcpt[i % 2];
        EXPECT_NE(text.find("body " + std::to_string(i) + " for " + to), std::string::npos) << text;
        EXPECT_NE(record.find("\"rcpt_tos\": [\"" + to + "\"]"), std::string::npos) << record;
    }
    EXPECT_TRUE(smtp.record(kSends + 1).empty());
    for (int i = 0; i < kSends; ++i)
        EXPECT_EQ(seen[i], 1) << "message " << i;
}

namespace {

// The text with every occurrence of one piece replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// The mail example as a newcomer runs it, against the same kind of servers
// the loopback starter runs (here on free ports): the message goes out, is
// delivered, read back and its domain's exchangers listed.
TEST(TsMailManExample, SendsReadsBackAndLooksUpThroughRealServers) {
    using namespace tessaro::testpeer;
    DovecotServer pop("rita", "example-password");
    if (!pop.why.empty()) GTEST_SKIP() << pop.why;
    ASSERT_TRUE(pop.start());
    SmtpPeer smtp({"--maildir", pop.maildir});
    ASSERT_GT(smtp.port, 0);
    DnsmasqServer dns(
        {{"example.test", "mx2.example.test", 20}, {"example.test", "mx1.example.test", 10}});
    ASSERT_TRUE(dns.ready);

    const std::string src = TS_SOURCE_DIR;
    const std::string eml = smtp.dir + "/message.eml";
    ASSERT_EQ(std::system(("/usr/bin/python3 " + src + "/examples/make-message.py " + eml).c_str()),
              0);
    std::ifstream in(src + "/examples/mail-send.tss");
    std::stringstream text;
    text << in.rdbuf();
    std::string script = replaced(text.str(), "\"examples/message.eml\"", "\"" + eml + "\"");
    script = replaced(script, "mm.SmtpPort = 2525", "mm.SmtpPort = " + std::to_string(smtp.port));
    script = replaced(script, "mm.MailPort = 1110", "mm.MailPort = " + std::to_string(pop.port));
    const std::string scriptPath = smtp.dir + "/mail-send.tss";
    std::ofstream(scriptPath) << script;

    tessaro::testhelp::TempDir work;
    std::string out = tessaro::testhelp::runCommand(
        tessaro::testhelp::exampleCommand(
            scriptPath, work.path(), "TS_DNS_SERVER=127.0.0.1:" + std::to_string(dns.port) + " ") +
        " 2>&1; echo rc=$?");
    for (const char* line :
         {"Loaded: Gr\xC3\xBC\xC3\x9F"
          "e aus Tessaro \xE2\x80\x93 a message really sent\n",
          "To recipients: 2\n", "Sent: 1\n", "SMTP connection closed: 1\n",
          "Messages in the mailbox: 1\n", "Session ended: 1\n",
          "MX of example.test: [\"mx2.example.test\", \"mx1.example.test\"]\n", "rc=0"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // python3's email package finds the delivered message equal to the file.
    std::string verdict =
        tessaro::testhelp::runCommand("/usr/bin/python3 " + src + "/tests/peers/mail_compare.py " +
                                      eml + " " + smtp.dir + "/msg-1.eml 2>&1; echo rc=$?");
    EXPECT_NE(verdict.find("rc=0"), std::string::npos) << verdict;
}
