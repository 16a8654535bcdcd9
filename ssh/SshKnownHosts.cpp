#include "ssh/SshKnownHosts.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "crypto/ByteOrder.h"
#include "crypto/Hmac.h"
#include "crypto/digest/Sha2.h"
#include "ssh/SshHostKey.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

// The name a host is recorded and looked up under: lower case (a hashed
// entry can only match the one spelling that was hashed), "[host]:port" off
// port 22.
std::string hostName(const char* host, int32_t port) {
    std::string h(host ? host : "");
    for (char& c : h)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (port == 22) return h;
    return "[" + h + "]:" + std::to_string(port);
}

// Glob match of * and ? (case-insensitive, as host names are).
bool globMatch(const char* pat, const char* s) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*s) {
        char a = static_cast<char>(std::tolower(static_cast<unsigned char>(*pat)));
        char b = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
        if (*pat == '*') {
            star = pat++;
            resume = s;
        } else if (*pat && (*pat == '?' || a == b)) {
            ++pat;
            ++s;
        } else if (star) {
            pat = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*')
        ++pat;
    return *pat == 0;
}

bool hashedMatch(const std::string& field, const std::string& name) {
    // |1|base64(salt)|base64(hmac)
    if (field.compare(0, 3, "|1|") != 0) return false;
    size_t bar = field.find('|', 3);
    if (bar == std::string::npos) return false;
    ContentCoding cc;
    DataBuffer salt, mac;
    std::string s = field.substr(3, bar - 3), m = field.substr(bar + 1);
    if (!cc.decodeBase64(s.c_str(), static_cast<uint32_t>(s.size()), salt) ||
        !cc.decodeBase64(m.c_str(), static_cast<uint32_t>(m.size()), mac) || mac.getSize() != 20)
        return false;
    uint8_t out[20];
    hmacSha1(salt.getData(), salt.getSize(), name.data(), static_cast<uint32_t>(name.size()), out);
    return std::memcmp(out, mac.getData(), 20) == 0;
}

// Bytes that keep a field one word, read as itself: no blank or control
// byte (a line end would start a record of its own), none of the pattern,
// list, negation, marker, comment, hash or bracket characters.
bool isRecordableWord(const char* s) {
    if (s == nullptr || *s == 0) return false;
    for (const char* p = s; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7F || std::strchr(",*?!#@|[]", c) != nullptr) return false;
    }
    return true;
}

std::vector<std::string> splitWords(const char* line, size_t n) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < n && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) words.emplace_back(line + start, i - start);
    }
    return words;
}

// The key type a line's type word names: RSA's signature names (and their
// certificate forms) and the web-authentication name of the security key
// name the key type they sign with, as ssh reads them.
std::string keyTypeNamed(const std::string& word) {
    static const struct {
        const char* word;
        const char* type;
    } kAliases[] = {
        {"rsa-sha2-256", "ssh-rsa"},
        {"rsa-sha2-512", "ssh-rsa"},
        {"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com"},
        {"rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com"},
        {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
    };
    for (const auto& a : kAliases)
        if (word == a.word) return a.type;
    return word;
}

bool sameBytes(const std::string& a, const DataBuffer& b) {
    return a.size() == b.getSize() &&
           (a.empty() || std::memcmp(a.data(), b.getData(), a.size()) == 0);
}

} // namespace

