/*
 * Forwards to an owned library string array: pop writes through xstr(), which drops the target's
 * well-formed mark, and takeImpl deletes the old array for the new.
 */
#include "glue/TsStringArray.h"

#include "core/containers/ClsStringArray.h"
#include "core/text/XString.h"

namespace tessaro {

TsStringArray::TsStringArray() : m_array(std::make_unique<ClsStringArray>()) {}

TsStringArray::~TsStringArray() = default;

int32_t TsStringArray::count() const {
    return m_array->getCount();
}

bool TsStringArray::pop(TsString& out) {
    return m_array->popInto(out.xstr());
}

void TsStringArray::takeImpl(ClsStringArray* impl) {
    if (impl != nullptr) m_array.reset(impl);
}

} // namespace tessaro
