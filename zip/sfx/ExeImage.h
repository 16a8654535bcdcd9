#pragma once

// A small PE editor for one job: replace the icons of the self-extractor
// stub. Headers and section table are kept; the resource directory is read
// into a tree, an icon group swapped, and a new image written in
// which only the resource section (the last section) is rebuilt; every other
// section's bytes are copied unchanged. PE32 and PE32+ images are taken.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

class LogBase;

// One node of the resource tree: a directory or a data leaf.
class ExeResource {
public:
    bool isDirectory = false;
    uint16_t id = 0;
    bool hasName = false;
    std::u16string name;
    // Directory header fields, written back unchanged.
    uint32_t characteristics = 0;
    uint32_t timeDateStamp = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    // Leaf fields.
    uint32_t codePage = 0;
    uint32_t reserved = 0;
    std::vector<uint8_t> data;
    std::vector<std::unique_ptr<ExeResource>> named;
    std::vector<std::unique_ptr<ExeResource>> ids;

    ExeResource* idChild(uint16_t wanted) const;
    // The first leaf below this node (the first language of a resource).
    const ExeResource* firstLeaf() const;
    // IDs ascending, names without regard to case, through the whole tree.
    void sortTree();
    // The section bytes of the tree laid out from section offset 0; rva is
    // the section's virtual address, align the size the end is padded to.
    std::vector<uint8_t> writeTree(uint32_t rva, uint32_t align) const;
    uint32_t treeSize() const;
};

// The images of an .ico file.
class IconFile {
public:
    struct Image {
        uint8_t width, height, colourCount;
        uint16_t planes, bitCount;
        std::vector<uint8_t> bytes;
    };
    // False when the header is wrong or an image lies outside the file.
    [[nodiscard]] bool loadBytes(const uint8_t* data, size_t n);
    [[nodiscard]] bool loadFile(const char* pathUtf8, LogBase& log);
    std::vector<Image> images;
};

class ExeImage {
public:
    [[nodiscard]] static std::unique_ptr<ExeImage> load(const char* pathUtf8, LogBase& log);
    [[nodiscard]] static std::unique_ptr<ExeImage> loadBytes(const uint8_t* data, size_t n,
                                                             LogBase& log);

    // Replaces icon group `index` (ID entries first, then named ones) with
    // the images of the .ico file.
    [[nodiscard]] bool replaceIcon(const char* icoPathUtf8, int index, LogBase& log);
    [[nodiscard]] bool replaceIconWith(const IconFile& ico, int index, LogBase& log);
    [[nodiscard]] bool writeFile(const char* pathUtf8, LogBase& log);
    // The rebuilt image.
    [[nodiscard]] bool build(std::vector<uint8_t>& out, LogBase& log);

    const ExeResource& resources() const { return *m_root; }
    bool isPe32Plus() const { return m_pe32Plus; }

private:
    struct Section {
        char name[9] = {};
        uint32_t headerOffset = 0;
        uint32_t virtualSize = 0, virtualAddress = 0, sizeOfRawData = 0, pointerToRawData = 0;
    };
    [[nodiscard]] bool parse(LogBase& log);
    [[nodiscard]] bool checkEditable(LogBase& log);
    int sectionByRva(uint32_t rva) const;
    [[nodiscard]] bool parseDirectory(ExeResource& node, uint32_t offset, int depth, LogBase& log);

    std::vector<uint8_t> m_file;
    uint32_t m_ntOffset = 0;
    uint32_t m_optOffset = 0;
    uint16_t m_optSize = 0;
    bool m_pe32Plus = false;
    uint32_t m_dataDirOffset = 0;
    uint32_t m_numDirs = 0;
    uint32_t m_sectionAlign = 0, m_fileAlign = 0;
    std::vector<Section> m_sections;
    int m_rsrc = -1;
    // Where the resource directory lies in the file and how far it may reach.
    uint32_t m_rsrcFileOffset = 0, m_rsrcFileEnd = 0, m_rsrcRva = 0;
    uint32_t m_overlayStart = 0;
    uint32_t m_nodes = 0;
    std::unique_ptr<ExeResource> m_root;
};

} // namespace tessaro
