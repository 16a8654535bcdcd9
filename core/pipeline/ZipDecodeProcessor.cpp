/*
 * Decrypts each block in place on its way through, or leaves it unchanged without a decoder.
 */
#include "core/pipeline/ZipDecodeProcessor.h"

#include "crypto/modes/PwdProtect.h"

namespace tessaro {

ZipDecodeProcessor::~ZipDecodeProcessor() = default;

void ZipDecodeProcessor::transform(unsigned char* data, uint32_t n) {
    if (m_decoder) m_decoder->decryptBytes(data, n);
}

} // namespace tessaro
