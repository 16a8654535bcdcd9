// Exponentiation through GMP and the byte conversions of big numbers,
// against LibTomMath's own exponentiation and byte conversions over sizes
// around the digit and limb boundaries.

#include "core/text/DataBuffer.h"
#include "pki/rsa/GmpPowm.h"
#include "pki/rsa/RsaKey.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// A LibTomMath number freed at the end of the scope.
struct Num {
    // mp_init leaves the value at zero, so a fresh Num also serves as the number 0.
    mp_int v;
    Num() { EXPECT_EQ(mp_init(&v), MP_OKAY); }
    ~Num() { mp_clear(&v); }
    // A copied mp_int would share its digit array with the source, and both destructors would then
    // free it.
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
};

// A number of exactly `bits` bits (0: zero) from a seeded sequence, made
// odd or even on request.
void makeNumber(mp_int* out, int bits, uint32_t seed, bool odd) {
    std::vector<uint8_t> bytes(size_t(bits + 7) / 8);
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint8_t& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // With bits = 0 the vector is empty and the masks are skipped, because bytes[0] would not
    // exist; the conversion of no bytes then yields zero.
    if (!bytes.empty()) {
        // The first byte is the most significant. For bits = 59 there are 8 bytes, the mask is
        // 0xFF >> 5 = 07 and the forced top bit is 1 << 2 = 04, so the length is exactly 59.
        bytes[0] &= static_cast<uint8_t>(0xFF >> ((8 - bits % 8) % 8));
        bytes[0] |= static_cast<uint8_t>(1u << ((bits - 1) % 8));
        // Parity is set last. With 8 bits or fewer this is also the top byte, so a 1-bit even
        // request clears the only bit.
        bytes.back() = static_cast<uint8_t>(odd ? bytes.back() | 1 : bytes.back() & 0xFE);
    }
    ASSERT_EQ(mp_from_ubin(out, bytes.data(), bytes.size()), MP_OKAY);
}

} // namespace

TEST(GmpPowm, MatchesLibTomMathAcrossSizes) {
    // The sizes sit on and beside multiples of 60, LibTomMath's digit width on 64-bit builds, and
    // of 64, a common GMP limb; 1031 is a multiple of neither.
    const int modBits[] = {1, 2, 59, 60, 61, 64, 65, 119, 120, 121, 128, 1031, 2048};
    const int expBits[] = {0, 1, 2, 17, 64, 700};
    uint32_t seed = 1;
    for (int mb : modBits) {
        for (bool oddMod : {true, false}) {
            if (mb == 1 && !oddMod) continue; // 1 bit even is zero
            Num mod;
            makeNumber(&mod.v, mb, seed++, oddMod);
            // The base is zero, one, as long as the modulus, or 67 bits longer, which needs a
            // reduction by more than one limb.
            for (int bb : {0, 1, mb, mb + 67}) {
                Num base;
                makeNumber(&base.v, bb, seed++, true);
                for (int eb : expBits) {
                    Num exp, want;
                    makeNumber(&exp.v, eb, seed++, true);
                    // The reference also settles the corner cases: exponent 0, and modulus 1,
                    // where the residue is 0.
                    ASSERT_EQ(mp_exptmod(&base.v, &exp.v, &mod.v, &want.v), MP_OKAY);
                    for (bool secret : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << "mod " << mb << (oddMod ? " odd" : " even") << " base "
                                     << bb << " exp " << eb << (secret ? " secret" : " public"));
                        Num got;
                        ASSERT_TRUE(powmWiped(&base.v, &exp.v, &mod.v, &got.v, secret));
                        EXPECT_EQ(mp_cmp(&got.v, &want.v), MP_EQ);
                    }
                }
            }
        }
    }
}

TEST(GmpPowm, ResultMayReplaceAnInputAndBadArgumentsFail) {
    Num base, exp, mod, want;
    makeNumber(&base.v, 500, 7, true);
    makeNumber(&exp.v, 300, 8, true);
    makeNumber(&mod.v, 520, 9, true);
    ASSERT_EQ(mp_exptmod(&base.v, &exp.v, &mod.v, &want.v), MP_OKAY);
    // The result goes into the base itself, so the reference had to be computed before this call.
    ASSERT_TRUE(powmWiped(&base.v, &exp.v, &mod.v, &base.v, true));
    EXPECT_EQ(mp_cmp(&base.v, &want.v), MP_EQ);

    Num zero, out;
    EXPECT_FALSE(powmWiped(&exp.v, &exp.v, &zero.v, &out.v, false));
    // The exponent is negated in place and stays negative from here on.
    ASSERT_EQ(mp_neg(&exp.v, &exp.v), MP_OKAY);
    EXPECT_FALSE(powmWiped(&mod.v, &exp.v, &mod.v, &out.v, true));
}

TEST(GmpPowm, ByteConversionsMatchLibTomMath) {
    // Steps of 3 reach each possible width of the top byte, since 3 and 8 share no factor, and
    // parity alternates with them.
    for (int bits = 0; bits <= 8 * 70; bits += 3) {
        SCOPED_TRACE(bits);
        Num v;
        makeNumber(&v.v, bits, uint32_t(bits) + 100, bits % 2 == 1);
        std::vector<uint8_t> want(mp_ubin_size(&v.v));
        size_t written = 0;
        if (bits > 0) {
            ASSERT_EQ(mp_to_ubin(&v.v, want.data(), want.size(), &written), MP_OKAY);
        }
        DataBuffer got;
        got.append("x", 1); // appends after what is there
        ASSERT_TRUE(mpToBytes(&v.v, got));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.getData()), got.getSize()),
                  "x" + std::string(want.begin(), want.end()));

        // Back again, also with leading zero bytes in front.
        std::vector<uint8_t> padded(3, 0);
        padded.insert(padded.end(), want.begin(), want.end());
        Num back;
        ASSERT_TRUE(mpFromBytes(padded.data(), padded.size(), &back.v));
        EXPECT_EQ(mp_cmp(&back.v, &v.v), MP_EQ);
    }
    Num empty;
    // A nonzero start value shows that empty input really stores zero and does not just leave the
    // number alone.
    mp_set_u32(&empty.v, 77);
    ASSERT_TRUE(mpFromBytes(nullptr, 0, &empty.v));
    EXPECT_TRUE(mp_iszero(&empty.v));
}
