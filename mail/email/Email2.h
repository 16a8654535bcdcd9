#pragma once

#include "charset/_tsCharset.h"
#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/os/SysTimeRec.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "mail/filter/Expression.h"
#include "mime/MimeHeader.h"

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

namespace tessaro {

class LogBase;
class MimeMessage2;
class Output;
class ProgressMonitor;
class Certificate;
class Rfc822Address;
class SystemCerts;
class UnwrapInfo;

// An e-mail as a tree: the root carries the message header, the recipients,
// the sender and the sending flags; containers hold their sub-parts in order
// and leaves hold body bytes (UTF-8 for text, converted only on writing).
// Every part keeps its whole header beside quick copies of its content
// fields, and the setters below change both together.
class Email2 : public TessaroObject, public ExpressionTermSource {
public:
    // A new e-mail with the default header.
    Email2();
    // An empty part (no header fields), to be filled from parsed MIME.
    struct EmptyPart {};
    explicit Email2(EmptyPart);
    ~Email2() override;

    Email2(const Email2&) = delete;
    Email2& operator=(const Email2&) = delete;

    // ---- header and content fields -----------------------------------------
    bool getHeaderField(const char* name, StringBuffer& out, LogBase& log) const;
    bool getHeaderFieldNoLog(const char* name, StringBuffer& out) const;
    void getSubject(StringBuffer& out, LogBase* log = nullptr) const;
    bool getUidl(StringBuffer& out) const;
    void setHeaderField(const char* name, const char* value) {
        setHeaderFieldEx(name, value, false);
    }
    void setHeaderFieldEx(const char* name, const char* value, bool atFront);
    void removeHeaderField(const char* name);
    void setDate(const char* text);
    void setDateNow();
    const SysTimeRec& getDate() const { return m_date; }
    void generateMessageId();

    void setContentType(const char* type, const char* name, const char* protocol,
                        const char* micalg, const _tsCharset& charset, const char* boundary,
                        const char* smimeType, const char* typeParam);
    void getContentTypeFields(StringBuffer& type, StringBuffer& name, StringBuffer& protocol,
                              StringBuffer& micalg, _tsCharset& charset, StringBuffer& boundary,
                              StringBuffer& smimeType, StringBuffer& typeParam) const;
    // The type becomes the multipart `type`, under a new boundary.
    void setMultipartType(const char* type);
    void rebuildContentType(const char* typeParam);
    void refreshContentType();
    void setCharset(const _tsCharset& charset);
    void setContentDisposition(const char* disposition, const char* filename);
    void setTransferEncoding(const char* text);
    void setTransferEncodingForCodePage(int32_t codePage);
    void setContentId(const char* text);
    void getMicalg(StringBuffer& out) const { out.appendSb(cf().micalg); }
    void setMicalg(const char* s) { cfw().micalg.setString(s); }
    bool isMultipart() const { return cf().contentType.beginsWithIgnoreCase("multipart"); }
    bool getSendSigned() const { return m_sendSigned; }
    bool getSendEncrypted() const { return m_sendEncrypted; }
    void setSendSigned(bool b) { m_sendSigned = b; }
    void setSendEncrypted(bool b) { m_sendEncrypted = b; }

    void getTermValue(const char* term, StringBuffer& out) override;
    int32_t getSize() const;
    uint32_t estimateSendSize() const;
    void shrinkTexts();

