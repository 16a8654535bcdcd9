#pragma once

// MIME entities. Follows RFC 5322 (message format), RFC 2045 and RFC 2046
// (MIME bodies, multipart), RFC 2047 (encoded words in header fields) and
// RFC 2231 (parameter values with a charset and continuations).

#include "charset/_tsCharset.h"
#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "mime/MimeHeader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

class LogBase;

// One node of a parsed MIME message: header, decoded body, child parts and
// the values of the content fields. LoadMimeComplete2 turns a whole MIME text
// into a tree of these; the setters keep each content-field member and its
// header field in step.
class MimeMessage2 : public TessaroObject {
public:
    // A header-only text above this size is not taken for MIME.
    static constexpr uint32_t kMaxHeaderOnlyText = 20000000;
    // Deepest nesting of parts (multiparts and attached messages) that is
    // taken apart; what lies deeper stays one part with its text as it
    // came, so no message decides how deep the reader recurses.
    static constexpr int32_t kMaxNesting = 64;

    MimeMessage2();
    ~MimeMessage2() override;

    // ---- loading ----------------------------------------------------------
    [[nodiscard]] bool LoadMimeComplete2(const char* text, uint32_t len, bool repairLineEnds,
                                         LogBase& log, bool keepUtf8, bool verbose);
    // LoadMimeComplete2 for a part that lies `depth` levels below the top
    // of the message (an attached message read on its own).
    [[nodiscard]] bool loadMimeAtDepth(const char* text, uint32_t len, bool repairLineEnds,
                                       LogBase& log, bool keepUtf8, bool verbose, int32_t depth);
    // LoadMimeComplete2 (line ends repaired) over a text whose block the
    // caller gives up: bodies may be decoded in place and the memory of what
    // has been read goes back to the system on the way, so that a large
    // message is not held beside its decoded bodies. The caller frees the
    // block afterwards and reads nothing of it.
    [[nodiscard]] bool loadMimeConsuming(char* text, uint32_t len, LogBase& log, bool keepUtf8,
                                         bool verbose, int32_t depth = 0);
    [[nodiscard]] bool loadMimeComplete(const StringBuffer& text, LogBase& log, bool keepUtf8,
                                        bool verbose);
    bool loadMimeFromBytes(const DataBuffer& bytes, LogBase& log, bool verbose);
    void clear();
    void parseContentFields();
    void quoteStartParam();
    void parseContentType();
    void parseContentDisposition();
    void parseContentId();
    void parseTransferEncoding();

    // ---- accessors (StringBuffer getters append) ----------------------------
    void getContentType(StringBuffer& out) const { out.appendSb(cf().contentType); }
    void getDisposition(StringBuffer& out) const { out.appendSb(cf().disposition); }
    void getEncoding(StringBuffer& out) const { out.appendSb(cf().encoding); }
    void getContentId(StringBuffer& out) const { out.appendSb(cf().contentId); }
    void getName(StringBuffer& out) const { out.appendSb(cf().name); }
    void getProtocol(StringBuffer& out) const { out.appendSb(cf().protocol); }
    void getMicalg(StringBuffer& out) const { out.appendSb(cf().micalg); }
    void getBoundary(StringBuffer& out) const { out.appendSb(cf().boundary); }
    void getSmimeType(StringBuffer& out) const { out.appendSb(cf().smimeType); }
    void getFilename(StringBuffer& out) const { out.appendSb(cf().filename); }
    void getTypeParam(StringBuffer& out) const { out.appendSb(cf().typeParam); }
    void getCharsetName(StringBuffer& out) const;
    const char* getContentTypeText() const { return cf().contentType.getString(); }
    const char* getEncodingText() const { return cf().encoding.getString(); }
    const _tsCharset& getCharset() const { return cf().charset; }
    // False while no content-field value was ever set (all read empty).
    bool hasContentFields() const { return m_fields != nullptr; }

