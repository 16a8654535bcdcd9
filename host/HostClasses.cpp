/*
 * Implements the script objects the host makes for itself: a class id, a time record and an FTP
 * progress recorder. A shared reference-counted base answers the whole object interface; it
 * settles the names common to all three classes first and passes the rest to the protected hooks a
 * subclass overrides. Values handed out are new cells from the host's value service, while values
 * coming in are only looked at during the call. Native code reaches an object's data through the
 * address that "Pointer" gives, so the object must outlive that use.
 */
#include "host/HostClasses.h"

#include "glue/TsFtpProgress.h"
#include "host/Host.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tessaro::host {

using namespace moa;

namespace {

// Base of the three classes. A subclass must supply data() and text(); the getOwn, setOwn and
// callOwn hooks refuse by default, so a class overrides just those it needs.
class HostObject : public IMoaMmXValue {
public:
    explicit HostObject(Host& host, const char* className) : m_host(host), m_className(className) {
        // Paired with the -1 in the destructor, so the host's count returns to its earlier value
        // once the last reference is released.
        m_host.liveHostObjectsAdd(1);
    }
    virtual ~HostObject() { m_host.liveHostObjectsAdd(-1); }

    MoaError QueryInterface(const MoaId* iid, void** out) override {
        if (out == nullptr) return kMoaErrNoInterface;
        // Both ids lead to the same pointer, and the reference added here belongs to the caller. A
        // null or unknown iid ends below with *out cleared.
        if (iid && (sameId(*iid, IID_IMoaMmXValue) || sameId(*iid, IID_IMoaUnknown))) {
            AddRef();
            *out = static_cast<IMoaMmXValue*>(this);
            return kMoaOk;
        }
        *out = nullptr;
        return kMoaErrNoInterface;
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
    uint32_t Release() override {
        // The result of the decrement is kept in a local because m_refs no longer exists after the
        // delete. It also means that just one of several releasing threads can see 0.
        int32_t n = --m_refs;
        if (n == 0) delete this;
        return static_cast<uint32_t>(n);
    }

    MoaError Reserved4(int32_t* w) override {
        if (w) *w = 0;
        return kMoaErrNotSupported;
    }
    MoaError Reserved5(void*, void*) override { return kMoaErrNotSupported; }
    MoaError CountProperties(void*, int32_t* count) override {
        if (count) *count = 0;
        return kMoaOk;
    }
    MoaError GetProperty(void*, MoaSymbol name, int32_t, MoaValue*, MoaValue* out) override {
        if (out == nullptr) return kMoaErrNoProperty;
        // The shared names are tested before getOwn, so a subclass cannot redefine them.
        if (name == m_host.symbol("DirectorCode")) {
            *out = m_host.values().makeString(m_directorCode);
            return kMoaOk;
        }
        // The address is given as a plain integer and adds no reference: it dangles once this
        // object is deleted.
        if (name == m_host.symbol("Pointer")) {
            *out = m_host.values().makeInteger(reinterpret_cast<intptr_t>(data()));
            return kMoaOk;
        }
        // out is known to be non-null from here on, which is why the getOwn overrides write to it
        // unchecked.
        return getOwn(name, out);
    }
    MoaError SetProperty(MoaSymbol name, int32_t, MoaValue*, MoaValue* value) override {
        if (name == m_host.symbol("DirectorCode")) {
            HostValue* c = value ? cellOf(*value) : nullptr;
            // Anything but a string, including a void or missing value, resets the code to empty
            // text and still succeeds.
            m_directorCode = (c && c->kind == ValueKind::String) ? c->text : "";
            return kMoaOk;
        }
        // The hook gets a borrowed cell, or null for a missing or void value. It must copy what it
        // wants to keep, since no reference is added for it.
        return setOwn(name, value ? cellOf(*value) : nullptr);
    }
    MoaError GetPropertyAlt(void* h, MoaSymbol n, int32_t c, MoaValue* i, MoaValue* o) override {
        return GetProperty(h, n, c, i, o);
    }
    MoaError Reserved10(void*, void*) override { return kMoaErrNotSupported; }
    MoaError Delete(MoaValue*) override { return kMoaErrNoMethod; }
    MoaError Reserved12(void*) override { return kMoaErrNotSupported; }
    MoaError Append(MoaValue*) override { return kMoaErrNoMethod; }
    MoaError CallMethod(MoaCallInfo* call) override {
        return call ? callOwn(*call) : kMoaErrNoMethod;
    }
    MoaError Reserved15(void*, void*) override { return kMoaErrNotSupported; }
    MoaError DisplayText(MoaValue* out) override {
        if (out) *out = m_host.values().makeString(text());
        return kMoaOk;
    }
    MoaError ClassName(MoaSymbol* out) override {
        if (out) *out = m_host.symbol(m_className);
        return kMoaOk;
    }
    MoaError Reserved18(int32_t* w) override {
        if (w) *w = 0;
        return kMoaErrNotSupported;
    }
    MoaError Reserved19(void*) override { return kMoaErrNotSupported; }
    MoaError Reserved20(void*) override { return kMoaErrNotSupported; }

protected:
    // The address reported as "Pointer"; null makes that property read 0.
    virtual void* data() = 0;
    virtual std::string text() = 0;
    virtual MoaError getOwn(MoaSymbol, MoaValue*) { return kMoaErrNoProperty; }
    virtual MoaError setOwn(MoaSymbol, HostValue*) { return kMoaErrNoProperty; }
    virtual MoaError callOwn(MoaCallInfo&) { return kMoaErrNoMethod; }

    Host& m_host;

private:
    // Only the pointer is kept, so the name must outlive the object; the constructors here pass
    // string literals.
    const char* m_className;
    std::string m_directorCode;
    // Starts at 1: the creator owns the first reference without calling AddRef.
    std::atomic<int32_t> m_refs{1};
};

class IidObject final : public HostObject {
public:
    explicit IidObject(Host& host) : HostObject(host, "IID") { std::memset(&m_id, 0, sizeof m_id); }

