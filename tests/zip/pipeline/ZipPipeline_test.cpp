// The entry pipeline against real tools: Info-ZIP zip/unzip and python3
// zipfile for traditional encryption, 7z for WinZip AES (AE-2), openssl for
// the layers of the own scheme.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/SourceWatch.h"
#include "core/output/OutputDataBuffer.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "crypto/cipher/Rijndael.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"
#include "zip/crypt/WinZipAes.h"
#include "zip/crypt/ZipOwnCrypt.h"
#include "zip/pipeline/ZipPipeline.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

// Common start of the helper script's command lines: "raw" takes an entry out of an archive
// undecoded, "make" wraps finished entry bytes into a new archive.
const std::string kKit =
    std::string(kPython) + " " + TS_SOURCE_DIR + "/tests/zip/pipeline/zipkit.py";

using testhelp::TextLog;

// Built from pointer and length, so zero bytes inside binary output are kept.
std::string str(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// The result points into s and is valid only while that string lives unchanged. Pass a named
// string, not a temporary that ends before the pipeline runs.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// One archive entry as stored, still encrypted and compressed, with its header values. For WinZip
// AES, method is 99, strength is the key size code 1 to 3, and realMethod is the compression
// underneath.
struct RawEntry {
    std::string data;
    uint32_t flags = 0, method = 0, crc = 0, dosTime = 0, strength = 0, realMethod = 0;
    uint64_t csize = 0, usize = 0;
};

// The header values arrive as decimal text on standard output, the entry's bytes through raw.bin.
// The order of the extractions has to match the order in which the script prints. Each call
// overwrites raw.bin, so its content is read into the result at once.
RawEntry rawEntry(const TempDir& dir, const std::string& archive, const std::string& name) {
    RawEntry e;
    std::istringstream in(
        runCommand(kKit + " raw " + archive + " " + name + " " + dir.file("raw.bin")));
    in >> e.flags >> e.method >> e.crc >> e.dosTime >> e.csize >> e.usize >> e.strength >>
        e.realMethod;
    e.data = readAll(dir.file("raw.bin"));
    return e;
}

// Puts bytes made by the pipeline into an archive as f.txt, so that other tools can open them. The
// data is already encrypted, so the script cannot derive checksum and plain size from it; the
// caller passes them. A strength of 0 leaves out the two AES arguments.
void makeZip(const TempDir& dir, const std::string& archive, const std::string& data, int method,
             int flags, uint32_t crc, size_t usize, int strength = 0, int realMethod = 8) {
    writeFile(dir.file("entry.bin"), data);
    std::string cmd = kKit + " make " + archive + " f.txt " + dir.file("entry.bin") + " " +
                      std::to_string(method) + " " + std::to_string(flags) + " " +
                      std::to_string(crc) + " " + std::to_string(usize) + " 24576";
    if (strength) cmd += " " + std::to_string(strength) + " " + std::to_string(realMethod);
    // A failed ASSERT returns from this function only, which is why it returns void. The calling
    // test carries on and then fails at its own comparison.
    ASSERT_EQ(shellStatus(cmd), 0);
}

// The -A option shows hidden names but not "." and "..", so leftovers of either kind appear and a
// clean directory gives empty text.
std::string listDir(const TempDir& dir) {
    return runCommand("ls -A " + dir.path());
}

// A run that writes into memory; the settings are made by the caller.
struct PipeRun {
    ZipPipeline p;
    DataBuffer out;
    // Members are built in declaration order, so out exists when its address is taken here. The
    // pipeline in turn gets the address of this sink, so a PipeRun must not be copied or moved.
    OutputDataBuffer sink{&out};
    TextLog log;
    uint32_t crc = 0;
    bool ok = false;
    explicit PipeRun(const std::string& tempDir) {
        p.setOutput(&sink);
        p.setTempDir(tempDir.c_str());
    }
    // The result is both returned and kept in ok, so a caller can test it in an expectation and
    // branch on it later. The checksum of the run lands in crc.
    bool go() { return ok = p.runZipPipeline(crc, log, 18910, false); }
};

class Pipeline : public ::testing::Test {
protected:
    TempDir dir;  // archives and data
    TempDir temp; // the pipeline's temporary directory: empty after every run
    // Repetitive text followed by random bytes gives the compressor both data that shrinks and
    // data that does not.
    const std::string body = textData(150000) + randomData(3000);
};

// Checks both directions: archives written by zip are read by the pipeline, then the pipeline's
// output is read by unzip and python3. A mistake made alike in encrypting and decrypting would
// pass a plain round trip but not this.
TEST_F(Pipeline, TraditionalEncryptionFromZipAndForUnzipAndPython) {
    writeFile(dir.file("f.txt"), body);
    // Level -9 gives a deflated entry and -0 a stored one, so decryption is tested with and
    // without inflating after it.
    for (const char* level : {"-9", "-0"}) {
        SCOPED_TRACE(level);
        const std::string zip = dir.file(std::string("t") + level + ".zip");
        ASSERT_EQ(shellStatus("cd " + dir.path() + " && zip -q " + level + " -P 'pw 1' " + zip +
                              " f.txt"),
                  0);
        RawEntry e = rawEntry(dir, zip, "f.txt");
        // Bit 0 of the flags marks an encrypted entry.
        ASSERT_EQ(e.flags & 1, 1u);
        // The header's check byte lets about one wrong password in 256 through: take
        // one that python3's zipfile turns away at the header.
        const std::string wrong = runPy("import zipfile,sys\nz = zipfile.ZipFile('" + zip +
                                        "')\nfor c in ['wrong%d' % i for i in range(16)]:\n"
                                        "  try: z.read('f.txt', pwd=c.encode())\n"
                                        "  except RuntimeError: sys.stdout.write(c); break\n"
                                        "  except Exception: pass\n");
        // Python raises RuntimeError when the header check fails and other exceptions when a
        // password gets past it and the data turns out bad. The text is empty only if all sixteen
        // candidates got past the header.
        ASSERT_FALSE(wrong.empty());
        for (const std::string& pw : {std::string("pw 1"), wrong}) {
            PipeRun r(temp.path());
            r.p.setSourceMemory(bytes(e.data), static_cast<uint32_t>(e.data.size()));
            r.p.setSourcePassword(pw.c_str());
            // The last decrypted header byte is compared with the top byte of the CRC, or with
            // that of the DOS time when flag bit 3 says that the CRC follows the data. That is why
            // both values and the bit are passed.
            r.p.setSourcePasswordProtected(true, e.crc, static_cast<uint16_t>(e.dosTime),
                                           e.flags & 8);
            r.p.setSourceCompressed(e.method == 8);
            if (pw == "pw 1") {
                ASSERT_TRUE(r.go());
                EXPECT_EQ(str(r.out), body);
                // The checksum is compared for the deflated entry only; the stored one is covered
                // by the comparison of its bytes.
                if (e.method == 8) {
                    EXPECT_EQ(r.crc, e.crc);
                }
            } else {
                EXPECT_FALSE(r.go());
                EXPECT_TRUE(r.log.has("E:Password incorrect for password-protected Zip"));
                EXPECT_TRUE(r.log.has("E:Password decode failed (Zip 2.0 legacy encryption)."));
            }
            // Success and failure must both leave the temporary directory empty.
            EXPECT_EQ(listDir(temp), "");
        }
    }
    // Written by us, deflated and stored, read by unzip and python3.
    for (bool deflate : {true, false}) {
        SCOPED_TRACE(deflate);
        PipeRun r(temp.path());
        r.p.setSourceMemory(bytes(body), static_cast<uint32_t>(body.size()));
        r.p.setDestCompressed(deflate);
        // Selects traditional encryption for the output. The setSource... calls describe how the
        // input is protected, so the two sides can differ.
        r.p.m_encrypt = 1;
        // The last byte lies outside ASCII and must reach the cipher unchanged. The tools below
        // get the same byte, unzip as octal 351 (3*64 + 5*8 + 1 = 233 = 0xE9) and python3 in a
        // bytes literal.
        r.p.setPassword("s3cret\xe9");
        ASSERT_TRUE(r.go());
        // The count covers everything handed to the sink, including the encryption header.
        EXPECT_EQ(r.p.getBytesOut(), r.out.getSize());
        const std::string zip = dir.file(deflate ? "w8.zip" : "w0.zip");
        // Flags of 1 mean encrypted with bit 3 clear, so the readers test the header against the
        // CRC. The value from the run must therefore be the CRC of the plain data, or both tools
        // would turn the password away.
        makeZip(dir, zip, str(r.out), deflate ? 8 : 0, 1, r.crc, body.size());
        // The word "same" is printed only when cmp finds the extracted bytes and the file
        // identical.
        EXPECT_EQ(runCommand("unzip -p -P \"$(printf 's3cret\\351')\" " + zip + " f.txt | cmp - " +
                             dir.file("f.txt") + " && echo same"),
                  "same\n");
        EXPECT_EQ(runPy("import zipfile,sys\nz = zipfile.ZipFile('" + zip +
                        "')\nsys.stdout.write(str(z.read('f.txt', pwd=b's3cret\\xe9') == open('" +
                        dir.file("f.txt") + "','rb').read()))"),
                  "True");
        EXPECT_EQ(listDir(temp), "");
    }
}

// For each key size, entries written by 7z go through the pipeline intact, with a wrong password
// and with damage, from memory and from a stream. Then 7z reads what the pipeline wrote.
TEST_F(Pipeline, WinZipAesEachStrengthWith7z) {
    writeFile(dir.file("f.txt"), body);
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        const std::string zip = dir.file("a" + std::to_string(bits) + ".zip");
        ASSERT_EQ(shellStatus("cd " + dir.path() + " && 7z a -bd -tzip -mem=AES" +
                              std::to_string(bits) + " -pPW7 " + zip + " f.txt > /dev/null"),
                  0);
        RawEntry e = rawEntry(dir, zip, "f.txt");
        // Method 99 only marks WinZip AES; the actual compression method is kept in the entry's
        // extra field.
        ASSERT_EQ(e.method, 99u);
        // The key size code is bits / 64 - 1: 128 gives 1, 192 gives 2, 256 gives 3.
        ASSERT_EQ(e.strength, static_cast<uint32_t>(bits / 64 - 1));
        struct Case {
            const char* what;
            std::string data;
            const char* password;
            const char* message;
        };
        std::string flipped = e.data;
        // The stored data is salt, two verifier bytes, ciphertext and a 10-byte authentication
        // code. The middle byte is ciphertext, so the password is still accepted and the damage
        // shows only in the code.
        flipped[flipped.size() / 2] ^= 0x01;
        std::string flippedCode = e.data;
        // The third byte from the end lies inside the authentication code itself, so here the data
        // is intact and the code is not.
        flippedCode[flippedCode.size() - 3] ^= 0x80;
        const Case cases[] = {
            {"right", e.data, "PW7", nullptr},
            {"wrong password", e.data, "PW8", "E:Invalid password"},
            {"flipped data byte", flipped, "PW7", "E:Invalid auth code"},
            {"flipped code byte", flippedCode, "PW7", "E:Invalid auth code"},
        };
        // A case without a message expects success; the others expect failure with that line in
        // the log.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            for (bool stream : {false, true}) {
                PipeRun r(temp.path());
                MemoryDataSource src;
                if (stream) {
                    src.setData(bytes(c.data), static_cast<uint32_t>(c.data.size()), false);
                    r.p.setSourceStream(&src);
                    r.p.setExpectedSizes(-1, static_cast<int64_t>(c.data.size()));
                } else {
                    r.p.setSourceMemory(bytes(c.data), static_cast<uint32_t>(c.data.size()));
                }
                r.p.setSourceEncrypted(true);
                // Kind 4 is WinZip AES, for the source here and for m_encryptionKind on the output
                // side. Kinds 1 to 3 are the ciphers of the own scheme.
                r.p.setSourceEncryption(4, bits);
                r.p.setSourcePassword(c.password);
                // The entry's own method field says only 99, so the compression under the
                // encryption has to be given separately.
                r.p.setRealMethod(static_cast<int32_t>(e.realMethod));
                r.p.setSourceCompressed(true);
                if (!c.message) {
                    ASSERT_TRUE(r.go());
                    EXPECT_EQ(str(r.out), body);
                } else {
                    EXPECT_FALSE(r.go());
                    EXPECT_TRUE(r.log.has(c.message));
                }
                EXPECT_EQ(listDir(temp), "");
            }
        }
        // Written by us: 7z extracts it; two runs never share a salt.
        std::string first;
        // The input, password and key size are the same in both rounds, so only the salt can make
        // the outputs differ.
        for (int round = 0; round < 2; ++round) {
            PipeRun r(temp.path());
            r.p.setSourceMemory(bytes(body), static_cast<uint32_t>(body.size()));
            r.p.setDestCompressed(true);
            r.p.m_encryptionKind = 4;
            r.p.m_keyLength = bits;
            r.p.setPassword("pass word");
            ASSERT_TRUE(r.go());
            // AE-2 entries carry a CRC of zero and rely on the authentication code, so the run
            // reports 0 and the archive below is made with 0.
            EXPECT_EQ(r.crc, 0u);
            // Bytes in are counted before deflating, bytes out after encryption with salt,
            // verifier and code included.
            EXPECT_EQ(r.p.getBytesIn(), body.size());
            EXPECT_EQ(r.p.getBytesOut(), r.out.getSize());
            // The output begins with the salt, whose length depends on the key size code: 8, 12 or
            // 16 bytes for 1, 2 or 3.
            const std::string salt = str(r.out).substr(0, WinZipAes::saltLength(bits / 64 - 1));
            if (round == 0)
                first = salt;
            else
                EXPECT_NE(salt, first);
            const std::string zip2 = dir.file("ours.zip");
            makeZip(dir, zip2, str(r.out), 99, 1, 0, body.size(), bits / 64 - 1, 8);
            EXPECT_EQ(runCommand("7z x -so -p'pass word' " + zip2 + " 2>/dev/null | cmp - " +
                                 dir.file("f.txt") + " && echo same"),
                      "same\n");
        }
    }
}

