#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/Uu.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

std::string encode(const std::string& data, const char* mode = "", const char* name = "") {
    DataBuffer db;
    db.append(data.data(), static_cast<uint32_t>(data.size()));
    StringBuffer out;
    Uu uu;
    EXPECT_TRUE(uu.uuencode(db, mode, name, out));
    return std::string(out.getString(), out.getSize());
}

std::string uuHex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

} // namespace

TEST(Uu, EncodesSmallBlocks) {
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("a"), "begin 644 file.dat\r\n!80``\r\n`\r\nend\r\n");
    EXPECT_EQ(encode("a", " 600 ", " x.bin "), "begin 600 x.bin\r\n!80``\r\n`\r\nend\r\n");
    // A zero value leads a group as a blank.
    EXPECT_EQ(encode(std::string(3, '\0')), "begin 644 file.dat\r\n# ```\r\n`\r\nend\r\n");
}

// Lines equal python3's binascii.b2a_uu(..., backtick=True) whenever no group
// starts with a byte below 4 (there python writes "`" where we write a blank);
// every output decodes back through binascii.a2b_uu.
TEST(Uu, AgreesWithPythonBinascii) {
    std::string data;
    for (int i = 0; i < 200; ++i)
        data += static_cast<char>(4 + (i * 37) % 252);
    std::vector<std::string> inputs = {data.substr(0, 1), data.substr(0, 44), data.substr(0, 45),
                                       data.substr(0, 46), data};
    std::string program = "import binascii\n";
    for (const auto& in : inputs)
        program += "d = bytes.fromhex('" + uuHex(in) +
                   "')\nprint(''.join(binascii.b2a_uu(d[i:i+45], backtick=True).decode()"
                   ".replace('\\n', '\\r\\n') for i in range(0, len(d), 45)).encode().hex())\n";
    std::string out = testhelp::runPython(program);
    size_t pos = 0;
    for (const auto& in : inputs) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string expectLines = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::string mine = encode(in);
        std::string body = mine.substr(mine.find("\r\n") + 2);
        body = body.substr(0, body.size() - std::string("`\r\nend\r\n").size());
        EXPECT_EQ(uuHex(body), expectLines) << in.size();
    }

    // Any bytes at all: python decodes our lines back to the input.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    std::string mine = encode(all + all.substr(0, 17));
    std::string check = "import binascii\nlines = bytes.fromhex('" + uuHex(mine) +
                        "').split(b'\\r\\n')[1:-3]\n"
                        "print(b''.join(binascii.a2b_uu(l) for l in lines).hex())\n";
    EXPECT_EQ(testhelp::runPython(check), uuHex(all + all.substr(0, 17)) + "\n");
}

TEST(Uu, DecodesWithModeAndName) {
    std::string data = "hello, world\n";
    std::string text = "preamble\r\n" + encode(data, "755", "../etc/evil name.txt") + "trailer";
    Uu uu;
    DataBuffer out;
    StringBuffer mode, name;
    ASSERT_TRUE(uu.uudecodeWithMode(text.c_str(), out, mode, name));
    EXPECT_EQ(std::string(out.getString(), out.getSize()), data);
    EXPECT_STREQ(mode.getString(), "755");
    // The name is given back exactly as the text has it.
    EXPECT_STREQ(name.getString(), "../etc/evil name.txt");

    DataBuffer out2;
    ASSERT_TRUE(uu.uudecode(text.c_str(), out2));
    EXPECT_STREQ(uu.getFileName().getString(), "../etc/evil name.txt");

    struct Case {
        const char* text;
        bool withMode;
        bool strict;
    } cases[] = {
        {"no block here", false, false},
        {"Begin 644 x\n!80``\n`\nend\n", false, false}, // the word must be lower case
        {"begin x 644\n", false, false},
        {"begin 644\n!80``\n`\nend\n", true, false}, // a name only for the strict form
        {"BEGIN 644 x\nbegin 644 y\n", false, false},
    };
    for (const auto& c : cases) {
        DataBuffer o;
        StringBuffer m, n;
        Uu u;
        EXPECT_EQ(u.uudecodeWithMode(c.text, o, m, n), c.withMode) << c.text;
        EXPECT_EQ(u.uudecode(c.text, o), c.strict) << c.text;
    }
}

