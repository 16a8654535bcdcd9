#pragma once

#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <memory>

namespace tessaro {

class ClsEmailBundle;

// The wrapper of an e-mail bundle.
class TsEmailBundle : public TsObject {
public:
    TsEmailBundle();
    ~TsEmailBundle() override;
    ClsBase* logOwner() override;

    // Adopts a bundle the library made; null keeps the current one.
    void takeImpl(ClsEmailBundle* impl);
    ClsEmailBundle& impl() { return *m_impl; }

private:
    std::unique_ptr<ClsEmailBundle> m_impl;
    TsString m_result;
};

} // namespace tessaro
