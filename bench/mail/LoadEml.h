#pragma once

// The mail benches read a file the way the e-mail object's LoadEml does:
// the whole file into a buffer, handed over to the reader, with the
// certificate stores at hand for signed and encrypted layers.

#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "mail/email/Email2.h"
#include "pki/SystemCerts.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace tessaro::bench {

inline std::unique_ptr<Email2> loadEml(const char* path) {
    DataBuffer bytes;
    LogNull log;
    if (!bytes.loadFile(path, &log)) return nullptr;
    SystemCerts certs;
    return std::unique_ptr<Email2>(
        Email2::createFromMimeBytes(bytes, true, &certs, log, false, false));
}

// The decoded bytes of every attachment (a part with a file name) of a
// loaded e-mail.
inline size_t attachmentBytes(const Email2& root) {
    size_t n = 0;
    std::vector<const Email2*> todo{&root};
    while (!todo.empty()) {
        const Email2* e = todo.back();
        todo.pop_back();
        if (*e->filename() != 0) n += e->body().getSize();
        for (int32_t i = 0; i < e->getNumParts(); ++i)
            todo.push_back(e->getPart(i));
    }
    return n;
}

} // namespace tessaro::bench
