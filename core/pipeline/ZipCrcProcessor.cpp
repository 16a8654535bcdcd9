/*
 * Sums the plain bytes into a CRC, or, when encrypting, sends a header once per stream and then
 * encrypts the data in place.
 */
#include "core/pipeline/ZipCrcProcessor.h"

namespace tessaro {

ZipCrcProcessor::~ZipCrcProcessor() = default;

void ZipCrcProcessor::beginProcessing() {
    PassThroughProcessor::beginProcessing();
    m_headerSent = false;
    if (!m_encrypt) m_crc32.beginStream();
    m_crcResult = 0;
}

void ZipCrcProcessor::endProcessing() {
    if (!m_encrypt) m_crcResult = m_crc32.endStream();
}

void ZipCrcProcessor::onInput(const unsigned char* data, uint32_t n) {
    if (!m_encrypt) m_crc32.moreData(data, n);
}

int ZipCrcProcessor::beforeOutput() {
    if (!encrypting() || m_headerSent) return 0;
    uint32_t cap = 0;
    // Leaves before anything is sent and with m_headerSent still false, so a later call can try
    // again once 12 bytes fit.
    if (!m_next->getCapacity(cap) || cap < 12) return 1;
    if (!sendEncryptionHeader(m_encryptor, m_bytesOut)) return -1;
    m_headerSent = true;
    return 0;
}

void ZipCrcProcessor::transform(unsigned char* data, uint32_t n) {
    if (encrypting()) m_encryptor.encryptBytes(data, n);
}

} // namespace tessaro
