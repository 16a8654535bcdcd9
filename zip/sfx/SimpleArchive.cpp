/*
 * Turns files, memory blocks and other sources into payload records on one output. Each source is
 * wrapped in a small reader function, from which writeFileRecord pulls chunks, gzips them,
 * encrypts them if asked and puts them out behind their lengths. A file's size and CRC-32 are
 * known only after its last chunk, so the output must be able to seek back to the record's head.
 * setOutput and setEncryption come first, then writeHeader, which settles the key length, then
 * writePasswordCheck, which loads the key that encrypted records use.
 */
#include "zip/sfx/SimpleArchive.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileInfo.h"
#include "core/os/FileTime64.h"
#include "core/os/SourceWatch.h"
#include "core/output/Output.h"
#include "core/pipeline/Gzip.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "crypto/ByteOrder.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/digest/Md5.h"
#include "platform/filestate.h"
#include "zip/sfxstub/SfxFormat.h"
#include "zip/sfxstub/SfxSettings.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tessaro {

SimpleArchive::SimpleArchive() : m_cipher(new Rijndael()) {}

// Wipes the password; the output given to setOutput is not owned, so it is neither closed nor
// deleted here.
SimpleArchive::~SimpleArchive() {
    m_password.secureClear();
}

void SimpleArchive::setEncryption(bool on, int keyBits, const char* passwordUtf8) {
    m_encrypted = on;
    // Any other value stands as given until writeHeader maps it to a length that has a code in the
    // format.
    m_keyBits = keyBits == 0 ? 128 : keyBits;
    m_password.secureClear();
    if (passwordUtf8) m_password.append(passwordUtf8, uint32_t(std::strlen(passwordUtf8)));
}

bool SimpleArchive::put(const void* data, uint32_t n) {
    if (!m_out) return false;
    LogNull quiet;
    // An empty write succeeds without touching the output; a short write counts as a failure.
    return n == 0 || m_out->writeRaw(data, 1, n, quiet) == n;
}

bool SimpleArchive::putU32(uint32_t v) {
    unsigned char b[4];
    bytes::store32le(b, v);
    return put(b, 4);
}

bool SimpleArchive::writeMarker() {
    return putU32(sfx::markerWord1()) && putU32(sfx::markerWord2());
}

bool SimpleArchive::writeHeader() {
    if (!canWrite()) return false;
    unsigned char h[6] = {uint8_t(sfx::kPayloadVersion), 0, 0, 0, uint8_t(m_encrypted ? 1 : 0),
                          sfx::keyCodeForBits(m_keyBits)};
    // Reads the length back from the code just stored, so that the key is derived with the length
    // a reader gets from this byte, even if setEncryption was given another one.
    m_keyBits = sfx::keyBitsForCode(h[5]);
    return put(h, 6);
}

bool SimpleArchive::addNameValue(const char* name, const StringBuffer& value) {
    const uint32_t nl = uint32_t(std::strlen(name));
    // An empty name is refused because a name length of 0 is what ends the list (see
    // endNameValuePairs). Both lengths are stored in 16 bits, hence the limit of 65535 bytes each.
    // For example, "Url" with a 5-byte value takes 2 + 3 + 2 + 5 = 12 bytes.
    if (nl == 0 || nl > 0xFFFF || value.getSize() > 0xFFFF) return false;
    std::string h;
    sfx::putU16(h, uint16_t(nl));
    h.append(name, nl);
    sfx::putU16(h, uint16_t(value.getSize()));
    return put(h.data(), uint32_t(h.size())) && put(value.getString(), value.getSize());
}

bool SimpleArchive::endNameValuePairs() {
    unsigned char z[2] = {0, 0};
    return put(z, 2);
}

// The derivation itself is in sfx::deriveKey, which takes the digest as a callback; this method
// lends it the library's MD5 and overwrites its own copies of the password and key afterwards.
void SimpleArchive::deriveKey(const DataBuffer& password, int keyBits, DataBuffer& key) {
    std::string pw(password.getString() ? password.getString() : "", password.getSize());
    std::string k = sfx::deriveKey(pw, keyBits, [](const uint8_t* d, size_t n, uint8_t* o) {
        Md5 md5;
        md5.digestBytes(d, uint32_t(n), o);
    });
    key.secureClear();
    key.append(k.data(), uint32_t(k.size()));
    std::memset(pw.data(), 0, pw.size());
    std::memset(k.data(), 0, k.size());
}

