#pragma once

// A test suite that shares one openssl-made test PKI (see OpensslServer.h)
// and trusts its CA through the local certificate store.

#include "core/containers/ExtPtrArray.h"
#include "pki/SystemCerts.h"
#include "platform/certstore.h"
#include "tests/peers/OpensslServer.h"

#include <gtest/gtest.h>

namespace tls_test {

class PkiSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new tessaro::testpeer::TestPki();
        ok = pki->make();
        tessaro::platform::setCertStoreRoot(pki->dir + "/store");
        tessaro::platform::setSystemCaBundle("");
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    // The PKI's client certificate with its key, as the one item of `certs`.
    static void loadClientCert(tessaro::ExtPtrArray& certs) {
        certs.setOwnsItems(true);
        auto* x = new tessaro::XCert();
        x->m_certDer.loadFile((pki->dir + "/client.der").c_str(), nullptr);
        x->m_privateKeyDer.loadFile((pki->dir + "/client.key.der").c_str(), nullptr);
        certs.appendPtr(x);
    }
    static inline tessaro::testpeer::TestPki* pki = nullptr;
    static inline bool ok = false;
};

} // namespace tls_test
