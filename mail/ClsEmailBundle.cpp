#include "mail/ClsEmailBundle.h"

namespace tessaro {

ClsEmailBundle::ClsEmailBundle() = default;
ClsEmailBundle::~ClsEmailBundle() = default;

} // namespace tessaro
