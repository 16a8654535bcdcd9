// RSA keys and operations, checked against openssl pkeyutl/dgst and
// ssh-keygen in both directions.

#include "../PkiTestSupport.h"
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "crypto/DigestById.h"
#include "pki/asn1/Asn1.h"
#include "pki/rsa/Pkcs1Padding.h"
#include "pki/rsa/RsaKey.h"
#include "pki/rsa/RsaPss.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

using namespace tessaro;
using namespace tessaro::pkitest;

namespace {

// The path comes without an extension; callers add .der, .pub.der, .pem or .pub.pem for the form
// they need.
std::string keyPath(int bits, int e = 65537) {
    return OpensslMaterial::get().rsaKey(bits, e);
}

// The function returns void because ASSERT_TRUE needs that. A failed assertion leaves only this
// helper, so the calling test goes on with a key that was not loaded.
void loadPrivate(int bits, RsaKey& key, int e = 65537) {
    DataBuffer der;
    loadInto(der, keyPath(bits, e) + ".der");
    Logger log;
    ASSERT_TRUE(rsaPrivateKeyFromDer(der, key, log)) << logText(log);
}

void loadPublic(int bits, RsaKey& key, int e = 65537) {
    DataBuffer der;
    loadInto(der, keyPath(bits, e) + ".pub.der");
    Logger log;
    ASSERT_TRUE(rsaPublicKeyFromDer(der, key, log)) << logText(log);
}

// Tests reuse a name from round to round, so the file holds these bytes only until the next write
// under the same name.
std::string writeTemp(const std::string& name, const void* p, size_t n) {
    const std::string path = OpensslMaterial::get().file(name);
    testhelp::writeAll(path, std::string(static_cast<const char*>(p), n));
    return path;
}

// The result is the raw digest, not hex; it may contain zero bytes, so use it together with its
// size.
std::string digest(int32_t hashId, const std::string& msg) {
    DataBuffer out;
    digestBytes(msg.data(), static_cast<uint32_t>(msg.size()), hashId, out);
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

} // namespace

TEST(Rsa, KeysImportAndSshFingerprintMatchesSshKeygen) {
    for (int bits : {1024, 2048}) {
        RsaKey priv, pub;
        loadPrivate(bits, priv);
        loadPublic(bits, pub);
        EXPECT_TRUE(priv.isPrivate());
        EXPECT_FALSE(pub.isPrivate());
        EXPECT_EQ(pub.modulusLength(), bits);
        // The same modulus from both files shows that the private and public imports read one key
        // pair.
        EXPECT_EQ(mp_cmp(&priv.n, &pub.n), MP_EQ);

        const std::string base = keyPath(bits);
        const std::string ssh = OpensslMaterial::get().file("key" + std::to_string(bits) + ".ssh");
        // ssh-keygen reads its own public key format for fingerprints, so the PEM key is converted
        // first.
        runCommand("ssh-keygen -i -m PKCS8 -f " + q(base + ".pub.pem") + " > " + q(ssh));
        const std::string line = runCommand("ssh-keygen -l -E md5 -f " + q(ssh));
        // "2048 MD5:aa:bb:... comment (RSA)"
        const size_t md5 = line.find("MD5:");
        ASSERT_NE(md5, std::string::npos) << line;
        // An MD5 fingerprint is 16 hex pairs with 15 colons, 32 + 15 = 47 characters, and starts 4
        // characters after the "MD5:" mark. The key type and bit count are put in front, as
        // sshRsaFingerprint writes them.
        const std::string expected =
            "ssh-rsa " + std::to_string(bits) + " " + line.substr(md5 + 4, 47);
        StringBuffer fp;
        EXPECT_TRUE(sshRsaFingerprint(pub, fp));
        EXPECT_EQ(fp.getString(), expected);
    }
}

TEST(Rsa, KeyImportRefusesIncompleteKeys) {
    Logger log;
    RsaKey key;
    // Eight INTEGERs only.
    Asn1::Ptr seq = Asn1::newSequence();
    for (int i = 0; i < 8; ++i)
        seq->append(Asn1::newInteger(i + 3));
    DataBuffer der;
    // A PKCS#1 private key has nine INTEGERs: version, n, e, d, p, q, dp, dq and qinv. Eight are
    // one too few, so the import has to stop at the count.
    ASSERT_TRUE(seq->encodeDer(der, log));
    EXPECT_FALSE(rsaPrivateKeyFromDer(der, key, log));
    EXPECT_NE(logText(log).find("Invalid ASN.1 for RSA Private Key (2)"), std::string::npos);

    // Nine children, one of them not an INTEGER: the import fails.
    seq->append(Asn1::newInteger(11));
    Asn1::Ptr broken = Asn1::newSequence();
    // Index 7 is dq in the PKCS#1 order, so the NULL there must be reported as a missing DQ, after
    // the seven values before it were read.
    for (int i = 0; i < 9; ++i)
        broken->append(i == 7 ? Asn1::newNull() : Asn1::newInteger(i + 3));
    der.clear();
    ASSERT_TRUE(broken->encodeDer(der, log));
    // A fresh log, so that the message found below comes from this import and not from the earlier
    // one.
    Logger log2;
    EXPECT_FALSE(rsaPrivateKeyFromDer(der, key, log2));
    EXPECT_NE(logText(log2).find("Failed to get RSA DQ from ASN.1"), std::string::npos);
    // The same key object went through both failed imports, the second of which got as far as the
    // primes; it must not pass for a private key afterwards.
    EXPECT_FALSE(key.isPrivate());

    DataBuffer notSeq;
    // These three bytes are valid DER for the INTEGER 5, so the refusal is about the missing
    // SEQUENCE and not about broken encoding.
    notSeq.append("\x02\x01\x05", 3);
    EXPECT_FALSE(rsaPublicKeyFromDer(notSeq, key, log));
    EXPECT_NE(logText(log).find("Invalid ASN.1 for RSA Public Key"), std::string::npos);
}

// A public modulus longer than 16384 bits is refused when it is read, before
// any arithmetic (a peer's 65536-bit key would cost many seconds a use); the
// longest allowed one still imports.
TEST(Rsa, PublicKeysAboveTheModulusLimitAreRefusedOnImport) {
    for (int bits : {kMaxRsaModulusBits, kMaxRsaModulusBits + 1, 65536}) {
        SCOPED_TRACE(bits);
        // The size is rounded up to whole bytes: 16384 bits take 2048 bytes and 16385 bits take
        // 2049.
        std::string n(size_t((bits + 7) / 8), '\x5A');
        // For 16385 bits the remainder is 1 and the top byte becomes 80 >> 7 = 01; for 16384 bits
        // the shift is 0 and it stays 80.
        n[0] = char(0x80 >> ((8 - bits % 8) % 8)); // exactly `bits` bits
        // The modulus must be odd, because an even one is refused for that reason and the length
        // limit would not be what decides.
        n.back() = '\x01';
        Asn1::Ptr seq = Asn1::newSequence();
        // DER integers are signed, so a modulus with its top bit set has to be encoded as unsigned
        // or it would read back as negative.
        seq->append(Asn1::newUnsignedInteger(n.data(), uint32_t(n.size())));
        seq->append(Asn1::newInteger(65537));
        Logger log;
        DataBuffer der;
        ASSERT_TRUE(seq->encodeDer(der, log));
        RsaKey key;
        EXPECT_EQ(rsaPublicKeyFromDer(der, key, log), bits <= kMaxRsaModulusBits);
        if (bits > kMaxRsaModulusBits)
            EXPECT_NE(logText(log).find("RSA modulus is longer than 16384 bits."),
                      std::string::npos);
        else
            EXPECT_EQ(key.modulusLength(), bits);
    }
}

// With e = 1 "encryption" sends the plaintext and any block passes as a
// signature; an even e or n is no RSA key either. Such keys are refused
// when read, whatever carries them; e = 3 and 65537 over an odd n import.
TEST(Rsa, PublicKeysWithImpossibleValuesAreRefusedOnImport) {
    std::string odd(256, '\x5A');
    // A top byte of C1 has its highest bit set, so the 256 bytes make a full 2048-bit modulus.
    odd[0] = '\xC1';
    odd.back() = '\x01';
    // The even modulus differs from the odd one in its last byte only, so parity alone explains
    // the different outcome.
    std::string even = odd;
    even.back() = '\x02';
    struct {
        const char* what;
        // The cases point at the two strings above, which must therefore outlive the table.
        const std::string* n;
        int32_t e;
        bool ok;
        const char* error;
    } cases[] = {
        {"e = 65537", &odd, 65537, true, nullptr},
        {"e = 3", &odd, 3, true, nullptr},
        {"e = 1", &odd, 1, false, "RSA public exponent must be odd and at least 3."},
        {"e = 2", &odd, 2, false, "RSA public exponent must be odd and at least 3."},
        {"e even and large", &odd, 65536, false, "RSA public exponent must be odd and at least 3."},
        {"n even", &even, 65537, false, "RSA modulus must be odd and larger than the exponent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Asn1::Ptr seq = Asn1::newSequence();
        seq->append(Asn1::newUnsignedInteger(c.n->data(), uint32_t(c.n->size())));
        seq->append(Asn1::newInteger(c.e));
        Logger log;
        DataBuffer der;
        ASSERT_TRUE(seq->encodeDer(der, log));
        RsaKey key;
        EXPECT_EQ(rsaPublicKeyFromDer(der, key, log), c.ok) << logText(log);
        // Accepted cases carry a null error and have no message to look for.
        if (c.error) {
            EXPECT_NE(logText(log).find(c.error), std::string::npos) << logText(log);
        }
    }
}

TEST(Rsa, Pkcs1EncryptionInteroperatesWithOpenssl) {
    const std::string msg = "pre-master secret \x01\x02\x00 with a zero";
    // PKCS#1 v1.5 encryption pads with random bytes, so two ciphertexts of one message differ and
    // cannot be compared. Each direction is checked by letting the other side decrypt.
    for (int bits : {1024, 2048}) {
        const std::string base = keyPath(bits);
        RsaKey priv, pub;
        loadPrivate(bits, priv);
        loadPublic(bits, pub);
        Logger log;
        // openssl encrypts, we decrypt.
        const std::string in = writeTemp("msg.bin", msg.data(), msg.size());
        const std::string ct = OpensslMaterial::get().file("ct.bin");
        runCommand("openssl pkeyutl -encrypt -pubin -inkey " + q(base + ".pub.pem") + " -in " +
                   q(in) + " -out " + q(ct));
        DataBuffer enc, dec;
        loadInto(enc, ct);
        // A ciphertext is as long as the modulus, 128 or 256 bytes here.
        ASSERT_EQ(enc.getSize(), static_cast<uint32_t>(bits / 8));
        // After the empty label come the hash id and the padding, where 1 is PKCS#1 v1.5 and 2 is
        // OAEP. The 1 behind the key picks the private exponent and 0 the public one, and the flag
        // after it selects big-endian byte order, which openssl uses.
        ASSERT_TRUE(rsaDecrypt(enc.getData(), enc.getSize(), nullptr, 0, 1, 1, false, priv, 1, true,
                               dec, false, log))
            << logText(log);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(dec.getData()), dec.getSize()), msg);

        // We encrypt, openssl decrypts.
        DataBuffer ours;
        ASSERT_TRUE(rsaEncrypt(msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, 1, 1, pub,
                               0, true, ours, false, log));
        const std::string ourCt = writeTemp("ours.bin", ours.getData(), ours.getSize());
        EXPECT_EQ(
            runCommand("openssl pkeyutl -decrypt -inkey " + q(base + ".pem") + " -in " + q(ourCt)),
            msg);
    }
}

