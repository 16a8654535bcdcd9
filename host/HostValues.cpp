/*
 * Implements script values as reference-counted heap cells, with the symbol table and the services
 * that work on them. A MoaValue is just the cell's address, so copying one does not change the
 * count; a holder must add a reference or take over an existing one. Cells are created through
 * ValueService, also for the object bridge and the list service, and its release frees them along
 * with what they hold. The service calls check kinds and pointers first and report failure by
 * error code.
 */
#include "host/HostValues.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tessaro::host {

using namespace moa;

// Gives a borrowed pointer: no reference is added, and a void value yields null.
HostValue* cellOf(const MoaValue& v) {
    return reinterpret_cast<HostValue*>(static_cast<uintptr_t>(v.bits));
}

// Takes over the reference the cell already has, so a cell fresh from newCell needs no further
// count.
MoaValue valueOf(HostValue* cell) {
    return MoaValue{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cell))};
}

ValueKind kindOf(const MoaValue& v) {
    HostValue* c = cellOf(v);
    return c ? c->kind : ValueKind::Void;
}

MoaSymbol SymbolTable::intern(const std::string& name) {
    std::string key = name;
    for (char& ch : key)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_ids.find(key);
    if (it != m_ids.end()) return it->second;
    // Pushing before taking the size makes ids start at 1, leaving 0 free as no symbol. If "Count"
    // is interned first it gets 1; "COUNT" then also returns 1, and name(1) gives "Count".
    m_names.push_back(name);
    auto id = static_cast<MoaSymbol>(m_names.size());
    m_ids.emplace(key, id);
    return id;
}

std::string SymbolTable::name(MoaSymbol sym) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (sym <= 0 || static_cast<size_t>(sym) > m_names.size()) return {};
    // The id is one above the index. A copy is returned because a later intern may move the
    // strings once the lock is gone.
    return m_names[static_cast<size_t>(sym) - 1];
}

HostValue* ValueService::newCell(ValueKind kind) {
    auto* c = new HostValue();
    c->kind = kind;
    // Balanced by the decrement in release, so cells must be freed there and not deleted directly.
    m_live.fetch_add(1);
    return c;
}

MoaValue ValueService::makeInteger(MoaLong n) {
    HostValue* c = newCell(ValueKind::Integer);
    c->integer = n;
    return valueOf(c);
}

MoaValue ValueService::makeString(std::string text) {
    HostValue* c = newCell(ValueKind::String);
    c->text = std::move(text);
    return valueOf(c);
}

MoaValue ValueService::makeObject(IMoaMmXValue* obj) {
    HostValue* c = newCell(ValueKind::Object);
    c->object = obj;
    // The cell holds its own reference, given back when the cell is freed; the caller's reference
    // is untouched.
    if (obj) obj->AddRef();
    return valueOf(c);
}

MoaValue ValueService::makeList() {
    return valueOf(newCell(ValueKind::List));
}

void ValueService::addRef(const MoaValue& v) {
    if (HostValue* c = cellOf(v)) c->refs.fetch_add(1);
}

void ValueService::release(MoaValue& v) {
    HostValue* c = cellOf(v);
    // The caller's handle becomes void even when other holders keep the cell alive, so releasing
    // the same variable twice does no harm.
    v.bits = 0;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (c == nullptr || c->refs.fetch_sub(1) != 1) return;
    // A list owns one reference per item. Nested lists are freed by recursion, while an item held
    // elsewhere just loses this one.
    for (MoaValue& item : c->items)
        release(item);
    if (c->object) c->object->Release();
    delete c;
    m_live.fetch_sub(1);
}

MoaError ValueService::StringToSymbol(const char* name, MoaSymbol* out) {
    if (name == nullptr || out == nullptr) return kMoaErrNotSupported;
    *out = m_symbols.intern(name);
    return kMoaOk;
}

MoaError ValueService::SymbolToString(MoaSymbol sym, char* out, int32_t size) {
    if (out == nullptr || size <= 0) return kMoaErrNotSupported;
    std::string n = m_symbols.name(sym);
    // Text that does not fit is cut and still terminated: "DayOfWeek" with size 4 gives "Day". An
    // unknown symbol gives empty text and success.
    std::snprintf(out, static_cast<size_t>(size), "%s", n.c_str());
    return kMoaOk;
}

MoaError ValueService::ValueType(const MoaValue* v, int32_t* type) {
    // A null pointer reports 0, the same code as a void value.
    if (type) *type = v ? static_cast<int32_t>(kindOf(*v)) : 0;
    return kMoaOk;
}

