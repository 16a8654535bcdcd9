#pragma once

#include <cstdint>

namespace tessaro {

class LogBase;
class StringBuffer;

// Content type of a file-name extension (given without the dot, any case).
// out is emptied; it stays empty for an unknown extension.
void contentTypeForExtension(const char* ext, StringBuffer& out, LogBase* log);
// The same for the extension after the last '.' of a file name.
void contentTypeForFileName(const char* fileName, StringBuffer& out, LogBase* log);
// The general table alone, which the HTTP client labels the files of a form
// upload with: the constant text of the type, "application/octet-stream" for
// an unknown or null extension.
const char* generalContentType(const char* ext);
// The same for the extension after the last '.' of a file name; a null name
// or one without '.' is "application/octet-stream".
const char* generalContentTypeForFileName(const char* fileName);
// Row index of the attachment table (extension through ext); null past the
// end. Lets the e-mail object find an extension for a content type.
const char* attachmentTypeRow(int32_t index, const char** ext);

} // namespace tessaro