TEST(Rsa, OaepWithLabelsAndHashesInteroperatesWithOpenssl) {
    const struct {
        // These ids are the library's own numbering and follow no order of digest size: 7 is
        // SHA-256, while 2 and 3 are SHA-384 and SHA-512.
        int32_t hashId;
        const char* name;
    } hashes[] = {{1, "sha1"}, {7, "sha256"}, {2, "sha384"}, {3, "sha512"}};
    const std::string base = keyPath(2048);
    RsaKey priv, pub;
    loadPrivate(2048, priv);
    loadPublic(2048, pub);
    const std::string msg = "OAEP message";
    const std::string in = writeTemp("oaep.bin", msg.data(), msg.size());
    for (const auto& h : hashes) {
        for (const std::string& label : {std::string(), std::string("my label")}) {
            // rsaDecrypt and rsaEncrypt take a single hash id, so openssl is told to use the same
            // digest for the label and for MGF1.
            std::string opts =
                " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + std::string(h.name) +
                " -pkeyopt rsa_mgf1_md:" + h.name;
            // openssl expects the label in hex. Without the option it uses the empty label, which
            // matches the null pointer and zero length passed on our side.
            if (!label.empty())
                opts += " -pkeyopt rsa_oaep_label:" + hexOf(label.data(), label.size());
            const void* lp = label.empty() ? nullptr : label.data();
            const auto ll = static_cast<uint32_t>(label.size());
            Logger log;

            const std::string ct = OpensslMaterial::get().file("oaep.ct");
            runCommand("openssl pkeyutl -encrypt -pubin -inkey " + q(base + ".pub.pem") + opts +
                       " -in " + q(in) + " -out " + q(ct));
            DataBuffer enc, dec;
            loadInto(enc, ct);
            ASSERT_TRUE(rsaDecrypt(enc.getData(), enc.getSize(), lp, ll, h.hashId, 2, false, priv,
                                   1, true, dec, false, log))
                << h.name << " " << label << logText(log);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(dec.getData()), dec.getSize()),
                      msg);

            // Encrypting with the same label and hash checks the other direction, since a mistake
            // made alike in both of our operations would cancel out in a round trip.
            DataBuffer ours;
            ASSERT_TRUE(rsaEncrypt(msg.data(), static_cast<uint32_t>(msg.size()), lp, ll, h.hashId,
                                   2, pub, 0, true, ours, false, log));
            const std::string ourCt = writeTemp("oaep.ours", ours.getData(), ours.getSize());
            EXPECT_EQ(runCommand("openssl pkeyutl -decrypt -inkey " + q(base + ".pem") + opts +
                                 " -in " + q(ourCt)),
                      msg)
                << h.name << " " << label;

            // The wrong label is refused.
            DataBuffer wrong;
            // The label's digest is part of the OAEP block, so decryption with another label has
            // to fail although key, hash and ciphertext are right. This holds for the unlabelled
            // message too.
            EXPECT_FALSE(rsaDecrypt(ours.getData(), ours.getSize(), "other", 5, h.hashId, 2, false,
                                    priv, 1, true, wrong, false, log));
        }
    }
}

