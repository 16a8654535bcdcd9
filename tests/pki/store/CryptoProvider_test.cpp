// Provider names, provider acquisition over the file stores, and private-key
// blobs rewritten as PKCS#1 DER.

#include "../PkiTestSupport.h"
#include "core/log/Logger.h"
#include "pki/store/CryptoProvider.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::pkitest;

// Pins three separate parts of the provider layer: how a name maps to a provider type, how a
// provider is acquired when a key file's path serves as its container name, and how an RSA
// private-key blob becomes PKCS#1 DER. The expected DER comes from openssl, so the conversion is
// compared with an independent encoder rather than with itself. Failures that callers must handle
// are covered too: a container that does not exist and a blob that is cut short.
TEST(CryptoProvider, TypesByName) {
    // The rows pin both the matching and its fallback. "Some AeS Thing" gives 24, so a part of the
    // name is enough there and case is ignored. The Exchange name gives 5 only in its exact
    // spelling; in lower case it falls through to 1, the type also given for null and unknown
    // names.
    const struct {
        const char* name;
        int32_t type;
    } cases[] = {{nullptr, 1},
                 {"microsoft enhanced rsa and aes cryptographic provider", 24},
                 {"Microsoft RSA SChannel Cryptographic Provider", 12},
                 {"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", 13},
                 {"Microsoft Exchange Cryptographic Provider v1.0", 5},
                 {"microsoft exchange cryptographic provider v1.0", 1},
                 {"Some AeS Thing", 24},
                 {"my Fortezza card", 4},
                 {"other schannel", 12},
                 {"Unknown Provider", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(providerTypeForName(c.name), c.type) << (c.name ? c.name : "null");
}

TEST(CryptoProvider, AcquireOverKeyFiles) {
    Logger log;
    const std::string key = OpensslMaterial::get().rsaKey(1024) + ".pem";
    // The blanks around the name are deliberate: the provider must still resolve, here to type 1.
    auto sp =
        AcquireCSP("  Microsoft Strong Cryptographic Provider ", key.c_str(), false, false, log);
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->m_providerType, 1);
    EXPECT_STREQ(sp->m_containerName.getString(), key.c_str());
    // A verify context opens no container, even when one is named.
    auto verify = AcquireCSP(nullptr, "/no/such/key", true, false, log);
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->m_containerName.getSize(), 0);
    // Unlike the verify context above, this call needs the container. The logged retry shows that
    // a second attempt was made before it gave up.
    EXPECT_FALSE(acquireCspEitherKeyset(nullptr, "/no/such/key", false, log));
    EXPECT_NE(logText(log).find("Retry with new keyset..."), std::string::npos);
}

TEST(CryptoProvider, PrivateKeyBlobBecomesOpensslsDer) {
    for (int e : {65537, 3}) {
        const std::string base = OpensslMaterial::get().rsaKey(1024, e);
        // python writes the blob from the key's numbers as openssl prints them.
        const std::string blobHex = testhelp::runPython(
            "import re, subprocess\n"
            "t = subprocess.run(['openssl', 'rsa', '-in', '" +
            base +
            ".pem', '-noout', '-text'],"
            " capture_output=True, text=True).stdout\n"
            "def num(name):\n"
            "    m = re.search(name + r':\\s*((?:[0-9a-f]{2}:?\\s*)+)', t)\n"
            "    return int(re.sub(r'[^0-9a-f]', '', m.group(1)), 16)\n"
            "n, d = num('modulus'), num('privateExponent')\n"
            "p, q = num('prime1'), num('prime2')\n"
            "e1, e2, c = num('exponent1'), num('exponent2'), num('coefficient')\n"
            "e = int(re.search(r'publicExponent: (\\d+)', t).group(1))\n"
            "le = lambda v, k: v.to_bytes(k, 'little')\n"
            "blob = bytes([7, 2, 0, 0, 0, 0xa4, 0, 0]) + b'RSA2' + le(1024, 4) + le(e, 4)\n"
            "blob += le(n, 128) + le(p, 64) + le(q, 64) + le(e1, 64) + le(e2, 64) + le(c, 64)"
            " + le(d, 128)\n"
            "print(blob.hex())\n");
        // Python's print ends its output with a newline, which is cut off before the hex is
        // decoded.
        const std::string blob = bytesFromHex(blobHex.substr(0, blobHex.size() - 1));
        // 20 bytes of header (8 + 4 for the magic + 4 for the bit length + 4 for the exponent),
        // 128 each for modulus and private exponent, and 64 for each of the five half-size
        // numbers: 596 in all. A different size means that the script misread openssl's text, not
        // that the conversion is wrong.
        ASSERT_EQ(blob.size(), 20u + 128 * 2 + 64 * 5) << blobHex;
        Logger log;
        DataBuffer der, expected;
        ASSERT_TRUE(rsaPrivateKeyBlobToDer(reinterpret_cast<const uint8_t*>(blob.data()),
                                           static_cast<uint32_t>(blob.size()), der, log));
        loadInto(expected, base + ".der");
        EXPECT_EQ(hexOf(der), hexOf(expected)) << e;
        // One byte short, 595 instead of 596: the header still promises a 1024-bit key, so the
        // length has to be checked against it.
        EXPECT_FALSE(rsaPrivateKeyBlobToDer(reinterpret_cast<const uint8_t*>(blob.data()),
                                            static_cast<uint32_t>(blob.size() - 1), der, log));
    }
}
