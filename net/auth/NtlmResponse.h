#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class XString;

// The hash and response computations of NTLM authentication: version 1
// (with and without extended session security) and version 2. Pure
// functions of their inputs, so they can be checked against published
// vectors; the message framing is ClsNtlm's.
namespace ntlm {

// MD4 of the password's UTF-16LE bytes (16 bytes).
void ntHash(const XString& password, DataBuffer& out);
// The LM hash: the upper-cased password in the OEM code page, cut or padded
// to 14 bytes, each half a DES key over the fixed LM text (16 bytes).
void lmHash(const XString& password, int32_t oemCodePage, DataBuffer& out);
// DES of 8 bytes under each 7-byte third of a 16-byte key padded to 21
// bytes (24 bytes); empty when the sizes are not 16 and 8.
void desl(const uint8_t* key16, uint32_t keyLength, const uint8_t* data8, uint32_t dataLength,
          DataBuffer& out);

// Version 1 responses. With extended session security the NT response is
// over MD5(server challenge, client challenge) and the LM response carries
// the client challenge; without it both are over the server challenge (the
// LM response from the LM hash unless lmFromNt is set).
void v1Responses(const XString& password, int32_t oemCodePage, const uint8_t* serverChallenge8,
                 const uint8_t* clientChallenge8, bool extendedSessionSecurity, bool lmFromNt,
                 DataBuffer& lmOut, DataBuffer& ntOut);

// HMAC-MD5 of the NT hash over UTF-16LE of the upper-cased user name and the
// domain (16 bytes).
void ntowfV2(const XString& password, const XString& user, const XString& domain, DataBuffer& out);
// Version 2 responses: the NT response is the 16-byte proof followed by the
// client blob (time stamp, client challenge, the server's target info); the
// LM response is the LMv2 value, or 24 zero bytes when omitLm is set.
void v2Responses(const DataBuffer& ntowf2, const uint8_t* serverChallenge8,
                 const uint8_t* clientChallenge8, uint64_t timestamp, const DataBuffer& targetInfo,
                 bool omitLm, DataBuffer& lmOut, DataBuffer& ntOut);

} // namespace ntlm
} // namespace tessaro
