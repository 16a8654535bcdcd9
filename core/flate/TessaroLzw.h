#pragma once

#include <cstdint>

namespace tessaro {

class DataSource;
class LogBase;
class Output;

// Decoder of the Unix compress format (".Z": 1F 9D, a flags byte, then
// adaptive LZW codes of 9 up to 16 bits, least significant bit first).
// Decoding only; there is no encoder.
class TessaroLzw {
public:
    TessaroLzw() = default;
    virtual ~TessaroLzw();

    // Decodes the whole source into the output. withHeader: the stream
    // starts with the three header bytes (without them, 16-bit codes in
    // block mode are assumed). 0 on success, -1 on failure (bad header, a
    // code the table cannot hold yet, a failed read or a short write); what
    // was decoded before a failure has been written.
    int decompress(DataSource& source, Output& output, bool withHeader, LogBase& log);
};

} // namespace tessaro
