// Chunked encryption and decryption in the crypt facade: the routing of the
// first-chunk and last-chunk flags, the first/next/last engines over a held
// cipher object, and the streaming of a data source to an output.

#include "core/log/LogBase.h"
#include "core/output/Output.h"
#include "core/stream/DataSource.h"
#include "cryptfacade/ClsCrypt.h"
#include "crypto/cipher/Blowfish.h"
#include "crypto/cipher/Blowfish2.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/cipher/TessaroDes.h"
#include "crypto/cipher/TessaroRc2.h"
#include "crypto/cipher/TwoFish.h"
#include "crypto/modes/CipherBuffers.h"
#include "crypto/modes/TessaroArc4.h"

#include <new>

namespace tessaro {

namespace {

constexpr uint32_t kChunkAesBlock = 16;

std::unique_ptr<DataBuffer> copyChunk(const DataBuffer& in) {
    auto out = std::make_unique<DataBuffer>();
    if (!out->append(in.getData(), in.getSize())) return nullptr;
    return out;
}

// Decides which ids may go to withBlockCipher(). The engines handle ARC4 and "none" apart, and
// refuse every other id through logNoChunks().
bool isBlockCipher(int32_t id) {
    return id == ClsCrypt::kAlgAes || id == ClsCrypt::kAlgBlowfishOld ||
           id == ClsCrypt::kAlgTwofish || id == ClsCrypt::kAlgBlowfish || id == ClsCrypt::kAlgDes ||
           id == ClsCrypt::kAlgRc2;
}

// The AES object leaves its chain to the caller: the last ciphertext block.
void keepAesChain(const DataBuffer* out, DataBuffer& chain) {
    if (!out) return;
    // With 48 bytes of output, bytes 32 to 47 become the chain for the next chunk. Output shorter
    // than one block holds no such bytes, so the old chain is dropped rather than reused.
    if (out->getSize() >= kChunkAesBlock)
        cipher::storeChain<kChunkAesBlock>(chain, out->getData() + out->getSize() - kChunkAesBlock);
    else
        chain.clear();
}

// The carry followed by the input, in a new buffer.
bool joinCarry(const DataBuffer& carry, const DataBuffer& in, DataBuffer& data) {
    return data.append(carry.getData(), carry.getSize()) && data.append(in.getData(), in.getSize());
}

// An empty result counts as written, since a chunk may produce no output. A short write is a
// failure, because later chunks would follow a gap.
bool writeAll(Output& output, const DataBuffer& data, ProgressMonitor* monitor, LogBase& log) {
    if (data.getSize() == 0) return true;
    if (output.writeBytesPM(data.getData(), 1, data.getSize(), monitor, log) != data.getSize()) {
        log.LogError("Failed to write encrypted data to output.");
        return false;
    }
    return true;
}

} // namespace

void ClsCrypt::logNoChunks(int32_t id, bool encrypt, LogBase& log) {
    if (id == kAlgPbes1)
        log.LogError("PBES1 not supported with chunks.");
    else if (id == kAlgPbes2)
        log.LogError("PBES2 not supported with chunks.");
    else if (encrypt && id == kAlgPki)
        log.LogError("Cannot do public-key encryption in chunks.");
    else if (encrypt)
        log.LogError("Unrecognized encryption method");
    else
        log.LogError("Algorithm ID is unrecognized");
}

// Only logs: a mismatch does not stop the operation. A chunked sequence repeats the warnings on
// each call.
void ClsCrypt::warnAboutSettings(LogBase& log) {
    const int32_t id = m_algorithmId;
    const int32_t b = blockSize();
    if (m_cipherMode == kModeCbc && isBlockCipher(id) && int32_t(m_iv.getSize()) != b) {
        log.LogError("Warning: IV length is not equal to the algorithm's block size");
        log.LogDataLong("blockSize", b);
        log.LogDataLong("IV_len", int32_t(m_iv.getSize()));
    }
    // Both lengths are compared in bits, widened to 64 bits so that the multiplication by 8 cannot
    // overflow. A 16-byte key with m_keyLength 256 gives 128 < 256 and is reported.
    if ((isBlockCipher(id) || id == kAlgArc4) &&
        int64_t(m_secretKey.getSize()) * 8 < int64_t(m_keyLength)) {
        log.LogError("Warning: Secret key size not equal to specified key length");
        log.LogDataLong("keyLengthInBits", m_keyLength);
        log.LogDataLong("secretKeyLengthInBytes", int32_t(m_secretKey.getSize()));
    }
}

// ---- Engines -------------------------------------------------------------------

std::unique_ptr<DataBuffer> ClsCrypt::encryptFirst(CryptoPtr& holder, DataBuffer& chain,
                                                   const DataBuffer& in, LogBase& log) {
    const int32_t id = m_algorithmId;
    if (id == kAlgNone) {
        log.LogData("algorithm", "none");
        return copyChunk(in);
    }
    // An empty first chunk succeeds without configuring the holder, so a next-chunk call straight
    // after it would be refused as not started. route() avoids that by keeping m_chunkInProgress
    // false until a whole unit has been seen.
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    if (id == kAlgArc4) {
        if (!configure(holder, id, true, true, log)) return nullptr;
        return holder.getArc4()->encryptBuffer(in, log);
    }
    if (!isBlockCipher(id)) {
        logNoChunks(id, true, log);
        return nullptr;
    }
    if (!configure(holder, id, true, true, log)) return nullptr;
    auto out =
        holder.withBlockCipher(id, [&](auto* c) { return c->encryptFirstChunk(in, chain, log); });
    if (id == kAlgAes) keepAesChain(out.get(), chain);
    return out;
}

std::unique_ptr<DataBuffer> ClsCrypt::encryptNextOrLast(CryptoPtr& holder, DataBuffer& chain,
                                                        const DataBuffer& in, bool last,
                                                        LogBase& log) {
    const int32_t id = m_algorithmId;
    if (id == kAlgNone) return copyChunk(in);
    if (id != kAlgArc4 && !isBlockCipher(id)) {
        logNoChunks(id, true, log);
        return nullptr;
    }
    // An empty middle chunk has nothing to encrypt; an empty last chunk
    // still gives the padding block that ends the stream.
    if (!last && in.getSize() == 0) return std::make_unique<DataBuffer>();
    // The algorithm id can change between chunks. The held object would then belong to another
    // cipher, so the call is refused instead of going on with it.
    if (holder.configuredFor() != id) {
        log.LogError("The chunked sequence was not started with this algorithm.");
        return nullptr;
    }
    if (id == kAlgArc4) return holder.getArc4()->encryptBuffer(in, log);
    auto out = holder.withBlockCipher(id, [&](auto* c) {
        return last ? c->encryptLastChunk(in, chain, log) : c->encryptNextChunk(in, chain, log);
    });
    // A last chunk ends the sequence, so no chain is kept for it. Empty middle chunks have already
    // returned above, which matters here: their empty output would make keepAesChain() clear a
    // chain that is still needed.
    if (id == kAlgAes && !last) keepAesChain(out.get(), chain);
    return out;
}

std::unique_ptr<DataBuffer> ClsCrypt::decryptFirst(const DataBuffer& in, LogBase& log) {
    // Works on m_holder and m_decChain. m_holder also serves the encryption in route(), so one
    // object carries one chunked sequence at a time, in either direction.
    const int32_t id = m_algorithmId;
    if (id == kAlgNone) return copyChunk(in);
    if (id != kAlgArc4 && !isBlockCipher(id)) {
        logNoChunks(id, false, log);
        return nullptr;
    }
    if (in.getSize() == 0) return std::make_unique<DataBuffer>();
    if (!configure(m_holder, id, false, true, log)) return nullptr;
    // ARC4 XORs the data with its key stream, so the same call encrypts and decrypts. The position
    // in the stream lives in the held object, which is why chunks must arrive in order.
    if (id == kAlgArc4) return m_holder.getArc4()->encryptBuffer(in, log);
    return m_holder.withBlockCipher(
        id, [&](auto* c) { return c->decryptFirstChunk(in, m_decChain, log); });
}

std::unique_ptr<DataBuffer> ClsCrypt::decryptNextOrLast(const DataBuffer& in, bool last,
                                                        LogBase& log) {
    const int32_t id = m_algorithmId;
    if (id == kAlgNone) return copyChunk(in);
    if (id != kAlgArc4 && !isBlockCipher(id)) {
        logNoChunks(id, false, log);
        return nullptr;
    }
    if (m_holder.configuredFor() != id) {
        log.LogError("The chunked sequence was not started with this algorithm.");
        return nullptr;
    }
    if (id == kAlgArc4) return m_holder.getArc4()->encryptBuffer(in, log);
    reapply(m_holder, id, log);
    return m_holder.withBlockCipher(id, [&](auto* c) {
        return last ? c->decryptLastChunk(in, m_decChain, log)
                    : c->decryptNextChunk(in, m_decChain, log);
    });
}

// ---- Routing -------------------------------------------------------------------

std::unique_ptr<DataBuffer> ClsCrypt::wholeOp(bool encrypt, const DataBuffer& in,
                                              ProgressMonitor* monitor, LogBase& log,
                                              bool logResult) {
    if (encrypt) return encryptWithParams(in, monitor, log);
    auto out = decryptWithParams(in, log);
    if (logResult) {
        if (!out)
            log.LogError("Failed to decrypt.");
        else
            log.LogDataLong("outputSize", int32_t(out->getSize()));
    }
    return out;
}

std::unique_ptr<DataBuffer> ClsCrypt::route(bool encrypt, const DataBuffer& in,
                                            ProgressMonitor* monitor, LogBase& log) {
    // Null means failure, while an empty buffer is a success whose input may have been held back.
    // m_chunkInProgress turns true only when a whole unit goes to an engine, not on the first call
    // as such, so a sequence can run for several calls with it still false.
    const bool first = m_firstChunk;
    const bool last = m_lastChunk;
    const bool inProgress = m_chunkInProgress;

    // With a unit of 16, a first chunk of 5 bytes and a last chunk of 6 end here: the 5 held bytes
    // and the 6 new ones run as one 11-byte operation, with no chain involved.
    if (!inProgress && !first && last) {
        // Last call, and no earlier call got as far as output: run the held
        // back bytes plus this input as a single buffer.
        DataBuffer data;
        if (!joinCarry(m_carry, in, data)) return nullptr;
        m_carry.secureClear();
        auto out = wholeOp(encrypt, data, monitor, log, false);
        data.secureClear();
        return out;
    }
    // Without a block size nothing is held back or chained, so each call that reaches this point
    // is a complete operation of its own.
    if (blockSize() == 0) return wholeOp(encrypt, in, monitor, log, true);
    if (first && last) return wholeOp(encrypt, in, monitor, log, true);

    const uint32_t unit = carryUnit();
    if (first) {
        // A new sequence: whatever an earlier one left is dropped.
        m_holder.release();
        m_carry.secureClear();
        m_chunkInProgress = false;
        // With a unit of 16 and 37 bytes of input, 5 go to the carry and 32 to the engine. With 5
        // bytes of input the engine gets an empty chunk and m_chunkInProgress stays false.
        const uint32_t rest = in.getSize() % unit;
        if (rest && !m_carry.append(in.getData() + in.getSize() - rest, rest)) return nullptr;
        DataBuffer data;
        data.borrowData(in.getData(), in.getSize() - rest);
        m_chunkInProgress = data.getSize() > 0;
        return encrypt ? encryptFirst(m_holder, m_encChain, data, log) : decryptFirst(data, log);
    }

    DataBuffer data;
    if (m_carry.getSize() == 0) {
        data.borrowData(in.getData(), in.getSize());
    } else {
        if (!joinCarry(m_carry, in, data)) return nullptr;
        // The held bytes are now part of data. The carry must be empty before the append further
        // down, or the new remainder would land behind bytes that were already used.
        m_carry.secureClear();
    }

    if (last) {
        // The last chunk takes everything held back. The sequence is over:
        // nothing of it may leak into the next one.
        auto out = encrypt ? encryptNextOrLast(m_holder, m_encChain, data, true, log)
                           : decryptNextOrLast(data, true, log);
        m_chunkInProgress = false;
        // Borrowed data is the caller's input and must not be wiped; only the joined copy belongs
        // to this call.
        if (!data.isBorrowed()) data.secureClear();
        return out;
    }

    // A middle chunk: whole units go now, the rest waits for the next call.
    const uint32_t rest = data.getSize() % unit;
    DataBuffer head;
    if (rest) {
        if (!m_carry.append(data.getData() + data.getSize() - rest, rest)) return nullptr;
    }
    head.borrowData(data.getData(), data.getSize() - rest);
    std::unique_ptr<DataBuffer> out;
    // With a unit of 16, chunks of 5, 6 and 7 bytes leave 5 and then 11 bytes in the carry. The
    // third call makes 18, so the chain starts here with 16 bytes and 2 are held back.
    if (!inProgress) {
        // Earlier calls produced nothing: this is where the chain starts.
        m_holder.release();
        m_chunkInProgress = head.getSize() > 0;
        out = encrypt ? encryptFirst(m_holder, m_encChain, head, log) : decryptFirst(head, log);
    } else {
        out = encrypt ? encryptNextOrLast(m_holder, m_encChain, head, false, log)
                      : decryptNextOrLast(head, false, log);
    }
    if (!data.isBorrowed()) data.secureClear();
    return out;
}

// ---- Entry points ----------------------------------------------------------------

std::unique_ptr<DataBuffer> ClsCrypt::encryptData(const DataBuffer& in, ProgressMonitor* monitor,
                                                  LogBase& log, bool logParams) {
    if (logParams) logEncryptionParams(in, log);
    warnAboutSettings(log);
    return route(true, in, monitor, log);
}

std::unique_ptr<DataBuffer> ClsCrypt::decryptData(const DataBuffer& in, LogBase& log) {
    warnAboutSettings(log);
    return route(false, in, nullptr, log);
}

bool ClsCrypt::encryptBytes(const DataBuffer& in, DataBuffer& out, ProgressMonitor* monitor,
                            LogBase& log, bool logParams) {
    // `out` is touched only once there is a result, so a failed operation leaves the caller's old
    // content in place.
    auto r = encryptData(in, monitor, log, logParams);
    if (!r) {
        log.LogError("Failed to encrypt data");
        return false;
    }
    out.secureClear();
    return out.takeFrom(*r);
}

bool ClsCrypt::decryptBytes(const DataBuffer& in, DataBuffer& out, LogBase& log) {
    auto r = decryptData(in, log);
    if (!r) {
        log.LogError("Failed to decrypt data");
        return false;
    }
    out.secureClear();
    return out.takeFrom(*r);
}

bool ClsCrypt::Decrypt(const DataBuffer& in, DataBuffer& out) {
    // The lock covers the whole call, since the carry, the held cipher and the chain are members
    // that two calls at the same time would mix up.
    CritSecExitor lock(*this);
    LogContextExitor ctx(log(), "Decrypt");
    auto r = decryptData(in, log());
    if (!r) {
        log().LogError("Failed to decrypt data");
        return false;
    }
    out.secureClear();
    out.takeFrom(*r);
    log().LogDataLong("originalDataSize", int32_t(in.getSize()));
    log().LogDataLong("decryptedDataSize", int32_t(out.getSize()));
    return true;
}

bool ClsCrypt::encryptSourceToOutput(DataSource& source, Output& output, ProgressMonitor* monitor,
                                     LogBase& log) {
    LogContextExitor ctx(log, "encryptSourceToOutput");
    // The multi-piece path keeps its cipher object and chain in locals, apart from the m_holder
    // and m_encChain that route() uses for a caller's own sequence.
    CryptoPtr holder(m_algorithmId);
    DataBuffer chain;
    if (source.endOfStream()) return true;

    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kSourcePiece + 64]);
    if (!buf) {
        log.LogError("Out of memory for the read buffer.");
        return false;
    }
    const uint32_t unit = blockSize() > 0 ? carryUnit() : 1;

    // Each piece is encrypted one read later, once it is known not to be the
    // last: a file source sees its end only on a read that returns nothing,
    // and the last piece must go through the last-chunk engine so that the
    // stream ends with its padding exactly as a whole-buffer encryption does.
    // A source that ends within its first piece is one whole buffer.
    DataBuffer pending;
    bool started = false;
    bool ok = false;
    for (;;) {
        uint32_t n = 0;
        if (!source.readChunk(buf.get(), kSourcePiece, &n, log)) {
            log.LogError("Failed to read next chunk from data source");
            break;
        }
        const bool end = n == 0 || source.endOfStream();
        // With a unit of 16 and reads of 40, 40 and 0 bytes, the second read sends 32 of the first
        // 40 bytes to encryptFirst() and keeps 8. Adding the new 40 gives 48, which the empty read
        // then sends through the last-chunk engine.
        if (!end && pending.getSize() >= unit) {
            const uint32_t rest = pending.getSize() % unit;
            DataBuffer head;
            head.borrowData(pending.getData(), pending.getSize() - rest);
            auto out = started ? encryptNextOrLast(holder, chain, head, false, log)
                               : encryptFirst(holder, chain, head, log);
            if (!out) {
                log.LogError("Failed to encrypt data source to output...");
                break;
            }
            started = true;
            if (!writeAll(output, *out, monitor, log)) break;
            // `head` borrows from `pending`, so the discard must follow the encryption. It must
            // also come before the new piece is appended, so that the remainder stays in front of
            // it.
            pending.discardFront(pending.getSize() - rest);
        }
        if (!pending.append(buf.get(), n)) {
            log.LogError("Out of memory for the data source's pieces.");
            break;
        }
        if (!end) continue;

        // Nothing was read at all: this is a success with no output, not even a padding block.
        if (!started && pending.getSize() == 0) {
            ok = true;
            break;
        }
        // Once a chain has been started, only the last-chunk engine can finish it. A source that
        // never started one takes the ordinary path, which also logs the warnings about IV and key
        // length.
        auto out = started ? encryptNextOrLast(holder, chain, pending, true, log)
                           : encryptData(pending, monitor, log, m_verbose);
        if (!out) {
            log.LogError("Failed to encrypt data source to output...");
            break;
        }
        ok = writeAll(output, *out, monitor, log);
        break;
    }
    // Each exit from the loop is a break, so the bytes read from the source are wiped on failure
    // as well.
    pending.secureClear();
    chain.secureClear();
    cipher::wipe(buf.get(), kSourcePiece + 64);
    return ok;
}

} // namespace tessaro
