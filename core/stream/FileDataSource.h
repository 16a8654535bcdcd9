#pragma once

#include "core/stream/DataSource.h"
#include "core/text/StringBuffer.h"

namespace tessaro {

class TessaroHandle;

// A source over a file. The first read that reaches end of file drops the
// handle (deleting it if owned); from then on endOfStream() is true and reads
// return true with 0 bytes. A source made by openFileDataSource owns its
// handle and remembers the path, which lets it seek backwards by reopening.
class FileDataSource : public DataSource {
public:
    FileDataSource() = default;
    ~FileDataSource() override;

    // Reads from an open handle the caller keeps (not owned).
    void attachHandle(TessaroHandle* handle);
    // Takes an open handle over (owned) and remembers the path.
    void adoptHandle(TessaroHandle* handle, const char* pathUtf8);

    [[nodiscard]] bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                                 LogBase& log) override;
    bool peekChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase& log) override;
    bool endOfStream() override { return m_handle == nullptr; }
    [[nodiscard]] bool seekAbsolute(int64_t position, LogBase& log) override;
    bool seekRelative(int64_t delta, LogBase& log) override;
    // -1 when the handle is gone (a read that hits the end drops it).
    int64_t getPosition() override;
    void rewind() override;
    [[nodiscard]] bool scanForSignature(uint32_t value, uint64_t& skipped, LogBase& log) override;
    bool skipBytes(int64_t count, LogBase& log) override { return seekRelative(count, log); }
    // The size of the file, -1 without a handle.
    int64_t fileSize();

private:
    void releaseHandle();

    bool m_ownsHandle = false;
    TessaroHandle* m_handle = nullptr;
    StringBuffer m_fileName;
};

// Opens the file for reading; null on failure (the opener logs why). The
// caller deletes the source.
[[nodiscard]] FileDataSource* openFileDataSource(const char* pathUtf8, LogBase& log);

} // namespace tessaro
