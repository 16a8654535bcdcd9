#pragma once

// Messages as dovecot's POP3 server hands them out: each stored in a Maildir
// under a header naming it, then read back by one CopyMail of the mail man
// and, if asked, one by one with RETR; the naming header is taken off again.
// Where dovecot is missing, `why` says so and nothing is read.

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "mail/email/Email2.h"
#include "mail/pop3/Pop3.h"
#include "tests/peers/DovecotServer.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::testmail {

// A POP3 server sends lines: a lone CR or LF reaches no client as it was.
inline bool crlfOnly(const std::string& t) {
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')
            ++i;
        else if (t[i] == '\r' || t[i] == '\n')
            return false;
    }
    return true;
}

struct PoppedMail {
    std::string why; // "" when the server ran
    // By name: as one CopyMail read them, and as RETR read each alone.
    std::map<std::string, std::unique_ptr<ClsEmail>> copied;
    std::map<std::string, std::unique_ptr<ClsEmail>> retrieved;
};

// Header naming each stored message.
inline constexpr const char* kPopNameField = "X-Case";

// Takes the naming header off and files the e-mail under its value.
inline void filePopped(ClsEmail* e, std::map<std::string, std::unique_ptr<ClsEmail>>& into) {
    std::unique_ptr<ClsEmail> owned(e);
    StringBuffer name;
    ASSERT_TRUE(owned && owned->GetHeaderField(kPopNameField, name));
    owned->email().removeHeaderField(kPopNameField);
    into[name.getString()] = std::move(owned);
}

// Stores every (name, text) given, starts dovecot and fetches them all.
// Failures are fatal to the caller (check HasFatalFailure()).
inline void popAll(const std::vector<std::pair<std::string, std::string>>& named, bool oneByOne,
                   PoppedMail& out) {
    testpeer::DovecotServer pop("rita", "pop-pw");
    out.why = pop.why;
    if (!out.why.empty()) return;
    int32_t n = 0;
    for (const auto& [name, text] : named)
        pop.addMessage("1000000000.M" + std::to_string(n++) + "P1.host",
                       std::string(kPopNameField) + ": " + name + "\r\n" + text);
    ASSERT_TRUE(pop.start());
    ClsMailMan mm;
    XString v;
    v.setFromUtf8("127.0.0.1");
    mm.put_MailHost(v);
    mm.put_MailPort(pop.port);
    v.setFromUtf8("rita");
    mm.put_PopUsername(v);
    v.setFromUtf8("pop-pw");
    mm.put_PopPassword(v);
    mm.put_ConnectTimeout(5);
    mm.put_ReadTimeout(20);
    std::unique_ptr<ClsEmailBundle> all(mm.CopyMail(nullptr));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->get_MessageCount(), n);
    for (int32_t i = 0; i < n; ++i) {
        filePopped(all->GetEmail(i), out.copied);
        if (::testing::Test::HasFatalFailure()) return;
    }
    if (!oneByOne) return;
    // The mail man has no call for one message: the session it fetches
    // with, asked for each message by number.
    Pop3 session;
    session.setHost("127.0.0.1");
    session.setPort(pop.port);
    session.setUsername("rita");
    session.setPassword("pop-pw");
    session.setReadTimeoutMs(20000);
    session.setConnectTimeoutMs(5000);
    LogNull log;
    ASSERT_TRUE(session.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log));
    ASSERT_EQ(session.messageCount(nullptr, log), n);
    for (int32_t i = 1; i <= n; ++i) {
        filePopped(session.fetchFull(i, nullptr, nullptr, log), out.retrieved);
        if (::testing::Test::HasFatalFailure()) return;
    }
    session.quit(nullptr, log);
}

} // namespace tessaro::testmail
