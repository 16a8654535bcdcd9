#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "cryptfacade/ClsEncode.h"
#include "platform/codepage.h"
#include "tests/crypto/CipherTestUtil.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace cipher_test;

namespace {

std::string encode(ClsEncode& e, const Bytes& b) {
    DataBuffer db;
    fill(db, b);
    XString x;
    EXPECT_TRUE(e.encodeBinary(db, x, false));
    return x.getUtf8();
}

Bytes decode(ClsEncode& e, const std::string& text) {
    XString x;
    x.setFromUtf8(text.c_str());
    DataBuffer db;
    EXPECT_TRUE(e.decodeString(x, db, false));
    return toBytes(&db);
}

} // namespace

// Every mode turns bytes into its text and back; the texts are checked
// against python3's codecs.
TEST(ClsEncode, ModesRoundTripAndMatchPython) {
    const Bytes data = randomBytes(61, 5);
    bool ok = false;
    Bytes py = runTool("python3 -c \"import sys,base64,binascii,quopri;d=sys.stdin.buffer.read();"
                       "print(base64.b64encode(d).decode());print(base64.b32encode(d).decode());"
                       "print(binascii.hexlify(d).decode().upper())\"",
                       data, &ok);
    ASSERT_TRUE(ok);
    std::string lines(py.begin(), py.end());
    std::string b64 = lines.substr(0, lines.find('\n'));
    lines.erase(0, b64.size() + 1);
    std::string b32 = lines.substr(0, lines.find('\n'));
    lines.erase(0, b32.size() + 1);
    std::string hexUpper = lines.substr(0, lines.find('\n'));

    ClsEncode e;
    struct Case {
        int mode;
        const char* name;
        std::string want;
    } cases[] = {{1, "base64", b64}, {2, "qp", ""},      {3, "hex", hexUpper},
                 {4, "url", ""},     {7, "base32", b32}, {8, "uu", ""}};
    for (const Case& c : cases) {
        e.setEncodingMode(c.mode);
        StringBuffer name;
        e.encodingModeName(name);
        EXPECT_STREQ(name.getString(), c.name);
        std::string text = encode(e, data);
        if (!c.want.empty()) {
            EXPECT_EQ(text, c.want) << c.name;
        }
        // Blanks around the text do not disturb the decoders that trim.
        std::string padded = c.mode == 4 || c.mode == 8 ? text : "  " + text + "\r\n";
        EXPECT_EQ(hex(decode(e, padded)), hex(data)) << c.name;
    }
    // 60 bytes of base64: 80 characters, one line.
    e.setEncodingMode(1);
    EXPECT_EQ(encode(e, randomBytes(60, 1)).size(), 80u);
    // URL form: letters and digits as they are, everything else escaped.
    e.setEncodingMode(4);
    EXPECT_EQ(encode(e, {'a', ' ', '/', '9'}), "a+%2F9");
}

TEST(ClsEncode, AppendHtmlAnsiAndUu) {
    ClsEncode e;
    // Mode 5 and modes outside 1..8 leave both sides untouched.
    for (int mode : {5, 0, 9}) {
        e.setEncodingMode(mode);
        XString x;
        x.setFromUtf8("keep");
        DataBuffer db;
        db.append("xy", 2);
        EXPECT_TRUE(e.encodeBinary(db, x, false));
        EXPECT_STREQ(x.getUtf8(), "keep");
        EXPECT_TRUE(e.decodeString(x, db, false));
        EXPECT_TRUE(db.equalsBytes("xy", 2));
        StringBuffer name;
        e.encodingModeName(name);
        EXPECT_STREQ(name.getString(), mode == 5 ? "html" : "base64");
    }
    // Append forms.
    e.setEncodingMode(3);
    XString x;
    x.setFromUtf8("00");
    DataBuffer db;
    db.append("\x01\xff", 2);
    EXPECT_TRUE(e.encodeBinary(db, x, true));
    EXPECT_STREQ(x.getUtf8(), "0001FF");
    EXPECT_TRUE(e.decodeString(x, db, true));
    EXPECT_EQ(hex(toBytes(&db)), "01ff0001ff");
    e.setEncodingMode(1);
    x.setFromUtf8("AAE=");
    EXPECT_TRUE(e.decodeString(x, db, true));
    EXPECT_EQ(hex(toBytes(&db)), "01ff0001ff0001");

    // ANSI: bytes read as UTF-8; text written in the ANSI code page.
    platform::setAnsiCodePage(1252);
    e.setEncodingMode(6);
    EXPECT_EQ(encode(e, {0xC3, 0xA9}), "\xC3\xA9");
    EXPECT_EQ(hex(decode(e, "\xC3\xA9")), "e9");

    // uu: decoding takes over the block's mode and file name.
    e.setEncodingMode(8);
    e.setUuMode("600");
    e.setUuFilename("a.bin");
    const std::string text = encode(e, {'h', 'i'});
    EXPECT_NE(text.find("begin 600 a.bin"), std::string::npos);
    ClsEncode d;
    d.setEncodingMode(8);
    EXPECT_EQ(hex(decode(d, text)), hex(Bytes{'h', 'i'}));
    EXPECT_STREQ(d.uuMode().getString(), "600");
    EXPECT_STREQ(d.uuFilename().getString(), "a.bin");
}
