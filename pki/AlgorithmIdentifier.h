#pragma once

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// The algorithm-identifier record of a PKCS#7 content encryption: the object
// identifier in dotted decimal, the raw parameter bytes, an integer
// parameter, the IV and the key length in bits. The crypt facade fills one
// for the enveloping code and configures itself from one when unenveloping.
class AlgorithmIdentifier {
public:
    AlgorithmIdentifier() = default;
    virtual ~AlgorithmIdentifier();

    AlgorithmIdentifier(const AlgorithmIdentifier&) = delete;
    AlgorithmIdentifier& operator=(const AlgorithmIdentifier&) = delete;

    // Empties every field.
    void clear();

    StringBuffer m_oid;
    DataBuffer m_params;
    int32_t m_intParam = 0;
    DataBuffer m_iv;
    int32_t m_keyLength = 0;
};

} // namespace tessaro
