/*
 * Reads a PE image into memory, turns its resource directory into a tree, swaps one icon group in
 * that tree and lays the whole image out again around a rebuilt resource section. Loading runs
 * parse and then checkEditable, which needs the section list and resource section index that parse
 * leaves behind. Icon replacement changes just the tree; the loaded file bytes stay as they were,
 * and build combines the two into a new buffer that writeFile saves. Header offsets found by parse
 * are reused by build to patch the copied headers, so nothing before the resource section may
 * move.
 */
#include "zip/sfx/ExeImage.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace tessaro {

namespace {

// At this limit (268435456 bytes) every position in the file fits in 32 bits, which the uint32_t
// offsets below rely on.
constexpr uint32_t kMaxImage = 256u << 20;
// Counted over the whole tree, so directories that share or repeat subtrees cannot make the parse
// grow without end.
constexpr uint32_t kMaxNodes = 20000;
// The root is depth 0. Stops a directory whose entry points back to itself or to a parent.
constexpr int kMaxDepth = 8;
constexpr uint16_t kTypeIcon = 3;
constexpr uint16_t kTypeGroupIcon = 14;
constexpr uint16_t kLangUsEnglish = 1033;
constexpr uint16_t kFirstGroupId = 201;

// Little-endian fields of the image at byte offset o.
uint16_t rd16(const std::vector<uint8_t>& b, size_t o) {
    // None of these four helpers checks bounds; the caller must have shown that the field lies
    // inside the buffer.
    return bytes::load16le(b.data() + o);
}
uint32_t rd32(const std::vector<uint8_t>& b, size_t o) {
    return bytes::load32le(b.data() + o);
}
void wr16(std::vector<uint8_t>& b, size_t o, uint16_t v) {
    bytes::store16le(b.data() + o, v);
}
void wr32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    bytes::store32le(b.data() + o, v);
}
// Works for any alignment, not just powers of two, and 0 means no rounding. For example v = 13 and
// a = 8 gives 20 / 8 * 8 = 16.
uint32_t roundUp(uint32_t v, uint32_t a) {
    return a ? (v + a - 1) / a * a : v;
}

// Folds A to Z and leaves other characters alone, so the sort order does not depend on a locale.
char16_t lowerAscii(char16_t c) {
    return (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c;
}

} // namespace

// Looks one level down and at ID entries alone; the first match wins. The node stays owned by this
// directory, so the pointer dies when the child is removed from ids.
ExeResource* ExeResource::idChild(uint16_t wanted) const {
    for (const auto& c : ids)
        if (c->id == wanted) return c.get();
    return nullptr;
}

// Depth first, named entries before ID entries. Empty directories are passed over, and null means
// that there is no leaf anywhere below.
const ExeResource* ExeResource::firstLeaf() const {
    if (!isDirectory) return this;
    for (const auto* list : {&named, &ids})
        for (const auto& c : *list)
            if (const ExeResource* l = c->firstLeaf()) return l;
    return nullptr;
}

// PE resource directories are expected in sorted order so that a lookup can search them by halves.
// writeTree emits the lists as they stand, so this has to run after entries are added. The sort is
// stable: entries that compare equal keep their order.
void ExeResource::sortTree() {
    std::stable_sort(ids.begin(), ids.end(),
                     [](const auto& a, const auto& b) { return a->id < b->id; });
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(
            a->name.begin(), a->name.end(), b->name.begin(), b->name.end(),
            [](char16_t x, char16_t y) { return lowerAscii(x) < lowerAscii(y); });
    });
    for (auto* list : {&named, &ids})
        for (auto& c : *list)
            c->sortTree();
}

namespace {

// The offsets of every part, computed in the order the section is laid out.
struct TreeLayout {
    std::vector<const ExeResource*> dirs, leaves, namedNodes;
    uint32_t dirBytes = 0, entryBytes = 0, nameBytes = 0, dataBytes = 0;

