#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;
class DataBuffer;
class LogBase;
class Output;
class ProgressMonitor;

// Base64, base32, quoted-printable, encoded-word Q text and URL form coding.
// Each codec converts a whole in-memory input in one call; the object only
// carries the line length used by the encoders that break lines and the flag
// that makes the Q encoder escape commas.
//
// Blocks handed out by the *Alloc / *ToBlock functions belong to the caller and
// are released with free() (or freeContentBlock), like the blocks of
// DataBuffer, which can adopt them. They are NUL-terminated; the returned
// length does not count the NUL.
//
// Decoding is lenient: unexpected input is passed over, kept or discarded
// (each decoder says which), never refused, and never logged.
class ContentCoding {
public:
    static constexpr int32_t kDefaultLineLength = 76;
    static constexpr int32_t kMinLineLength = 10;

    ContentCoding() = default;
    virtual ~ContentCoding();

    // Values below 10 are stored as 10.
    void setLineLength(int32_t n) { m_lineLength = n < kMinLineLength ? kMinLineLength : n; }
    int32_t getLineLength() const { return m_lineLength; }

    // When set, the Q encoder also writes "," as "=2C" (address fields).
    void setEncodeCommas(bool b) { m_encodeCommas = b; }
    bool getEncodeCommas() const { return m_encodeCommas; }

    // Base64 with CRLF line breaks, always ending in CRLF. A line holds the
    // smallest multiple of 4 characters that reaches the line length; the
    // padded last group does not count against the line. Appends to out; false
    // only when the text would exceed kMaxEncodedLength or memory ran out.
    bool encodeBase64(const void* data, uint32_t n, StringBuffer& out) const;

    // Base64 without line breaks into a new block; null (length 0) for no input.
    char* encodeBase64ToBlock(const void* data, uint32_t n, uint32_t& outLen) const;

    // Decodes base64 into a new block. Line breaks, blanks and every character
    // outside the alphabet are skipped; NUL or "=" ends the text. Empty input
    // gives no block but still success; ok is false only when memory ran out.
    unsigned char* decodeBase64ToBlock(const char* text, uint32_t len, uint32_t& outLen,
                                       bool& ok) const;

    // Replaces out's content with the decoded bytes.
    [[nodiscard]] bool decodeBase64(const char* text, uint32_t len, DataBuffer& out) const;

    // What decodeBase64Mending passed over: characters outside the alphabet
    // other than line breaks, blanks and tabs (NUL and an "=" that pads
    // nothing among them), and alphabet characters after the padding.
    struct Base64Mending {
        uint32_t skipped = 0;
        uint32_t afterEnd = 0;
    };
    // decodeBase64 for the bodies of received mail: every character outside
    // the alphabet is skipped, and only an "=" that pads a group ends the
    // data. Replaces out's content; false only when memory ran out.
    [[nodiscard]] bool decodeBase64Mending(const char* text, uint32_t len, DataBuffer& out,
                                           Base64Mending& mend) const;
    // decodeBase64Mending into the text's own bytes, which the decoded form
    // never outgrows; returns the decoded length. The rest of the text is
    // left as garbage.
    uint32_t decodeBase64MendingInPlace(char* text, uint32_t len, Base64Mending& mend) const;

    // Base32 (RFC 4648, padded with "=", no line breaks), appended to out.
    bool encodeBase32(const void* data, uint32_t n, StringBuffer& out) const;

    // Appends the decoded bytes to out. Letters of either case are accepted;
    // characters outside the alphabet are skipped, and a last group shorter
    // than 8 characters is read as if padded.
    [[nodiscard]] bool decodeBase32(const char* text, uint32_t len, DataBuffer& out) const;

    // Quoted-printable with soft breaks after the line length, "=2E" for a dot
    // and "=46" for the F of "From " at the start of a line. Appends to out.
    bool encodeQuotedPrintable(const void* data, uint32_t n, StringBuffer& out) const;

    // Replaces out's content with the decoded bytes of all len bytes (a NUL
    // in the text is a byte like any other); false when the input is empty.
    bool decodeQuotedPrintable(const char* text, uint32_t len, DataBuffer& out) const;
    // decodeQuotedPrintable over a text its owner has given up (SpentText):
    // it is decoded a run of whole lines at a time, and each run's memory
    // goes back once decoded, so that a large body and its decoded form are
    // not held in full side by side. The same bytes come out.
    bool decodeQuotedPrintableSpent(char* text, uint32_t len, DataBuffer& out) const;

    // The Q text of an encoded word, with commas escaped when the flag is set.
    char* encodeQText(const void* data, uint32_t n, uint32_t& outLen) const;

