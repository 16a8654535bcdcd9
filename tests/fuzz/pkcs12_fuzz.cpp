// libFuzzer target for the PKCS#12 reader: password-encrypted data (the
// PKCS#12 password schemes with their key derivation) loaded with a fixed
// password. Build and run with tools/fuzz.sh pkcs12 [seconds].
//
// Any crash, leak, hang or undefined behaviour is a finding; each becomes a
// named fixture with a regression test.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "pki/Pkcs7.h"
#include "pki/pkcs7/Pkcs12Kdf.h"

#include <cstdint>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 18)) return 0;
    LogNull log;
    DataBuffer der;
    der.append(data, static_cast<uint32_t>(size));
    Pkcs7 p7;
    // Loading is the test; the result is not used.
    (void)p7.loadPkcs7Der(der, "s3cret", log, false);

    // The derivation itself over a salt and length taken from the input.
    XString pw;
    pw.setFromUtf8("s3cret");
    DataBuffer salt, out;
    salt.append(data, static_cast<uint32_t>(size > 40 ? 40 : size));
    // Unknown lengths and counts may be refused; only crashes matter.
    (void)pkcs12DeriveKey(pw, salt, data[0], data[0] & 7, (data[0] & 2) ? "sha1" : "md5",
                          static_cast<uint32_t>(size % 97), out);
    return 0;
}