// A chunk may end inside a counter block: the next chunk goes on with the
// rest of that block's keystream, so any split gives the bytes of one run.
TEST(WinZipAesChunks, AnySplitEqualsOneRun) {
    // A fixed salt of the 16 bytes that strength 3 needs. With a random one, two runs could not be
    // compared.
    const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string plain(3000, '\0');
    // Gives 7, 138, 13 and so on, so neighbouring bytes differ.
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(i * 131 + 7);
    // The data is taken by value because the chunk functions work in place. The result is the
    // processed data followed by its authentication code, so one comparison covers both.
    auto run = [&](const std::vector<uint32_t>& split, bool decrypt, std::string data) {
        // The context carries the keystream position and the running code from chunk to chunk, so
        // every run needs a new one.
        WinZipAesContext ctx;
        uint8_t verifier[2];
        EXPECT_EQ(WinZipAes::initContext(3, "pw", 2, salt, ctx, verifier), 0);
        uint32_t at = 0;
        for (size_t i = 0; at < data.size(); ++i) {
            // The sizes are used in rotation and the last chunk is cut to what is left. With {127,
            // 1, 129}, eleven rounds of 257 reach 2827, then come 127, 1 and min(129, 45) = 45,
            // which ends at 3000.
            const uint32_t n = std::min<uint32_t>(split[i % split.size()],
                                                  static_cast<uint32_t>(data.size()) - at);
            auto* p = reinterpret_cast<uint8_t*>(&data[at]);
            // The keystream step is the same both ways, but the code is computed over the
            // ciphertext: after the step when encrypting, before it when decrypting. Swapping the
            // calls would give the right data with a wrong code.
            decrypt ? WinZipAes::decryptChunk(p, n, ctx) : WinZipAes::encryptChunk(p, n, ctx);
            at += n;
        }
        uint8_t mac[WinZipAes::kMacLength];
        // Closes the running code, so it has to come after the last chunk.
        WinZipAes::finishMac(mac, ctx);
        return data + std::string(reinterpret_cast<char*>(mac), sizeof mac);
    };
    const std::string whole = run({3000}, false, plain);
    // The sizes fall just below, on and above the 16-byte cipher block, and around 128 bytes. The
    // mixed lists make chunks start at changing offsets inside a block.
    const std::vector<std::vector<uint32_t>> splits = {
        {1}, {15}, {16}, {17}, {127, 1, 129}, {128}, {3, 200, 5, 1000}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.front());
        EXPECT_EQ(run(split, false, plain), whole);
        const std::string cipher = whole.substr(0, plain.size());
        const std::string back = run(split, true, cipher);
        EXPECT_EQ(back.substr(0, plain.size()), plain);
        // Decrypting must arrive at the same authentication code as encrypting, since that is how
        // a reader detects damage.
        EXPECT_EQ(back.substr(plain.size()), whole.substr(plain.size()));
    }
}