    // ---- plain accessors -------------------------------------------------------
    MimeHeader& header() { return m_header; }
    const MimeHeader& header() const { return m_header; }
    // The body bytes; a part that never had any holds no buffer until one
    // is asked for here.
    DataBuffer& body();
    // What a named part holds as a file: the bytes it was sent with where
    // reading its text changed them (and the text is still that reading),
    // else the body.
    const DataBuffer& attachmentBytes() const;
    const DataBuffer& body() const { return cbody(); }
    int32_t getNumParts() const {
        if (m_pendingParts) readPendingParts();
        return m_parts ? m_parts->getSize() : 0;
    }
    Email2* getPart(int32_t index) const {
        if (m_pendingParts) readPendingParts();
        return m_parts ? static_cast<Email2*>(m_parts->elementAt(index)) : nullptr;
    }
    void addPart(Email2* part) {
        if (part) parts().appendPtr(part);
    }
    void insertPart(int32_t index, Email2* part) {
        if (part) parts().insertAt(index, part);
    }
    Email2* removePart(int32_t index) {
        if (m_pendingParts) readPendingParts();
        return m_parts ? static_cast<Email2*>(m_parts->removeAt(index)) : nullptr;
    }
    const char* contentType() const { return cf().contentType.getString(); }
    const char* smimeType() const { return cf().smimeType.getString(); }
    const char* disposition() const { return cf().disposition.getString(); }
    const char* transferEncoding() const { return cf().transferEncoding.getString(); }
    const char* filename() const { return cf().filename.getString(); }
    const char* name() const { return cf().name.getString(); }
    const char* boundary() const { return cf().boundary.getString(); }
    const char* contentId() const { return cf().contentId.getString(); }
    const _tsCharset& charset() const { return cf().charset; }
    bool getFormatFlowed() const { return cf().formatFlowed; }
    void setFormatFlowed(bool b) {
        if (b || m_content) cfw().formatFlowed = b;
    }
    void setFallbackCharsetName(const char* s) { mfw().fallbackCharsetName.setString(s); }
    bool getOverwriteExisting() const { return m_overwriteExisting; }
    void setOverwriteExisting(bool b) { m_overwriteExisting = b; }

    // ---- recipients and sender --------------------------------------------------
    void addTo(const char* list, LogBase& log);
    void addCc(const char* list, LogBase& log);
    void addBcc(const char* list, LogBase& log);
    void getToText(StringBuffer& out, bool displayForm) const;
    void getCcText(StringBuffer& out, bool displayForm) const;
    void getBccText(StringBuffer& out) const;
    void getToHeaderText(StringBuffer& out) const;
    void getCcHeaderText(StringBuffer& out) const;
    void getAllRecipients(ExtPtrArray& out, LogBase* log) const;
    void copyRecipientsFrom(const Email2& other);
    void setFrom(const char* text);
    void setReplyTo(const char* text);
    void getFromName(StringBuffer& out) const;
    void getFromAddress(StringBuffer& out) const;
    void getBounceAddress(StringBuffer& out) const;
    // The address text with its display name written as one phrase (as
    // appendNamedAddress); a text that is no address as it stands.
    void appendEncodedDisplayText(const char* text, StringBuffer& out) const;
    void appendAddressForHeader(const Rfc822Address& addr, StringBuffer& out) const;
    // A named address with its name as one phrase in the part's charset.
    void appendNamedAddress(const Rfc822Address& addr, StringBuffer& out) const;
    int32_t getNumTo() const { return mf().to.getSize(); }
    int32_t getNumCc() const { return mf().cc.getSize(); }
    int32_t getNumBcc() const { return mf().bcc.getSize(); }
    Rfc822Address* getToAt(int32_t i) const;
    Rfc822Address* getCcAt(int32_t i) const;
    Rfc822Address* getBccAt(int32_t i) const;
    const Rfc822Address* getFrom() const { return mf().from; }