    // Walks parents before children, so the root is the first directory and lands at offset 0,
    // where a reader of the section starts. Every node reached is recorded, which is why the
    // offset lookups in writeTree find what they ask for.
    void collect(const ExeResource& n) {
        if (n.hasName) namedNodes.push_back(&n);
        if (!n.isDirectory) {
            leaves.push_back(&n);
            return;
        }
        dirs.push_back(&n);
        for (const auto* list : {&n.named, &n.ids})
            for (const auto& c : *list)
                collect(*c);
    }
};

} // namespace

// Works in two passes: the first gives each part an offset, the second writes the parts, since a
// directory refers to tables, names and entries that come later. The order is directory tables,
// data entries, names, data. A root holding one type, with one ID and one language leaf of 10
// bytes, has three tables of 24 bytes (0 to 72), the data entry at 72 and the data at 88, ending
// at 98 and rounded to 104.
std::vector<uint8_t> ExeResource::writeTree(uint32_t rva, uint32_t align) const {
    TreeLayout t;
    t.collect(*this);
    // Offsets of each directory table, data entry, name and data.
    std::vector<std::pair<const ExeResource*, uint32_t>> dirOff, entryOff, nameOff, dataOff;
    uint32_t pos = 0;
    for (const auto* d : t.dirs) {
        dirOff.push_back({d, pos});
        // A table is a 16-byte header followed by 8 bytes for each entry.
        pos += 16 + 8 * uint32_t(d->named.size() + d->ids.size());
    }
    for (const auto* l : t.leaves) {
        entryOff.push_back({l, pos});
        pos += 16;
    }
    for (const auto* n : t.namedNodes) {
        nameOff.push_back({n, pos});
        // A name is a 16-bit length and then its UTF-16 units, with no terminator.
        pos += 2 + 2 * uint32_t(n->name.size());
    }
    for (const auto* l : t.leaves) {
        dataOff.push_back({l, pos});
        // The end of each block is rounded, so the following one starts on a multiple of 8; the
        // first block starts right where the names end.
        pos = roundUp(pos + uint32_t(l->data.size()), 8);
    }
    auto find = [](const auto& v, const ExeResource* n) {
        for (const auto& p : v)
            if (p.first == n) return p.second;
        return 0u;
    };
    const uint32_t end = roundUp(pos, align ? align : 1);
    // Zero filled, so the gaps between data blocks are zero; the "X" bytes cover just the padding
    // after the last block.
    std::vector<uint8_t> out(end, 0);
    for (size_t i = pos; i < end; ++i)
        out[i] = 'X';
    for (const auto& [d, off] : dirOff) {
        wr32(out, off, d->characteristics);
        wr32(out, off + 4, d->timeDateStamp);
        wr16(out, off + 8, d->majorVersion);
        wr16(out, off + 10, d->minorVersion);
        // The counts come from the lists and not from the file, so they stay right after entries
        // are added or dropped. Named entries are written first because a reader tells the two
        // kinds apart by these counts.
        wr16(out, off + 12, uint16_t(d->named.size()));
        wr16(out, off + 14, uint16_t(d->ids.size()));
        uint32_t e = off + 16;
        for (const auto* list : {&d->named, &d->ids}) {
            for (const auto& c : *list) {
                // The high bit marks a name offset here and a subdirectory offset in the second
                // field; without it the values are an ID and the offset of a data entry. These
                // offsets count from the start of the tree.
                wr32(out, e, c->hasName ? (find(nameOff, c.get()) | 0x80000000u) : c->id);
                wr32(out, e + 4,
                     c->isDirectory ? (find(dirOff, c.get()) | 0x80000000u)
                                    : find(entryOff, c.get()));
                e += 8;
            }
        }
    }
    for (const auto& [l, off] : entryOff) {
        // Unlike the offsets in the directories, a data entry holds a virtual address, so rva must
        // be the address at which the tree's first byte is loaded.
        wr32(out, off, find(dataOff, l) + rva);
        wr32(out, off + 4, uint32_t(l->data.size()));
        wr32(out, off + 8, l->codePage);
        wr32(out, off + 12, l->reserved);
    }
    for (const auto& [n, off] : nameOff) {
        wr16(out, off, uint16_t(n->name.size()));
        for (size_t i = 0; i < n->name.size(); ++i)
            wr16(out, off + 2 + 2 * i, n->name[i]);
    }
    for (const auto& [l, off] : dataOff)
        if (!l->data.empty()) std::memcpy(out.data() + off, l->data.data(), l->data.size());
    return out;
}

