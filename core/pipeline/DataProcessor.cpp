/*
 * Gives pipeline stages their common parts: a numbered name, a ring for input from the stage
 * before, an input block for the first stage, and the start of zip encryption. The default begin,
 * step and end methods do nothing, so a stage overrides what it needs.
 */
#include "core/pipeline/DataProcessor.h"

#include "core/log/LogNull.h"
#include "core/pipeline/PipelineReuse.h"
#include "core/stream/DataSource.h"
#include "crypto/modes/PwdProtect.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace tessaro {

namespace {
std::atomic<int32_t> g_processorCounter{1};
} // namespace

DataProcessor::DataProcessor() {
    char name[40];
    std::snprintf(name, sizeof name, "processor_%d", g_processorCounter.fetch_add(1));
    m_name.append(name);
    // Without its ring the processor takes no input: writes fail, not crash.
    (void)resetBuffer(kRingSize);
}

DataProcessor::~DataProcessor() {
    returnPipelineBlock(std::move(m_ownedInput), m_ownedInputSize);
}

const char* DataProcessor::processorName() {
    return "nothing";
}

void DataProcessor::beginProcessing() {}

void DataProcessor::endProcessing() {}

int DataProcessor::processStep() {
    return 0;
}

bool DataProcessor::allocInput(uint32_t size) {
    returnPipelineBlock(std::move(m_ownedInput), m_ownedInputSize);
    // A size of 50000 takes a block of 50004; one too large for the extra 4 gives 0 and no block,
    // rather than wrapping to a tiny one.
    m_ownedInputSize = size <= UINT32_MAX - 4 ? size + 4 : 0;
    m_ownedInput = m_ownedInputSize != 0 ? takePipelineBlock(m_ownedInputSize) : nullptr;
    m_input = m_ownedInput.get();
    m_inputSize = m_input ? size : 0;
    return m_input != nullptr;
}

void DataProcessor::setInput(unsigned char* block, uint32_t size) {
    // An owned block is given back first; m_input then points at memory the caller must keep
    // alive.
    returnPipelineBlock(std::move(m_ownedInput), m_ownedInputSize);
    m_input = block;
    m_inputSize = block ? size : 0;
}

bool DataProcessor::sendEncryptionHeader(PwdProtect& encryptor, uint64_t& bytesOut) {
    if (!m_next) return false;
    LogNull log;
    unsigned char header[12];
    encryptor.setPassword(password(), log);
    if (!encryptor.createEncryptionHeader(m_checkValue, header, log)) return false;
    if (!m_next->write(header, 12)) return false;
    // Counted only once the sink has accepted the header.
    bytesOut += 12;
    return true;
}

bool DataProcessor::sourceAtEnd() {
    return !m_source || m_source->endOfStream();
}

} // namespace tessaro
