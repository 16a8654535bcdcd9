// The self-extractor payload: what SimpleArchive writes is read back by the
// stub's core reader and, independently, by python3 (zlib/gzip) and openssl.

#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/pipeline/Gzip.h"
#include "core/text/DataBuffer.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/zip/sfx/SfxTestUtil.h"
#include "zip/sfx/SfxLibraryCodec.h"
#include "zip/sfx/SimpleArchive.h"
#include "zip/sfxstub/SfxExtractor.h"
#include "zip/sfxstub/SfxFormat.h"
#include "zip/sfxstub/SfxSettings.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::sfxtest;

namespace {

struct Item {
    std::string name;
    std::string data;
    bool dir = false;
};

// A payload behind a fake stub image.
std::string writePayload(const std::vector<Item>& items, bool encrypt, int bits,
                         const std::string& password, const std::string& image = "MZstub",
                         const char* xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                           "<SfxConfig><ShowMain>0</ShowMain></SfxConfig>") {
    DataBuffer db;
    db.append(image.data(), uint32_t(image.size()));
    OutputDataBuffer out(&db);
    SimpleArchive a;
    LogNull log;
    a.setOutput(&out);
    if (encrypt) a.setEncryption(true, bits, password.c_str());
    EXPECT_TRUE(a.writeMarker());
    EXPECT_TRUE(a.writeHeader());
    StringBuffer x;
    x.append(xml);
    EXPECT_TRUE(a.addNameValue("xmlConfig", x));
    EXPECT_TRUE(a.endNameValuePairs());
    EXPECT_TRUE(a.writePasswordCheck());
    for (const auto& it : items) {
        if (it.dir)
            EXPECT_TRUE(a.writeDirRecord(it.name.c_str(), 0x01D9000000000000ull, 16, log));
        else
            EXPECT_TRUE(a.appendMemory(it.name.c_str(),
                                       reinterpret_cast<const unsigned char*>(it.data.data()),
                                       it.data.size(), 0x01D9000000000001ull, 32, nullptr, log));
    }
    EXPECT_TRUE(a.writeEndRecord());
    return std::string(db.getString(), db.getSize());
}

// The chunk words of every file record, read by python3 alone: gzip members
// are checked with gzip.decompress, the plain bytes joined and compared with
// the size and CRC-32 of the record's head, and every head's check word with
// zlib.crc32 of its bytes.
std::string pythonChunkLayout(const std::string& path) {
    return runPy(R"(
import struct, gzip, sys, zlib
d = open(')" + path +
                 R"(', 'rb').read()
m1, m2 = )" + std::to_string(sfx::kMarkerPlain1) +
                 ", " + std::to_string(sfx::kMarkerPlain2) + R"(
p = d.find(struct.pack('<II', m1, m2)) + 8
assert struct.unpack_from('<I', d, p)[0] == 2
p += 6
while True:
    n, = struct.unpack_from('<H', d, p); p += 2
    if n == 0: break
    p += n; v, = struct.unpack_from('<H', d, p); p += 2 + v
out = []
while True:
    magic, = struct.unpack_from('<I', d, p); p += 4
    assert magic == 0x6D27E59B
    head = p
    typ = d[p]; p += 1
    if typ != 0:
        n, = struct.unpack_from('<H', d, p); name = d[p+2:p+2+n].decode(); p += 2 + n + 12
        if typ == 2:
            size, crc = struct.unpack_from('<QI', d, p); p += 12
    check, = struct.unpack_from('<I', d, p)
    assert check == zlib.crc32(d[head:p]), 'head check'
    p += 4
    if typ == 0: break
    if typ == 1: out.append('D ' + name); continue
    words = []
    data = b''
    while True:
        w, = struct.unpack_from('<I', d, p); p += 4
        if w == 0: break
        k = w & 0x7fffffff
        c = d[p:p+k]; p += k
        if w & 0x80000000: words.append('S%d' % k); data += c
        else:
            g = gzip.decompress(c); words.append('G%d' % len(g)); data += g
    assert size == len(data) and crc == zlib.crc32(data), name
    out.append('F %s %s %d' % (name, ','.join(words), len(data)))
assert p == len(d)
print(';'.join(out))
)");
}

std::string readAllFiles(const std::string& payload, const std::string& password, MemoryFs& fs,
                         std::string& err, size_t step = 1 << 30) {
    StringSource src(payload, step);
    SfxLibraryCodec codec;
    sfx::SfxReader r(src, codec);
    if (!r.open(err)) return "open";
    if (r.encrypted() && !r.checkPassword(password, err)) return "password";
    sfx::SfxExtractor x(r, fs);
    x.setBaseDir("out");
    return x.extractAll(err) ? "ok" : "extract";
}

TEST(SfxPayload, ChunkPolicyReadByPython) {
    TempDir tmp;
    std::string text = textData(100000), noise = randomData(300000), jpg = randomData(1500000, 3);
    // Text that stops compressing after its first 200,000 bytes: the third
    // chunk still shrinks, the fourth does not and goes at level 0, and so
    // does all that follows. Every chunk is a gzip member (python3's gzip
    // checks each one's CRC-32).
    std::string mixed = textData(200000) + randomData(400000, 9);
    std::string p = writePayload({{"a/text.txt", text},
                                  {"noise.bin", noise},
                                  {"photo.JPG", jpg},
                                  {"mixed.dat", mixed},
                                  {"empty", ""},
                                  {"dir", "", true}},
                                 false, 128, "");
    ASSERT_TRUE(writeFile(tmp.file("p.exe"), p));
    EXPECT_EQ(pythonChunkLayout(tmp.file("p.exe")),
              "F a/text.txt G90000,G10000 100000;"
              "F noise.bin G90000,G210000 300000;"
              "F photo.JPG G1048576,G451424 1500000;"
              "F mixed.dat G90000,G90000,G90000,G90000,G240000 600000;"
              "F empty  0;D dir\n");
    MemoryFs fs;
    std::string err;
    ASSERT_EQ(readAllFiles(p, "", fs, err), "ok") << err;
    EXPECT_EQ(fs.files["out/a/text.txt"], text);
    EXPECT_EQ(fs.files["out/noise.bin"], noise);
    EXPECT_EQ(fs.files["out/photo.JPG"], jpg);
    EXPECT_EQ(fs.files["out/mixed.dat"], mixed);
    EXPECT_EQ(fs.files.count("out/empty"), 1u);
    EXPECT_TRUE(fs.dirs.count("out/dir"));
    EXPECT_EQ(fs.times["out/a/text.txt"], 0x01D9000000000001ull);
    // Attributes 32 keep what the system gives a new file.
    EXPECT_EQ(fs.attributes.count("out/a/text.txt"), 0u);
}

struct CryptCase {
    int requested;
    int keyBytes;
    uint8_t code;
};

TEST(SfxPayload, EncryptedRoundTripAndOpensslCheck) {
    const CryptCase cases[] = {{128, 32, 2}, {0, 32, 2},   {129, 24, 1},
                               {192, 24, 1}, {255, 24, 1}, {256, 32, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        std::string text = textData(150000), noise = randomData(100000);
        std::string p =
            writePayload({{"t.txt", text}, {"n.bin", noise}}, true, c.requested, "s3cret pw");
        size_t at = p.find("MZstub") + 6 + 8;
        EXPECT_EQ(uint8_t(p[at + 4]), 1);
        EXPECT_EQ(uint8_t(p[at + 5]), c.code);
        // The check block, decrypted by openssl with the key derived here.
        DataBuffer pw, key;
        pw.append("s3cret pw", 9);
        SimpleArchive::deriveKey(pw, c.keyBytes * 8, key);
        ASSERT_EQ(key.getSize(), uint32_t(c.keyBytes));
        size_t check = p.find('\x10', p.find("</SfxConfig>") + 12);
        ASSERT_NE(check, std::string::npos);
        TempDir tmp;
        ASSERT_TRUE(writeFile(tmp.file("c.bin"), p.substr(check + 1, 16)));
        std::string hex;
        for (uint32_t i = 0; i < key.getSize(); ++i) {
            char b[3];
            std::snprintf(b, 3, "%02x", key.getData()[i]);
            hex += b;
        }
        EXPECT_EQ(runCommand("openssl enc -d -aes-" + std::to_string(c.keyBytes * 8) + "-cbc -K " +
                             hex + " -iv 00000000000000000000000000000000 -in " +
                             tmp.file("c.bin")),
                  "TsOk");
        MemoryFs fs;
        std::string err;
        ASSERT_EQ(readAllFiles(p, "s3cret pw", fs, err), "ok") << err;
        EXPECT_EQ(fs.files["out/t.txt"], text);
        EXPECT_EQ(fs.files["out/n.bin"], noise);
        MemoryFs fs2;
        EXPECT_EQ(readAllFiles(p, "wrong", fs2, err), "password");
        EXPECT_TRUE(fs2.files.empty());
    }
}

TEST(SfxPayload, MarkerAcrossReadsAndOddSourceSteps) {
    // The marker straddles the first 20,000-byte read; the source gives odd
    // piece sizes.
    for (size_t imageSize : {19996u, 19993u, 20000u, 40001u}) {
        std::string image = "MZ" + randomData(imageSize - 2, 11);
        std::string p = writePayload({{"f", textData(5000)}}, false, 128, "", image);
        for (size_t step : {size_t(1) << 30, size_t(7), size_t(20000)}) {
            StringSource src(p, step);
            SfxLibraryCodec codec;
            sfx::SfxReader r(src, codec);
            std::string err;
            ASSERT_TRUE(r.open(err)) << err;
            EXPECT_EQ(r.payloadOffset(), imageSize + 8);
            ASSERT_NE(r.pair("xmlConfig"), nullptr);
            sfx::SfxSettings s;
            EXPECT_TRUE(s.loadXml(*r.pair("xmlConfig")));
            EXPECT_EQ(s.get("ShowMain"), "0");
            EXPECT_EQ(s.get("ShowProgress"), "");
        }
    }
    std::string err;
    StringSource none("MZ no marker here");
    SfxLibraryCodec codec;
    sfx::SfxReader r(none, codec);
    EXPECT_FALSE(r.open(err));
    EXPECT_EQ(err, "Failed to find marker.");
}

// A hand-made payload: records with the given names.
std::string rawPayload(const std::vector<std::string>& names) {
    // Each file holds "x", in one gzip member.
    DataBuffer x, packed;
    x.append("x", 1);
    Gzip g;
    EXPECT_TRUE(g.compressMemory(x, packed));
    const std::string gz(packed.getString(), packed.getSize());
    std::string p;
    sfx::putU32(p, sfx::kMarkerPlain1);
    sfx::putU32(p, sfx::kMarkerPlain2);
    p += std::string("\x02\0\0\0\0\x02\0\0", 8);
    auto record = [&](uint8_t type, const std::string& name) {
        std::string h(1, char(type));
        if (type != sfx::kRecordEnd) {
            sfx::putU16(h, uint16_t(name.size()));
            h += name + std::string(12, '\0');
            sfx::putU64(h, 1);
            sfx::putU32(h, sfx::crc32Update(0, reinterpret_cast<const uint8_t*>("x"), 1));
        }
        sfx::putU32(p, sfx::kRecordMagic);
        p += h;
        sfx::putU32(p, sfx::crc32Update(0, reinterpret_cast<const uint8_t*>(h.data()), h.size()));
    };
    for (const auto& n : names) {
        record(sfx::kRecordFile, n);
        sfx::putU32(p, uint32_t(gz.size()));
        p += gz;
        sfx::putU32(p, 0);
    }
    record(sfx::kRecordEnd, "");
    return p;
}

TEST(SfxPayload, HostileNamesAndDamagedDataFail) {
    const std::vector<std::string> bads = {
        "/etc/x", "..\\up", "a/../../b", "c:evil", "\\\\srv\\share\\x", std::string("nul\0x", 5)};
    for (const std::string& bad : bads) {
        SCOPED_TRACE(bad);
        MemoryFs fs;
        std::string err;
        EXPECT_EQ(readAllFiles(rawPayload({"fine", bad}), "", fs, err), "extract");
        EXPECT_EQ(fs.files.size(), 1u);
        // The writer refuses them too.
        DataBuffer db;
        OutputDataBuffer out(&db);
        SimpleArchive a;
        LogNull log;
        a.setOutput(&out);
        if (bad.find('\0') == std::string::npos) {
            EXPECT_FALSE(a.appendData(bad.c_str(), nullptr, 0, log));
        }
    }
    std::string good = rawPayload({"a"});
    struct Damage {
        size_t cut;
        const char* err;
    } damages[] = {{good.size() - 9, "Failed to find file marker"},
                   {good.size() - 1, "Failed to get the record's check."},
                   {16 + 4, "Failed to get entry type."}};
    for (const auto& d : damages) {
        MemoryFs fs;
        std::string err;
        readAllFiles(good.substr(0, d.cut), "", fs, err);
        EXPECT_NE(err.find(d.err), std::string::npos) << err;
    }
    // A payload of another version (the stub and its payload go together).
    std::string v1 = good;
    v1[8] = 1;
    MemoryFs fsv;
    std::string verr;
    EXPECT_EQ(readAllFiles(v1, "", fsv, verr), "open");
    EXPECT_NE(verr.find("version"), std::string::npos) << verr;
    // A chunk length at the limit is refused before anything is read.
    std::string big = good;
    size_t chunk = good.rfind("\x1f\x8b") - 4;
    big.replace(chunk, 4, std::string("\x40\x42\x1f\x00", 4));
    MemoryFs fs;
    std::string err;
    EXPECT_EQ(readAllFiles(big, "", fs, err), "extract");
    EXPECT_EQ(err, "Too much data.");
    // A chunk marked as stored plain data would carry no check.
    std::string stored = good;
    stored[chunk + 3] = char(0x80);
    MemoryFs fs2;
    EXPECT_EQ(readAllFiles(stored, "", fs2, err), "extract");
    EXPECT_EQ(err, "Chunk is not a gzip member.");
    EXPECT_TRUE(fs2.files.empty());
}

TEST(SfxPayload, UndoListAndBusyFile) {
    std::string p =
        writePayload({{"d", "", true}, {"d/e/f.txt", "abc"}, {"g.txt", "x"}}, false, 128, "");
    MemoryFs fs;
    StringSource src(p);
    SfxLibraryCodec codec;
    sfx::SfxReader r(src, codec);
    std::string err;
    ASSERT_TRUE(r.open(err));
    sfx::SfxExtractor x(r, fs);
    x.setBaseDir("base");
    x.setCollectUndo(true);
    ASSERT_TRUE(x.extractAll(err)) << err;
    EXPECT_EQ(x.undoList(), (std::vector<std::string>{"Dbase", "Dbase/d", "Dbase/d/e",
                                                      "Fbase/d/e/f.txt", "Fbase/g.txt"}));
    x.processUndo();
    EXPECT_TRUE(fs.files.empty());
    EXPECT_TRUE(fs.dirs.empty());

    MemoryFs busy;
    busy.failOpen.insert("base/g.txt");
    busy.failOpen.insert("base/Thumbs.db");
    std::string p2 = writePayload({{"Thumbs.db", "t"}, {"g.txt", "x"}}, false, 128, "");
    StringSource src2(p2);
    sfx::SfxReader r2(src2, codec);
    ASSERT_TRUE(r2.open(err));
    sfx::SfxExtractor x2(r2, busy);
    x2.setBaseDir("base");
    EXPECT_FALSE(x2.extractAll(err));
    EXPECT_EQ(err, "Cannot overwrite g.txt because it is currently in use");
}

// One byte changed anywhere in a chunk (its start, middle or end; plain
// and AES payloads, data that shrink and data that do not) fails the
// extraction through the stub's reader and extractor, and the file of that
// record keeps what it held: no part of the new one, nothing cut short.
TEST(SfxPayload, AChangedByteInAnyChunkFailsAndKeepsTheFile) {
    const std::vector<Item> items = {{"a.txt", textData(200000)},
                                     {"noise.bin", randomData(120000, 5)},
                                     {"pic.jpg", randomData(5000, 6)}};
    for (bool encrypt : {false, true}) {
        const std::string p = writePayload(items, encrypt, 256, "pw");
        const auto bodies = chunkBodies(p, p.find("MZstub") + 6 + 8, encrypt);
        ASSERT_EQ(bodies.size(), 6u); // 90,000 + 90,000 + 20,000; 90,000 + 30,000; 5,000
        for (const auto& [start, length] : bodies) {
            for (size_t at : {start, start + length / 2, start + length - 1}) {
                SCOPED_TRACE(std::to_string(encrypt) + " byte " + std::to_string(at));
                std::string bad = p;
                bad[at] = char(bad[at] ^ 0x20);
                MemoryFs fs;
                for (const Item& it : items)
                    fs.files["out/" + it.name] = "old " + it.name;
                std::string err;
                EXPECT_EQ(readAllFiles(bad, "pw", fs, err), "extract");
                EXPECT_FALSE(err.empty());
                EXPECT_TRUE(fs.open.empty());
                // Each file is either whole and new or as it was.
                size_t kept = 0;
                for (const Item& it : items) {
                    const std::string& now = fs.files["out/" + it.name];
                    EXPECT_TRUE(now == it.data || now == "old " + it.name) << it.name;
                    kept += now == "old " + it.name;
                }
                EXPECT_GE(kept, 1u);
            }
        }
    }
}

// Damage to a file record's head (its name, time, attributes, size, CRC,
// type, name length or check word) fails the run before anything is begun
// under any name; a chunk length read as 0 (the file's data end early)
// fails it before the file takes its name. Plain and AES-256 alike: the
// file before the damaged record is whole and new, the damaged one and the
// one after it keep what they held, and nothing else is there.
TEST(SfxPayload, ADamagedRecordFailsBeforeItsFileTakesAName) {
    const std::vector<Item> items = {{"first.txt", textData(150000)},
                                     {"big.bin", randomData(400000, 8)},
                                     {"d", "", true},
                                     {"last.txt", "tail"}};
    struct Damage {
        std::string label;
        size_t at;         // offset of the first byte changed
        std::string bytes; // what goes there; empty: the byte XOR 0x20
        bool head;         // nothing may be begun for the record
    };
    for (bool encrypt : {false, true}) {
        const std::string p = writePayload(items, encrypt, 256, "pw");
        const auto records = payloadRecords(p, p.find("MZstub") + 6 + 8, encrypt);
        ASSERT_EQ(records.size(), 5u);
        const RecordLayout& big = records[1];
        ASSERT_EQ(big.type, sfx::kRecordFile);
        ASSERT_EQ(big.chunks.size(), 2u); // 90,000 bytes, then the rest
        std::vector<Damage> damages = {
            {"second chunk length 0", big.chunks[1].first, std::string(4, '\0'), false},
            {"first chunk length 0", big.chunks[0].first, std::string(4, '\0'), false},
            {"type 0", big.typeAt, std::string(1, '\0'), true},
            {"type 1", big.typeAt, std::string(1, '\1'), true},
            {"name length", big.typeAt + 1, std::string(1, char(big.nameLength - 1)), true},
            {"time", big.timeAt + 3, "", true},
            {"attributes", big.timeAt + 8, "", true},
            {"check", big.checkAt + 2, "", true},
        };
        for (size_t i = 0; i < big.nameLength; ++i)
            damages.push_back({"name byte " + std::to_string(i), big.nameAt + i, "", true});
        for (size_t i = 0; i < big.sumLength; ++i)
            damages.push_back({"size/CRC byte " + std::to_string(i), big.sumAt + i, "", true});
        for (const Damage& dm : damages) {
            SCOPED_TRACE((encrypt ? "AES " : "plain ") + dm.label);
            std::string bad = p;
            if (dm.bytes.empty())
                bad[dm.at] = char(bad[dm.at] ^ 0x20);
            else
                bad.replace(dm.at, dm.bytes.size(), dm.bytes);
            MemoryFs fs;
            for (const Item& it : items)
                if (!it.dir) fs.files["out/" + it.name] = "old " + it.name;
            std::string err;
            EXPECT_EQ(readAllFiles(bad, "pw", fs, err), "extract");
            EXPECT_FALSE(err.empty());
            EXPECT_TRUE(fs.open.empty());
            EXPECT_EQ(fs.files.size(), 3u);
            EXPECT_TRUE(fs.files["out/first.txt"] == items[0].data);
            EXPECT_EQ(fs.files["out/big.bin"], "old big.bin");
            EXPECT_EQ(fs.files["out/last.txt"], "old last.txt");
            EXPECT_FALSE(fs.dirs.count("out/d"));
            const std::vector<std::string> begun =
                dm.head ? std::vector<std::string>{"out/first.txt"}
                        : std::vector<std::string>{"out/first.txt", "out/big.bin"};
            EXPECT_EQ(fs.created, begun);
        }
    }
}

TEST(SfxSettingsText, CommandLineAndDirectories) {
    sfx::SfxSettings s;
    auto r = sfx::applyCommandLine(
        "-unzipDir \"C:\\My Dir=x\" -pwd \"' secret '\" -ap \"a \\\"b\\\" c\" -cleanup -verbose "
        "-debug -log",
        s);
    EXPECT_EQ(s.get("UnzipDir"), "C:\\My Dir=x");
    EXPECT_EQ(s.get("DefaultDir"), "C:\\My Dir=x");
    EXPECT_EQ(r.password, "secret");
    EXPECT_EQ(s.get("SetupExeArgs"), "a \"b\" c");
    EXPECT_EQ(s.get("Cleanup") + s.get("Verbose") + s.get("Debug"), "111");
    EXPECT_EQ(r.report, "Missing argument for -log\n");
    EXPECT_EQ(r.masked.find("secret"), std::string::npos);

    const std::pair<const char*, const char*> dirs[] = {
        {"C:/a//b\\\\c", "C:\\a\\b\\c"},
        {"\\\\server\\share\\\\x", "\\\\server\\share\\x"},
        {"\\\\?\\C:\\long", "C:\\long"},
        {"%TEMP%\\folder", "%TEMP%\\folder"}};
    for (const auto& d : dirs)
        EXPECT_EQ(sfx::normaliseDir(d.first), d.second);
    auto env = [](const std::string& n, std::string& v) {
        if (n != "TEMP") return false;
        v = "C:\\Users\\u\\Temp";
        return true;
    };
    EXPECT_EQ(sfx::expandVariables("%TEMP%\\folder%UNSET%\\x", env),
              "C:\\Users\\u\\Temp\\folder\\x");

    sfx::SfxSettings x;
    EXPECT_TRUE(x.loadXml("<?xml version=\"1.0\"?>\n<SfxConfig>\n <A>1 &amp; &lt;2&gt; &#233;</A>"
                          "<B/><C><![CDATA[<raw>]]></C></SfxConfig>"));
    EXPECT_EQ(x.get("A"), "1 & <2> \xC3\xA9");
    EXPECT_TRUE(x.has("B"));
    EXPECT_EQ(x.get("C"), "<raw>");
    EXPECT_FALSE(x.has("ShowMain"));
    EXPECT_FALSE(x.loadXml("not xml"));
}

} // namespace

// Inputs the fuzz target found (the first byte is its read-size choice):
// each must open and extract, or fail, without undefined behaviour.
TEST(SfxPayload, FuzzFoundPayloadsRunCleanly) {
    const std::string dir = std::string(TS_TEST_DATA) + "/zip/sfxpayload";
    for (const char* name : {"empty-record-null-copy.bin"}) {
        SCOPED_TRACE(name);
        const std::string input = readAll(dir + "/" + name);
        ASSERT_GT(input.size(), 1u);
        StringSource src(input.substr(1));
        SfxLibraryCodec codec;
        sfx::SfxReader r(src, codec);
        std::string err;
        if (!r.open(err)) continue;
        MemoryFs fs;
        sfx::SfxExtractor x(r, fs);
        x.setBaseDir("base");
        x.extractAll(err);
    }
}
