#pragma once

#include <cstdint>

namespace tessaro {

class ExtPtrArray;

// Cuts text into pieces of bounded width at white space (folding of long
// header lines).
class StringParse {
public:
    StringParse() = default;
    virtual ~StringParse() = default;

    // Appends to out, as new heap blocks (new char[]; free them with
    // ExtPtrArray::freeAllItems), the pieces of text, each at most width
    // characters:
    //  - the window of a piece is its first width positions, the text's NUL
    //    counting as a position;
    //  - text that ends before window position width is the final piece;
    //  - otherwise the last white space (space, tab, CR, LF) at window
    //    positions 2 to width ends the piece and stays at its end;
    //  - if there is none, the piece takes the full window;
    //  - text ending right at a cut still gets an empty final piece.
    // A null text or array, or a width under 1, adds no pieces.
    void splitToWidth(const char* text, int32_t width, ExtPtrArray* out);
};

} // namespace tessaro