TEST(Rsa, SignaturesInteroperateWithOpenssl) {
    const std::string base = keyPath(2048);
    RsaKey priv, pub;
    loadPrivate(2048, priv);
    loadPublic(2048, pub);
    const std::string msg = "signed message";
    const std::string in = writeTemp("sig.msg", msg.data(), msg.size());
    const struct {
        int32_t id;
        const char* name;
    } hashes[] = {{1, "sha1"}, {7, "sha256"}, {3, "sha512"}, {5, "md5"}};
    // PKCS#1 v1.5 signing has no random part, but openssl is still asked for a verdict and not for
    // identical bytes.
    for (const auto& h : hashes) {
        Logger log;
        const std::string hash = digest(h.id, msg);
        // We sign, openssl verifies.
        DataBuffer info, sig;
        // SignSslSig takes a finished DigestInfo, the algorithm id together with the digest, so it
        // is built here first. The same bytes are compared further down with what UnsignRsa
        // recovers.
        ASSERT_TRUE(buildDigestInfo(h.id, hash.data(), static_cast<uint32_t>(hash.size()), info));
        ASSERT_TRUE(SignSslSig(info.getData(), info.getSize(), priv, sig, log)) << logText(log);
        // The signature fills the whole modulus length: 2048 / 8 = 256 bytes.
        EXPECT_EQ(sig.getSize(), 256u);
        const std::string sigPath = writeTemp("ours.sig", sig.getData(), sig.getSize());
        EXPECT_NE(runCommand("openssl dgst -" + std::string(h.name) + " -verify " +
                             q(base + ".pub.pem") + " -signature " + q(sigPath) + " " + q(in))
                      .find("Verified OK"),
                  std::string::npos)
            << h.name;

        // openssl signs, we verify and recover the DigestInfo.
        const std::string theirs = OpensslMaterial::get().file("theirs.sig");
        runCommand("openssl dgst -" + std::string(h.name) + " -sign " + q(base + ".pem") +
                   " -out " + q(theirs) + " " + q(in));
        DataBuffer osig, recovered;
        loadInto(osig, theirs);
        bool verified = false;
        // rsaVerifyPkcs1 is told the hash id and gets the bare digest. Its return value says
        // whether the check could be carried out, and the verdict is in verified.
        ASSERT_TRUE(rsaVerifyPkcs1(osig.getData(), osig.getSize(), h.id, hash.data(),
                                   static_cast<uint32_t>(hash.size()), verified, pub, log));
        EXPECT_TRUE(verified) << h.name;
        // UnsignRsa applies the public key and strips the padding, which leaves the DigestInfo
        // that openssl signed.
        ASSERT_TRUE(UnsignRsa(osig.getData(), osig.getSize(), pub, recovered, log));
        EXPECT_TRUE(recovered.equals(info));
        // Reset, so that the true from the check before cannot stand in for the result of the next
        // one.
        verified = false;
        // RSA_verify_SSH gets no hash id, yet it has to accept all four digests.
        ASSERT_TRUE(RSA_verify_SSH(osig.getData(), osig.getSize(), hash.data(),
                                   static_cast<uint32_t>(hash.size()), verified, pub, log));
        EXPECT_TRUE(verified) << h.name << logText(log);

        // Another digest, or the right digest under another algorithm, fails.
        const std::string other = digest(h.id, "another message");
        Logger log2;
        // A digest that does not match is a completed check: the call returns true, sets verified
        // to false and logs the reason.
        ASSERT_TRUE(RSA_verify_SSH(osig.getData(), osig.getSize(), other.data(),
                                   static_cast<uint32_t>(other.size()), verified, pub, log2));
        EXPECT_FALSE(verified);
        EXPECT_NE(logText(log2).find("Hashes do not match."), std::string::npos);
        // The id must differ from the one used for signing: MD5 (5) is checked as 4, and the other
        // three as 5. The digest bytes themselves are still the right ones.
        ASSERT_TRUE(rsaVerifyPkcs1(osig.getData(), osig.getSize(), h.id == 5 ? 4 : 5, hash.data(),
                                   static_cast<uint32_t>(hash.size()), verified, pub, log2));
        EXPECT_FALSE(verified);
    }
}

