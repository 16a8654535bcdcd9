#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class ClsXml;
class LogBase;
class Output;
class ProgressMonitor;

// One parameter or file item of a form.
// An upload head in the verbose log, between two rules of dashes.
void logUploadHead(LogBase& log, const char* name, const char* head);

class HttpRequestItem : public TessaroObject {
public:
    HttpRequestItem() = default;
    ~HttpRequestItem() override = default;

    // Streamed from a file: that file's size; otherwise the held data's
    // length. ok = false if the file size cannot be read.
    uint64_t contentSize(LogBase& log, bool& ok) const;
    // A streamed item's file becomes its data.
    [[nodiscard]] bool loadFileData(LogBase& log);
    // The value to the output; counter grows by the bytes written.
    [[nodiscard]] bool writeContent(Output& out, LogBase& log, ProgressMonitor* monitor,
                                    uint64_t& counter);

    DataBuffer data;
    XString name;
    StringBuffer contentType;
    bool streamFromFile = false;
    XString filename;
    bool isText = false;
};

// The ordered parameters and file items of a request, written as an
// url-encoded text or as a multipart/form-data body.
class HttpRequestData {
public:
    HttpRequestData() = default;
    ~HttpRequestData() = default;
    HttpRequestData(const HttpRequestData&) = delete;
    HttpRequestData& operator=(const HttpRequestData&) = delete;

    void addParam(const char* nameUtf8, const char* valueUtf8, bool allowDuplicates);
    // A file item read from disk when the form is sent.
    void addStreamedFile(const char* nameUtf8, const char* pathUtf8, const char* contentType);
    void clear() { m_items.clear(); }
    int32_t count() const { return static_cast<int32_t>(m_items.size()); }
    HttpRequestItem* itemAt(int32_t i) const {
        return i >= 0 && i < count() ? m_items[static_cast<size_t>(i)].get() : nullptr;
    }

    void encodeUrlForm(StringBuffer& out, const char* charset) const;
    void joinParams(StringBuffer& out, const char* charset) const;

    // Exact byte length of the multipart body; 0 when a file cannot be
    // measured or a text cannot be converted.
    uint64_t computeMultipartLength(const char* boundary, const char* charset, LogBase& log) const;
    // The rest of an upload: the header lines after headerSoFar, the empty
    // line and the parts, to out.
    [[nodiscard]] bool sendMultipartFormData(const char* boundary, const char* charset, Output& out,
                                             const StringBuffer& headerSoFar,
                                             StringBuffer& headerOut, LogBase& log,
                                             ProgressMonitor* monitor, bool verbose);
    // The same request in memory (files loaded), for display.
    [[nodiscard]] bool buildMultipartFormData(const StringBuffer& headerSoFar, DataBuffer& out,
                                              const char* boundary, const char* charset,
                                              StringBuffer& headerOut, LogBase& log);

    void logParams(LogBase& log) const;
    void loadFromXml(ClsXml& xml);

private:
    // name=value pairs joined by '&', form-encoded or as they are.
    void writePairs(StringBuffer& out, const char* charset, bool encode) const;

    std::vector<std::unique_ptr<HttpRequestItem>> m_items;
};

} // namespace tessaro
