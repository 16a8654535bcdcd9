// The key exchange after KEXINIT: curve25519 and ECDH on P-256 and P-384,
// Diffie-Hellman groups 1, 14 and 16 or a group exchange; the exchange hash,
// the host-key check and the six derived keys.
#include "core/log/LogBase.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"
#include "pki/dsa/DsaKey.h"
#include "pki/ec/EcKey.h"
#include "pki/ec/Ecdh.h"
#include "pki/rsa/RsaKey.h"
#include "platform/sshsettings.h"
#include "ssh/SshHostKey.h"
#include "ssh/SshKnownHosts.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

namespace tessaro {

// Derives one key as hashes of K, H, the letter and the session ID, cut to the wanted length.
// kMpint must already be in mpint encoding, since its bytes go into the hash as they are. A length
// above kMaxDerivedKey fails and leaves out empty, because out is wiped before the check.
bool deriveSshKey(int32_t hashId, uint32_t length, const DataBuffer& kMpint, const DataBuffer& H,
                  char letter, const DataBuffer& sessionId, DataBuffer& out) {
    out.secureClear();
    if (length > kMaxDerivedKey) return false;
    DataBuffer input, k;
    input.appendDb(kMpint);
    input.appendDb(H);
    input.appendByte(static_cast<unsigned char>(letter));
    input.appendDb(sessionId);
    digestBytes(input.getData(), input.getSize(), hashId, k);
    // Further blocks hash K || H || everything derived so far.
    while (k.getSize() < length) {
        // The input is rebuilt each round, without the letter and session ID, which enter the
        // first block alone. With SHA-1 and length 64, k grows 20, 40, 60, 80 bytes, so three
        // extra rounds run.
        input.secureClear();
        input.appendDb(kMpint);
        input.appendDb(H);
        input.appendDb(k);
        DataBuffer more;
        digestBytes(input.getData(), input.getSize(), hashId, more);
        k.appendDb(more);
        more.secureClear();
    }
    input.secureClear();
    // The last block may overshoot, so just the first length bytes are taken: 64 of the 80 in the
    // SHA-1 case.
    out.append(k.getData(), length);
    k.secureClear();
    return true;
}

// Binds deriveSshKey to this exchange: K and H are the current ones, while the session ID stays
// that of the first exchange. The hash is the one the key-exchange method names, the same as for
// H. Needs m_dh.K, m_H and m_sessionId to be set.
bool SshTransport::deriveKey(uint32_t length, char letter, DataBuffer& out) {
    DataBuffer kMpint;
    sshwire::appendMpint(m_dh.K, kMpint);
    bool ok =
        deriveSshKey(kexHashId(m_negotiated.kex), length, kMpint, m_H, letter, m_sessionId, out);
    kMpint.secureClear();
    return ok;
}

// Fills the six entries of m_keys in letter order: IVs (A, B), cipher keys (C, D), MAC keys (E,
// F), each pair client-to-server first. The order of lengths must match, because the index alone
// picks the letter.
bool SshTransport::deriveAllKeys(LogBase& log) {
    const Negotiated& n = m_negotiated;
    // No MAC key where the cipher authenticates by itself.
    const uint32_t lengths[6] = {cipherIvBytes(n.cipherCS),
                                 cipherIvBytes(n.cipherSC),
                                 cipherKeyBytes(n.cipherCS),
                                 cipherKeyBytes(n.cipherSC),
                                 isAead(n.cipherCS) ? 0 : macKeyBytes(n.macCS),
                                 isAead(n.cipherSC) ? 0 : macKeyBytes(n.macSC)};
    for (int i = 0; i < 6; ++i) {
        // Nothing to derive, but the entry is still wiped, so a key from an earlier exchange does
        // not linger after a re-exchange picks an AEAD cipher.
        if (lengths[i] == 0) {
            m_keys[i].secureClear();
            continue;
        }
        // The index gives the letter: i = 2 yields 'C', the client-to-server cipher key.
        if (!deriveKey(lengths[i], static_cast<char>('A' + i), m_keys[i])) {
            log.LogError("Failed to derive a session key.");
            return false;
        }
    }
    return true;
}

// Builds H from both sides' identification strings and KEXINIT payloads, the host key, the public
// values and K. The server hashes the same fields, so any change in order or encoding makes its
// signature fail to verify. Call it after the reply is parsed, which supplies the host key, the
// server's value and K.
bool SshTransport::computeExchangeHash(uint32_t replyMsgType, uint32_t pbits, LogBase& log,
                                       bool verbose) {
    (void)pbits; // the group-exchange sizes hashed are those of the request sent
    // Held by pointer so that the log context, opened in verbose mode alone, lasts until the
    // function returns.
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) {
        ctx = std::make_unique<LogContextExitor>(log, "computeExchangeHash");
        log.LogDataLong("dhReplyMsgType", static_cast<int32_t>(replyMsgType));
        log.logDataBracketed("serverVersion", m_serverVersion.getString());
    }
    DataBuffer in;
    sshwire::appendSshString(m_clientIdentifier.getString(), in);
    sshwire::appendSshString(m_serverVersion.getString(), in);
    sshwire::appendSshBytes(m_I_C.getData(), m_I_C.getSize(), in);
    sshwire::appendSshBytes(m_I_S.getData(), m_I_S.getSize(), in);
    // Hashing the host key blob ties the signature over H to this very key.
    sshwire::appendSshBytes(m_hostKeyBlob.getData(), m_hostKeyBlob.getSize(), in);
    if (isEcdhKex()) {
        // RFC 5656 section 4 and RFC 8731: both public values as strings.
        sshwire::appendSshBytes(m_ecdhClient.getData(), m_ecdhClient.getSize(), in);
        sshwire::appendSshBytes(m_ecdhServer.getData(), m_ecdhServer.getSize(), in);
    } else {
        // Message 33 is the group-exchange reply. There the group was negotiated, so the requested
        // sizes and the received p and g are hashed too; with a fixed group both sides know them
        // already.
        if (replyMsgType == 33) {
            sshwire::appendUint32(m_gexMin, in);
            sshwire::appendUint32(m_gexN, in);
            sshwire::appendUint32(m_gexMax, in);
            sshwire::appendMpint(m_dh.p, in);
            sshwire::appendMpint(m_dh.g, in);
        }
        sshwire::appendMpint(m_dh.e, in);
        sshwire::appendMpint(m_f, in);
    }
    // K comes last in both branches. The ECDH path also stores its secret in m_dh.K, so this line
    // serves every method.
    sshwire::appendMpint(m_dh.K, in);
    const int32_t hashId = kexHashId(m_negotiated.kex);
    log.LogInfo(hashId == hashid::kSha1     ? "Using SHA-1 for Exchange Hash"
                : hashId == hashid::kSha256 ? "Using SHA256 for Exchange Hash"
                : hashId == hashid::kSha384 ? "Using SHA384 for Exchange Hash"
                                            : "Using SHA512 for Exchange Hash");
    digestBytes(in.getData(), in.getSize(), hashId, m_H);
    // The buffer holds K, so it is wiped once H is computed.
    in.secureClear();
    return true;
}