// The two forms TLS 1.2 signs with: RSA-PSS with a salt as long as the
// digest, and PKCS#1 v1.5 over the DigestInfo, each checked by openssl dgst
// and made by it for us to check. PSS with another salt length is refused.
TEST(Rsa, PssAndPkcs1SignaturesInteroperateWithOpenssl) {
    const std::string base = keyPath(2048);
    RsaKey priv, pub;
    loadPrivate(2048, priv);
    loadPublic(2048, pub);
    const std::string msg = "the handshake so far";
    const std::string in = writeTemp("pss.msg", msg.data(), msg.size());
    const struct {
        int32_t id;
        const char* name;
    } hashes[] = {{7, "sha256"}, {2, "sha384"}, {3, "sha512"}};
    // The option ends at the colon and is completed with "digest" or "max" where it is used.
    const std::string pss = " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:";
    for (const auto& h : hashes) {
        SCOPED_TRACE(h.name);
        const std::string hash = digest(h.id, msg);
        const auto* d = reinterpret_cast<const uint8_t*>(hash.data());
        const uint32_t n = static_cast<uint32_t>(hash.size());
        for (bool usePss : {true, false}) {
            Logger log;
            DataBuffer sig;
            // Both functions take the bare digest and its id, unlike SignSslSig, which wants the
            // DigestInfo. The two results have the same length but not the same padding, so
            // openssl needs the PSS options for one of them only.
            ASSERT_TRUE(usePss ? rsaPssSign(priv, h.id, d, n, sig, log)
                               : rsaSignPkcs1(priv, h.id, d, n, sig, log))
                << logText(log);
            EXPECT_EQ(sig.getSize(), 256u);
            const std::string sigPath = writeTemp("pss-ours.sig", sig.getData(), sig.getSize());
            EXPECT_NE(runCommand("openssl dgst -" + std::string(h.name) +
                                 (usePss ? pss + "digest" : "") + " -verify " +
                                 q(base + ".pub.pem") + " -signature " + q(sigPath) + " " + q(in))
                          .find("Verified OK"),
                      std::string::npos)
                << usePss;
        }
        // openssl signs with a digest-long salt (accepted) and with the
        // longest salt (refused: TLS fixes the length).
        for (const char* salt : {"digest", "max"}) {
            const std::string theirs = OpensslMaterial::get().file("pss-theirs.sig");
            runCommand("openssl dgst -" + std::string(h.name) + pss + salt + " -sign " +
                       q(base + ".pem") + " -out " + q(theirs) + " " + q(in));
            DataBuffer osig;
            loadInto(osig, theirs);
            Logger log;
            bool verified = false;
            // The call succeeds for both salts, since the signature can be processed either way;
            // only verified tells them apart. For SHA-256 the salts are 32 bytes and 256 - 32 - 2
            // = 222 bytes long.
            ASSERT_TRUE(
                rsaPssVerify(pub, h.id, d, n, osig.getData(), osig.getSize(), verified, log))
                << logText(log);
            EXPECT_EQ(verified, std::string(salt) == "digest") << salt;
            // Another message never verifies.
            const std::string other = digest(h.id, "another message");
            // The length n still fits, because the other message is hashed with the same
            // algorithm.
            ASSERT_TRUE(rsaPssVerify(pub, h.id, reinterpret_cast<const uint8_t*>(other.data()), n,
                                     osig.getData(), osig.getSize(), verified, log));
            EXPECT_FALSE(verified);
        }
    }
    // SHA-1 is no PSS hash here; a signature of the wrong length is no
    // signature.
    Logger log;
    DataBuffer sig;
    const std::string sha1 = digest(1, msg);
    EXPECT_FALSE(rsaPssSign(priv, 1, reinterpret_cast<const uint8_t*>(sha1.data()), 20, sig, log));
    // Starts as true, so the final check shows that the failing call itself sets it to false.
    bool verified = true;
    const std::string sha256 = digest(7, msg);
    const uint8_t shortSig[255] = {1};
    // A signature of 255 bytes instead of 256 makes the call itself fail, whereas a mismatch at
    // the right length returns true with verified set to false.
    EXPECT_FALSE(rsaPssVerify(pub, 7, reinterpret_cast<const uint8_t*>(sha256.data()), 32, shortSig,
                              255, verified, log));
    EXPECT_FALSE(verified);
}

