// PKCS#1 v1.5 blocks, EME-OAEP and MGF1.

#include "../PkiTestSupport.h"
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "pki/rsa/Pkcs1Padding.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::pkitest;

namespace {

// A type 1 or type 2 block body (without the leading 00) for a 1024-bit key
// with psLen padding bytes.
std::string block(int type, uint32_t psLen, uint32_t k = 128) {
    // For psLen 8 and k 128 this is 1 + 8 + 1 bytes and then 117 of 'D', 127 in all. psLen may be
    // at most k - 3, or the unsigned subtraction for the 'D' run wraps around.
    std::string b;
    b.push_back(static_cast<char>(type));
    b.append(psLen, type == 1 ? '\xFF' : '\x5A');
    b.push_back('\0');
    b.append(k - 1 - b.size(), 'D');
    return b;
}

// Runs pkcs1Unpad for a 1024-bit key and hands back the log text and, if asked, the data. Each
// call also checks that the return value and the decoded flag agree, for accepted and refused
// blocks alike.
bool unpad(const std::string& b, int type, std::string& log, std::string* data = nullptr) {
    Logger lg;
    DataBuffer out;
    bool decoded = false;
    const bool ok =
        pkcs1Unpad(b.data(), static_cast<uint32_t>(b.size()), type, 1024, out, decoded, lg);
    log = logText(lg);
    if (data) data->assign(reinterpret_cast<const char*>(out.getData()), out.getSize());
    EXPECT_EQ(ok, decoded);
    return ok;
}

} // namespace

TEST(Pkcs1Padding, V15BlocksBuildAndCheck) {
    Logger log;
    DataBuffer out;
    // The overhead is 11 bytes: 00, the type, at least 8 padding bytes and the 00 separator. A
    // 128-byte block therefore holds 117 message bytes and refuses 118.
    const std::string msg117(117, 'm'), msg118(118, 'm');
    ASSERT_TRUE(pkcs1Pad(msg117.data(), 117, 2, 1024, out, log));
    ASSERT_EQ(out.getSize(), 128u);
    EXPECT_EQ(hexOf(out.getData(), 2), "0002");
    // A zero among the padding bytes of a type 2 block would be read as the separator and cut the
    // padding short, so none of the 8 may be zero.
    for (uint32_t i = 2; i < 10; ++i)
        EXPECT_NE(out.getData()[i], 0);
    EXPECT_EQ(out.getData()[10], 0);
    EXPECT_FALSE(pkcs1Pad(msg118.data(), 118, 2, 1024, out, log));
    EXPECT_NE(logText(log).find("PKCS v1.5 message length too large"), std::string::npos);
    // The buffer still holds the first block, so the size of 128 also shows that the new block
    // replaces the old one and is not appended.
    ASSERT_TRUE(pkcs1Pad("x", 1, 1, 1023, out, log));
    EXPECT_EQ(out.getSize(), 128u); // a 1023-bit modulus still takes 128 bytes
    EXPECT_EQ(out.getData()[2], 0xFF);

    // Blocks pass with or without their leading 00, that is at 128 or 127 bytes. The shortest
    // accepted padding is 8 bytes for type 2 but 7 for type 1. A block without any separator is
    // reported as a separator error for type 1 and as a PS length error for type 2.
    const struct {
        std::string block;
        int type;
        bool ok;
        const char* error;
    } cases[] = {
        {block(2, 8), 2, true, ""},
        {std::string(1, '\0') + block(2, 8), 2, true, ""},
        {block(2, 7), 2, false, "Invalid PKCS v1.5 PS length"},
        {block(1, 8), 1, true, ""},
        {block(1, 7), 1, true, ""},
        {block(1, 6), 1, false, "ps_len is too short for PKCS1.5 padding."},
        // The block-type byte must be the one asked for.
        {block(2, 8), 1, false, "Invalid PKCS v1.5 block type"},
        {block(1, 8), 2, false, "Invalid PKCS v1.5 block type"},
        {std::string("\x01") + std::string(126, '\xFF'), 1, false,
         "Invalid PKCS v1.5 PS separator"},
        {std::string(127, '\x02'), 2, false, "Invalid PKCS v1.5 PS length"},
        {block(2, 8, 129), 2, false, "Invalid PKCS v1.5 decode length"},
        {block(2, 8).substr(0, 100), 2, false, "Invalid PKCS v1.5 decode length"},
        {"", 2, false, "PKCS v1.5 decode NULL input."},
    };
    for (const auto& c : cases) {
        std::string lg, data;
        EXPECT_EQ(unpad(c.block, c.type, lg, &data), c.ok) << hexOf(c.block.data(), 12) << lg;
        if (c.ok)
            EXPECT_EQ(data, std::string(data.size(), 'D'));
        else
            EXPECT_NE(lg.find(c.error), std::string::npos) << c.error << "\n" << lg;
    }
}