std::string sshSha256Fingerprint(const DataBuffer& blob) {
    DataBuffer digest;
    sha256Data(blob, digest);
    ContentCoding cc;
    uint32_t len = 0;
    char* b64 = cc.encodeBase64ToBlock(digest.getData(), digest.getSize(), len);
    std::string text = "SHA256:";
    if (b64) {
        text.append(b64, len);
        std::free(b64);
    }
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

bool SshKnownHosts::hostFieldMatches(const std::string& field, const char* host, int32_t port) {
    std::string name = hostName(host, port);
    if (field.compare(0, 3, "|1|") == 0) return hashedMatch(field, name);
    bool matched = false;
    size_t start = 0;
    while (start <= field.size()) {
        size_t comma = field.find(',', start);
        std::string pat =
            field.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool negate = !pat.empty() && pat[0] == '!';
        if (negate) pat.erase(0, 1);
        if (!pat.empty() && globMatch(pat.c_str(), name.c_str())) {
            if (negate) return false;
            matched = true;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return matched;
}

bool SshKnownHosts::parseLine(const char* line, size_t n, Entry& out) {
    if (n > kMaxLine) return false;
    std::vector<std::string> w = splitWords(line, n);
    if (w.empty() || w[0][0] == '#') return false;
    size_t i = 0;
    out.revoked = false;
    if (w[0][0] == '@') {
        if (w[0] != "@revoked") return false; // certificate authorities are not used here
        out.revoked = true;
        i = 1;
    }
    if (w.size() < i + 3) return false;
    out.hosts = w[i];
    out.keyType = keyTypeNamed(w[i + 1]);
    ContentCoding cc;
    const std::string& b64 = w[i + 2];
    DataBuffer blob;
    if (!cc.decodeBase64(b64.c_str(), static_cast<uint32_t>(b64.size()), blob) ||
        blob.getSize() < 4)
        return false;
    // The key must be of the type the line's word names, as its first field
    // says.
    const unsigned char* p = blob.getData();
    const uint32_t nameLen = bytes::load32be(p);
    if (nameLen != out.keyType.size() || nameLen > blob.getSize() - 4 ||
        std::memcmp(p + 4, out.keyType.data(), nameLen) != 0)
        return false;
    out.keyBlob.assign(blob.getString(), blob.getSize());
    return true;
}

void SshKnownHosts::loadText(const char* text, size_t n) {
    size_t start = 0;
    while (start < n) {
        const void* nl = std::memchr(text + start, '\n', n - start);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : n;
        size_t len = end - start;
        if (len > 0 && text[start + len - 1] == '\r') --len;
        Entry e;
        if (parseLine(text + start, len, e) && (nl != nullptr || keyIsWhole(e)))
            m_entries.push_back(std::move(e));
        start = end + 1;
    }
}

bool SshKnownHosts::keyIsWhole(const Entry& e) {
    DataBuffer blob;
    blob.append(e.keyBlob.data(), static_cast<uint32_t>(e.keyBlob.size()));
    return hostKeyBlobIsWhole(e.keyType.c_str(), blob);
}

bool SshKnownHosts::load(const char* path, LogBase& log) {
    m_entries.clear();
    DataBuffer data;
    if (!data.loadFile(path, nullptr)) {
        // No file yet is nothing on record; a file that is there but cannot
        // be read may hold the host, so it is no reason to take a key as new.
        if (!fileExistsUtf8(path, nullptr)) return true;
        log.LogError("The known-hosts file cannot be read.");
        log.LogData("knownHostsPath", path);
        return false;
    }
    if (data.getSize() > kMaxFile) {
        log.LogError("Known-hosts file is too large.");
        return false;
    }
    loadText(data.getString(), data.getSize());
    return true;
}

bool SshKnownHosts::revokes(const Entry& e, const std::string& offered, const std::string& signer) {
    std::string revoked = hostKeyPlainForm(reinterpret_cast<const unsigned char*>(e.keyBlob.data()),
                                           static_cast<uint32_t>(e.keyBlob.size()), nullptr);
    if (revoked.empty()) revoked = e.keyBlob;
    if (revoked == offered) return true;
    if (signer.empty()) return false;
    const std::string signerPlain =
        hostKeyPlainForm(reinterpret_cast<const unsigned char*>(signer.data()),
                         static_cast<uint32_t>(signer.size()), nullptr);
    return revoked == signerPlain;
}

SshKnownHosts::Result SshKnownHosts::check(const char* host, int32_t port, const char* keyType,
                                           const DataBuffer& blob) const {
    (void)keyType;
    // A revoked key is revoked in whatever form either side holds it: plain,
    // as the key of a certificate, or as the key that signed the one offered.
    std::string signer;
    std::string offered = hostKeyPlainForm(blob.getData(), blob.getSize(), &signer);
    if (offered.empty()) offered.assign(blob.getString(), blob.getSize());
    bool match = false;
    for (const Entry& e : m_entries) {
        if (!hostFieldMatches(e.hosts, host, port)) continue;
        if (e.revoked) {
            if (revokes(e, offered, signer)) return Result::kRevoked;
            continue;
        }
        if (sameBytes(e.keyBlob, blob)) match = true;
    }
    if (match) return Result::kMatch;
    // A host on record with keys of other types only is still a host we know:
    // its key for this type must match one on record.
    for (const Entry& e : m_entries)
        if (!e.revoked && hostFieldMatches(e.hosts, host, port)) return Result::kMismatch;
    return Result::kUnknown;
}

std::vector<std::string> SshKnownHosts::keyTypesFor(const char* host, int32_t port) const {
    std::vector<std::string> types;
    for (const Entry& e : m_entries) {
        if (e.revoked || !hostFieldMatches(e.hosts, host, port)) continue;
        bool seen = false;
        for (const std::string& t : types)
            seen = seen || t == e.keyType;
        if (!seen) types.push_back(e.keyType);
    }
    return types;
}

bool SshKnownHosts::appendEntry(const char* path, const char* host, int32_t port,
                                const char* keyType, const DataBuffer& blob, LogBase& log) {
    const std::string name = hostName(host, port);
    if (!isRecordableWord(host) || !isRecordableWord(keyType)) {
        log.LogError("The host name or key type cannot be written as one known-hosts field.");
        return false;
    }
    ContentCoding cc;
    uint32_t len = 0;
    char* b64 = cc.encodeBase64ToBlock(blob.getData(), blob.getSize(), len);
    if (!b64) return false;
    std::string line = name + " " + keyType + " " + std::string(b64, len) + "\n";
    std::free(b64);
    if (line.size() > kMaxLine) {
        // A line the reader skips would leave the host unknown for good.
        log.LogError("The host key is too long to be recorded in the known-hosts file.");
        return false;
    }
    if (!appendLineToFile(path, line.data(), static_cast<uint32_t>(line.size()), &log)) {
        log.LogError("Failed to record the host key in the known-hosts file.");
        log.LogData("knownHostsPath", path);
        return false;
    }
    return true;
}

} // namespace tessaro
