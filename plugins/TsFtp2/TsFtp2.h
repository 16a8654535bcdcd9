#pragma once

#include "core/progress/ProgressEvent.h"
#include "glue/TsFtpProgress.h"
#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsFtp2;
class XString;

// The event an FTP operation gets for the length of one call: what the
// client raises goes to the script's progress object when there is one,
// its answer coming back through the flag.
class TsFtpCb final : public ProgressEvent {
public:
    explicit TsFtpCb(TsFtpProgress* target) : m_target(target) {}

    void PercentDone(int32_t percent, bool& abort) override {
        ask(abort, [&](uint8_t* f) { m_target->PercentDone(percent, f); });
    }
    void AbortCheck(bool& abort) override {
        ask(abort, [&](uint8_t* f) { m_target->AbortCheck(f); });
    }
    void HeartBeat(int32_t, bool& abort) override { AbortCheck(abort); }
    void ProgressInfo(const char* name, const char* value) override {
        if (m_target) m_target->ProgressInfo(name ? name : "", value ? value : "");
    }
    void ComponentEvent16(int64_t a) override {
        if (m_target) m_target->Event3(a);
    }
    void BeginDownloadFile(const char* path, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_target->BeginDownloadFile(text(path), f); });
    }
    void EndDownloadFile(const char* path, int64_t numBytes) override {
        if (m_target) m_target->EndDownloadFile(text(path), numBytes);
    }
    void VerifyDownloadDir(const char* path, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_target->VerifyDownloadDir(text(path), f); });
    }
    void ComponentEvent20(const char* path, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_target->Event7(text(path), f); });
    }
    void ComponentEvent21(const char* a, int64_t b) override {
        if (m_target) m_target->Event8(text(a), b);
    }
    void ComponentEvent22(const char* path, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_target->Event9(text(path), f); });
    }
    void VerifyDeleteDir(const char* path, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_target->VerifyDeleteDir(text(path), f); });
    }
    void VerifyDeleteFile(const char* path, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_target->VerifyDeleteFile(text(path), f); });
    }
    void SendRate(uint32_t bytesSoFar, uint32_t bytesPerSec) override {
        if (m_target) m_target->UploadRate(bytesSoFar, bytesPerSec);
    }
    void ReceiveRate(uint32_t bytesSoFar, uint32_t bytesPerSec) override {
        if (m_target) m_target->DownloadRate(bytesSoFar, bytesPerSec);
    }

private:
    static const char* text(const char* s) { return s ? s : ""; }
    // The target sees a byte holding the current answer; without a target
    // the answer stays as it came.
    template <class F> void ask(bool& flag, F call) {
        if (m_target == nullptr) return;
        uint8_t f = flag ? 1 : 0;
        call(&f);
        flag = f != 0;
    }

    TsFtpProgress* m_target;
};

// The FTP plug-in's wrapper: C strings in and out by the Utf8 flag, text
// results through a ring of ten strings (a returned text stays valid
// through the next nine), the client object owned.
class TsFtp2 : public TsObject {
public:
    static constexpr int kRingSize = 10;

    TsFtp2();
    ~TsFtp2() override;
    ClsBase* logOwner() override;

    ClsFtp2& impl() { return *m_impl; }

    // The transfers: with a progress object (null runs without callbacks)
    // or with the stored one.
    bool GetFile(const char* remote, const char* local, TsFtpProgress* progress);
    bool PutFile(const char* local, const char* remote, TsFtpProgress* progress);
    bool AppendFile(const char* local, const char* remote, TsFtpProgress* progress);
    bool PutFileFromTextData(const char* remote, const char* text, TsFtpProgress* progress);
    bool AppendFileFromTextData(const char* remote, const char* text, TsFtpProgress* progress);
    // The text into result (handed out by the result's own flag).
    bool GetRemoteFileTextData(const char* remote, TsString& result, TsFtpProgress* progress);

    bool ChangeRemoteDir(const char* dir);
    bool CreateRemoteDir(const char* dir);
    bool RemoveRemoteDir(const char* dir);
    bool DeleteRemoteFile(const char* name);
    bool RenameRemoteFile(const char* existing, const char* newName);
    int32_t DeleteMatching(const char* pattern);
    bool DownloadTree(const char* localRoot);
    bool DeleteTree();
    bool Connect();
    bool Disconnect();
    bool Noop();
    bool ConvertToTls();
    bool ClearControlChannel();
    // Runs the probes; the report is discarded.
    bool DetermineSettings();

    void input(const char* s, XString& out) const;
    // The next ring string, emptied, for a text result; ringText then gives
    // it out.
    XString& nextResult();
    const char* ringText() { return m_ring[m_ringIndex].text(m_utf8); }

    // No member sets it; C++ callers may.
    TsFtpProgress* m_progress = nullptr;

private:
    // The charset of file contents sent and read as text: UTF-8 with the
    // Utf8 flag (also in a call the glue runs in UTF-8), else ANSI.
    const char* charsetOfText() const { return m_utf8 ? "utf-8" : "ansi"; }

    std::unique_ptr<ClsFtp2> m_impl;
    int m_ringIndex = 0;
    TsString m_ring[kRingSize];
};

} // namespace tessaro