// One run takes off one encryption and puts on another. Source and output have a password each,
// and both sides are deflated.
TEST_F(Pipeline, WinZipAesEntryChangedToTraditional) {
    writeFile(dir.file("f.txt"), body);
    const std::string zip = dir.file("a.zip");
    ASSERT_EQ(shellStatus("cd " + dir.path() + " && 7z a -bd -tzip -mem=AES256 -pPW " + zip +
                          " f.txt > /dev/null"),
              0);
    RawEntry e = rawEntry(dir, zip, "f.txt");
    PipeRun r(temp.path());
    r.p.setSourceMemory(bytes(e.data), static_cast<uint32_t>(e.data.size()));
    r.p.setSourceEncrypted(true);
    r.p.setSourceEncryption(4, 256);
    r.p.setSourcePassword("PW");
    r.p.setRealMethod(8);
    r.p.setSourceCompressed(true);
    r.p.setDestCompressed(true);
    r.p.m_encrypt = 1;
    r.p.setPassword("new");
    ASSERT_TRUE(r.go());
    // The traditional entry needs the CRC of the plain data, which an AE-2 source does not supply,
    // so it has to come from the run.
    makeZip(dir, dir.file("t.zip"), str(r.out), 8, 1, r.crc, body.size());
    EXPECT_EQ(runCommand("unzip -p -P new " + dir.file("t.zip") + " f.txt | cmp - " +
                         dir.file("f.txt") + " && echo same"),
              "same\n");
    EXPECT_EQ(listDir(temp), "");
}

