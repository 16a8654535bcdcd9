#pragma once

#include <cstdint>

namespace tessaro {

class ExtPtrArray;
class LogBase;
class MimeMessage2;
class StringBuffer;
class TreeNode;

// The XML form of e-mails kept in bundle files: one "mime_message" element
// per message, header fields as child elements (addresses split into name
// and address, parameters as attributes), the body as text or as nested
// "subpart" elements. Writing lives on Email2 (getXml) and MimeMessage2
// (toXml, headerToXml); these read it back.

// Every "mime_message" element of the text, depth-first, not entering a found
// one, as MIME trees appended to out (owned MimeMessage2 items). False only
// when the text holds no XML element at all.
[[nodiscard]] bool mimeMessagesFromXml(const StringBuffer& xml, ExtPtrArray& out, LogBase& log);

// One "mime_message" element as a MIME tree owned by the caller; null when
// its "header" or "body" child is missing.
MimeMessage2* mimeMessageFromXmlElement(TreeNode* element, LogBase& log);

// Every "mime_message" element under root in document order (not entering a
// found one).
void collectMimeMessageElements(TreeNode* root, ExtPtrArray& out);

} // namespace tessaro