// Tells the elliptic-curve methods, whose public values travel as strings, from the Diffie-Hellman
// ones, which use mpints. startDh, finishDh and computeExchangeHash all branch on it and so stay
// in step.
bool SshTransport::isEcdhKex() const {
    const int32_t k = m_negotiated.kex;
    return k == kKexCurve25519 || k == kKexEcdhP256 || k == kKexEcdhP384;
}

namespace {

// Each of these parses a host key of its kind, fills its fingerprint and
// checks the signature over H; false (logged) when either fails.
bool dssHostSignatureHolds(const DataBuffer& blob, const DataBuffer& sig, const DataBuffer& H,
                           bool firstExchange, StringBuffer& fingerprint, LogBase& log,
                           bool verbose) {
    DsaKey key;
    if (!parseDssHostKey(blob, key, log, verbose)) {
        log.LogError("Failed to parse DSS host key");
        return false;
    }
    log.LogInfo("DSS host key parsed successfully.");
    // The fingerprint is filled before the signature is checked, so the caller may use it only
    // when this function returns true.
    if (!dssHostKeyFingerprint(key, fingerprint)) {
        log.LogError("Failed to compute the host key fingerprint.");
        return false;
    }
    // On failure the key, signature and hash go to the log in hex; the (1) or (2) in the message
    // tells a first exchange from a re-exchange.
    if (!dssVerifySig(key, sig, H, log, verbose)) {
        log.LogDataHex("dss_key", blob.getData(), blob.getSize());
        log.LogDataHex("sigH", sig.getData(), sig.getSize());
        log.LogDataHex("exchangeHash", H.getData(), H.getSize());
        log.LogError(firstExchange ? "DSS signature verification failure. (1)"
                                   : "DSS signature verification failure. (2)");
        return false;
    }
    if (verbose) log.LogInfo("DSS signature verification success");
    return true;
}

// Serves all three RSA algorithms: the key format is the same, and alg selects just the signature
// name and hash.
bool rsaHostSignatureHolds(int32_t alg, const DataBuffer& blob, const DataBuffer& sig,
                           const DataBuffer& H, bool firstExchange, StringBuffer& fingerprint,
                           LogBase& log) {
    RsaKey key;
    if (!parseRsaHostKey(blob, key, log)) {
        log.LogError("Failed to parse RSA host key");
        return false;
    }
    log.LogInfo("RSA host key parsed successfully.");
    if (!sshRsaFingerprint(key, fingerprint)) {
        log.LogError("Failed to compute the host key fingerprint.");
        return false;
    }
    if (firstExchange) {
        StringBuffer xml;
        if (rsaKeyToXml(key, true, xml, log)) log.LogData("keyXml", xml.getString());
    }
    // The hash follows the negotiated algorithm, with SHA-1 as the remaining case for plain
    // kHostKeyRsa. Passing the matching name along with it holds the server to what was
    // negotiated.
    const int32_t hashId = alg == SshTransport::kHostKeyRsaSha512   ? hashid::kSha512
                           : alg == SshTransport::kHostKeyRsaSha256 ? hashid::kSha256
                                                                    : hashid::kSha1;
    if (!verifyRsaHostKeySigAs(key, SshTransport::hostKeyAlgName(alg), hashId, sig, H, log)) {
        log.LogError("RSA signature verification failure.");
        return false;
    }
    log.LogInfo(firstExchange ? "RSA signature verification success." : "RSA signature is valid.");
    return true;
}

bool ed25519HostSignatureHolds(const DataBuffer& blob, const DataBuffer& sig, const DataBuffer& H,
                               StringBuffer& fingerprint, LogBase& log) {
    DataBuffer key;
    if (!parseEd25519HostKey(blob, key, log)) return false;
    // 256 is the bit size shown for an Ed25519 key; the hash is taken over the whole blob.
    sshMd5Fingerprint("ssh-ed25519", 256, blob, fingerprint);
    if (!verifyEd25519HostKeySig(key, sig, H, log)) {
        log.LogError("Ed25519 signature verification failure.");
        return false;
    }
    return true;
}

// One function for the ECDSA curves: keyType is passed to both the parser and the verifier, so the
// key and its signature are held to the same negotiated type.
bool ecdsaHostSignatureHolds(const char* keyType, const DataBuffer& blob, const DataBuffer& sig,
                             const DataBuffer& H, StringBuffer& fingerprint, LogBase& log) {
    ec::EcPublicKey key;
    if (!parseEcdsaHostKey(blob, keyType, key, log)) return false;
    // The size shown comes from the curve: P-256 has 32-byte coordinates, giving 256, and P-384
    // has 48, giving 384.
    sshMd5Fingerprint(keyType, static_cast<int32_t>(8 * ec::coordinateBytes(key.curve)), blob,
                      fingerprint);
    if (!verifyEcdsaHostKeySig(key, keyType, sig, H, log)) {
        log.LogError("ECDSA signature verification failure.");
        return false;
    }
    return true;
}

} // namespace

