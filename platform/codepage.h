#pragma once

#include <cstdint>

// The system's code pages for 8-bit text. Windows reports them with GetACP and
// GetOEMCP; here each is one process-wide setting, 1252 and 437 unless the
// environment variables TS_ANSI_CODEPAGE and TS_OEM_CODEPAGE give a positive
// number, and changeable at run time (tests switch them).
namespace tessaro::platform {

// The ANSI code page at the moment of the call.
int32_t ansiCodePage();
// The OEM code page at the moment of the call.
int32_t oemCodePage();

// Replace the setting for the rest of the process (or until the next call).
// Values of 0 or below are ignored.
void setAnsiCodePage(int32_t codePage);
void setOemCodePage(int32_t codePage);

} // namespace tessaro::platform