    // ---- bodies and alternatives ----------------------------------------------
    // False when refused (nothing changed); *leaf gets the part written, if
    // one was (an alternative gains or edits its own part).
    bool setBody(const DataBuffer& text, bool isHtml, LogBase& log, Email2** leaf = nullptr);
    // Encrypted content not opened here: no text of ours can stand in for it.
    bool holdsEncryptedContent() const;
    // Whether setBody would refuse: the text would land in such content, or in
    // a signed part that holds no text.
    bool bodyCannotBeSet() const;
    bool setHtmlBody(const DataBuffer& html, LogBase& log);
    void addAlternativeBody(Email2* part, LogBase& log);
    void convertToAlternative();
    void findBodyData(DataBuffer& out, LogBase& log) const;
    DataBuffer* findBodyBuffer();
    void collectTextParts(Email2* root, ExtPtrArray& list);
    // The type of part i as readers take it: a part that names none is a
    // forwarded message in a digest and plain text elsewhere.
    const char* partTypeAt(int32_t i) const;
    // A related part's start parameter as readers that honour it take it;
    // false when it names none.
    bool relatedStart(StringBuffer& out) const;
    // The part of this (non-alternative) multipart that holds the body, as
    // setBody chooses it; -1 when none does.
    int32_t bodyPartAt() const;
    Email2* findHtmlPart();
    Email2* findPlainPart();
    // What a reader is shown of this part: for a signed or encrypted part
    // below the top of a message read with its keys at hand, the content it
    // opened to (never written, sent, saved or listed; dropped once the
    // part's bytes change); else the part itself.
    const Email2* shown() const;
    // The text the body getters read: as bodyTextPart, seeing each part as
    // shown().
    const Email2* bodyTextShown(bool html) const;
    // The body getters read that text from inside a part's layer, where no
    // setter may write.
    bool bodyShownFromLayer(bool html) const;
    // The part every reader shows as the plain (or HTML) body, the one the
    // body getters read and the setters write; `parent` gets the multipart
    // holding it (null for the message itself). Null when there is none.
    Email2* bodyTextPart(bool html, Email2** parent = nullptr);
    const Email2* bodyTextPart(bool html) const;
    // The same, as a setter may write it: never encrypted data or a
    // signature.
    Email2* bodyTextPartToSet(bool html, Email2** parent = nullptr);
    Email2* addFrontTextPart(const DataBuffer& text, bool isHtml, LogBase& log);
    // A part a body set must leave as it is: a file the attachment list
    // shows, or one that calls itself a file (an attachment, a file name).
    bool keepsFile(const Email2* part);
    // A message that is nothing but such a file becomes a mixed message
    // holding it, fields and bytes unchanged, so text can go in front of
    // it; false (nothing changed) for any other message.
    bool wrapFileInMixed();
    // After `part` took a plain (or HTML) text: a later part of the same kind
    // in the alternatives holding it leaves them and follows them, whole, in
    // a mixed part, so that readers showing the last alternative show the
    // new text too.
    void keepNewTextLast(const Email2* part, bool html);

    // ---- attachments and mixed containers ---------------------------------------
    bool isAttachment() const;
    bool isAttachment_A(bool inMixed, LogBase& log, bool verbose) const;
    bool collectAttachments(bool inMixed, ExtPtrArray& out, int32_t wanted, LogBase& log,
                            bool verbose);
    int32_t getNumAttachments(LogBase& log, bool verbose);
    // The name to save the attachment under; bare (no directories, drive
    // letter or dot names) unless bare is false.
    void getAttachmentFilename(StringBuffer& out, bool bare = true) const;
    bool addToMixed(Email2* part, StringBuffer& out);
    void convertToMixed();
    void convertRelatedToMixed();

