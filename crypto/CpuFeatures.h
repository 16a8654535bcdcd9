#pragma once

// Which instruction-set extensions the digest code may use. The answer is read
// from the processor once; the accelerated paths can be switched off for the
// whole process so that tests run the portable code on the same machine and
// compare the two.

// The accelerated code paths exist only for x86 processors; elsewhere the
// portable code is all there is.
#if defined(__x86_64__) || defined(__i386__)
#define TS_X86 1
#else
#define TS_X86 0
#endif

namespace tessaro::cpu {

// What the processor offers: SHA-1 and SHA-256 instructions (with the SSE4.1
// and SSSE3 they need), and carry-less multiply (with SSE4.1).
bool hasShaNi();
bool hasPclmul();
// BMI2 (rotate without a flag update or a destroyed source, which the 64-bit
// digest rounds lean on).
bool hasBmi2();
// AVX-512 foundation and vector-length extensions, with the operating system
// saving the registers.
bool hasAvx512Vl();
// VAES with AVX2 (AES rounds on 256-bit registers), with the operating
// system saving them.
bool hasVaesAvx2();
// SSSE3 (byte shuffles as 16-entry table lookups, which the UTF-8 check of
// large texts uses).
bool hasSsse3();

// What the digest code should use: the above, unless acceleration is off.
bool useShaNi();
bool usePclmul();
bool useBmi2();
bool useAvx512Vl();
bool useSsse3();

// False makes every digest and CRC use its portable code. Defaults to true.
void setAccelerationEnabled(bool enabled);
bool accelerationEnabled();

} // namespace tessaro::cpu
