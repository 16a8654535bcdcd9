#pragma once

// The crypt facade: all symmetric encryption and decryption elsewhere in the
// library goes through this object, which picks the cipher by name. Its
// settings (algorithm, key and key length, IV, mode, padding, hash, PBE
// parameters, certificates for public-key encryption) configure a new cipher
// object for each whole-buffer call. A long stream can also be processed in
// pieces of any size, with the cipher state (CBC/CFB chain, RC4 key stream)
// carried from one call to the next; the TLS record layer and the SSH
// transport depend on this and keep one facade per direction.
//
// Algorithm ids from cryptAlgNameToId:
//   1 PKCS#7 enveloped (public key)   2 AES        3 Blowfish (old variant)
//   4 Twofish                         5 none       6 Blowfish
//   7 DES / 3DES (key length decides) 8 RC2        9 ARC4
//   10 PBES1                          11 PBES2
//
// Cipher modes of the facade: 0 CBC, 1 ECB, 2 CFB. Each cipher object has
// its own numbering, and not every cipher has every mode:
//
//   AES, Twofish, RC2:   0 CBC, 1 ECB, 2 CBC
//   DES, Blowfish (6):   0 CBC, 1 ECB, 2 CFB
//   older Blowfish (3):  always ECB
//   ARC4:                a stream cipher; the mode is ignored
//
// Chunked calls: the caller marks each call with the first-chunk and
// last-chunk flags. A sequence opens with first set (last clear), continues
// with both clear and closes with last set. A partial block is kept back for
// the next call, and padding is only added or stripped on the last chunk. By
// default both flags are set, so each call handles one complete buffer. The
// TLS and SSH record layers set first on their first record only, so the
// chain keeps going and nothing is ever padded.
//
// Secrets (key, IV, HMAC key, password, private key) are wiped when replaced
// and at destruction and never reach a log.

#include "charset/_tsCharset.h"
#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "cryptfacade/ClsEncode.h"
#include "crypto/CryptoPtr.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class AlgorithmIdentifier;
class Certificate;
class ClsCert;
class DataSource;
class LogBase;
class Output;
class ProgressMonitor;
class SystemCerts;

class ClsCrypt : public ClsEncode, public TessaroCritSec, public ClsBase {
public:
    static constexpr int32_t kAlgPki = 1;
    static constexpr int32_t kAlgAes = 2;
    static constexpr int32_t kAlgBlowfishOld = 3;
    static constexpr int32_t kAlgTwofish = 4;
    static constexpr int32_t kAlgNone = 5;
    static constexpr int32_t kAlgBlowfish = 6;
    static constexpr int32_t kAlgDes = 7;
    static constexpr int32_t kAlgRc2 = 8;
    static constexpr int32_t kAlgArc4 = 9;
    static constexpr int32_t kAlgPbes1 = 10;
    static constexpr int32_t kAlgPbes2 = 11;

    static constexpr int32_t kModeCbc = 0;
    static constexpr int32_t kModeEcb = 1;
    static constexpr int32_t kModeCfb = 2;

    // Size of the pieces encryptSourceToOutput reads: whole blocks for every
    // block size of the family.
    static constexpr uint32_t kSourcePiece = 64000;

    ClsCrypt();
    ~ClsCrypt() override;

    // ---- Settings ----------------------------------------------------------

    // Keeps the normalised name ("-" removed, trimmed, lower-cased) and sets
    // the algorithm id from it; an unknown name selects AES.
    void setCryptAlgorithm(const char* name);
    // The normalised name as set.
    const StringBuffer& cryptAlgorithm() const { return m_algorithmName; }
    void setAlgorithmId(int32_t id) { m_algorithmId = id; }
    int32_t getAlgorithmId() const { return m_algorithmId; }
    void setKeyLength(int32_t bits) { m_keyLength = bits; }
    int32_t getKeyLength() const { return m_keyLength; }
    void setRc2EffectiveKeyLength(int32_t bits) { m_rc2EffectiveKeyLength = bits; }
    int32_t getRc2EffectiveKeyLength() const { return m_rc2EffectiveKeyLength; }
    void setCipherMode(int32_t mode) { m_cipherMode = mode; }
    int32_t getCipherMode() const { return m_cipherMode; }
    void setPaddingScheme(int32_t scheme) { m_paddingScheme = scheme; }
    int32_t getPaddingScheme() const { return m_paddingScheme; }
    void setFirstChunk(bool b) { m_firstChunk = b; }
    void setLastChunk(bool b) { m_lastChunk = b; }
    bool getFirstChunk() const { return m_firstChunk; }
    bool getLastChunk() const { return m_lastChunk; }
    bool chunkInProgress() const { return m_chunkInProgress; }