    // ---- what the public e-mail object's operations add (Email2Ops.cpp) ----------
    // One recipient from a display name and an address; false for an empty
    // address. To and Cc rewrite their header field, Bcc has none.
    [[nodiscard]] bool addTo(const char* name, const char* address);
    bool addCc(const char* name, const char* address);
    [[nodiscard]] bool addBcc(const char* name, const char* address);
    void clearTo();
    void clearCc();
    void clearBcc();
    // Code page of our own charset, falling back to the HTML part's, then the
    // plain part's; 0 when none of them has a charset.
    int32_t getEffectiveCodePage();
    void ensureCharsetFromAlternatives();
    void setCharsetByName(const char* name);
    // Gives the HTML (or plain) part reached through first sub-parts, and
    // through the alternatives of a multipart/alternative, the new charset;
    // then the message itself. Unknown names change nothing.
    void applyCharsetName(const char* name);
    // The first part of the type reached by descending first sub-parts (the
    // first such alternative inside multipart/alternative); null when none.
    // The attachment at index in walk order; null when there is none.
    Email2* getAttachment(int32_t index, LogBase& log);
    // Detaches and deletes the attachment at index; false when none.
    [[nodiscard]] bool dropAttachment(int32_t index, LogBase& log);
    // Removes every attachment, descending into mixed and related parts.
    void removeAttachments();
    // True when the attachment list shows that part.
    bool listsAsAttachment(const Email2* part);
    void removeListedParts(const std::unordered_set<const Email2*>& gone);
    // Both the Content-Type name and the Content-Disposition filename.
    void setAttachmentFilename(const char* name);
    // Adds the file as an attachment (content type from the extension when
    // none is given); outType receives the type chosen.
    [[nodiscard]] bool addFileAttachment(const char* path, const char* contentType,
                                         StringBuffer& outType, LogBase& log);

    // ---- MIME writer --------------------------------------------------------------
    // A body written as a stand-in: the body, and where its stand-in text
    // lies in the rendered text.
    struct BodyStandIn {
        const DataBuffer* body;
        int32_t offset;
        int32_t length;
    };
    // What a stand-in decodes to: a fixed tag, a nonce drawn from the system's
    // random source for this one rendering (so no body, fixed before it was
    // drawn, can pass for a stand-in), then the index as four bytes, least
    // significant first.
    struct BodyStandIns {
        static constexpr unsigned char kTag[12] = {0x00, 0xFF, 'T', 'S', 'B', 'O',
                                                   'D',  'Y',  'S', 'T', 'A', 'N'};
        static constexpr uint32_t kNonceSize = 16;
        static constexpr uint32_t kSize = sizeof kTag + kNonceSize + 4;
        // Smaller bodies are cheaper to encode than to stand in for.
        static constexpr uint32_t kMinimum = 256;
        unsigned char nonce[kNonceSize] = {};
        bool nonceDrawn = false;
        std::vector<BodyStandIn> list;
        // The decoded stand-in of entry `index`; false when no nonce can be had.
        [[nodiscard]] bool make(uint32_t index, unsigned char (&out)[kSize]);
        // The index a decoded body stands in for, or -1 when it is no stand-in.
        int64_t indexOf(const unsigned char* p, uint32_t n) const;
    };
    // While the root's stand-in list is set (see StandInScope) and there is
    // no output, a leaf whose body would be written in base64 as it is
    // writes a short base64 stand-in instead, and is appended to the list: a
    // reader of the text can take the body from there and skip the encoding
    // and decoding. Parts whose reading depends on their body's bytes get
    // none: HTML (its charset may come from a META tag) and "<x-html>" text.
    // sevenBit (for a server that takes no 8-bit data): a leaf holding 8-bit
    // bytes is encoded; a part that may not be encoded, or a signed part,
    // holding them sets dataFault().
    [[nodiscard]] bool AssembleMime(Email2& root, StringBuffer& out, Output* output,
                                    const char* skipPrefix, ProgressMonitor* monitor, LogBase& log,
                                    int32_t depth, bool sevenBit, bool contentOnly, bool verbose);
    // The charset the header values of this part are written in.
    void headerCharset(Email2& root, int32_t depth, _tsCharset& hc, LogBase& log, bool verbose);
    void labelUnlabelledEightBitText(const _tsCharset& hc);
    // Lends a stand-in list to the root's renderings for its own lifetime.
    class StandInScope {
    public:
        StandInScope(Email2& root, BodyStandIns* standIns) : m_root(root) {
            m_root.m_standIns = standIns;
        }
        ~StandInScope() { m_root.m_standIns = nullptr; }
        StandInScope(const StandInScope&) = delete;
        StandInScope& operator=(const StandInScope&) = delete;

