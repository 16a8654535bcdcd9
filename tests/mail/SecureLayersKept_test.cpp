// Signed and encrypted layers made by openssl at every place in a message
// (the whole message, a part beside clear parts, an attached message, an
// attached .p7m file, two levels deep, a mixed message's only part or its
// first before a list footer, a whole message that is a user's .p7m file),
// for a recipient whose key the reader holds and one whose key it does not,
// read every way a message comes in (a file, a POP3 download from dovecot,
// MIME text, a bundle's XML, a copy) and then sent to aiosmtpd, saved as
// files and written as XML. The layers around the whole message open for
// reading and the flags speak for them; every layer below the top arrives,
// is saved and is written exactly as it came, and openssl still verifies and
// decrypts it there; a signed part whose bytes cannot go on as they came
// goes on without its signature, never with one that fails. Nothing opened
// goes out in clear, yet the body getters show what a reader (python's email
// once openssl opened what it can) shows, and a body setter never writes
// where the getters would not read it.
#include "core/log/Logger.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "platform/certstore.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/mail/MailCertificates.h"
#include "tests/mail/PopDelivery.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tessaro;

// Named: the test files of a folder may be built as one unit.
namespace securelayers {

const char* const kLayers[] = {
    "detached",       "opaque", "enveloped", "signed-then-enveloped", "enveloped-then-signed",
    "detached-unkept"};
const char* const kPositions[] = {"whole", "part",   "attached-message", "p7m-file",  "two-deep",
                                  "alone", "footer", "file-alone",       "file-named"};
const char* const kRecipients[] = {"bob", "dave"}; // bob's key is in the store, dave's is not
const char* const kPaths[] = {"LoadEml", "POP3 CopyMail", "LoadMime", "bundle XML", "Clone"};

std::string peer() {
    return "/usr/bin/python3 " + std::string(TS_SOURCE_DIR) + "/tests/mail/secure_layers_peer.py";
}

// The four flags a user reads, in the order signed, encrypted, valid,
// decrypted.
struct Flags {
    bool isSigned, encrypted, valid, decrypted;
    bool operator==(const Flags& o) const {
        return isSigned == o.isSigned && encrypted == o.encrypted && valid == o.valid &&
               decrypted == o.decrypted;
    }
};

std::ostream& operator<<(std::ostream& os, const Flags& f) {
    return os << "signed " << f.isSigned << ", encrypted " << f.encrypted << ", valid " << f.valid
              << ", decrypted " << f.decrypted;
}

// Only the layers around the whole message count; the key opens what it can.
// The XML form holds the message as read, without what its layers were: read
// back, only a layer that stayed shut is still seen.
Flags expectedFlags(const std::string& layer, const std::string& pos, bool key,
                    const std::string& how) {
    if (pos != "whole") return {false, false, false, true};
    const bool sig = layer != "enveloped";
    const bool env = layer == "enveloped" || layer.find("-then-") != std::string::npos;
    if (how == "bundle XML") return {false, env && !key, false, !env || key};
    if (!env) return {true, false, true, true};
    // Signed inside the envelope: seen only when the envelope opens.
    const bool sigSeen = sig && (key || layer == "enveloped-then-signed");
    return {sigSeen, true, sigSeen, key};
}

class SecureLayersKept : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.path().empty());
        m_dir = m_tmp.path();
        testhelp::makeMailCertificates(m_dir, "Layer Root");
        sh("mkdir -p stores/CurrentUser/MY stores/CurrentUser/ROOT stores/LocalMachine/MY");
        sh("cp root.pem stores/CurrentUser/ROOT/ && cp alice.pem alice.key bob.pem bob.key "
           "dave.pem stores/CurrentUser/MY/");
        platform::setCertStoreRoot(m_dir + "/stores");
        platform::setSystemCaBundle("");
    }
    void TearDown() override { platform::setSystemCaBundle("/etc/ssl/certs/ca-certificates.crt"); }
    std::string sh(const std::string& cmd) {
        return testhelp::runCommand("cd '" + m_dir + "' && " + cmd + " 2>>'" + m_dir + "/cmd.log'");
    }
    std::string file(const std::string& n) const { return m_dir + "/" + n; }
    std::string relative(const std::string& p) const { return p.substr(m_dir.size() + 1); }

    testhelp::TempDir m_tmp;
    std::string m_dir;
};

