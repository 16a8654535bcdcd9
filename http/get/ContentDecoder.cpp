// Undoing a response body's content codings, in memory or in a file, with
// one loop over the layers and one decoder per coding.
#include "http/get/ContentDecoder.h"

#include "core/flate/TessaroLzw.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/output/OutputDataBuffer.h"
#include "core/output/OutputFile.h"
#include "core/pipeline/Gzip.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/HttpResponseHeader.h"
#include "mime/MimeField.h"
#include "platform/filelength.h"

#include <cstring>
#include <memory>

namespace tessaro {

namespace {

// More codings than this on one body are refused: each layer costs a pass
// over the whole body, and no server needs a deep stack.
constexpr size_t kMaxCodingLayers = 8;

const char* codingName(ContentDecoder::Coding c) {
    switch (c) {
    case ContentDecoder::Coding::Gzip:
        return "gzip";
    case ContentDecoder::Coding::Deflate:
        return "deflate";
    case ContentDecoder::Coding::Compress:
        return "compress";
    }
    return "?";
}

// Passes writes on while the bytes written stay within the bound (0: none).
class CappedOutput : public Output {
public:
    CappedOutput(Output& inner, uint64_t bound) : m_inner(inner), m_bound(bound) {}
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override {
        if (!take(uint64_t(itemSize) * count)) return 0;
        return m_inner.write(data, itemSize, count, monitor, log);
    }
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override {
        if (itemSize != 0 && count > UINT64_MAX / itemSize) return 0;
        if (!take(itemSize * count)) return 0;
        return m_inner.write64(data, itemSize, count, monitor, log);
    }
    bool passed() const { return m_passed; }

private:
    bool take(uint64_t n) {
        if (m_bound != 0 && n > m_bound - m_total) {
            m_passed = true;
            return false;
        }
        m_total += n;
        return true;
    }

    Output& m_inner;
    uint64_t m_bound;
    uint64_t m_total = 0;
    bool m_passed = false;
};

// The whole source, one coding undone, into the output.
bool undoCoding(ContentDecoder::Coding coding, DataSource& source, Output& out, LogBase& log) {
    Gzip gz;
    switch (coding) {
    case ContentDecoder::Coding::Gzip:
        return gz.inflateMembersExactly(source, out, log);
    case ContentDecoder::Coding::Deflate: {
        // Usually zlib-framed (RFC 1950); some servers send raw deflate.
        unsigned char h[2] = {0, 0};
        uint32_t got = 0;
        const bool zlib =
            source.peekChunk(h, 2, &got, log) && got == 2 && Gzip::isZlibHeader(h[0], h[1]);
        return zlib ? gz.inflateZlibExactly(source, out, log)
                    : gz.inflateRawExactly(source, out, log);
    }
    case ContentDecoder::Coding::Compress: {
        TessaroLzw lzw;
        return lzw.decompress(source, out, true, log) == 0;
    }
    }
    return false;
}

// Splits a list value at its commas, each item trimmed of blanks and tabs.
template <class Item> void forEachListItem(const char* value, Item item) {
    const char* p = value;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        const char* end = comma ? comma : p + std::strlen(p);
        const char* b = p;
        while (b < end && (*b == ' ' || *b == '\t'))
            ++b;
        const char* e = end;
        while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
            --e;
        if (e > b && !item(b, static_cast<int32_t>(e - b))) return;
        if (comma == nullptr) return;
        p = comma + 1;
    }
}

} // namespace

// Where the body lives between the layers.
class ContentDecoder::Store {
public:
    virtual ~Store() = default;
    // The body as it stands, from its start; null on failure (logged).
    virtual std::unique_ptr<DataSource> open(LogBase& log) = 0;
    // Where the body one coding less goes; null on failure (logged).
    virtual Output* begin(LogBase& log) = 0;
    // What begin's output got becomes the body.
    [[nodiscard]] virtual bool adopt(LogBase& log) = 0;
    // After a failure: the work so far goes.
    virtual void discard() = 0;
};