    // Hash by name (hashAlgNameToId) for HMAC and the password-based schemes.
    void setHashAlgorithm(const char* name);
    // Appends the name of the hash id.
    void getHashAlgorithm(StringBuffer& out) const;
    int32_t getHashId() const { return m_hashId; }

    void setSecretKey(const DataBuffer& key);
    void setSecretKeyBytes(const void* bytes, uint32_t n);
    // Keeps no more than 16 leading bytes and marks the IV as set.
    void setIv(const DataBuffer& iv);
    void setIvBytes(const void* bytes, uint32_t n);
    // Replaces `out` with the IV when set, else empties it.
    void getIv(DataBuffer& out) const;
    bool isIvSet() const { return m_ivSet; }

    // Password-based schemes (ids 10 and 11).
    void setPassword(const XString& password);
    // The charset the password is converted to ("ansi" by default).
    void setCharset(const char* name);
    void getCharset(StringBuffer& out) const;
    // The inner algorithm of PBES1 and PBES2 ("des" by default).
    void setPbesAlgorithm(const char* name) { m_pbesAlgorithm.setString(name); }
    void setSalt(const DataBuffer& salt);
    void setIterationCount(int32_t n) { m_iterationCount = n; }
    int32_t getIterationCount() const { return m_iterationCount; }

    // Public-key encryption (id 1).
    void addEncryptCert(std::unique_ptr<Certificate> cert);
    void clearEncryptCerts();
    void setDecryptCert(std::unique_ptr<Certificate> cert);
    // A private key (DER) to use with the decrypt certificate; wiped when
    // replaced.
    void setPrivateKeyDer(const DataBuffer& der);
    // Content-encryption algorithm id of the enveloped data (8, RC2, unless
    // set).
    void setPkcs7CryptAlgId(int32_t id) { m_pkcs7CryptAlgId = id; }
    // The certificate of the last public-key decryption, or null.
    ClsCert* lastDecryptCert() const { return m_lastDecryptCert.get(); }
    // Subject of the certificate of the last public-key operation.
    const StringBuffer& certText() const { return m_certText; }

    void setVerbose(bool b) { m_verbose = b; }
    // The SSH ciphers "arcfour128" and "arcfour256" discard the first 1536
    // key-stream bytes; only ARC4 looks at this.
    void setDrop1536(bool b) { m_drop1536 = b; }
    // The cipher family name of the last operation ("rijndael", "des", ...).
    const StringBuffer& internalAlgorithmName() const { return m_internalName; }

    // Replaces the HMAC key. Takes the lock.
    void SetHmacKeyBytes(const DataBuffer& key);
    // Replaces `out` with the HMAC of the data under the HMAC key and the
    // hash id. Takes the lock. True.
    [[nodiscard]] bool HmacBytes(const DataBuffer& data, DataBuffer& out);

    // ---- Whole-buffer engines ---------------------------------------------

    // A new buffer with the result, or null with the reason logged.
    [[nodiscard]] std::unique_ptr<DataBuffer>
    encryptWithParams(const DataBuffer& in, ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] std::unique_ptr<DataBuffer> decryptWithParams(const DataBuffer& in, LogBase& log);

    // ---- Chunk-aware entry points -----------------------------------------

    // Route by the first-chunk and last-chunk flags; a new buffer or null.
    [[nodiscard]] std::unique_ptr<DataBuffer>
    encryptData(const DataBuffer& in, ProgressMonitor* monitor, LogBase& log, bool logParams);
    [[nodiscard]] std::unique_ptr<DataBuffer> decryptData(const DataBuffer& in, LogBase& log);
    // On success the result's bytes move into out, whose old content is wiped
    // first. With no result the error goes to the log and the call fails.
    [[nodiscard]] bool encryptBytes(const DataBuffer& in, DataBuffer& out, ProgressMonitor* monitor,
                                    LogBase& log, bool logParams);
    [[nodiscard]] bool decryptBytes(const DataBuffer& in, DataBuffer& out, LogBase& log);
    // decryptData under the lock and the log context "Decrypt" of the
    // object's own log.
    [[nodiscard]] bool Decrypt(const DataBuffer& in, DataBuffer& out);
    // Encrypts the whole source to the output in pieces of 64000 bytes.
    // True when everything was read, encrypted and written.
    [[nodiscard]] bool encryptSourceToOutput(DataSource& source, Output& output,
                                             ProgressMonitor* monitor, LogBase& log);

    // ---- Other -------------------------------------------------------------

