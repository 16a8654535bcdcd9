#include "mail/ClsEmail.h"

namespace tessaro {

ClsEmail::ClsEmail() = default;
ClsEmail::~ClsEmail() = default;

} // namespace tessaro