// Accepts the host key in stages: the blob's type, then the signature over m_H, then the key's
// identity. A first exchange asks the known-hosts file; a re-exchange compares with the key
// accepted earlier. m_H must already be computed for the current reply.
bool SshTransport::checkHostKey(LogBase& log, bool verbose) {
    // An empty session ID marks the first exchange. finishDh sets it after this check succeeds, so
    // it must not be filled any earlier.
    bool firstExchange = m_sessionId.getSize() == 0;
    const int32_t alg = m_negotiated.hostKey;
    const char* keyType = hostKeyType(alg);
    // The blob must be of the negotiated kind.
    StringBuffer blobType;
    uint32_t at = 0;
    // A key blob begins with its type name. The comparison uses the key type, not the signature
    // algorithm, since RSA blobs say ssh-rsa even when a SHA-2 signature was negotiated (RFC
    // 8332).
    if (!sshwire::readSshString(m_hostKeyBlob, at, blobType) || !blobType.equals(keyType)) {
        log.LogError("Host key is not of the negotiated type.");
        log.LogData("hostKeyType", blobType.getString());
        return false;
    }
    StringBuffer fingerprint;
    const char* verified = nullptr;
    if (alg == kHostKeyDss) {
        if (!dssHostSignatureHolds(m_hostKeyBlob, m_signature, m_H, firstExchange, fingerprint, log,
                                   verbose))
            return false;
        verified = "DSS signature verified";
    } else if (alg == kHostKeyRsa || alg == kHostKeyRsaSha256 || alg == kHostKeyRsaSha512) {
        if (!rsaHostSignatureHolds(alg, m_hostKeyBlob, m_signature, m_H, firstExchange, fingerprint,
                                   log))
            return false;
        verified = "RSA signature verified";
    } else if (alg == kHostKeyEd25519) {
        if (!ed25519HostSignatureHolds(m_hostKeyBlob, m_signature, m_H, fingerprint, log))
            return false;
        verified = "Ed25519 signature verified";
    } else {
        // Whatever is not DSS, RSA or Ed25519 is handled as ECDSA, so a new host-key algorithm of
        // another kind needs its own branch above.
        if (!ecdsaHostSignatureHolds(keyType, m_hostKeyBlob, m_signature, m_H, fingerprint, log))
            return false;
        verified = "ECDSA signature verified";
    }
    sessionLogLine("TRAN* ", verified, "\r\n");
    std::string sha256 = sshSha256Fingerprint(m_hostKeyBlob);

    if (!firstExchange) {
        // The server may not change its key within a connection.
        if (!m_hostKeyBlob.equals(m_firstHostKeyBlob)) {
            log.LogError("The server presented a different host key in a key re-exchange.");
            log.LogData("hostKeyFingerprint", fingerprint.getString());
            log.LogData("hostKeySha256", sha256.c_str());
            return false;
        }
        return true;
    }
    // The known-hosts check comes after the signature check, so a key is not recorded until the
    // server has proved it holds the private half.
    if (!checkKnownHost(keyType, fingerprint, sha256, log)) return false;
    // These members are set once the key has been accepted. m_firstHostKeyBlob is what later
    // re-exchanges are compared with.
    m_hostKeyFingerprint.setSb(fingerprint);
    m_hostKeySha256.setString(sha256.c_str());
    m_firstHostKeyBlob.copyFrom(m_hostKeyBlob);
    return true;
}

