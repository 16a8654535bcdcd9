// The bzip2 container of the HTTP cache, read back by python3's bz2 module.
#include "core/flate/TessaroBzip2.h"
#include "core/text/DataBuffer.h"
#include "tests/support/ArchiveTestUtil.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;

TEST(TessaroBzip2Container, HeaderAndStreamAsPythonReadsThem) {
    DataBuffer empty, out;
    ASSERT_TRUE(TessaroBzip2::compressToContainer(empty, out));
    // Empty input gives only the eight-byte header, the magic and a zero length, with no bzip2
    // stream behind it.
    ASSERT_EQ(out.getSize(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), 8),
              std::string("\xE1\xA7\x94\xB3\0\0\0\0", 8));

    TempDir dir;
    // The 700000-byte case exceeds the 300,000-byte block size that the 3 in BZh3 declares. out is
    // reused without clearing and Python reads the header at offset 0, so each call has to replace
    // the previous container.
    for (size_t n : {size_t(1), size_t(1000), size_t(700000)}) {
        SCOPED_TRACE(n);
        const std::string text = textData(n);
        DataBuffer in;
        in.append(text.data(), uint32_t(text.size()));
        ASSERT_TRUE(TessaroBzip2::compressToContainer(in, out));
        writeFile(dir.file("c.bin"),
                  std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()));
        writeFile(dir.file("plain.bin"), text);
        // The '<' makes Python unpack both words little-endian, so the bytes E1 A7 94 B3 come back
        // as 0xb394a7e1.
        const std::string verdict =
            runPy("import bz2, struct\nd = open('" + dir.file("c.bin") +
                  "','rb').read()\n"
                  "m, n = struct.unpack('<II', d[:8])\nbody = bz2.decompress(d[8:])\n"
                  "print(hex(m), n == len(body), body == open('" +
                  dir.file("plain.bin") + "','rb').read(), d[8:12])\n");
        EXPECT_EQ(verdict, "0xb394a7e1 True True b'BZh3'\n");
    }
}
