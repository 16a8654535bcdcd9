#pragma once

#include <cstdint>

namespace tessaro {

class DataSource;
class LogBase;
class Output;

// bzip2 over libbzip2: a compression started, continued and finished over
// successive sources into an output, and the decompression of a whole
// source into an output. The three work blocks (the compression stream, an
// input and an output block) are malloc'd on first use; the input and output
// blocks stay until the object goes away.
class DataBuffer;

class TessaroBzip2 {
public:
    static constexpr int kBlockCount = 3;
    // Reads, steps and writes work in pieces of this size.
    static constexpr uint32_t kChunkSize = 20000;
    static constexpr uint32_t kBlockBytes = 20032;
    // Compression parameters: 300,000-byte blocks, the library's default
    // effort on repetitive input.
    static constexpr int kBlockSize100k = 3;
    static constexpr int kWorkFactor = 30;

    TessaroBzip2() = default;
    ~TessaroBzip2();

    TessaroBzip2(const TessaroBzip2&) = delete;
    TessaroBzip2& operator=(const TessaroBzip2&) = delete;

    // Takes a malloc'd block into the slot (0 to 2), freeing what was there.
    // An index out of range frees the block at once and returns false.
    [[nodiscard]] bool adoptBlock(int index, void* mallocBlock);
    void* block(int index) const;

    // Starts a new stream (dropping an unfinished one) and compresses the
    // whole source into the output. An empty source makes no progress and
    // fails.
    [[nodiscard]] bool beginCompressStream(DataSource& source, Output& output, LogBase& log);
    // Compresses the whole source into the running stream; a source already
    // at its end succeeds at once.
    [[nodiscard]] bool moreCompressStream(DataSource& source, Output& output, LogBase& log);
    // Ends the stream, writing what the library still holds.
    [[nodiscard]] bool endCompressStream(Output& output, LogBase& log);
    bool hasCompressStream() const { return m_blocks[0] != nullptr; }

    // Decodes the source into the output: every bzip2 stream in a row, as
    // the bzip2 tool does (bytes after the last stream that do not begin
    // another one are ignored). An empty source gives nothing and succeeds;
    // a stream cut before its end mark fails.
    [[nodiscard]] bool decompressStream(DataSource& source, Output& output, LogBase& log);

    // The container the HTTP cache stores texts in: the magic 0xB394A7E1
    // and the input length (both 32-bit little-endian), then the input as
    // one bzip2 stream with 300,000-byte blocks. An empty input gives the
    // eight header bytes only.
    [[nodiscard]] static bool compressToContainer(const DataBuffer& input, DataBuffer& output);
    // The reverse: the eight-byte head (magic, original size) and the
    // bzip2 stream after it. An original size above maxSize, a bad magic
    // or a stream that does not give exactly that size fail.
    [[nodiscard]] static bool decompressFromContainer(const unsigned char* data, uint32_t length,
                                                      DataBuffer& output, uint32_t maxSize);

private:
    [[nodiscard]] bool compressLoop(DataSource& source, Output& output, bool removeOnFailure,
                                    LogBase& log);
    bool ensureWorkBlocks();
    // Ends the library's stream; with remove also frees the stream record.
    void endStream(bool remove);

    void* m_blocks[kBlockCount] = {nullptr, nullptr, nullptr};
    bool m_streamEnded = false;
};

} // namespace tessaro
