#pragma once

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class LogBase;

// One record of a ".caf" bucket file: key, response head and body (both
// bzip2-packed, the body only when worth it), a negative flag for requests
// that failed, three caller bytes and two date stamps. Layout: a 32-byte
// fixed start (CRCs of variant and body, flags, stamps, three lengths),
// the key with its NUL, the packed head, the body.
class CacheEntry {
public:
    static constexpr uint32_t kFixedSize = 32;
    // Largest key, head and body an entry may hold once unpacked.
    static constexpr uint32_t kMaxKey = 64 * 1024;
    static constexpr uint32_t kMaxHead = 1024 * 1024;
    static constexpr uint32_t kMaxBody = 64 * 1024 * 1024;
    static constexpr uint8_t kCompressedFlag = 2;

    void setKey(const char* key) { m_key.setString(key); }
    void setHeaderText(const char* text) { m_header.setString(text); }
    void setBody(const unsigned char* data, uint32_t n);
    void setVariant(const char* text) { m_variant.setString(text); }
    void setNegative(bool b) { m_negative = b; }
    void setFlags(uint8_t f) { m_flags = f; }
    void setCallerBytes(uint8_t a, uint8_t b) {
        m_caller1 = a;
        m_caller2 = b;
    }
    // Creation stamp now (UTC); the second stamp equals it, or is all zero
    // for a negative entry.
    void stampDates(bool negative);

    const StringBuffer& key() const { return m_key; }
    const StringBuffer& headerText() const { return m_header; }
    const DataBuffer& body() const { return m_body; }
    bool negative() const { return m_negative; }
    uint8_t flags() const { return m_flags; }
    uint32_t variantCrc() const { return m_variantCrc; }

    // Appends the record's bytes.
    [[nodiscard]] bool write(DataBuffer& out, LogBase& log);
    // Reads the record at offset of a loaded bucket file; false for any
    // record that runs past the file, fails to unpack or breaks a limit.
    [[nodiscard]] bool read(const DataBuffer& file, uint32_t offset, LogBase& log);
    // Only the key of the record at offset (without unpacking anything).
    [[nodiscard]] static bool readKey(const DataBuffer& file, uint32_t offset, StringBuffer& key);
    // The second stamp's day byte is 0: a negative entry.
    static bool isNegativeAt(const DataBuffer& file, uint32_t offset);

private:
    StringBuffer m_key;
    StringBuffer m_header;
    DataBuffer m_body;
    StringBuffer m_variant;
    uint32_t m_variantCrc = 0;
    bool m_negative = false;
    uint8_t m_flags = 0;
    uint8_t m_caller1 = 0;
    uint8_t m_caller2 = 0;
    uint8_t m_created[4] = {0, 0, 0, 0};
    uint8_t m_second[4] = {0, 0, 0, 0};
};

} // namespace tessaro
