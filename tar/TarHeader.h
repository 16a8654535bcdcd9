#pragma once

#include "core/text/StringBuffer.h"
#include "tar/TarSparseMap.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class DataSource;
class LogBase;

// One parsed 512-byte TAR header block, with the completions a GNU long-name
// record ('L') or a pax extended header ('x') gives the member that follows
// it. Readers pass these around; the writer builds its blocks with the
// static helpers at the end.
class TarHeader {
public:
    static constexpr uint32_t kBlockSize = 512;

    // Which pax keywords were applied to the header.
    static constexpr uint32_t kPaxAtime = 0x1;
    static constexpr uint32_t kPaxCtime = 0x8;
    static constexpr uint32_t kPaxGid = 0x10;
    static constexpr uint32_t kPaxGname = 0x20;
    static constexpr uint32_t kPaxLinkpath = 0x40;
    static constexpr uint32_t kPaxMtime = 0x80;
    static constexpr uint32_t kPaxPath = 0x100;
    static constexpr uint32_t kPaxSize = 0x200;
    static constexpr uint32_t kPaxUid = 0x400;
    static constexpr uint32_t kPaxUname = 0x800;

    TarHeader() = default;
    ~TarHeader() { clear(); }

    TarHeader(const TarHeader&) = delete;
    TarHeader& operator=(const TarHeader&) = delete;

    void clear();

    // Fills the header from the block. An all-zero block sets end and is
    // true without filling anything.
    [[nodiscard]] bool parse(const unsigned char* block, bool& end, LogBase& log);
    // Reads exactly one block from the source (copied to copyOut when given)
    // and parses it.
    [[nodiscard]] bool readHeader(DataSource& source, unsigned char* copyOut, bool& end,
                                  LogBase& log);

    // This header came from an 'x' block; the entry header followed the pax
    // data. Takes from the entry what the pax records did not set.
    void mergeAfterPax(TarHeader& entry);
    // This header holds the long name read from an 'L' record; takes the rest
    // from the entry header that followed it.
    void mergeAfterLongName(TarHeader& entry);

    // Applies the records of a pax extended header's data to the header.
    // Malformed records are passed over, so it cannot fail.
    static void parsePaxRecords(const char* data, uint32_t length, TarHeader& header, bool verbose,
                                LogBase& log);

    // The raw fields of a block, each quoted-printable, one "name: value" per
    // line (CR LF between them); replaces out.
    static void dumpFieldsText(const unsigned char* block, StringBuffer& out);
    // The first eleven raw fields under a "tarHeader" context.
    static void logFields(const unsigned char* block, LogBase& log);

    // A numeric field: octal text or the base-256 form.
    [[nodiscard]] static bool readNumber(const unsigned char* field, uint32_t width, int64_t& out);

    // ---- Building blocks (writer side) ----

    // Sum of the block's bytes with the checksum field counted as blanks.
    static uint32_t headerChecksum(const unsigned char* block);
    // The same with the bytes taken as signed, as some old writers summed.
    static int32_t signedHeaderChecksum(const unsigned char* block);
    // Stores the checksum as six octal digits, NUL and a blank.
    static void storeChecksum(unsigned char* block);
    // Zero-padded octal of width-1 digits followed by NUL.
    static void storeOctal(unsigned char* field, uint32_t width, uint64_t value);
    // The 12-byte size field: 11 octal digits and NUL below 8 GiB, else the
    // base-256 form (0x80 in the first byte, the value big-endian in the
    // other eleven).
    static void storeSize(unsigned char* field, uint64_t size);
    // The 12-byte time field: octal when it fits, else (base256) GNU's
    // binary form with 0x80 or 0xFF first, else the nearest value that
    // fits; false when the time was not stored exactly.
    static bool storeTime(unsigned char* field, int64_t seconds, bool base256);
    static bool timeFitsOctal(int64_t seconds) {
        return seconds >= 0 && seconds < (int64_t(1) << 33);
    }
    // One pax record "LEN key=value\n", LEN counting the whole record.
    static void buildPaxRecord(const char* key, const char* value, uint32_t valueLength,
                               StringBuffer& out);
    // Splits a path for the ustar prefix and name fields at the last "/"
    // that leaves a name of 1 to 100 bytes and a prefix of at most 155.
    [[nodiscard]] static bool splitUstarPath(const char* path, StringBuffer& prefix,
                                             StringBuffer& name);

    StringBuffer name;
    StringBuffer prefix;
    StringBuffer path;
    int32_t mode = 0;
    int32_t uid = 0;
    int32_t gid = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    int64_t atime = 0;
    int64_t ctime = 0;
    int32_t checksum = 0;
    char typeflag = '0';
    char magic[7] = {0};
    char version[3] = {0};
    std::unique_ptr<StringBuffer> linkname;
    std::unique_ptr<StringBuffer> uname;
    std::unique_ptr<StringBuffer> gname;
    bool isDirectory = false;
    uint32_t paxFlags = 0;
    // A GNU sparse member: where its stored data go ('S' headers and pax
    // "GNU.sparse.*" records); null for every other member.
    std::unique_ptr<TarSparseMap> sparse;
};

} // namespace tessaro