    // With deferParts set before loading, the sub-parts of a multipart are
    // kept as their text and read when the list is first used: a message of
    // many small parts then costs its text, not an object per part. Parts
    // read later inherit the setting. Signed multiparts, boundaries found
    // only in their ANSI form (the node's boundary is rewritten) and bodies
    // that name a multipart, an attached message or an S/MIME type are read
    // at once: parts that wait hold no layer for unwrapping to open.
    void setDeferParts(bool b) { m_deferParts = b; }
    void setUnderSigned(bool b) { m_underSigned = b; }
    bool underSigned() const { return m_underSigned; }
    bool hasDeferredParts() const { return m_deferred != nullptr; }
    // How deep the node with unread sub-parts lies in its message.
    int32_t deferredDepth() const { return m_deferred ? m_deferred->depth : 0; }
    // Moves the unread sub-parts (and the setting) to `to`, which must hold
    // no parts; false when there are none.
    bool moveDeferredPartsTo(MimeMessage2& to);
    // Reads the unread sub-parts one at a time without keeping them; stops
    // when `visit` returns false.
    void visitDeferredParts(const std::function<bool(MimeMessage2&)>& visit) const;
    // Reads the unread sub-parts one at a time and hands each over; the node
    // keeps neither them nor their text.
    void takeDeferredParts(const std::function<void(std::unique_ptr<MimeMessage2>)>& take);
    int32_t getNumParts() const {
        if (m_deferred) readDeferredParts();
        return m_parts ? m_parts->getSize() : 0;
    }
    MimeMessage2* getPart(int32_t index) const;
    void addPart(MimeMessage2* part);
    void insertPartAtFront(MimeMessage2* part);
    MimeMessage2* removePartAt(int32_t index);
    void replacePartAt(int32_t index, MimeMessage2* part);
    // Takes over the parts, body and content fields of an unwrapped layer;
    // this node's other header fields stay. Deletes `inner`.
    void replaceWithContent(MimeMessage2* inner);

    void getBody(DataBuffer& out) const;
    DataBuffer& getBodyBuffer() { return m_body; }
    // The decoded bytes of a named text part as sent, where reading its
    // text changed them; null otherwise.
    std::unique_ptr<DataBuffer> takeSentBytes() { return std::move(m_sentBytes); }
    const DataBuffer* sentBytes() const { return m_sentBytes.get(); }
    // Decodes a text body in its own charset, keeping the bytes as sent
    // where reading the text changes them.
    void setBodyAsSent(const char* encoding, const char* bytes, uint32_t len);
    const DataBuffer& getBodyBuffer() const { return m_body; }
    // The text of a signed part as it came (empty for other parts).
    DataBuffer& getRawBytes();
    void takeRawBytes(DataBuffer& out);
    // The body of a multipart/signed node as it came, where other readers
    // read its parts as we do (null otherwise): its signature covers these
    // bytes, so a writer may need them again.
    const DataBuffer* signedBody() const { return m_signedKept ? m_signedBody.get() : nullptr; }
    // That body whether or not it may go out as it came: the parts it holds
    // keep their fields' own text.
    const DataBuffer* signedBodyAsRead() const { return m_signedBody.get(); }
    void setSignedBody(std::unique_ptr<DataBuffer> bytes) {
        m_signedBody = std::move(bytes);
        m_signedKept = m_signedBody != nullptr;
    }
    // The body stays readable, but no longer goes out as it came.
    void unkeepSignedBody() { m_signedKept = false; }

    MimeHeader& header() { return m_header; }
    const MimeHeader& header() const { return m_header; }
    bool getHeaderFieldDecoded(const char* name, StringBuffer& out) const;
    void getAddressList(const char* name, ExtPtrArray& out) const;

    // An attachment's bytes are no text: its charset stays a label in the
    // header only, as a reading of the message leaves it.
    void dropTextCharset() {
        if (m_fields) m_fields->charset.clear();
    }
    bool hasAttachmentDisposition() const {
        return cf().disposition.equalsIgnoreCase("attachment");
    }
    bool isMultipart() const { return cf().contentType.beginsWith("multipart"); }
    bool isMultipartMixed() const { return cf().contentType.equals("multipart/mixed"); }
    bool isMultipartSigned() const;
    [[nodiscard]] MimeMessage2* takeAppleDoubleDataFork();
    bool getFormatFlowed() const { return cf().formatFlowed; }
    void setFormatFlowed(bool b) {
        if (b || m_fields) cfw().formatFlowed = b;
    }
    void assembleHeader(StringBuffer& out, LogBase& log, bool verbose) const;