    MoaError SetNativeObject(void* native) override {
        // Copies the full size of a MoaId, so native must point to at least that many readable
        // bytes. Null keeps the id already held.
        if (native) std::memcpy(&m_id, native, sizeof m_id);
        return kMoaOk;
    }

protected:
    void* data() override { return &m_id; }
    std::string text() override {
        char buf[64];
        // The usual braced form takes 38 characters plus the terminator, well inside the buffer.
        // With data1 equal to 1 and the rest 0 it gives {00000001-0000-0000-0000-000000000000}.
        std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                      m_id.data1, m_id.data2, m_id.data3, m_id.data4[0], m_id.data4[1],
                      m_id.data4[2], m_id.data4[3], m_id.data4[4], m_id.data4[5], m_id.data4[6],
                      m_id.data4[7]);
        return buf;
    }

private:
    MoaId m_id;
};

class SystemTimeObject final : public HostObject {
public:
    explicit SystemTimeObject(Host& host) : HostObject(host, "SYSTEMTIME") {
        std::memset(m_fields, 0, sizeof m_fields);
    }

    // The eight fields are copied during the call: the sender's record need
    // not outlive it.
    MoaError SetNativeObject(void* native) override {
        if (native) std::memcpy(m_fields, native, sizeof m_fields);
        return kMoaOk;
    }

protected:
    void* data() override { return m_fields; }
    std::string text() override {
        char buf[64];
        // Index 2, the day of the week, is left out. The fields 2024, 3, 5, 15, 9, 5, 7, 42 print
        // as 2024-03-15 09:05:07.042.
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", m_fields[0],
                      m_fields[1], m_fields[3], m_fields[4], m_fields[5], m_fields[6], m_fields[7]);
        return buf;
    }
    MoaError getOwn(MoaSymbol name, MoaValue* out) override {
        const int i = fieldOf(name);
        if (i < 0) return kMoaErrNoProperty;
        *out = m_host.values().makeInteger(m_fields[i]);
        return kMoaOk;
    }
    // A script sets a field from an integer (kept to its low 16 bits, as the
    // record holds them); anything else is refused.
    MoaError setOwn(MoaSymbol name, HostValue* c) override {
        const int i = fieldOf(name);
        if (i < 0) return kMoaErrNoProperty;
        if (c == nullptr || c->kind != ValueKind::Integer) return kMoaErrNotSupported;
        // The cast wraps rather than clamps: 65537 is stored as 1, and -1 reads back as 65535.
        m_fields[i] = static_cast<uint16_t>(c->integer);
        return kMoaOk;
    }

private:
    int fieldOf(MoaSymbol name) {
        // The position of a name is its index in m_fields, so this order must follow the native
        // record, with DayOfWeek ahead of Day.
        static const char* const kNames[8] = {"Year", "Month",  "DayOfWeek", "Day",
                                              "Hour", "Minute", "Second",    "Milliseconds"};
        for (int i = 0; i < 8; ++i)
            if (name == m_host.symbol(kNames[i])) return i;
        return -1;
    }