uint32_t ExeResource::treeSize() const {
    // Lays out the full tree to measure it, so it costs as much as writing. The address does not
    // affect the size, and align 1 adds no end padding.
    std::vector<uint8_t> v = writeTree(0, 1);
    return uint32_t(v.size());
}

// ---- .ico files -------------------------------------------------------

bool IconFile::loadBytes(const uint8_t* d, size_t n) {
    // Earlier images are dropped even when loading fails, and a failure part way leaves the images
    // read so far, so the list is meaningful only after a true result.
    images.clear();
    // The length test comes first so that the header reads stay in range. The reserved word must
    // be 0 and the type 1, which is an icon; a cursor file has type 2 and is refused.
    if (n < 6 || d[0] | d[1] || bytes::load16le(d + 2) != 1) return false;
    const uint32_t count = bytes::load16le(d + 4);
    // The whole table must fit before an entry is read: one image needs 6 + 16 = 22 bytes.
    if (count == 0 || 6 + 16ull * count > n) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = d + 6 + 16 * i;
        const uint32_t len = bytes::load32le(e + 8);
        const uint32_t off = bytes::load32le(e + 12);
        // Subtracting from n, after off is known to be within it, avoids the overflow that off +
        // len could have in 32 bits.
        if (len == 0 || off > n || len > n - off) return false;
        Image img{e[0],
                  e[1],
                  e[2],
                  bytes::load16le(e + 4),
                  bytes::load16le(e + 6),
                  std::vector<uint8_t>(d + off, d + off + len)};
        images.push_back(std::move(img));
    }
    return true;
}

bool IconFile::loadFile(const char* path, LogBase& log) {
    DataBuffer db;
    if (!db.loadFile(path, &log)) return false;
    return loadBytes(db.getData(), db.getSize());
}

// ---- Loading ------------------------------------------------------------

std::unique_ptr<ExeImage> ExeImage::load(const char* path, LogBase& log) {
    DataBuffer db;
    if (!db.loadFile(path, &log)) {
        log.LogError("Failed to open the EXE file");
        log.LogData("filename", path);
        return nullptr;
    }
    auto img = loadBytes(db.getData(), db.getSize(), log);
    if (!img) log.LogData("filename", path);
    return img;
}

// Copies the bytes, so the caller may release its buffer afterwards. Null is returned for an image
// that parses but could not be rebuilt, so an object handed out has a resource tree and a resource
// section that comes last.
std::unique_ptr<ExeImage> ExeImage::loadBytes(const uint8_t* data, size_t n, LogBase& log) {
    if (n > kMaxImage) {
        log.LogError("EXE file too large.");
        return nullptr;
    }
    std::unique_ptr<ExeImage> img(new ExeImage());
    img->m_file.assign(data, data + n);
    if (!img->parse(log) || !img->checkEditable(log)) return nullptr;
    return img;
}

int ExeImage::sectionByRva(uint32_t rva) const {
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Section& s = m_sections[i];
        // Some images leave the virtual size 0; the raw size then stands in for it.
        const uint32_t size = s.virtualSize ? s.virtualSize : s.sizeOfRawData;
        // The difference is compared rather than the section's end, since address plus size could
        // wrap in 32 bits.
        if (rva >= s.virtualAddress && rva - s.virtualAddress < size) return int(i);
    }
    return -1;
}