// With both sides deflated and no encryption, the stored bytes must pass through as they are.
TEST_F(Pipeline, CompressedCopyKeepsTheBytes) {
    writeFile(dir.file("f.txt"), body);
    ASSERT_EQ(shellStatus("cd " + dir.path() + " && zip -q -9 p.zip f.txt"), 0);
    RawEntry e = rawEntry(dir, dir.file("p.zip"), "f.txt");
    PipeRun r(temp.path());
    MemoryDataSource src;
    src.setData(bytes(e.data), static_cast<uint32_t>(e.data.size()), false);
    r.p.setSourceStream(&src);
    r.p.setSourceCompressed(true);
    r.p.setDestCompressed(true);
    ASSERT_TRUE(r.go());
    // Compared with the stored bytes, not with the plain text: deflating again could give a valid
    // stream with other bytes.
    EXPECT_EQ(str(r.out), e.data);
    EXPECT_EQ(listDir(temp), "");
}

// passwordToKey by python3's hashlib: MD5 of the password, then MD5 of its
// base64 text.
std::string keyHex(const std::string& pw, size_t bytes) {
    // The two digests make 32 bytes, cut to the key length: all of them for AES-256, the first 16
    // for Blowfish. Hex is the form that openssl's -K option takes. The password goes into a
    // Python literal, so it must contain no quote or backslash.
    return runPy("import hashlib,base64,sys\np=b'" + pw +
                 "'\nk=hashlib.md5(p).digest()+hashlib.md5(base64.b64encode(p)).digest()\n"
                 "sys.stdout.write(k[:" +
                 std::to_string(bytes) + "].hex())");
}

