#pragma once

#include "tests/support/OsTestHelpers.h"

#include <string>

namespace tessaro::testhelp {

// Makes in dir, with openssl: a root (root.pem, root.key, named rootName)
// and leaves fit for e-mail signed by it for alice, bob and dave, each
// <name>@example.com (<name>.pem, <name>.key). openssl's complaints go to
// dir/openssl.log.
inline void makeMailCertificates(const std::string& dir, const std::string& rootName) {
    const auto sh = [&dir](const std::string& cmd) {
        (void)runCommand("cd '" + dir + "' && " + cmd + " 2>>'" + dir + "/openssl.log'");
    };
    sh("printf '[leaf]\\nbasicConstraints=CA:FALSE\\nsubjectKeyIdentifier=hash\\n"
       "authorityKeyIdentifier=keyid\\nextendedKeyUsage=emailProtection\\n"
       "keyUsage=digitalSignature,keyEncipherment\\n' > ext.cnf");
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=" + rootName +
       "' -days 30 -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=keyCertSign' "
       "-out root.pem");
    int serial = 2;
    for (const char* n : {"alice", "bob", "dave"}) {
        const std::string s = n;
        sh("openssl req -newkey rsa:2048 -nodes -keyout " + s + ".key -subj '/CN=" + s +
           "/emailAddress=" + s + "@example.com' -out " + s + ".csr");
        sh("openssl x509 -req -in " + s + ".csr -CA root.pem -CAkey root.key -set_serial " +
           std::to_string(serial++) + " -days 30 -extfile ext.cnf -extensions leaf -out " + s +
           ".pem");
    }
}

} // namespace tessaro::testhelp
