/*
 * Builds the client's two NTLM messages as base64 text and reads the server's challenge between
 * them. Both messages begin as a zero-filled fixed header, and payloads are appended behind it
 * while their lengths and offsets are written back into it. The header and the optional version
 * structure must therefore stand before the first payload. genType1 settles the supplied-name bits
 * in m_flags, which buildType3 later intersects with the server's flags, so both steps belong on
 * one object. genType3 supplies the random challenge and the clock; buildType3 takes them as
 * arguments and does the parsing and assembly.
 */
#include "net/auth/ClsNtlm.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/ByteOrder.h"
#include "net/auth/NtlmResponse.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"

#include <cstdio>
#include <cstring>

namespace tessaro {

namespace {

// Written with its closing zero byte at the head of both outgoing messages; an incoming Type 2 is
// compared on the seven letters.
const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Target-info entry ids.
constexpr uint16_t kAvEol = 0;
constexpr uint16_t kAvTimestamp = 7;

void put16(DataBuffer& b, uint32_t at, uint32_t v) {
    bytes::store16le(b.getDataAt(at), static_cast<uint16_t>(v));
}

void put32(DataBuffer& b, uint32_t at, uint32_t v) {
    bytes::store32le(b.getDataAt(at), v);
}

// Appends a payload and points the security buffer at `at` to it.
void addPayload(DataBuffer& msg, uint32_t at, const void* data, uint32_t n) {
    // The offset is the size before the append, so payloads line up in call order. In a Type 1
    // without version structure the header takes 32 bytes: a 4-byte domain gets lengths 4 and 4
    // and offset 32, and the workstation follows at 36.
    uint32_t offset = msg.getSize();
    if (n) msg.append(data, n);
    if (n == 0) offset = 0;
    // The header is patched after the append and the address is fetched anew for each store,
    // because a growing buffer may move its bytes.
    put16(msg, at, n);
    put16(msg, at + 2, n);
    put32(msg, at + 4, offset);
}

void addPayload(DataBuffer& msg, uint32_t at, const DataBuffer& data) {
    addPayload(msg, at, data.getData(), data.getSize());
}

// A name in UTF-16LE or in the OEM code page, as the flags say.
void encodeName(const XString& name, bool unicode, int32_t oemCodePage, DataBuffer& out) {
    out.clear();
    if (unicode) {
        const char16_t* p = name.getUtf16();
        // getSizeUtf16 counts bytes, hence the halving. Splitting each unit by hand fixes the
        // little-endian order whatever the host's own order is.
        uint32_t units = name.getSizeUtf16() / 2;
        for (uint32_t i = 0; i < units; ++i) {
            out.appendByte(static_cast<uint8_t>(p[i] & 0xFF));
            out.appendByte(static_cast<uint8_t>(p[i] >> 8));
        }
        return;
    }
    // 65001 is the UTF-8 code page, the form in which the name enters the conversion.
    StringBuffer sb(name.getUtf8());
    sb.convertEncoding(65001, oemCodePage);
    out.append(sb.getString(), static_cast<uint32_t>(sb.getSize()));
}

// A UTF-16LE text of the target info as UTF-8 for the log.
void utf16ToText(const uint8_t* p, uint32_t n, StringBuffer& out) {
    DataBuffer b;
    // An odd last byte is dropped, so a length of 7 copies 6 bytes; the two zero bytes that follow
    // end the text as one UTF-16 terminator.
    b.append(p, n & ~1u);
    b.appendByte(0);
    b.appendByte(0);
    out.clear();
    (void)b.utf16ToUtf8Sb(out); // for the log only
}

} // namespace

ClsNtlm::ClsNtlm() : m_oemCodePage(platform::oemCodePage()) {}

ClsNtlm::~ClsNtlm() {
    // The password is wiped while the object's own lock is held.
    CritSecExitor hold(*this);
    m_password.secureClear();
}

// Adds 8 bytes: major, minor, the build number low byte first, three zeros and the revision. Build
// 19041 (0x4A61) goes out as 61 4A. Call it directly after the fixed header, since payload offsets
// are taken from the size reached so far.
void ClsNtlm::appendVersion(DataBuffer& msg) {
    platform::OsVersionInfo v;
    platform::getVersionEx(v);
    msg.appendByte(static_cast<uint8_t>(v.majorVersion));
    msg.appendByte(static_cast<uint8_t>(v.minorVersion));
    msg.appendByte(static_cast<uint8_t>(v.buildNumber));
    msg.appendByte(static_cast<uint8_t>(v.buildNumber >> 8));
    msg.appendCharN(0, 3);
    msg.appendByte(15); // NTLM revision
}

// Sets or clears the two supplied-name bits on each call, so a name changed since the last call is
// reflected. The result stays in m_flags for buildType3: the default 0x88207 with both names
// present becomes 0x8B207.
bool ClsNtlm::genType1(XString& out, LogBase& log) {
    if (m_domain.getSizeUtf8() > 0)
        m_flags |= kOemDomainSupplied;
    else
        m_flags &= ~kOemDomainSupplied;
    if (m_workstation.getSizeUtf8() > 0)
        m_flags |= kOemWorkstationSupplied;
    else
        m_flags &= ~kOemWorkstationSupplied;

    DataBuffer msg;
    msg.append(kSignature, 8);
    // The signature and 24 zero bytes make the 32-byte header: type at 8, flags at 12, domain
    // buffer at 16, workstation buffer at 24.
    msg.appendCharN(0, 24);
    put32(msg, 8, 1);
    put32(msg, 12, m_flags);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", m_flags);
    log.LogData("t1_flags", hex);
    if (m_flags & kNegotiateVersion) appendVersion(msg);
    addPayload(msg, 16, m_domain.getAnsi(), static_cast<uint32_t>(m_domain.getSizeAnsi()));
    addPayload(msg, 24, m_workstation.getAnsi(),
               static_cast<uint32_t>(m_workstation.getSizeAnsi()));
    out.clear();
    return encodeBinary(msg, out, false);
}

// Clears out first, so a failure before the final encoding leaves it empty. A fresh client
// challenge is drawn for each call, which makes two answers to the same Type 2 differ.
bool ClsNtlm::genType3(const XString& type2, XString& out, LogBase& log) {
    out.clear();
    DataBuffer t2;
    if (!decodeString(type2, t2, false)) {
        log.LogError("The Type 2 message does not decode.");
        return false;
    }
    log.LogInfo("Generating random client challenge.");
    DataBuffer challenge;
    // The size is checked too, because buildType3 and the response functions read 8 bytes through
    // a bare pointer.
    if (!TessaroRand::randomBytes(8, challenge) || challenge.getSize() != 8) {
        log.LogError("Failed to generate the client challenge.");
        return false;
    }
    DataBuffer msg;
    if (!buildType3(t2, challenge.getData(), platform::getSystemTimeAsFileTime(), msg, log))
        return false;
    return encodeBinary(msg, out, false);
}

// Checks the whole frame of the Type 2 before appending to out, so a rejected message leaves out
// empty. Fixed fields are read at offsets up to 47, which the minimum length of 60 covers.
bool ClsNtlm::buildType3(const DataBuffer& type2, const uint8_t* clientChallenge8,
                         uint64_t timestamp, DataBuffer& out, LogBase& log) {
    out.clear();
    const uint8_t* t2 = type2.getData();
    const uint32_t n = type2.getSize();
    auto fail = [&](const char* why) {
        log.LogError(why);
        log.LogError("Failed to decode TYPE2 input message.");
        return false;
    };
    if (n < kMinType2Length) return fail("TYPE2 message is not long enough.");
    if (std::memcmp(t2, kSignature, 7) != 0)
        return fail("Expected TYPE2 message to begin with NTLMSSP.");
    if (bytes::load32le(t2 + 8) != 2) return fail("TYPE2 message type not equal to 2");
    uint32_t nameLen = bytes::load16le(t2 + 12), nameOff = bytes::load32le(t2 + 16);
    // The sum is formed in 64 bits: an offset of 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in
    // 32 bits and pass the test.
    if (static_cast<uint64_t>(nameOff) + nameLen > n)
        return fail("Failed to get target name from TYPE2 message.");
    const uint32_t t2Flags = bytes::load32le(t2 + 20);
    const uint8_t* serverChallenge = t2 + 24;
    uint32_t infoLen = bytes::load16le(t2 + 40), infoOff = bytes::load32le(t2 + 44);
    if (static_cast<uint64_t>(infoOff) + infoLen > n)
        return fail("Failed to get target info data from TYPE2 message.");

    StringBuffer text;
    text.appendN(t2 + nameOff, static_cast<int32_t>(nameLen));
    log.LogData("TargetName", text.getString());

    // The target info: names for the log, the server's time stamp for the
    // version 2 response.
    DataBuffer targetInfo;
    // The bytes are kept exactly as received, because the version 2 response embeds them whole;
    // the loop below merely reads from them.
    targetInfo.append(t2 + infoOff, infoLen);
    bool haveServerTime = false;
    uint64_t serverTime = 0;
    const char* names[5] = {nullptr, "nbComputer", "nbDomain", "dnsComputer", "dnsDomain"};
    StringBuffer values[5];
    for (uint32_t pos = 0; pos + 4 <= infoLen;) {
        const uint8_t* e = t2 + infoOff + pos;
        uint32_t id = bytes::load16le(e), len = bytes::load16le(e + 2);
        // An end entry or one that runs past the block stops the walk without an error, and what
        // was read before it still counts.
        if (id == kAvEol || pos + 4 + len > infoLen) break;
        if (id >= 1 && id <= 4) utf16ToText(e + 4, len, values[id]);
        // The time stamp is two little-endian 32-bit halves, low half first. Finding it has two
        // effects on version 2: it replaces the local clock and it turns the LM response into
        // zeros.
        if (id == kAvTimestamp && len == 8) {
            haveServerTime = true;
            serverTime =
                bytes::load32le(e + 4) | (static_cast<uint64_t>(bytes::load32le(e + 8)) << 32);
        }
        pos += 4 + len;
    }
    for (int i = 1; i <= 4; ++i)
        log.LogData(names[i], values[i].getString());
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", t2Flags);
    log.LogData("t2_flags", hex);

    // A feature is announced when both sides have its bit. With m_flags at 0x88207 and a server
    // reply of 0x2088205 the result is 0x88205: names go out in Unicode and no version structure
    // is added.
    const uint32_t flags = m_flags & t2Flags;
    std::snprintf(hex, sizeof hex, "%x", flags);
    log.LogData("t3_flags", hex);
    out.append(kSignature, 8);
    // The header is 64 bytes, and payloads start there, or at 72 with the version structure.
    // Without it, Unicode "CORP", "user" and "PC1" land at 64, 72 and 80, the 24-byte LM response
    // at 86 and the NT response at 110.
    out.appendCharN(0, 56);
    put32(out, 8, 3);
    put32(out, 60, flags);
    if (flags & kNegotiateVersion) {
        log.LogInfo("Adding version structure to TYPE3 message.");
        appendVersion(out);
    }

    const bool unicode = (flags & kNegotiateUnicode) != 0;
    DataBuffer name;
    encodeName(m_domain, unicode, m_oemCodePage, name);
    addPayload(out, 28, name);
    log.LogData("domain", m_domain.getUtf8());
    encodeName(m_userName, unicode, m_oemCodePage, name);
    addPayload(out, 36, name);
    log.LogData("username", m_userName.getUtf8());
    encodeName(m_workstation, unicode, m_oemCodePage, name);
    addPayload(out, 44, name);
    log.LogData("workstation", m_workstation.getUtf8());

    log.LogDataHex("ClientChallenge", clientChallenge8, 8);
    log.LogDataLong("NtlmVersion", m_ntlmVersion);
    DataBuffer lm, nt;
    if (m_ntlmVersion == 1) {
        // Both version 1 switches come from the server's own flags, so setFlags does not alter
        // which variant is computed.
        ntlm::v1Responses(m_password, m_oemCodePage, serverChallenge, clientChallenge8,
                          (t2Flags & kExtendedSessionSecurity) != 0,
                          (t2Flags & kNegotiateLmKey) != 0, lm, nt);
    } else {
        // The version 2 key stands in for the password in the response calculation, so it is wiped
        // as soon as the responses exist.
        DataBuffer key;
        ntlm::ntowfV2(m_password, m_userName, m_domain, key);
        ntlm::v2Responses(key, serverChallenge, clientChallenge8,
                          haveServerTime ? serverTime : timestamp, targetInfo, haveServerTime, lm,
                          nt);
        key.secureClear();
    }
    log.LogDataHex("LmResponse", lm.getData(), lm.getSize());
    log.LogDataHex("NtResponse", nt.getData(), nt.getSize());
    addPayload(out, 12, lm);
    addPayload(out, 20, nt);
    // The session key buffer at 52 stays empty.
    return true;
}

} // namespace tessaro