TEST_F(Pipeline, OwnSchemeLayersEqualOpenssl) {
    const std::string data = textData(1000) + "odd tail";
    // Adds 1 to 16 bytes, each holding the number added: 20 bytes get twelve bytes of value 12,
    // and a length that is already a multiple of 16 gets a full 16.
    const std::string padded =
        data + std::string(16 - data.size() % 16, static_cast<char>(16 - data.size() % 16));
    writeFile(dir.file("padded"), padded);
    // Blowfish pads to 16 bytes once more itself; openssl gets both layers
    // and no padding of its own.
    writeFile(dir.file("padded2"), padded + std::string(16, '\x10'));
    TextLog log;
    // AES-256-CBC with a zero IV: openssl adds the second padding layer itself.
    DataBuffer aes;
    ASSERT_TRUE(ZipOwnCrypt::encryptBuffer(1, 256, "pw", bytes(data),
                                           static_cast<uint32_t>(data.size()), aes, log));
    // With -K and -iv openssl uses the key as given, so there is no key derivation and no salt
    // header in its output, and the two results can be compared byte for byte.
    EXPECT_EQ(str(aes),
              runCommand("openssl enc -aes-256-cbc -K " + keyHex("pw", 32) +
                         " -iv 00000000000000000000000000000000 -in " + dir.file("padded")));
    // The older Blowfish reads each 32-bit half little-endian: swap the
    // bytes of every word around openssl's big-endian ECB.
    DataBuffer bf;
    // Code 3 is Blowfish, here with 128 bits, which matches the 16 key bytes given to openssl
    // below.
    ASSERT_TRUE(ZipOwnCrypt::encryptBuffer(3, 128, "pw", bytes(data),
                                           static_cast<uint32_t>(data.size()), bf, log));
    // Reverses each group of four bytes, 01 02 03 04 to 04 03 02 01. The script runs once on the
    // input and once on the result of openssl.
    const std::string swap = "import sys\nd=open(sys.argv[1],'rb').read()\n"
                             "sys.stdout.buffer.write(b''.join(d[i:i+4][::-1] for i in "
                             "range(0,len(d),4)))\n";
    writeFile(dir.file("swap.py"), swap);
    // OpenSSL 3 keeps Blowfish in its legacy provider. Naming a provider stops the default one
    // from loading by itself, so both are named.
    EXPECT_EQ(str(bf),
              runCommand(std::string(kPython) + " " + dir.file("swap.py") + " " +
                         dir.file("padded2") + " > " + dir.file("sw") +
                         " && openssl enc -bf-ecb -nopad -provider legacy -provider default "
                         "-K " +
                         keyHex("pw", 16) + " -in " + dir.file("sw") + " -out " +
                         dir.file("bfout") + " && " + kPython + " " + dir.file("swap.py") + " " +
                         dir.file("bfout")));
    // The input to the cipher is already a multiple of 16, so its own padding adds one whole
    // block.
    EXPECT_EQ(aes.getSize(), padded.size() + 16);
    // The check text gives 64 bytes; every cipher decrypts it back.
    for (int code : {1, 2, 3}) {
        DataBuffer enc, dec;
        ASSERT_TRUE(ZipOwnCrypt::encryptBuffer(code, 192, "k", bytes(ZipOwnCrypt::checkText()), 32,
                                               enc, log));
        // The 32-byte text gets 16 bytes from the first padding and 16 from the second: 64.
        EXPECT_EQ(enc.getSize(), 64u);
        ASSERT_TRUE(
            ZipOwnCrypt::decryptBuffer(code, 192, "k", enc.getData(), enc.getSize(), dec, log));
        EXPECT_EQ(str(dec), ZipOwnCrypt::checkText());
    }
    DataBuffer none;
    // A cipher code outside the known ones is refused with false.
    EXPECT_FALSE(ZipOwnCrypt::encryptBuffer(7, 128, "k", bytes(data), 4, none, log));
}