bool SimpleArchive::encrypt(const DataBuffer& in, DataBuffer& out, LogBase& log) {
    // Every item starts again from the zero IV.
    static const uint8_t kZeroIv[16] = {};
    // SfxCodec::aesCbcDecrypt also starts a new chain on each call, so names, sums and chunks can
    // be decrypted one by one. Carrying the chain over from one item to the next would break that.
    m_cipher->setIv(kZeroIv, 16);
    // Clearing comes before the input is read, so in and out must be different buffers.
    out.clear();
    return m_cipher->encryptBufferInto(in, out, log);
}

bool SimpleArchive::writePasswordCheck() {
    if (!canWrite()) return false;
    // Without encryption nothing is written, not even a zero length byte; the header's flag tells
    // a reader which case it has.
    if (!m_encrypted) return true;
    m_cipher->setCbcMode();
    m_cipher->setPaddingScheme(0);
    m_cipher->setKeyLength(m_keyBits);
    DataBuffer key;
    deriveKey(m_password, m_keyBits, key);
    // The cipher gets its key here and nowhere else in this class, so with encryption on this must
    // run before the first record, whose name is already encrypted.
    m_cipher->setKey(key);
    key.secureClear();
    DataBuffer check, enc;
    check.append(sfx::kCheckText, 4);
    LogNull quiet;
    // The length goes out as one byte, so a longer result could not be described.
    if (!encrypt(check, enc, quiet) || enc.getSize() > 255) return false;
    unsigned char n = uint8_t(enc.getSize());
    return put(&n, 1) && put(enc.getData(), enc.getSize());
}

// Goes by the ending alone, ignoring case: "PHOTO.JPG" gives false and "photo.jpeg" gives true. A
// true answer is only a first guess, which writeFileRecord drops at the first chunk that does not
// shrink enough.
bool SimpleArchive::compressibleName(const char* name) {
    StringBuffer lower;
    lower.append(name);
    lower.toLowerCase();
    for (const char* ext : {".zip", ".gz", ".gif", ".jpg"})
        if (lower.endsWith(ext)) return false;
    return true;
}

bool SimpleArchive::writeRecordHead(uint8_t type, const char* name, uint64_t fileTime,
                                    uint32_t attributes, FileHead* head, LogBase& log) {
    std::string clean;
    // The path written is the one safeRelativePath puts in clean, not the caller's string.
    if (!name || !sfx::safeRelativePath(name, '/', clean)) {
        log.LogError("Refused an absolute name or one with \"..\".");
        log.LogData("name", name ? name : "");
        return false;
    }
    DataBuffer nameBytes;
    nameBytes.append(clean.data(), uint32_t(clean.size()));
    if (m_encrypted) {
        DataBuffer enc;
        if (!encrypt(nameBytes, enc, log)) return false;
        nameBytes.clear();
        nameBytes.takeFrom(enc);
    }
    // Measured on the bytes as stored, so with encryption the limit applies to the encrypted name.
    if (nameBytes.getSize() > sfx::kMaxNameField) {
        log.LogError("Name too long.");
        return false;
    }
    // From the type byte on, the bytes the check word covers.
    std::string h;
    h.push_back(char(type));
    sfx::putU16(h, uint16_t(nameBytes.getSize()));
    h.append(reinterpret_cast<const char*>(nameBytes.getData()), nameBytes.getSize());
    sfx::putU64(h, fileTime);
    sfx::putU32(h, attributes);
    // The 4 skips the magic word, which goes out first and is not covered by the check word: at
    // position 1000 the magic takes 1000 to 1003 and the type byte stands at 1004.
    const int64_t at = m_out ? m_out->getPosition() + 4 : 0;
    if (type == sfx::kRecordFile) {
        // Size, CRC and check are not known yet: room for them, filled in
        // by finishFileHead.
        h.append(m_encrypted ? sfx::kFileSumEncrypted : sfx::kFileSumPlain, '\0');
        // Copied before the check word's 4 bytes are added, so that bytes ends exactly with the
        // room for the sum; finishFileHead counts back from that end.
        if (head) {
            head->bytes = h;
            head->at = at;
        }
        h.append(4, '\0');
    } else {
        // Everything in a directory's head is known already, so its check word is final at once.
        sfx::putU32(h, sfx::crc32Update(0, reinterpret_cast<const uint8_t*>(h.data()), h.size()));
    }
    return putU32(sfx::kRecordMagic) && put(h.data(), uint32_t(h.size()));
}

