/*
 * Passes zip events from the archive code to the application's progress object and brings its
 * yes-or-no answers back. Events with an abort or skip flag go through ask(), which trades the
 * bool for a byte the application can write; start and finish events have no answer and are
 * forwarded directly. Without an application object, events do nothing and flags keep their value.
 * That object is borrowed and has to outlive the callback.
 */
#pragma once

#include "glue/TsZipProgress.h"
#include "zip/progress/ZipCallback.h"

namespace tessaro {

// The zip progress event a TsZip operation hands to the archive code for the
// length of one call: each zip event goes to the application's progress
// object, whose answer comes back through the flag.
class TsZipCb final : public ZipCallback {
public:
    explicit TsZipCb(TsZipProgress* app) : m_app(app) {}
    ~TsZipCb() override = default;

    void ZipAbortCheck(bool* abort) override {
        // The flag comes as a pointer here but ask() takes a reference, so null must be turned
        // away before it is dereferenced.
        if (abort == nullptr || m_app == nullptr) return;
        ask(*abort, [&](uint8_t* f) { m_app->ZipAbortCheck(f); });
    }
    void WritePercentDone(int32_t percent, bool& abort) override {
        ask(abort, [&](uint8_t* f) { m_app->WritePercentDone(percent, f); });
    }
    void UnzipPercentDone(int32_t percent, bool& abort) override {
        ask(abort, [&](uint8_t* f) { m_app->UnzipPercentDone(percent, f); });
    }
    void BeforeAddFile(const char* path, uint32_t size, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_app->BeforeAddFile(path, size, f); });
    }
    void BeforeAddDir(const char* path, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_app->BeforeAddDir(path, f); });
    }
    void AfterAddFile(const char* path, uint32_t size, bool& abort) override {
        ask(abort, [&](uint8_t* f) { m_app->AfterAddFile(path, size, f); });
    }
    void BeforeWriteEntry(const char* name, uint32_t size, bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_app->BeforeWriteEntry(name, size, f); });
    }
    void AfterWriteEntry(const char* name, uint32_t size, uint32_t compressedSize,
                         bool& abort) override {
        ask(abort, [&](uint8_t* f) { m_app->AfterWriteEntry(name, size, compressedSize, f); });
    }
    // The compressed size comes first here, the reverse of AfterWriteEntry; both are uint32_t, so
    // a swap would compile. The unnamed bool isn't passed on to the application.
    void BeforeUnzipEntry(const char* name, uint32_t compressedSize, uint32_t size, bool,
                          bool& skip) override {
        ask(skip, [&](uint8_t* f) { m_app->BeforeUnzipEntry(name, compressedSize, size, f); });
    }
    void AfterUnzipEntry(const char* name, uint32_t compressedSize, uint32_t size, bool,
                         bool& abort) override {
        ask(abort, [&](uint8_t* f) { m_app->AfterUnzipEntry(name, compressedSize, size, f); });
    }
    void AppendFilesStart() override {
        if (m_app) m_app->AppendFilesStart();
    }
    void AppendFilesFinish() override {
        if (m_app) m_app->AppendFilesFinish();
    }
    void WriteStart() override {
        if (m_app) m_app->WriteStart();
    }
    void WriteFinish() override {
        if (m_app) m_app->WriteFinish();
    }
    void UnzipStart() override {
        if (m_app) m_app->UnzipStart();
    }
    void UnzipFinish() override {
        if (m_app) m_app->UnzipFinish();
    }

private:
    // Hands the application a byte flag holding the current answer and reads
    // it back.
    template <class F> void ask(bool& flag, F call) {
        if (m_app == nullptr) return;
        // Starting from the current answer means an application that leaves the byte alone changes
        // nothing. With flag true, f starts at 1; if the application writes 0 the flag becomes
        // false, and if it writes 2 it stays true.
        uint8_t f = flag ? 1 : 0;
        call(&f);
        flag = f != 0;
    }

    TsZipProgress* m_app;
};

} // namespace tessaro
