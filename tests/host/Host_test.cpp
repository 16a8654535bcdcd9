// The plug-ins as the stand-in host sees them: class tables, registration,
// instances and their references, the value interface and its dispatchers,
// string conversion, and objects passed from one plug-in to another.
#include "host/Script.h"
#include "tests/support/HostTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaro::host;
using namespace tessaro::moa;

namespace {

class PluginHost : public tessaro::hosttest::HostFixture {
protected:
    void SetUp() override { loadPlugins({"TsMailMan", "TsEmail"}); }

    void TearDown() override {
        expectAllReleased();
        EXPECT_EQ(host.liveHostObjects(), 0);
        for (auto& p : host.plugins())
            EXPECT_EQ(p->canUnloadNow(), kMoaOk) << p->path;
    }
};

MoaId classIdOf(Host& host, const char* name) {
    const LoadedClass* c = host.findScriptClass(name);
    return c ? c->classId : MoaId{};
}

} // namespace

TEST_F(PluginHost, ClassInfoRecordsAndClassForms) {
    const Plugin& p = *host.plugins()[0];
    MoaClassInfo* records = nullptr;
    ASSERT_EQ(p.getClassInfo(&host.calloc(), &records), kMoaOk);
    struct Expected {
        MoaId classId;
        MoaId iid;
        uint32_t iidVersion;
    } expected[] = {
        {CLSID_TsMailManRegister, IID_IMoaUnknown, 1},
        {CLSID_TsMailManRegister, IID_IMoaRegister, 0x0B0000C0},
        {CLSID_TsMailMan, IID_IMoaUnknown, 1},
        {CLSID_TsMailMan, IID_IMoaMmXScript, 0x0B0000C0},
        {CLSID_TsMailMan, IID_IMoaMmXValue, 0x0B0000C0},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sameId(records[i].classId, expected[i].classId));
        EXPECT_EQ(records[i].classVersion, 0x0B0000C0u);
        EXPECT_TRUE(sameId(records[i].interfaceId, expected[i].iid));
        EXPECT_EQ(records[i].interfaceVersion, expected[i].iidVersion);
    }
    // The sixth record ends the table.
    static const MoaId zero{};
    EXPECT_TRUE(sameId(records[5].classId, zero));
    EXPECT_TRUE(sameId(records[5].interfaceId, zero));
    host.calloc().Free(records);

    uint32_t size = 0;
    ClassCreateHook create = nullptr;
    ClassDestroyHook destroy = nullptr;
    EXPECT_EQ(p.getClassForm(nullptr, &size, &create, &destroy), kMoaOk);
    EXPECT_EQ(size, sizeof(MoaInstanceHeader));
    EXPECT_NE(create, nullptr);
    EXPECT_NE(destroy, nullptr);
    EXPECT_EQ(p.getClassForm(&CLSID_TsMailMan, &size, nullptr, nullptr), kMoaOk);
    // Header, two pointers and the 256-byte charset name: 288 on 32 bits.
    EXPECT_EQ(size, sizeof(MoaInstanceHeader) + 2 * sizeof(void*) + 256);
    size = 7;
    EXPECT_EQ(p.getClassForm(&CLSID_TsEmail, &size, nullptr, nullptr), kMoaErrBadClass);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(p.getClassObject(nullptr, nullptr, nullptr), kMoaErrBadClass);

    // A failed allocation of the table is reported, with a null table.
    host.calloc().failNext = true;
    records = reinterpret_cast<MoaClassInfo*>(1);
    EXPECT_EQ(p.getClassInfo(&host.calloc(), &records), kMoaErrOutOfMemory);
    EXPECT_EQ(records, nullptr);
}

TEST_F(PluginHost, InterfacesByClassAndId) {
    const Plugin& p = *host.plugins()[0];
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(p.getInterface(nullptr, &CLSID_TsMailManRegister, &IID_IMoaMmXValue, &out),
              kMoaErrNoInterface);
    EXPECT_EQ(p.getInterface(nullptr, &CLSID_TsEmail, &IID_IMoaMmXValue, &out), kMoaErrNoInterface);
}

TEST_F(PluginHost, RegistrationStoresTheScriptClass) {
    std::vector<std::string> texts;
    for (const Registration& r : host.registrations()) {
        EXPECT_EQ(r.key, "msgTable");
        EXPECT_EQ(r.type, 9);
        EXPECT_TRUE(sameId(r.interfaceId, IID_IMoaMmXScript));
        texts.push_back(r.text);
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "xtra TsMailMan\nnew object me\n");
    EXPECT_EQ(texts[1], "xtra TsEmail\nnew object me\n");
    EXPECT_TRUE(sameId(classIdOf(host, "tsmailman"), CLSID_TsMailMan));
    EXPECT_TRUE(sameId(classIdOf(host, "TsEmail"), CLSID_TsEmail));
}

