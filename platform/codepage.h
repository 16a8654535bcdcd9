#pragma once

#include <cstdint>

// The system's code pages for 8-bit text. Windows reports them with GetACP and
// GetOEMCP; here each is one process-wide setting that follows the locale:
// when LC_ALL, LC_CTYPE or LANG (the first one set) names UTF-8, both are
// 65001, otherwise 1252 and 437. The environment variables TS_ANSI_CODEPAGE
// and TS_OEM_CODEPAGE, given a positive number, override either. Changeable
// at run time (tests switch them).
namespace tessaro::platform {

// The ANSI code page at the moment of the call.
int32_t ansiCodePage();
// The OEM code page at the moment of the call.
int32_t oemCodePage();

// Replace the setting for the rest of the process (or until the next call).
// Values of 0 or below are ignored.
void setAnsiCodePage(int32_t codePage);
void setOemCodePage(int32_t codePage);

// Reads both settings from the environment again, as on first use.
void reloadCodePages();

// Whether a locale name (as in LANG) names the UTF-8 codeset: "C.UTF-8",
// "de_DE.utf8", "en_US.UTF-8@euro".
bool localeIsUtf8(const char* locale);

} // namespace tessaro::platform