    // 16 for AES and Twofish, 8 for DES, RC2 and both Blowfish objects, 1 for
    // ARC4, 0 for the others.
    int32_t blockSize() const;
    // Logs the settings in the context "EncryptionParams": names, lengths and
    // whether a key and an IV are set, never their bytes nor the data.
    void logEncryptionParams(const DataBuffer& in, LogBase& log);
    // Fills a PKCS#7 content-encryption identifier (OID, key length, a fresh
    // random IV) for an algorithm id and key length.
    [[nodiscard]] bool pkcs7ContentEncryptionAlg(int32_t algorithmId, int32_t keyLength,
                                                 AlgorithmIdentifier& alg, LogBase& log);
    // Sets the facade from such an identifier (always CBC).
    [[nodiscard]] bool applyAlgorithmIdentifier(const AlgorithmIdentifier& alg, LogBase& log);
    // Starts a public operation on the object's log (clears it, opens the
    // context, logs the build date and component information).
    void enterContext(const char* operation) { beginOperation(operation); }

private:
    // Configures the holder's object for the algorithm id from the settings;
    // with `logAlg` logs "algorithm" and "keyLength". False for ids without
    // a cipher object.
    [[nodiscard]] bool configure(CryptoPtr& holder, int32_t id, bool logAlg, bool chunked,
                                 LogBase& log);
    // Re-applies the settings to an object the chunk engines keep (no key
    // schedule is rebuilt).
    void reapply(CryptoPtr& holder, int32_t id, LogBase& log);
    void applyMode(CryptoPtr& holder, int32_t id);

    [[nodiscard]] std::unique_ptr<DataBuffer> encryptPki(const DataBuffer& in,
                                                         ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] std::unique_ptr<DataBuffer> decryptPki(const DataBuffer& in, LogBase& log);
    [[nodiscard]] std::unique_ptr<DataBuffer> runPbes(bool encrypt, const DataBuffer& in,
                                                      LogBase& log);

    // Chunk engines over a holder and chain of the caller's choosing (the
    // facade's own, or encryptSourceToOutput's local ones).
    [[nodiscard]] std::unique_ptr<DataBuffer> encryptFirst(CryptoPtr& holder, DataBuffer& chain,
                                                           const DataBuffer& in, LogBase& log);
    [[nodiscard]] std::unique_ptr<DataBuffer> encryptNextOrLast(CryptoPtr& holder,
                                                                DataBuffer& chain,
                                                                const DataBuffer& in, bool last,
                                                                LogBase& log);
    [[nodiscard]] std::unique_ptr<DataBuffer> decryptFirst(const DataBuffer& in, LogBase& log);
    [[nodiscard]] std::unique_ptr<DataBuffer> decryptNextOrLast(const DataBuffer& in, bool last,
                                                                LogBase& log);
    // The routing of the chunk flags, shared by both directions.
    [[nodiscard]] std::unique_ptr<DataBuffer> route(bool encrypt, const DataBuffer& in,
                                                    ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] std::unique_ptr<DataBuffer> wholeOp(bool encrypt, const DataBuffer& in,
                                                      ProgressMonitor* monitor, LogBase& log,
                                                      bool logResult);
    // Bytes held back per call: the block size, but 16 for the older
    // Blowfish, whose padding block is 16, so that a chunked stream ends
    // exactly as the whole-buffer encryption of the same bytes.
    uint32_t carryUnit() const;
    void warnAboutSettings(LogBase& log);
    // Logs the error for an id that cannot run in chunks.
    void logNoChunks(int32_t id, bool encrypt, LogBase& log);
    const char* algorithmLogName(int32_t id, bool chunked) const;
    void setInternalName(int32_t id);

    // Settings.
    StringBuffer m_algorithmName;
    int32_t m_keyLength = 128;
    int32_t m_rc2EffectiveKeyLength = 128;
    int32_t m_algorithmId = kAlgAes;
    int32_t m_hashId = 1;
    int32_t m_cipherMode = kModeCbc;
    int32_t m_paddingScheme = 0;
    bool m_firstChunk = true;
    bool m_lastChunk = true;
    bool m_chunkInProgress = false;
    DataBuffer m_secretKey;
    DataBuffer m_iv;
    bool m_ivSet = false;
    DataBuffer m_hmacKey;
    XString m_password;
    _tsCharset m_charset;
    StringBuffer m_pbesAlgorithm;
    DataBuffer m_salt;
    int32_t m_iterationCount = 1024;
    int32_t m_pkcs7CryptAlgId = kAlgRc2;
    std::vector<std::unique_ptr<Certificate>> m_encryptCerts;
    std::unique_ptr<Certificate> m_decryptCert;
    DataBuffer m_privateKeyDer;
    std::unique_ptr<ClsCert> m_lastDecryptCert;
    std::unique_ptr<SystemCerts> m_systemCerts;
    bool m_verbose = false;
    bool m_drop1536 = false;
    StringBuffer m_internalName;
    StringBuffer m_certText;

    // Chunk state.
    CryptoPtr m_holder;
    DataBuffer m_encChain;
    uint8_t m_decChain[16] = {};
    DataBuffer m_carry;
};

} // namespace tessaro
