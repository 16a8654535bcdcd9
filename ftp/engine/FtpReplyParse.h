#pragma once

// Pure readers of FTP reply text, shared by the engine and its fuzz target.

#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro::ftpreply {

// The decimal number at the start of the text (digits only, at most nine);
// false when the text does not start with a digit.
[[nodiscard]] bool leadingCode(const char* p, int32_t n, int32_t& code);
// Whether a line of a multi-line reply closes it: first byte neither blank
// nor tab, at least 4 bytes, a blank as fourth byte and a number at its
// start equal to code (any number when code is 999). lineCode receives it.
bool isClosingLine(const StringBuffer& line, int32_t code, int32_t& lineCode);
// The text after the first blank, further blanks skipped, trimmed; empty
// when there is no blank.
void valueAfterFirstBlank(const StringBuffer& reply, StringBuffer& out);
// A one-time-password challenge in a 331 reply ("otp-md5 499 ke1234" and
// "required for skey"): true with its three fields. The seed and algorithm
// are bounded (64 bytes) and the count must lie in 0..maxCount.
[[nodiscard]] bool parseOtpChallenge(const StringBuffer& reply, int32_t maxCount,
                                     StringBuffer& algorithm, int32_t& count, StringBuffer& seed);
// The SYST value and the BSD-44 flag.
void parseSyst(const StringBuffer& reply, StringBuffer& value, bool& isBsd);
// A text between the first two double quotes (PWD); false without two.
[[nodiscard]] bool quotedValue(const StringBuffer& reply, StringBuffer& out);

// The port of an EPSV reply "(|||port|)" (any delimiter); 0 on success,
// otherwise which of the four failures it was (1 to 4).
int parseEpsv(const StringBuffer& replyUpper, int32_t& port);
// The six numbers of a PASV reply: after "(", else after "MODE ", else
// from the first digit after "227 ". False when six cannot be read or a
// number is out of range.
[[nodiscard]] bool parsePasv(const StringBuffer& replyUpper, uint8_t host[4], int32_t& port);

// The size a RETR preliminary reply announces.
struct ExpectedSize {
    int64_t size = 0;
    bool found = false;        // a size was read
    bool ignoredAtEnd = false; // kept for progress only
    bool adjusted = false;     // reduced by the restart position
    // Before the reduction: servers differ in whether the size after REST
    // counts the whole file or only the rest, so both are accepted.
    int64_t unadjusted = 0;
};
// greeting and systemType tell the servers whose sizes are not to be
// trusted; restartPosition is what REST asked for (0 without REST).
void expectedSize(const StringBuffer& reply, const StringBuffer& greeting,
                  const StringBuffer& systemType, bool type3Listing, int64_t restartPosition,
                  ExpectedSize& out);

} // namespace tessaro::ftpreply
