#pragma once

// Pure readers of FTP reply text, shared by the engine and its fuzz target.

#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro::ftpreply {

// The decimal number at the start of the text (digits only, at most nine);
// false when the text does not start with a digit.
bool leadingCode(const char* p, int32_t n, int32_t& code);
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
bool parseOtpChallenge(const StringBuffer& reply, int32_t maxCount, StringBuffer& algorithm,
                       int32_t& count, StringBuffer& seed);
// The SYST value and the BSD-44 flag.
void parseSyst(const StringBuffer& reply, StringBuffer& value, bool& isBsd);
// A text between the first two double quotes (PWD); false without two.
bool quotedValue(const StringBuffer& reply, StringBuffer& out);

} // namespace tessaro::ftpreply
