#pragma once

#include "core/text/DataBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

class LogBase;

// A known-hosts file in the OpenSSH text format: one entry a line,
// "[marker] hosts keytype base64-key [comment]", hosts being a comma list of
// names or patterns (* and ?, ! to exclude), "[name]:port" for ports other
// than 22, or one hashed name "|1|salt|HMAC-SHA1(salt, name)".
class SshKnownHosts {
public:
    enum class Result { kMatch, kUnknown, kMismatch, kRevoked };

    struct Entry {
        bool revoked = false;
        std::string hosts;   // the host field as written
        std::string keyType; // the key type the line names
        std::string keyBlob; // the decoded key bytes
    };

    // The longest line and file read.
    static constexpr size_t kMaxLine = 16 * 1024;
    static constexpr uint32_t kMaxFile = 16 * 1024 * 1024;

    // A missing file is an empty one; a file that is there but cannot be
    // read fails.
    [[nodiscard]] bool load(const char* path, LogBase& log);
    // Adds the entries of a text (the file's content). A last line without
    // its line end counts only when its key decodes whole: one that a writer
    // is still adding is left for the next read.
    void loadText(const char* text, size_t n);
    // One line; false for a comment, blank, certificate-authority or
    // malformed line, and for a key of another type than the line names.
    [[nodiscard]] static bool parseLine(const char* line, size_t n, Entry& out);
    // Whether one host field names host:port.
    static bool hostFieldMatches(const std::string& field, const char* host, int32_t port);

    // Host names compare without case, hashed ones too. A host with any key
    // on record, under whatever entries name it, accepts only a key on
    // record: any other one is kMismatch, never a new host.
    Result check(const char* host, int32_t port, const char* keyType, const DataBuffer& blob) const;
    // Key types on record for the host, in file order, without repeats.
    std::vector<std::string> keyTypesFor(const char* host, int32_t port) const;
    // Appends "name keytype base64" to the file (name "[host]:port" off 22,
    // in lower case) as one write at its end: records other processes add
    // at the same time stay, and no other line is rewritten. A name or type
    // that is not one plain field (a blank, a line end, a comma, a pattern
    // or marker character) and a line the reader would skip are refused.
    [[nodiscard]] static bool appendEntry(const char* path, const char* host, int32_t port,
                                          const char* keyType, const DataBuffer& blob,
                                          LogBase& log);

    const std::vector<Entry>& entries() const { return m_entries; }

private:
    static bool keyIsWhole(const Entry& e);
    // Whether a revoked entry revokes the offered key (its plain form) or
    // the certificate authority that signed it (signer, empty for none).
    static bool revokes(const Entry& e, const std::string& offered, const std::string& signer);

    std::vector<Entry> m_entries;
};

// "SHA256:" and the unpadded base64 of the SHA-256 of the key blob.
std::string sshSha256Fingerprint(const DataBuffer& blob);

} // namespace tessaro