    // ---- body parser ---------------------------------------------------------
    void parseMimeBody(const char* encoding, const char* bytes, uint32_t len, bool repairLineEnds,
                       LogBase& log, bool keepUtf8, bool verbose);
    // Returns true when quoted-printable decoding found windows-1252 bytes in
    // a body labelled iso-8859-1. With a log, base64 that needed mending
    // (characters outside the alphabet, data after the padding) is reported.
    bool setBodyDecoded(const char* encoding, const char* bytes, uint32_t len,
                        const _tsCharset& charset, bool isText, LogBase* log = nullptr);
    void setBodyFromText(const char* bytes, uint32_t len, const _tsCharset& charset, bool convert);
    void setBodyRaw(const char* bytes, uint32_t len);
    // With `consume`, the text is its owner's no longer (SpentText) and is
    // given back as it is decoded.
    bool setBodyFromQuotedPrintable(const char* text, uint32_t len, const _tsCharset& charset,
                                    bool consume = false);
    void setBodyFromBase64(const char* text, uint32_t len, const _tsCharset& charset,
                           LogBase* log = nullptr);
    void clearBody() { m_body.clear(); }
    void decodeUuencodedBody();

    // ---- editing ---------------------------------------------------------------
    void setHeaderField(const char* name, const char* value);
    void combineHeaderFields(const char* name) { m_header.combineFields(name); }
    void buildContentTypeField(const char* type, const char* name, const char* protocol,
                               const char* micalg, const _tsCharset& charset, const char* boundary,
                               const char* smimeType, const char* typeParam);
    void buildContentTypeFieldNoDefault(const char* type, const char* name, const char* protocol,
                                        const char* micalg, const _tsCharset& charset,
                                        const char* boundary, const char* smimeType,
                                        const char* typeParam);
    void setContentType(const char* type);
    void setCharset(const _tsCharset& charset);
    void setCharsetByName(const char* name);
    void setBoundary(const char* boundary);
    void setName(const char* name);
    void setEncoding(const char* encoding);
    void setDisposition(const char* type, const char* filename);
    void setFilename(const char* filename);
    void setDispositionType(const char* type);
    // Drops directories and drive letters from file names in the whole tree
    // (but inside a signed part).
    void stripNamePaths();
    void makeMultipartAlternative();
    static void generateMimeBoundary(StringBuffer& out);

    // ---- XML form (mail/xml) ----------------------------------------------------
    // Appends the node's "mime_message" element; nothing for a node without
    // header fields. A body that cannot stand in XML as encoded switches the
    // node to base64.
    void toXml(StringBuffer& out, LogBase& log);
    // Appends the "header" element; the number of field elements written.
    int32_t headerToXml(StringBuffer& out, LogBase& log);

private:
    // The values of the content fields, made when the first is set: a large
    // message may have many parts that carry none.
    struct ContentFields {
        StringBuffer contentType;
        StringBuffer disposition;
        StringBuffer encoding;
        StringBuffer name;
        StringBuffer filename;
        StringBuffer protocol;
        StringBuffer micalg;
        _tsCharset charset;
        StringBuffer boundary;
        StringBuffer contentId;
        StringBuffer smimeType;
        StringBuffer typeParam;
        bool formatFlowed = false;
    };
    // Reading: an empty set while none was made. Writing makes one.
    const ContentFields& cf() const;
    ContentFields& cfw();
    ExtPtrArray& parts();

    // The text of a multipart body whose sub-parts are not read yet, and how
    // to read them as they would have been.
    struct DeferredParts {
        DataBuffer text;
        std::string boundary;
        bool repair = false;
        bool keepUtf8 = false;
        int32_t depth = 0;        // the multipart's own
        bool underSigned = false; // the parts lie inside a signed part
        bool crsDropped = false;  // the line-end repair above dropped lone CRs
    };
    // Fills the part list from the deferred text (a change of how the list
    // is held, not of what the node says, hence const).
    void readDeferredParts() const;
    // Reads the sub-parts between the delimiter lines of `bytes` in order and
    // hands each to `take`, which returns false to stop.
    static void readSubParts(const char* bytes, uint32_t len, const std::string& boundary,
                             bool repair, LogBase& log, bool keepUtf8, bool verbose, bool isSigned,
                             int32_t depth, bool consume, bool defer, bool underSigned,
                             bool crsDropped,
                             const std::function<bool(std::unique_ptr<MimeMessage2>)>& take);

