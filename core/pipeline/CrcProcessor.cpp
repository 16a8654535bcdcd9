/*
 * Opens a CRC-32 stream when a run begins and stores its result when the run ends; until then
 * getCrc returns 0.
 */
#include "core/pipeline/CrcProcessor.h"

namespace tessaro {

CrcProcessor::~CrcProcessor() = default;

void CrcProcessor::beginProcessing() {
    PassThroughProcessor::beginProcessing();
    m_crc32.beginStream();
    m_crcResult = 0;
}

void CrcProcessor::endProcessing() {
    m_crcResult = m_crc32.endStream();
}

} // namespace tessaro
