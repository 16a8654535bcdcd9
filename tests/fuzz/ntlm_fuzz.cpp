// libFuzzer target for the NTLM challenge-message reader (the message a
// server or proxy sends), run through the building of the answer. Built and
// run by tools/fuzz.sh ntlm.
//
// The first byte picks the NTLM version; the rest is the challenge message.
// Any crash, leak or undefined behaviour is a finding; each one becomes a
// named fixture with a regression test in tests/net/auth/.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "net/auth/ClsNtlm.h"

#include <cstdint>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 16)) return 0;
    ClsNtlm ntlm;
    XString v;
    v.setFromUtf8("user");
    ntlm.put_UserName(v);
    ntlm.put_Password(v);
    ntlm.put_Domain(v);
    ntlm.put_NtlmVersion((data[0] & 1) ? 1 : 2);
    DataBuffer type2, type3;
    type2.append(data + 1, static_cast<uint32_t>(size - 1));
    const uint8_t cc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    LogNull log;
    // Most challenges are refused; only crashes matter.
    (void)ntlm.buildType3(type2, cc, 0, type3, log);
    return 0;
}