TEST_F(PluginHost, OwnerReferencesBalanceAndUnloadWaitsForObjects) {
    const Plugin& p = *host.plugins()[0];
    // An instance block of our own, with a plain counter for the owner.
    struct Owner : IMoaUnknown {
        int refs = 0;
        MoaError QueryInterface(const MoaId*, void** out) override {
            *out = nullptr;
            return kMoaErrNoInterface;
        }
        uint32_t AddRef() override { return ++refs; }
        uint32_t Release() override { return --refs; }
    } owner;
    std::vector<unsigned char> block(sizeof(MoaInstanceHeader));
    auto* header = reinterpret_cast<MoaInstanceHeader*>(block.data());
    header->self = &owner;
    header->callback = &host.callback();
    header->calloc = &host.calloc();

    void* raw = nullptr;
    ASSERT_EQ(p.getInterface(header, &CLSID_TsMailManRegister, &IID_IMoaRegister, &raw), kMoaOk);
    auto* reg = static_cast<IMoaRegister*>(raw);
    EXPECT_EQ(owner.refs, 2);
    EXPECT_EQ(p.canUnloadNow(), kMoaErrStillInUse);
    EXPECT_EQ(reg->AddRef(), 2u);
    EXPECT_EQ(owner.refs, 3);
    EXPECT_EQ(reg->Release(), 1u);
    EXPECT_EQ(owner.refs, 2);
    EXPECT_EQ(reg->Release(), 0u);
    EXPECT_EQ(owner.refs, 0);
    EXPECT_EQ(p.canUnloadNow(), kMoaOk);

    // Out of memory in a factory: null, nothing counted.
    host.calloc().failNext = true;
    raw = reinterpret_cast<void*>(1);
    EXPECT_EQ(p.getInterface(header, &CLSID_TsMailManRegister, &IID_IMoaRegister, &raw),
              kMoaErrOutOfMemory);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(owner.refs, 0);
    EXPECT_EQ(p.canUnloadNow(), kMoaOk);
}

TEST_F(PluginHost, InstancesTakeConcurrentReleasesAndLookups) {
    // Several threads give back references to one instance at once, the
    // last of them taking it down, while others look its interfaces up.
    constexpr int kThreads = 4;
    for (int round = 0; round < 200; ++round) {
        MoaValue mm = host.newObject("TsMailMan");
        ASSERT_NE(mm.bits, 0u);
        IMoaMmXValue* obj = objectOf(mm);
        ASSERT_NE(obj, nullptr);
        for (int i = 1; i < kThreads; ++i)
            obj->AddRef();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                if (i == 0) {
                    IMoaMmXValue* again = objectOf(mm);
                    if (again) again->Release();
                    host.values().release(mm);
                }
                obj->Release();
            });
        }
        go = true;
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(host.liveInstances(), 0) << "round " << round;
    }
}

TEST_F(PluginHost, ScriptInterfaceOnlyAnswersNew) {
    MoaValue mm = host.newObject("TsMailMan");
    ASSERT_NE(mm.bits, 0u);
    EXPECT_EQ(host.liveInstances(), 1);
    EXPECT_EQ(host.plugins()[0]->canUnloadNow(), kMoaErrStillInUse);
    host.values().release(mm);
    EXPECT_EQ(host.liveInstances(), 0);
    EXPECT_EQ(host.plugins()[0]->canUnloadNow(), kMoaOk);
}

TEST_F(PluginHost, InterfaceTextAndDirectorCode) {
    MoaValue mm = host.newObject("TsMailMan");
    // In the library's own charset the section marks are the bytes A1 E1 ...
    EXPECT_EQ(set(mm, "DirectorCode", str("CP1252")), kMoaOk);
    std::string list = text(get(mm, "interface"));
    EXPECT_EQ(list.rfind("\xA1\xE1"
                         "common\r-Interface:STRING\r+DirectorCode:STRING\r"
                         "-Pointer:LONG_PTR\r-PPointer:LONG_PTR\r\xA1\xE1TsMailMan\r",
                         0),
              0u);
    EXPECT_EQ(list.find('\n'), std::string::npos);
    EXPECT_EQ(list.back(), '\r');
    EXPECT_NE(list.find("\r-MxLookup[email:STRING]:STRING\r"), std::string::npos);
    EXPECT_EQ(text(call(mm, "Interface", {})), list);
    // ... and in UTF-8, the default, those two characters in UTF-8.
    EXPECT_EQ(set(mm, "DirectorCode", str("UTF-8")), kMoaOk);
    list = text(get(mm, "interface"));
    EXPECT_EQ(list.rfind("\xC2\xA1\xC3\xA1"
                         "common\r",
                         0),
              0u);
    EXPECT_EQ(text(call(mm, "Interface", {})), list);
    EXPECT_EQ(text(get(mm, "DirectorCode")), "UTF-8");

    // With ISO-8859-1 as the script's charset, string results arrive in it
    // and string arguments are read in it.
    EXPECT_EQ(set(mm, "DirectorCode", str("ISO-8859-1")), kMoaOk);
    EXPECT_EQ(text(get(mm, "DirectorCode")), "ISO-8859-1");
    EXPECT_EQ(set(mm, "SmtpHost", str("caf\xE9.example")), kMoaOk);
    EXPECT_EQ(text(get(mm, "SmtpHost")), "caf\xE9.example");
    EXPECT_EQ(integer(call(mm, "SetDirectorCode", {str("UTF-8")})), 1);
    EXPECT_EQ(text(get(mm, "SmtpHost")), "caf\xC3\xA9.example");
    // A character the ANSI code page lacks is kept (the call that sets it
    // runs in UTF-8) and shows as '?' in an ANSI result.
    EXPECT_EQ(set(mm, "SmtpHost", str("\xE2\x82\xAC\xE4\xB8\x80")), kMoaOk);
    EXPECT_EQ(text(get(mm, "SmtpHost")), "\xE2\x82\xAC?");
    EXPECT_EQ(set(mm, "Utf8", num(1)), kMoaOk);
    EXPECT_EQ(text(get(mm, "SmtpHost")), "\xE2\x82\xAC\xE4\xB8\x80");
    EXPECT_EQ(set(mm, "Utf8", num(0)), kMoaOk);

    // SetDirectorCode with an integer empties the name and still answers 1.
    EXPECT_EQ(integer(call(mm, "SetDirectorCode", {num(5)})), 1);
    EXPECT_EQ(text(call(mm, "GetDirectorCode", {})), "");
    host.values().release(mm);
}

