#pragma once

#include <cstdint>

// The Windows registry as this platform has it: an in-memory tree of keys and
// typed values under the predefined roots, empty when the process starts.
// The library reads settings from it (proxy settings, certificate store
// locations); a host or a test seeds it. Key and value names compare without
// regard to ASCII case; key paths are separated by "\". Results are Windows
// error codes (0 for success). Safe to use from several threads.
namespace tessaro::platform {

using RegKey = uintptr_t;

constexpr RegKey kHkeyClassesRoot = 0x80000000u;
constexpr RegKey kHkeyCurrentUser = 0x80000001u;
constexpr RegKey kHkeyLocalMachine = 0x80000002u;
constexpr RegKey kHkeyUsers = 0x80000003u;

// Value types.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

// Access rights.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kKeyNotify = 0x0010;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;

// Whether a handle is one of the four predefined roots (never closed).
bool isPredefinedKey(RegKey key);

// Opens a subkey of an open key (a "\"-separated path; empty or null opens
// the key itself again). ERROR_FILE_NOT_FOUND when it does not exist,
// ERROR_INVALID_HANDLE for an unknown parent.
[[nodiscard]] uint32_t regOpenKeyEx(RegKey parent, const char* subKey, uint32_t options,
                                    uint32_t access, RegKey* out);
// Opens a subkey, creating the missing keys on the path.
[[nodiscard]] uint32_t regCreateKeyEx(RegKey parent, const char* subKey, uint32_t access,
                                      RegKey* out);
// Closes an opened key; the predefined roots are accepted and stay valid.
uint32_t regCloseKey(RegKey key);

// Reads a value (null or empty name: the key's default value). With data
// null only the type and the size are reported; with a buffer smaller than
// the value ERROR_MORE_DATA and the needed size. Strings are stored with
// their terminating NUL, which the size counts.
[[nodiscard]] uint32_t regQueryValueEx(RegKey key, const char* valueName, uint32_t* type,
                                       uint8_t* data, uint32_t* size);
// Writes a value; needs a key opened with KEY_SET_VALUE.
[[nodiscard]] uint32_t regSetValueEx(RegKey key, const char* valueName, uint32_t type,
                                     const uint8_t* data, uint32_t size);
[[nodiscard]] uint32_t regDeleteValue(RegKey key, const char* valueName);
// Deletes a subkey with everything below it; handles open on it go stale
// (ERROR_KEY_DELETED).
[[nodiscard]] uint32_t regDeleteTree(RegKey parent, const char* subKey);

// Seeding, for hosts and tests: the key path is created as needed. Strings
// are stored with their NUL.
[[nodiscard]] bool registrySetString(RegKey root, const char* keyPath, const char* valueName,
                                     const char* value, uint32_t type = kRegSz);
[[nodiscard]] bool registrySetDword(RegKey root, const char* keyPath, const char* valueName,
                                    uint32_t value);
bool registrySetBinary(RegKey root, const char* keyPath, const char* valueName, const void* data,
                       uint32_t size);
// Empties the whole tree (open handles go stale).
void registryReset();

} // namespace tessaro::platform