TEST_F(Pipeline, OwnSchemeRoundTripsAndTheComment) {
    // From memory (buffer form) and from a file above the in-memory
    // threshold (file form), each cipher.
    const std::string big = randomData(3000000) + textData(3200000);
    writeFile(dir.file("big"), big);
    for (int code : {1, 2, 3}) {
        for (bool fromFile : {false, true}) {
            // The trace number combines both loops: 21 is cipher 2 read from a file.
            SCOPED_TRACE(code * 10 + fromFile);
            const std::string& plain = fromFile ? big : body;
            PipeRun w(temp.path());
            // Declared outside the if, so the opened file lives until the pipeline has run.
            SourceWatch opened;
            LogNull openLog;
            if (fromFile) {
                ASSERT_TRUE(opened.openPath(dir.file("big").c_str(), openLog));
                w.p.setSourceFile(opened);
            } else
                w.p.setSourceMemory(bytes(body), static_cast<uint32_t>(body.size()));
            w.p.setDestCompressed(true);
            w.p.m_encryptionKind = code;
            w.p.m_keyLength = 256;
            w.p.setPassword("own pw");
            ASSERT_TRUE(w.go());
            // Counts the plain bytes, not the deflated ones.
            EXPECT_EQ(w.p.getBytesIn(), plain.size());
            EXPECT_EQ(listDir(temp), "");
            if (code == 1) {
                // Layer by layer with python3's zlib and openssl.
                writeFile(dir.file("own.bin"), str(w.out));
                // Undoes the layers from the outside: raw deflate (-15 means no zlib header),
                // AES-256-CBC, then raw deflate again. openssl removes only its own padding; the
                // decompressobj stops at the end of the inner stream and ignores the other. The
                // digit is the exit status of cmp: 0 for the file form, and 1 for the memory form,
                // whose output is compared with an empty input and must differ. The bytes of that
                // form are checked by the round trip below.
                EXPECT_EQ(runCommand(std::string(kPython) +
                                     " -c \"import zlib,sys; sys.stdout.buffer.write("
                                     "zlib.decompress(open('" +
                                     dir.file("own.bin") +
                                     "','rb').read(), -15))\" | openssl enc -d -aes-256-cbc -K " +
                                     keyHex("own pw", 32) +
                                     " -iv 00000000000000000000000000000000 | " + kPython +
                                     " -c \"import zlib,sys; d=zlib.decompressobj(-15); "
                                     "sys.stdout.buffer.write(d.decompress(sys.stdin.buffer."
                                     "read()))\" | cmp - " +
                                     (fromFile ? dir.file("big") : std::string("/dev/null")) +
                                     " >/dev/null 2>&1; echo $?")
                              .substr(0, 1),
                          fromFile ? "0" : "1");
            }
            PipeRun r(temp.path());
            r.p.setSourceMemory(w.out.getData(), w.out.getSize());
            r.p.setSourceEncrypted(true);
            // Reading needs the same cipher code and key length as writing.
            r.p.setSourceEncryption(code, 256);
            r.p.setSourcePassword("own pw");
            r.p.setSourceCompressed(true);
            ASSERT_TRUE(r.go());
            // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes on a mismatch.
            EXPECT_TRUE(str(r.out) == plain);
            EXPECT_EQ(listDir(temp), "");
        }
    }
    TextLog log;
    XString comment;
    ASSERT_TRUE(ZipOwnCrypt::buildComment("pw", comment, log));
    const std::string c = comment.getUtf8();
    ASSERT_EQ(c.back(), ']');
    // Subtracting 2 takes off the brackets. The 64 encrypted bytes of the check text become 88
    // base64 characters: 64 / 3 rounded up is 22 groups of four.
    EXPECT_EQ(c.size() - c.find('[') - 2, 88u);
    bool own = false;
    // The return value tells whether the password is acceptable, own whether the comment carries
    // the field of this scheme.
    EXPECT_TRUE(ZipOwnCrypt::checkComment(c.c_str(), "pw", 128, own, log));
    EXPECT_TRUE(own);
    EXPECT_FALSE(ZipOwnCrypt::checkComment(c.c_str(), "px", 128, own, log));
    EXPECT_TRUE(log.has("E:Invalid password (5)"));
    // Without the field there is nothing to test the password against, so the check passes.
    EXPECT_TRUE(ZipOwnCrypt::checkComment(";*.AZ-\r\n-#_#; no field", "pw", 128, own, log));
    EXPECT_TRUE(ZipOwnCrypt::checkComment("an ordinary comment", "", 128, own, log));
    EXPECT_FALSE(own);
}