TEST_F(PluginHost, PropertiesByNameSetAtGetAtAndDefaults) {
    MoaValue mm = host.newObject("TsMailMan");
    EXPECT_EQ(integer(get(mm, "SmtpPort")), 25);
    EXPECT_EQ(integer(get(mm, "smtpPORT")), 25);
    EXPECT_EQ(integer(get(mm, "EmbedCertChain")), 1);
    EXPECT_EQ(integer(get(mm, "ConnectTimeout")), 30);

    EXPECT_EQ(host.values().liveValues(), 1);
    EXPECT_EQ(text(call(mm, "SetAt", {str("SmtpPort"), num(587)})), "<not a string>");
    EXPECT_EQ(integer(call(mm, "GetAt", {str("SmtpPort")})), 587);
    EXPECT_EQ(set(mm, "OpaqueSigning", num(1)), kMoaOk);
    EXPECT_EQ(integer(get(mm, "OpaqueSigning")), 1);

    // Members' defaults when the argument is missing or of the wrong type.
    struct Default {
        const char* put;
        const char* get;
        MoaLong expected;
    } defaults[] = {
        {"Put_SizeLimit", "SizeLimit", 1024},
        {"Put_MaxCount", "MaxCount", 100},
        {"Put_SmtpPort", "SmtpPort", 465},
        {"Put_MailPort", "MailPort", 25},
        {"Put_ConnectTimeout", "ConnectTimeout", 5},
        {"Put_ReadTimeout", "ReadTimeout", 0},
        {"Put_StartTLS", "StartTLS", 1},
        {"Put_Utf8", "Utf8", 1},
    };
    for (const Default& d : defaults) {
        SCOPED_TRACE(d.put);
        drop((call(mm, d.put, {})));
        EXPECT_EQ(integer(get(mm, d.get)), d.expected);
        drop((call(mm, d.put, {str("not a number")})));
        EXPECT_EQ(integer(get(mm, d.get)), d.expected);
    }
    host.values().release(mm);
}

TEST_F(PluginHost, UnknownMembersAndUnsupportedPositions) {
    MoaValue mm = host.newObject("TsMailMan");
    MoaError err = 0;
    drop((get(mm, "NoSuchThing", &err)));
    EXPECT_EQ(err, kMoaErrNoProperty);
    EXPECT_EQ(set(mm, "NoSuchThing", num(1)), kMoaErrNoProperty);
    // Read-only properties are not in the set chain.
    EXPECT_EQ(set(mm, "MailboxCount", num(1)), kMoaErrNoProperty);
    drop((call(mm, "NoSuchMethod", {}, &err)));
    EXPECT_EQ(err, kMoaErrNoMethod);
    // GetAt and SetAt without a name, or with a name that is not a string.
    drop((call(mm, "GetAt", {}, &err)));
    EXPECT_EQ(err, kMoaErrNoMethod);
    drop((call(mm, "SetAt", {num(3)}, &err)));
    EXPECT_EQ(err, kMoaErrNoMethod);

    IMoaMmXValue* obj = objectOf(mm);
    int32_t word = 9;
    EXPECT_EQ(obj->Reserved4(&word), kMoaErrNotSupported);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(obj->Reserved5(nullptr, nullptr), kMoaErrNotSupported);
    EXPECT_EQ(obj->Reserved10(nullptr, nullptr), kMoaErrNotSupported);
    EXPECT_EQ(obj->Reserved12(nullptr), kMoaErrNotSupported);
    EXPECT_EQ(obj->Reserved15(nullptr, nullptr), kMoaErrNotSupported);
    word = 9;
    EXPECT_EQ(obj->Reserved18(&word), kMoaErrNotSupported);
    EXPECT_EQ(obj->Reserved19(nullptr), kMoaErrNotSupported);
    EXPECT_EQ(obj->Reserved20(nullptr), kMoaErrNotSupported);
    int32_t count = 9;
    EXPECT_EQ(obj->CountProperties(nullptr, &count), kMoaOk);
    EXPECT_EQ(count, 0);

    MoaValue display{0};
    EXPECT_EQ(obj->DisplayText(&display), kMoaOk);
    std::string shown = text(display);
    EXPECT_EQ(shown.rfind("< TsMailMan ", 0), 0u);
    EXPECT_EQ(shown.back(), '>');
    MoaSymbol sym = 0;
    EXPECT_EQ(obj->ClassName(&sym), kMoaOk);
    EXPECT_EQ(sym, host.symbol("TSMAILMAN"));
    obj->Release();
    host.values().release(mm);
}