TEST(Rsa, LowExponentForgeryWithTrailingGarbageIsRefused) {
    const std::string base = keyPath(2048, 3);
    RsaKey pub;
    loadPublic(2048, pub, 3);
    // The number built below works for exponent 3 only, because the public operation is then a
    // plain cube; so make sure the right key was loaded.
    ASSERT_EQ(mp_get_u32(&pub.e), 3u);
    // A cube root whose cube starts with a well-formed block around a SHA-1
    // DigestInfo and continues with garbage: lenient checks accept it.
    const std::string modulus =
        runCommand("openssl rsa -in " + q(base + ".pem") + " -noout -modulus");
    // The prefix is 2 + 8 + 1 + 35 = 46 bytes, and the target is that prefix filled with zeros to
    // 256 bytes. The search finds the smallest number whose cube reaches the target. Neighbouring
    // cubes near it lie less than 1400 bits apart while 210 bytes (1680 bits) follow the prefix,
    // so the prefix survives. The leading 00 keeps the cube below n, so no reduction changes it.
    const std::string forged = testhelp::runPython(
        "import hashlib\n"
        "n = int('" +
        modulus.substr(modulus.find('=') + 1, 512) +
        "', 16)\n"
        "k = (n.bit_length() + 7) // 8\n"
        "di = bytes.fromhex('3021300906052b0e03021a05000414') + "
        "hashlib.sha1(b'forged message').digest()\n"
        "prefix = b'\\x00\\x01' + b'\\xff' * 8 + b'\\x00' + di\n"
        "target = int.from_bytes(prefix + b'\\x00' * (k - len(prefix)), 'big')\n"
        "lo, hi = 0, 1 << (target.bit_length() // 3 + 2)\n"
        "while lo < hi:\n"
        "    mid = (lo + hi) // 2\n"
        "    if mid ** 3 < target: lo = mid + 1\n"
        "    else: hi = mid\n"
        "assert (lo ** 3).to_bytes(k, 'big')[:len(prefix)] == prefix\n"
        "print(lo.to_bytes(k, 'big').hex())\n");
    // 512 hex digits and the newline from print; any other size means the script failed.
    ASSERT_EQ(forged.size(), 513u) << forged;
    const std::string sig = bytesFromHex(forged.substr(0, 512));
    const std::string hash = digest(1, "forged message");

    Logger log;
    // The block decodes under lenient v1.5 rules...
    DataBuffer contents;
    ASSERT_TRUE(UnsignRsa(sig.data(), static_cast<uint32_t>(sig.size()), pub, contents, log));
    // The SHA-1 DigestInfo is 15 + 20 = 35 bytes. More than that comes back because all bytes
    // behind the separator are returned, trailing ones included.
    EXPECT_GT(contents.getSize(), 35u);
    // ...but is not a signature.
    bool verified = true;
    // The digest is the right one and stands at the front of the contents, so a refusal can only
    // come from checking the rest of the block too.
    ASSERT_TRUE(RSA_verify_SSH(sig.data(), static_cast<uint32_t>(sig.size()), hash.data(), 20,
                               verified, pub, log));
    EXPECT_FALSE(verified);
    // Set back to true, so that the second verifier has to clear it by itself.
    verified = true;
    ASSERT_TRUE(rsaVerifyPkcs1(sig.data(), static_cast<uint32_t>(sig.size()), 1, hash.data(), 20,
                               verified, pub, log));
    EXPECT_FALSE(verified);
}

