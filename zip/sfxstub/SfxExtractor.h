#pragma once

// Extraction of the records of a payload through a small file-system
// interface, with the undo list that cleanup walks back.

#include "zip/sfxstub/SfxReader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaro::sfx {

class SfxFileSystem {
public:
    virtual ~SfxFileSystem() = default;
    virtual char separator() const = 0;
    // Creates the directory and its missing parents; appends each directory
    // it created (outermost first) to created.
    virtual bool makeDirs(const std::string& path, std::vector<std::string>& created,
                          std::string& err) = 0;
    // Creates a new file beside path, under a name of its own; -1 on failure
    // with the reason in err.
    virtual int createFile(const std::string& path, bool hidden, std::string& err) = 0;
    virtual bool writeFile(int handle, const uint8_t* data, size_t n) = 0;
    // Closes the file. With keep it gets the UTC FILETIME and, unless
    // keepAttributes, the attributes, and replaces what stood at its path
    // (false with the reason in err when it cannot). Without keep it is
    // removed and the path keeps what it had.
    virtual bool closeFile(int handle, uint64_t fileTime, uint32_t attributes, bool keepAttributes,
                           bool keep, std::string& err) = 0;
    virtual void setDirTime(const std::string& path, uint64_t fileTime) = 0;
    virtual bool removeFile(const std::string& path) = 0;
    virtual bool removeDir(const std::string& path) = 0;
};

class SfxExtractor {
public:
    using Logger = std::function<void(const std::string&)>;
    using Progress = std::function<void(uint64_t bytesRead)>;

    SfxExtractor(SfxReader& reader, SfxFileSystem& fs) : m_reader(reader), m_fs(fs) {}

    void setBaseDir(const std::string& dir) { m_base = dir; }
    void setDebug(bool on) { m_debug = on; }
    void setVerbose(bool on) { m_verbose = on; }
    void setCollectUndo(bool on) { m_collectUndo = on; }
    void setLogger(Logger l) { m_log = std::move(l); }
    void setProgress(Progress p) { m_progress = std::move(p); }

    // Every record up to the end record; err holds the message to show.
    bool extractAll(std::string& err);
    // Deletes what the undo list names, newest first, and empties it.
    void processUndo();

    const std::vector<std::string>& undoList() const { return m_undo; }
    int filesExtracted() const { return m_files; }
    int dirsExtracted() const { return m_dirs; }

private:
    bool extractOne(const SfxRecord& rec, std::string& err);
    std::string fullPath(const std::string& rel) const;
    void log(const std::string& s) {
        if (m_log) m_log(s);
    }

    SfxReader& m_reader;
    SfxFileSystem& m_fs;
    std::string m_base;
    bool m_debug = false;
    bool m_verbose = false;
    bool m_collectUndo = false;
    Logger m_log;
    Progress m_progress;
    // "F" or "D" followed by the path, in creation order.
    std::vector<std::string> m_undo;
    std::vector<uint8_t> m_chunk;
    int m_files = 0;
    int m_dirs = 0;
};

} // namespace tessaro::sfx
