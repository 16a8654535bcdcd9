#pragma once

#include "platform/iconv.h"

#include <cstddef>
#include <cstdint>

namespace tessaro {

// One conversion between the script's charset and the library's "char"
// strings, local to the dispatch of one member. The output always ends in a
// NUL inside its buffer. Nothing is cut or dropped: a sequence the source
// charset does not allow, or a character the target lacks, becomes the
// target's replacement (U+FFFD where the target has it, else '?') and the
// conversion goes on after it.
//
// Between two charsets that leave ASCII as it is (UTF-8, the Windows and
// ISO-8859 single-byte sets), leading bytes the converter would pass through
// unchanged are copied without it: ASCII, and for UTF-8 to UTF-8 also every
// well-formed sequence. The converter takes over at the first other byte, so
// the result, replacements included, is the same as without the short-cut.
class IconvState {
public:
    static constexpr size_t kMaxCodeName = 255;

    // Which leading bytes go through a pair of charsets unchanged.
    enum class Passing { None, Ascii, Utf8 };

    IconvState();
    ~IconvState();

    IconvState(const IconvState&) = delete;
    IconvState& operator=(const IconvState&) = delete;

    void setFromCode(const char* name);
    void setToCode(const char* name);
    // Closes an open converter; the next conversion that needs one opens it
    // for the two names.
    void reopen();
    // Converts length bytes of input into output, which is the shared empty
    // text for a length of 0. A charset the converter does not know passes
    // the bytes through unchanged.
    void convert(size_t length, const char* input);
    // As convert, but when all of input would come out unchanged and it ends
    // in a NUL, output is input itself (no copy): the caller keeps input alive
    // while it reads output. `wellFormedUtf8` says the caller knows input to
    // be well-formed UTF-8: between two UTF-8 names it is then not checked
    // again.
    void convertOrBorrow(size_t length, const char* input, bool wellFormedUtf8 = false);
    // Zero the converted bytes before they are freed (secrets in arguments).
    void setWipe(bool wipe) { m_wipe = wipe; }
    void freeOutput();

    // The converted bytes, NUL-terminated; valid until the next convert.
    const char* output() const { return m_output; }
    // The bytes written to output, terminator included (0 when borrowed or
    // empty).
    size_t outputSize() const { return m_outputSize; }
    Passing passing() const { return m_passing; }
    // True when the last conversion had to replace something.
    bool substituted() const { return m_substituted; }

    // How many leading bytes of text a pair with this passing leaves
    // unchanged (always whole characters).
    static size_t unchangedPrefix(Passing passing, const char* text, size_t length);
    // The passing of a pair of charset names ("char" stands for the ANSI code
    // page).
    static Passing passingFor(const char* fromCode, const char* toCode);

private:
    void run(size_t length, const char* input, bool borrow, bool wellFormedUtf8 = false);
    void open();
    // Bytes of the input at p that one bad sequence takes (at least 1).
    size_t badSequenceLength(const char* p, size_t left) const;
    // Moves the output into a block of twice the room; false when there is
    // no memory.
    [[nodiscard]] bool grow(char*& buf, size_t& space, size_t used);

    platform::IconvHandle m_handle = nullptr;
    bool m_opened = false;
    bool m_wipe = false;
    bool m_substituted = false;
    Passing m_passing = Passing::None;
    // Code-unit width of the source charset (1 for byte charsets and UTF-8).
    uint8_t m_sourceUnit = 1;
    bool m_sourceUtf8 = false;
    // The target's replacement character, encoded.
    char m_replacement[8] = {'?'};
    size_t m_replacementSize = 1;
    char m_toCode[kMaxCodeName + 1];
    char m_fromCode[kMaxCodeName + 1];
    char* m_output;
    bool m_borrowed = false;
    size_t m_outputSize = 0;
};

// Script charset to the C strings' charset ("char", the ANSI code page, unless
// given) and back: the converted text, owned by the state.
const char* convertToChar(IconvState& state, const char* directorCode, const char* text,
                          size_t length, const char* cCharset = "char");
const char* convertFromChar(IconvState& state, const char* directorCode, const char* text,
                            size_t length, const char* cCharset = "char");

} // namespace tessaro