// Looks the key up by host, port and key type. A mismatch or revocation refuses the connection, an
// unknown host is refused or recorded depending on the strict setting, and any other result
// passes.
bool SshTransport::checkKnownHost(const char* keyType, const StringBuffer& fingerprint,
                                  const std::string& sha256, LogBase& log) {
    std::string path = platform::sshKnownHostsPath();
    SshKnownHosts known;
    // If loading fails, the connection is refused instead of treating the host as unknown.
    if (!known.load(path.c_str(), log)) return false;
    const char* host = m_hostname.getString();
    SshKnownHosts::Result r = known.check(host, m_port, keyType, m_hostKeyBlob);
    if (r == SshKnownHosts::Result::kMismatch || r == SshKnownHosts::Result::kRevoked) {
        log.LogError(r == SshKnownHosts::Result::kRevoked
                         ? "The server's host key is marked as revoked."
                         : "The server's host key differs from the one on record.");
        log.LogData("knownHostsPath", path.c_str());
        log.LogData("hostKeyFingerprint", fingerprint.getString());
        log.LogData("hostKeySha256", sha256.c_str());
        sessionLogLine("TRAN* ", "Host key refused.", "\r\n");
        return false;
    }
    if (r == SshKnownHosts::Result::kUnknown) {
        // In strict mode an unknown host is refused and nothing is written to the file.
        if (platform::sshStrictHostKeys()) {
            log.LogError("The server's host key is not on record (strict host-key checking).");
            log.LogData("knownHostsPath", path.c_str());
            log.LogData("hostKeyFingerprint", fingerprint.getString());
            log.LogData("hostKeySha256", sha256.c_str());
            return false;
        }
        // The result of writing decides just the log message; the host is accepted for this
        // connection either way.
        if (SshKnownHosts::appendEntry(path.c_str(), host, m_port, keyType, m_hostKeyBlob, log))
            log.LogInfo("Recorded the host key of a new host.");
        log.LogData("knownHostsPath", path.c_str());
    }
    return true;
}