    uint16_t m_fields[8];
};

// The FTP progress class: its native object writes down every call it
// gets (slot, name and arguments) and answers the skip and abort flags from
// what the script set: paths to skip, a percentage at which to abort.
class FtpProgressObject final : public HostObject {
public:
    explicit FtpProgressObject(Host& host) : HostObject(host, "TsFtpProgress") {}

    // The pointer is ignored because the native object is the recorder held inside this one.
    MoaError SetNativeObject(void*) override { return kMoaOk; }

protected:
    void* data() override {
        // The cast to the base comes before the conversion to void*, so that a receiver casting
        // the address back to TsFtpProgress gets exactly that subobject.
        return m_nullPointer ? nullptr : static_cast<TsFtpProgress*>(&m_recorder);
    }
    std::string text() override {
        return "<TsFtpProgress " + std::to_string(m_recorder.total) + " calls>";
    }
    // "Skip" and "NullPointer" can be written but not read; asking for them ends in
    // kMoaErrNoProperty.
    MoaError getOwn(MoaSymbol name, MoaValue* out) override {
        if (name == m_host.symbol("Calls")) {
            *out = m_host.values().makeList();
            HostValue* list = cellOf(*out);
            // Each new string already has a count of one, which the list takes over. Adding
            // another reference here would keep the strings alive after the list is released.
            for (const std::string& line : m_recorder.calls)
                list->items.push_back(m_host.values().makeString(line));
            return kMoaOk;
        }
        if (name == m_host.symbol("Count")) {
            *out = m_host.values().makeInteger(m_recorder.total);
            return kMoaOk;
        }
        if (name == m_host.symbol("AbortAtPercent")) {
            *out = m_host.values().makeInteger(m_recorder.abortAtPercent);
            return kMoaOk;
        }
        return kMoaErrNoProperty;
    }
    MoaError setOwn(MoaSymbol name, HostValue* v) override {
        if (name == m_host.symbol("Skip")) {
            // Each write adds one more path. Empty text is ignored, since an empty entry would
            // match any path that ends in a slash.
            if (v && v->kind == ValueKind::String && !v->text.empty())
                m_recorder.skip.push_back(v->text);
            return kMoaOk;
        }
        if (name == m_host.symbol("NullPointer")) {
            m_nullPointer = v && v->kind == ValueKind::Integer && v->integer != 0;
            return kMoaOk;
        }
        if (name == m_host.symbol("AbortAtPercent")) {
            // A value that is not an integer becomes 0, which switches the threshold off.
            m_recorder.abortAtPercent =
                (v && v->kind == ValueKind::Integer) ? static_cast<int32_t>(v->integer) : 0;
            return kMoaOk;
        }
        return kMoaErrNoProperty;
    }
    MoaError callOwn(MoaCallInfo& call) override {
        if (call.selector == m_host.symbol("Clear")) {
            // Dropping the aborted state lets a later transfer run. The skip paths and the abort
            // percentage stay as the script set them.
            m_recorder.calls.clear();
            m_recorder.total = 0;
            m_recorder.aborted = false;
            return kMoaOk;
        }
        return kMoaErrNoMethod;
    }

private:
    // Flags are only ever raised to 1, never written as 0, so the sender must clear them before
    // the call. Null flags and null text are accepted.
    struct Recorder final : TsFtpProgress {
        // The list stops growing here; Count goes on.
        static constexpr size_t kMaxCalls = 10000;
        std::vector<std::string> calls;
        int64_t total = 0;
        std::vector<std::string> skip;
        int32_t abortAtPercent = 0;
        bool aborted = false;

