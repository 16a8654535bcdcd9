// AES-GCM and ChaCha20-Poly1305 against published vectors (test cases 4 and
// 16 of McGrew and Viega's GCM paper, RFC 8439 section 2.8.2), sealed in
// place and apart, and opened only with every byte of nonce, data, tag and
// additional data as sealed.

#include "crypto/cipher/AeadCipher.h"
#include "tests/crypto/CipherTestUtil.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

using cipher_test::Bytes;
using cipher_test::hex;
using cipher_test::unhex;

// One published case, with its byte strings kept as hex. cipher leaves out the tag, which is
// compared on its own. plain is a std::string because one plaintext is computed from text when the
// program starts.
struct AeadVector {
    const char* name;
    AeadCipher::Kind kind;
    const char* key;
    const char* nonce;
    const char* aad;
    std::string plain; // hex
    const char* cipher;
    const char* tag;
};

// 60 bytes, that is three AES blocks and 12 bytes more, so the GCM cases also cover a partial last
// block.
const std::string kGcmPlain = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                              "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
// The lambda runs during static initialisation. Objects in one source file are initialised from
// top to bottom, so this string and kGcmPlain must stay above kVectors, which copies them.
const std::string kSunscreen = [] {
    const std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only "
                             "one tip for the future, sunscreen would be it.";
    return hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}();

const AeadVector kVectors[] = {
    {"GCM test case 4", AeadCipher::Kind::Aes128Gcm, "feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", kGcmPlain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
     "84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"GCM test case 16", AeadCipher::Kind::Aes256Gcm,
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", kGcmPlain,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"RFC 8439 2.8.2", AeadCipher::Kind::ChaCha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7", kSunscreen,
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
     "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759455"
     "85808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
};

TEST(AeadCipher, PublishedVectorsSealAndOpen) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        const Bytes key = unhex(v.key), nonce = unhex(v.nonce), aad = unhex(v.aad);
        const Bytes plain = unhex(v.plain);
        AeadCipher c;
        // The key is set once and serves two seals and one open, so a call must leave nothing
        // behind that changes the next one under the same nonce.
        ASSERT_TRUE(c.setKey(v.kind, key.data(), uint32_t(key.size())));
        // Apart, then in place.
        Bytes out(plain.size());
        uint8_t tag[16];
        ASSERT_TRUE(c.seal(nonce.data(), aad.data(), uint32_t(aad.size()), plain.data(), out.data(),
                           uint32_t(plain.size()), tag));
        EXPECT_EQ(hex(out.data(), out.size()), v.cipher);
        EXPECT_EQ(hex(tag, 16), v.tag);
        Bytes inPlace = plain;
        ASSERT_TRUE(c.seal(nonce.data(), aad.data(), uint32_t(aad.size()), inPlace.data(),
                           inPlace.data(), uint32_t(inPlace.size()), tag));
        // Sealing over its own input must give the same bytes as sealing into a separate buffer.
        EXPECT_EQ(inPlace, out);

        // tag was overwritten by the in-place seal and not compared again; a successful open is
        // what confirms it.
        ASSERT_TRUE(c.open(nonce.data(), aad.data(), uint32_t(aad.size()), inPlace.data(),
                           inPlace.data(), uint32_t(inPlace.size()), tag));
        EXPECT_EQ(inPlace, plain);
    }
}

// Damages one part of a sealed message at a time and expects open to refuse it and to overwrite
// the output with zeros.
TEST(AeadCipher, AnyChangeFailsTheTagAndLeavesNoPlaintext) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        const Bytes key = unhex(v.key);
        AeadCipher c;
        ASSERT_TRUE(c.setKey(v.kind, key.data(), uint32_t(key.size())));
        for (const char* part : {"nonce", "aad", "cipher", "tag"}) {
            // Unhexed anew for each part, so the damage from one round does not reach the next and
            // just one input is wrong.
            Bytes nonce = unhex(v.nonce), aad = unhex(v.aad), data = unhex(v.cipher),
                  tag = unhex(v.tag);
            // Binds a reference to the copy named by part, so the change below lands in the very
            // buffer handed to open.
            Bytes& target = std::string(part) == "nonce"    ? nonce
                            : std::string(part) == "aad"    ? aad
                            : std::string(part) == "cipher" ? data
                                                            : tag;
            // Flips the lowest bit of the middle byte: index 6 of a 12-byte nonce, index 8 of a
            // 16-byte tag.
            target[target.size() / 2] ^= 0x01;
            // The 0xEE filler makes the zero check meaningful: zeros can be there afterwards only
            // if open wrote them, so an untouched buffer fails as well as one holding plaintext.
            Bytes out(data.size(), 0xEE);
            EXPECT_FALSE(c.open(nonce.data(), aad.data(), uint32_t(aad.size()), data.data(),
                                out.data(), uint32_t(data.size()), tag.data()))
                << part;
            EXPECT_EQ(out, Bytes(data.size(), 0)) << part;
        }
    }
}

TEST(AeadCipher, KeyLengthsAreChecked) {
    AeadCipher c;
    const Bytes key(32, 7);
    // The buffer does hold 32 bytes, so the refusal is about the stated length: a key too long for
    // AES-128 is rejected, not cut to 16 bytes.
    EXPECT_FALSE(c.setKey(AeadCipher::Kind::Aes128Gcm, key.data(), 32));
    EXPECT_FALSE(c.hasKey());
    EXPECT_FALSE(c.setKey(AeadCipher::Kind::ChaCha20Poly1305, key.data(), 16));
    // The same object takes a proper key after two refusals, so a failed setKey does not make it
    // unusable.
    EXPECT_TRUE(c.setKey(AeadCipher::Kind::Aes256Gcm, key.data(), 32));
    EXPECT_TRUE(c.hasKey());
    EXPECT_EQ(AeadCipher::keyLength(AeadCipher::Kind::Aes128Gcm), 16u);
}

} // namespace
