// A plug-in for the tests: it registers the class TsZipProgress, whose
// native object writes down every zip event it receives, in order, and
// answers a skip or an abort for one named entry. Scripts cannot make a
// native progress object themselves; this one lets tests and examples pass
// one to TsZip and read back what happened.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsZipProgress.h"

#include <string>

namespace tessaro {

using namespace moa;

namespace {

constexpr MoaId kRecorderClass = {
    0x5E1F7E57, 0x0011, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11}};
constexpr MoaId kRecorderRegister = {
    0x5E1F7E57, 0x0012, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12}};

// Percent reports are kept only when they change, so the record does not
// depend on how often the work reports.
class Recorder final : public TsZipProgress {
public:
    void WritePercentDone(int32_t percent, uint8_t*) override { percentEvent("WritePct", percent); }
    void UnzipPercentDone(int32_t percent, uint8_t*) override { percentEvent("UnzipPct", percent); }
    void ZipAbortCheck(uint8_t*) override {}
    void BeforeAddFile(const char* path, uint32_t, uint8_t* skip) override {
        named("BeforeAddFile", path, skip, m_skip);
    }
    void BeforeAddDir(const char* path, uint8_t* skip) override {
        named("BeforeAddDir", path, skip, m_skip);
    }
    void AfterAddFile(const char* path, uint32_t, uint8_t* abort) override {
        named("AfterAddFile", path, abort, m_abort);
    }
    void BeforeWriteEntry(const char* name, uint32_t, uint8_t* skip) override {
        named("BeforeWriteEntry", name, skip, m_skip);
    }
    void AfterWriteEntry(const char* name, uint32_t, uint32_t, uint8_t* abort) override {
        named("AfterWriteEntry", name, abort, m_abort);
    }
    void BeforeUnzipEntry(const char* name, uint32_t, uint32_t, uint8_t* skip) override {
        named("BeforeUnzipEntry", name, skip, m_skip);
    }
    void AfterUnzipEntry(const char* name, uint32_t, uint32_t, uint8_t* abort) override {
        named("AfterUnzipEntry", name, abort, m_abort);
    }
    void AppendFilesStart() override { add("AppendFilesStart"); }
    void AppendFilesFinish() override { add("AppendFilesFinish"); }
    void WriteStart() override { add("WriteStart"); }
    void WriteFinish() override { add("WriteFinish"); }
    void UnzipStart() override { add("UnzipStart"); }
    void UnzipFinish() override { add("UnzipFinish"); }

    std::string events;
    std::string m_skip;
    std::string m_abort;

private:
    void add(const std::string& line) {
        events += line;
        events += '\n';
    }
    void named(const char* event, const char* name, uint8_t* flag, const std::string& match) {
        add(std::string(event) + " " + (name ? name : ""));
        if (flag && name && !match.empty() && match == name) *flag = 1;
    }
    void percentEvent(const char* event, int32_t percent) {
        if (percent == m_lastPercent) return;
        m_lastPercent = percent;
        add(std::string(event) + " " + std::to_string(percent));
    }
    int32_t m_lastPercent = -1;
};

Recorder& self(MemberCall& c) {
    return c.self<Recorder>();
}

const Member kMembers[] = {
    method("Events", "()", "STRING",
           [](MemberCall& c) { return c.returnText(self(c).events.c_str()); }),
    method("Clear", "()", "",
           [](MemberCall& c) {
               self(c).events.clear();
               return kMoaOk;
           }),
    method("SkipEntry", "(name:STRING)", "",
           [](MemberCall& c) {
               self(c).m_skip = c.stringArg(1);
               return kMoaOk;
           }),
    method("AbortAfter", "(name:STRING)", "",
           [](MemberCall& c) {
               self(c).m_abort = c.stringArg(1);
               return kMoaOk;
           }),
};

const PluginClass kPlugin = {
    "TsZipProgress",
    kRecorderClass,
    kRecorderRegister,
    CommonMembers::PointerProperties,
    []() -> TsObject* { return new Recorder(); },
    kMembers,
};

} // namespace

const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