TEST_F(Pipeline, ThresholdsOnBothSidesLeaveNoTemporaryFiles) {
    // Deflating in place: below and above 6,000,000 bytes, under WinZip AES.
    for (size_t size : {size_t(5999999), size_t(6000001)}) {
        SCOPED_TRACE(size);
        // Sizes one byte to either side of the threshold make each run take a different path, and
        // the round trip must not show which.
        const std::string plain = textData(size);
        writeFile(dir.file("src"), plain);
        PipeRun w(temp.path());
        SourceWatch opened;
        LogNull openLog;
        ASSERT_TRUE(opened.openPath(dir.file("src").c_str(), openLog));
        w.p.setSourceFile(opened);
        w.p.setDestCompressed(true);
        w.p.m_encryptionKind = 4;
        w.p.m_keyLength = 128;
        w.p.setPassword("t");
        ASSERT_TRUE(w.go());
        EXPECT_EQ(listDir(temp), "");
        PipeRun r(temp.path());
        r.p.setSourceMemory(w.out.getData(), w.out.getSize());
        r.p.setSourceEncrypted(true);
        r.p.setSourceEncryption(4, 128);
        r.p.setSourcePassword("t");
        // The data was deflated before encryption, so the method underneath is 8.
        r.p.setRealMethod(8);
        r.p.setSourceCompressed(true);
        ASSERT_TRUE(r.go());
        EXPECT_TRUE(str(r.out) == plain);
    }
    // Decrypting a stream: in memory up to 8,000,000 bytes, through "wz.dat"
    // above; a wrong password on the large path also cleans up.
    for (size_t size : {size_t(7999000), size_t(8001000)}) {
        SCOPED_TRACE(size);
        // Nothing is deflated here, so the encrypted size is the plain size plus 24 bytes for a
        // 192-bit key: 12 salt, 2 verifier and 10 code. That gives 7,999,024 and 8,001,024, so the
        // overhead does not carry the smaller case over the limit.
        const std::string plain = randomData(size, 11);
        PipeRun w(temp.path());
        w.p.setSourceMemory(bytes(plain), static_cast<uint32_t>(plain.size()));
        w.p.m_encryptionKind = 4;
        w.p.m_keyLength = 192;
        w.p.setPassword("big");
        ASSERT_TRUE(w.go());
        for (const char* pw : {"big", "bad"}) {
            PipeRun r(temp.path());
            MemoryDataSource src;
            src.setData(w.out.getData(), w.out.getSize(), false);
            r.p.setSourceStream(&src);
            // The second value is the length of the encrypted data in the stream, overhead
            // included.
            r.p.setExpectedSizes(-1, w.out.getSize());
            r.p.setSourceEncrypted(true);
            r.p.setSourceEncryption(4, 192);
            r.p.setSourcePassword(pw);
            // The entry was stored, so the method is 0 and the source is not marked as compressed.
            r.p.setRealMethod(0);
            // One expectation serves both passwords: the run must succeed with the right one and
            // fail with the other. The output is compared only after a success.
            EXPECT_EQ(r.go(), std::string(pw) == "big");
            if (r.ok) {
                EXPECT_TRUE(str(r.out) == plain);
            }
            EXPECT_EQ(listDir(temp), "");
        }
    }
}

} // namespace