TEST_F(PluginHost, StringListsArriveLastFirstAndEmptyOnFailure) {
    MoaValue mm = host.newObject("TsMailMan");
    // A lookup that fails (no name server on the port): the empty list.
    setenv("TS_DNS_SERVER", "127.0.0.1:1", 1);
    MoaValue list = get(mm, "MxLookup", nullptr, {str("someone@example.com")});
    unsetenv("TS_DNS_SERVER");
    ASSERT_EQ(kindOf(list), ValueKind::List);
    EXPECT_TRUE(cellOf(list)->items.empty());
    host.values().release(list);
    // (the index value given above belongs to the test)
    host.values().release(mm);
}

TEST_F(PluginHost, SaveLastErrorWritesTheLog) {
    MoaValue mm = host.newObject("TsMailMan");
    // No server: refused at once.
    EXPECT_EQ(set(mm, "SmtpHost", str("127.0.0.1")), kMoaOk);
    EXPECT_EQ(set(mm, "SmtpPort", num(1)), kMoaOk);
    EXPECT_EQ(set(mm, "ConnectTimeout", num(0)), kMoaOk);
    EXPECT_EQ(integer(call(mm, "SmtpNoop", {})), 0);
    char path[] = "/tmp/tshost-lasterror-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(integer(call(mm, "SaveLastError", {str(path)})), 1);
    std::ifstream in(path);
    std::stringstream xml;
    xml << in.rdbuf();
    std::remove(path);
    EXPECT_NE(xml.str().find("SmtpNoop"), std::string::npos);
    EXPECT_NE(xml.str().find("Failed to connect to SMTP server"), std::string::npos);
    EXPECT_EQ(integer(call(mm, "SaveLastError", {str("   ")})), 0);
    host.values().release(mm);
}

TEST_F(PluginHost, ObjectsCrossPluginsOnlyWhenOfTheExpectedClass) {
    MoaValue mm = host.newObject("TsMailMan");
    MoaValue email = host.newObject("TsEmail");
    ASSERT_NE(email.bits, 0u);
    EXPECT_EQ(set(email, "Subject",
                  str("Gr\xC3\xBC\xC3\x9F"
                      "e")),
              kMoaOk);
    EXPECT_EQ(text(get(email, "Subject")), "Gr\xC3\xBC\xC3\x9F"
                                           "e");

    char path[] = "/tmp/tshost-cross-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto logOfLastCall = [&]() {
        EXPECT_EQ(integer(call(mm, "SaveLastError", {str(path)})), 1);
        std::ifstream in(path);
        std::stringstream xml;
        xml << in.rdbuf();
        return xml.str();
    };

    // No server: the send is refused at once.
    EXPECT_EQ(set(mm, "SmtpHost", str("127.0.0.1")), kMoaOk);
    EXPECT_EQ(set(mm, "SmtpPort", num(1)), kMoaOk);
    EXPECT_EQ(set(mm, "ConnectTimeout", num(0)), kMoaOk);
    // A TsEmail reaches the mail manager's implementation ...
    host.values().addRef(email);
    EXPECT_EQ(integer(call(mm, "SendEmail", {email})), 0);
    EXPECT_NE(logOfLastCall().find("SendEmail"), std::string::npos);
    // ... a TsMailMan in its place counts as no object and never gets there.
    drop(call(mm, "SmtpReset", {}));
    host.values().addRef(mm);
    EXPECT_EQ(integer(call(mm, "SendEmail", {mm})), 0);
    EXPECT_EQ(logOfLastCall().find("SendEmail"), std::string::npos);
    // ... nor does a missing one.
    EXPECT_EQ(integer(call(mm, "SendEmail", {})), 0);
    EXPECT_EQ(logOfLastCall().find("SendEmail"), std::string::npos);
    std::remove(path);

    // "Pointer" and "PPointer" give the wrapper and the field that holds it.
    MoaLong p = integer(get(email, "Pointer"));
    MoaLong pp = integer(get(email, "ppointer"));
    EXPECT_NE(p, 0);
    EXPECT_EQ(*reinterpret_cast<void**>(pp), reinterpret_cast<void*>(p));
    host.values().release(email);
    host.values().release(mm);
}

