#pragma once

#include <cstdint>

namespace tessaro {

class LogBase;

// The identifier and length octets of one BER item.
struct BerHeader {
    uint8_t itemClass = 0;
    bool constructed = false;
    uint32_t tag = 0;
    bool indefinite = false;
    uint32_t length = 0;
    uint32_t headerLength = 0;
};

enum class BerHeaderError {
    None,
    NothingAfterIdentifier,
    TagCut,
    TagTooLong,
    NoLength,
    LengthCut,
    LengthTooLong,
};

// Reads the header at p (remaining bytes available, the first one not 0).
// Tag numbers take at most four octets, lengths at most four.
[[nodiscard]] BerHeaderError readBerHeader(const uint8_t* p, uint32_t remaining, BerHeader& out);

// Logs an error of readBerHeader. The decoder and the builder word the
// long-length error a little differently.
void logBerHeaderError(BerHeaderError error, bool decoderWording, LogBase& log);

} // namespace tessaro
