#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/text/XString.h"
#include "cryptfacade/ClsEncode.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class StringBuffer;

// The client side of NTLM authentication as base64 texts: the negotiate
// message (Type 1) and, from the server's challenge (Type 2), the
// authenticate message (Type 3). No networking: the protocol clients carry
// the texts.
//
// The responses are NTLM version 2 unless version 1 is asked for: a version 1
// response lets anyone who sees it recover the password hash, so it is only
// for servers that know nothing newer.
class ClsNtlm : public ClsBase, public ClsEncode, public TessaroCritSec {
public:
    static constexpr uint32_t kDefaultFlags = 0x88207;
    static constexpr uint32_t kNegotiateUnicode = 0x1;
    static constexpr uint32_t kNegotiateOem = 0x2;
    static constexpr uint32_t kNegotiateLmKey = 0x400;
    static constexpr uint32_t kOemDomainSupplied = 0x1000;
    static constexpr uint32_t kOemWorkstationSupplied = 0x2000;
    static constexpr uint32_t kExtendedSessionSecurity = 0x80000;
    static constexpr uint32_t kNegotiateVersion = 0x2000000;
    // The shortest challenge message read.
    static constexpr uint32_t kMinType2Length = 60;

    ClsNtlm();
    ~ClsNtlm() override;

    void put_UserName(const XString& v) { m_userName.copyFromX(v); }
    void put_Password(const XString& v) { m_password.copyFromX(v); }
    void put_Domain(const XString& v) { m_domain.copyFromX(v); }
    void put_Workstation(const XString& v) { m_workstation.copyFromX(v); }
    // 1 or 2 (the default); other values are ignored.
    void put_NtlmVersion(int32_t v) {
        if (v == 1 || v == 2) m_ntlmVersion = v;
    }
    int32_t get_NtlmVersion() const { return m_ntlmVersion; }
    uint32_t flags() const { return m_flags; }
    void setFlags(uint32_t f) { m_flags = f; }
    void setOemCodePage(int32_t cp) { m_oemCodePage = cp; }

    // The Type 1 message as base64 text.
    [[nodiscard]] bool genType1(XString& out, LogBase& log);
    // The Type 3 message for the Type 2 text; false when that cannot be read.
    [[nodiscard]] bool genType3(const XString& type2, XString& out, LogBase& log);

    // Type 3 from the decoded Type 2 bytes with a given client challenge and
    // time stamp (FILETIME), so that the result can be compared with
    // published values.
    [[nodiscard]] bool buildType3(const DataBuffer& type2, const uint8_t* clientChallenge8,
                                  uint64_t timestamp, DataBuffer& out, LogBase& log);

private:
    void appendVersion(DataBuffer& msg);

    int32_t m_oemCodePage;
    uint32_t m_flags = kDefaultFlags;
    XString m_domain;
    XString m_workstation;
    XString m_userName;
    XString m_password;
    int32_t m_ntlmVersion = 2;
};

} // namespace tessaro
