#pragma once

#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsStringArray;

// A list of strings on its way to the script.
class TsStringArray : public TsObject {
public:
    TsStringArray();
    ~TsStringArray() override;

    int32_t count() const;
    // Moves the last string into out's text; false when the array is empty.
    bool pop(TsString& out);
    // Adopts an array the library made; null keeps the current one.
    void takeImpl(ClsStringArray* impl);

    ClsStringArray& impl() { return *m_array; }

private:
    std::unique_ptr<ClsStringArray> m_array;
    TsString m_result;
};

} // namespace tessaro
