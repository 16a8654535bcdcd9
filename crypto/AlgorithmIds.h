#pragma once

// The library's two small-integer namings of algorithms and the conversions
// between them and text names and object identifiers. Stateless; callable from
// any thread.
//
// Hash ids: SHA-1 = 1 (default), SHA-384 = 2, SHA-512 = 3, MD2 = 4, MD5 = 5,
// HAVAL = 6 (known by name; digesting falls back to SHA-1), SHA-256 = 7,
// MD4 = 8, RIPEMD-128/160/256/320 = 9/10/11/12.
//
// Crypt algorithm ids (the crypt facade's cipher): public key / PKCS#7
// enveloped data = 1, AES = 2 (default), old-style Blowfish = 3, Twofish = 4,
// none = 5, Blowfish = 6, DES/3DES = 7, RC2 = 8, ARC4 = 9, PBES1 = 10,
// PBES2 = 11.

#include <cstdint>

namespace tessaro {

class LogBase;
class StringBuffer;

namespace hashid {
constexpr int32_t kSha1 = 1;
constexpr int32_t kSha384 = 2;
constexpr int32_t kSha512 = 3;
constexpr int32_t kMd2 = 4;
constexpr int32_t kMd5 = 5;
constexpr int32_t kHaval = 6;
constexpr int32_t kSha256 = 7;
constexpr int32_t kMd4 = 8;
constexpr int32_t kRipemd128 = 9;
constexpr int32_t kRipemd160 = 10;
constexpr int32_t kRipemd256 = 11;
constexpr int32_t kRipemd320 = 12;
} // namespace hashid

// The crypt algorithm id of a cipher name. Hyphens are removed, the name is
// trimmed and lower-cased; every name no rule knows gives AES (2).
int32_t cryptAlgNameToId(const char* name);

// The hash id of a name such as "sha256" or "RIPEMD-160" (normalised as
// above). An unknown name gives SHA-1 (1) and, when a log is given, a warning
// line naming it.
int32_t hashAlgNameToId(const char* name, LogBase* log = nullptr);

// Appends the id's name ("sha1", "md5", ...) without clearing the buffer.
// For an id outside 1 to 12 appends "sha1" and returns false.
[[nodiscard]] bool hashIdToName(int32_t hashId, StringBuffer& out);

// Appends the id's name as the micalg parameter of signed mail spells it
// ("sha-256", "sha-1", "md5"); ids without such a name give their plain
// name, unknown ids "sha1". digestNameToId reads every one of them back.
void hashIdToMicalg(int32_t hashId, StringBuffer& out);

// The hash id of a loose digest or signature algorithm text
// ("sha1WithRSAEncryption", "SHA 256", "md5 digest"): ids 1, 2, 3, 4, 5 or 7.
// Anything else gives SHA-1 and, when a log is given, a warning line.
int32_t digestNameToId(const char* text, LogBase* log = nullptr);

// The hash id of a digest OID in dotted decimal (exact match, not trimmed):
// ids 1, 2, 3, 4, 5 or 7. Anything else gives SHA-1 and, when a log is given,
// a warning line.
int32_t digestOidToId(const StringBuffer& oid, LogBase* log = nullptr);

// The digest length in bytes of every hash id that the library computes
// (MD4 and the RIPEMD widths included). Ids it does not compute (HAVAL and
// those outside 1 to 12) are digested as SHA-1 and answer 20.
uint32_t digestLength(int32_t hashId);

} // namespace tessaro
