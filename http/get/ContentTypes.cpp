/*
 * Maps a file extension or a file name to a MIME type by searching a constant table compiled into
 * the program. A file name is first cut down to the text after its last dot, then takes the same
 * search as a bare extension, so both entry points agree. Input that leads to no row ends in one
 * shared fallback, so callers get a usable string and not null. Nothing here is changed at run
 * time, so calls may come in any order.
 */
#include "http/get/ContentTypes.h"

#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

// One row of the table. Both pointers refer to string literals, so a row owns nothing and needs no
// clean-up.
struct ExtensionType {
    // Written without the dot, since the search compares it with text that has none. Its letter
    // case does not matter: the row "Z" also matches "z".
    const char* extension;
    // Handed to callers as it stands, so it must stay valid for the whole run, as a literal does.
    const char* type;
};

// Searched in order; the first match wins.
const ExtensionType kTypes[] = {
    {"abs", "audio/mpeg"},
    {"mp1", "audio/mpeg"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mpa", "audio/mpeg"},
    {"mpega", "audio/mpeg"},
    {"ai", "application/postscript"},
    {"eps", "application/postscript"},
    {"ps", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"aim", "application/x-aim"},
    {"art", "image/x-jg"},
    {"wmv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"ulw", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"avx", "video/x-rad-screenplay"},
    {"bcpio", "application/x-bcpio"},
    {"bin", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"dib", "image/bmp"},
    {"body", "text/html"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"cdf", "application/x-cdf"},
    {"cer", "application/x-x509-ca-cert"},
    {"class", "application/java"},
    {"cpio", "application/x-cpio"},
    {"csh", "application/x-csh"},
    {"css", "text/css"},
    {"doc", "application/msword"},
    {"dtd", "text/plain"},
    {"java", "text/plain"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"dv", "video/x-dv"},
    {"dvi", "application/x-dvi"},
    {"etx", "text/x-setext"},
    {"gif", "image/gif"},
    {"gtar", "application/x-gtar"},
    {"gz", "application/x-gzip"},
    {"hdf", "application/x-hdf"},
    {"hqx", "application/mac-binhex40"},
    {"htc", "text/x-component"},
    {"ief", "image/ief"},
    {"jad", "text/vnd.sun.j2me.app-descriptor"},
    {"jar", "application/java-archive"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"kar", "audio/x-midi"},
    {"mid", "audio/x-midi"},
    {"midi", "audio/x-midi"},
    {"smf", "audio/x-midi"},
    {"latex", "application/x-latex"},
    {"m3u", "audio/x-mpegurl"},
    {"mac", "image/x-macpaint"},
    {"pnt", "image/x-macpaint"},
    {"man", "application/x-troff-man"},
    {"me", "application/x-troff-me"},
    {"mif", "application/x-mif"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"movie", "video/x-sgi-movie"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpv2", "video/mpeg2"},
    {"ms", "application/x-wais-source"},
    {"src", "application/x-wais-source"},
    {"nc", "application/x-netcdf"},
    {"oda", "application/oda"},
    {"pbm", "image/x-portable-bitmap"},
    {"pct", "image/pict"},
    {"pic", "image/pict"},
    {"pict", "image/pict"},
    {"pdf", "application/pdf"},
    {"pgm", "image/x-portable-graymap"},
    {"pls", "audio/x-scpls"},
    {"png", "image/png"},
    {"pnm", "image/x-portable-anymap"},
    {"ppm", "image/x-portable-pixmap"},
    {"psd", "image/x-photoshop"},
    {"qti", "image/x-quicktime"},
    {"qtif", "image/x-quicktime"},
    {"ras", "image/x-cmu-raster"},
    {"rgb", "image/x-rgb"},
    {"rm", "application/vnd.rn-realmedia"},
    {"roff", "application/x-troff"},
    {"t", "application/x-troff"},
    {"tr", "application/x-troff"},
    {"rtf", "application/rtf"},
    {"rtx", "text/richtext"},
    {"sh", "application/x-sh"},
    {"shar", "application/x-shar"},
    {"sv4cpio", "application/x-sv4cpio"},
    {"sv4crc", "application/x-sv4crc"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tcl", "application/x-tcl"},
    {"tex", "application/x-tex"},
    {"texi", "application/x-texinfo"},
    {"texinfo", "application/x-texinfo"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"ustar", "application/x-ustar"},
    {"xbm", "image/x-xbitmap"},
    {"xpm", "image/x-xpixmap"},
    {"xwd", "image/x-xwindowdump"},
    {"wav", "audio/x-wav"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"wml", "text/vnd.wap.wml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmls", "text/vnd.wap.wmls"},
    {"wmlscriptc", "application/vnd.wap.wmlscriptc"},
    {"wrl", "x-world/x-vrml"},
    {"Z", "application/x-compress"},
    {"zip", "application/zip"},
    {"xml", "text/xml"},
};

// The rows for "bin" and "exe" give this same text, so a caller cannot tell an unknown extension
// from those two by the result.
const char* const kOctetStream = "application/octet-stream";

} // namespace

// Scans the table from the top and returns the matching row's own pointer; the caller must not
// free it.
const char* contentTypeForExtension(const char* extension) {
    // Must come before the loop, because strcasecmp may not be given a null pointer.
    if (extension == nullptr) return kOctetStream;
    // The whole extension has to match, not just its start: "jpgx" does not find "jpg", and ".gif"
    // with its dot does not find "gif".
    for (const ExtensionType& e : kTypes)
        if (strcasecmp(e.extension, extension) == 0) return e.type;
    // An empty extension also ends here, as no row has an empty key.
    return kOctetStream;
}

// Only the last dot counts: "backup.tar.gz" is looked up as "gz" and gives "application/x-gzip",
// while ".html" gives "text/html".
const char* contentTypeForFileName(const char* fileName) {
    // A null name skips strrchr, which needs a real string, and is then treated like a name
    // without a dot.
    const char* dot = fileName ? std::strrchr(fileName, '.') : nullptr;
    // For a name ending in a dot, dot + 1 points at the terminating zero, a valid empty string.
    // Directories are not split off: "a.d/readme" is looked up as "d/readme", which matches no row
    // and gives the fallback.
    return dot ? contentTypeForExtension(dot + 1) : kOctetStream;
}

} // namespace tessaro
