#pragma once

namespace tessaro {

// The content type of a file extension (without the dot), compared without
// regard to ASCII case; "application/octet-stream" when it is not known.
const char* contentTypeForExtension(const char* extension);
// The same for the text after the last '.' of a file name; a name without
// '.' is "application/octet-stream".
const char* contentTypeForFileName(const char* fileName);

} // namespace tessaro
