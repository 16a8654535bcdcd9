#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/XString.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace tessaro {

class Email2;
class LogBase;
class StringBuffer;
class SysTimeRec;
class SystemCerts;

// One e-mail message of the public class: an Email2 tree with its header,
// recipients, bodies and attachments, plus what a public object adds: its
// log, its lock and the replace patterns of mail merge.
class ClsEmail : public ClsBase, public TessaroCritSec {
public:
    // AES-128-CBC and SHA-256: what current S/MIME agents must all accept
    // (OpenSSL 3 opens RC2 only with its legacy provider, and SHA-1
    // signatures can be forged by chosen-prefix collisions).
    static constexpr int32_t kDefaultEncryptAlg = 2; // AES
    static constexpr int32_t kDefaultEncryptKeyLength = 128;
    static constexpr int32_t kDefaultSigningHash = 7; // SHA-256

    // The lock, then the log frame of one public operation.
    struct Frame {
        Frame(ClsEmail& e, const char* name) : lock(e), op(e, name) {}
        CritSecExitor lock;
        ClsOperation op;
    };

    ClsEmail();
    // Adopts the e-mail (a new empty one when null).
    explicit ClsEmail(Email2* email);
    ~ClsEmail() override;

    // ---- header-backed texts (ClsEmailOps.cpp) ---------------------------------
    void get_Subject(XString& out);
    void put_Subject(const XString& s);
    // The From address in its full form, "name" <address>.
    void get_From(XString& out);
    void put_From(const XString& s);
    void get_ReplyTo(XString& out);
    void put_ReplyTo(const XString& s);
    void get_Mailer(XString& out);
    void put_Mailer(const XString& s);
    void get_BounceAddress(XString& out);
    void put_BounceAddress(const XString& s);

    // ---- recipients ----------------------------------------------------------------
    [[nodiscard]] bool AddTo(const XString& name, const XString& address);
    bool AddCC(const XString& name, const XString& address);
    [[nodiscard]] bool AddBcc(const XString& name, const XString& address);
    // Nothing happens while another thread sends the message.
    void ClearTo();
    void ClearCC();
    void ClearBcc();
    int32_t get_NumTo();
    int32_t get_NumCC();
    int32_t get_NumBcc();

    // ---- bodies and charset ---------------------------------------------------------
    // The HTML body when there is one, else the main text body.
    void get_Body(XString& out);
    void put_Body(const XString& s);
    [[nodiscard]] bool GetHtmlBody(XString& out);
    bool SetHtmlBody(const XString& html);
    [[nodiscard]] bool GetPlainTextBody(XString& out);
    bool HasHtmlBody();
    bool HasPlainTextBody();
    [[nodiscard]] bool IsMultipartReport();
    void get_Charset(XString& out);
    bool put_Charset(const XString& name);
    bool get_ReceivedSigned();
    bool get_ReceivedEncrypted();
    bool get_SignaturesValid();
    bool get_Decrypted();

    // ---- attachments (ClsEmailAttach.cpp) ------------------------------------------
    int32_t get_NumAttachments();
    int32_t GetAttachmentSize(int32_t index);
    [[nodiscard]] bool GetAttachmentFilename(int32_t index, XString& out);
    bool SetAttachmentFilename(int32_t index, const XString& name);
    [[nodiscard]] bool AddFileAttachment(const XString& path, XString& outContentType);
    bool AddFileAttachment2(const XString& path, const XString& contentType);
    [[nodiscard]] bool DropSingleAttachment(int32_t index);
    void DropAttachments();
    [[nodiscard]] bool SaveAttachedFile(int32_t index, const XString& dir);
    bool SaveAllAttachments(const XString& dir);

    // Set by the mail manager while it sends this message on another thread.
    void setSendingInProgress(bool b) { m_sendingInProgress = b; }
    bool isSendingInProgress() const { return m_sendingInProgress; }

    Email2& email() { return *m_email; }
    // Gives the e-mail's spare buffer room back (for e-mails kept in bulk).
    void shrinkToFit();
    const Email2& email() const { return *m_email; }

    // ---- what the mail manager uses ------------------------------------------
    Email2* getEmail2(bool& created);
    // Adds a mail-merge pattern (text to find, its replacement).
    void addReplacePattern(const char* pattern, const char* replacement);
    bool hasReplacePatterns() const { return m_replacePatterns.getSize() != 0; }
    // A copy with every pattern applied; null on failure.
    [[nodiscard]] Email2* copyWithReplacements(LogBase& log);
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
    [[nodiscard]] bool loadEml(const XString& path, LogBase& log);
    // The public frames: the object's own log records the operation.
    void get_Subject(StringBuffer& out);
    [[nodiscard]] bool GetHeaderField(const char* name, StringBuffer& out);