        void add(std::string line) {
            // Counted before the limit is tested: after 10001 calls the list holds 10000 lines and
            // total is 10001.
            ++total;
            if (calls.size() < kMaxCalls) calls.push_back(std::move(line));
        }
        static std::string n(int64_t v) { return std::to_string(v); }
        // Matches a whole path or its trailing components, with case respected. The entry "a.txt"
        // matches "docs/a.txt", where the character before the match is a slash, but not
        // "docs/ba.txt", where it is "b".
        bool skipped(const char* path) const {
            const std::string p = path ? path : "";
            for (const std::string& s : skip) {
                if (p == s) return true;
                // The strict size test keeps the index of the preceding character from going below
                // zero.
                if (p.size() > s.size() && p.compare(p.size() - s.size(), s.size(), s) == 0 &&
                    p[p.size() - s.size() - 1] == '/')
                    return true;
            }
            return false;
        }
        // Common path for the events that can be skipped. The line is recorded first, so a skipped
        // file still shows up in "Calls".
        void named(int slot, const char* event, const char* path, uint8_t* skipFlag) {
            add(n(slot) + " " + event + " " + (path ? path : ""));
            if (skipFlag && skipped(path)) *skipFlag = 1;
        }

        void PercentDone(int32_t percent, uint8_t* abort) override {
            add("1 PercentDone " + n(percent));
            // This state latches: with a threshold of 50, a report of 49 does nothing, 50 sets it,
            // and a later 10 is still answered with an abort until "Clear" is called.
            if (abortAtPercent > 0 && percent >= abortAtPercent) aborted = true;
            if (abort && aborted) *abort = 1;
        }
        void AbortCheck(uint8_t* abort) override {
            add("2 AbortCheck");
            // No percentage arrives here, so the answer rests on what an earlier PercentDone
            // latched.
            if (abort && aborted) *abort = 1;
        }
        void Event3(int64_t value) override { add("3 Event3 " + n(value)); }
        void BeginDownloadFile(const char* path, uint8_t* skipFlag) override {
            named(4, "BeginDownloadFile", path, skipFlag);
        }
        void EndDownloadFile(const char* path, int64_t numBytes) override {
            add(std::string("5 EndDownloadFile ") + (path ? path : "") + " " + n(numBytes));
        }
        void VerifyDownloadDir(const char* path, uint8_t* skipFlag) override {
            named(6, "VerifyDownloadDir", path, skipFlag);
        }
        void Event7(const char* path, uint8_t* skipFlag) override {
            named(7, "Event7", path, skipFlag);
        }
        void Event8(const char* text, int64_t value) override {
            // A null text leaves its place empty, so the line then has two spaces before the
            // value.
            add(std::string("8 Event8 ") + (text ? text : "") + " " + n(value));
        }
        void Event9(const char* path, uint8_t* skipFlag) override {
            named(9, "Event9", path, skipFlag);
        }
        void VerifyDeleteDir(const char* path, uint8_t* skipFlag) override {
            named(10, "VerifyDeleteDir", path, skipFlag);
        }
        void VerifyDeleteFile(const char* path, uint8_t* skipFlag) override {
            named(11, "VerifyDeleteFile", path, skipFlag);
        }
        void UploadRate(uint32_t soFar, uint32_t perSec) override {
            add("12 UploadRate " + n(soFar) + " " + n(perSec));
        }
        void DownloadRate(uint32_t soFar, uint32_t perSec) override {
            add("13 DownloadRate " + n(soFar) + " " + n(perSec));
        }
        void ProgressInfo(const char* name, const char* value) override {
            add(std::string("14 ProgressInfo ") + (name ? name : "") + " " + (value ? value : ""));
        }
    };
    Recorder m_recorder;
    bool m_nullPointer = false;
};

} // namespace

// As with the other two factories, the caller owns the one reference the object starts with and
// must release it, even after wrapping the object in a value, which adds its own.
IMoaMmXValue* newFtpProgressObject(Host& host) {
    return new FtpProgressObject(host);
}

IMoaMmXValue* newIidObject(Host& host) {
    return new IidObject(host);
}
IMoaMmXValue* newSystemTimeObject(Host& host) {
    return new SystemTimeObject(host);
}

} // namespace tessaro::host
