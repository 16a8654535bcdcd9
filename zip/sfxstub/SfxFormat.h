#pragma once

// The self-extractor payload shared by the writer (in the library) and the
// reader (in the stub program). This header stands alone: the stub is also
// cross-built without the rest of the library.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaro::sfx {

// The marker is never stored as one 8-byte run: each word is kept masked and
// the real words are made at run time, so the stub image cannot hold a
// false marker in front of the payload (the build checks that as well).
inline constexpr uint32_t kMarkerMasked1 = 0x1F2E3D4Cu;
inline constexpr uint32_t kMarkerMasked2 = 0x8A9B7C6Du;
inline constexpr uint32_t kMarkerMask1 = 0x45526F1Bu;
inline constexpr uint32_t kMarkerMask2 = 0x3C1D5E2Fu;
// The plain words, for the build's check and the tests only.
inline constexpr uint32_t kMarkerPlain1 = kMarkerMasked1 ^ kMarkerMask1;
inline constexpr uint32_t kMarkerPlain2 = kMarkerMasked2 ^ kMarkerMask2;

uint32_t markerWord1();
uint32_t markerWord2();

// CRC-32 (the zip and gzip one) of n more bytes, starting from crc (0 for
// none yet).
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t n);
// The CRC-32 of A followed by B, from the two CRCs and B's length (a
// chunk's: below 2 GiB, so the 32-bit zlib of the stub takes it too).
uint32_t crc32Join(uint32_t crcA, uint32_t crcB, uint32_t lengthB);

// Version 2: every record head ends in a check word (the CRC-32 of its
// bytes from the type on, as stored), and a file's head holds its size and
// CRC-32, so the reader knows a damaged head before it writes anything and
// a file made whole before it gives the file its name.
inline constexpr uint32_t kPayloadVersion = 2;
inline constexpr uint32_t kRecordMagic = 0x6D27E59Bu;
inline constexpr uint8_t kRecordEnd = 0;
inline constexpr uint8_t kRecordDir = 1;
inline constexpr uint8_t kRecordFile = 2;
// A name as stored (encrypted or not) is 1 to this many bytes (its length
// is a 16-bit word).
inline constexpr uint32_t kMaxNameField = 0xFFFF;
// A file's size (u64) and CRC-32 (u32); in an encrypted payload these 12
// bytes go AES-encrypted as one item, which makes them 16.
inline constexpr uint32_t kFileSumPlain = 12;
inline constexpr uint32_t kFileSumEncrypted = 16;
// A chunk length with this bit would be plain data without a check: the
// writer never sets it and the reader refuses it.
inline constexpr uint32_t kStoredBit = 0x80000000u;
// The check text that the password block holds, encrypted.
inline constexpr char kCheckText[5] = "TsOk";

// Chunking of the writer and the reader's limit.
inline constexpr uint32_t kSmallChunk = 90000;
inline constexpr int kSmallChunkCount = 4;
inline constexpr uint32_t kLargeChunk = 1048576;
inline constexpr uint32_t kChunkBufferSize = 2048576;
inline constexpr int kMaxPairs = 200;
inline constexpr uint32_t kMarkerReadSize = 20000;

// Key code of the header: bits of 129 to 255 ask for a 192-bit key (code 1),
// every other request a 256-bit key (code 2). The reader takes 0 as 128 bits.
inline uint8_t keyCodeForBits(int bits) {
    return (bits >= 129 && bits <= 255) ? 1 : 2;
}
inline int keyBitsForCode(uint8_t code) {
    return code == 0 ? 128 : (code == 1 ? 192 : 256);
}

// The AES key of a payload: MD5 of the password, then for longer keys the
// first 8 (192) or all 16 (256) bytes of MD5 of the password with "2"
// appended. md5 is any callable (const uint8_t*, size_t, uint8_t out[16]).
template <class Md5Fn> std::string deriveKey(const std::string& password, int keyBits, Md5Fn md5) {
    uint8_t d[16];
    md5(reinterpret_cast<const uint8_t*>(password.data()), password.size(), d);
    std::string key(reinterpret_cast<const char*>(d), 16);
    if (keyBits > 128) {
        std::string p2 = password + "2";
        md5(reinterpret_cast<const uint8_t*>(p2.data()), p2.size(), d);
        key.append(reinterpret_cast<const char*>(d), keyBits == 192 ? 8 : 16);
    }
    return key;
}

// Little-endian stores and loads.
inline void putU16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
inline void putU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t getU16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline void putU64(std::string& s, uint64_t v) {
    putU32(s, uint32_t(v));
    putU32(s, uint32_t(v >> 32));
}
inline uint64_t getU64(const uint8_t* p) {
    return uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32;
}

} // namespace tessaro::sfx