TEST(Pkcs1Padding, OaepLimitsLabelsAndShortBlocks) {
    Logger log;
    DataBuffer block, out;
    // OAEP costs two digests and two bytes: with SHA-1 (id 1) 128 - 2 * 20 - 2 = 86 message bytes
    // fit, and 87 do not.
    const std::string m86(86, 'a'), m87(87, 'a');
    EXPECT_FALSE(oaepEncode(m87.data(), 87, nullptr, 0, 1024, 1, block, log));
    EXPECT_NE(logText(log).find("Message length too large for OAEP"), std::string::npos);
    ASSERT_TRUE(oaepEncode(m86.data(), 86, "L", 1, 1024, 1, block, log));
    ASSERT_EQ(block.getSize(), 128u);
    EXPECT_EQ(block.getData()[0], 0);
    ASSERT_TRUE(oaepDecode(block.getData(), 128, "L", 1, 1024, 1, out, log));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), m86);
    // Emptied first, so that the size check after the refused decode shows that nothing was
    // written to it.
    out.clear();
    EXPECT_FALSE(oaepDecode(block.getData(), 128, "M", 1, 1024, 1, out, log));
    EXPECT_NE(logText(log).find("OAEP padding hash mismatch"), std::string::npos);
    EXPECT_EQ(out.getSize(), 0u);
    // Without its leading zero byte the block is still read; two bytes short
    // it is not.
    ASSERT_TRUE(oaepDecode(block.getData() + 1, 127, "L", 1, 1024, 1, out, log));
    EXPECT_FALSE(oaepDecode(block.getData() + 2, 126, "L", 1, 1024, 1, out, log));
    EXPECT_NE(logText(log).find("Invalid OAEP hash / message size"), std::string::npos);
    // This damages the block in place, so the decodes that need it intact have to come before.
    block.getData()[0] = 1;
    EXPECT_FALSE(oaepDecode(block.getData(), 128, "L", 1, 1024, 1, out, log));
    EXPECT_NE(logText(log).find("No leading zero byte for OAEP decoding."), std::string::npos);
    // SHA-512 does not fit a 1024-bit block; an empty message does.
    EXPECT_FALSE(oaepEncode("", 0, nullptr, 0, 1024, 3, block, log));
    // SHA-512 (id 3) needs 2 * 64 + 2 = 130 bytes, more than the 128 of a 1024-bit block; a
    // 2048-bit block has 256 and leaves room for 126.
    EXPECT_TRUE(oaepEncode("", 0, nullptr, 0, 2048, 3, block, log));
    // A null message is refused even at length 0, while an empty string with a valid pointer is
    // accepted.
    EXPECT_FALSE(oaepEncode(nullptr, 0, nullptr, 0, 2048, 3, block, log));
}

TEST(Pkcs1Padding, Mgf1MatchesPython) {
    const std::string seed = "seed bytes";
    // Neither length is a multiple of the digest size, so the last digest gets cut: 50 bytes take
    // three SHA-1 outputs (60) and 100 bytes take four SHA-256 outputs (128). The hex is upper
    // case to match hexOf.
    const std::string expected =
        testhelp::runPython("import hashlib\n"
                            "def mgf1(seed, n, h):\n"
                            "    out = b''\n"
                            "    c = 0\n"
                            "    while len(out) < n:\n"
                            "        out += h(seed + c.to_bytes(4, 'big')).digest()\n"
                            "        c += 1\n"
                            "    return out[:n]\n"
                            "print(mgf1(b'seed bytes', 50, hashlib.sha1).hex().upper())\n"
                            "print(mgf1(b'seed bytes', 100, hashlib.sha256).hex().upper())\n");
    DataBuffer a, b;
    LogNull log;
    ASSERT_TRUE(mgf1(1, 1, seed.data(), static_cast<uint32_t>(seed.size()), 50, a, log));
    // Only the second argument differs from the call before, and it selects the digest of the
    // mask: 1 gives SHA-1 and 7 gives SHA-256.
    ASSERT_TRUE(mgf1(1, 7, seed.data(), static_cast<uint32_t>(seed.size()), 100, b, log));
    EXPECT_EQ(hexOf(a) + "\n" + hexOf(b) + "\n", expected);
    Logger lg;
    // The seed pointer is valid and only its length is 0, yet this is reported as a NULL input.
    EXPECT_FALSE(mgf1(104, 1, seed.data(), 0, 10, a, lg));
    EXPECT_NE(logText(lg).find("NULL input param in Mask Generation Function"), std::string::npos);
}
