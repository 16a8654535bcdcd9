// The mail manager's progress events: the defaults of every callback slot,
// the split of percentages by direction, the forwarding to the application's
// object, and an abort asked by the application reaching the monitor.
#include "core/progress/ProgressMonitor.h"
#include "mail/MailManCallback.h"
#include "plugins/TsMailMan/TsMailCb.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

class RecordingApp : public TsMailManProgress {
public:
    void SendPercentDone(int32_t percent, bool& abort) override {
        calls.push_back("send " + std::to_string(percent));
        abort = abortAnswer;
    }
    void ReadPercentDone(int32_t percent, bool& abort) override {
        calls.push_back("read " + std::to_string(percent));
        abort = abortAnswer;
    }
    void AbortCheck(bool& abort) override {
        calls.push_back("abort?");
        abort = abortAnswer;
    }
    void EmailReceived(const char* subject, const char* fromAddress, const char* fromName,
                       const char* returnPath, const char* date, const char* uidl,
                       int32_t size) override {
        calls.push_back(std::string("mail ") + subject + "|" + fromAddress + "|" + fromName + "|" +
                        returnPath + "|" + date + "|" + uidl + "|" + std::to_string(size));
    }
    std::vector<std::string> calls;
    bool abortAnswer = false;
};

// A monitor on a clock the test moves by hand.
class ClockedMonitor : public ProgressMonitor {
public:
    ClockedMonitor(ProgressEvent* ev, uint32_t total) : ProgressMonitor(ev, total) {
        restartClock();
    }
    uint32_t now = 1000;

protected:
    uint32_t currentTick() const override { return now; }
};

} // namespace

TEST(ProgressEvent, EveryDefaultLetsTheOperationGoOn) {
    ProgressEvent ev;
    bool flag = true;
    ev.PercentDone(50, flag);
    EXPECT_FALSE(flag);
    flag = true;
    ev.AbortCheck(flag);
    EXPECT_FALSE(flag);
    flag = true;
    ev.HeartBeat(0, flag);
    EXPECT_FALSE(flag);
    EXPECT_FALSE(ev.ComponentQuery());
    ev.ProgressInfo("name", "value");
    // Component events with an out flag answer "go on"; the TAR entry keeps
    // the decision its caller passed in.
    using FlagSlot = void (ProgressEvent::*)(const char*, bool&);
    for (FlagSlot slot : {&ProgressEvent::BeginDownloadFile, &ProgressEvent::VerifyDownloadDir,
                          &ProgressEvent::ComponentEvent20, &ProgressEvent::ComponentEvent22,
                          &ProgressEvent::VerifyDeleteDir, &ProgressEvent::VerifyDeleteFile}) {
        flag = true;
        (ev.*slot)("x", flag);
        EXPECT_FALSE(flag);
    }
    flag = true;
    ev.HttpRedirect("a", "b", flag);
    EXPECT_FALSE(flag);
    for (bool in : {false, true}) {
        flag = in;
        ev.TarEntry("a/b", 1, 0, false, flag);
        EXPECT_EQ(flag, in);
    }
    ev.EmailReceived("s", "f", "n", "r", "d", "u", 10);
}

TEST(TsMailCb, WithoutAnApplicationObjectNothingIsForwardedAndNothingAborts) {
    TsMailCb cb(nullptr);
    bool flag = true;
    cb.PercentDone(10, flag);
    EXPECT_FALSE(flag);
    cb.setSending(false);
    flag = true;
    cb.PercentDone(10, flag);
    EXPECT_FALSE(flag);
    flag = true;
    cb.AbortCheck(flag);
    EXPECT_FALSE(flag);
    flag = true;
    cb.HeartBeat(0, flag);
    EXPECT_FALSE(flag);
    cb.EmailReceived("s", "f", "n", "r", "d", "u", 1);
}

TEST(TsMailCb, PercentsByDirectionAbortChecksAndMail) {
    RecordingApp app;
    TsMailCb cb(&app);
    EXPECT_TRUE(cb.sending());
    bool flag = false;
    cb.PercentDone(10, flag);
    cb.setSending(false);
    cb.PercentDone(20, flag);
    cb.AbortCheck(flag);
    cb.HeartBeat(0, flag);
    cb.EmailReceived("Hi", "a@b.example", "A", "<a@b.example>", "Mon, 1 Jan 2024", "17", 1234);
    // Events that are not the mail manager's reach nobody.
    cb.ProgressInfo("name", "value");
    cb.SendRate(1, 2);
    EXPECT_EQ(app.calls, (std::vector<std::string>{
                             "send 10", "read 20", "abort?", "abort?",
                             "mail Hi|a@b.example|A|<a@b.example>|Mon, 1 Jan 2024|17|1234"}));
    app.abortAnswer = true;
    cb.HeartBeat(0, flag);
    EXPECT_TRUE(flag);
}

// What the monitor of an operation does with the mail manager's event: the
// clock, the answer of the application and the call are the inputs.
TEST(TsMailCb, AnAbortFromTheApplicationStopsTheMonitor) {
    struct Step {
        const char* what;
        uint32_t advanceMs;
        bool appAnswer;
        bool expectAborted; // the monitor's sticky flag afterwards
        size_t expectCalls; // application calls so far
    } steps[] = {
        {"consume 10 of 100: 10 percent", 0, false, false, 1},
        {"consume 0 within 300 ms: nothing", 100, false, false, 1},
        {"consume 0 after 300 ms more: abort check", 301, false, false, 2},
        {"heartbeat due at 50 ms: asks, application says stop", 50, true, true, 3},
        {"aborted: nothing more reaches the application", 1000, false, true, 3},
    };
    RecordingApp app;
    TsMailCb cb(&app);
    cb.setSending(false);
    ClockedMonitor m(&cb, 100);
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        m.now += s.advanceMs;
        app.abortAnswer = s.appAnswer;
        bool aborted = false;
        if (index == 0)
            m.consumeBytes(10, aborted);
        else if (index == 3)
            m.checkAbortAtInterval(50);
        else if (index == 4)
            EXPECT_TRUE(m.checkAbortAtInterval(50));
        else
            m.consumeBytes(0, aborted);
        EXPECT_EQ(m.abortRequested(), s.expectAborted);
        EXPECT_EQ(app.calls.size(), s.expectCalls);
        ++index;
    }
    EXPECT_EQ(app.calls.front(), "read 10");
}