// Goes from the DOS header to the PE header, the optional header, the section table and at last
// the resource tree. Each step checks the range that the next one reads, so the order matters.
bool ExeImage::parse(LogBase& log) {
    const auto& f = m_file;
    if (f.size() < 64 || f[0] != 'M' || f[1] != 'Z') {
        log.LogError("Failed to find DOS signature");
        return false;
    }
    // The DOS header keeps the file offset of the PE header at byte 60.
    m_ntOffset = rd32(f, 60);
    // 24 bytes are the 4-byte signature and the 20-byte file header; the optional header follows
    // directly.
    if (m_ntOffset > f.size() || f.size() - m_ntOffset < 24 ||
        std::memcmp(&f[m_ntOffset], "PE\0\0", 4) != 0) {
        log.LogError("Failed to find NT header");
        return false;
    }
    const uint16_t sections = rd16(f, m_ntOffset + 6);
    m_optSize = rd16(f, m_ntOffset + 20);
    m_optOffset = m_ntOffset + 24;
    if (m_optSize < 2 || f.size() - m_optOffset < m_optSize) {
        log.LogError("Failed to find NT header");
        return false;
    }
    const uint16_t magic = rd16(f, m_optOffset);
    if (magic != 0x10b && magic != 0x20b) {
        log.LogError("Unknown optional header magic.");
        return false;
    }
    m_pe32Plus = magic == 0x20b;
    // The data directories start later in PE32+ because some of its fields are 64 bits wide. Their
    // count is the 32-bit field just before them.
    const uint32_t dirAt = m_pe32Plus ? 112 : 96;
    if (m_optSize < dirAt) {
        log.LogError("Optional header too short.");
        return false;
    }
    // The declared count is cut to what the optional header has room for. A PE32 header of 224
    // bytes holds (224 - 96) / 8 = 16 directories, whatever larger number it claims.
    m_numDirs = std::min<uint32_t>(rd32(f, m_optOffset + dirAt - 4), (m_optSize - dirAt) / 8);
    m_dataDirOffset = m_optOffset + dirAt;
    m_sectionAlign = rd32(f, m_optOffset + 32);
    m_fileAlign = rd32(f, m_optOffset + 36);
    // The section is rebuilt padded to these; absurd values would ask for
    // gigabytes of padding.
    auto pow2 = [](uint32_t a) { return a != 0 && (a & (a - 1)) == 0; };
    if (!pow2(m_fileAlign) || !pow2(m_sectionAlign) || m_fileAlign > 0x10000 ||
        m_sectionAlign > 0x200000) {
        log.LogError("Unsupported section or file alignment.");
        return false;
    }
    const uint32_t table = m_optOffset + m_optSize;
    if (sections == 0 || f.size() - table < 40ull * sections) {
        log.LogError("Section table outside the file.");
        return false;
    }
    uint32_t rawEnd = 0;
    for (uint16_t i = 0; i < sections; ++i) {
        Section s;
        s.headerOffset = table + 40 * i;
        // Eight bytes go into a nine-byte zeroed array, so a name that fills the field still ends
        // in NUL.
        std::memcpy(s.name, &f[s.headerOffset], 8);
        s.virtualSize = rd32(f, s.headerOffset + 8);
        s.virtualAddress = rd32(f, s.headerOffset + 12);
        s.sizeOfRawData = rd32(f, s.headerOffset + 16);
        s.pointerToRawData = rd32(f, s.headerOffset + 20);
        // A pointer of 0 means that the section has no bytes in the file, as with uninitialised
        // data, so its raw size is not checked.
        if (s.pointerToRawData &&
            (s.pointerToRawData > f.size() || f.size() - s.pointerToRawData < s.sizeOfRawData)) {
            log.LogError("Section data outside the file.");
            return false;
        }
        // Data inside the headers would be overwritten when the section
        // table is rewritten.
        if (s.pointerToRawData && s.pointerToRawData < table + 40u * sections) {
            log.LogError("Section data overlaps the headers.");
            return false;
        }
        if (s.pointerToRawData) rawEnd = std::max(rawEnd, s.pointerToRawData + s.sizeOfRawData);
        m_sections.push_back(s);
    }
    // The end of the furthest section data. Bytes from here on belong to no section, and build
    // appends them again.
    m_overlayStart = rawEnd;

    // Resources are data directory 2, at 2 * 8 = 16 bytes into the table, with the address first
    // and the size after it.
    if (m_numDirs <= 2 || rd32(f, m_dataDirOffset + 16) == 0) {
        log.LogError("rva is NULL");
        log.LogError("Failed to build resource tree..");
        return false;
    }
    m_rsrcRva = rd32(f, m_dataDirOffset + 16);
    m_rsrc = sectionByRva(m_rsrcRva);
    if (m_rsrc < 0 || m_sections[m_rsrc].pointerToRawData == 0) {
        log.LogError("prd is NULL");
        log.LogError("Failed to build resource tree..");
        return false;
    }
    const Section& rs = m_sections[m_rsrc];
    // The directory need not start at the section's first byte, so its distance from there is
    // carried over to the file offset.
    m_rsrcFileOffset = rs.pointerToRawData + (m_rsrcRva - rs.virtualAddress);
    m_rsrcFileEnd = rs.pointerToRawData + rs.sizeOfRawData;
    if (m_rsrcFileOffset >= m_rsrcFileEnd) {
        log.LogError("Failed to build resource tree..");
        return false;
    }
    m_root.reset(new ExeResource());
    m_root->isDirectory = true;
    if (!parseDirectory(*m_root, 0, 0, log)) {
        log.LogError("Failed to build resource tree..");
        return false;
    }
    return true;
}