class ContentDecoder::MemoryStore : public ContentDecoder::Store {
public:
    explicit MemoryStore(DataBuffer& body) : m_body(body) {}
    std::unique_ptr<DataSource> open(LogBase&) override {
        auto source = std::make_unique<MemoryDataSource>();
        source->setComputeCrc(false);
        source->setData(m_body.getData(), m_body.getSize(), false);
        return source;
    }
    Output* begin(LogBase&) override {
        m_next.clear();
        m_out = std::make_unique<OutputDataBuffer>(&m_next);
        return m_out.get();
    }
    bool adopt(LogBase&) override {
        m_out.reset();
        m_body.takeFrom(m_next);
        return true;
    }
    void discard() override {
        m_out.reset();
        m_next.clear();
        m_body.clear();
    }

private:
    DataBuffer& m_body;
    DataBuffer m_next;
    std::unique_ptr<OutputDataBuffer> m_out;
};

class ContentDecoder::FileStore : public ContentDecoder::Store {
public:
    FileStore(const XString& path, uint64_t start) : m_start(start) {
        m_path.copyFromX(path);
        m_current.copyFromX(path);
        m_dir.copyFromX(path);
        removeFileNamePart(m_dir);
    }
    ~FileStore() override { discard(); }

    std::unique_ptr<DataSource> open(LogBase& log) override {
        std::unique_ptr<FileDataSource> source(openFileDataSource(m_current.getUtf8(), log));
        if (!source) return nullptr;
        source->setComputeCrc(false);
        if (!m_currentIsTemp && m_start > 0 &&
            !source->seekAbsolute(static_cast<int64_t>(m_start), log))
            return nullptr;
        return source;
    }
    Output* begin(LogBase& log) override {
        if (m_checkOnly) return &m_nothing;
        m_out = std::make_unique<OutputFile>();
        if (!m_out->createTempFile("tsdec", m_dir.getUtf8(), m_next, log)) {
            m_out.reset();
            m_next.clear();
            return nullptr;
        }
        return m_out.get();
    }
    bool adopt(LogBase& log) override {
        if (m_checkOnly) return true;
        m_out->close();
        m_out.reset();
        dropCurrentTemp();
        m_current.copyFromX(m_next);
        m_currentIsTemp = true;
        m_next.clear();
        (void)log;
        return true;
    }
    void discard() override {
        m_out.reset();
        if (m_next.getSizeUtf8() > 0) (void)deleteFileX(m_next, nullptr); // cleanup
        m_next.clear();
        dropCurrentTemp();
    }

    // From now on the layers are only decoded, into nothing: the body as
    // it stands is what the file gets.
    void checkOnly() { m_checkOnly = true; }

    // The decoded body stays in its temporary file, which the caller takes
    // (out: its path; empty when the body was never decoded).
    void handOver(XString& out) {
        out.clear();
        if (!m_currentIsTemp) return;
        out.copyFromX(m_current);
        m_current.copyFromX(m_path);
        m_currentIsTemp = false;
    }

    // The decoded body takes the place of the coded one in the file. It is
    // written into the file, whatever its length, never renamed over it:
    // the file keeps its name, the links to it and its permissions.
    [[nodiscard]] bool finish(LogBase& log) {
        if (!m_currentIsTemp) return true;
        // The file keeps what it held before the body.
        bool ok = platform::setFileLength(m_path.getUtf8(), static_cast<int64_t>(m_start));
        if (!ok) log.LogError("Failed to cut the file back to where the body began.");
        std::unique_ptr<FileDataSource> decoded;
        OutputFile out;
        if (ok) decoded.reset(openFileDataSource(m_current.getUtf8(), log));
        ok = ok && decoded && out.openForAppend(m_path, log) &&
             decoded->copyToOutput(out, nullptr, &log);
        out.close();
        if (!ok) log.LogError("Failed to put the decoded body in place of the coded one.");
        return ok;
    }

private:
    void dropCurrentTemp() {
        if (!m_currentIsTemp) return;
        (void)deleteFileX(m_current, nullptr); // cleanup
        m_current.copyFromX(m_path);
        m_currentIsTemp = false;
    }

    XString m_path;
    XString m_dir;
    uint64_t m_start;
    bool m_checkOnly = false;
    // The file that holds the body as it stands.
    XString m_current;
    bool m_currentIsTemp = false;
    XString m_next;
    std::unique_ptr<OutputFile> m_out;
    Output m_nothing;
};

