// libFuzzer target for the key-exchange messages a server sends: the first
// byte chooses the reader (KEXINIT, KEXDH_REPLY, KEX_DH_GEX_GROUP, an
// ssh-rsa or ssh-dss host key with a signature blob, a known-hosts text, a
// KEX_ECDH_REPLY, an ssh-ed25519 or ECDSA host key with a signature blob) and
// the rest is the message.
// Results are dropped with (void): a run looks for crashes, not outcomes.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "crypto/AlgorithmIds.h"
#include "pki/dsa/DsaKey.h"
#include "pki/ec/EcKey.h"
#include "pki/rsa/RsaKey.h"
#include "ssh/SshHostKey.h"
#include "ssh/SshKnownHosts.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

#include <cstdint>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    const uint8_t which = data[0] % 9;
    // The higher bits of the first byte pick a variant within a reader.
    const uint8_t variant = data[0] / 9;
    DataBuffer msg;
    msg.append(data + 1, static_cast<uint32_t>(size - 1));
    LogNull log;
    SshTransport t;
    DataBuffer H;
    H.append("0123456789abcdefghij", 20);
    switch (which) {
    case 0:
        (void)t.parseKexInit(msg, log);
        break;
    case 1:
        (void)t.dh().createE(256);
        (void)t.parseDhReply(msg, log);
        break;
    case 2:
        (void)t.parseGexGroup(msg, log);
        break;
    case 3:
    case 4: {
        // A host-key blob, then a signature blob, as two SSH strings.
        uint32_t at = 0;
        DataBuffer blob, sig;
        (void)sshwire::readSshBinaryString(msg, at, blob, nullptr);
        (void)sshwire::readSshBinaryString(msg, at, sig, nullptr);
        if (which == 3) {
            RsaKey key;
            if (parseRsaHostKey(blob, key, log)) {
                StringBuffer fp, xml;
                (void)sshRsaFingerprint(key, fp);
                (void)rsaKeyToXml(key, true, xml, log);
                static const char* const kNames[3] = {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"};
                static const int32_t kHashes[3] = {hashid::kSha1, hashid::kSha256, hashid::kSha512};
                if (key.modulusLength() <= 4096)
                    (void)verifyRsaHostKeySigAs(key, kNames[variant % 3], kHashes[variant % 3], sig,
                                                H, log);
            }
        } else {
            DsaKey key;
            if (parseDssHostKey(blob, key, log, true)) {
                StringBuffer fp;
                (void)dssHostKeyFingerprint(key, fp);
                if (mp_count_bits(&key.p) <= 3072) (void)dssVerifySig(key, sig, H, log, true);
            }
        }
        break;
    }
    case 6: {
        static const int32_t kKex[3] = {SshTransport::kKexCurve25519, SshTransport::kKexEcdhP256,
                                        SshTransport::kKexEcdhP384};
        t.negotiated().kex = kKex[variant % 3];
        if (t.prepareEcdh(log)) (void)t.parseEcdhReply(msg, log);
        break;
    }
    case 7:
    case 8: {
        uint32_t at = 0;
        DataBuffer blob, sig;
        (void)sshwire::readSshBinaryString(msg, at, blob, nullptr);
        (void)sshwire::readSshBinaryString(msg, at, sig, nullptr);
        StringBuffer fp;
        if (which == 7) {
            DataBuffer key;
            if (parseEd25519HostKey(blob, key, log)) {
                sshMd5Fingerprint("ssh-ed25519", 256, blob, fp);
                (void)verifyEd25519HostKeySig(key, sig, H, log);
            }
        } else {
            const char* name = variant % 2 ? "ecdsa-sha2-nistp384" : "ecdsa-sha2-nistp256";
            ec::EcPublicKey key;
            if (parseEcdsaHostKey(blob, name, key, log))
                (void)verifyEcdsaHostKeySig(key, name, sig, H, log);
        }
        break;
    }
    default: {
        SshKnownHosts known;
        known.loadText(msg.getString(), msg.getSize());
        known.keyTypesFor("127.0.0.1", 2222);
        known.check("127.0.0.1", 22, "ssh-rsa", msg);
        // The message as a key blob of a type the variant picks.
        static const char* const kTypes[] = {"ssh-rsa", "ecdsa-sha2-nistp521",
                                             "ssh-ed25519-cert-v01@openssh.com",
                                             "sk-ecdsa-sha2-nistp256@openssh.com", "x@y.test"};
        (void)hostKeyBlobIsWhole(kTypes[variant % 5], msg);
        break;
    }
    }
    return 0;
}
