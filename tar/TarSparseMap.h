#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// Where the stored data of a GNU sparse member go in the file it restores:
// the map of data regions from an old GNU 'S' header and its extension
// blocks, from pax "GNU.sparse.*" records (versions 0.0 and 0.1), or written
// as decimal lines ahead of the data (version 1.0). The map comes from the
// archive, so it is checked before any byte is placed: a bounded number of
// regions in ascending order, none overlapping another or reaching past the
// real size, and together exactly as long as the stored data.
class TarSparseMap {
public:
    // More regions than this are refused (a real map of this size already
    // describes a file of a million separate pieces).
    static constexpr uint32_t kMaxRegions = 1000000;
    // A line of the 1.0 map holds one number; longer lines are refused.
    static constexpr uint32_t kMaxMapDigits = 20;

    struct Region {
        uint64_t offset;
        uint64_t length;
    };

    // A "GNU.sparse.*" pax record (others are passed over). A fault is kept
    // and reported by begin.
    void applyPaxRecord(std::string_view key, std::string_view value);
    // The four entries and the real size of an old GNU 'S' header.
    void readGnuHeader(const unsigned char* block);
    // One extension block that follows such a header.
    void readGnuExtension(const unsigned char* block);
    // Whether another extension block follows.
    bool moreGnuExtensions() const { return m_gnuExtended; }

    // The name GNU.sparse.name gave, when one did.
    bool hasName() const { return m_haveName; }
    const std::string& name() const { return m_name; }
    uint64_t realSize() const { return m_realSize; }

    // Starts placing a member whose stored data are storedSize bytes. False
    // with the reason when the map (as far as it is known) is unsound.
    [[nodiscard]] bool begin(uint64_t storedSize, std::string& why);
    // The member's stored data, in order: put receives each run with the
    // file offset it belongs at. False with the reason on a map fault
    // (version 1.0 maps are read here) or when put fails.
    using Put = std::function<bool(uint64_t offset, const unsigned char* data, uint32_t n)>;
    [[nodiscard]] bool feed(const unsigned char* data, uint32_t n, const Put& put,
                            std::string& why);
    // True once every stored byte was placed.
    bool complete() const;

private:
    [[nodiscard]] bool addRegion(uint64_t offset, uint64_t length);
    void addGnuEntries(const unsigned char* entries, uint32_t count);
    void markBad(const char* why);
    [[nodiscard]] bool check(uint64_t dataSize, std::string& why);
    // Reads 1.0 map text; consumed tells how much of data it took.
    [[nodiscard]] bool finishMapNumber(std::string& why);
    [[nodiscard]] bool feedMapText(const unsigned char* data, uint32_t n, uint32_t& consumed,
                                   std::string& why);

    std::vector<Region> m_regions;
    uint64_t m_realSize = 0;
    bool m_haveRealSize = false;
    std::string m_name;
    bool m_haveName = false;
    int64_t m_major = -1;
    int64_t m_minor = -1;
    int64_t m_numBlocks = -1;
    uint64_t m_pendingOffset = 0;
    bool m_havePendingOffset = false;
    bool m_gnuExtended = false;
    uint32_t m_gnuBlocks = 0;
    std::string m_bad;

    // Placement.
    uint64_t m_storedSize = 0;
    uint64_t m_fed = 0;
    size_t m_region = 0;
    uint64_t m_inRegion = 0;
    // The 1.0 map text ahead of the data.
    bool m_mapInData = false;
    bool m_mapRead = false;
    bool m_mapPadding = false; // the numbers are read; the fill up to the block edge follows
    uint64_t m_mapBytes = 0;
    uint64_t m_mapPad = 0;
    int64_t m_mapCount = -1;
    uint64_t m_mapNumber = 0;
    uint32_t m_mapDigits = 0;
    bool m_mapHaveOffset = false;
    uint64_t m_mapOffset = 0;
};

} // namespace tessaro
