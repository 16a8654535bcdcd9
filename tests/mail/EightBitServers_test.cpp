// Messages with and without 8-bit bytes sent to aiosmtpd offering 8BITMIME,
// answering EHLO without it, and taking HELO only. MAIL declares
// BODY=8BITMIME exactly when 8-bit bytes go to a server that offers it; a
// server without it gets 8-bit leaves encoded, and a part that may not be
// encoded (an attached message, a delivery report) holding 8-bit bytes fails
// the send before MAIL, naming the part. python3's email package (default
// policy) reads each message that arrived as the message it was loaded from.
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsMailMan.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

// Named: the test files of a folder may be built as one unit.
namespace eightbitservers {

// Sends sample messages through ClsMailMan to loopback SMTP peers started with different options,
// then holds SendEmail's answer, the MAIL lines in the peer's transcript and the stored message
// against what the row and the server lead one to expect. The first test walks servers by
// messages() and works out the outcome from eightBitMime, the refusal text and a scan for high
// bytes. It gathers input and arrived files into one JSON list, which a Python script compares
// after the last send. The second test follows a single message type and runs Python in place for
// each peer.
const std::string kHead = "From: a@example.test\r\nTo: b@example.test\r\nSubject: eight\r\n"
                          "MIME-Version: 1.0\r\n";

struct Message {
    const char* label;
    std::string text;
    // Empty when a server without 8BITMIME may take it (encoded where needed).
    const char* refusal;
};

// The ASCII row is the control: it holds no high byte, so it must go out without BODY even to a
// server offering 8BITMIME. In the attachment row the literal is split after \xFE because a hex
// escape takes in as many hex digits as follow, and the d and a of data would become part of it.
std::vector<Message> messages() {
    return {
        {"ASCII", kHead + "Content-Type: text/plain; charset=us-ascii\r\n\r\nplain\r\n", ""},
        {"8-bit text body",
         kHead + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
                 "\r\ncaf\xC3\xA9 au lait\r\n",
         ""},
        {"8-bit attachment",
         kHead + "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n"
                 "Content-Type: text/plain\r\n\r\nsee\r\n--BB\r\nContent-Type: "
                 "application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: attachment; "
                 "filename=\"a.bin\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xFF\xFE"
                 "data\x80\r\n--BB--\r\n",
         ""},
        {"8-bit message/rfc822 part",
         kHead + "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n"
                 "Content-Type: text/plain\r\n\r\nsee\r\n--BB\r\nContent-Type: message/rfc822\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n\r\nFrom: c@example.test\r\n"
                 "Subject: inner\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xC3\xA9 inner\r\n\r\n--BB--\r\n",
         "the message/rfc822 part holds 8-bit bytes, and it may not be encoded"},
        {"8-bit delivery-status part",
         kHead + "Content-Type: multipart/report; report-type=delivery-status; "
                 "boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: text/plain\r\n\r\nx\r\n--BB\r\n"
                 "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; x.test\r\n"
                 "\r\nFinal-Recipient: rfc822; caf\xC3\xA9@x.test\r\nAction: failed\r\n"
                 "Status: 5.0.0\r\n--BB--\r\n",
         "the message/delivery-status part holds 8-bit bytes, and it may not be encoded"},
    };
}

// eightBitMime has to agree with options by hand: it is what the test expects of a peer started
// with those switches, and nothing works one out from the other.
struct Server {
    const char* label;
    std::vector<std::string> options;
    bool eightBitMime;
};

// The arguments of every MAIL command, one a line.
std::string mailArguments(const std::string& transcript) {
    std::string out;
    size_t at = 0;
    while (at < transcript.size()) {
        size_t end = transcript.find('\n', at);
        if (end == std::string::npos) end = transcript.size();
        const std::string line = transcript.substr(at, end - at);
        // rfind with position 0 matches only at the line's start. The five characters of the
        // command and its space are cut, so MAIL FROM:x gives FROM:x.
        if (line.rfind("MAIL ", 0) == 0) out += line.substr(5) + "\n";
        at = end + 1;
    }
    return out;
}

bool holdsHighByte(const std::string& s) {
    // unsigned char matters: where plain char is signed, 0xC3 would be negative and the comparison
    // with 0x80 would not hold for it.
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

// Three servers by five rows make fifteen sends. The 8BITMIME peer takes all five and the other
// two take the three rows with an empty refusal, so the Python script is given 5 + 3 + 3 = 11
// pairs.
TEST(EightBitServers, MailDeclaresEightBitOrSevenBitServerGetsEncodedPartsOrRefusal) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const Server servers[] = {{"8BITMIME", {}, true},
                              {"EHLO without 8BITMIME", {"--no-8bitmime"}, false},
                              {"HELO only", {"--no-ehlo"}, false}};
    const std::vector<Message> rows = messages();
    std::string cases = "[";
    int checked = 0;
    for (const Server& server : servers) {
        testpeer::SmtpPeer smtp(server.options);
        ASSERT_GT(smtp.port, 0);
        ClsMailMan mm;
        testmail::aimAtLoopback(mm, smtp.port);
        // Numbers the messages this peer has stored, from 1, and starts again with each server,
        // while checked runs on over all of them to number the copies.
        int received = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Message& m = rows[i];
            const std::string label = std::string(m.label) + " to " + server.label;
            SCOPED_TRACE(label);
            const std::string eml = tmp.file("m" + std::to_string(i) + ".eml");
            // The temporary stream closes at the end of this statement, so the file is complete
            // when loadEml opens it.
            std::ofstream(eml, std::ios::binary) << m.text;
            ClsEmail e;
            LogNull log;
            XString path;
            path.setFromUtf8(eml.c_str());
            ASSERT_TRUE(e.loadEml(path, log));

            // The transcript grows over the rows of one server, so what this send adds is found by
            // cutting off the earlier text.
            const std::string mailsBefore = mailArguments(smtp.transcript());
            const bool eightBit = holdsHighByte(m.text);
            const bool sendable = server.eightBitMime || *m.refusal == 0;
            const bool ok = mm.SendEmail(&e, nullptr);
            StringBuffer said;
            mm.log().getText(said);
            ASSERT_EQ(ok, sendable) << said.getString();
            const std::string mails = mailArguments(smtp.transcript());
            if (!ok) {
                // Reached only for a row with a refusal text, as the assertion above has stopped
                // the others; an empty one would be found in any log.
                EXPECT_NE(std::string(said.getString()).find(m.refusal), std::string::npos)
                    << said.getString();
                EXPECT_EQ(mails, mailsBefore) << "MAIL was sent";
                continue;
            }
            ++received;
            const std::string expectMail =
                std::string("FROM:<a@example.test>") +
                (eightBit && server.eightBitMime ? " BODY=8BITMIME" : "") + "\n";
            EXPECT_EQ(mails.substr(mailsBefore.size()), expectMail);
            const std::string arrived = smtp.message(received);
            ASSERT_FALSE(arrived.empty());
            if (!server.eightBitMime) {
                EXPECT_FALSE(holdsHighByte(arrived)) << arrived;
            }
            const std::string sentCopy = tmp.file("sent" + std::to_string(checked) + ".eml");
            std::ofstream(sentCopy, std::ios::binary) << arrived;
            // checked is tested before it is raised, so the first entry gets no comma. Paths and
            // labels go in unescaped and so may hold no double quote or backslash.
            cases += std::string(checked++ ? ",\n" : "") + "{\"from\": \"" + eml +
                     "\", \"sent\": \"" + sentCopy + "\", \"label\": \"" + label + "\"}";
        }
    }
    cases += "]\n";
    const std::string casesPath = tmp.file("cases.json");
    std::ofstream(casesPath, std::ios::binary) << cases;
    EXPECT_EQ(testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                                   "/tests/mail/composite_sent_check.py " + casesPath),
              "checked " + std::to_string(checked) + "\n");
}

