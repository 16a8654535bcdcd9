#pragma once

// A test suite that shares one openssl-made test PKI (see OpensslServer.h)
// and trusts its CA through the local certificate store.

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
    static inline tessaro::testpeer::TestPki* pki = nullptr;
    static inline bool ok = false;
};

} // namespace tls_test
