#pragma once

#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"

namespace tessaro {

class DataProcessor;
class LogBase;
class ProgressMonitor;

// A chain of processing stages between a source (read by the first stage)
// and a final sink (written by the last). run steps every stage in turn
// until the source is exhausted and no stage holds anything back.
// The pipeline does not own its stages.
class DataPipeline {
public:
    DataPipeline();
    virtual ~DataPipeline();

    DataPipeline(const DataPipeline&) = delete;
    DataPipeline& operator=(const DataPipeline&) = delete;

    void addProcessor(DataProcessor* processor);
    // Returns false if a step fails (logged as "Data pipeline failure (1)")
    // or the run is aborted (logged as "Application aborted data pipeline.").
    // With no stages there is nothing to do, so true.
    [[nodiscard]] bool run(ProgressMonitor* monitor, LogBase& log);
    const StringBuffer& name() const { return m_name; }

private:
    DataProcessor* stage(int32_t i) const;

    ExtPtrArray m_processors;
    StringBuffer m_name;
};

} // namespace tessaro
