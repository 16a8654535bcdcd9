#pragma once

#include "platform/iconv.h"

#include <cstddef>
#include <cstdint>

namespace tessaro {

// One conversion between the script's charset and the library's "char"
// strings, local to the dispatch of one member. The output always ends in a
// NUL inside its buffer, even when the converter stopped early.
class IconvState {
public:
    static constexpr size_t kMaxCodeName = 255;

    IconvState();
    ~IconvState();

    IconvState(const IconvState&) = delete;
    IconvState& operator=(const IconvState&) = delete;

    void setFromCode(const char* name);
    void setToCode(const char* name);
    // Closes an open converter and opens one for the two names.
    void reopen();
    // Converts length bytes of input into output, which is the shared empty
    // text for a length of 0. A charset the converter does not know passes
    // the bytes through unchanged.
    void convert(size_t length, const char* input);
    void freeOutput();

    // The converted bytes, NUL-terminated; valid until the next convert.
    const char* output() const { return m_output; }

private:
    platform::IconvHandle m_handle = nullptr;
    bool m_opened = false;
    char m_toCode[kMaxCodeName + 1];
    char m_fromCode[kMaxCodeName + 1];
    char* m_output;
};

// Script charset to the C strings' charset ("char", the ANSI code page, unless
// given) and back: the converted text, owned by the state.
const char* convertToChar(IconvState& state, const char* directorCode, const char* text,
                          size_t length, const char* cCharset = "char");
const char* convertFromChar(IconvState& state, const char* directorCode, const char* text,
                            size_t length, const char* cCharset = "char");

} // namespace tessaro
