// The TsEmail plug-in's members as a script reaches them through the
// stand-in host: properties by reading, writing and their method names,
// methods with their defaults, the errors for unknown names, and the example
// script that builds a message and saves its attachments.
#include "glue/TsEmail.h"
#include "mail/ClsEmail.h"
#include "tests/support/ExampleRun.h"
#include "tests/support/HostTestSupport.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace tessaro::host;
using namespace tessaro::moa;

namespace {

class EmailMembers : public tessaro::hosttest::OneObjectFixture {
protected:
    EmailMembers() : OneObjectFixture({"TsEmail"}, "TsEmail") {}
    void SetUp() override {
        // The base has to set up first, because the call below needs the object it provides.
        OneObjectFixture::SetUp();
        // Called without its argument on purpose: the first test then expects Utf8 to read 1. The
        // UTF-8 literals in the tests rely on this mode.
        show(call(e, "put_Utf8", {}));
    }
    // The Pointer property hands out the wrapper's address as an integer, which is cast back here.
    // That works only because the plug-in runs in this process, and the reference must not outlive
    // the e-mail object.
    tessaro::ClsEmail& impl() {
        auto* w = reinterpret_cast<tessaro::TsEmail*>(integer(get(e, "Pointer")));
        return *w->impl();
    }
    // A second name for the base's obj, not a second owner, so nothing extra is released. Being a
    // reference, it also sees a value assigned to obj after construction.
    MoaValue& e = obj;
};

TEST_F(EmailMembers, PropertiesAndMethodsAnswer) {
    EXPECT_EQ(show(get(e, "Utf8")), "1");
    // Text properties: written as properties or through their methods, read
    // back both ways.
    struct Text {
        const char* name;
        const char* value;
        // Null means the value must come back unchanged. From gains quotes around the name, and
        // Mailer loses its outer spaces.
        const char* readBack;
    } texts[] = {
        {"Subject",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         nullptr},
        {"From", "Mary <mary@example.org>", "\"Mary\" <mary@example.org>"},
        {"ReplyTo", "reply@example.org", nullptr},
        {"Mailer", "  tshost mailer  ", "tshost mailer"},
        {"BounceAddress", "bounce@example.org", nullptr},
        {"Body", "plain body", nullptr},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(set(e, t.name, str(t.value)), kMoaOk);
        const std::string want = t.readBack ? t.readBack : t.value;
        EXPECT_EQ(text(get(e, t.name)), want);
        EXPECT_EQ(text(call(e, ("Get_" + std::string(t.name)).c_str(), {})), want);
    }
    // Read before the test sets Charset itself. The only non-ASCII letters so far, in Subject, fit
    // iso-8859-1.
    EXPECT_EQ(text(get(e, "Charset")), "iso-8859-1");
    EXPECT_EQ(show(get(e, "HasPlainTextBody")), "1");
    EXPECT_EQ(show(get(e, "HasHtmlBody")), "0");
    // No HTML part: empty text.
    EXPECT_EQ(text(get(e, "HtmlBody")), "");
    EXPECT_EQ(text(get(e, "PlainTextBody")), "plain body");
    EXPECT_EQ(set(e, "HtmlBody", str("<p>Hallo</p>")), kMoaOk);
    EXPECT_EQ(show(get(e, "HasHtmlBody")), "1");
    // Looks for the fragment only, so markup around it is allowed.
    EXPECT_NE(text(get(e, "HtmlBody")).find("<p>Hallo</p>"), std::string::npos);
    EXPECT_EQ(set(e, "Charset", str("utf-8")), kMoaOk);
    EXPECT_EQ(text(get(e, "Charset")), "utf-8");

    // Recipients.
    EXPECT_EQ(show(call(e, "AddTo", {str("J\xc3\xb6rg"), str("jm@example.org")})), "1");
    EXPECT_EQ(show(call(e, "AddBcc", {str("B"), str("b@example.org")})), "1");
    // With the address left out the call answers 0 and must add nothing; NumTo below still reads
    // 1.
    EXPECT_EQ(show(call(e, "AddTo", {str("Nobody")})), "0");
    // A list or a line break in one address is refused, not kept as one
    // recipient that no server would deliver.
    EXPECT_EQ(show(call(e, "AddCC", {str(""), str("c1@example.org, c2@example.org")})), "0");
    EXPECT_EQ(show(call(e, "AddTo", {str("T"), str("t1@example.org;t2@example.org")})), "0");
    EXPECT_EQ(show(call(e, "AddBcc", {str(""), str("b2@example.org\r\nevil@example.org")})), "0");
    // This comma sits inside a quoted local part, so it is one address and is accepted.
    EXPECT_EQ(show(call(e, "AddCC", {str(""), str("\"a, b\"@example.org")})), "1");
    // Removes the quoted address. With one more CC added next, NumCC must read 1; it would be 2 if
    // this call had done nothing.
    EXPECT_EQ(show(call(e, "ClearCC", {})), "void");
    EXPECT_EQ(show(call(e, "AddCC", {str(""), str("cc@example.org")})), "1");
    EXPECT_EQ(show(get(e, "NumTo")), "1");
    EXPECT_EQ(show(get(e, "NumCC")), "1");
    EXPECT_EQ(show(get(e, "NumBcc")), "1");
    // Another plug-in sending the message in the background: Clear waits.
    impl().setSendingInProgress(true);
    // The call returns but leaves the recipient in place, so NumTo stays 1. ClearTo is called
    // again once the flag is down.
    show(call(e, "ClearTo", {}));
    EXPECT_EQ(show(get(e, "NumTo")), "1");
    impl().setSendingInProgress(false);
    show(call(e, "ClearTo", {}));
    show(call(e, "ClearCC", {}));
    show(call(e, "ClearBcc", {}));
    // The three counts are joined as text, not summed: "0", "0" and "0" make "000".
    EXPECT_EQ(show(get(e, "NumTo")) + show(get(e, "NumCC")) + show(get(e, "NumBcc")), "000");

    for (const char* flag : {"IsMultipartReport", "Decrypted", "SignaturesValid", "ReceivedSigned",
                             "ReceivedEncrypted"})
        EXPECT_EQ(show(get(e, flag)), "0") << flag;

    // Unknown names.
    MoaError err = kMoaOk;
    show(get(e, "NoSuchThing", &err));
    EXPECT_EQ(err, kMoaErrNoProperty);
    EXPECT_EQ(set(e, "NoSuchThing", str("x")), kMoaErrNoProperty);
    show(call(e, "NoSuchThing", {}, &err));
    EXPECT_EQ(err, kMoaErrNoMethod);
}

TEST_F(EmailMembers, AttachmentMembers) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tsemail-host-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is attached. Its 13 bytes are the AttachmentSize expected below.
    std::ofstream(d + "/report.pdf", std::ios::binary) << "%PDF-1.4 tiny";
    std::ofstream(d + "/notes.txt", std::ios::binary) << "notes";