    void buildContentType(bool withDefault, const char* type, const char* name,
                          const char* protocol, const char* micalg, const _tsCharset& charset,
                          const char* boundary, const char* smimeType, const char* typeParam);
    // `consume`: the text may be overwritten and released as it is read
    // (see loadMimeConsuming).
    [[nodiscard]] bool loadAt(const char* text, uint32_t len, bool repairLineEnds, LogBase& log,
                              bool keepUtf8, bool verbose, int32_t depth, bool consume);
    void parseBodyAt(const char* encoding, const char* bytes, uint32_t len, bool repairLineEnds,
                     LogBase& log, bool keepUtf8, bool verbose, int32_t depth, bool consume);
    void setBodyOfNoParts(const char* bytes, uint32_t len);
    void keepSignedBody(const char* bytes, uint32_t len, const StringBuffer& rawCt, int32_t depth,
                        LogBase& log);
    void parseMultipart(const char* bytes, uint32_t len, bool repairLineEnds, LogBase& log,
                        bool keepUtf8, bool verbose, bool isSigned, int32_t depth, bool consume);
    void parseLeaf(const char* encoding, const char* bytes, uint32_t len, const StringBuffer& rawCt,
                   bool isEdifact, LogBase& log, bool keepUtf8, bool verbose, bool consume);
    bool decodeBody(const char* encoding, const char* bytes, uint32_t len,
                    const _tsCharset& charset, bool isText, LogBase* log, bool consume);
    // setBodyFromBase64 decoding in the text's own block, which is released
    // as the body is copied out.
    void setBodyFromSpentBase64(char* text, uint32_t len, const _tsCharset& charset, LogBase* log);
    // Reports what the decoding mended, then converts a text body.
    void finishBase64Body(uint32_t skipped, uint32_t afterEnd, const _tsCharset& charset,
                          LogBase* log);
    // The decoded body read as text of the code page, into UTF-8.
    bool convertBodyText(int32_t codePage);

    // What most parts need is held here; the rest is made on first use.
    DataBuffer m_body;
    MimeHeader m_header;
    mutable std::unique_ptr<ExtPtrArray> m_parts;
    std::unique_ptr<ContentFields> m_fields;
    std::unique_ptr<DataBuffer> m_rawBytes;
    std::unique_ptr<DataBuffer> m_signedBody;
    std::unique_ptr<DataBuffer> m_sentBytes;
    mutable std::unique_ptr<DeferredParts> m_deferred;
    bool m_deferParts = false;
    // Inside a signed part: its fields are never rewritten on reading, as
    // that would change the signed bytes.
    bool m_underSigned = false;
    // m_signedBody may go out as it came.
    bool m_signedKept = false;
    // The line-end repair of this text, or of one it lies in, dropped lone
    // CRs: signed bytes read from it are not those that came.
    bool m_crsDropped = false;
    // Set while a named text part is decoded: its bytes are kept before
    // they are read as text.
    bool m_keepSent = false;
};

// A related part's start parameter in a Content-Type value, as python's
// email package reads it: comments skipped, RFC 2231 pieces joined, the
// first of several taken, an unquoted value cut at the first character a
// token may not hold. False when it names nothing.
bool readRelatedStart(const char* contentType, StringBuffer& out);

// The parameters (lower-case names, without section numbers) of a
// Content-Type or Content-Disposition value whose text, decoded as readers
// decode it (encoded words inside quotes, RFC 2231 pieces through their
// charset), ends in a backslash. Quoted again, such a value ends in two
// backslashes and the closing quote, which python's parameter splitter takes
// for an escaped quote: it then reads the parameters after it wrongly.
std::vector<std::string> paramsEndingInBackslash(const char* fieldValue);

// True when another parameter comes after such a value in the field as it
// stands: kept as it came, the field is then read wrongly.
bool backslashValueBeforeAnother(const char* fieldValue);

// The value again with those parameters (all their pieces, in their order)
// after every other one, where the misreading has nothing left to take;
// false (out untouched) when there is none to move.
bool backslashParamsLast(std::string_view fieldValue, std::string& out);

// Decodes one RFC 2231 parameter piece (charset''percent-text, or plain
// percent-text in the given charset) and appends it to out as UTF-8.
void decodeRfc2231Value(const char* value, const char* charsetName, StringBuffer& out,
                        StringBuffer& outCharsetName);

// The file name a message gives, reduced to its last path element: without
// directories ('/' or '\') or a drive letter, and never "." or "..".
void stripToBareFileName(StringBuffer& name);

} // namespace tessaro
