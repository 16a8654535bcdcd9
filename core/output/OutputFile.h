#pragma once

#include "core/output/Output.h"
#include "core/text/StringBuffer.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class FileTime64;
class TessaroHandle;
class XString;

// An output into a file it creates. The output's own progress monitor (when
// set) hears of every write and may stop it.
class OutputFile : public Output {
public:
    OutputFile();
    ~OutputFile() override;

    // Closes the current file and opens the one at path (created when
    // missing, 0666 less the umask) for reading and writing, emptied. It is
    // written where it is: a link leads to the file it names, a file keeps
    // its permissions and owner, and a device or a FIFO (one with a reader:
    // without one the open fails at once) takes the bytes in place.
    [[nodiscard]] bool createFile(const XString& path, LogBase& log);
    bool createFileUtf8(const char* pathUtf8, LogBase& log);
    // A new output on a newly created file; null when it cannot be created.
    [[nodiscard]] static std::unique_ptr<OutputFile> openNew(const XString& path, LogBase& log);
    // Creates a new temporary file exclusively, readable and writable by its
    // owner only (createTempFileIn), and writes to it; its path goes to
    // pathOut. An empty directory means the system's temporary directory.
    [[nodiscard]] bool createTempFile(const char* prefix, const char* dirUtf8, XString& pathOut,
                                      LogBase& log, bool ownerOnly = true);
    // Opens the file (created when missing) positioned at its end.
    [[nodiscard]] bool openForAppend(const XString& path, LogBase& log);

    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override;
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override;
    [[nodiscard]] bool seekToEnd(LogBase& log) override;
    bool seekAbsolute(int64_t position, LogBase& log) override;
    int64_t getPosition() override { return static_cast<int64_t>(m_position); }
    bool writeFailed() override { return m_failed; }
    void getWriteError(StringBuffer& out) override { out.append(m_writeError.getString()); }
    // Truncates the file by creating it again.
    [[nodiscard]] bool reset(LogBase& log) override;
    void describe(StringBuffer& out) override;

    // Times of the open file (UTC); false when no file is open. The creation
    // time cannot be set on this system and is left as it is.
    [[nodiscard]] bool setLastModTime(const FileTime64& t, LogBase& log);
    bool setFileTimes(const FileTime64& creation, const FileTime64& lastAccess,
                      const FileTime64& lastWrite, LogBase& log);

    // The bytes written so far (high-water mark).
    uint64_t sizeWritten() const { return m_size; }
    void close();
    // The file ends at the current position.
    [[nodiscard]] bool truncateHere(LogBase& log);

private:
    std::unique_ptr<TessaroHandle> m_handle;
    StringBuffer m_fileName;
    uint64_t m_position = 0;
    uint64_t m_size = 0;
    bool m_failed = false;
    StringBuffer m_writeError;
};

} // namespace tessaro