TEST(Uu, TruncatedBlocksStayInBounds) {
    const char* texts[] = {
        "begin 644 f\nM",               // count larger than the line
        "begin 644 f\n#80",             // half a group
        "begin 644 f\n!80``\nend\n",    // no zero-length line before end
        "begin 644 f\n",                // nothing after the begin line
        "begin 644 f\r\n\r\n!80``\r\n", // empty line, then data, no end
    };
    for (const char* t : texts) {
        Uu uu;
        DataBuffer out;
        StringBuffer m, n;
        EXPECT_TRUE(uu.uudecodeWithMode(t, out, m, n)) << t;
        EXPECT_LE(out.getSize(), 3u) << t;
    }
}

TEST(Uu, ExtractsEveryBlock) {
    std::string text = "Body text\r\n" + encode("first", "644", "a.txt") + "more\r\n" +
                       encode(std::string(100, 'z'), "600", "b.bin") + "begin nothing\r\n";
    DataBuffer db;
    db.append(text.data(), static_cast<uint32_t>(text.size()));
    ExtPtrArray datas, names;
    datas.setOwnsItems(true);
    names.setOwnsItems(true);
    Uu uu;
    ASSERT_EQ(uu.extractAllFromDb(db, datas, names), 2);
    EXPECT_EQ(db.getSize(), text.size());
    auto* d0 = static_cast<DataBuffer*>(datas.elementAt(0));
    auto* d1 = static_cast<DataBuffer*>(datas.elementAt(1));
    EXPECT_EQ(std::string(d0->getString(), d0->getSize()), "first");
    EXPECT_EQ(std::string(d1->getString(), d1->getSize()), std::string(100, 'z'));
    EXPECT_STREQ(static_cast<StringBuffer*>(names.elementAt(1))->getString(), "b.bin");
}

// Only a whole block is one: "begin" starting a line, data lines that decode
// in full, and "end". Prose that says "begin 644", a begin line followed by
// prose, or a block that never ends stay text; each block found reports the
// range it takes in the text, so the text around it can be kept.
TEST(Uu, ExtractsOnlyWholeBlocksAtALineStart) {
    const std::string block = encode(std::string("\0data", 5), "644", "f.bin");
    const std::string noEnd = block.substr(0, block.find("`\r\nend"));
    struct {
        std::string text;
        int32_t blocks;
        std::string kept;
    } cases[] = {
        {"Hi, we will begin 644 tasks today.\r\n", 0, ""},
        {"begin 644 tasks today.\r\nand the rest\r\n", 0, ""},
        {"begin 644 last.txt", 0, ""},
        {"Text\r\n" + noEnd + "tail\r\n", 0, ""},
        {"x begin 644 f.bin\r\n" + block.substr(block.find('\n') + 1), 0, ""},
        {"Before\r\n" + block + "After\r\n", 1, "Before\r\nAfter\r\n"},
        {block + block, 2, ""},
        // No zero-length line before "end" is still a whole block.
        {"begin 644 g\n$9&%T80``\nend\nrest", 1, "rest"},
        // A data line cut short, or with other text after its groups, is not.
        {"begin 644 g\n$9&%T\nend\n", 0, ""},
        {"begin 644 g\n$9&%T80``x\nend\n", 0, ""},
        // A count over 45 bytes (here 63, its groups all there) is no data line.
        {"begin 644 g\n_" + std::string(84, 'A') + "\nend\n", 0, ""},
    };
    for (const auto& c : cases) {
        ExtPtrArray datas, names;
        datas.setOwnsItems(true);
        names.setOwnsItems(true);
        std::vector<std::pair<size_t, size_t>> spans;
        const int32_t n = Uu().extractBlocks(c.text.data(), c.text.size(), datas, names, &spans);
        EXPECT_EQ(n, c.blocks) << c.text;
        if (n != c.blocks || n == 0) continue;
        std::string kept;
        size_t from = 0;
        for (const auto& [at, after] : spans) {
            kept += c.text.substr(from, at - from);
            from = after;
        }
        kept += c.text.substr(from);
        EXPECT_EQ(kept, c.kept) << c.text;
        auto* d = static_cast<DataBuffer*>(datas.elementAt(0));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->getData()), d->getSize()),
                  c.blocks == 2 || c.kept == "Before\r\nAfter\r\n" ? std::string("\0data", 5)
                                                                   : "data");
    }
}
