#pragma once

// The mail benches read a file the way the e-mail object's LoadEml does:
// the whole file into a buffer, handed over to the reader.

#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "mail/email/Email2.h"

#include <memory>

namespace tessaro::bench {

inline std::unique_ptr<Email2> loadEml(const char* path) {
    DataBuffer bytes;
    LogNull log;
    if (!bytes.loadFile(path, &log)) return nullptr;
    return std::unique_ptr<Email2>(
        Email2::createFromMimeBytes(bytes, true, nullptr, log, false, false));
}

} // namespace tessaro::bench
