/*
 * Forwards every host operation through the one template withService, which turns a service id and
 * a lambda into a complete borrow: query, call, release. The id and the template argument must
 * name the same interface, because the pointer arrives as void* and is cast without a check. The
 * one-line methods differ only in that pair and in the operation they call, and they pass the
 * host's own result code back. Three methods depart from this: holdsObject reshapes the answer,
 * createInstance needs only the callback, and symbol drops the error code.
 */
#include "glue/MoaUtils.h"

namespace tessaro {

using namespace moa;

MoaUtils::MoaUtils(IMoaCallback* callback, IMoaCalloc* calloc)
    : m_callback(callback), m_calloc(calloc) {
    // Either pointer may be null. Without a callback the operations answer kMoaErrNoInterface, and
    // the destructor repeats these null tests so that the references stay balanced.
    if (m_callback) m_callback->AddRef();
    if (m_calloc) m_calloc->AddRef();
}

MoaUtils::~MoaUtils() {
    if (m_calloc) m_calloc->Release();
    if (m_callback) m_callback->Release();
}

template <class Service, class Op> MoaError MoaUtils::withService(const MoaId& iid, Op op) {
    if (m_callback == nullptr) return kMoaErrNoInterface;
    void* raw = nullptr;
    // A query that reports success but yields a null pointer counts as a missing service too, so
    // op runs only with a usable pointer.
    if (m_callback->QueryInterface(&iid, &raw) != kMoaOk || raw == nullptr)
        return kMoaErrNoInterface;
    auto* service = static_cast<Service*>(raw);
    MoaError err = op(service);
    service->Release();
    return err;
}

MoaError MoaUtils::valueToObject(const MoaValue* v, IMoaMmXValue** out) {
    return withService<IMoaObjectBridge>(
        IID_IMoaObjectBridge, [&](IMoaObjectBridge* s) { return s->ValueToObject(v, out); });
}

MoaError MoaUtils::objectToValue(IMoaMmXValue* obj, MoaValue* out) {
    return withService<IMoaObjectBridge>(
        IID_IMoaObjectBridge, [&](IMoaObjectBridge* s) { return s->ObjectToValue(obj, out); });
}

MoaError MoaUtils::holdsObject(const MoaValue* v) {
    // HoldsObject returns a truth value in the type of an error code. It is therefore carried out
    // through held while the lambda reports kMoaOk; returned directly, a 1 for "yes" would look
    // like a failure. A missing service reads as 0, "no object".
    MoaError held = 0;
    MoaError err = withService<IMoaObjectBridge>(IID_IMoaObjectBridge, [&](IMoaObjectBridge* s) {
        held = s->HoldsObject(v);
        return kMoaOk;
    });
    return err == kMoaOk ? held : 0;
}

MoaError MoaUtils::nameToSymbol(const char* name, MoaSymbol* out) {
    return withService<IMoaValueService>(
        IID_IMoaValueService, [&](IMoaValueService* s) { return s->StringToSymbol(name, out); });
}

MoaError MoaUtils::valueType(const MoaValue* v, int32_t* type) {
    return withService<IMoaValueService>(
        IID_IMoaValueService, [&](IMoaValueService* s) { return s->ValueType(v, type); });
}

MoaError MoaUtils::addRef(MoaValue* v) {
    return withService<IMoaValueService>(IID_IMoaValueService,
                                         [&](IMoaValueService* s) { return s->ValueAddRef(v); });
}

MoaError MoaUtils::release(MoaValue* v) {
    return withService<IMoaValueService>(IID_IMoaValueService,
                                         [&](IMoaValueService* s) { return s->ValueRelease(v); });
}

MoaError MoaUtils::valueToInteger(const MoaValue* v, MoaLong* out) {
    return withService<IMoaValueService>(
        IID_IMoaValueService, [&](IMoaValueService* s) { return s->ValueToInteger(v, out); });
}

MoaError MoaUtils::stringValueToSymbol(const MoaValue* v, MoaSymbol* out) {
    return withService<IMoaValueService>(
        IID_IMoaValueService, [&](IMoaValueService* s) { return s->StringValueToSymbol(v, out); });
}

MoaError MoaUtils::stringLength(const MoaValue* v, int32_t* out) {
    return withService<IMoaValueService>(
        IID_IMoaValueService, [&](IMoaValueService* s) { return s->StringLength(v, out); });
}

MoaError MoaUtils::lockString(const MoaValue* v, const char** out) {
    // The service reference is gone again when this returns, so the lock has to outlast it;
    // unlockString asks for the service anew.
    return withService<IMoaValueService>(
        IID_IMoaValueService, [&](IMoaValueService* s) { return s->LockString(v, out); });
}

MoaError MoaUtils::unlockString(const MoaValue* v) {
    return withService<IMoaValueService>(IID_IMoaValueService,
                                         [&](IMoaValueService* s) { return s->UnlockString(v); });
}

MoaError MoaUtils::integerToValue(MoaLong n, MoaValue* out) {
    return withService<IMoaValueService>(
        IID_IMoaValueService, [&](IMoaValueService* s) { return s->IntegerToValue(n, out); });
}

MoaError MoaUtils::stringToValue(const char* text, MoaValue* out) {
    return withService<IMoaValueService>(
        IID_IMoaValueService, [&](IMoaValueService* s) { return s->StringToValue(text, out); });
}

MoaError MoaUtils::newList(MoaValue* out) {
    return withService<IMoaListService>(IID_IMoaListService,
                                        [&](IMoaListService* s) { return s->NewList(out); });
}

MoaError MoaUtils::append(MoaValue* list, const MoaValue* value) {
    return withService<IMoaListService>(IID_IMoaListService,
                                        [&](IMoaListService* s) { return s->Append(list, value); });
}

MoaError MoaUtils::createInstance(const MoaId& classId, const MoaId& iid, void** out) {
    if (m_callback == nullptr) return kMoaErrNoInterface;
    return m_callback->CreateInstance(&classId, &iid, out);
}

MoaSymbol MoaUtils::symbol(const char* name) {
    // The error code is dropped. Starting from 0 gives callers a defined symbol even when the
    // service is missing and nothing was written.
    MoaSymbol sym = 0;
    nameToSymbol(name, &sym);
    return sym;
}

} // namespace tessaro
