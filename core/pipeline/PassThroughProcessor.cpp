/*
 * Moves bytes through a stage in steps, either from the source (first stage) or from the ring that
 * an earlier stage fills. Each step sends no more than the next sink has room for and keeps the
 * rest for a later step. Subclass hooks see the data in a fixed order: onInput(), then
 * beforeOutput() in the first stage (the reverse in later ones), then transform() just before the
 * write.
 */
#include "core/pipeline/PassThroughProcessor.h"

#include "core/log/LogNull.h"
#include "core/stream/DataSource.h"

namespace tessaro {

PassThroughProcessor::~PassThroughProcessor() = default;

void PassThroughProcessor::beginProcessing() {
    m_bytesIn = m_bytesOut = 0;
    m_inPtr = nullptr;
    m_inPending = 0;
}

int64_t PassThroughProcessor::getPending() {
    int64_t pending = isFirstStage() ? m_inPending : 0;
    // The extra 1 keeps the stage counted as busy while something must still go out ahead of the
    // data, even with no bytes held.
    return pending + m_ring.held() + (outputPrepared() ? 0 : 1);
}

int PassThroughProcessor::pass(unsigned char* data, uint32_t n) {
    transform(data, n);
    if (!m_next->write(data, n)) return -1;
    m_bytesOut += n;
    return 0;
}

int PassThroughProcessor::processStep() {
    if (!m_next) return -1;
    if (isFirstStage()) {
        bool ended = m_source->endOfStream();
        if (m_inPending == 0 && !ended) {
            LogNull log;
            uint32_t n = 0;
            if (!m_input || !m_source->readChunk(m_input, m_inputSize, &n, log)) return -1;
            // Asked again because the read itself may have found the end.
            ended = m_source->endOfStream();
            m_bytesIn += n;
            m_inPtr = m_input;
            m_inPending = n;
            onInput(m_input, n);
        }
        // Also runs for an empty source, so that whatever must precede the data still goes out.
        if (m_inPending > 0 || ended) {
            int ready = beforeOutput();
            if (ready < 0) return -1;
            if (ready > 0) return 0;
        }
        uint32_t cap = 0;
        m_next->getCapacity(cap);
        // With 100 bytes pending and room for 60, this step sends 60 and the next 40 without
        // reading again.
        uint32_t n = m_inPending < cap ? m_inPending : cap;
        if (n > 0) {
            if (pass(m_inPtr, n) < 0) return -1;
            m_inPtr += n;
            m_inPending -= n;
        }
        if (m_inPending == 0 && ended) m_next->markEnd();
        return 0;
    }

    const unsigned char *first, *second;
    uint32_t firstLen, secondLen;
    m_ring.peek(first, firstLen, second, secondLen);
    if (firstLen == 0) {
        if (m_endOfData) {
            int ready = beforeOutput();
            if (ready < 0) return -1;
            if (ready == 0) m_next->markEnd();
        }
        return 0;
    }
    int ready = beforeOutput();
    if (ready < 0) return -1;
    if (ready > 0) return 0;
    uint32_t cap = 0;
    m_next->getCapacity(cap);
    const unsigned char* pieces[2] = {first, second};
    uint32_t lengths[2] = {firstLen, secondLen};
    // The ring's content can come in two pieces. With pieces of 30 and 40 and room for 50, 30 and
    // then 20 go out.
    for (int i = 0; i < 2 && cap > 0; ++i) {
        uint32_t n = lengths[i] < cap ? lengths[i] : cap;
        if (n == 0) break;
        // The ring is this stage's own memory, so the block may be changed
        // in place before it goes on.
        unsigned char* p = const_cast<unsigned char*>(pieces[i]);
        onInput(p, n);
        m_bytesIn += n;
        if (pass(p, n) < 0) return -1;
        m_ring.consume(n);
        cap -= n;
    }
    // Tell the next sink at once when this was the last of it.
    if (m_ring.held() == 0 && m_endOfData) m_next->markEnd();
    return 0;
}

} // namespace tessaro
