#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct RARHeaderDataEx;

namespace tessaro {

// What the UnRAR library tells about one file header (the first part's
// header for a file that spans volumes).
struct UnrarFileInfo {
    uint32_t flags = 0; // kUnrarSplitBefore ... below
    uint64_t packSize = 0;
    uint64_t unpSize = 0;
    uint32_t hostOs = 0;
    uint32_t fileCrc = 0;
    uint32_t dosTime = 0;
    uint32_t attributes = 0;
};

constexpr uint32_t kUnrarSplitBefore = 0x01;
constexpr uint32_t kUnrarSplitAfter = 0x02;
constexpr uint32_t kUnrarEncrypted = 0x04;
constexpr uint32_t kUnrarDirectory = 0x20;

// Results of the library's calls that callers tell apart.
constexpr int kUnrarOk = 0;
constexpr int kUnrarEndOfArchive = 10;

// What the library asks of its caller while it reads.
class UnrarEvents {
public:
    virtual ~UnrarEvents() = default;
    // Decoded bytes of the file being tested; false stops its decoding.
    [[nodiscard]] virtual bool onData(const uint8_t* data, size_t n) = 0;
    // The next volume was opened (found) or is missing (not found, and the
    // library stops there).
    virtual void onVolume(bool found) = 0;
    // A password is wanted; it is always refused.
    virtual void onPasswordWanted() = 0;
};

// One archive opened through the UnRAR library in its extraction mode, volume
// after volume. The library never writes a file here: entries are either
// skipped or tested, and a test hands the decoded bytes to UnrarEvents::onData
// with the library checking the CRC at the end.
class UnrarArchive {
public:
    explicit UnrarArchive(UnrarEvents& events);
    ~UnrarArchive();
    UnrarArchive(const UnrarArchive&) = delete;
    UnrarArchive& operator=(const UnrarArchive&) = delete;

    // Opens the archive by its native path; kUnrarOk or the library's code.
    int open(const std::string& nativePath);
    // The next file header: kUnrarOk, kUnrarEndOfArchive or an error code.
    int readHeader(UnrarFileInfo& out);
    // Moves past the current file (a solid archive still decodes it).
    int skip();
    // Decodes the current file into UnrarEvents::onData.
    int test();

    // A short text for a library code, for logs.
    static const char* codeText(int code);

private:
    void* m_handle = nullptr;
    UnrarEvents& m_events;
    std::unique_ptr<RARHeaderDataEx> m_header;
};

} // namespace tessaro
