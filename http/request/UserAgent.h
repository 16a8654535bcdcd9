#pragma once

#include "core/text/StringBuffer.h"

namespace tessaro {

// A browser identity as the request model knows it: its full text, the
// product and version parts, and two further texts that start empty.
struct UserAgent {
    StringBuffer fullText{"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"};
    StringBuffer product{"Mozilla"};
    StringBuffer version{"4.0"};
    StringBuffer comment;
    StringBuffer extra;
};

} // namespace tessaro