// Reads one table and recurses into its subdirectories. Offsets are relative to the resource
// directory, not to the section or the file, and limit is the number of bytes from there to the
// section's end. A false result leaves the node partly filled, and the whole load is given up.
bool ExeImage::parseDirectory(ExeResource& node, uint32_t offset, int depth, LogBase& log) {
    const auto& f = m_file;
    const uint32_t base = m_rsrcFileOffset, limit = m_rsrcFileEnd - base;
    if (depth > kMaxDepth || offset > limit || limit - offset < 16) {
        log.LogError("Resource directory outside its section.");
        return false;
    }
    const uint32_t at = base + offset;
    node.characteristics = rd32(f, at);
    node.timeDateStamp = rd32(f, at + 4);
    node.majorVersion = rd16(f, at + 8);
    node.minorVersion = rd16(f, at + 10);
    const uint32_t count = uint32_t(rd16(f, at + 12)) + rd16(f, at + 14);
    const uint32_t namedCount = rd16(f, at + 12);
    // Checked by division before the loop, so each 8-byte entry read below lies inside the
    // section.
    if ((limit - offset - 16) / 8 < count) {
        log.LogError("Resource directory outside its section.");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (++m_nodes > kMaxNodes) {
            log.LogError("Too many resources.");
            return false;
        }
        const uint32_t e = at + 16 + 8 * i;
        const uint32_t nameField = rd32(f, e), offField = rd32(f, e + 4);
        auto child = std::make_unique<ExeResource>();
        // The high bit says whether the entry has a name, while its position in the table decides
        // which list it joins. Both are kept, so the entry is written back in the same form.
        if (nameField & 0x80000000u) {
            const uint32_t no = nameField & 0x7FFFFFFFu;
            if (no > limit || limit - no < 2) return false;
            const uint32_t chars = rd16(f, base + no);
            if ((limit - no - 2) / 2 < chars) return false;
            child->hasName = true;
            for (uint32_t k = 0; k < chars; ++k)
                child->name.push_back(char16_t(rd16(f, base + no + 2 + 2 * k)));
        } else {
            child->id = uint16_t(nameField);
        }
        if (offField & 0x80000000u) {
            child->isDirectory = true;
            if (!parseDirectory(*child, offField & 0x7FFFFFFFu, depth + 1, log)) return false;
        } else {
            if (offField > limit || limit - offField < 16) return false;
            const uint32_t de = base + offField;
            // The data is found by virtual address and may therefore lie in another section;
            // writeTree later places it inside the rebuilt tree.
            const uint32_t dataRva = rd32(f, de), size = rd32(f, de + 4);
            child->codePage = rd32(f, de + 8);
            child->reserved = rd32(f, de + 12);
            // Empty data has no bytes to find (the rebuilt tree puts it at
            // the section's very end).
            if (size == 0) {
                (i < namedCount ? node.named : node.ids).push_back(std::move(child));
                continue;
            }
            int s = sectionByRva(dataRva);
            // An address that no section's virtual range covers is tried against the resource
            // section, whose raw data may reach past its virtual size. The range checks below
            // still apply.
            if (s < 0) s = m_rsrc;
            const Section& sec = m_sections[s];
            if (dataRva < sec.virtualAddress || sec.pointerToRawData == 0) return false;
            // Done in 64 bits so that a large address cannot wrap around to a position inside the
            // file.
            const uint64_t pos = uint64_t(sec.pointerToRawData) + (dataRva - sec.virtualAddress);
            if (pos > f.size() || f.size() - pos < size ||
                pos + size > uint64_t(sec.pointerToRawData) + sec.sizeOfRawData) {
                log.LogError("Resource data outside its section.");
                return false;
            }
            child->data.assign(f.begin() + pos, f.begin() + pos + size);
        }
        (i < namedCount ? node.named : node.ids).push_back(std::move(child));
    }
    return true;
}

