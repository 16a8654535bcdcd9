// CRAM-MD5 against RFC 2195's example and python3's hmac for the key sizes
// around the 64-byte block.
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "net/auth/CramMD5.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

TEST(CramMD5, RfcExampleAndKeySizes) {
    DataBuffer challenge;
    const char c[] = "<1896.697170952@postoffice.reston.mci.net>";
    challenge.append(c, sizeof c - 1);
    StringBuffer out;
    CramMD5::computeResponse("tim", "tanstaaftanstaaf", challenge, out);
    EXPECT_STREQ(out.getString(), "tim b913a602c7eda7a495b4e6e7334d3890");

    // Passwords of 0, 64 and 65 bytes (a longer key is hashed first), and an
    // empty challenge.
    std::string py = "import hmac, hashlib\n";
    std::string expect[4];
    const std::string pw[4] = {"", std::string(64, 'k'), std::string(65, 'k'), "secret"};
    const std::string ch[4] = {"abc", "abc", "abc", ""};
    for (int i = 0; i < 4; ++i)
        py += "print(hmac.new(b'" + pw[i] + "', b'" + ch[i] + "', hashlib.md5).hexdigest())\n";
    std::string got;
    FILE* p = popen(("/usr/bin/python3 -c \"" + py + "\"").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        got += buf;
    pclose(p);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        DataBuffer chal;
        chal.append(ch[i].data(), static_cast<uint32_t>(ch[i].size()));
        StringBuffer hex;
        CramMD5::hexDigest(pw[i].c_str(), hex, chal);
        ASSERT_EQ(hex.getSize(), 32);
        EXPECT_NE(got.find(hex.getString()), std::string::npos) << got;
    }
}