    // The text of encodeBase64 written to an output a run of whole lines at
    // a time. False at the first failed write.
    [[nodiscard]] bool encodeBase64ToOutput(const void* data, uint32_t n, Output& out,
                                            ProgressMonitor* monitor, LogBase& log) const;

    // ---- RFC 2047 encoded words (header values), appended to out ----------
    // One word "=?charset?B?base64?=".
    bool encodeWordB(const void* data, uint32_t n, const char* charset, StringBuffer& out) const;
    // One word "=?charset?Q?Q-text?=" (charset empty or null: "utf-8"); commas
    // are escaped when the flag is set.
    bool encodeWordQ(const void* data, uint32_t n, const char* charset, StringBuffer& out) const;
    // Copies a value that already holds an encoded word (in its first 100
    // bytes); else one B word for the East Asian, Thai, Turkish and Arabic
    // charsets, one Q word for every other.
    bool encodeWord(const void* data, uint32_t n, const char* charset, StringBuffer& out) const;
    // Blank-only or 7-bit values are copied; up to 60 bytes make one B word;
    // longer values are cut through UTF-16 at blanks from code unit 30 of each
    // piece, one B word per piece, joined by CR LF TAB. Code page 0 is UTF-8.
    [[nodiscard]] bool encodeWordsBase64(const void* data, uint32_t n, int32_t codePage,
                                         const char* charset, StringBuffer& out) const;
    // The same with Q words; it does not copy 7-bit text (callers test that).
    [[nodiscard]] bool encodeWordsQ(const void* data, uint32_t n, int32_t codePage,
                                    const char* charset, StringBuffer& out) const;

    // Decodes each encoded word where it stands and converts it from its
    // charset to UTF-8 ("utf-8", "8bit" and charsets we do not know are copied
    // unconverted), then tags the buffer UTF-8. Text outside the words, blanks
    // too, is kept. From an incomplete word (no "?" or "?=") on, the text is
    // copied unchanged.
    bool decodeEncodedWords(StringBuffer& text) const;
    // The same, and every "," inside a decoded word becomes "_COMMA_" so an
    // address list can be split at its real commas; the flag tells whether
    // that happened.
    bool decodeEncodedWordsMarkCommas(StringBuffer& text, bool& markedCommas) const;
    // Like decodeEncodedWords, but appends to out and leaves each decoded word
    // in its own charset; text itself is not modified.
    bool decodeEncodedWordsRaw(const StringBuffer& text, DataBuffer& out) const;

private:
    int32_t m_lineLength = kDefaultLineLength;
    bool m_encodeCommas = false;
};

// The longest text an encoder produces. Text lengths are signed 32-bit, so an
// input whose encoded form would pass this is refused and nothing is written.
constexpr uint32_t kMaxEncodedLength = 0x7FF00000u;

// Releases a block returned by one of the functions below or by the
// ContentCoding members that return blocks.
void freeContentBlock(void* block);

// Base64 without any line break, appended to out.
bool base64EncodeToSb(const void* data, uint32_t n, StringBuffer& out);
// Base64 without line breaks into a new block; null (length 0) for no input.
char* base64EncodeAlloc(const void* data, uint32_t n, uint32_t& outLen);
// Decodes base64 as ContentCoding::decodeBase64ToBlock; null for empty input or
// when memory ran out.
unsigned char* base64DecodeAlloc(const char* text, uint32_t len, uint32_t& outLen);

// Decodes quoted-printable text into a new block. The text ends at len only;
// hard line breaks come out as CRLF. Null for empty input.
unsigned char* decodeQuotedPrintableAlloc(const char* text, uint32_t len, uint32_t& outLen);

// Q text of an encoded word: blank as "_", the printable characters other than
// "=", "?" and "_" as they are, everything else as "=XX". The Commas form also
// escapes ",". New block, null (length 0) for no input.
char* encodeQText(const void* data, uint32_t n, uint32_t& outLen);
char* encodeQTextCommas(const void* data, uint32_t n, uint32_t& outLen);
// Decodes Q text; len <= 0 means the text is NUL-terminated. Null for no input.
unsigned char* decodeQTextAlloc(const char* text, int32_t len, uint32_t& outLen);

// URL form coding: letters and digits as they are, blank as "+", every other
// byte as "%XX" (upper case).
bool urlEncode(const void* data, uint32_t n, StringBuffer& out);
bool urlEncodeDataBuffer(const DataBuffer& data, StringBuffer& out);
// "+" gives a blank and "%XX" (hex digits of either case) its byte; any other
// "%" stays as it is. A "%" too close to the end to have two characters behind
// it stops the decoding there.
[[nodiscard]] bool urlDecode(const StringBuffer& text, DataBuffer& out);
bool urlDecodeInPlace(StringBuffer& text);

} // namespace tessaro
