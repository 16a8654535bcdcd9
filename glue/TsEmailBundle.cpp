/*
 * Holds one library bundle from construction on, so impl() can dereference it unchecked.
 */
#include "glue/TsEmailBundle.h"

#include "mail/ClsEmailBundle.h"

namespace tessaro {

TsEmailBundle::TsEmailBundle() : m_impl(std::make_unique<ClsEmailBundle>()) {}

TsEmailBundle::~TsEmailBundle() = default;

void TsEmailBundle::takeImpl(ClsEmailBundle* impl) {
    // reset deletes the previous bundle, so references taken from impl() end here.
    if (impl != nullptr) m_impl.reset(impl);
}

ClsBase* TsEmailBundle::logOwner() {
    return m_impl.get();
}

} // namespace tessaro