TEST(Rsa, RawOperationRangeAndZeroExtension) {
    RsaKey priv;
    loadPrivate(1024, priv);
    const uint32_t k = priv.modulusByteLength();
    ASSERT_EQ(k, 128u);
    DataBuffer n;
    // The modulus as bytes is the smallest input that is out of range, since valid inputs run from
    // 0 to n - 1.
    ASSERT_TRUE(mpToBytes(&priv.n, n));

    // Inputs equal to or above n are refused, for both keys.
    for (int choice : {0, 1}) {
        Logger log;
        DataBuffer out;
        EXPECT_FALSE(rsaExptmod(n.getData(), n.getSize(), choice, priv, true, out, log));
        EXPECT_NE(logText(log).find("Invalid RSA input value"), std::string::npos);
        DataBuffer above;
        // 128 bytes of FF are the largest block of this length and so never below n.
        above.appendCharN(0xFF, k);
        EXPECT_FALSE(rsaExptmod(above.getData(), k, choice, priv, true, out, log));
    }

    // x = 5^e mod n, so the private operation gives back 5: with
    // zero-extension a full block, without it one byte.
    DataBuffer five, x;
    // The number 5 as a full block: 127 zero bytes and then 05. It is the input here and also the
    // expected zero-extended output later.
    five.appendCharN(0, k - 1);
    five.appendByte(5);
    LogNull log;
    ASSERT_TRUE(rsaExptmod(five.getData(), k, 0, priv, true, x, log));
    ASSERT_EQ(x.getSize(), k);
    DataBuffer ext, plain;
    ASSERT_TRUE(rsaExptmod(x.getData(), k, 1, priv, true, ext, log));
    EXPECT_TRUE(ext.equals(five));
    // The same operation without zero-extension drops the 127 leading zeros and leaves the single
    // byte 05.
    ASSERT_TRUE(rsaExptmod(x.getData(), k, 1, priv, false, plain, log));
    EXPECT_EQ(hexOf(plain), "05");
    // The blinding pair is renewed and squared across many operations; the
    // result never changes.
    for (int i = 0; i < 2 * RsaKey::kBlindingUses + 3; ++i) {
        DataBuffer again;
        ASSERT_TRUE(rsaExptmod(x.getData(), k, 1, priv, true, again, log));
        ASSERT_TRUE(again.equals(five)) << i;
    }

    RsaKey pub;
    loadPublic(1024, pub);
    Logger log2;
    DataBuffer out;
    // The input is a valid one used before, so the refusal is due to the public key, which has no
    // private exponent.
    EXPECT_FALSE(rsaExptmod(x.getData(), k, 1, pub, true, out, log2));
    EXPECT_NE(logText(log2).find("Private key required, but not provided"), std::string::npos);
    // Only 0 and 1 are valid choices; 2 is refused even with a private key at hand.
    EXPECT_FALSE(rsaExptmod(x.getData(), k, 2, priv, true, out, log2));
    EXPECT_NE(logText(log2).find("Invalid public/private key choice"), std::string::npos);
}

