#pragma once

// Writes the self-extractor payload that follows the stub image: marker,
// header, name/value pairs, password check, then a record for each file and
// directory whose data is gzipped in chunks (maybe encrypted).

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessaro {

class SourceWatch;

class DataSource;
class LogBase;
class Output;
class ProgressMonitor;
class Rijndael;

class SimpleArchive {
public:
    SimpleArchive();
    virtual ~SimpleArchive();

    void setOutput(Output* out) { m_out = out; }
    // bits 0 means 128; the header fixes the bits actually used.
    void setEncryption(bool on, int keyBits, const char* passwordUtf8);
    bool canWrite() const { return m_out != nullptr; }

    [[nodiscard]] bool writeMarker();
    [[nodiscard]] bool writeHeader();
    [[nodiscard]] bool addNameValue(const char* name, const StringBuffer& value);
    [[nodiscard]] bool endNameValuePairs();
    [[nodiscard]] bool writePasswordCheck();

    // Names are paths inside the payload with "/" separators; absolute names
    // and names with ".." are refused. A file from disk must still be the
    // kind it was when it was added (a folder, or a regular file: never a
    // FIFO, socket or device, which are not opened).
    // The file's bytes come through the watch, which holds it open as it
    // was listed (null: the path is opened as the caller's own name).
    [[nodiscard]] bool appendFile(const char* pathUtf8, const char* name, ProgressMonitor* pm,
                                  LogBase& log, SourceWatch* opened = nullptr);
    [[nodiscard]] bool appendSource(const char* name, DataSource& src, uint64_t fileTime,
                                    uint32_t attributes, ProgressMonitor* pm, LogBase& log);
    [[nodiscard]] bool appendMemory(const char* name, const unsigned char* data, uint64_t length,
                                    uint64_t fileTime, uint32_t attributes, ProgressMonitor* pm,
                                    LogBase& log);
    [[nodiscard]] bool appendData(const char* name, const unsigned char* data, uint64_t length,
                                  LogBase& log);
    [[nodiscard]] bool appendDir(const char* name, LogBase& log);
    [[nodiscard]] bool writeDirRecord(const char* name, uint64_t fileTime, uint32_t attributes,
                                      LogBase& log);
    [[nodiscard]] bool writeEndRecord();

    int keyBits() const { return m_keyBits; }
    // The key the password and key bits give (for the tests).
    static void deriveKey(const DataBuffer& password, int keyBits, DataBuffer& key);
    // Whether a name's data starts out as worth compressing.
    static bool compressibleName(const char* name);

private:
    // A file's record head as written before its data, and where in the
    // output it stands: its size, CRC-32 and check word are filled in once
    // the data are out.
    struct FileHead {
        std::string bytes; // from the type byte to the end of the size and CRC
        int64_t at = 0;    // output position of the type byte
    };

    [[nodiscard]] bool put(const void* data, uint32_t n);
    [[nodiscard]] bool putU32(uint32_t v);
    // Writes a record head: a directory's whole, a file's with its size and
    // CRC left to finishFileHead (head gets what that needs).
    [[nodiscard]] bool writeRecordHead(uint8_t type, const char* name, uint64_t fileTime,
                                       uint32_t attributes, FileHead* head, LogBase& log);
    [[nodiscard]] bool finishFileHead(FileHead& head, uint64_t size, uint32_t crc, LogBase& log);
    [[nodiscard]] bool encrypt(const DataBuffer& in, DataBuffer& out, LogBase& log);
    // A file record: its head, then chunks from a reader function until it
    // gives 0 bytes, the u32 0, and the head completed.
    template <class ReadFn>
    [[nodiscard]] bool writeFileRecord(const char* name, uint64_t fileTime, uint32_t attributes,
                                       bool compressible, ReadFn read, ProgressMonitor* pm,
                                       LogBase& log);

    Output* m_out = nullptr;
    bool m_encrypted = false;
    int m_keyBits = 128;
    DataBuffer m_password;
    std::unique_ptr<Rijndael> m_cipher;
    DataBuffer m_readBuffer;
};

} // namespace tessaro