    EXPECT_EQ(text(call(e, "AddFileAttachment", {str((d + "/report.pdf").c_str())})),
              "application/pdf");
    // A missing file gives empty text instead of a content type and adds no attachment, as the
    // count of 2 below confirms.
    EXPECT_EQ(text(call(e, "AddFileAttachment", {str((d + "/missing").c_str())})), "");
    EXPECT_EQ(show(call(e, "AddFileAttachment2", {str((d + "/notes.txt").c_str()), str("TEXT")})),
              "1");
    EXPECT_EQ(show(get(e, "NumAttachments")), "2");
    EXPECT_EQ(show(get(e, "AttachmentSize", nullptr, {num(0)})), "13");
    EXPECT_EQ(text(get(e, "AttachmentFilename", nullptr, {num(1)})), "notes.txt");
    // Valid indexes are 0 and 1 here; one past the end gives empty text.
    EXPECT_EQ(text(get(e, "AttachmentFilename", nullptr, {num(5)})), "");
    EXPECT_EQ(show(call(e, "SetAttachmentFilename", {num(1), str("renamed.txt")})), "1");
    EXPECT_EQ(text(call(e, "GetAttachmentFilename", {num(1)})), "renamed.txt");
    // The folder does not exist yet, so saving has to create it. The file read back below carries
    // the new name, which shows that renaming also decides the name on disk.
    EXPECT_EQ(show(call(e, "SaveAllAttachments", {str((d + "/out").c_str())})), "1");
    std::ifstream saved(d + "/out/renamed.txt");
    std::string content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "notes");
    EXPECT_EQ(show(call(e, "SaveAttachedFile", {num(0), str((d + "/out2").c_str())})), "1");
    EXPECT_TRUE(std::filesystem::exists(d + "/out2/report.pdf"));
    // An index out of range answers 0 and drops nothing, so the next drop leaves exactly one of
    // the two.
    EXPECT_EQ(show(call(e, "DropSingleAttachment", {num(7)})), "0");
    EXPECT_EQ(show(call(e, "DropSingleAttachment", {num(0)})), "1");
    EXPECT_EQ(show(get(e, "NumAttachments")), "1");
    show(call(e, "DropAttachments", {}));
    EXPECT_EQ(show(get(e, "NumAttachments")), "0");
    std::filesystem::remove_all(d);
}

TEST(TsEmailCommand, RunsTheExample) {
    tessaro::testhelp::TempDir work;
    // Error output is merged in, so a failing run shows its messages in the test's output.
    std::string cmd =
        tessaro::testhelp::exampleCommand("examples/email-build.tss", work.path()) + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    // Reads until end of file before pclose, so the script cannot block on a full pipe. The buffer
    // is not null-terminated, hence the explicit length.
    while (size_t n = fread(buf, 1, sizeof buf, pipe))
        output.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0) << output;
    for (const char* line :
         {"AddTo: 1\n", "AddTo without address: 0\n",
          "Subject: Gr\xc3\xbc\xc3\x9f"
          "e Charset: iso-8859-1\n",
          "NumTo: 1 NumCC: 1 NumBcc: 1\n", "AddFileAttachment: application/octet-stream\n",
          "Names: hello.tss README.md\n", "SaveAllAttachments: 1\n", "NumBcc after ClearBcc: 0\n",
          "Received signed: 0 encrypted: 0 SignaturesValid: 0 Decrypted: 0\n",
          "SendSigned: 1 SendEncrypted: 0\n", "AttachmentFilename[0] renamed: 1 hello-copy.tss\n",
          "SaveAttachedFile: 1\n", "DropSingleAttachment: 1 NumAttachments: 1\n",
          "NumAttachments after DropAttachments: 0\n", "NumTo: 0 NumCC: 0\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    // The saved attachment must equal the example's source file byte for byte after going through
    // the e-mail.
    std::ifstream a(std::string(TS_SOURCE_DIR) + "/examples/hello.tss");
    std::ifstream b(work.file("email-build/hello.tss"));
    std::string x((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    std::string y((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    EXPECT_EQ(x, y);
}

} // namespace
