#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

// Block size in bytes for a modulus of the given bit length.
uint32_t pkcs1BlockSize(int32_t modulusBits);

// PKCS#1 v1.5 block 00 BT PS 00 data (out cleared first). Type 2 pads with
// random non-zero bytes, any other type with FF.
[[nodiscard]] bool pkcs1Pad(const void* data, uint32_t length, int32_t blockType,
                            int32_t modulusBits, DataBuffer& out, LogBase& log);

// Checks a v1.5 block of the given type and appends its data. The block may
// come without its leading 00 (one byte shorter than the modulus). The
// block-type byte must match the type asked for.
[[nodiscard]] bool pkcs1Unpad(const void* block, uint32_t length, int32_t blockType,
                              int32_t modulusBits, DataBuffer& out, bool& decoded, LogBase& log);
// pkcs1Unpad inside its own log context.
[[nodiscard]] bool Pkcs1_5_decode(const void* block, uint32_t length, int32_t blockType,
                                  int32_t modulusBits, DataBuffer& out, bool& decoded,
                                  LogBase& log);

// MGF1 over the digest of the hash id (out cleared first).
[[nodiscard]] bool mgf1(int32_t errorId, int32_t hashId, const void* seed, uint32_t seedLength,
                        uint32_t maskLength, DataBuffer& out, LogBase& log);

// EME-OAEP with MGF1 over the same hash. The label is ignored unless it is
// non-null and labelLength > 0.
[[nodiscard]] bool oaepEncode(const void* message, uint32_t length, const void* label,
                              uint32_t labelLength, int32_t modulusBits, int32_t hashId,
                              DataBuffer& out, LogBase& log);
[[nodiscard]] bool oaepDecode(const void* block, uint32_t length, const void* label,
                              uint32_t labelLength, int32_t modulusBits, int32_t hashId,
                              DataBuffer& out, LogBase& log);

// The DER DigestInfo of a digest under the hash id's algorithm (MD2, MD5,
// SHA-1, SHA-256, SHA-384, SHA-512); false for another id.
[[nodiscard]] bool buildDigestInfo(int32_t hashId, const void* digest, uint32_t digestLength,
                                   DataBuffer& out);

} // namespace tessaro
