#pragma once

// Reading a self-extractor payload: the marker behind the stub image, the
// header, the name/value pairs, the password check block and the records
// with their chunks. Sources and codecs are interfaces so that the same code
// runs in the cross-built stub and in native tests and benchmarks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::sfx {

// A sequential byte source (the executable's own file).
class SfxSource {
public:
    virtual ~SfxSource() = default;
    // Reads up to n bytes; got 0 at the end. False on a read error.
    virtual bool read(uint8_t* out, size_t n, size_t& got) = 0;
};

// The digest, cipher and inflater the reader needs. MD5 comes from the
// program around the reader; AES is the library's block engine and gzip
// members go through zlib, both of which build for the stub as well.
class SfxCodec {
public:
    // No chunk inflates to more than this: the writer's chunks hold at most
    // 1,048,576 bytes.
    static constexpr size_t kMaxPlainChunk = 2048576;

    virtual ~SfxCodec() = default;
    virtual void md5(const uint8_t* data, size_t n, uint8_t out[16]) = 0;
    // AES-CBC from a zero IV over whole blocks; the key is 16, 24 or 32 bytes.
    virtual bool aesCbcDecrypt(const std::string& key, const uint8_t* in, size_t n, uint8_t* out);
    // One complete gzip member (its CRC and length checked, nothing behind
    // it) into out; crc gets the CRC-32 of out.
    virtual bool gunzip(const uint8_t* in, size_t n, std::vector<uint8_t>& out, uint32_t& crc);
};

struct SfxRecord {
    uint8_t type = 0;
    std::string name;
    uint64_t fileTime = 0;
    uint32_t attributes = 0;
    // A file's size and CRC-32, which its chunks must give.
    uint64_t size = 0;
    uint32_t crc = 0;
};

class SfxReader {
public:
    SfxReader(SfxSource& source, SfxCodec& codec);

    // Finds the marker (reading 20,000 bytes at a time) and reads the header
    // and the pairs. err gets the reason of a failure.
    bool findMarker(std::string& err);
    bool readHeader(std::string& err);
    bool readPairs(std::string& err);
    bool open(std::string& err) { return findMarker(err) && readHeader(err) && readPairs(err); }

    bool encrypted() const { return m_encrypted; }
    int keyBits() const { return m_keyBits; }
    // The value of a pair, or null.
    const std::string* pair(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return m_pairs; }

    // Reads the check block on the first call (later calls reuse it) and
    // tells whether the password decrypts it to the check text. A right
    // password becomes the key of the names and chunks.
    bool checkPassword(const std::string& password, std::string& err);

    // The next record's head, its check word matched; type kRecordEnd at
    // the end of the archive.
    bool nextRecord(SfxRecord& rec, std::string& err);
    // The next chunk of the current file, decrypted and inflated; done is
    // set (and out left empty) at the file's terminating 0, and only when
    // the chunks gave exactly the size and CRC-32 of the file's head.
    bool nextChunk(std::vector<uint8_t>& out, bool& done, std::string& err);

    // Bytes taken from the source so far (for progress).
    uint64_t bytesRead() const { return m_total; }
    uint64_t payloadOffset() const { return m_payloadOffset; }

private:
    bool readExact(uint8_t* out, size_t n);
    // Reads n bytes and appends them to the record head being read.
    bool readHead(std::string& head, size_t n);
    bool decrypt(const uint8_t* in, size_t n, std::vector<uint8_t>& out, std::string& err);

    SfxSource& m_source;
    SfxCodec& m_codec;
    // Bytes read past the marker during the search, handed out first.
    std::vector<uint8_t> m_pending;
    size_t m_pendingPos = 0;
    uint64_t m_total = 0;
    uint64_t m_payloadOffset = 0;
    bool m_encrypted = false;
    int m_keyBits = 128;
    std::vector<std::pair<std::string, std::string>> m_pairs;
    bool m_haveCheck = false;
    std::vector<uint8_t> m_check;
    std::string m_key;
    std::vector<uint8_t> m_buffer;
    std::vector<uint8_t> m_plain;
    // The file whose chunks are being read: what its head says, and what
    // the chunks gave so far.
    uint64_t m_wantSize = 0;
    uint32_t m_wantCrc = 0;
    uint64_t m_gotSize = 0;
    uint32_t m_gotCrc = 0;
};

// Removes PKCS padding (1 to 16 bytes, all of the same value). False when
// the padding is not well formed.
bool stripPadding(std::vector<uint8_t>& data);

} // namespace tessaro::sfx