// Reads p and g from the group-exchange answer and stores them in m_dh for sendDhInit. The checks
// matter because here the server picks the group.
bool SshTransport::parseGexGroup(const DataBuffer& payload, LogBase& log) {
    // Skips the message type, which is byte 0 of the payload.
    uint32_t cursor = 1;
    BigWords p, g;
    if (sshwire::payloadMsgType(payload) != 31 || !sshwire::readMpint(payload, cursor, p, &log) ||
        !sshwire::readMpint(payload, cursor, g, &log)) {
        log.LogError("Failed to parse KEX_DH_GEX_GROUP.");
        return false;
    }
    uint32_t pBits = bigWordsBitLength(&p);
    // Both limits are inclusive and are the very values startDh sent in the request.
    if (pBits < m_gexMin || pBits > m_gexMax) {
        log.LogError("The server's group is outside the sizes asked for.");
        log.LogDataLong("groupBits", static_cast<int32_t>(pBits));
        return false;
    }
    // The group is stored before g is tested, as m_dh does the range test itself. A false return
    // can therefore leave the refused group in m_dh, and the exchange must end there.
    m_dh.setP(std::move(p));
    m_dh.setG(std::move(g));
    if (!m_dh.inOpenRange(m_dh.g)) {
        log.LogError("The server's group generator is out of range.");
        return false;
    }
    return true;
}

// Reads the host key, f and the signature in wire order, then computes K. It does not check the
// message type; runDhExchange has done so. Nothing is verified yet: the signature needs H, which
// in turn needs f and K.
bool SshTransport::parseDhReply(const DataBuffer& payload, LogBase& log) {
    uint32_t cursor = 1;
    m_hostKeyBlob.clear();
    m_signature.clear();
    if (!sshwire::readSshBinaryString(payload, cursor, m_hostKeyBlob, &log) ||
        !sshwire::readMpint(payload, cursor, m_f, &log) ||
        !sshwire::readSshBinaryString(payload, cursor, m_signature, &log)) {
        log.LogError("Failed to parse server host key.");
        return false;
    }
    // Fails when f is out of range. On success m_dh.K is ready for the exchange hash and key
    // derivation.
    if (!m_dh.computeK(m_f)) {
        log.LogError("The server's value f is out of range.");
        return false;
    }
    return true;
}

