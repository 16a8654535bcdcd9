#pragma once

// The stub's own platform layer on Windows: files, the payload source, MD5,
// text conversion and the log file.

#include "zip/sfxstub/SfxExtractor.h"
#include "zip/sfxstub/SfxReader.h"

#include <map>
#include <string>
#include <windows.h>

namespace tessaro::sfx {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);
std::string lastErrorText(DWORD code);

class WinFileSource : public SfxSource {
public:
    explicit WinFileSource(HANDLE h) : m_h(h) {}
    bool read(uint8_t* out, size_t n, size_t& got) override;

private:
    HANDLE m_h;
};

class WinCodec : public SfxCodec {
public:
    void md5(const uint8_t* data, size_t n, uint8_t out[16]) override;
};

class WinFs : public SfxFileSystem {
public:
    char separator() const override { return '\\'; }
    bool makeDirs(const std::string& path, std::vector<std::string>& created,
                  std::string& err) override;
    int createFile(const std::string& path, bool hidden, std::string& err) override;
    bool writeFile(int handle, const uint8_t* data, size_t n) override;
    bool closeFile(int handle, uint64_t fileTime, uint32_t attributes, bool keepAttributes,
                   bool keep, std::string& err) override;
    void setDirTime(const std::string& path, uint64_t fileTime) override;
    bool removeFile(const std::string& path) override;
    bool removeDir(const std::string& path) override;

private:
    struct OpenFile {
        HANDLE handle;
        std::wstring path; // the name it takes once whole
        std::wstring temp; // the name it is written under
    };
    std::map<int, OpenFile> m_open;
    int m_next = 0;
};

// The "-log" file: created anew, then every line is appended with the file
// opened and closed again, so that what was written survives a crash.
class LogFile {
public:
    void open(const std::string& path);
    bool active() const { return !m_path.empty(); }
    void write(const std::string& line);

private:
    std::wstring m_path;
};

} // namespace tessaro::sfx
