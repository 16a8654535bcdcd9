#pragma once

// Which instruction-set extensions the digest code may use. The answer is read
// from the processor once; the accelerated paths can be switched off for the
// whole process so that tests run the portable code on the same machine and
// compare the two.

namespace tessaro::cpu {

// What the processor offers: SHA-1 and SHA-256 instructions (with the SSE4.1
// and SSSE3 they need), and carry-less multiply (with SSE4.1).
bool hasShaNi();
bool hasPclmul();

// What the digest code should use: the above, unless acceleration is off.
bool useShaNi();
bool usePclmul();

// False makes every digest and CRC use its portable code. Defaults to true.
void setAccelerationEnabled(bool enabled);
bool accelerationEnabled();

} // namespace tessaro::cpu