// Only the resource section is rebuilt, so it must be the last section with
// data, and nothing that points into the image by file offset or address may
// lie behind it.
bool ExeImage::checkEditable(LogBase& log) {
    for (size_t i = 0; i < m_sections.size(); ++i) {
        if (int(i) == m_rsrc) continue;
        // A section whose data runs into the resource section's counts too:
        // the rebuilt section may be shorter and cut it off.
        const Section& s = m_sections[i];
        const uint64_t rawEnd =
            s.pointerToRawData ? uint64_t(s.pointerToRawData) + s.sizeOfRawData : 0;
        // A section without file data passes the first two tests, but it must still be loaded
        // below the resource section, which may grow upwards.
        if (s.pointerToRawData > m_sections[m_rsrc].pointerToRawData ||
            rawEnd > m_sections[m_rsrc].pointerToRawData ||
            s.virtualAddress > m_sections[m_rsrc].virtualAddress) {
            log.LogError("The resource section is not the last section.");
            return false;
        }
    }
    if (m_numDirs > 5 && rd32(m_file, m_dataDirOffset + 5 * 8 + 4) != 0) {
        log.LogError("Images with base relocations are not edited.");
        return false;
    }
    // Changing the image would invalidate its signature. The certificate table is also located by
    // file offset, and that offset would shift with the section's size.
    if (m_numDirs > 4 && rd32(m_file, m_dataDirOffset + 4 * 8 + 4) != 0) {
        log.LogError("Signed images are not edited.");
        return false;
    }
    // Every other directory must lie before the resource section.
    for (uint32_t d = 0; d < m_numDirs; ++d) {
        // Directory 2 is the one being rebuilt, and 4 was settled above; its first field is a file
        // offset and cannot be compared with an address.
        if (d == 2 || d == 4) continue;
        const uint32_t rva = rd32(m_file, m_dataDirOffset + 8 * d);
        if (rd32(m_file, m_dataDirOffset + 8 * d + 4) && rva >= m_sections[m_rsrc].virtualAddress) {
            log.LogError("A data directory lies behind the resource section.");
            return false;
        }
    }
    return true;
}

// ---- Icon replacement ---------------------------------------------------

bool ExeImage::replaceIcon(const char* icoPath, int index, LogBase& log) {
    IconFile ico;
    if (!ico.loadFile(icoPath, log)) {
        log.LogError("Failed to load icon file");
        return false;
    }
    return replaceIconWith(ico, index, log);
}

