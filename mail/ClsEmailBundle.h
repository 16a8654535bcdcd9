#pragma once

#include "core/ClsBase.h"

#include <cstdint>

namespace tessaro {

// An ordered collection of e-mail messages; empty until the mail subsystem
// fills bundles.
class ClsEmailBundle : public ClsBase {
public:
    ClsEmailBundle();
    ~ClsEmailBundle() override;

    int32_t get_MessageCount() const { return 0; }
};

} // namespace tessaro