// The raw operations against openssl's unpadded ones on the same key, with
// inputs at the edges of the CRT (0, 1, the primes, n - 1) and a modulus
// whose size is no multiple of the word sizes; the private operation also
// without its CRT components (the d exponent over n).
TEST(Rsa, RawOperationsMatchOpenssl) {
    struct KeyCase {
        int bits, e;
    };
    for (KeyCase c :
         {KeyCase{1024, 65537}, KeyCase{1100, 65537}, KeyCase{2048, 65537}, KeyCase{1024, 3}}) {
        SCOPED_TRACE(c.bits);
        SCOPED_TRACE(c.e);
        const std::string base = keyPath(c.bits, c.e);
        RsaKey priv, noCrt;
        loadPrivate(c.bits, priv, c.e);
        loadPrivate(c.bits, noCrt, c.e);
        // A zero p makes this key count as one without CRT components, while n, e and d stay as
        // loaded.
        mp_zero(&noCrt.p);
        const uint32_t k = priv.modulusByteLength();
        // Inputs as k-byte blocks.
        auto block = [k](const mp_int* v, int add) {
            mp_int t;
            EXPECT_EQ(mp_init(&t), MP_OKAY);
            EXPECT_EQ(add < 0 ? mp_sub_d(v, uint32_t(-add), &t) : mp_add_d(v, uint32_t(add), &t),
                      MP_OKAY);
            DataBuffer b;
            EXPECT_TRUE(mpToBytes(&t, b));
            mp_clear(&t);
            // mpToBytes writes no leading zeros, and nothing at all for 0, so the front is filled
            // up to k bytes; the number 0 becomes k zero bytes.
            return std::string(k - b.getSize(), '\0') +
                   std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
        };
        mp_int zero;
        ASSERT_EQ(mp_init(&zero), MP_OKAY);
        std::vector<std::pair<const char*, std::string>> inputs;
        inputs.emplace_back("0", block(&zero, 0));
        inputs.emplace_back("1", block(&zero, 1));
        // A prime as input is 0 modulo itself, so one half of the CRT computation is zero while
        // the other is not.
        inputs.emplace_back("p", block(&priv.p, 0));
        inputs.emplace_back("q", block(&priv.q, 0));
        // q + 1 is 1 modulo q, which makes that half of the CRT trivial.
        inputs.emplace_back("q + 1", block(&priv.q, 1));
        // The largest valid input. It equals -1 modulo n, and since d is odd the result is n - 1
        // again.
        inputs.emplace_back("n - 1", block(&priv.n, -1));
        // Below n: n's top byte less one, then anything.
        std::string mixed = block(&priv.n, 0);
        // A smaller top byte keeps the number below n whatever follows. It cannot wrap, because n
        // fills its k bytes and so has a nonzero top byte.
        mixed[0] = static_cast<char>(mixed[0] - 1);
        for (uint32_t i = 1; i < k; ++i)
            mixed[i] = static_cast<char>(i * 37 + 11);
        inputs.emplace_back("mixed", mixed);
        mp_clear(&zero);

        for (const auto& [name, in] : inputs) {
            SCOPED_TRACE(name);
            const std::string inPath = writeTemp("raw.bin", in.data(), in.size());
            // Without padding, openssl's decrypt is the bare private operation and its encrypt the
            // bare public one, so the outputs are fixed numbers and can be compared byte for byte.
            const std::string rawPriv =
                runCommand("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " +
                           q(base + ".pem") + " -in " + q(inPath));
            const std::string rawPub = runCommand(
                "openssl pkeyutl -encrypt -pubin -pkeyopt rsa_padding_mode:none -inkey " +
                q(base + ".pub.pem") + " -in " + q(inPath));
            // The unpadded output of openssl is a full block with its leading zeros, the same form
            // as our zero-extended results.
            ASSERT_EQ(rawPriv.size(), k);
            ASSERT_EQ(rawPub.size(), k);
            LogNull log;
            DataBuffer ours, oursNoCrt, oursPub;
            ASSERT_TRUE(rsaExptmod(in.data(), k, 1, priv, true, ours, log));
            // Both ways to compute the private operation have to match the same openssl output, so
            // a wrong CRT recombination would show up as a difference to this one.
            ASSERT_TRUE(rsaExptmod(in.data(), k, 1, noCrt, true, oursNoCrt, log));
            ASSERT_TRUE(rsaExptmod(in.data(), k, 0, priv, true, oursPub, log));
            // A zero result comes back empty (nothing to zero-extend).
            const std::string zeros(k, '\0');
            // Turns openssl's block into the form our side returns: a block of zeros becomes the
            // empty string and any other block its hex. This matters for the input 0.
            auto expect = [&](const std::string& raw) {
                return raw == zeros ? std::string() : hexOf(raw.data(), raw.size());
            };
            EXPECT_EQ(hexOf(ours), expect(rawPriv));
            EXPECT_EQ(hexOf(oursNoCrt), expect(rawPriv));
            EXPECT_EQ(hexOf(oursPub), expect(rawPub));
        }
    }
}