TEST_F(PluginHost, SendEmailExAnswersAtOnceAndReleasesItsValuesOnItsThread) {
    MoaValue mm = host.newObject("TsMailMan");
    MoaValue email = host.newObject("TsEmail");
    // No server: the send is refused at once.
    EXPECT_EQ(set(mm, "SmtpHost", str("127.0.0.1")), kMoaOk);
    EXPECT_EQ(set(mm, "SmtpPort", num(1)), kMoaOk);
    EXPECT_EQ(set(mm, "ConnectTimeout", num(0)), kMoaOk);
    {
        // The script's thread holds the host until it is done; the worker
        // waits at the gate before it releases its two values.
        std::lock_guard<std::recursive_mutex> lock(host.lock());
        host.values().addRef(email);
        MoaError err = -1;
        MoaValue result = call(mm, "SendEmailEx", {email}, &err);
        EXPECT_EQ(err, kMoaOk);
        EXPECT_EQ(kindOf(result), ValueKind::Void);
        host.values().release(email);
        host.values().release(mm);
        // The worker still keeps both instances alive.
        EXPECT_EQ(host.liveInstances(), 2);
    }
    ASSERT_TRUE(tessaro::testhelp::waitUntil([&] {
        return host.liveInstances() == 0 && host.values().liveValues() == 0 &&
               host.values().outstanding() == 0;
    }));
}

TEST_F(PluginHost, IidMakesAHostObjectWithTheClassId) {
    MoaValue mm = host.newObject("TsMailMan");
    MoaValue iid = get(mm, "IID");
    ASSERT_EQ(kindOf(iid), ValueKind::Object);
    MoaLong address = integer(get(iid, "Pointer"));
    EXPECT_TRUE(sameId(*reinterpret_cast<MoaId*>(address), CLSID_TsMailMan));
    EXPECT_EQ(text(get(iid, "DirectorCode")), "UTF-8");
    MoaLong ptr = integer(get(mm, "IID_ptr"));
    EXPECT_TRUE(sameId(*reinterpret_cast<MoaId*>(ptr), CLSID_TsMailMan));
    host.values().release(iid);
    host.values().release(mm);
}

TEST_F(PluginHost, SetNativeObjectReplacesTheWrapper) {
    MoaValue a = host.newObject("TsEmail");
    MoaValue b = host.newObject("TsEmail");
    IMoaMmXValue* objB = objectOf(b);
    // A plain TsEmail instance may be emptied of its wrapper: its own members
    // then answer as unknown instead of touching a null object.
    EXPECT_EQ(objB->SetNativeObject(nullptr), kMoaOk);
    MoaError err = 0;
    drop((get(b, "Subject", &err)));
    EXPECT_EQ(err, kMoaErrNoMethod);
    objB->Release();
    host.values().release(b);
    host.values().release(a);
}

namespace {

// Runs tshost with the arguments (after the environment words, if any); its
// output (both streams) and exit code.
std::string runTshost(const std::string& args, int& code, const std::string& env = "") {
    std::string cmd = env + " " + std::string(TS_TSHOST) + " " + args + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        code = -1;
        return "";
    }
    std::string output;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe))
        output.append(buf, n);
    code = WEXITSTATUS(pclose(pipe));
    return output;
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

TEST(TsHostCommand, ScriptErrorsStopWithAClearMessage) {
    const std::string mm = "mm = new TsMailMan\n";
    struct Case {
        std::string script;
        const char* message;
    } cases[] = {
        {"x = new NoSuchClass\n", "unknown class \"NoSuchClass\""},
        {mm + "print mm.NoSuchProperty\n", "unknown property \"NoSuchProperty\""},
        {mm + "mm.Frobnicate(1)\n", "unknown method \"Frobnicate\""},
        {mm + "mm.SmtpPort = = 3\n", "syntax error"},
        {"print \"unterminated\n", "syntax error"},
        // Hostile scripts: deep nesting is refused before the stack runs out,
        // integers that do not fit are refused rather than wrapped, long
        // names are cut in the message, failure codes say what they mean.
        {"print " + repeat("(", 20000) + "1" + repeat(")", 20000) + "\n", "nesting deeper than"},
        {mm + "print " + repeat("mm.GetAt(", 5000) + "1" + repeat(")", 5000) + "\n",
         "nesting deeper than"},
        // Loops too, refused in time linear in the script's length.
        {"x = 1\n" + repeat("while x\n", 40000) + repeat("end\n", 40000), "nesting deeper than"},
        {mm + "mm.SmtpPort = -99999999999\n", "integer -99999999999 out of range"},
        {mm + "mm.SmtpPort = 2147483648\n", "out of range"},
        {"print 99999999999999999999999999\n", "out of range"},
        {"x = new " + std::string(1 << 20, 'A') + "\n", "(1048576 characters)"},
        {mm + "print mm.GetAt(\"NoSuchThing\")\n", "no such property"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script.substr(0, 60));
        char path[] = "/tmp/tshost-script-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.script.data(), c.script.size()), (ssize_t)c.script.size());
        close(fd);
        int code = 0;
        std::string output = runTshost(path, code);
        std::remove(path);
        EXPECT_EQ(code, 1);
        EXPECT_NE(output.find(c.message), std::string::npos) << output.substr(0, 400);
        EXPECT_NE(output.find(std::string(path) + ":"), std::string::npos) << output.substr(0, 400);
        EXPECT_LT(output.size(), 1000u);
    }
    // The limits leave ordinary scripts alone.
    char path[] = "/tmp/tshost-script-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string ok = mm + "mm.SmtpPort = -2147483648\nprint mm.SmtpPort, " + repeat("(", 150) +
                     "2147483647" + repeat(")", 150) + "\nn = 1\n" + repeat("while n\n", 150) +
                     "n = 0\nprint \"deep\"\n" + repeat("end\n", 150);
    ASSERT_EQ(write(fd, ok.data(), ok.size()), (ssize_t)ok.size());
    close(fd);
    int code = 0;
    std::string output = runTshost(path, code);
    std::remove(path);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "-2147483648 2147483647\ndeep\n");
}

