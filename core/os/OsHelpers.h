#pragma once

#include <cstdint>

// Small facts and services of the operating system.
namespace tessaro {

class StringBuffer;

// Suspends the calling thread for the given milliseconds.
void sleepMs(uint32_t ms);
// Appends the name of the user the process runs as; nothing when unknown.
void getLoggedOnUserName(StringBuffer& out);
// Appends the machine's name; nothing when unknown.
void getComputerNameSb(StringBuffer& out);
// Appends the system's message text for an error code (trimmed); false when
// there is none.
[[nodiscard]] bool formatMessageA(uint32_t code, StringBuffer& out);

} // namespace tessaro