bool ContentDecoder::readCodings(const HttpResponseHeader& header, LogBase& log) {
    m_layers.clear();
    const MimeHeader& fields = header.fields();
    bool ok = true;
    for (int32_t i = 0; ok && i < fields.getNumFields(); ++i) {
        const MimeField* f = fields.getFieldAt(i);
        if (f == nullptr || !f->nameEquals("Content-Encoding")) continue;
        forEachListItem(f->getValue(), [&](const char* name, int32_t n) {
            StringBuffer token;
            token.appendN(name, n);
            if (token.equalsIgnoreCase("identity")) return true;
            if (token.equalsIgnoreCase("gzip") || token.equalsIgnoreCase("x-gzip"))
                m_layers.push_back(Coding::Gzip);
            else if (token.equalsIgnoreCase("deflate"))
                m_layers.push_back(Coding::Deflate);
            else if (token.equalsIgnoreCase("compress") || token.equalsIgnoreCase("x-compress"))
                m_layers.push_back(Coding::Compress);
            else {
                log.LogError("The response body has a content coding this client cannot decode.");
                log.LogData("contentEncoding", token.getString());
                ok = false;
                return false;
            }
            if (m_layers.size() > kMaxCodingLayers) {
                log.LogError("The response body has too many content codings.");
                log.LogDataLong("maxCodings", static_cast<int32_t>(kMaxCodingLayers));
                ok = false;
                return false;
            }
            return true;
        });
    }
    if (!ok) m_layers.clear();
    return ok;
}

bool ContentDecoder::undoLayers(Store& store, size_t last, size_t end, uint64_t bound,
                                bool& tooLarge, LogBase& log, ProgressMonitor* monitor) const {
    tooLarge = false;
    if (monitor && end > last) monitor->progressInfo("HttpInfo", "UnGzipping response data");
    for (size_t i = end; i-- > last;) {
        std::unique_ptr<DataSource> source = store.open(log);
        Output* out = source ? store.begin(log) : nullptr;
        if (out == nullptr) {
            store.discard();
            return false;
        }
        CappedOutput capped(*out, bound);
        const bool ok = undoCoding(m_layers[i], *source, capped, log);
        source.reset();
        if (!ok) {
            tooLarge = capped.passed();
            if (!tooLarge) {
                // Still-coded bytes are no page: nothing of them is handed on.
                log.LogError(m_layers[i] == Coding::Gzip ? "Failed to ungzip response data."
                                                         : "Failed to decode response data.");
                log.LogData("contentEncoding", codingName(m_layers[i]));
            }
            store.discard();
            return false;
        }
        if (!store.adopt(log)) {
            store.discard();
            return false;
        }
    }
    return true;
}

bool ContentDecoder::decodeMemory(DataBuffer& body, uint64_t bound, bool& tooLarge, LogBase& log,
                                  ProgressMonitor* monitor) const {
    MemoryStore store(body);
    if (!undoLayers(store, 0, m_layers.size(), bound, tooLarge, log, monitor)) return false;
    if (monitor && coded()) monitor->progressInfoInt64("UnGzippedLength", body.getSize());
    return true;
}

bool ContentDecoder::decodeFile(const XString& path, uint64_t start, uint64_t bound, bool keepGzip,
                                bool& tooLarge, LogBase& log, ProgressMonitor* monitor,
                                XString* decodedOut) const {
    FileStore store(path, start);
    const size_t kept = keepGzip && coded() && m_layers[0] == Coding::Gzip ? 1 : 0;
    if (!undoLayers(store, kept, m_layers.size(), bound, tooLarge, log, monitor)) return false;
    if (kept > 0) {
        // What is left is the gzip stream alone: it is decoded once more,
        // into nothing, to know it whole before the file keeps it.
        store.checkOnly();
        if (!undoLayers(store, 0, kept, bound, tooLarge, log, nullptr)) return false;
    }
    if (decodedOut != nullptr && start == 0) {
        store.handOver(*decodedOut);
        return true;
    }
    return store.finish(log);
}

} // namespace tessaro
