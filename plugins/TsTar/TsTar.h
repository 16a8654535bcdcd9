#pragma once

#include "core/progress/ProgressEvent.h"
#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsTar;
class XString;

// What an application object of the TAR plug-in would be told; no member of
// the plug-in sets one, so nothing reaches a script.
class TsTarProgress {
public:
    virtual ~TsTarProgress() = default;
    virtual void AbortCheck(bool& abort) { abort = false; }
    virtual void ProgressInfo(const char* name, const char* value) {}
    virtual void TarEntry(const char* path, uint32_t sizeLow, uint32_t sizeHigh, bool isDirectory,
                          bool& skip) {}
};

// The event an archive operation hands to ClsTar: forwards the abort check
// (the heartbeat too), the information events and each member to the target
// when there is one; nothing otherwise.
class TsTarCb final : public ProgressEvent {
public:
    explicit TsTarCb(TsTarProgress* target) : m_target(target) {}
    void AbortCheck(bool& abort) override {
        abort = false;
        if (m_target) m_target->AbortCheck(abort);
    }
    void HeartBeat(int32_t, bool& abort) override { AbortCheck(abort); }
    void ProgressInfo(const char* name, const char* value) override {
        if (m_target) m_target->ProgressInfo(name, value);
    }
    void TarEntry(const char* path, uint32_t sizeLow, uint32_t sizeHigh, bool isDirectory,
                  bool& skip) override {
        if (m_target) m_target->TarEntry(path, sizeLow, sizeHigh, isDirectory, skip);
    }

private:
    TsTarProgress* m_target;
};

// The TAR plug-in's wrapper: C strings in by the Utf8 flag, text results out
// through a ring of ten strings (a returned text stays valid until ten more
// have been produced), the implementation object owned.
class TsTar : public TsObject {
public:
    static constexpr int kRingSize = 10;

    TsTar();
    ~TsTar() override;
    ClsBase* logOwner() override;

    ClsTar& impl() { return *m_impl; }

    bool AddDirRoot(const char* dirPath);
    int32_t Untar(const char* path);
    bool UntarGz(const char* path);
    bool UntarBz2(const char* path);
    bool UntarZ(const char* path);
    bool WriteTar(const char* path);
    bool WriteTarGz(const char* path);
    bool WriteTarBz2(const char* path);
    bool WriteTarZ(const char* path);
    // Empty text when the index is out of range or the listing fails.
    const char* GetDirRoot(int32_t index);
    const char* ListXml(const char* path);

    const char* LastErrorText();
    const char* LastErrorXml();
    const char* LastErrorHtml();

    void input(const char* s, XString& out) const;
    // The next ring string, holding the text.
    const char* result(const XString& text);

    TsTarProgress* m_callback = nullptr;

private:
    std::unique_ptr<ClsTar> m_impl;
    TsString m_ring[kRingSize];
    int m_ringIndex = -1;
};

} // namespace tessaro
