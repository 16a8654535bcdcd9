/*
 * Encrypts or decrypts a whole file with a block cipher keyed from a password. The public methods
 * go through runByType, which derives the key, sets up the cipher object and hands it to runFile;
 * that one reads the input piece by piece, runs each piece through the cipher and writes the
 * result. The path-taking methods write to a staged file and commit it only after runByType has
 * succeeded, while the Output-taking ones write straight into what the caller opened. The chaining
 * values passed from piece to piece are local to runFile, so pieces must be processed in file
 * order.
 */
#include "cryptfacade/ZipFileCrypt.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/PathPolicy.h"
#include "core/os/TessaroHandle.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "crypto/cipher/Blowfish.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/cipher/TwoFish.h"

#include <memory>

namespace tessaro {

namespace {

// Reads exactly n bytes (the input's size is known, so a short read is an
// error, not the end).
bool readPiece(TessaroHandle& in, DataBuffer& buf, uint32_t n, LogBase& log) {
    buf.clear();
    if (n == 0) return true;
    if (!buf.ensureBuffer(n)) {
        log.LogError("Out of memory for the input piece.");
        return false;
    }
    // One read may deliver less than asked for, so the loop carries on at offset got: of 800000
    // bytes wanted, a read of 500000 leaves 300000 for the next. A read of zero bytes counts as a
    // failure, which also keeps the loop from spinning on a file that shrank after its size was
    // taken.
    uint32_t got = 0;
    while (got < n) {
        uint32_t numRead = 0;
        bool eof = false;
        if (!in.read(buf.getData() + got, n - got, numRead, eof, &log) || numRead == 0) {
            log.LogError("Failed to read the input file.");
            return false;
        }
        got += numRead;
    }
    // The reads went through the raw pointer, so the size is recorded by hand, and only once all n
    // bytes are in.
    buf.setDataSize(n);
    return true;
}

// Takes the cipher's result as it comes: null means the cipher operation failed and ends the run,
// while an empty piece is a success with nothing to write.
bool writePiece(Output& out, const DataBuffer* piece, LogBase& log) {
    if (!piece) {
        log.LogError("Cipher operation failed.");
        return false;
    }
    if (piece->getSize() == 0) return true;
    if (out.write(piece->getData(), piece->getSize(), 1, nullptr, log) != 1) {
        log.LogError("Failed to write the output file.");
        return false;
    }
    return true;
}

// Runs one cipher object over the file. Files up to one piece go through the
// whole-buffer operation, larger ones through the chunk operations, whose
// output is the same bytes.
template <class Cipher>
bool runFile(Cipher& cipher, bool encrypt, const XString& inPath, Output& out,
             ProgressMonitor* monitor, LogBase& log) {
    std::unique_ptr<TessaroHandle> in(openFileForReadX(inPath, nullptr, &log));
    if (!in) {
        log.LogError("Failed to open the input file.");
        log.LogData("path", inPath.getUtf8());
        return false;
    }
    const int64_t total = in->getFileSize64(&log);
    if (total < 0) {
        log.LogError("Failed to get the size of the input file.");
        return false;
    }
    const uint32_t piece = ZipFileCrypt::kPieceSize;
    DataBuffer buf;
    // A file of exactly kPieceSize bytes still goes this way, so the chunk loop below has at least
    // two pieces to work on. An empty file comes here too, and the cipher is then called with an
    // empty buffer.
    if (total <= piece) {
        if (!readPiece(*in, buf, static_cast<uint32_t>(total), log)) return false;
        std::unique_ptr<DataBuffer> res =
            encrypt ? cipher.encryptBuffer(buf, log) : cipher.decryptBuffer(buf, log);
        if (!writePiece(out, res.get(), log)) return false;
        if (monitor) {
            bool aborted = false;
            monitor->consumeBytes64(total, aborted);
        }
        return true;
    }

    // Chaining state between chunk calls, declared outside the loop because each call needs what
    // the one before it left. Decryption keeps it in 16 bytes, the size of one AES or Twofish
    // block.
    DataBuffer encChain;
    uint8_t decChain[16] = {};
    int64_t remaining = total;
    bool first = true;
    while (remaining > 0) {
        const uint32_t n = remaining > piece ? piece : static_cast<uint32_t>(remaining);
        if (!readPiece(*in, buf, n, log)) return false;
        remaining -= n;
        const bool last = remaining == 0;
        std::unique_ptr<DataBuffer> res;
        if (encrypt) {
            // A file of 2000000 bytes gives pieces of 800000, 800000 and 400000, sent to the
            // first, next and last operation. Testing first before last relies on total exceeding
            // one piece: the first piece is then never the last as well. 800000 is a multiple of
            // both 16 and 8, so the pieces before the last one end on a cipher block boundary.
            res = first  ? cipher.encryptFirstChunk(buf, encChain, log)
                  : last ? cipher.encryptLastChunk(buf, encChain, log)
                         : cipher.encryptNextChunk(buf, encChain, log);
        } else {
            res = first  ? cipher.decryptFirstChunk(buf, decChain, log)
                  : last ? cipher.decryptLastChunk(buf, decChain, log)
                         : cipher.decryptNextChunk(buf, decChain, log);
        }
        first = false;
        if (!writePiece(out, res.get(), log)) return false;
        if (monitor) {
            bool aborted = false;
            monitor->consumeBytes64(n, aborted);
            // A stop requested with the final piece still returns false, so a staged output is not
            // committed even though its last bytes were written.
            if (aborted) {
                log.LogError("Aborted by application.");
                return false;
            }
        }
    }
    return true;
}

// The type numbers here are not the crypt algorithm ids of AlgorithmIds.h: 2 is Twofish here but
// AES there, and that list's Twofish id, 4, would select AES here.
bool runByType(int32_t cipherType, int32_t keyLength, const char* password, bool encrypt,
               const XString& inPath, Output& outPath, ProgressMonitor* monitor, LogBase& log) {
    LogContextExitor ctx(log,
                         encrypt ? "encryptFileBySymmetricType" : "decryptFileBySymmetricType");
    DataBuffer key;
    Rijndael::passwordToKey(password ? password : "", key);
    bool ok = false;
    if (cipherType == 2) {
        TwoFish c;
        c.setKeyLength(keyLength);
        c.setKey(key);
        // The derived key is wiped before the file run starts, so this buffer does not hold it
        // during a long run or on a failure path.
        key.secureClear();
        ok = runFile(c, encrypt, inPath, outPath, monitor, log);
    } else if (cipherType == 3) {
        Blowfish c;
        c.setKeyLength(keyLength);
        c.setKey(key);
        key.secureClear();
        ok = runFile(c, encrypt, inPath, outPath, monitor, log);
    } else {
        Rijndael c;
        c.setKeyLength(keyLength);
        c.setKey(key);
        key.secureClear();
        ok = runFile(c, encrypt, inPath, outPath, monitor, log);
    }
    return ok;
}

} // namespace

// The output is staged beside the file it replaces and takes its place only
// when whole: a wrong password or a failed read keeps the old file. A link
// at the path leads to the file it names; a device or a FIFO is written in
// place.
static bool createOutput(StagedFile& out, const XString& outPath, LogBase& log) {
    if (out.beginAtPath(outPath, &log)) return true;
    log.LogError("Failed to create the output file.");
    log.LogData("path", outPath.getUtf8());
    return false;
}

bool ZipFileCrypt::encryptFileBySymmetricType(int32_t cipherType, int32_t keyLength,
                                              const char* password, const XString& inPath,
                                              const XString& outPath, ProgressMonitor* monitor,
                                              LogBase& log) {
    StagedFile out;
    // The && chain fixes the order and stops at the first failure, so commit is reached only after
    // a complete run. The input handle belongs to runFile and is already gone by then.
    return createOutput(out, outPath, log) &&
           runByType(cipherType, keyLength, password, true, inPath, out.output(), monitor, log) &&
           out.commit(&log);
}

bool ZipFileCrypt::decryptFileBySymmetricType(int32_t cipherType, int32_t keyLength,
                                              const char* password, const XString& inPath,
                                              const XString& outPath, ProgressMonitor* monitor,
                                              LogBase& log) {
    StagedFile out;
    return createOutput(out, outPath, log) &&
           runByType(cipherType, keyLength, password, false, inPath, out.output(), monitor, log) &&
           out.commit(&log);
}

// Nothing is staged here: if the third piece fails, the results of the first two have already gone
// to out. The caller has to discard the output when this returns false.
bool ZipFileCrypt::encryptFileToOutput(int32_t cipherType, int32_t keyLength, const char* password,
                                       const XString& inPath, Output& out, ProgressMonitor* monitor,
                                       LogBase& log) {
    return runByType(cipherType, keyLength, password, true, inPath, out, monitor, log);
}

bool ZipFileCrypt::decryptFileToOutput(int32_t cipherType, int32_t keyLength, const char* password,
                                       const XString& inPath, Output& out, ProgressMonitor* monitor,
                                       LogBase& log) {
    return runByType(cipherType, keyLength, password, false, inPath, out, monitor, log);
}

} // namespace tessaro