// The elliptic-curve counterpart of parseDhReply: the same three fields, with the server's public
// value as a string instead of an mpint. It leaves its result in m_dh.K, so the steps that follow
// need not know which method ran.
bool SshTransport::parseEcdhReply(const DataBuffer& payload, LogBase& log) {
    uint32_t cursor = 1;
    m_hostKeyBlob.clear();
    m_signature.clear();
    m_ecdhServer.clear();
    if (!sshwire::readSshBinaryString(payload, cursor, m_hostKeyBlob, &log) ||
        !sshwire::readSshBinaryString(payload, cursor, m_ecdhServer, &log) ||
        !sshwire::readSshBinaryString(payload, cursor, m_signature, &log)) {
        log.LogError("Failed to parse server host key.");
        return false;
    }
    // The shared secret: X25519's output or the x coordinate, read as an
    // unsigned big-endian number (RFC 8731 section 3.1, RFC 5656 section 4).
    DataBuffer secret;
    // m_ecdh exists from prepareEcdh until a reply has been used. A second reply without a new key
    // pair fails here instead of reusing the old private value.
    if (!m_ecdh ||
        !m_ecdh->sharedSecret(m_ecdhServer.getData(), m_ecdhServer.getSize(), secret, log)) {
        log.LogError("The server's key-exchange value is not usable.");
        return false;
    }
    // Any K from an earlier exchange is wiped before it is replaced.
    m_dh.K.wipe();
    m_dh.K = BigWords::fromBytes(secret.getData(), secret.getSize());
    secret.secureClear();
    // Our private value has done its work.
    m_ecdh.reset();
    return true;
}

// Makes a fresh key pair for each exchange. Call it for elliptic-curve methods alone, since
// anything but curve25519 and P-256 falls through to P-384.
bool SshTransport::prepareEcdh(LogBase& log) {
    const int32_t kex = m_negotiated.kex;
    const ec::EcdhGroup group = kex == kKexCurve25519 ? ec::EcdhGroup::X25519
                                : kex == kKexEcdhP256 ? ec::EcdhGroup::P256
                                                      : ec::EcdhGroup::P384;
    m_ecdh = std::make_unique<ec::EcdhEphemeral>();
    if (!m_ecdh->generate(group, log)) {
        log.LogError("Failed to make the key-exchange key pair.");
        return false;
    }
    // The public value is copied out because parseEcdhReply destroys m_ecdh before
    // computeExchangeHash needs that value.
    m_ecdhClient.copyFrom(m_ecdh->publicShare());
    return true;
}

