#pragma once

namespace tessaro {

// Root of the public wrapper classes. A script instance owns one and deletes
// it through this destructor without knowing its class.
class TsObject {
public:
    TsObject() = default;
    virtual ~TsObject() = default;

    TsObject(const TsObject&) = delete;
    TsObject& operator=(const TsObject&) = delete;
};

} // namespace tessaro