    // ---- what the e-mail bundle uses (ClsEmailBundleSupport.cpp) -------------------
    // Replaces the message by one read from the MIME text; the old message
    // stays when that fails.
    [[nodiscard]] bool loadFromMime(StringBuffer& text, bool releaseText, SystemCerts* certs,
                                    LogBase& log);
    // A new e-mail parsed from the text (owned by the caller), without first
    // making the default message loadFromMime would replace; a text that
    // does not parse gives the default message and a line in its log.
    [[nodiscard]] static ClsEmail* createFromMime(StringBuffer& text, bool releaseText,
                                                  SystemCerts* certs);
    // The whole message as MIME text, internal fields included.
    void getMime(StringBuffer& out, LogBase& log);
    // A separate copy with the same replace patterns; null on failure.
    ClsEmail* Clone();
    // Clone without an entry in this object's log (Bcc and replace patterns
    // kept); null when the copy failed. The caller owns the result.
    [[nodiscard]] ClsEmail* cloneQuietly(LogBase& log);
    // Both carry the same non-empty X-UIDL.
    bool hasSameUidl(const ClsEmail& other) const;
    // The To recipient at the index as "name" <address> (or the bare address).
    [[nodiscard]] bool GetTo(int32_t index, XString& out);
    bool getToSortForm(int32_t index, StringBuffer& out) const;
    void getFromSortForm(StringBuffer& out) const;
    // The Date as local time; fields out of range are repaired from the
    // current UTC time (nowUtc when given).
    void get_LocalDate(SysTimeRec& out, const SysTimeRec* nowUtc = nullptr);
    // The same without the operation's log frame (sorting reads many).
    void localDate(SysTimeRec& out, const SysTimeRec* nowUtc) const;
    [[nodiscard]] bool SetReplacePattern(const XString& pattern, const XString& replacement);
    // The XML form, transfer encodings chosen afresh.
    void GetXml(XString& out);
    void getXmlSb(StringBuffer& out);

    // ---- S/MIME sending settings ---------------------------------------------------
    bool get_SendSigned();
    void put_SendSigned(bool b);
    bool get_SendEncrypted();
    void put_SendEncrypted(bool b);
    // The signer's certificate (DER or PEM file) and its private key (PEM or
    // DER, PKCS#1 or unencrypted PKCS#8; empty path: the key comes from the
    // certificate stores when signing).
    [[nodiscard]] bool SetSigningCert(const XString& certPath, const XString& keyPath);
    // One more recipient certificate for encryption.
    [[nodiscard]] bool AddEncryptCert(const XString& certPath);

    int32_t encryptionAlgorithm() const { return m_encryptAlg; }
    int32_t encryptionKeyLength() const { return m_encryptKeyLength; }
    int32_t signingHashId() const { return m_signingHash; }

private:
    void publicFrame(const char* name);
    // Gives a message without a charset one that suits the text; a message
    // whose charset cannot hold the text switches to utf-8.
    void chooseCharsetForText(const char* utf8);
    [[nodiscard]] bool addRecipient(int kind, const XString& name, const XString& address);
    bool getHtmlBodySb(StringBuffer& out);
    bool getBodyOfType(const char* type, StringBuffer& out);
    // Refuses (with the log line) a body setter whose text the getters read
    // from inside a part's signed or encrypted layer.
    bool refusedInLayer(bool html);
    // What one save-all has written so far: the file names, and for each
    // name taken twice the next number to try for it.
    struct SavedNames {
        std::set<std::string> written;
        std::map<std::string, int32_t> nextNumber;
    };
    // With `saved`, a name already written is changed to one of its own
    // first. `found` is the attachment at index when the caller has walked
    // the list already.
    [[nodiscard]] bool saveAttachment(int32_t index, const XString& dir,
                                      SavedNames* saved = nullptr, Email2* found = nullptr);

    std::unique_ptr<Email2> m_email;
    ExtPtrArray m_replacePatterns;
    int32_t m_encryptAlg = kDefaultEncryptAlg;
    int32_t m_encryptKeyLength = kDefaultEncryptKeyLength;
    int32_t m_signingHash = kDefaultSigningHash;
    std::atomic<bool> m_sendingInProgress{false};
};

} // namespace tessaro