TEST(TsHostCommand, Utf8FlagKeepsEveryCharacterAndAnsiMarksWhatItLacks) {
    // Polish, German, Japanese and a character outside the BMP, through
    // plain and indexed properties, both plug-ins and both directions.
    const std::string text = "Zażółć gęślą jaźń · Grüße · 日本語 · 😀";
    std::string script = "e = new TsEmail\n"
                         "e.Utf8 = 1\n"
                         "e.Subject = \"" +
                         text +
                         "\"\n"
                         "print e.Subject\n"
                         "e.SetAt(\"Body\", \"" +
                         text +
                         "\")\n"
                         "print e.GetAt(\"Body\")\n"
                         "mm = new TsMailMan\n"
                         "mm.Utf8 = 1\n"
                         "mm.SmtpHost = \"" +
                         text +
                         "\"\n"
                         "print mm.SmtpHost\n"
                         // Stored as text, not bytes: read in ANSI each
                         // character the code page lacks shows as '?'; set
                         // in ANSI it is still kept whole.
                         "e.Utf8 = 0\n"
                         "print e.Subject\n"
                         "e.Subject = \"Grüße\"\n"
                         "print e.Subject\n"
                         "e.Subject = \"日本語\"\n"
                         "print \"[\", e.Subject, \"]\"\n"
                         "e.Utf8 = 1\n"
                         "print \"[\", e.Subject, \"]\"\n";
    char path[] = "/tmp/tshost-utf8-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, script.data(), script.size()), (ssize_t)script.size());
    close(fd);
    int code = 0;
    std::string output = runTshost(path, code, "env -u TS_ANSI_CODEPAGE LC_ALL=C");
    std::remove(path);
    EXPECT_EQ(code, 0) << output;
    // A host name is kept in lower case.
    const std::string lowered = "zażółć gęślą jaźń · grüße · 日本語 · 😀";
    EXPECT_EQ(output, text + "\n" + text + "\n" + lowered + "\n" +
                          "Za?ó?? g??l? ja?? · Grüße · ??? · ?\n"
                          "Grüße\n"
                          "[ ??? ]\n"
                          "[ 日本語 ]\n");
}

TEST(TsHostCommand, RefusesAFolderAndNamesEveryPluginThatFailsToLoad) {
    char dir[] = "/tmp/tshost-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int code = 0;
    std::string output = runTshost(dir, code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(output.find("is a folder"), std::string::npos) << output;

    // Two files that are not plug-ins: both are named.
    for (const char* name : {"/Broken1.x32", "/Broken2.x32"}) {
        std::ofstream(std::string(dir) + name) << "not a shared object";
    }
    std::string script = std::string(dir) + "/s.tss";
    std::ofstream(script) << "print 1\n";
    output = runTshost(std::string("--plugins ") + dir + " " + script, code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(output.find("Broken1.x32"), std::string::npos) << output;
    EXPECT_NE(output.find("Broken2.x32"), std::string::npos) << output;
    for (const char* name : {"/Broken1.x32", "/Broken2.x32", "/s.tss"})
        std::remove((std::string(dir) + name).c_str());
    rmdir(dir);
}

TEST(TsHostCommand, RunsTheExample) {
    std::string cmd = std::string(TS_TSHOST) + " " + TS_SOURCE_DIR + "/examples/hello.tss 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, pipe))
        output.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0) << output;
    EXPECT_NE(output.find("SmtpHost: smtp.example.com\n"), std::string::npos) << output;
    EXPECT_NE(output.find("SmtpPort: 587\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\n[common]\n-Interface:STRING\n"), std::string::npos) << output;
}

namespace {

// Runs the script text with tshost; the output of both streams.
std::string runScriptText(const std::string& script, int& code, const std::string& env = "") {
    char path[] = "/tmp/tshost-script-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, script.data(), script.size()) != (ssize_t)script.size()) {
        code = -1;
        return "";
    }
    close(fd);
    std::string output = runTshost(path, code, env);
    std::remove(path);
    return output;
}

} // namespace