    private:
        Email2& m_root;
    };
    bool getEncodedBody(StringBuffer& out, ProgressMonitor* monitor, LogBase& log, Output* output);
    // The body bytes as they go out before any transfer encoding: the kept
    // bytes, or the text in its charset (in 'converted' then).
    const DataBuffer& outgoingBody(DataBuffer& converted, LogBase& log);
    // True when the body is converted to its charset before it is encoded.
    bool bodyIsConverted() const;
    // A part that holds whole entities (multipart, message/rfc822, partial,
    // external-body): its body goes as 7bit, 8bit or binary.
    bool composite() const;
    // Sets `why` when the label needed is binary, which plain DATA cannot carry,
    // or (sevenBit) when a part that may not be encoded holds 8-bit bytes.
    const char* labelNeeded(LogBase& log, StringBuffer& why, bool sevenBit);
    // Empty unless the last rendering from this root holds a line plain DATA
    // would change or refuse; then it names the part or field and why.
    const StringBuffer& dataFault() const { return m_dataFault; }
    // A body the MIME reader takes for HTML: "<x-html>" after blanks.
    static bool startsWithXHtml(const DataBuffer& body);

    // ---- XML form (mail/xml) -----------------------------------------------------
    // Transfer encodings suited to an XML file, for this part and every
    // sub-part (the message itself changes).
    void chooseTransferEncodings(LogBase& log);
    // Gives the spare room of every text, body and part back: for e-mails
    // kept by the thousand (a loaded bundle).
    void shrinkToFit();
    // Appends the "mime_message" element of the whole message, Bcc included.
    // The text is that of rendering the MIME and reading it back; large
    // base64 bodies skip the encoding and decoding in between (`direct`
    // false makes the full round trip, the reference for the short one).
    // Returns the number of bodies that skipped it.
    int32_t getXml(StringBuffer& out, bool chooseEncodings, LogBase& log, bool direct = true);

    // ---- e-mails from MIME text, and copies (Email2FromMime.cpp) ------------------
    // New e-mails (null only when memory ran out). certs serves the lookups of
    // signed and encrypted mail and may be null.
    [[nodiscard]] static Email2* createFromMimeText(StringBuffer& text, bool releaseInput,
                                                    SystemCerts* certs, LogBase& log, bool keepUtf8,
                                                    bool verbose);
    [[nodiscard]] static Email2* createFromMimeBytes(DataBuffer& bytes, bool clearInput,
                                                     SystemCerts* certs, LogBase& log,
                                                     bool keepUtf8, bool verbose);
    // From the text of a RETR or TOP reply: the dot line and the stuffing go.
    [[nodiscard]] static Email2* createFromPop3MimeText(StringBuffer& text, SystemCerts* certs,
                                                        LogBase& log);
    // depth: how far below the top of the message the node lies. With
    // takeBodies the node's bodies move into the e-mail and its sub-parts are
    // deleted as they are converted (empty slots stay behind).
    [[nodiscard]] static Email2* createFromMimeObject(MimeMessage2& node, bool takeBodies,
                                                      bool unwrap, LogBase& log, SystemCerts* certs,
                                                      bool verbose, int32_t depth = 0);
    // Reads the body of a message/rfc822 node (at `depth`) as a message and
    // puts it back written as this library writes MIME.
    static void rewriteAttachedMessage(MimeMessage2& node, LogBase& log, int32_t depth);
    static void prepareMimeForEmail(MimeMessage2& tree);
    static void mergeTextAlternatives(MimeMessage2& mixed);
    static void undoDotStuffing(StringBuffer& text);
    // A copy of this part and its sub-parts as they are (header, content
    // fields, bodies, recipients, sender, security settings and results);
    // null when memory ran out.
    [[nodiscard]] Email2* copyTree() const;
    [[nodiscard]] Email2* clone(LogBase& log);
    [[nodiscard]] Email2* cloneWithReplacements(const ExtPtrArray& patterns, LogBase& log);

