#pragma once

#include "core/pipeline/ZipCryptParams.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

class DataSource;
class SourceWatch;
class TessaroHandle;
class LogBase;
class Output;
class OutputFile;
class PipelineHelp;
class ProgressMonitor;

// Moves one zip entry's data from a source (a file, a caller's stream or a
// block in memory) to an output, changing its form on the way: it removes
// the source's encryption (WinZip AES, traditional, or the system's own),
// inflates or deflates, and encrypts again as the destination settings (the
// inherited ZipCryptParams: kind 0 none, 1-3 own scheme, 4 WinZip AES; the
// encrypt flag for traditional encryption) ask. Intermediate results go to
// memory when small and to temporary files ("tsZ.dat", "wz.dat") otherwise;
// those are created exclusively, owner-only, and every one of them is
// removed before the run returns, whatever the outcome.
class ZipPipeline : public ZipCryptParams {
public:
    // Sources smaller than this are deflated into memory.
    static constexpr int64_t kDeflateInMemoryLimit = 6000000;
    // WinZip AES data up to this size is decrypted into memory.
    static constexpr int64_t kAesInMemoryLimit = 8000000;

    ZipPipeline();
    ~ZipPipeline() override;

    void setLevel(int32_t level) { m_level = level; }
    void setProgress(ProgressMonitor* monitor) { m_progress = monitor; }
    void setTempDir(const char* dirUtf8) { m_tempDir.setFromUtf8(dirUtf8 ? dirUtf8 : ""); }
    // The file the watch holds open (borrowed; it outlives the run): read
    // through the watch's handle, never by its path again.
    void setSourceFile(const SourceWatch& opened);
    void setSourceMemory(const unsigned char* data, uint32_t length);
    void setSourceStream(DataSource* source) { m_sourceStream = source; }
    void setSourceEncrypted(bool b) { m_sourceEncrypted = b; }
    void setSourceEncryption(int32_t kind, int32_t keyLength);
    void setSourcePassword(const char* password);
    void setSourcePasswordProtected(bool b, uint32_t checkCrc, uint16_t checkTime, bool usesTime);
    void setSourceCompressed(bool b) { m_sourceCompressed = b; }
    void setDestCompressed(bool b) { m_destCompressed = b; }
    void setRealMethod(int32_t method) { m_realMethod = method; }
    void setOutput(Output* output) { m_output = output; }
    void setSourceFileEmpty() { m_sourceFileEmpty = true; }
    void setExpectedSizes(int64_t uncompressed, int64_t compressed);
    // Most bytes an intermediate inflation (into a temporary file) may give;
    // 0 for no limit. Keeps a hostile entry from filling the disk.
    void setInflateLimit(uint64_t limit) { m_inflateLimit = limit; }
    // The run fails, before anything is written, unless the source's bytes
    // decode (decrypted and inflated) to this size and, when crcKnown, CRC.
    void expectPlain(uint64_t size, uint32_t crc, bool crcKnown) {
        m_checkPlain = true;
        m_expectedPlainSize = size;
        m_expectedPlainCrc = crc;
        m_expectedCrcKnown = crcKnown;
    }

    uint64_t getBytesIn() const { return m_bytesIn; }
    uint64_t getBytesOut() const { return m_bytesOut; }
    // After an own-scheme source was decrypted: the CRC-32 of its encrypted
    // layer, which is what such entries record.
    uint32_t ownLayerCrc() const { return m_ownLayerCrc; }

    // True when the data reached the output; crc receives the CRC-32 the
    // destination needs (0 under WinZip AES; for the own scheme the CRC of
    // the encrypted layer). calledFrom only tags the log.
    [[nodiscard]] bool runZipPipeline(uint32_t& crc, LogBase& log, int32_t calledFrom,
                                      bool verbose);

private:
    struct Source; // an open view of the current source

    [[nodiscard]] bool openSource(Source& src, LogBase& log);
    // A handle of the source file from its start; null (logged) on failure.
    [[nodiscard]] TessaroHandle* openSourceHandle(LogBase& log);
    [[nodiscard]] bool detachOpenedSource(LogBase& log);
    [[nodiscard]] bool newTemp(const char* prefix, OutputFile& out, XString& path, LogBase& log);
    void useTempAsSource(const XString& path);
    void useMemoryAsSource(DataBuffer& block);
    void removeTemps();
    int64_t sourceSize();

    [[nodiscard]] bool decryptSource(LogBase& log);
    [[nodiscard]] bool decryptWzAes(LogBase& log);
    [[nodiscard]] bool decryptOwn(LogBase& log);
    [[nodiscard]] bool passwordDecode(LogBase& log);
    [[nodiscard]] bool inflateToTemp(int32_t step, LogBase& log);
    [[nodiscard]] bool checkPlain(LogBase& log);
    [[nodiscard]] bool compressToTemp(uint32_t& crc, LogBase& log);
    [[nodiscard]] bool encryptOwnInPlace(LogBase& log);
    [[nodiscard]] bool wzAesEncryptSource(LogBase& log);

    [[nodiscard]] bool u_to_c(uint32_t& crc, LogBase& log);
    [[nodiscard]] bool c_to_u(uint32_t& crc, LogBase& log);
    [[nodiscard]] bool u_to_u(uint32_t& crc, LogBase& log);
    [[nodiscard]] bool c_to_c(uint32_t& crc, LogBase& log);
    [[nodiscard]] bool compressToDest(uint32_t& crc, LogBase& log);
    [[nodiscard]] bool compressToDestPwd(uint32_t& crc, LogBase& log);
    [[nodiscard]] bool copyPwd(uint32_t& crc, LogBase& log);
    [[nodiscard]] bool encryptTraditional(bool deflate, uint32_t& crc, LogBase& log);
    [[nodiscard]] bool crcThenReopen(Source& src, Source& again, PipelineHelp& help, uint32_t& crc,
                                     const char* crcError, LogBase& log);
    [[nodiscard]] bool streamToDest(uint32_t& crc, LogBase& log);

    bool m_verbose = false;
    bool m_sourceIsFile = false;
    bool m_sourceFileEmpty = false;
    bool m_sourcePasswordProtected = false;
    int32_t m_sourceEncryption = 0;
    int32_t m_sourceKeyLength = 0;
    DataBuffer m_sourcePassword; // wiped when replaced and on destruction
    bool m_sourceCompressed = false;
    bool m_destCompressed = false;
    bool m_sourceEncrypted = false;
    XString m_sourcePath; // an own temporary file
    const SourceWatch* m_sourceOpened = nullptr;
    int32_t m_realMethod = -1;
    Output* m_output = nullptr;
    DataSource* m_sourceStream = nullptr;
    DataBuffer m_memory;
    bool m_sourceIsOwnedTemp = false;
    uint32_t m_checkCrc = 0;
    uint16_t m_checkTime = 0;
    bool m_checkUsesTime = false;
    int32_t m_level = 6;
    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;
    uint32_t m_decodedCrc = 0;
    ProgressMonitor* m_progress = nullptr;
    XString m_tempDir;
    int64_t m_expectedUncompressed = -1;
    int64_t m_expectedCompressed = -1;
    uint64_t m_inflateLimit = 0;
    uint32_t m_ownLayerCrc = 0;
    bool m_checkPlain = false;
    bool m_expectedCrcKnown = false;
    uint32_t m_expectedPlainCrc = 0;
    uint64_t m_expectedPlainSize = 0;
    std::vector<std::string> m_temps; // every temporary file this run made
};

} // namespace tessaro
