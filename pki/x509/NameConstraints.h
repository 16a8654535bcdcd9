#pragma once

// The name constraints a CA sets for the certificates below it: permitted
// and excluded subtrees of DNS names, IP addresses, e-mail addresses and
// directory names.

#include <string>

namespace tessaro {

class CertProfile;

// Whether the CA's constraints can be applied: false when they are marked
// critical and hold a form not checked here (otherName, URI, ...), when a
// subtree gives a minimum or maximum, or when a base does not decode as its
// form (an iPAddress base that is not an address and contiguous mask of 8
// or 32 bytes; a dNSName base that is not a domain, with a leading dot for
// "below it"; an rfc822Name base that is not a mailbox, "@host", a host or
// ".domain"; a directoryName base that does not decode). `why` says which.
bool nameConstraintsCheckable(const CertProfile& ca, bool critical, std::string& why);

// Whether every name of `cert` lies within the CA's constraints: its subject
// (as a directory name, its emailAddress values as e-mail addresses), its
// alternative names and, for a TLS server's certificate without a DNS
// name, a common name that is a host name (for others one with a dot),
// wildcards included. A wildcard name lies within a permitted subtree only
// when every name it stands for does, and is excluded when any of them
// would be. Directory names compare in the form of DirectoryNameMatch.h.
// `why` names the first name outside.
bool namesWithinConstraints(const CertProfile& ca, const CertProfile& cert, bool endEntity,
                            bool tlsServer, std::string& why);

} // namespace tessaro