TEST(Rsa, DecryptInputLengthsAndByteOrder) {
    RsaKey priv, pub;
    loadPrivate(1024, priv);
    loadPublic(1024, pub);
    Logger log;
    DataBuffer out;
    // Existing content shows that an empty input succeeds without touching the output.
    out.append("keep", 4);
    EXPECT_TRUE(rsaDecrypt(nullptr, 0, nullptr, 0, 1, 1, false, priv, 1, true, out, true, log));
    EXPECT_EQ(out.getSize(), 4u);

    DataBuffer short125;
    // For a 1024-bit key 128 bytes are expected and 127 are tolerated; 125 are too few.
    short125.appendCharN(1, 125);
    EXPECT_FALSE(rsaDecrypt(short125.getData(), 125, nullptr, 0, 1, 1, false, priv, 1, true, out,
                            false, log));
    EXPECT_NE(logText(log).find("Input length not equal to modulus length"), std::string::npos);
    // The input still has the wrong length, but the unknown padding 3 must be reported all the
    // same.
    EXPECT_FALSE(rsaDecrypt(short125.getData(), 125, nullptr, 0, 1, 3, false, priv, 1, true, out,
                            false, log));
    EXPECT_NE(logText(log).find("Invalid padding selection."), std::string::npos);

    // A 127-byte input stands for a block with a leading zero byte.
    DataBuffer seven, ct;
    seven.appendByte(7);
    LogNull quiet;
    // The result is written without zero-extension, so its length depends on the key: usually 128
    // bytes, and fewer when the number happens to be small.
    ASSERT_TRUE(rsaExptmod(seven.getData(), 1, 0, pub, false, ct, quiet));
    DataBuffer raw;
    if (ct.getSize() == 128 && ct.getData()[0] == 0) ct.discardFront(1);
    // Only a 127-byte number exercises the short form, so the check runs just for keys that
    // produce one.
    if (ct.getSize() == 127) {
        // The true in front of the key returns the decrypted number as it is, without removing
        // padding; a bare 7 has none that could be removed.
        ASSERT_TRUE(
            rsaDecrypt(ct.getData(), 127, nullptr, 0, 1, 1, true, priv, 1, true, raw, false, log));
        EXPECT_EQ(hexOf(raw), "07");
    }

    // The little-endian form round-trips through both operations.
    const std::string msg = "byte order";
    DataBuffer le, back;
    // The false behind the key choice selects little-endian output. Decryption needs the same
    // setting, or it would read the number with its bytes reversed.
    ASSERT_TRUE(rsaEncrypt(msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, 1, 1, pub, 0,
                           false, le, false, log));
    ASSERT_TRUE(rsaDecrypt(le.getData(), le.getSize(), nullptr, 0, 1, 1, false, priv, 1, false,
                           back, false, log));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getData()), back.getSize()), msg);

    // The one-call helpers over key DER.
    DataBuffer keyDer, pubDer, enc, dec, data;
    loadInto(keyDer, keyPath(1024) + ".der");
    loadInto(pubDer, keyPath(1024) + ".pub.der");
    data.append(msg.data(), static_cast<uint32_t>(msg.size()));
    // These take the encoded key instead of an RsaKey, so one call covers both the import and the
    // operation.
    ASSERT_TRUE(rsaEncryptWithPublicKeyDer(pubDer, data, enc, log, false));
    ASSERT_TRUE(rsaDecryptWithPrivateKeyDer(keyDer, enc, dec, log, false));
    EXPECT_TRUE(dec.equals(data));
}

TEST(Rsa, SshMpintForm) {
    mp_int v;
    ASSERT_EQ(mp_init(&v), MP_OKAY);
    // An mpint is a 4-byte big-endian length and then the number in signed form. A value whose top
    // bit is set gets a 00 in front, and the length counts it: 7F stays one byte, 80 becomes 00 80
    // with length 2, and FFFF becomes three bytes.
    const struct {
        uint32_t value;
        const char* hex;
    } cases[] = {{0x7F, "000000017F"},
                 {0x80, "000000020080"},
                 {0x10001, "00000003010001"},
                 {0xFFFF, "0000000300FFFF"}};
    for (const auto& c : cases) {
        mp_set_u32(&v, c.value);
        DataBuffer out;
        ASSERT_TRUE(sshWriteMpint(&v, out));
        EXPECT_EQ(hexOf(out), c.hex);
    }
    mp_clear(&v);
}

// One OAEP block in 256 has a zero byte behind the leading one, so the
// decrypted number is two bytes short of the modulus; it must still decode.
TEST(Rsa, OaepBlockWithTwoLeadingZeroBytesDecrypts) {
    RsaKey priv, pub;
    loadPrivate(1024, priv);
    loadPublic(1024, pub);
    const std::string msg = "two zeros";
    LogNull log;
    DataBuffer block;
    // The byte behind the leading zero comes from the masked random seed, so a zero turns up about
    // once in 256 blocks. With 20000 tries a miss is practically impossible.
    for (int tries = 0; tries < 20000; ++tries) {
        // The buffer is reused, so each try starts from an empty one.
        block.clear();
        ASSERT_TRUE(oaepEncode(msg.data(), static_cast<uint32_t>(msg.size()), nullptr, 0, 1024, 1,
                               block, log));
        if (block.getData()[1] == 0) break;
    }
    ASSERT_EQ(block.getData()[0], 0);
    ASSERT_EQ(block.getData()[1], 0) << "no block with a second zero byte in 20000 tries";
    DataBuffer ct, dec;
    // The chosen block goes through the raw public operation, because rsaEncrypt would pad the
    // message itself and produce a different random block.
    ASSERT_TRUE(rsaExptmod(block.getData(), block.getSize(), 0, pub, true, ct, log));
    Logger why;
    // The number has at most 126 significant bytes, and oaepDecode refuses a block that short, so
    // the zeros have to be put back before the padding is read.
    ASSERT_TRUE(rsaDecrypt(ct.getData(), ct.getSize(), nullptr, 0, 1, 2, false, priv, 1, true, dec,
                           false, why))
        << logText(why);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dec.getData()), dec.getSize()), msg);
}
