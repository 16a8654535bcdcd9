/*
 * Hands each buffer to the held decoder, or leaves it unchanged without one.
 */
#include "core/ZipDecodeProcessor.h"

#include "zip/PwdProtect.h"

namespace tessaro {

ZipDecodeProcessor::~ZipDecodeProcessor() = default;

void ZipDecodeProcessor::transform(unsigned char* data, uint32_t n) {
    if (m_decoder) m_decoder->decryptBytes(data, n);
}

} // namespace tessaro
