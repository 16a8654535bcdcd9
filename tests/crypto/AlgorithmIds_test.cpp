/*
 * Checks the tables that translate between algorithm names, numeric ids, digest lengths and object
 * identifiers. Most tests walk a list of inputs with the expected id and, for the digest lookups,
 * whether the input counts as recognised. An unrecognised digest still yields id 1, the id of
 * SHA-1, so the returned id cannot show that a fallback happened; the log can. The tests therefore
 * pass a recording log and expect it to stay empty exactly when the input is known.
 */
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "crypto/AlgorithmIds.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// Keeps every line it is given, as "kind: text".
class RecordingLog : public LogBase {
public:
    bool LogError(const char* t) override { return add("error", t); }
    bool LogInfo(const char* t) override { return add("info", t); }
    bool LogData(const char* n, const char* v) override {
        return add("data", std::string(n) + "=" + v);
    }
    std::vector<std::string> lines;

private:
    // All three kinds go into one list, so a test can check the order of the lines as well as
    // their text. Returning true reports success to the code that logs.
    bool add(const char* kind, const std::string& t) {
        lines.push_back(std::string(kind) + ": " + t);
        return true;
    }
};

TEST(AlgorithmIds, CryptAlgorithmNames) {
    // Letter case, hyphens and surrounding white space do not matter in these entries, and the
    // misspelt "rjindael" is accepted. "Blowfish-2" must give 6 and not the 3 of plain "blowfish".
    // Unknown, empty and null names all fall back to 2, the same id as AES.
    const struct {
        const char* name;
        int32_t id;
    } cases[] = {
        {"AES", 2},         {"Rijndael", 2}, {"rjindael", 2},   {"Blowfish-2", 6}, {"blowfish", 3},
        {"twofish", 4},     {"3-DES", 7},    {"Triple-DES", 7}, {"TDES", 7},       {"des", 7},
        {"rc2", 8},         {"ARC4", 9},     {"rc4", 9},        {"arcfour256", 9}, {" none ", 5},
        {"pki", 1},         {"PBES1", 10},   {"pbes2", 11},     {"", 2},           {"idea", 2},
        {"\t-aes-\r\n", 2}, {nullptr, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cryptAlgNameToId(c.name), c.id) << (c.name ? c.name : "(null)");
}

TEST(AlgorithmIds, HashNames) {
    // The flag separates a real match from the fallback: "sha1" and "sha224" both give 1, but only
    // the second may write to the log.
    const struct {
        const char* name;
        int32_t id;
        bool known;
    } cases[] = {
        {"sha1", 1, true},        {"SHA-256", 7, true},    {"sha384", 2, true},
        {"SHA512", 3, true},      {"md2", 4, true},        {"MD4", 8, true},
        {"md5", 5, true},         {"- md5", 5, true},      {"ripemd128", 9, true},
        {"RIPEMD-160", 10, true}, {"ripemd256", 11, true}, {"ripemd320", 12, true},
        {"HAVAL", 6, true},       {"sha224", 1, false},    {"", 1, false},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        EXPECT_EQ(hashAlgNameToId(c.name, &log), c.id) << c.name;
        EXPECT_EQ(log.lines.empty(), c.known) << c.name;
        // The log argument is optional, and leaving it out must not change the id, even for an
        // unknown name.
        EXPECT_EQ(hashAlgNameToId(c.name), c.id) << c.name << " without a log";
    }
    // The information line must come first, followed by the rejected name as a name/value pair.
    RecordingLog log;
    hashAlgNameToId("whirlpool", &log);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0], "info: Unrecognised hash algorithm name.");
    EXPECT_EQ(log.lines[1], "data: name=whirlpool");
}