    // ---- S/MIME (mail/smime/Email2Smime.cpp) ---------------------------------------
    // New top-level e-mails in one of the three S/MIME shapes; the source stays
    // as it was (the detached builder moves its other header fields over).
    [[nodiscard]] Email2* createOpaqueSignedEmail(bool includeChain, bool includeRoot,
                                                  SystemCerts& certs, LogBase& log, bool verbose);
    [[nodiscard]] Email2* createMultipartSignedEmail(bool includeChain, bool includeRoot,
                                                     SystemCerts& certs, LogBase& log,
                                                     bool verbose);
    [[nodiscard]] Email2* createEncryptedEmail(int32_t algorithmId, int32_t keyLengthBits,
                                               SystemCerts& certs, LogBase& log, bool verbose);
    void copyHeaderFrom(const Email2& source);
    void copyOtherHeaderFields(MimeHeader& from);
    void copyEncryptCertsTo(Email2& target) const;
    // The signer's certificate and key and the recipients' certificates.
    void copySecuritySettingsTo(Email2& target) const;
    void setSigningCert(const Certificate* cert);
    const Certificate* getSigningCert() const { return mf().signingCert.get(); }
    void setSigningKey(const DataBuffer& der);
    void addEncryptCert(const Certificate& cert);
    // What unwrapping found when the e-mail was loaded.
    void takeUnwrapResults(UnwrapInfo& info);
    // The same results, with copies of the signer and decryption
    // certificates, onto a copy of this e-mail.
    void copyUnwrapResultsTo(Email2& target) const;
    bool getSecurityFound() const { return mf().securityFound; }
    // At least one signature, all verify, every signer valid now and trusted.
    bool getSignaturesValid() const { return mf().signaturesValid; }
    // Only that every signature verified, whoever the signers are.
    bool getSignaturesVerified() const { return mf().signaturesVerified; }
    // Whether the signer at the index is valid now and chains to a trusted root.
    bool getSignerTrusted(int32_t index) const {
        return index >= 0 && index < static_cast<int32_t>(mf().signerTrusted.size()) &&
               mf().signerTrusted[index];
    }
    bool getDecryptedOk() const { return mf().decryptedOk; }
    int32_t getNumSignedLayers() const { return mf().numSignedParts; }
    int32_t getNumEncryptedLayers() const { return mf().numEncryptedParts; }
    // The message itself is encrypted: one of its own layers was taken as an
    // envelope, whether or not it opened. An encrypted part beside parts in
    // clear does not count.
    bool getEncryptionFound() const { return getNumEncryptedLayers() > 0 || !getDecryptedOk(); }
    int32_t getNumSignerCerts() const { return mf().signerCerts.getSize(); }
    Certificate* getSignerCert(int32_t index) const;
    const char* getSigningTime(int32_t index) const;
    int32_t getNumDecryptCerts() const { return mf().decryptCerts.getSize(); }
    Certificate* getDecryptCert(int32_t index) const;

