#pragma once

#include "glue/Moa.h"

namespace tessaro {

// The host services as one script instance reaches them: every operation asks
// the instance's host callback for the service by id, calls one operation of
// it and releases the service again. Nothing is cached. When the host does
// not offer the service the operation answers kMoaErrNoInterface and leaves
// its outputs untouched.
class MoaUtils {
public:
    // Holds one reference to each of the two host interfaces.
    MoaUtils(moa::IMoaCallback* callback, moa::IMoaCalloc* calloc);
    // Releases the allocator, then the callback.
    ~MoaUtils();

    MoaUtils(const MoaUtils&) = delete;
    MoaUtils& operator=(const MoaUtils&) = delete;

    moa::IMoaCallback* callback() const { return m_callback; }
    moa::IMoaCalloc* calloc() const { return m_calloc; }

    // Object/value bridge.
    moa::MoaError valueToObject(const moa::MoaValue* v, moa::IMoaMmXValue** out);
    moa::MoaError objectToValue(moa::IMoaMmXValue* obj, moa::MoaValue* out);
    // Nonzero if v carries a plug-in object.
    moa::MoaError holdsObject(const moa::MoaValue* v);

    // Value service.
    moa::MoaError nameToSymbol(const char* name, moa::MoaSymbol* out);
    moa::MoaError valueType(const moa::MoaValue* v, int32_t* type);
    moa::MoaError addRef(moa::MoaValue* v);
    moa::MoaError release(moa::MoaValue* v);
    moa::MoaError valueToInteger(const moa::MoaValue* v, moa::MoaLong* out);
    moa::MoaError stringValueToSymbol(const moa::MoaValue* v, moa::MoaSymbol* out);
    moa::MoaError stringLength(const moa::MoaValue* v, int32_t* out);
    moa::MoaError lockString(const moa::MoaValue* v, const char** out);
    moa::MoaError unlockString(const moa::MoaValue* v);
    moa::MoaError integerToValue(moa::MoaLong n, moa::MoaValue* out);
    moa::MoaError stringToValue(const char* text, moa::MoaValue* out);

    // List service.
    moa::MoaError newList(moa::MoaValue* out);
    moa::MoaError append(moa::MoaValue* list, const moa::MoaValue* value);

    // Host callback: an instance of a class by its id.
    moa::MoaError createInstance(const moa::MoaId& classId, const moa::MoaId& iid, void** out);

    // The symbol of a name (0 when the host gives none).
    moa::MoaSymbol symbol(const char* name);

private:
    template <class Service, class Op> moa::MoaError withService(const moa::MoaId& iid, Op op);

    moa::IMoaCallback* m_callback;
    moa::IMoaCalloc* m_calloc;
};

} // namespace tessaro