// A UTF-8 message part may be encoded: a server without 8BITMIME gets it in
// base64, and python3 decodes the bytes that were loaded.
TEST(EightBitServers, GlobalMessagePartGoesEncodedToSevenBitServer) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    // The line break after the last word belongs to the inner message; the one added before the
    // closing boundary belongs to the boundary.
    const std::string inner = "From: c@example.test\r\nSubject: caf\xC3\xA9\r\n\r\n"
                              "caf\xC3\xA9 inner\r\n";
    const std::string eml = tmp.file("global.eml");
    std::ofstream(eml, std::ios::binary)
        << kHead +
               "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n"
               "Content-Type: text/plain\r\n\r\nsee\r\n--BB\r\n"
               "Content-Type: message/global\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
               inner + "\r\n--BB--\r\n";
    for (const char* option : {"--no-8bitmime", "--no-ehlo"}) {
        SCOPED_TRACE(option);
        testpeer::SmtpPeer smtp({option});
        ASSERT_GT(smtp.port, 0);
        ClsMailMan mm;
        testmail::aimAtLoopback(mm, smtp.port);
        ClsEmail e;
        LogNull log;
        XString path;
        path.setFromUtf8(eml.c_str());
        ASSERT_TRUE(e.loadEml(path, log));
        ASSERT_TRUE(mm.SendEmail(&e, nullptr));
        EXPECT_EQ(mailArguments(smtp.transcript()), "FROM:<a@example.test>\n");
        const std::string arrived = smtp.message(1);
        EXPECT_FALSE(holdsHighByte(arrived)) << arrived;
        // python reads a message/* body as a message whatever its label:
        // the base64 text is the inner message's body there.
        const std::string said = testhelp::runPython(
            "import base64, email, email.policy\n"
            "m = email.message_from_bytes(open('" +
            smtp.dir +
            "/msg-1.eml', 'rb').read(), policy=email.policy.default)\n"
            "p = [x for x in m.walk() if x.get_content_type() == 'message/global'][0]\n"
            "raw = p.get_payload()[0].get_payload() if p.is_multipart() else p.get_payload()\n"
            "print(p['content-transfer-encoding'], base64.b64decode(raw) == open('" +
            eml +
            "', 'rb').read().split(b'message/global\\r\\nContent-Transfer-Encoding: "
            "8bit\\r\\n\\r\\n')[1].split(b'\\r\\n--BB--')[0])\n");
        // The first word is the part's transfer encoding. The second says whether the decoded
        // base64 equals the slice of the saved input between the part's headers and the closing
        // boundary, which is inner with its last line break.
        EXPECT_EQ(said, "base64 True\n") << arrived;
    }
}

} // namespace eightbitservers