    // ---- replace patterns and saved web pages (Email2Replace.cpp) -----------------
    // patterns: StringPair items, name = text to find, value = replacement.
    void applyReplacements(const ExtPtrArray& patterns);
    Email2* findHtmlForWebPage();
    void fixMhtContentLocations(LogBase& log);

private:
    // The steps of createFromMimeObject, each filling this e-mail from the
    // node.
    void unwrapFromMime(MimeMessage2& n, StringBuffer& ct, SystemCerts* certs, LogBase& log,
                        bool verbose);
    void takeHeaderFromMime(MimeMessage2& n, const StringBuffer& ct, LogBase& log);
    bool holdsUuencodedFiles(MimeMessage2& n, const StringBuffer& ct) const;
    void takeContentFieldsFromMime(MimeMessage2& n);
    void attachmentOnlyToPart(MimeMessage2& n, const StringBuffer& ct, LogBase& log);
    // A sub-part is a part of the message, not the message: its signed and
    // encrypted layers are not opened.
    // With certs, a layer of a sub-part gets a reading view (see shown()).
    void takeSubPartsFromMime(MimeMessage2& n, bool takeBodies, LogBase& log, SystemCerts* certs,
                              int32_t depth);
    // Converts one sub-part (an AppleDouble container by its data fork) and
    // adds it; returns the data fork made, for the caller to own, or null.
    [[nodiscard]] MimeMessage2* addSubPartFromMime(MimeMessage2& part, bool takeBodies,
                                                   LogBase& log, SystemCerts* certs, int32_t depth);
    // What a part's layer holds, opened on a copy of it; null when it does
    // not open (no key, a signature that fails) or is no such layer.
    [[nodiscard]] static std::unique_ptr<Email2>
    openedForReading(const MimeMessage2& node, SystemCerts& certs, LogBase& log, int32_t depth);
    uint64_t layerDigest() const;
    void takeBodyFromMime(MimeMessage2& n, bool takeBodies, ExtPtrArray& uuDatas,
                          ExtPtrArray& uuNames, LogBase& log);
    void labelUtf16Html();
    friend Email2* newPlainTextPart(const DataBuffer&, int32_t, LogBase&);
    friend Email2* newHtmlPart(const DataBuffer&, const _tsCharset&, LogBase*);
    friend Email2* newAttachmentPart(const char*, const char*, const void*, uint32_t);

    void addRecipients(ExtPtrArray& list, const char* text, const char* fieldName);
    void writeListField(const char* fieldName, const ExtPtrArray& list);
    void appendHeaderList(const ExtPtrArray& list, StringBuffer& out) const;
    void setAddressField(const char* fieldName, const char* text, bool isFrom);
    void removeDefaultTopFields();
    void takeContentFrom(Email2& source, bool moveBody);
    [[nodiscard]] bool signAsSender(bool detached, bool includeChain, bool includeRoot,
                                    const StringBuffer& content, const char* from,
                                    SystemCerts& certs, DataBuffer& der, LogBase& log,
                                    bool verbose);
    [[nodiscard]] Email2* newPkcs7MimeEmail(const char* micalg, const char* smimeType,
                                            DataBuffer& der);

    // The values of the content fields, made with the first of them: the
    // parts of a large message may carry none.
    struct ContentFields {
        StringBuffer contentType;
        StringBuffer disposition;
        StringBuffer transferEncoding;
        StringBuffer contentId;
        StringBuffer name;
        StringBuffer protocol;
        StringBuffer micalg;
        _tsCharset charset;
        StringBuffer boundary;
        StringBuffer smimeType;
        StringBuffer filename;
        StringBuffer typeParam;
        bool formatFlowed = false;
    };
    // What a message as a whole carries (recipients, sender, what unwrapping
    // found, signing and encryption settings), made with the first of it:
    // the parts inside a message carry none.
    struct MessageFields {
        MessageFields();
        ~MessageFields();
        ExtPtrArray to;
        ExtPtrArray cc;
        ExtPtrArray bcc;
        StringBuffer fromText;
        Rfc822Address* from = nullptr;
        // The Return-Path a From setter wrote (none: the caller's or the
        // message's own), which a later From replaces.
        StringBuffer bounceFromFrom;
        StringBuffer fallbackCharsetName;
        bool securityFound = false;
        bool signaturesValid = false;
        bool signaturesVerified = false;
        std::vector<bool> signerTrusted;
        bool decryptedOk = false;
        int32_t numSignedParts = 0;
        int32_t numEncryptedParts = 0;
        ExtPtrArray signerCerts;  // Certificate
        ExtPtrArray signingTimes; // StringBuffer
        ExtPtrArray decryptCerts; // Certificate
        std::unique_ptr<Certificate> signingCert;
        ExtPtrArray encryptCerts; // Certificate
        DataBuffer signingKey;    // private key DER, wiped on destruction
        _tsCharset pendingHtmlCharset;
    };
    // Reading gives an empty set while none was made; writing makes one.
    const DataBuffer& cbody() const;
    const ContentFields& cf() const;
    ContentFields& cfw();
    const MessageFields& mf() const;
    MessageFields& mfw();
    // The list of sub-parts, made with the first; a new list has room for
    // `expected` parts.
    ExtPtrArray& parts(int32_t expected = 0);
    // Makes the sub-parts a loading left unread (see takeSubPartsFromMime),
    // as the loading would have made them.
    void readPendingParts() const;

