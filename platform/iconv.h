#pragma once

#include <cstddef>

// The three calls of the character-set converter that the plug-in glue uses to
// turn script strings into the library's C strings and back. The name "char"
// stands for the encoding of the process's C strings: the ANSI code page of
// the moment (platform/codepage.h), so that the glue and XString's ANSI form
// always agree.
namespace tessaro::platform {

using IconvHandle = void*;

// A converter from fromCode to toCode, or null when either name is unknown.
IconvHandle iconvOpen(const char* toCode, const char* fromCode);
// One conversion step with the usual in/out pointers and counts; returns the
// number of irreversible conversions or (size_t)-1 when it stopped early
// (invalid or incomplete input, or no room left).
size_t iconvConvert(IconvHandle h, const char** in, size_t* inLeft, char** out, size_t* outLeft);
void iconvClose(IconvHandle h);

// Why a conversion step ended.
enum class IconvStop {
    Done,       // all input converted
    Invalid,    // a sequence the source does not allow or the target lacks
    Incomplete, // the input ends inside a sequence
    Full,       // no room left for the next character
    Failed,     // no converter
};
// iconvConvert, telling why it stopped.
IconvStop iconvStep(IconvHandle h, const char** in, size_t* inLeft, char** out, size_t* outLeft);

// The name the converter is given for a charset name: "char" becomes the
// ANSI code page ("CP1252", "UTF-8" for 65001 ...); other names pass as they
// are.
void iconvName(const char* name, char* out, size_t outSize);

} // namespace tessaro::platform