// Collects copies of the groups and icons, works out the new set, and then replaces both type
// directories in the tree. The failing returns come before the tree is touched, so after false it
// is unchanged.
bool ExeImage::replaceIconWith(const IconFile& ico, int index, LogBase& log) {
    ExeResource* groupDir = m_root->idChild(kTypeGroupIcon);
    std::vector<std::vector<uint8_t>> groups;
    if (groupDir) {
        // Groups without a leaf are not counted by index. The bytes are copied because the
        // directories they come from are dropped further down.
        for (const auto* list : {&groupDir->ids, &groupDir->named})
            for (const auto& g : *list)
                if (const ExeResource* leaf = g->firstLeaf()) groups.push_back(leaf->data);
    }
    if (index < 0 || size_t(index) >= groups.size()) {
        log.LogError("Failed to find icon group");
        log.LogDataLong("index", index);
        return false;
    }
    if (ico.images.empty() || ico.images.size() > 0xFFFF) {
        log.LogError("Failed to load icon file");
        return false;
    }
    struct Icon {
        uint16_t id;
        std::vector<uint8_t> bytes;
    };
    std::vector<Icon> icons;
    if (ExeResource* iconDir = m_root->idChild(kTypeIcon)) {
        for (const auto& ic : iconDir->ids)
            if (const ExeResource* leaf = ic->firstLeaf()) icons.push_back({ic->id, leaf->data});
    }
    // The IDs the other groups use stay; every other icon goes.
    std::set<uint16_t> used;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (int(g) == index) continue;
        const auto& b = groups[g];
        if (b.size() < 6) continue;
        const uint32_t count = rd16(b, 4);
        // A group has a 6-byte header and 14 bytes for each entry, with the icon's ID at byte 12
        // of the entry. The size test ends the loop at an entry that is cut short, whatever the
        // count says.
        for (uint32_t k = 0; k < count && 6 + 14 * (k + 1) <= b.size(); ++k)
            used.insert(rd16(b, 6 + 14 * k + 12));
    }
    icons.erase(std::remove_if(icons.begin(), icons.end(),
                               [&](const Icon& i) { return !used.count(i.id); }),
                icons.end());
    // The group entry is two bytes shorter than the one in an .ico file: a 16-bit icon ID takes
    // the place of the 32-bit file offset. Three images give 6 + 14 * 3 = 48 bytes.
    std::vector<uint8_t> group(6 + 14 * ico.images.size(), 0);
    wr16(group, 2, 1);
    wr16(group, 4, uint16_t(ico.images.size()));
    uint16_t next = 1;
    for (size_t k = 0; k < ico.images.size(); ++k) {
        const auto& im = ico.images[k];
        // Takes the lowest free ID so that icons shared with other groups are not replaced. With 1
        // and 3 in use, two new images get 2 and 4.
        while (used.count(next))
            ++next;
        used.insert(next);
        const size_t e = 6 + 14 * k;
        group[e] = im.width;
        group[e + 1] = im.height;
        group[e + 2] = im.colourCount;
        wr16(group, e + 4, im.planes);
        wr16(group, e + 6, im.bitCount);
        wr32(group, e + 8, uint32_t(im.bytes.size()));
        wr16(group, e + 12, next);
        icons.push_back({next, im.bytes});
    }
    groups[index] = std::move(group);

    // Builds the two lower levels of a resource, the ID directory and a single language leaf. The
    // type directory made by the caller is the third.
    auto leafDir = [](uint16_t id, std::vector<uint8_t> bytes) {
        auto dir = std::make_unique<ExeResource>();
        dir->isDirectory = true;
        dir->id = id;
        auto leaf = std::make_unique<ExeResource>();
        leaf->id = kLangUsEnglish;
        leaf->data = std::move(bytes);
        dir->ids.push_back(std::move(leaf));
        return dir;
    };
    auto drop = [&](std::vector<std::unique_ptr<ExeResource>>& list) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const auto& n) {
                                      return !n->hasName &&
                                             (n->id == kTypeGroupIcon || n->id == kTypeIcon);
                                  }),
                   list.end());
    };
    // From here on groupDir points to a destroyed node and must not be used.
    drop(m_root->ids);
    auto newGroups = std::make_unique<ExeResource>();
    newGroups->isDirectory = true;
    newGroups->id = kTypeGroupIcon;
    // Every group gets a new ID in its old order, including those that had a name: the first
    // becomes 201, the next 202. Sorted by ID they keep their positions, so an index still means
    // the same group in a later call.
    for (size_t g = 0; g < groups.size(); ++g)
        newGroups->ids.push_back(leafDir(uint16_t(kFirstGroupId + g), std::move(groups[g])));
    auto newIcons = std::make_unique<ExeResource>();
    newIcons->isDirectory = true;
    newIcons->id = kTypeIcon;
    for (auto& ic : icons)
        newIcons->ids.push_back(leafDir(ic.id, std::move(ic.bytes)));
    m_root->ids.push_back(std::move(newGroups));
    m_root->ids.push_back(std::move(newIcons));
    // The types were appended at the end and new icon IDs may fall between kept ones, so the order
    // has to be restored before writing.
    m_root->sortTree();
    return true;
}

