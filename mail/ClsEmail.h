#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/XString.h"

#include <memory>

namespace tessaro {

class Email2;
class LogBase;
class StringBuffer;

// One e-mail message of the public class: an Email2 tree with its header,
// recipients, bodies and attachments, plus what a public object adds: its
// log, its lock and the replace patterns of mail merge.
class ClsEmail : public ClsBase, public TessaroCritSec {
public:
    static constexpr int32_t kDefaultEncryptAlg = 8; // RC2
    static constexpr int32_t kDefaultEncryptKeyLength = 128;
    static constexpr int32_t kDefaultSigningHash = 1; // SHA-1

    ClsEmail();
    // Adopts the e-mail (a new empty one when null).
    explicit ClsEmail(Email2* email);
    ~ClsEmail() override;

    void get_Subject(XString& out) const;
    void put_Subject(const XString& s);
    // The From header as it stands (display name and address).
    void get_From(XString& out) const;
    void put_From(const XString& s);
    // The plain-text body (the first text body part).
    void get_Body(XString& out) const;
    void put_Body(const XString& s);

    int32_t get_NumTo() const;

    Email2& email() { return *m_email; }
    const Email2& email() const { return *m_email; }

    // ---- what the mail manager uses ------------------------------------------
    Email2* getEmail2(bool& created);
    // Adds a mail-merge pattern (text to find, its replacement).
    void addReplacePattern(const char* pattern, const char* replacement);
    bool hasReplacePatterns() const { return m_replacePatterns.getSize() != 0; }
    // A copy with every pattern applied; null on failure.
    Email2* copyWithReplacements(LogBase& log);
    void getReversePath(StringBuffer& out) const;
    uint32_t estimateSendSize() const;
    void getAllRecipients(ExtPtrArray& out, LogBase& log) const;
    void getFromName(StringBuffer& out) const;
    void getFromAddress(StringBuffer& out) const;
    void getUidl(StringBuffer& out) const;
    int32_t getSize() const;
    void getSigningHashAlg(XString& out) const;
    bool getHeaderFieldSb(const char* name, StringBuffer& out, LogBase& log) const;
    // Reads a .eml (or .mht) file; the old e-mail stays when that fails.
    bool loadEml(const XString& path, LogBase& log);
    // The public frames: the object's own log records the operation.
    void get_Subject(StringBuffer& out);
    bool GetHeaderField(const char* name, StringBuffer& out);

    int32_t encryptionAlgorithm() const { return m_encryptAlg; }
    int32_t encryptionKeyLength() const { return m_encryptKeyLength; }
    int32_t signingHashId() const { return m_signingHash; }

private:
    void publicFrame(const char* name);
    TessaroCritSec& lockOf() const;

    std::unique_ptr<Email2> m_email;
    ExtPtrArray m_replacePatterns;
    int32_t m_encryptAlg = kDefaultEncryptAlg;
    int32_t m_encryptKeyLength = kDefaultEncryptKeyLength;
    int32_t m_signingHash = kDefaultSigningHash;
    int32_t m_componentKind = 0;
};

} // namespace tessaro