// Sends the client's first message. The ECDH and fixed-group methods send their public value at
// once; a group exchange sends just its size request, and runDhExchange calls sendDhInit after the
// group arrives.
bool SshTransport::startDh(ProgressMonitor* monitor, LogBase& log, bool verbose) {
    uint32_t numBits = 0, pbits = 0;
    dhKeySizes(numBits, pbits);
    const int32_t kex = m_negotiated.kex;
    if (isEcdhKex()) {
        if (!prepareEcdh(log)) return false;
        DataBuffer init;
        // ECDH_INIT shares number 30 with KEXDH_INIT; the negotiated method tells the server which
        // one it is.
        init.appendByte(30);
        sshwire::appendSshBytes(m_ecdhClient.getData(), m_ecdhClient.getSize(), init);
        if (!sendMessage("KEX_ECDH_INIT", init, monitor, log, verbose)) {
            log.LogError("Error sending the key-exchange value to server");
            return false;
        }
        log.LogInfo("Sent the key-exchange value to server.");
        return true;
    }
    if (kex == kKexGroup1 || kex == kKexGroup14 || kex == kKexGroup14Sha256 ||
        kex == kKexGroup16Sha512) {
        // The method name and the group number differ for kKexGroup1, which uses Oakley Group 2.
        // Both group 14 methods load the same group and differ in their hash.
        const int32_t group = kex == kKexGroup1 ? 2 : kex == kKexGroup16Sha512 ? 16 : 14;
        log.LogInfo(group == 2    ? "Using Oakley Group 2."
                    : group == 14 ? "Using Oakley Group 14."
                                  : "Using MODP Group 16.");
        m_dh.loadGroup(group);
        return sendDhInit(monitor, log, verbose);
    }
    log.LogInfo("Using GEX Group.");
    // The three sizes are kept in members because computeExchangeHash must repeat them exactly as
    // sent, and parseGexGroup checks the answer against the limits.
    m_gexMin = kGexMinBits;
    m_gexN = pbits;
    m_gexMax = kGexMaxBits;
    DataBuffer req;
    req.appendByte(34);
    sshwire::appendUint32(m_gexMin, req);
    sshwire::appendUint32(m_gexN, req);
    sshwire::appendUint32(m_gexMax, req);
    log.LogInfo("Sending KEX_DH_GEX_REQUEST...");
    log.LogDataLong("pbits", static_cast<int32_t>(pbits));
    if (!sendMessage("KEX_DH_GEX_REQUEST", req, monitor, log, verbose)) {
        log.LogError("Error sending KEX_DH_GEX_REQUEST message to server");
        return false;
    }
    return true;
}

// Creates e and sends it. The group must already be in m_dh, from loadGroup in startDh or from
// parseGexGroup.
bool SshTransport::sendDhInit(ProgressMonitor* monitor, LogBase& log, bool verbose) {
    uint32_t numBits = 0, pbits = 0;
    dhKeySizes(numBits, pbits);
    // Bounds the size before it is doubled below, so at most 20000 is passed on.
    if (numBits < 1 || numBits > 10000) {
        log.LogError("Invalid number of bits for e.");
        log.LogDataLong("numBits", static_cast<int32_t>(numBits));
        return false;
    }
    // Passes twice the computed size: numBits of 256 gives 512. The new e must also pass the range
    // test before it is sent.
    if (!m_dh.createE(2 * numBits) || !m_dh.inOpenRange(m_dh.e)) {
        log.LogError("Failed to create e.");
        return false;
    }
    const bool gex = m_negotiated.kex == kKexGexSha1 || m_negotiated.kex == kKexGexSha256;
    DataBuffer init;
    // A group exchange uses 32 for its init, as 30 and 31 have other meanings there; the fixed
    // groups use 30.
    init.appendByte(gex ? 32 : 30);
    sshwire::appendMpint(m_dh.e, init);
    if (!sendMessage("KEXDH_INIT", init, monitor, log, verbose)) {
        log.LogError("Error sending e to server");
        return false;
    }
    log.LogInfo("Sent e to server.");
    return true;
}

// Turns the server's reply into active outgoing keys. The order is binding: parsing yields K, the
// hash needs K, the signature check needs the hash, and keys are derived only after the host key
// is accepted. Any failure returns before NEWKEYS is sent or, if sending fails, before the
// outgoing keys are switched.
bool SshTransport::finishDh(const DataBuffer& reply, ProgressMonitor* monitor, LogBase& log,
                            bool verbose) {
    uint32_t numBits = 0, pbits = 0;
    dhKeySizes(numBits, pbits);
    if (!(isEcdhKex() ? parseEcdhReply(reply, log) : parseDhReply(reply, log))) return false;
    if (!computeExchangeHash(sshwire::payloadMsgType(reply), pbits, log, verbose)) return false;
    // Read before the session ID is set below, which would make every exchange look like a later
    // one.
    bool first = m_sessionId.getSize() == 0;
    if (!checkHostKey(log, verbose)) return false;
    // The first H becomes the session ID for the whole connection; a re-exchange keeps it. It must
    // be set before deriveAllKeys, which hashes it into every key.
    if (first) m_sessionId.copyFrom(m_H);
    if (!deriveAllKeys(log)) return false;

    log.LogInfo("Sending newkeys to server...");
    DataBuffer newKeys;
    newKeys.appendByte(21);
    // NEWKEYS itself still goes out under the old state, so the switch must come after this call.
    if (!sendMessage("NEWKEYS", newKeys, monitor, log, verbose)) {
        log.LogError("Error sending newkeys to server");
        return false;
    }
    // What we send from here on goes under the new keys.
    if (m_strictKex) m_outSeq = 0;
    // Switches the outgoing direction alone. Incoming packets stay under the old keys until
    // runDhExchange has read the server's NEWKEYS.
    if (!activateOutgoing(log)) return false;
    log.LogInfo("Expecting newkeys from server...");
    return true;
}