// Puts the real sum over the zeros in the saved head, computes the check word over the result, and
// rewrites just those two fields in the output. For a plain 5-byte name with the type byte at
// 1004, the head is 1 + 2 + 5 + 8 + 4 + 12 = 32 bytes, so the sum goes to 1004 + 32 - 12 = 1024
// and the check word to 1036.
bool SimpleArchive::finishFileHead(FileHead& head, uint64_t size, uint32_t crc, LogBase& log) {
    std::string sum;
    sfx::putU64(sum, size);
    sfx::putU32(sum, crc);
    if (m_encrypted) {
        DataBuffer plain, enc;
        plain.append(sum.data(), uint32_t(sum.size()));
        // The encrypted sum must fill the reserved room exactly; any other length would spoil the
        // fields or data around it.
        if (!encrypt(plain, enc, log) || enc.getSize() != sfx::kFileSumEncrypted) return false;
        sum.assign(reinterpret_cast<const char*>(enc.getData()), enc.getSize());
    }
    std::string& h = head.bytes;
    h.replace(h.size() - sum.size(), sum.size(), sum);
    std::string tail = sum;
    sfx::putU32(tail, sfx::crc32Update(0, reinterpret_cast<const uint8_t*>(h.data()), h.size()));
    LogNull quiet;
    const int64_t sumAt = head.at + int64_t(h.size() - sum.size());
    // An output that cannot go back (its seek does nothing) would get the
    // words at its end: refused.
    if (!m_out->seekAbsolute(sumAt, quiet) || m_out->getPosition() != sumAt) {
        log.LogError("The output cannot go back to complete a record's head.");
        return false;
    }
    // Going back to the end matters as much as the write: the next record would otherwise land on
    // this file's data.
    return put(tail.data(), uint32_t(tail.size())) && m_out->seekToEnd(quiet);
}

// The reader function returns false on an error and true with got 0 at the end of the data. When
// this method fails, what it has already written stays in the output.
template <class ReadFn>
bool SimpleArchive::writeFileRecord(const char* name, uint64_t fileTime, uint32_t attributes,
                                    bool compressible, ReadFn read, ProgressMonitor* pm,
                                    LogBase& log) {
    FileHead head;
    if (!writeRecordHead(sfx::kRecordFile, name, fileTime, attributes, &head, log)) return false;
    Gzip gzip;
    int chunkIndex = 0;
    DataBuffer gz, enc;
    // The chunks are read straight into this buffer's storage.
    if (m_readBuffer.getCapacity() < sfx::kChunkBufferSize &&
        !m_readBuffer.ensureBuffer(sfx::kChunkBufferSize)) {
        log.LogError("Out of memory for the read buffer.");
        return false;
    }
    // What goes into the file's head: the data as read (a file source
    // that changed meanwhile is failed by appendFile's reader).
    uint64_t size = 0;
    uint32_t crc = 0;
    for (;;) {
        // Small chunks are used only at the start and only while the data are still thought
        // compressible, so the trial on data that do not shrink costs little.
        const uint32_t want = (compressible && chunkIndex < sfx::kSmallChunkCount)
                                  ? sfx::kSmallChunk
                                  : sfx::kLargeChunk;
        uint32_t got = 0;
        if (!read(m_readBuffer.getData(), want, got)) return false;
        // An empty source ends here on its first read, which leaves a valid record with no chunks,
        // size 0 and CRC 0.
        if (got == 0) break;
        ++chunkIndex;
        if (pm) pm->addDone(got);
        size += got;
        // Runs over the data before gzip and across all chunks, unlike the CRC in each gzip
        // member, which covers one chunk.
        crc = sfx::crc32Update(crc, m_readBuffer.getData(), got);
        DataBuffer plain;
        plain.borrowData(m_readBuffer.getData(), got);
        // Every chunk is a gzip member, so that its CRC-32 finds damage;
        // data that do not shrink go in deflate's stored blocks (level 0),
        // and so does the rest of their file.
        gz.clear();
        bool packed = false;
        if (compressible) {
            // Gzip has to save more than a tenth: of 10000 bytes read, a result of 8999 is kept
            // and one of 9000 is not. A failed attempt is treated the same way and falls through
            // to level 0.
            packed = gzip.compressMemory(plain, gz) && double(gz.getSize()) < 0.9 * double(got);
            compressible = packed;
        }
        if (!packed && !gzip.compressMemory(plain, gz, 0)) {
            log.LogError("Failed to gzip a chunk.");
            return false;
        }
        const DataBuffer* body = &gz;
        if (m_encrypted) {
            if (!encrypt(*body, enc, log)) return false;
            body = &enc;
        }
        // The length is that of the bytes as stored, after gzip and encryption. A gzip member is
        // never empty, so a length of 0 is free to mark the end of the chunks.
        if (!putU32(body->getSize()) || !put(body->getData(), body->getSize())) return false;
    }
    return putU32(0) && finishFileHead(head, size, crc, log);
}