// ---- Writing ------------------------------------------------------------

bool ExeImage::build(std::vector<uint8_t>& out, LogBase& log) {
    if (!m_root) {
        log.LogError("m_pResources is invalid.");
        return false;
    }
    const Section& rs = m_sections[m_rsrc];
    // The directory may start inside the section; keep what lies before it.
    const uint32_t lead = m_rsrcRva - rs.virtualAddress;
    // The tree goes back to the address it was read from, so the directory's address in the header
    // stays valid and just its size is patched.
    std::vector<uint8_t> tree = m_root->writeTree(m_rsrcRva, 8);
    const uint32_t virtualSize = roundUp(lead + uint32_t(tree.size()), 8);
    // The raw size is padded to the larger alignment, so it meets both. With 4096 and 512, a
    // virtual size of 5000 takes 8192 bytes in the file.
    const uint32_t rawSize = roundUp(virtualSize, std::max(m_sectionAlign, m_fileAlign));
    out.assign(m_file.begin(), m_file.begin() + rs.pointerToRawData);
    // The section: the bytes before the directory, the tree, "X" padding.
    out.insert(out.end(), m_file.begin() + rs.pointerToRawData,
               m_file.begin() + rs.pointerToRawData + lead);
    out.insert(out.end(), tree.begin(), tree.end());
    // Always lengthens the buffer or leaves it as it is, because rawSize is at least lead plus the
    // tree.
    out.resize(rs.pointerToRawData + rawSize, 'X');
    // Whatever stood behind the sections comes along.
    out.insert(out.end(), m_file.begin() + m_overlayStart, m_file.end());

    // The headers were copied to the same offsets, and parse made sure that they end before any
    // section data, so offsets taken from the old file are valid in the new buffer.
    wr32(out, rs.headerOffset + 8, virtualSize);
    wr32(out, rs.headerOffset + 16, rawSize);
    wr32(out, m_dataDirOffset + 16 + 4, uint32_t(tree.size()));
    // The resource section has the highest address, so its end decides the size of the loaded
    // image.
    const uint32_t sizeOfImage = roundUp(rs.virtualAddress + virtualSize, m_sectionAlign);
    wr32(out, m_optOffset + 56, sizeOfImage);
    // Initialised data grows or shrinks with the section.
    const uint32_t init = rd32(out, m_optOffset + 8);
    // Unsigned arithmetic gives the right result for a shrinking section too: 0x6000 - 0x4000 +
    // 0x2000 = 0x4000.
    wr32(out, m_optOffset + 8, init - rs.sizeOfRawData + rawSize);
    // No checksum is kept for a program that is not a driver.
    wr32(out, m_optOffset + 64, 0);
    return true;
}

// The image is complete in memory before the path is touched, so a failed build leaves an existing
// file as it was.
bool ExeImage::writeFile(const char* path, LogBase& log) {
    std::vector<uint8_t> out;
    if (!build(out, log)) {
        log.LogError("Failed to calculate load addrs");
        return false;
    }
    DataBuffer db;
    db.borrowData(out.data(), uint32_t(out.size()));
    if (!db.saveToFileUtf8(path, &log)) {
        log.LogError("Failed to write section data");
        log.LogData("filename", path);
        return false;
    }
    return true;
}

} // namespace tessaro