std::string jsonText(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

void readBy(const std::string& how, const std::string& eml, testmail::PoppedMail& popped,
            const std::string& name, ClsMailMan& mm, std::unique_ptr<ClsEmail>& e) {
    e.reset();
    if (how == "POP3 CopyMail") {
        auto it = popped.copied.find(name);
        ASSERT_NE(it, popped.copied.end());
        e = std::move(it->second);
        return;
    }
    if (how == "LoadMime") {
        XString text;
        text.setFromUtf8(testhelp::readAll(eml).c_str());
        e.reset(mm.LoadMime(text));
        ASSERT_TRUE(e);
        return;
    }
    Logger log;
    e.reset(new ClsEmail);
    XString p;
    p.setFromUtf8(eml.c_str());
    ASSERT_TRUE(e->loadEml(p, log));
    if (how == "Clone") e.reset(e->Clone());
    if (how == "bundle XML") {
        ClsEmailBundle out, in;
        ASSERT_TRUE(out.AddEmail(e.get()));
        XString xml;
        out.GetXml(xml);
        ASSERT_TRUE(in.LoadXmlString(xml));
        ASSERT_EQ(in.get_MessageCount(), 1);
        e.reset(in.GetEmail(0));
    }
    ASSERT_TRUE(e);
}

TEST_F(SecureLayersKept, LayersBelowTheTopGoOnAsTheyCame) {
    const std::string made = sh(peer() + " make . && echo made");
    ASSERT_EQ(made, "made\n") << testhelp::readAll(file("cmd.log"));

    struct Case {
        std::string name, layer, pos;
        bool key;
    };
    std::vector<Case> cases;
    std::vector<std::pair<std::string, std::string>> named;
    for (const char* layer : kLayers)
        for (const char* pos : kPositions)
            for (const char* who : kRecipients) {
                const std::string name = std::string(layer) + "." + pos + "." + who;
                const std::string eml = file("cases/" + name + ".eml");
                if (!std::filesystem::exists(eml)) continue; // no .p7m file of a detached signature
                cases.push_back({name, layer, pos, std::string(who) == "bob"});
                named.emplace_back(name, testhelp::readAll(eml));
            }
    ASSERT_EQ(cases.size(), 79u);

    testmail::PoppedMail popped;
    testmail::popAll(named, false, popped);
    if (HasFatalFailure()) return;
    if (!popped.why.empty()) std::cout << "POP3 rows not run: " << popped.why << "\n";

    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    int received = 0, rows = 0;
    std::string results = "[";
    for (const Case& c : cases) {
        for (const std::string how : kPaths) {
            if (how == "POP3 CopyMail" && !popped.why.empty()) continue;
            const std::string label = c.name + " / " + how;
            SCOPED_TRACE(label);
            std::unique_ptr<ClsEmail> e;
            readBy(how, file("cases/" + c.name + ".eml"), popped, c.name, mm, e);
            if (HasFatalFailure()) return;

            const Flags got{e->get_ReceivedSigned(), e->get_ReceivedEncrypted(),
                            e->get_SignaturesValid(), e->get_Decrypted()};
            EXPECT_EQ(got, expectedFlags(c.layer, c.pos, c.key, how));
            XString plain;
            const bool hasPlain = e->GetPlainTextBody(plain);
            const std::string secret = "SECRET-" + c.layer + "-" + (c.key ? "bob" : "dave");
            const std::string n = std::to_string(rows);
            const std::string plainFile = file("plain" + n + ".txt");
            const std::string bodyFile = file("body" + n + ".txt");
            std::ofstream(plainFile, std::ios::binary) << plain.getUtf8();
            XString body;
            e->get_Body(body);
            std::ofstream(bodyFile, std::ios::binary) << body.getUtf8();
            const bool firstPositions = c.pos == "part" || c.pos == "attached-message" ||
                                        c.pos == "p7m-file" || c.pos == "two-deep";
            if (firstPositions) {
                // The reader is shown the text in clear beside the layer.
                EXPECT_TRUE(hasPlain);
                std::string shown = plain.getUtf8();
                while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
                    shown.pop_back();
                EXPECT_EQ(shown, "clear text beside " + c.name);
            } else if (c.pos == "whole" && got.decrypted) {
                // A layer around the whole message opens for reading.
                EXPECT_NE(std::string(plain.getUtf8()).find(secret), std::string::npos);
            }

            // A body set on a copy: written where the getters read it, or
            // refused where they read it from inside a part's layer.
            std::unique_ptr<ClsEmail> copy(e->Clone());
            ASSERT_TRUE(copy);
            XString edit, after;
            edit.setFromUtf8("EDITED BODY");
            copy->put_Body(edit);
            (void)copy->GetPlainTextBody(after);
            const std::string before = plain.getUtf8(), edited = after.getUtf8();
            const bool fromLayer = c.pos != "whole" && c.layer.rfind("detached", 0) != 0 &&
                                   before.find(" inside") != std::string::npos;
            if (fromLayer)
                EXPECT_EQ(edited, before) << "a body set inside a layer";
            else if (!before.empty())
                EXPECT_EQ(edited, "EDITED BODY");
            else // no text to write over: a new one, or none beside shut encrypted content
                EXPECT_TRUE(edited == "EDITED BODY" || edited == before) << edited;
            StringBuffer editedMime;
            Logger quiet;
            copy->getMime(editedMime, quiet);
            const std::string editedFile = file("edited" + n + ".eml");
            std::ofstream(editedFile, std::ios::binary)
                << std::string(editedMime.getString(), editedMime.getSize());

            const std::string saved = file("saved" + std::to_string(rows));
            sh("mkdir '" + saved + "'");
            XString sd;
            sd.setFromUtf8(saved.c_str());
            EXPECT_TRUE(e->SaveAllAttachments(sd));
            XString xml;
            e->GetXml(xml);
            const std::string xmlFile = file("xml" + std::to_string(rows) + ".xml");
            std::ofstream(xmlFile, std::ios::binary) << xml.getUtf8();
            EXPECT_TRUE(mm.SendEmail(e.get(), nullptr));
            const std::string sent = file("sent" + std::to_string(rows) + ".eml");
            std::ofstream(sent, std::ios::binary) << smtp.message(++received);
            results += std::string(rows++ ? "," : "") + "{\"case\":" + jsonText(c.name) +
                       ",\"label\":" + jsonText(label) + ",\"sent\":" + jsonText(relative(sent)) +
                       ",\"saved\":" + jsonText(relative(saved)) +
                       ",\"xml\":" + jsonText(relative(xmlFile)) +
                       ",\"edited\":" + jsonText(relative(editedFile)) +
                       ",\"plain\":" + jsonText(hasPlain ? relative(plainFile) : "") +
                       ",\"body\":" + jsonText(relative(bodyFile)) + "}";
        }
    }
    std::ofstream(file("results.json"), std::ios::binary) << results << "]";
    EXPECT_EQ(
        testhelp::runCommand("cd '" + m_dir + "' && " + peer() + " check . results.json 2>&1"),
        "checked " + std::to_string(rows) + "\n");
}

} // namespace securelayers
