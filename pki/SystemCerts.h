#pragma once

#include "core/TessaroObject.h"

namespace tessaro {

// Certificate and key lookup in the system certificate stores and the
// in-memory repository, opened lazily on first need.
//
// The stores are not part of this build yet: the object holds nothing, and
// the PKCS#7 operations that take it find no certificate in it.
class SystemCerts : public TessaroObject {
public:
    SystemCerts();
    ~SystemCerts() override;

    SystemCerts(const SystemCerts&) = delete;
    SystemCerts& operator=(const SystemCerts&) = delete;
};

} // namespace tessaro
