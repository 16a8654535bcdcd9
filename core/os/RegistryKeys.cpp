/*
 * Opens registry keys by a "/"-separated path and reads single values out of them as text or raw
 * bytes. The HKLM and HKCU openers only choose the root, and one shared walk then opens a key per
 * component, closing each parent once its child is open. A key returned from that walk belongs to
 * the caller, who hands it to closeRegKey when done. Failed opens come back as 0 without a log
 * line, while failed value queries are logged with the value's name.
 */
#include "core/os/RegistryKeys.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "platform/errors.h"

#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

void logQueryError(LogBase& log, const char* tag, uint32_t code, const char* valueName) {
    StringBuffer text;
    text.appendWindowsErrorText(code);
    log.LogData(tag, text.getString());
    log.LogData("ValueName", valueName ? valueName : "");
}

} // namespace

// Empty components vanish, so "/A//B/" opens A, then B below it. Once the walk starts, a root that
// is not predefined is closed along with the intermediate keys.
platform::RegKey openRegKeyPath(platform::RegKey root, const char* path, bool write, LogBase*) {
    if (path == nullptr) return 0;
    // The components first, so the last one is known when it is opened.
    const char* parts[256];
    size_t lens[256];
    int count = 0;
    for (const char* p = path; *p;) {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p && *p != '/')
            ++p;
        if (p > start) {
            if (count == 256) return 0;
            parts[count] = start;
            lens[count] = static_cast<size_t>(p - start);
            ++count;
        }
    }
    if (count == 0) return 0;

    platform::RegKey current = root;
    for (int i = 0; i < count; ++i) {
        StringBuffer name(parts[i], static_cast<int32_t>(lens[i]), 0);
        uint32_t access = platform::kKeyRead;
        // Only the last key is asked for write access, so parents the process may merely read do
        // not block the open.
        if (write && i == count - 1) access |= platform::kKeySetValue | platform::kKeyCreateSubKey;
        platform::RegKey next = 0;
        uint32_t rc = platform::regOpenKeyEx(current, name.getString(), 0, access, &next);
        if (rc != platform::kErrorSuccess) {
            closeRegKey(current);
            return 0;
        }
        closeRegKey(current);
        current = next;
    }
    return current;
}

platform::RegKey openHklmKey(const char* path, bool write, LogBase* log) {
    return openRegKeyPath(platform::kHkeyLocalMachine, path, write, log);
}

platform::RegKey openHkcuKey(const char* path, bool write, LogBase* log) {
    return openRegKeyPath(platform::kHkeyCurrentUser, path, write, log);
}

void closeRegKey(platform::RegKey key) {
    // Predefined roots pass through untouched, which lets the walk close its current key at every
    // step, the first included.
    if (key == 0 || platform::isPredefinedKey(key)) return;
    platform::regCloseKey(key);
}

// Asks for the size first, then for the data. The result is appended to out, and an empty value
// returns false with nothing logged.
bool queryRegistryValue(platform::RegKey key, const char* valueName, StringBuffer& out,
                        LogBase& log) {
    uint32_t type = platform::kRegSz;
    uint32_t size = 0;
    uint32_t rc = platform::regQueryValueEx(key, valueName, &type, nullptr, &size);
    if (rc != platform::kErrorSuccess) {
        logQueryError(log, "RegistryQueryError", rc, valueName);
        return false;
    }
    if (size == 0) return false;
    if (size > kMaxRegistryValueSize) {
        log.LogError("Registry value too large");
        log.LogData("ValueName", valueName ? valueName : "");
        return false;
    }
    auto* buf = static_cast<unsigned char*>(std::malloc(size));
    if (buf == nullptr) return false;
    uint32_t got = size;
    rc = platform::regQueryValueEx(key, valueName, &type, buf, &got);
    if (rc != platform::kErrorSuccess) {
        logQueryError(log, "RegistryQueryError2", rc, valueName);
        std::free(buf);
        return false;
    }
    // Keeps the reads below inside buf, whatever size the second query reports.
    if (got > size) got = size;
    if (type == platform::kRegDword && got == 4) {
        // Assembled lowest byte first: 2C 01 00 00 gives 300.
        const uint32_t v = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                           static_cast<uint32_t>(buf[2]) << 16 |
                           static_cast<uint32_t>(buf[3]) << 24;
        out.appendUInt(v);
    } else if (type == platform::kRegSz || type == platform::kRegExpandSz) {
        // Stored strings need not end in a NUL: stop at the data's end too.
        const auto* nul = static_cast<const unsigned char*>(std::memchr(buf, 0, got));
        // Four bytes "ab", NUL, "c" give n = 2; without a NUL all got bytes are taken.
        const uint32_t n = nul ? static_cast<uint32_t>(nul - buf) : got;
        out.appendN(buf, static_cast<int32_t>(n));
    } else {
        // Other types keep their bytes as stored, NULs included.
        out.appendN(buf, static_cast<int32_t>(got));
    }
    std::free(buf);
    return true;
}

uint32_t regOpenKeyExA(platform::RegKey parent, const char* subKey, uint32_t options,
                       uint32_t access, platform::RegKey* out) {
    return platform::regOpenKeyEx(parent, subKey, options, access, out);
}

} // namespace tessaro
