#pragma once

// The name constraints a CA sets for the certificates below it: permitted
// and excluded subtrees of DNS names, IP addresses, e-mail addresses and
// directory names.

#include <string>

namespace tessaro {

class CertProfile;

// Whether the CA's constraints can be applied: false when they are marked
// critical and hold a form not checked here (otherName, URI, ...), or when
// a subtree gives a minimum or maximum. `why` says which.
bool nameConstraintsCheckable(const CertProfile& ca, bool critical, std::string& why);

// Whether every name of `cert` lies within the CA's constraints: its subject
// (as a directory name, its emailAddress values as e-mail addresses), its
// alternative names and, for a TLS server's certificate without a DNS
// name, a common name that is a host name (for others one with a dot).
// `why` names the first name outside.
bool namesWithinConstraints(const CertProfile& ca, const CertProfile& cert, bool endEntity,
                            bool tlsServer, std::string& why);

} // namespace tessaro