MoaError ValueService::ValueAddRef(MoaValue* v) {
    if (v) addRef(*v);
    return kMoaOk;
}

MoaError ValueService::ValueRelease(MoaValue* v) {
    if (v) release(*v);
    return kMoaOk;
}

MoaError ValueService::ValueToInteger(const MoaValue* v, MoaLong* out) {
    if (v == nullptr || out == nullptr) return kMoaErrNotSupported;
    HostValue* c = cellOf(*v);
    *out = (c && c->kind == ValueKind::Integer) ? c->integer : 0;
    // Nothing is converted: the string "12" gives 0 in *out together with an error.
    return (c && c->kind == ValueKind::Integer) ? kMoaOk : kMoaErrNotSupported;
}

MoaError ValueService::StringValueToSymbol(const MoaValue* v, MoaSymbol* out) {
    if (v == nullptr || out == nullptr || kindOf(*v) != ValueKind::String)
        return kMoaErrNotSupported;
    *out = m_symbols.intern(cellOf(*v)->text);
    return kMoaOk;
}

MoaError ValueService::SymbolToValue(MoaSymbol sym, MoaValue* out) {
    if (out == nullptr) return kMoaErrNotSupported;
    HostValue* c = newCell(ValueKind::Symbol);
    c->symbol = sym;
    *out = valueOf(c);
    return kMoaOk;
}

MoaError ValueService::StringLength(const MoaValue* v, int32_t* out) {
    if (v == nullptr || out == nullptr || kindOf(*v) != ValueKind::String)
        return kMoaErrNotSupported;
    *out = static_cast<int32_t>(cellOf(*v)->text.size());
    return kMoaOk;
}

MoaError ValueService::ValueToSymbol(const MoaValue* v, MoaSymbol* out) {
    if (v == nullptr || out == nullptr || kindOf(*v) != ValueKind::Symbol)
        return kMoaErrNotSupported;
    *out = cellOf(*v)->symbol;
    return kMoaOk;
}

MoaError ValueService::LockString(const MoaValue* v, const char** out) {
    if (v == nullptr || out == nullptr || kindOf(*v) != ValueKind::String)
        return kMoaErrNotSupported;
    *out = cellOf(*v)->text.c_str();
    return kMoaOk;
}

MoaError ValueService::UnlockString(const MoaValue*) {
    return kMoaOk;
}

MoaError ValueService::IntegerToValue(MoaLong n, MoaValue* out) {
    if (out == nullptr) return kMoaErrNotSupported;
    *out = makeInteger(n);
    return kMoaOk;
}

MoaError ValueService::StringToValue(const char* text, MoaValue* out) {
    if (out == nullptr) return kMoaErrNotSupported;
    // One copy of the text, moved into the value.
    *out = makeString(std::string(text ? text : ""));
    return kMoaOk;
}

MoaError ObjectBridge::ValueToObject(const MoaValue* v, IMoaMmXValue** out) {
    if (out == nullptr) return kMoaErrNotSupported;
    *out = nullptr;
    if (v == nullptr || kindOf(*v) != ValueKind::Object) return kMoaErrNotSupported;
    IMoaMmXValue* obj = cellOf(*v)->object;
    // The caller gets its own reference and must release it. An object cell with no object inside
    // succeeds with null.
    if (obj) obj->AddRef();
    *out = obj;
    return kMoaOk;
}

MoaError ObjectBridge::ObjectToValue(IMoaMmXValue* obj, MoaValue* out) {
    if (out == nullptr || obj == nullptr) return kMoaErrNotSupported;
    *out = m_values.makeObject(obj);
    return kMoaOk;
}

MoaError ObjectBridge::HoldsObject(const MoaValue* v) {
    // The result is a yes or no, 1 or 0, carried in the error type; it is not a status code.
    return v != nullptr && kindOf(*v) == ValueKind::Object ? 1 : 0;
}

MoaError ListService::NewList(MoaValue* out) {
    if (out == nullptr) return kMoaErrNotSupported;
    *out = m_values.makeList();
    return kMoaOk;
}

MoaError ListService::Append(MoaValue* list, const MoaValue* value) {
    if (list == nullptr || value == nullptr || kindOf(*list) != ValueKind::List)
        return kMoaErrNotSupported;
    // The list shares the cell instead of copying it: a count of 1 becomes 2, and the caller still
    // has to release its own reference.
    m_values.addRef(*value);
    cellOf(*list)->items.push_back(*value);
    return kMoaOk;
}

} // namespace tessaro::host
