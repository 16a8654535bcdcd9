/*
 * Translates between algorithm names, object identifiers and the library's small integer ids. Text
 * is first brought to a plain lower-case form, then compared with fixed strings; the hash side
 * draws on one table, kHashes, for names, OIDs, micalg spellings and digest lengths. Unknown input
 * does not fail but falls back to AES for ciphers and SHA-1 for hashes.
 */
#include "crypto/AlgorithmIds.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

namespace tessaro {

namespace {

struct HashInfo {
    int32_t id;
    const char* name;
    uint32_t length;
    const char* oid;    // null: no digest OID is recognised for it
    const char* micalg; // null: the plain name
};

// Rows are found by their id field, not by position. Names must be lower case without hyphens,
// because hashAlgNameToId compares them with text already normalised that way; a row named
// "sha-256" would never match.
const HashInfo kHashes[] = {
    {hashid::kSha1, "sha1", 20, "1.3.14.3.2.26", "sha-1"},
    {hashid::kSha384, "sha384", 48, "2.16.840.1.101.3.4.2.2", "sha-384"},
    {hashid::kSha512, "sha512", 64, "2.16.840.1.101.3.4.2.3", "sha-512"},
    {hashid::kMd2, "md2", 16, "1.2.840.113549.2.2", nullptr},
    {hashid::kMd5, "md5", 16, "1.2.840.113549.2.5", nullptr},
    {hashid::kHaval, "haval", 20, nullptr, nullptr}, // not computed: digested as SHA-1
    {hashid::kSha256, "sha256", 32, "2.16.840.1.101.3.4.2.1", "sha-256"},
    {hashid::kMd4, "md4", 16, nullptr, nullptr},
    {hashid::kRipemd128, "ripemd128", 16, nullptr, nullptr},
    {hashid::kRipemd160, "ripemd160", 20, nullptr, nullptr},
    {hashid::kRipemd256, "ripemd256", 32, nullptr, nullptr},
    {hashid::kRipemd320, "ripemd320", 40, nullptr, nullptr},
};

// Null for an id without a row; the callers that take ids from outside turn that into the SHA-1
// answer.
const HashInfo* hashInfo(int32_t id) {
    for (const auto& h : kHashes)
        if (h.id == id) return &h;
    return nullptr;
}

// Hyphens out first, then blanks, tabs, CRs and LFs off both ends, then lower
// case: so "- md5" becomes "md5".
void normaliseName(const char* name, StringBuffer& sb) {
    sb.append(name);
    sb.removeChar('-');
    sb.trimWhitespace();
    sb.toLowerCase();
}

void warnUnrecognised(LogBase* log, const char* what, const char* text) {
    if (log == nullptr) return;
    log->LogInfo(what);
    log->LogData("name", text != nullptr ? text : "");
    log->LogInfo("Using SHA-1.");
}

} // namespace

// "Triple-DES" becomes "tripledes" and gives 7. Most tests want the whole name, but ARC4 is found
// anywhere in the text and Rijndael by its beginning. The fallback to 2 is silent, as there is no
// log to warn in.
int32_t cryptAlgNameToId(const char* name) {
    StringBuffer sb;
    normaliseName(name, sb);
    if (sb.equals("aes") || sb.beginsWith("rijn") || sb.beginsWith("rjin")) return 2;
    if (sb.equals("blowfish2")) return 6;
    if (sb.equals("blowfish")) return 3;
    if (sb.equals("pbes1")) return 10;
    if (sb.equals("pbes2")) return 11;
    if (sb.equals("twofish")) return 4;
    if (sb.equals("des") || sb.equals("3des") || sb.equals("tripledes") || sb.equals("tdes"))
        return 7;
    if (sb.equals("rc2")) return 8;
    if (sb.contains("rc4") || sb.contains("arcfour")) return 9;
    if (sb.equals("pki")) return 1;
    if (sb.equals("none")) return 5;
    return 2;
}

int32_t hashAlgNameToId(const char* name, LogBase* log) {
    StringBuffer sb;
    normaliseName(name, sb);
    // The names are all different, so the order of the tests does not matter.
    for (const auto& h : kHashes)
        if (sb.equals(h.name)) return h.id;
    warnUnrecognised(log, "Unrecognised hash algorithm name.", name);
    return hashid::kSha1;
}

bool hashIdToName(int32_t hashId, StringBuffer& out) {
    const HashInfo* h = hashInfo(hashId);
    out.append(h != nullptr ? h->name : "sha1");
    return h != nullptr;
}

void hashIdToMicalg(int32_t hashId, StringBuffer& out) {
    const HashInfo* h = hashInfo(hashId);
    if (h != nullptr && h->micalg != nullptr)
        out.append(h->micalg);
    else
        (void)hashIdToName(hashId, out); // an unknown id is named as it is digested
}

// Looser than normaliseName: inner blanks and tabs go too, so "SHA 256" becomes "sha256". Dropping
// the word "digest" joins what it separated: "SHA digest 256" also ends as "sha256". The name may
// then sit anywhere in the text, and the first entry of kParts found in it wins.
int32_t digestNameToId(const char* text, LogBase* log) {
    StringBuffer sb;
    sb.append(text);
    sb.trimWhitespace();
    sb.removeChar(' ');
    sb.removeChar('\t');
    sb.removeChar('-');
    sb.toLowerCase();
    sb.replaceAllOccurrences("digest", "");
    // The text is lower case by now, so plain containment is the
    // case-insensitive test.
    static const struct {
        const char* part;
        int32_t id;
    } kParts[] = {{"sha1", hashid::kSha1},     {"md2", hashid::kMd2},
                  {"md5", hashid::kMd5},       {"sha256", hashid::kSha256},
                  {"sha384", hashid::kSha384}, {"sha512", hashid::kSha512}};
    for (const auto& p : kParts)
        if (sb.contains(p.part)) return p.id;
    warnUnrecognised(log, "Unrecognised digest algorithm name.", text);
    return hashid::kSha1;
}

int32_t digestOidToId(const StringBuffer& oid, LogBase* log) {
    static const int32_t kOrder[] = {hashid::kSha1,   hashid::kMd5,    hashid::kMd2,
                                     hashid::kSha256, hashid::kSha384, hashid::kSha512};
    // The row and its OID are used without a null check, so an id may join kOrder only if kHashes
    // has a row for it with an OID.
    for (int32_t id : kOrder)
        if (oid.equals(hashInfo(id)->oid)) return id;
    warnUnrecognised(log, "Unrecognised digest algorithm OID.", oid.getString());
    return hashid::kSha1;
}

// DigestById copies this many bytes out of its digest buffer, so a table length must equal what
// the hash class really writes.
uint32_t digestLength(int32_t hashId) {
    const HashInfo* h = hashInfo(hashId);
    return h != nullptr ? h->length : 20;
}

} // namespace tessaro
