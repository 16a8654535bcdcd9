#include "glue/IconvState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaro {
namespace {

// Output of every state with nothing converted; never freed.
char g_emptyText[1] = {0};

// Room for the terminator of the widest target (UTF-32).
constexpr size_t kTerminator = 4;

} // namespace

IconvState::IconvState() : m_output(g_emptyText) {
    m_toCode[0] = 0;
    m_fromCode[0] = 0;
}

IconvState::~IconvState() {
    freeOutput();
    if (m_handle != nullptr) platform::iconvClose(m_handle);
}

void IconvState::setFromCode(const char* name) {
    std::snprintf(m_fromCode, sizeof m_fromCode, "%s", name ? name : "");
}

void IconvState::setToCode(const char* name) {
    std::snprintf(m_toCode, sizeof m_toCode, "%s", name ? name : "");
}

void IconvState::reopen() {
    if (m_handle != nullptr) platform::iconvClose(m_handle);
    m_handle = platform::iconvOpen(m_toCode, m_fromCode);
    m_opened = true;
}

void IconvState::freeOutput() {
    if (m_output != g_emptyText) std::free(m_output);
    m_output = g_emptyText;
}

void IconvState::convert(size_t length, const char* input) {
    freeOutput();
    if (length == 0 || input == nullptr) return;
    if (!m_opened) reopen();
    size_t space = 4 * length;
    char* buf = static_cast<char*>(std::malloc(space + kTerminator));
    if (buf == nullptr) return;
    if (m_handle == nullptr) {
        // Unknown charset name: the text goes through as it is.
        std::memcpy(buf, input, length);
        std::memset(buf + length, 0, kTerminator);
        m_output = buf;
        return;
    }
    const char* in = input;
    size_t inLeft = length;
    char* out = buf;
    size_t outLeft = space;
    platform::iconvConvert(m_handle, &in, &inLeft, &out, &outLeft);
    // Whatever was converted up to a fault is kept; the terminator always
    // lands inside the buffer.
    std::memset(out, 0, kTerminator);
    m_output = buf;
}

const char* convertToChar(IconvState& state, const char* directorCode, const char* text,
                          size_t length, const char* cCharset) {
    state.setFromCode(directorCode);
    state.setToCode(cCharset);
    state.reopen();
    state.convert(length, text);
    return state.output();
}

const char* convertFromChar(IconvState& state, const char* directorCode, const char* text,
                            size_t length, const char* cCharset) {
    state.setFromCode(cCharset);
    state.setToCode(directorCode);
    state.reopen();
    state.convert(length, text);
    return state.output();
}

} // namespace tessaro
