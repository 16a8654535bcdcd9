#include "ssh/SshChannel.h"

namespace tessaro {

SshChannel::~SshChannel() = default;

} // namespace tessaro
