#pragma once

#include "glue/Moa.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaro::host {

// Kinds of script values in the stand-in host. Integer and string carry the
// codes the plug-ins test for.
enum class ValueKind : int32_t {
    Void = 0,
    Integer = moa::kMoaTypeInteger,
    Symbol = 2,
    String = moa::kMoaTypeString,
    List = 4,
    Object = 5,
};

// A script value: a reference-counted cell whose address the 8 bytes of a
// MoaValue carry (0 is void).
struct HostValue {
    std::atomic<int32_t> refs{1};
    ValueKind kind = ValueKind::Void;
    moa::MoaLong integer = 0;
    moa::MoaSymbol symbol = 0;
    std::string text;
    std::vector<moa::MoaValue> items;
    moa::IMoaMmXValue* object = nullptr;
    // A plug-in's member list (what "Interface" answers), printed as lines
    // under headings; every other text is printed as it is.
    bool memberList = false;
};

HostValue* cellOf(const moa::MoaValue& v);
moa::MoaValue valueOf(HostValue* cell);
ValueKind kindOf(const moa::MoaValue& v);

// Symbols: names compared without regard to ASCII case.
class SymbolTable {
public:
    moa::MoaSymbol intern(const std::string& name);
    // The name as first interned; empty for an unknown symbol.
    std::string name(moa::MoaSymbol sym) const;

private:
    mutable std::mutex m_lock;
    std::unordered_map<std::string, moa::MoaSymbol> m_ids;
    std::vector<std::string> m_names;
};

// A host service object: counts references but lives as long as the host.
template <class Interface> class HostService : public Interface {
public:
    moa::MoaError QueryInterface(const moa::MoaId*, void** out) override {
        if (out) *out = nullptr;
        return moa::kMoaErrNoInterface;
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++m_refs); }
    uint32_t Release() override { return static_cast<uint32_t>(--m_refs); }
    // References handed out and not yet given back.
    int32_t outstanding() const { return m_refs.load(); }

private:
    std::atomic<int32_t> m_refs{0};
};

class ValueService final : public HostService<moa::IMoaValueService> {
public:
    explicit ValueService(SymbolTable& symbols) : m_symbols(symbols) {}

    moa::MoaError StringToSymbol(const char* name, moa::MoaSymbol* out) override;
    moa::MoaError SymbolToString(moa::MoaSymbol sym, char* out, int32_t size) override;
    moa::MoaError ValueType(const moa::MoaValue* v, int32_t* type) override;
    moa::MoaError ValueAddRef(moa::MoaValue* v) override;
    moa::MoaError ValueRelease(moa::MoaValue* v) override;
    moa::MoaError ValueToInteger(const moa::MoaValue* v, moa::MoaLong* out) override;
    moa::MoaError StringValueToSymbol(const moa::MoaValue* v, moa::MoaSymbol* out) override;
    moa::MoaError SymbolToValue(moa::MoaSymbol sym, moa::MoaValue* out) override;
    moa::MoaError StringLength(const moa::MoaValue* v, int32_t* out) override;
    moa::MoaError ValueToSymbol(const moa::MoaValue* v, moa::MoaSymbol* out) override;
    moa::MoaError LockString(const moa::MoaValue* v, const char** out) override;
    moa::MoaError UnlockString(const moa::MoaValue* v) override;
    moa::MoaError Reserved15() override { return moa::kMoaErrNotSupported; }
    moa::MoaError Reserved16() override { return moa::kMoaErrNotSupported; }
    moa::MoaError IntegerToValue(moa::MoaLong n, moa::MoaValue* out) override;
    moa::MoaError Reserved18() override { return moa::kMoaErrNotSupported; }
    moa::MoaError Reserved19() override { return moa::kMoaErrNotSupported; }
    moa::MoaError StringToValue(const char* text, moa::MoaValue* out) override;

    // Host-side helpers over the same cells.
    moa::MoaValue makeInteger(moa::MoaLong n);
    moa::MoaValue makeString(std::string text);
    moa::MoaValue makeObject(moa::IMoaMmXValue* obj);
    moa::MoaValue makeList();
    void addRef(const moa::MoaValue& v);
    void release(moa::MoaValue& v);
    // Values made and not yet freed.
    int64_t liveValues() const { return m_live.load(); }

private:
    HostValue* newCell(ValueKind kind);
    SymbolTable& m_symbols;
    std::atomic<int64_t> m_live{0};
};

class ObjectBridge final : public HostService<moa::IMoaObjectBridge> {
public:
    explicit ObjectBridge(ValueService& values) : m_values(values) {}
    moa::MoaError ValueToObject(const moa::MoaValue* v, moa::IMoaMmXValue** out) override;
    moa::MoaError ObjectToValue(moa::IMoaMmXValue* obj, moa::MoaValue* out) override;
    moa::MoaError HoldsObject(const moa::MoaValue* v) override;

private:
    ValueService& m_values;
};

class ListService final : public HostService<moa::IMoaListService> {
public:
    explicit ListService(ValueService& values) : m_values(values) {}
    moa::MoaError NewList(moa::MoaValue* out) override;
    moa::MoaError Append(moa::MoaValue* list, const moa::MoaValue* value) override;

private:
    ValueService& m_values;
};

} // namespace tessaro::host
