/*
 * Compresses a stage's input into one output block and passes that block on as the next sink has
 * room, encrypting it on the way if asked. The first stage reads chunks from its source; a later
 * one takes bytes from its ring. Both paths share compress and passOutput, and the block must be
 * passed on completely before compress fills it again. beginProcessing must run before the first
 * step, since it supplies the compressor.
 */
#include "core/pipeline/DeflateProcessor.h"

#include "core/flate/ZeeStream.h"
#include "core/log/LogNull.h"
#include "core/pipeline/PipelineReuse.h"
#include "core/stream/DataSource.h"

#include <new>

namespace tessaro {

DeflateProcessor::DeflateProcessor(int32_t level, bool computeCrc, bool computeAdler)
    : m_level(level), m_computeCrc(computeCrc), m_computeAdler(computeAdler),
      m_outBlock(takePipelineBlock(kOutputBlockSize)) {}

DeflateProcessor::~DeflateProcessor() {
    returnPipelineBlock(std::move(m_outBlock), kOutputBlockSize);
    if (PipelineReuse* reuse = PipelineReuse::current()) reuse->keepCompressor(std::move(m_stream));
}

void DeflateProcessor::beginProcessing() {
    if (PipelineReuse* reuse = PipelineReuse::current()) {
        // A compressor left from an earlier run goes back before another is taken, so it is not
        // lost to reuse.
        if (m_stream) reuse->keepCompressor(std::move(m_stream));
        m_stream = reuse->takeCompressor(m_level, m_computeAdler);
    }
    if (!m_stream) m_stream = std::make_unique<ZeeStream>(m_level, m_computeAdler);
    m_stream->setLevel(m_level);
    m_streamEnd = false;
    m_finished = false;
    m_headerSent = false;
    m_inPtr = nullptr;
    m_inPending = 0;
    m_bytesIn = m_bytesOut = 0;
    m_outHeld = m_outPassed = 0;
    if (m_computeCrc && !m_encrypt) m_crc32.beginStream();
    m_crcResult = 0;
    m_adler = 1;
}

void DeflateProcessor::endProcessing() {
    if (m_computeCrc && !m_encrypt) m_crcResult = m_crc32.endStream();
}

// The extra 1 keeps the run going until the compressor has written its end, even when no bytes are
// held. Once finished, with 300 bytes held, 100 passed on and an empty ring, the result is 200.
int64_t DeflateProcessor::getPending() {
    // Compressed bytes not yet passed on count too: a run must not end while
    // the next sink still has to take them.
    int64_t pending = m_finished ? 0 : 1;
    if (isFirstStage()) pending += m_inPending;
    pending += m_outHeld - m_outPassed;
    return pending + m_ring.held();
}

void DeflateProcessor::takeInput(const unsigned char* data, uint32_t n) {
    m_bytesIn += n;
    if (m_computeCrc && !m_encrypt) m_crc32.moreData(data, n);
    if (m_computeAdler) m_adler = ZeeStream::adler32(m_adler, data, n);
}

// Fills the output block from its start, so the caller must have m_outHeld at 0. On return m_inPtr
// and m_inPending describe the input not yet taken.
bool DeflateProcessor::compress(bool finishing) {
    ZeeStream& z = *m_stream;
    z.nextIn = m_inPtr;
    z.availIn = m_inPending;
    z.nextOut = m_outBlock.get();
    z.availOut = kOutputBlockSize;
    bool streamEnd = false;
    // Its refusals all set failed(), read next (input and room are given).
    (void)z.deflateStep(finishing, streamEnd);
    if (z.failed()) return false;
    if (streamEnd && finishing) {
        m_streamEnd = true;
        m_finished = true;
    }
    m_inPtr = z.nextIn;
    m_inPending = z.availIn;
    m_outHeld = kOutputBlockSize - z.availOut;
    m_outPassed = 0;
    return true;
}

int DeflateProcessor::passOutput() {
    if (m_outHeld <= m_outPassed || !m_next) return 0;
    uint32_t cap = 0;
    // No room is not a failure: the bytes stay held and the next step tries again.
    if (!m_next->getCapacity(cap)) return 0;
    if (encrypting() && !m_headerSent) {
        // The header must fit whole. With room for 100 and 300 bytes held, 12 go to the header and
        // 88 to data, leaving 212 for later steps.
        if (cap < 12) return 0;
        if (!sendEncryptionHeader(m_encryptor, m_bytesOut)) return -1;
        m_headerSent = true;
        cap -= 12;
    }
    uint32_t n = m_outHeld - m_outPassed;
    if (n > cap) n = cap;
    if (n == 0) return 0;
    unsigned char* p = m_outBlock.get() + m_outPassed;
    // Encrypts in place, and just the n bytes about to be written: the cipher's state advances
    // with each byte, so the rest must wait its turn and not be encrypted twice.
    if (encrypting()) m_encryptor.encryptBytes(p, n);
    if (!m_next->write(p, n)) return -1;
    m_bytesOut += n;
    m_outPassed += n;
    if (m_outPassed == m_outHeld) m_outHeld = m_outPassed = 0;
    return 0;
}

int DeflateProcessor::processStep() {
    if (!m_stream || !m_outBlock) return -1;
    if (isFirstStage()) {
        bool ended = m_source->endOfStream();
        if (m_inPending == 0 && !ended) {
            LogNull log;
            uint32_t n = 0;
            if (!m_input || !m_source->readChunk(m_input, m_inputSize, &n, log)) return -1;
            // Asked again because this read may have reached the end; the last chunk can then be
            // compressed with finishing set.
            ended = m_source->endOfStream();
            m_inPtr = m_input;
            m_inPending = n;
            takeInput(m_input, n);
        }
        // Compress only when the previous output was passed on completely.
        if (m_outHeld == 0 && (m_inPending > 0 || (ended && !m_finished))) {
            if (!compress(ended)) return -1;
        }
        if (passOutput() < 0) return -1;
        if (m_outHeld == 0 && m_inPending == 0 && ended && m_finished && m_next) m_next->markEnd();
        return 0;
    }

    bool finishing = false;
    // Finishing waits until the ring and the output block are both empty, so the stream is not
    // closed ahead of data still queued.
    if (m_ring.held() == 0 && m_outHeld == 0) {
        finishing = m_endOfData;
        if (finishing && m_finished) {
            if (m_next) m_next->markEnd();
            return 0;
        }
    }
    if (m_outHeld == 0 && (m_ring.held() > 0 || finishing)) {
        const unsigned char *first, *second;
        uint32_t firstLen, secondLen;
        m_ring.peek(first, firstLen, second, secondLen);
        m_inPtr = first;
        // Only the first span is offered; bytes that wrap round to the second are left for a later
        // step.
        m_inPending = firstLen;
        if (!compress(finishing)) return -1;
        // If 1000 bytes were offered and 200 are left, 800 were consumed. Only these are counted
        // and checksummed, since the other 200 stay in the ring and are offered again.
        uint32_t consumed = firstLen - m_inPending;
        if (consumed) {
            takeInput(first, consumed);
            m_ring.consume(consumed);
        }
        // The pointer led into the ring, whose space may be refilled before the next step, so it
        // is not kept.
        m_inPtr = nullptr;
        m_inPending = 0;
    }
    if (passOutput() < 0) return -1;
    if (m_finished && m_outHeld == 0 && m_ring.held() == 0 && m_endOfData && m_next)
        m_next->markEnd();
    return 0;
}

} // namespace tessaro
