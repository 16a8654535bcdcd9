#include "mail/ClsEmailBundle.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "mail/ClsEmail.h"

#include <new>

namespace tessaro {

ClsEmailContainer::ClsEmailContainer() = default;
ClsEmailContainer::~ClsEmailContainer() = default;

void ClsEmailContainer::setEmail(ClsEmail* email) {
    if (email == m_full.get()) return;
    m_mime.reset();
    m_headerOnly.reset();
    m_full.reset(email);
}

ClsEmailBundle::ClsEmailBundle() {
    m_entries.setOwnsItems(true);
}

ClsEmailBundle::~ClsEmailBundle() {
    CritSecExitor lock(*this);
    m_entries.removeAllObjects();
}

bool ClsEmailBundle::appendEmail(ClsEmail* email, LogBase& log) {
    if (email == nullptr) return false;
    auto* c = new (std::nothrow) ClsEmailContainer();
    if (c == nullptr) {
        log.LogError("Out of memory..");
        return false;
    }
    c->setEmail(email);
    m_entries.appendPtr(c);
    return true;
}

ClsEmail* ClsEmailBundle::emailAt(int32_t index) const {
    auto* c = static_cast<ClsEmailContainer*>(m_entries.elementAt(index));
    return c ? c->fullEmail() : nullptr;
}

} // namespace tessaro
