#pragma once

// The mail benches read a file the way the e-mail object's LoadEml does:
// the whole file into a buffer, handed over to the reader, with the
// certificate stores at hand for signed and encrypted layers.

#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "mail/email/Email2.h"
#include "pki/SystemCerts.h"

#include <memory>

namespace tessaro::bench {

inline std::unique_ptr<Email2> loadEml(const char* path) {
    DataBuffer bytes;
    LogNull log;
    if (!bytes.loadFile(path, &log)) return nullptr;
    SystemCerts certs;
    return std::unique_ptr<Email2>(
        Email2::createFromMimeBytes(bytes, true, &certs, log, false, false));
}

} // namespace tessaro::bench
