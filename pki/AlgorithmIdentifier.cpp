#include "pki/AlgorithmIdentifier.h"

namespace tessaro {

AlgorithmIdentifier::~AlgorithmIdentifier() {
    // The IV of a content key is not secret, but the record may be reused for
    // another message: leave nothing behind.
    m_iv.secureClear();
}

void AlgorithmIdentifier::clear() {
    m_oid.clear();
    m_params.clear();
    m_intParam = 0;
    m_iv.secureClear();
    m_keyLength = 0;
}

} // namespace tessaro