TEST(AlgorithmIds, IdsToNamesAndLengths) {
    // Both arrays are in id order starting at 1, so id 7 is found at index 6: "sha256" with 32
    // bytes.
    const char* names[] = {"sha1",   "sha384", "sha512",    "md2",       "md5",       "haval",
                           "sha256", "md4",    "ripemd128", "ripemd160", "ripemd256", "ripemd320"};
    const uint32_t lengths[] = {20, 48, 64, 16, 16, 20, 32, 16, 16, 20, 32, 40};
    for (int32_t id = 1; id <= 12; ++id) {
        // The buffer starts with text to show that the name is appended and does not replace what
        // is there.
        StringBuffer sb("x:");
        EXPECT_TRUE(hashIdToName(id, sb));
        EXPECT_STREQ(sb.getString(), (std::string("x:") + names[id - 1]).c_str());
        EXPECT_EQ(digestLength(id), lengths[id - 1]) << id;
        if (id != 6) {
            EXPECT_EQ(hashAlgNameToId(names[id - 1]), id);
        } // names round-trip
    }
    // The values just outside 1 to 12, and a negative one. The call returns false but still writes
    // "sha1", which agrees with the 20-byte length, so a caller that ignores the result gets a
    // matching pair.
    for (int32_t id : {0, 13, -1}) {
        StringBuffer sb;
        EXPECT_FALSE(hashIdToName(id, sb));
        EXPECT_STREQ(sb.getString(), "sha1");
        EXPECT_EQ(digestLength(id), 20u) << "unknown ids are digested as SHA-1";
    }
}

// Signed mail names its digest as current S/MIME spells it, and reading the
// name back gives the same digest.
TEST(AlgorithmIds, MicalgNames) {
    const struct {
        int32_t id;
        const char* micalg;
    } cases[] = {{7, "sha-256"}, {1, "sha-1"}, {2, "sha-384"},
                 {3, "sha-512"}, {5, "md5"},   {4, "md2"}};
    for (const auto& c : cases) {
        StringBuffer sb;
        hashIdToMicalg(c.id, sb);
        EXPECT_STREQ(sb.getString(), c.micalg) << c.id;
        // The name is read back with the loose digestNameToId, which accepts the hyphenated
        // spellings.
        EXPECT_EQ(digestNameToId(sb.getString()), c.id) << c.micalg;
    }
    // The fallback is spelt "sha1" without a hyphen, unlike the "sha-1" written for id 1.
    StringBuffer unknown;
    hashIdToMicalg(0, unknown);
    EXPECT_STREQ(unknown.getString(), "sha1");
}

TEST(AlgorithmIds, LooseDigestNames) {
    // The digest name may be followed by other text, as in "md5 digest" or a signature algorithm
    // name. "ripemd160" and "md4" are unknown here although hashAlgNameToId maps them to 10 and 8,
    // so the two lookups are not interchangeable.
    const struct {
        const char* text;
        int32_t id;
        bool known;
    } cases[] = {
        {"sha1WithRSAEncryption", 1, true},
        {"SHA 256", 7, true},
        {"md5 digest", 5, true},
        {"sha-384", 2, true},
        {"SHA512", 3, true},
        {" md2WithRSA\t", 4, true},
        {"sha256WithRSAEncryption", 7, true},
        {"ripemd160", 1, false},
        {"md4", 1, false},
        {"", 1, false},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        EXPECT_EQ(digestNameToId(c.text, &log), c.id) << c.text;
        EXPECT_EQ(log.lines.empty(), c.known) << c.text;
    }
}

TEST(AlgorithmIds, DigestOids) {
    // Identifiers must match exactly: the MD5 one with a trailing space is rejected. The entry
    // ending in 1.1.5 names RSA signing with SHA-1, not a digest, so it gets id 1 through the
    // logged fallback.
    const struct {
        const char* oid;
        int32_t id;
        bool known;
    } cases[] = {
        {"1.3.14.3.2.26", 1, true},
        {"1.2.840.113549.2.5", 5, true},
        {"1.2.840.113549.2.2", 4, true},
        {"2.16.840.1.101.3.4.2.1", 7, true},
        {"2.16.840.1.101.3.4.2.2", 2, true},
        {"2.16.840.1.101.3.4.2.3", 3, true},
        {"1.2.840.113549.2.5 ", 1, false},
        {"1.2.840.113549.1.1.5", 1, false},
        {"", 1, false},
    };
    for (const auto& c : cases) {
        // A new log for each entry, so that being empty says something about this lookup alone.
        RecordingLog log;
        EXPECT_EQ(digestOidToId(StringBuffer(c.oid), &log), c.id) << c.oid;
        EXPECT_EQ(log.lines.empty(), c.known) << c.oid;
    }
}

} // namespace
