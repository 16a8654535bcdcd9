/*
 * Drives a chain of stages in rounds: all are started, then each is stepped in order until the
 * work is done, then all are finished. A failed step or an abort returns at once, so endProcessing
 * is not called on that path and results set there are not available.
 */
#include "core/pipeline/DataPipeline.h"

#include "core/log/LogBase.h"
#include "core/pipeline/DataProcessor.h"
#include "core/progress/ProgressMonitor.h"

#include <atomic>
#include <cstdio>

namespace tessaro {

namespace {
std::atomic<int32_t> g_pipelineCounter{1};
} // namespace

DataPipeline::DataPipeline() {
    char name[40];
    std::snprintf(name, sizeof name, "DataPipeline_%d", g_pipelineCounter.fetch_add(1));
    m_name.append(name);
}

DataPipeline::~DataPipeline() = default;

void DataPipeline::addProcessor(DataProcessor* processor) {
    if (processor) m_processors.appendPtr(processor);
}

DataProcessor* DataPipeline::stage(int32_t i) const {
    return static_cast<DataProcessor*>(m_processors.elementAt(i));
}

bool DataPipeline::run(ProgressMonitor* monitor, LogBase& log) {
    int32_t n = m_processors.getSize();
    if (n == 0) return true;
    for (int32_t i = 0; i < n; ++i)
        stage(i)->beginProcessing();
    for (;;) {
        bool sourceEnded = false;
        int64_t pending = 0;
        for (int32_t i = 0; i < n; ++i) {
            DataProcessor* p = stage(i);
            if (p->processStep() == -1) {
                log.LogError("Data pipeline failure (1)");
                return false;
            }
            if (monitor && monitor->abortRequested()) {
                log.LogError("Application aborted data pipeline.");
                return false;
            }
            if (i == 0) sourceEnded = p->sourceAtEnd();
            pending += p->getPending();
        }
        // Both must hold in the same round: after the source ends, later stages may still have
        // bytes in their rings, and ending then would cut the output short.
        if (sourceEnded && pending == 0) break;
    }
    for (int32_t i = 0; i < n; ++i)
        stage(i)->endProcessing();
    return true;
}

} // namespace tessaro
