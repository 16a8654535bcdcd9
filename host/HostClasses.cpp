#include "host/HostClasses.h"

#include "host/Host.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tessaro::host {

using namespace moa;

namespace {

class HostObject : public IMoaMmXValue {
public:
    explicit HostObject(Host& host, const char* className) : m_host(host), m_className(className) {
        m_host.liveHostObjectsAdd(1);
    }
    virtual ~HostObject() { m_host.liveHostObjectsAdd(-1); }

    MoaError QueryInterface(const MoaId* iid, void** out) override {
        if (out == nullptr) return kMoaErrNoInterface;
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
        if (name == m_host.symbol("DirectorCode")) {
            *out = m_host.values().makeString(m_directorCode);
            return kMoaOk;
        }
        if (name == m_host.symbol("Pointer")) {
            *out = m_host.values().makeInteger(reinterpret_cast<intptr_t>(data()));
            return kMoaOk;
        }
        return getOwn(name, out);
    }
    MoaError SetProperty(MoaSymbol name, int32_t, MoaValue*, MoaValue* value) override {
        if (name == m_host.symbol("DirectorCode")) {
            HostValue* c = value ? cellOf(*value) : nullptr;
            m_directorCode = (c && c->kind == ValueKind::String) ? c->text : "";
            return kMoaOk;
        }
        return setOwn(name, value);
    }
    MoaError GetPropertyAlt(void* h, MoaSymbol n, int32_t c, MoaValue* i, MoaValue* o) override {
        return GetProperty(h, n, c, i, o);
    }
    MoaError Reserved10(void*, void*) override { return kMoaErrNotSupported; }
    MoaError Delete(MoaValue*) override { return kMoaErrNoMethod; }
    MoaError Reserved12(void*) override { return kMoaErrNotSupported; }
    MoaError Append(MoaValue*) override { return kMoaErrNoMethod; }
    MoaError CallMethod(MoaCallInfo*) override { return kMoaErrNoMethod; }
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
    virtual void* data() = 0;
    virtual std::string text() = 0;
    virtual MoaError getOwn(MoaSymbol, MoaValue*) { return kMoaErrNoProperty; }
    virtual MoaError setOwn(MoaSymbol, MoaValue*) { return kMoaErrNoProperty; }

    Host& m_host;

private:
    const char* m_className;
    std::string m_directorCode;
    std::atomic<int32_t> m_refs{1};
};

class IidObject final : public HostObject {
public:
    explicit IidObject(Host& host) : HostObject(host, "IID") { std::memset(&m_id, 0, sizeof m_id); }

    MoaError SetNativeObject(void* native) override {
        if (native) std::memcpy(&m_id, native, sizeof m_id);
        return kMoaOk;
    }

protected:
    void* data() override { return &m_id; }
    std::string text() override {
        char buf[64];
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
    MoaError setOwn(MoaSymbol name, MoaValue* value) override {
        const int i = fieldOf(name);
        if (i < 0) return kMoaErrNoProperty;
        HostValue* c = value ? cellOf(*value) : nullptr;
        if (c == nullptr || c->kind != ValueKind::Integer) return kMoaErrNotSupported;
        m_fields[i] = static_cast<uint16_t>(c->integer);
        return kMoaOk;
    }

private:
    int fieldOf(MoaSymbol name) {
        static const char* const kNames[8] = {"Year", "Month",  "DayOfWeek", "Day",
                                              "Hour", "Minute", "Second",    "Milliseconds"};
        for (int i = 0; i < 8; ++i)
            if (name == m_host.symbol(kNames[i])) return i;
        return -1;
    }

    uint16_t m_fields[8];
};

} // namespace

IMoaMmXValue* newIidObject(Host& host) {
    return new IidObject(host);
}
IMoaMmXValue* newSystemTimeObject(Host& host) {
    return new SystemTimeObject(host);
}

} // namespace tessaro::host
