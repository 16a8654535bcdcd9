#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/xml/XmlArena.h"

#include <cstdint>

namespace tessaro {

class StringBuffer;
class TreeNode;

// The document record shared by every node of one XML tree: its root, the
// XML declaration, the xml-stylesheet instructions, the DOCTYPE and the other
// processing instructions (kept so the writer can put them back), a serial
// number and the count of facades holding nodes of the document.
//
// The root owns this record; the record owns the declaration and stylesheet
// nodes and its two texts, not the root.
class TreeInfo : public TessaroObject {
public:
    static constexpr uint8_t kAlive = 0xCE;
    static constexpr uint8_t kDead = 0x31;

    TreeInfo();
    ~TreeInfo() override;

    TreeInfo(const TreeInfo&) = delete;
    TreeInfo& operator=(const TreeInfo&) = delete;

    bool isValid() const { return m_validity == kAlive; }

    uint8_t m_validity = kAlive;
    TreeNode* m_root = nullptr;
    // Tag "xml"; its attributes are the declaration's pseudo-attributes.
    TreeNode* m_declaration = nullptr;
    // One node per xml-stylesheet instruction, holding its pseudo-attributes.
    ExtPtrArray m_stylesheets;
    // Every other processing instruction verbatim, each followed by LF.
    StringBuffer* m_otherPis = nullptr;
    // The DOCTYPE declaration verbatim from "<" to ">", followed by LF.
    StringBuffer* m_doctype = nullptr;
    int32_t m_serial;
    int32_t m_refCount = 0;
    // The chunks the parse filled, held while every piece of every node of
    // the document lies in them and no piece in them belongs elsewhere:
    // deleting the document then frees them at once, without a visit. The
    // first change that gives a node a new piece (tag, content, attributes,
    // a child) or brings another document in lets go of them, and so does
    // the record's end when its document moves into another; from then on
    // each chunk goes with its last piece. Releasing pieces keeps the rule:
    // a chunk freed by its count leaves the list.
    XmlChunkList m_parseChunks;
};

} // namespace tessaro