bool SimpleArchive::appendFile(const char* pathUtf8, const char* name, ProgressMonitor* pm,
                               LogBase& log, SourceWatch* opened) {
    if (!canWrite()) return false;
    // The record's head takes the size and CRC-32 of what was read, so the
    // file must have been the same file, unchanged, throughout the read:
    // looked at before the open and again at its end. Its time and
    // attributes come from that open file, not from a second open by name
    // (which another holder's lock would refuse).
    SourceWatch own;
    SourceWatch& watch = opened ? *opened : own;
    if (!opened && !own.openPath(pathUtf8, log)) return false;
    const platform::FileState& st = watch.state();
    // Finds the last path component; a separator at the very end does not start a new one, so
    // "a/b/" gives "b/".
    const char* leaf = pathUtf8;
    for (const char* p = pathUtf8; *p; ++p)
        if ((*p == '/' || *p == '\\') && p[1] != '\0') leaf = p + 1;
    const uint32_t attributes = platform::attributesOfState(st, leaf);
    std::unique_ptr<FileDataSource> src(watch.newReader(log));
    if (!src) return false;
    uint64_t total = 0;
    return writeFileRecord(
        name, platform::fileTimeOfNs(st.modifiedNs), attributes, compressibleName(pathUtf8),
        [&](unsigned char* buf, uint32_t want, uint32_t& got) {
            if (!src->readChunk(buf, want, &got, log)) return false;
            total += got;
            // The comparison is made once, on the read that finds the end, and with the total read
            // so far. A change fails the record even though its chunks are already out.
            return got > 0 || watch.unchanged(total, log);
        },
        pm, log);
}

bool SimpleArchive::appendSource(const char* name, DataSource& src, uint64_t fileTime,
                                 uint32_t attributes, ProgressMonitor* pm, LogBase& log) {
    if (!canWrite()) return false;
    return writeFileRecord(
        name, fileTime, attributes, compressibleName(name),
        [&](unsigned char* buf, uint32_t want, uint32_t& got) {
            return src.readChunk(buf, want, &got, log);
        },
        pm, log);
}

bool SimpleArchive::appendMemory(const char* name, const unsigned char* data, uint64_t length,
                                 uint64_t fileTime, uint32_t attributes, ProgressMonitor* pm,
                                 LogBase& log) {
    if (!canWrite()) return false;
    uint64_t pos = 0;
    return writeFileRecord(
        name, fileTime, attributes, compressibleName(name),
        [&](unsigned char* buf, uint32_t want, uint32_t& got) {
            // The last piece is cut to what remains, and the call after it gives 0, which ends the
            // record. With length 0 the data pointer is never read.
            got = uint32_t(std::min<uint64_t>(want, length - pos));
            if (got) std::memcpy(buf, data + pos, got);
            pos += got;
            return true;
        },
        pm, log);
}

bool SimpleArchive::appendData(const char* name, const unsigned char* data, uint64_t length,
                               LogBase& log) {
    FileTime64 now;
    // With the attribute value 32, SfxExtractor leaves the new file the attributes the system gave
    // it.
    return appendMemory(name, data, length, now.setCurrentUtc(), 32, nullptr, log);
}

bool SimpleArchive::appendDir(const char* name, LogBase& log) {
    FileTime64 now;
    return writeDirRecord(name, now.setCurrentUtc(), 16, log);
}

bool SimpleArchive::writeDirRecord(const char* name, uint64_t fileTime, uint32_t attributes,
                                   LogBase& log) {
    if (!canWrite()) return false;
    // No head is asked for, since nothing is filled in later; no chunks and no closing zero follow
    // a directory.
    return writeRecordHead(sfx::kRecordDir, name, fileTime, attributes, nullptr, log);
}

bool SimpleArchive::writeEndRecord() {
    if (!canWrite()) return false;
    // Its check word too: a file record whose type byte reads 0 is not
    // taken for the end.
    std::string h;
    sfx::putU32(h, sfx::kRecordMagic);
    h.push_back(char(sfx::kRecordEnd));
    // Skips the 4 magic bytes and covers the type byte alone, as this record has no name, time or
    // attributes: 4 + 1 + 4 = 9 bytes in all.
    sfx::putU32(h, sfx::crc32Update(0, reinterpret_cast<const uint8_t*>(h.data() + 4), 1));
    return put(h.data(), uint32_t(h.size()));
}

} // namespace tessaro