// A member list prints one member a line under "[name]" headings, whatever
// the system's code page and the script's charset.
TEST(TsHostCommand, MemberListsPrintWithReadableHeadings) {
    for (const char* env : {"", "TS_ANSI_CODEPAGE=65001", "TS_ANSI_CODEPAGE=1252"}) {
        for (const char* charset : {"UTF-8", "CP1252"}) {
            SCOPED_TRACE(std::string(env) + " " + charset);
            int code = 0;
            std::string output = runScriptText(std::string("z = new TsZip\nz.DirectorCode = \"") +
                                                   charset + "\"\nprint z.Interface()\n",
                                               code, env);
            EXPECT_EQ(code, 0) << output;
            EXPECT_EQ(output.rfind("[common]\n-Interface:STRING\n+DirectorCode:STRING\n"
                                   "Pointer:LONG_PTR\nPPointer():LONG_PTR\n[TsZip]\n"
                                   "NewZip(filename:STRING):BOOL\n",
                                   0),
                      0u)
                << output;
            EXPECT_EQ(output.find('\r'), std::string::npos);
        }
    }
}

// Any other text is printed as the script has it: a line that begins with
// the heading bytes stays, and a CR stays a CR (an SSH session's output
// holds many).
TEST(TsHostCommand, ScriptTextPrintsAsItIs) {
    int code = 0;
    const std::string output =
        runScriptText("print \"\xC2\xA1\xC3\xA1rest\", \"one\\rtwo\\r\\nthree\"\n"
                      "z = new TsZip\nlist = z.Interface()\nprint \"tail\\r\", list\n",
                      code);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output.rfind("\xC2\xA1\xC3\xA1rest one\rtwo\r\nthree\ntail\r [common]\n"
                           "-Interface:STRING\n",
                           0),
              0u)
        << output;
}

// "require" stops the run with exit code 1 and the reason unless its value
// succeeded; the reason is only worked out when it is needed.
TEST(TsHostCommand, RequireStopsWithTheReason) {
    struct Case {
        const char* script;
        const char* message; // null: the run goes on
    } cases[] = {
        {"require 0, \"no luck:\", 7\n", ":1: no luck: 7\n"},
        {"require -1, \"minus one\"\n", ":1: minus one\n"},
        {"require -2\n", ":1: required value was -2\n"},
        {"require \"\"\n", ":1: required value was \"\"\n"},
        {"x = void\nrequire x, \"nothing\"\n", ":2: nothing\n"},
        // A member list as the reason reads as lines.
        {"mm = new TsMailMan\nrequire 0, mm.Interface()\n", ":2: [common]\n-Interface:STRING\n"},
        {"require 0, \"a\", (\n", "syntax error"},
        // Succeeded: the reason, even a wrong one, is never looked at.
        {"require 1, unknownVariable.Member\n", nullptr},
        {"require \"text\", 1 +\n", nullptr},
        {"require new TsMailMan\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        int code = 0;
        std::string output = runScriptText(std::string(c.script) + "print \"after\"\n", code);
        if (c.message == nullptr) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(output, "after\n");
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
            EXPECT_EQ(output.find("after"), std::string::npos) << output;
        }
    }
    // The reason a member logged, read from its last-error text.
    int code = 0;
    std::string output = runScriptText("t = new TsTar\n"
                                       "n = t.Untar(\"/nonexistent/archive.tar\")\n"
                                       "require n, \"Untar failed:\", t.LastErrorText\n",
                                       code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(output.find(":3: Untar failed: "), std::string::npos) << output;
    EXPECT_NE(output.find("Failed."), std::string::npos) << output;
}

// --set hands the script a text, and "+" joins texts: how the examples name
// files in the folder of their run.
TEST(TsHostCommand, SetTextsJoinIntoPaths) {
    char path[] = "/tmp/tshost-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        const char* script;
        const char* args;
        int code;
        const char* output; // found in the output
    } cases[] = {
        {"print work + \"/a.zip\", (\"x\" + work) + \"y\" + \"z\"\n",
         "--set 'work=/tmp/w d' --set w2=b", 0, "/tmp/w d/a.zip x/tmp/w dyz\n"},
        {"print work, w2\n", "--set work=a=b --set w2= --set work=c", 0, "c \n"},
        {"print \"n\" + 1\n", "", 1, ":1: '+' joins texts only"},
        {"z = new TsZip\nprint z + \"a\"\n", "", 1, ":2: '+' joins texts only"},
        {"print work + \"/a\"\n", "", 1, ":1: unknown variable \"work\""},
        {"print 1\n", "--set 2x=y", 2, "--set takes NAME=TEXT"},
        {"print 1\n", "--set work", 2, "--set takes NAME=TEXT"},
        {"print 1\n", "--set =y", 2, "--set takes NAME=TEXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + c.args);
        std::ofstream(path, std::ios::trunc) << c.script;
        int code = 0;
        const std::string output = runTshost(std::string(c.args) + " " + path, code);
        EXPECT_EQ(code, c.code) << output;
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
    std::remove(path);
}

// The examples write only into the folder the run gives them (`work`):
// none names a path of its own in the temporary folder, where runs and
// users would share it.
TEST(TsHostCommand, ExamplesNameNoFixedPathInTheTemporaryFolder) {
    int scripts = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(TS_SOURCE_DIR) + "/examples")) {
        const std::string name = entry.path().string();
        if (entry.path().extension() != ".tss") continue;
        ++scripts;
        std::ifstream in(name);
        std::string line;
        for (int no = 1; std::getline(in, line); ++no) {
            const size_t hash = line.find_first_not_of(" \t");
            if (hash == std::string::npos || line[hash] == '#') continue;
            SCOPED_TRACE(name + ":" + std::to_string(no) + ": " + line);
            EXPECT_EQ(line.find("/tmp"), std::string::npos);
            // A text that starts with "/" is a path inside work.
            for (size_t at = line.find("\"/"); at != std::string::npos;
                 at = line.find("\"/", at + 1))
                EXPECT_TRUE(at >= 7 && line.compare(at - 7, 7, "work + ") == 0);
        }
    }
    EXPECT_GE(scripts, 10);
}