    std::unique_ptr<DataBuffer> m_body;
    // The bytes behind attachmentBytes, with a digest of the text read from
    // them and the charset they are in: a body or charset set or changed
    // since no longer matches them.
    struct SentBytes {
        DataBuffer bytes;
        uint64_t textDigest = 0;
        int32_t codePage = 0;
    };
    std::unique_ptr<SentBytes> m_sent;
    void keepSentBytes(const DataBuffer* bytes);
    bool sentBytesHold() const;
    // The body of a multipart/signed part as it came (line ends CRLF), with
    // a digest of the parts read from it: an edit below no longer matches.
    struct SignedBytes {
        DataBuffer bytes;
        uint64_t treeDigest = 0;
    };
    std::unique_ptr<SignedBytes> m_signed;
    // The reading view of shown() and the layerDigest() it was opened from.
    std::unique_ptr<Email2> m_shown;
    uint64_t m_shownDigest = 0;
    void keepSignedBytes(const DataBuffer* bytes);
    bool signedBytesHold() const;
    uint64_t treeDigest() const;
    uint64_t partsDigest() const;
    MimeHeader m_header;
    mutable std::unique_ptr<ExtPtrArray> m_parts;
    // Sub-parts still in their text: made into parts on first use of the list.
    mutable std::unique_ptr<MimeMessage2> m_pendingParts;
    std::unique_ptr<ContentFields> m_content;
    std::unique_ptr<MessageFields> m_message;
    SysTimeRec m_date;
    bool m_overwriteExisting = true;
    bool m_sendSigned = false;
    bool m_sendEncrypted = false;
    // Where AssembleMime collects body stand-ins; set only by StandInScope.
    BodyStandIns* m_standIns = nullptr;
    StringBuffer m_dataFault;
};

// A new e-mail with the default header; null when memory ran out.
[[nodiscard]] Email2* newEmail2();
[[nodiscard]] Email2* newPlainTextPart(const DataBuffer& text, int32_t codePage, LogBase& log);
[[nodiscard]] Email2* newHtmlPart(const DataBuffer& html, const _tsCharset& charset, LogBase* log);
[[nodiscard]] Email2* newAttachmentPart(const char* fileName, const char* mediaType,
                                        const void* bytes, uint32_t count);
[[nodiscard]] Email2* newRelatedPart();
// An attachment part holding the file's bytes; null when it cannot be read.
[[nodiscard]] Email2* newFileAttachmentPart(const char* path, const char* contentType,
                                            LogBase& log);
void contentTypeFromExtension(const char* ext, StringBuffer& out);
[[nodiscard]] bool extensionFromContentType(const char* mediaType, StringBuffer& out);
// A multipart whose parts are searched for attachments as in a mixed one:
// every kind but those with a reading of their own, unknown kinds included.
[[nodiscard]] bool isMixedLikeMultipart(const char* mediaType);

// One RFC 2047 word; B form for the East Asian, Thai, Turkish and Arabic
// charsets, Q form for the others.
void appendEncodedWord(const void* text, uint32_t n, const char* charset, StringBuffer& out);
void appendEncodedWordB(const void* text, uint32_t n, const char* charset, StringBuffer& out);
void appendEncodedWordQ(const void* text, uint32_t n, const char* charset, StringBuffer& out);

} // namespace tessaro
