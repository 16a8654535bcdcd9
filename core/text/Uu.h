#pragma once

#include "core/text/StringBuffer.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessaro {

class DataBuffer;
class ExtPtrArray;

// uuencode and uudecode, and the extraction of uuencoded blocks from plain
// text bodies.
//
// Encoding writes "begin <mode> <name>", lines of up to 45 bytes ("M" for a
// full line), then "`" and "end", every line ended by CR LF. A 6-bit value 0
// is written as "`", except in the first character of a group, where it is
// a blank; decoders read both as 0.
//
// File names read from "begin" lines come from whoever wrote the text and are
// returned exactly as written, directories, "..", drive letters and all.
// Anything that saves a decoded block under such a name must strip it to its
// last path component (and reject what remains empty or "..") first.
class Uu {
public:
    Uu() = default;
    virtual ~Uu();

    // Appends a uuencoded block (nothing for empty data). Mode and name are
    // trimmed first; "644" and "file.dat" fill in for empty ones.
    [[nodiscard]] bool uuencode(const DataBuffer& data, const char* mode, const char* fileName,
                                StringBuffer& out) const;

    // Finds the first line beginning with "begin " (any case), which must read
    // "begin <octal mode>" in lower case, and decodes the block that follows
    // into out (appended). The mode (in octal) and the file name go into the
    // two buffers, both cleared first. False without such a line.
    [[nodiscard]] bool uudecodeWithMode(const char* text, DataBuffer& out, StringBuffer& mode,
                                        StringBuffer& fileName) const;
    // The same, requiring a name on the begin line; the name is kept in the
    // object (getFileName).
    [[nodiscard]] bool uudecode(const char* text, DataBuffer& out);
    bool uudecodeSb(const StringBuffer& text, DataBuffer& out);
    const StringBuffer& getFileName() const { return m_fileName; }

    // Decodes every uuencoded block of the text: a line "begin <octal mode>
    // [name]" at the start of a line, data lines that decode in full, and a
    // line "end". A look-alike anywhere else (prose that says "begin 644",
    // lines that do not decode, no "end") is text. Each block adds a new
    // DataBuffer and a new StringBuffer with its name to the two lists
    // (owned by the caller) and, when asked, its byte range [from, to) in
    // the text (the "end" line and its line break included). Returns the
    // number of blocks.
    int32_t extractAll(const char* text, ExtPtrArray& datas, ExtPtrArray& names) const;
    int32_t extractBlocks(const char* text, size_t n, ExtPtrArray& datas, ExtPtrArray& names,
                          std::vector<std::pair<size_t, size_t>>* spans) const;
    int32_t extractAllFromDb(DataBuffer& text, ExtPtrArray& datas, ExtPtrArray& names,
                             std::vector<std::pair<size_t, size_t>>* spans = nullptr) const;

private:
    [[nodiscard]] bool decode(const char* text, bool needName, DataBuffer& out, StringBuffer& mode,
                              StringBuffer& fileName) const;

    StringBuffer m_fileName;
};

} // namespace tessaro
