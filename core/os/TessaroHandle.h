#pragma once

#include "platform/files.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace tessaro {

class FileTime64;
class LogBase;
class XString;

// An owned open file, held either as a file handle or as a C stream. Closing,
// destroying and being taken over close whichever is held. Not shared between
// threads, not copied. Every operation takes an optional log (null for none).
class TessaroHandle {
public:
    TessaroHandle() = default;
    virtual ~TessaroHandle();

    TessaroHandle(const TessaroHandle&) = delete;
    TessaroHandle& operator=(const TessaroHandle&) = delete;

    bool isOpen() const { return m_handle != platform::kInvalidFileHandle || m_stream != nullptr; }
    void close();
    // close() for a writer that must know the data reached the file: false
    // when the system reports a failure on closing.
    [[nodiscard]] bool closeChecked();

    // Closes what this holds and takes the other's file; the other is left
    // empty.
    void takeOver(TessaroHandle& other);
    // Closes what this holds and owns the given handle or stream.
    void adoptHandle(platform::FileHandle h);
    void adoptStream(std::FILE* f);
    platform::FileHandle handle() const { return m_handle; }
    std::FILE* stream() const { return m_stream; }

    // Reads up to n bytes. With a handle, a read of 0 bytes sets eof; with a
    // stream, a short read without a stream error does. False for a null
    // buffer, n = 0, nothing open, or a read error.
    [[nodiscard]] bool read(void* buf, uint32_t n, uint32_t& numRead, bool& eof, LogBase* log);
    // Writes n bytes in pieces of at most 10,000,000; *written (optional)
    // gets the number of bytes written.
    [[nodiscard]] bool write(const void* data, uint64_t n, uint64_t* written, LogBase* log);

    [[nodiscard]] bool seekAbsolute(int64_t position, LogBase* log);
    bool seekRelative(int64_t delta, LogBase* log);
    [[nodiscard]] bool seekToEnd(LogBase* log);
    // The current position, -1 on failure.
    int64_t getPosition(LogBase* log);
    // Cuts (or extends) the file at the current position; a handle only.
    [[nodiscard]] bool setEndOfFile(LogBase* log);
    // The size as an unsigned 32-bit value; 0xFFFFFFFF on failure and for
    // files of 4 GiB - 1 and more, whose size it cannot hold.
    uint32_t getFileSize32(LogBase* log);
    // The size, -1 on failure.
    int64_t getFileSize64(LogBase* log);
    // Creation, last-access and last-write times (UTC). A handle only: false
    // for a stream or nothing open.
    bool getFileTimes(FileTime64& creation, FileTime64& lastAccess, FileTime64& lastWrite,
                      LogBase* log);

    // The position as 32 bits (its low word for a handle); -1 on failure.
    int32_t getPosition32(LogBase* log);
    // The last-write time (UTC); a handle only.
    bool getLastWriteTime(FileTime64& out, LogBase* log);
    // Sets the access and last-write times (the creation time cannot be set
    // on this system); nothing without a handle.
    void setFileTimeAll(const FileTime64& t);
    // The three times of the open file; false without a handle or when the
    // system refuses (the creation time cannot be set on this system).
    [[nodiscard]] bool setFileTimes(const FileTime64& creation, const FileTime64& lastAccess,
                                    const FileTime64& lastWrite);
    // close() with a log context telling what was held.
    void closeLogged(LogBase* log);
    // Opens (or creates) the file for reading and writing, shared, positioned
    // at its end, in place of what this held.
    [[nodiscard]] bool openForAppend(const XString& path, int32_t* errorClass, LogBase* log);
    // Closes what this holds and keeps the stream.
    void setStream(std::FILE* f) { adoptStream(f); }

    // The handle is a pipe or a device: writes into it fail, not the
    // process, when its reader leaves, and (with giveUp) once *giveUp turns
    // true while they wait for the reader. Until close.
    void writeAsNode(const std::atomic<bool>* giveUp) {
        m_node = true;
        m_nodeGiveUp = giveUp;
    }

    // The largest piece one write call hands to the system.
    static constexpr uint64_t kMaxWritePiece = 10000000;

private:
    [[nodiscard]] bool seek(int64_t distance, uint32_t method, const char* handleError,
                            const char* streamError, LogBase* log);

    platform::FileHandle m_handle = platform::kInvalidFileHandle;
    std::FILE* m_stream = nullptr;
    bool m_node = false;
    const std::atomic<bool>* m_nodeGiveUp = nullptr;
};

// closeLogged when a log is given, else close.
void closeHandle(TessaroHandle& h, LogBase* log);

} // namespace tessaro
