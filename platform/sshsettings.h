#pragma once

#include <string>

// Where the SSH client keeps the host keys it has seen, and what it does on
// first contact with a host. Each is one process-wide setting: by default the
// file named by TS_SSH_KNOWN_HOSTS, else "known_hosts" beside the certificate
// store root, and the policy named by TS_SSH_HOSTKEY_POLICY ("strict" refuses
// unknown hosts; anything else records their key, "accept-new").
namespace tessaro::platform {

std::string sshKnownHostsPath();
void setSshKnownHostsPath(const std::string& path);

// True when a host not on record is refused.
bool sshStrictHostKeys();
void setSshStrictHostKeys(bool strict);
// Back to the environment's values.
void resetSshSettings();

} // namespace tessaro::platform