// Runs the exchange from the first message to the server's NEWKEYS, reading each answer in turn. A
// false return can leave the connection half switched, with new keys outgoing and old ones
// incoming, so it cannot simply go on.
bool SshTransport::runDhExchange(ProgressMonitor* monitor, LogBase& log, IoOutcome& status,
                                 bool verbose) {
    const bool gex = m_negotiated.kex == kKexGexSha1 || m_negotiated.kex == kKexGexSha256;
    // Number 31 depends on the method: in a group exchange it carries the group and the reply is
    // 33, while elsewhere 31 is the reply itself.
    const uint32_t replyMsg = gex ? 33 : 31;
    if (!startDh(monitor, log, verbose)) return false;
    DataBuffer payload;
    if (gex) {
        if (!readSkipping(payload, false, "Failed to read KEX_DH_GEX_REQUEST response", monitor,
                          log, status, verbose))
            return false;
        if (sshwire::payloadMsgType(payload) != 31) {
            log.LogError("Unexpected message received.  Expected KEX_DH_GEX_GROUP.");
            log.LogDataLong("msgType", static_cast<int32_t>(sshwire::payloadMsgType(payload)));
            return false;
        }
        if (!parseGexGroup(payload, log)) return false;
        log.LogInfo("Received GEX Group.");
        // startDh sent just the size request, so e follows here, now that the group is known.
        if (!sendDhInit(monitor, log, verbose)) return false;
    }

    if (!readSkipping(payload, false, "Failed to read e response", monitor, log, status, verbose))
        return false;
    // The parsers called by finishDh skip the type byte unchecked, so a wrong message must be
    // stopped here.
    if (sshwire::payloadMsgType(payload) != replyMsg) {
        log.LogError("Unexpected message received.");
        log.LogDataLong("expected", static_cast<int32_t>(replyMsg));
        log.LogDataLong("msgType", static_cast<int32_t>(sshwire::payloadMsgType(payload)));
        return false;
    }
    if (!finishDh(payload, monitor, log, verbose)) return false;
    if (!readSkipping(payload, false, "Failed to read newkeys response", monitor, log, status,
                      verbose))
        return false;
    // The incoming keys may change only at this message, since the server sends everything up to
    // and including it under the old ones.
    if (sshwire::payloadMsgType(payload) != 21) {
        log.LogError("Expected newkeys message");
        log.LogDataLong("received", static_cast<int32_t>(sshwire::payloadMsgType(payload)));
        return false;
    }
    sessionLogLine("TRAN* ", "SSH Key Exchange Success.", "\r\n");
    log.LogInfo("SSH Key Exchange Success.");
    if (m_strictKex) m_inSeq = 0;
    // Runs after the NEWKEYS has been read; with strict key exchange the incoming count has just
    // restarted, so the next packet is number 0, mirroring the outgoing side in finishDh.
    if (!activateIncoming(log)) return false;
    // Cleared last, so a failed first exchange still counts as the initial one.
    m_initialKex = false;
    return true;
}

} // namespace tessaro