namespace {

class ProbeHost : public PluginHost {
protected:
    void SetUp() override {
        PluginHost::SetUp();
        std::string error;
        ASSERT_TRUE(host.loadPlugin(TS_PROBE_PLUGIN, error)) << error;
    }
};

} // namespace

TEST_F(ProbeHost, ReturnedObjectsBelongToTheOtherPluginsInstance) {
    MoaValue probe = host.newObject("TsProbe");
    EXPECT_EQ(set(probe, "DirectorCode", str("ISO-8859-1")), kMoaOk);
    MoaValue email = call(probe, "MakeEmail",
                          {str("Gr\xFC\xDF"
                               "e")});
    ASSERT_EQ(kindOf(email), ValueKind::Object);
    IMoaMmXValue* obj = objectOf(email);
    MoaSymbol cls = 0;
    obj->ClassName(&cls);
    obj->Release();
    EXPECT_EQ(cls, host.symbol("TsEmail"));
    // The new instance took the creator's charset and the wrapper it made.
    EXPECT_EQ(text(get(email, "DirectorCode")), "ISO-8859-1");
    EXPECT_EQ(text(get(email, "Subject")), "Gr\xFC\xDF"
                                           "e");
    EXPECT_EQ(integer(call(email, "SetDirectorCode", {str("UTF-8")})), 1);
    EXPECT_EQ(text(get(email, "Subject")), "Gr\xC3\xBC\xC3\x9F"
                                           "e");

    // Handed back, the same wrapper is read through its "Pointer".
    host.values().addRef(email);
    EXPECT_EQ(text(call(probe, "SubjectOf", {email})), "Gr\xFC\xDF"
                                                       "e");
    // The probe itself is not a TsEmail: no object.
    host.values().addRef(probe);
    EXPECT_EQ(text(call(probe, "SubjectOf", {probe})), "<no e-mail>");
    EXPECT_EQ(text(call(probe, "SubjectOf", {num(12345)})), "<no e-mail>");
    host.values().release(email);

    // No host class for the object: nothing returned, nothing leaked.
    MoaValue orphan = call(probe, "MakeOrphan", {});
    EXPECT_EQ(kindOf(orphan), ValueKind::Void);
    host.values().release(probe);
}

TEST_F(ProbeHost, StringListsArriveLastFirst) {
    MoaValue probe = host.newObject("TsProbe");
    MoaValue list = call(probe, "Letters", {});
    ASSERT_EQ(kindOf(list), ValueKind::List);
    std::vector<std::string> items;
    for (const MoaValue& v : cellOf(list)->items)
        items.push_back(cellOf(v)->text);
    EXPECT_EQ(items, (std::vector<std::string>{"c", "b", "a"}));
    host.values().release(list);
    host.values().release(probe);
}

// A member that throws must not unwind into the host: the call answers a
// failure code, the wrapper's log names the member, and the object stays
// usable.
TEST_F(ProbeHost, ExceptionsStopAtThePluginBoundary) {
    MoaValue probe = host.newObject("TsProbe");
    struct Case {
        int kind;
        MoaError expected;
    };
    for (const Case& c :
         {Case{0, kMoaErrOutOfMemory}, Case{1, kMoaErrFailed}, Case{2, kMoaErrFailed}}) {
        SCOPED_TRACE(c.kind);
        MoaError err = kMoaOk;
        MoaValue result = call(probe, "Fail", {num(c.kind)}, &err);
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(kindOf(result), ValueKind::Void);
        const std::string log = text(get(probe, "LastErrorText"));
        EXPECT_NE(log.find("Fail:"), std::string::npos) << log;
        EXPECT_NE(log.find("Internal exception"), std::string::npos) << log;
    }
    // A property read goes through the same guard.
    MoaError err = kMoaOk;
    MoaValue failing = get(probe, "Failing", &err);
    EXPECT_EQ(err, kMoaErrOutOfMemory);
    EXPECT_EQ(kindOf(failing), ValueKind::Void);
    EXPECT_NE(text(get(probe, "LastErrorText")).find("Failing:"), std::string::npos);

    // Still a working object afterwards.
    MoaValue list = call(probe, "Letters", {});
    EXPECT_EQ(kindOf(list), ValueKind::List);
    host.values().release(list);
    host.values().release(probe);
}
