/*
 * Walks a payload strictly forward, since a source offers reading but no seeking. The marker
 * search takes whole blocks and leaves what lies behind the marker in a pending buffer; readExact
 * then hands out those bytes first and the source's after them. Calls must follow the layout:
 * marker, header, pairs, for an encrypted payload a successful checkPassword, then records, with a
 * file's chunks read to their end before the next record. Names, size fields and chunks are
 * decrypted into one shared buffer, so a result there lasts only until the next decryption.
 */
#include "zip/sfxstub/SfxReader.h"

#include "zip/sfxstub/SfxFormat.h"

#include <algorithm>
#include <cstring>

namespace tessaro::sfx {

SfxReader::SfxReader(SfxSource& source, SfxCodec& codec) : m_source(source), m_codec(codec) {}

// Gives all n bytes or fails. A failure may already have used up bytes that m_total does not
// count, so reading cannot resume after it.
bool SfxReader::readExact(uint8_t* out, size_t n) {
    // Empty records hand in the data() of an empty buffer, which may be null.
    if (n == 0) return true;
    size_t done = 0;
    if (m_pendingPos < m_pending.size()) {
        size_t take = std::min(n, m_pending.size() - m_pendingPos);
        std::memcpy(out, m_pending.data() + m_pendingPos, take);
        m_pendingPos += take;
        done = take;
        if (m_pendingPos == m_pending.size()) {
            m_pending.clear();
            m_pendingPos = 0;
        }
    }
    while (done < n) {
        size_t got = 0;
        if (!m_source.read(out + done, n - done, got) || got == 0) return false;
        done += got;
    }
    m_total += n;
    return true;
}

bool SfxReader::findMarker(std::string& err) {
    uint8_t want[8];
    const uint32_t w1 = markerWord1(), w2 = markerWord2();
    // Low byte first, the order getU32 reads, so the search compares bytes as they lie in the
    // file.
    for (int i = 0; i < 4; ++i) {
        want[i] = uint8_t(w1 >> (8 * i));
        want[4 + i] = uint8_t(w2 >> (8 * i));
    }
    std::vector<uint8_t> window;
    std::vector<uint8_t> block(kMarkerReadSize);
    uint64_t windowStart = 0;
    for (;;) {
        size_t got = 0;
        if (!m_source.read(block.data(), block.size(), got)) {
            err = "Failed to find marker.";
            return false;
        }
        if (got == 0) break;
        window.insert(window.end(), block.begin(), block.begin() + got);
        size_t i = 0;
        for (; i + 8 <= window.size(); ++i) {
            if (window[i] != want[0] || std::memcmp(&window[i], want, 8) != 0) continue;
            // Example with full reads and a marker at offset 25000: the first round keeps 7 bytes
            // and sets windowStart to 19993, the second finds i = 5007, so the payload begins at
            // 19993 + 5007 + 8 = 25008.
            m_payloadOffset = windowStart + i + 8;
            // These bytes have left the source and cannot be read again. m_total leaves them out
            // below, because readExact counts them when it hands them out.
            m_pending.assign(window.begin() + i + 8, window.end());
            m_pendingPos = 0;
            m_total = m_payloadOffset;
            return true;
        }
        // Keep the last seven bytes: a marker may straddle two reads.
        size_t keep = std::min<size_t>(window.size(), 7);
        windowStart += window.size() - keep;
        window.erase(window.begin(), window.end() - keep);
    }
    err = "Failed to find marker.";
    return false;
}

bool SfxReader::readHeader(std::string& err) {
    uint8_t h[6];
    if (!readExact(h, 6)) {
        err = "Failed to read internal header: Failed to get 1st 6 bytes.";
        return false;
    }
    // The payload and its stub are written together: another version is
    // another layout.
    if (getU32(h) != kPayloadVersion) {
        err = "Failed to read internal header: the payload's version is not this program's.";
        return false;
    }
    m_encrypted = h[4] != 0;
    m_keyBits = keyBitsForCode(h[5]);
    return true;
}

bool SfxReader::readPairs(std::string& err) {
    m_pairs.clear();
    for (;;) {
        uint8_t len[2];
        if (!readExact(len, 2)) break;
        uint16_t n = getU16(len);
        // A length of 0 ends the list, so a name cannot be empty while a value can. Tested before
        // the limit, so that exactly kMaxPairs pairs still reach their terminator.
        if (n == 0) return true;
        if (int(m_pairs.size()) >= kMaxPairs) break;
        std::string name(n, '\0');
        if (!readExact(reinterpret_cast<uint8_t*>(name.data()), n)) break;
        if (!readExact(len, 2)) break;
        std::string value(getU16(len), '\0');
        if (!value.empty() && !readExact(reinterpret_cast<uint8_t*>(value.data()), value.size()))
            break;
        m_pairs.emplace_back(std::move(name), std::move(value));
    }
    err = "Failed to read internal args.";
    return false;
}

// The first of several pairs with the same name wins. The pointer leads into m_pairs.
const std::string* SfxReader::pair(const std::string& name) const {
    for (const auto& p : m_pairs)
        if (p.first == name) return &p.second;
    return nullptr;
}

// The last byte tells the padding length: 12 bytes of data are followed by four bytes of value 4.
// A block of sixteen 16s is valid and leaves nothing. On false the data stay unchanged.
bool stripPadding(std::vector<uint8_t>& data) {
    if (data.empty()) return false;
    uint8_t p = data.back();
    if (p == 0 || p > 16 || p > data.size()) return false;
    for (size_t i = data.size() - p; i < data.size(); ++i)
        if (data[i] != p) return false;
    data.resize(data.size() - p);
    return true;
}

// Each call is a CBC run of its own, so items decrypt independently. The input must not point into
// out, because the resize may move that buffer.
bool SfxReader::decrypt(const uint8_t* in, size_t n, std::vector<uint8_t>& out, std::string& err) {
    if (n == 0 || n % 16 != 0) {
        err = "Encrypted data is not a whole number of blocks.";
        return false;
    }
    out.resize(n);
    if (!m_codec.aesCbcDecrypt(m_key, in, n, out.data()) || !stripPadding(out)) {
        err = "Failed to decrypt.";
        return false;
    }
    return true;
}

// A wrong password returns false with err untouched, while a failed read fills err, which lets a
// caller tell them apart. A try overwrites m_key even when the password is wrong, so the last try
// before the records must be the successful one.
bool SfxReader::checkPassword(const std::string& password, std::string& err) {
    if (!m_haveCheck) {
        uint8_t n = 0;
        if (!readExact(&n, 1)) {
            err = "Failed to read password check.";
            return false;
        }
        m_check.resize(n);
        if (n && !readExact(m_check.data(), n)) {
            err = "Failed to read password check.";
            return false;
        }
        // Set only once the whole block is in memory, because the source cannot supply it again.
        m_haveCheck = true;
    }
    m_key = deriveKey(password, m_keyBits,
                      [this](const uint8_t* d, size_t len, uint8_t* o) { m_codec.md5(d, len, o); });
    std::vector<uint8_t> plain;
    std::string ignored;
    if (!decrypt(m_check.data(), m_check.size(), plain, ignored)) return false;
    return plain.size() == 4 && std::memcmp(plain.data(), kCheckText, 4) == 0;
}

bool SfxReader::readHead(std::string& head, size_t n) {
    const size_t at = head.size();
    head.resize(at + n);
    return readExact(reinterpret_cast<uint8_t*>(&head[at]), n);
}

// Collects the stored head piece by piece, matches its check word and only then decrypts and
// decodes the fields. rec.type is set earlier, so rec counts only after a true result.
bool SfxReader::nextRecord(SfxRecord& rec, std::string& err) {
    uint8_t b[4];
    if (!readExact(b, 4)) {
        err = "Failed to find file marker";
        return false;
    }
    if (getU32(b) != kRecordMagic) {
        err = "File marker is invalid.";
        return false;
    }
    // The head from the type byte on, as stored: its check word covers it.
    std::string head;
    if (!readHead(head, 1)) {
        err = "Failed to get entry type.";
        return false;
    }
    rec = SfxRecord();
    rec.type = uint8_t(head[0]);
    m_wantSize = m_gotSize = 0;
    m_wantCrc = m_gotCrc = 0;
    if (rec.type != kRecordEnd && rec.type != kRecordDir && rec.type != kRecordFile) {
        err = "Unknown entry type.";
        return false;
    }
    size_t nameLength = 0;
    if (rec.type != kRecordEnd) {
        if (!readHead(head, 2) || getU16(reinterpret_cast<const uint8_t*>(&head[1])) == 0) {
            err = "Failed to get filename length";
            return false;
        }
        nameLength = getU16(reinterpret_cast<const uint8_t*>(&head[1]));
        if (nameLength > kMaxNameField || !readHead(head, nameLength)) {
            err = "Failed to get filename";
            return false;
        }
        if (!readHead(head, 8)) {
            err = "Failed to get filetime";
            return false;
        }
        if (!readHead(head, 4)) {
            err = "Failed to get file attributes";
            return false;
        }
        if (rec.type == kRecordFile &&
            !readHead(head, m_encrypted ? kFileSumEncrypted : kFileSumPlain)) {
            err = "Failed to get the file's size and CRC.";
            return false;
        }
    }
    if (!readExact(b, 4)) {
        err = "Failed to get the record's check.";
        return false;
    }
    if (getU32(b) != crc32Update(0, reinterpret_cast<const uint8_t*>(head.data()), head.size())) {
        err = "The record's head is damaged (its check does not match).";
        return false;
    }
    if (rec.type == kRecordEnd) return true;

    // Pointers into head are taken only now, as readHead resizes the string and could move its
    // bytes.
    const uint8_t* h = reinterpret_cast<const uint8_t*>(head.data());
    const uint8_t* name = h + 3;
    const uint8_t* rest = name + nameLength;
    if (m_encrypted) {
        if (!decrypt(name, nameLength, m_plain, err)) return false;
        // Copied out at once, because decrypting the size and CRC below reuses m_plain.
        rec.name.assign(m_plain.begin(), m_plain.end());
    } else {
        rec.name.assign(reinterpret_cast<const char*>(name), nameLength);
    }
    rec.fileTime = getU64(rest);
    rec.attributes = getU32(rest + 8);
    if (rec.type == kRecordFile) {
        const uint8_t* sum = rest + 12;
        if (m_encrypted) {
            if (!decrypt(sum, kFileSumEncrypted, m_plain, err)) return false;
            // Exactly 12 bytes must remain without the padding, or the loads below could read past
            // the end of m_plain.
            if (m_plain.size() != kFileSumPlain) {
                err = "Failed to decrypt.";
                return false;
            }
            sum = m_plain.data();
        }
        rec.size = getU64(sum);
        rec.crc = getU32(sum + 8);
        m_wantSize = rec.size;
        m_wantCrc = rec.crc;
    }
    return true;
}

bool SfxReader::nextChunk(std::vector<uint8_t>& out, bool& done, std::string& err) {
    out.clear();
    done = false;
    uint8_t b[4];
    if (!readExact(b, 4)) {
        err = "Failed to read compressed data.";
        return false;
    }
    const uint32_t word = getU32(b);
    // An empty file has this word alone: its size 0 and CRC 0 match the fresh sums.
    if (word == 0) {
        // A chunk length read as 0 too early ends the data here: the file
        // is then short of its size, or its CRC differs.
        if (m_gotSize != m_wantSize || m_gotCrc != m_wantCrc) {
            err = "The file's data do not match its size and CRC-32.";
            return false;
        }
        done = true;
        return true;
    }
    // The writer gzips every chunk; a chunk marked stored would carry no
    // check, so damage (a flipped bit in this word too) could pass unseen.
    if ((word & kStoredBit) != 0) {
        err = "Chunk is not a gzip member.";
        return false;
    }
    const uint32_t n = word;
    if (n >= kChunkBufferSize) {
        err = "Too much data.";
        return false;
    }
    m_buffer.resize(n);
    if (!readExact(m_buffer.data(), n)) {
        err = "Failed to read compressed data.";
        return false;
    }
    const std::vector<uint8_t>* data = &m_buffer;
    if (m_encrypted) {
        if (!decrypt(m_buffer.data(), n, m_plain, err)) return false;
        data = &m_plain;
    }
    uint32_t crc = 0;
    if (!m_codec.gunzip(data->data(), data->size(), out, crc)) {
        err = "Failed to decompress data.";
        return false;
    }
    // This test keeps m_gotSize from ever exceeding m_wantSize, so the subtraction cannot wrap;
    // adding the sizes instead could overflow. With 100 bytes left, a chunk of 101 is refused.
    if (out.size() > m_wantSize - m_gotSize) {
        out.clear();
        err = "The file's data run past its size.";
        return false;
    }
    // Joining CRCs gives that of the whole file without a second pass over the data; it depends on
    // the chunks coming in file order.
    m_gotCrc = crc32Join(m_gotCrc, crc, uint32_t(out.size()));
    m_gotSize += out.size();
    return true;
}

} // namespace tessaro::sfx
