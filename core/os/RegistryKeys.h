#pragma once

#include "platform/registry.h"

#include <cstdint>

// Registry keys by "/"-separated paths and values read as text: the proxy and
// certificate-store settings the library looks up. Keys are
// platform::RegKey handles, 0 for none.
namespace tessaro {

class LogBase;
class StringBuffer;

// Values longer than this are refused rather than copied.
constexpr uint32_t kMaxRegistryValueSize = 16u * 1024 * 1024;

// Opens the key at a "/"-separated path under a root: every component for
// reading, the last also for setting values and creating subkeys when write
// is set. 0 when a step fails or the path has no components.
platform::RegKey openRegKeyPath(platform::RegKey root, const char* path, bool write, LogBase* log);
platform::RegKey openHklmKey(const char* path, bool write, LogBase* log);
platform::RegKey openHkcuKey(const char* path, bool write, LogBase* log);
// Closes a key unless it is 0 or a predefined root.
void closeRegKey(platform::RegKey key);

// Appends a value's data to out as text: a 4-byte REG_DWORD as an unsigned
// decimal, REG_SZ and REG_EXPAND_SZ up to their first NUL (references not
// expanded), anything else as its raw bytes. False, with the reason logged,
// when the value cannot be read; false without a log entry when it is empty.
[[nodiscard]] bool queryRegistryValue(platform::RegKey key, const char* valueName,
                                      StringBuffer& out, LogBase& log);

// Pass-through.
uint32_t regOpenKeyExA(platform::RegKey parent, const char* subKey, uint32_t options,
                       uint32_t access, platform::RegKey* out);

} // namespace tessaro
