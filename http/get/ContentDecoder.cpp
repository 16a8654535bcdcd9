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
#include "platform/threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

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

// What a decoder thread logs, kept for the caller's log once it is done.
class HeldLog : public LogBase {
public:
    bool LogError(const char* text) override { return keep(Kind::Error, text, "", 0); }
    bool LogData(const char* name, const char* value) override {
        return keep(Kind::Text, name, value, 0);
    }
    bool LogDataLong(const char* name, int32_t value) override {
        return keep(Kind::Number, name, "", value);
    }
    bool LogDataInt64(const char* name, int64_t value) override {
        return keep(Kind::Number, name, "", value);
    }
    void replay(LogBase& log) const {
        for (const Entry& e : m_entries) {
            if (e.kind == Kind::Error)
                log.LogError(e.name.c_str());
            else if (e.kind == Kind::Text)
                log.LogData(e.name.c_str(), e.value.c_str());
            else
                log.LogDataInt64(e.name.c_str(), e.number);
        }
    }

private:
    enum class Kind : uint8_t { Error, Text, Number };
    struct Entry {
        Kind kind;
        std::string name;
        std::string value;
        int64_t number;
    };
    bool keep(Kind kind, const char* name, const char* value, int64_t number) {
        if (m_entries.size() < 64) m_entries.push_back({kind, name, value, number});
        return true;
    }
    std::vector<Entry> m_entries;
};

// One coding undone on a helper thread: the coded bytes are pushed in as
// they come and read by the decoder through a bounded queue.
class DecodingOutput::Pump {
public:
    Pump(ContentDecoder::Coding coding, Output& out, uint64_t bound)
        : m_coding(coding), m_out(out), m_bound(bound) {}
    ~Pump() { abort(); }

    bool start() { return m_thread.start(&Pump::run, this); }

    // False once the decoder stopped (it failed: a whole stream ends only
    // with its input).
    bool push(const unsigned char* data, size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (n > 0) {
            m_space.wait(lock, [&] { return m_done || pendingLocked() < kQueueBytes; });
            if (m_done) return false;
            if (m_pos > 0 && m_pos >= m_buf.size() / 2) {
                m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
                m_pos = 0;
            }
            const size_t take = std::min(n, kQueueBytes - pendingLocked());
            m_buf.insert(m_buf.end(), data, data + take);
            data += take;
            n -= take;
            m_data.notify_one();
        }
        return true;
    }
    // The input ends; true when the decoder took it whole.
    bool finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_data.notify_all();
        m_thread.join();
        return m_ok;
    }
    // Stops the decoder, whatever it got.
    void abort() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
            m_closed = true;
        }
        m_data.notify_all();
        m_space.notify_all();
        m_thread.join();
    }
    bool tooLarge() const { return m_tooLarge; }
    // What the decoder logged (the caller's log is not for its thread).
    const HeldLog& log() const { return m_log; }

private:
    static constexpr size_t kQueueBytes = 4u << 20;

    class Source : public DataSource {
    public:
        explicit Source(Pump& p) : m_p(p) {}
        bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                       LogBase&) override {
            return m_p.take(buffer, maxBytes, bytesRead, true);
        }
        bool peekChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                       LogBase&) override {
            return m_p.take(buffer, maxBytes, bytesRead, false);
        }
        bool endOfStream() override { return m_p.ended(); }

    private:
        Pump& m_p;
    };

    size_t pendingLocked() const { return m_buf.size() - m_pos; }

    // Waits for bytes (a peek for all it asks, or the end); false when
    // stopped.
    bool take(unsigned char* buffer, uint32_t maxBytes, uint32_t* got, bool consume) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_data.wait(lock, [&] {
            return m_closed || (consume ? pendingLocked() > 0 : pendingLocked() >= maxBytes);
        });
        const size_t n = std::min<size_t>(maxBytes, pendingLocked());
        if (n > 0) std::memcpy(buffer, m_buf.data() + m_pos, n);
        if (consume) m_pos += n;
        if (got) *got = static_cast<uint32_t>(n);
        m_space.notify_one();
        return !m_stopped;
    }
    bool ended() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_data.wait(lock, [&] { return m_closed || pendingLocked() > 0; });
        return pendingLocked() == 0;
    }

    static void run(void* self) {
        Pump& p = *static_cast<Pump*>(self);
        Source source(p);
        source.setComputeCrc(false);
        CappedOutput capped(p.m_out, p.m_bound);
        const bool ok = undoCoding(p.m_coding, source, capped, p.m_log);
        std::lock_guard<std::mutex> lock(p.m_mutex);
        p.m_ok = ok && !p.m_stopped;
        p.m_tooLarge = capped.passed();
        p.m_done = true;
        p.m_space.notify_all();
    }

    ContentDecoder::Coding m_coding;
    Output& m_out;
    uint64_t m_bound;
    platform::Thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_data;
    std::condition_variable m_space;
    std::vector<unsigned char> m_buf;
    size_t m_pos = 0;
    bool m_closed = false;
    bool m_stopped = false;
    bool m_done = false;
    bool m_ok = false;
    bool m_tooLarge = false;
    HeldLog m_log;
};

// What a pump's decoder writes, pushed into the next pump (and, for a
// gzip coding the target keeps, written to the target as well).
class DecodingOutput::PumpInput : public Output {
public:
    PumpInput(Pump& next, Output* tee) : m_next(next), m_tee(tee) {}
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override {
        return write64(data, itemSize, count, monitor, log) ? count : 0;
    }
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override {
        if (itemSize != 0 && count > UINT64_MAX / itemSize) return 0;
        const uint64_t n = itemSize * count;
        if (m_tee && n > 0 && m_tee->write64(data, n, 1, monitor, log) != 1) return 0;
        return m_next.push(static_cast<const unsigned char*>(data), n) ? count : 0;
    }

private:
    Pump& m_next;
    Output* m_tee;
};

// The inner output, counting what it took.
class DecodingOutput::Counter : public Output {
public:
    Counter(Output& inner, std::atomic<uint64_t>& count) : m_inner(inner), m_count(count) {}
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override {
        return write64(data, itemSize, count, monitor, log) == count ? count : 0;
    }
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override {
        const uint32_t w = m_inner.write64(data, itemSize, count, monitor, log);
        m_count += itemSize * w;
        return w;
    }

private:
    Output& m_inner;
    std::atomic<uint64_t>& m_count;
};

DecodingOutput::DecodingOutput(Output& inner, const HttpResponseHeader& header, uint64_t bound,
                               bool keepGzip)
    : m_inner(inner), m_header(header), m_bound(bound), m_keepGzip(keepGzip),
      m_counter(std::make_unique<Counter>(inner, m_handedOn)) {}

DecodingOutput::~DecodingOutput() {
    stop();
}

void DecodingOutput::stop() {
    if (!m_pumps.empty() && whenFailing) whenFailing();
    // The pump writing into the target first: a pump feeding a stopped
    // one then fails and ends too.
    for (auto& p : m_pumps)
        p->abort();
    m_pumps.clear();
    m_links.clear();
}

bool DecodingOutput::begin(LogBase& log, ProgressMonitor* monitor) {
    m_begun = true;
    const int32_t status = m_header.statusCode();
    if (status < 200 || status > 299) return true; // passed through, as before
    ContentDecoder decoder;
    if (!decoder.readCodings(m_header, log)) {
        m_failed = true;
        return false;
    }
    m_layers = decoder.m_layers;
    if (m_layers.empty()) return true;
    if (beforeDecoding && !beforeDecoding()) {
        m_failed = true;
        return false;
    }
    log.LogInfo("Download was compressed.  Decompressing...");
    if (monitor) monitor->progressInfo("HttpInfo", "UnGzipping response data");
    // Pumps from the last coding applied (fed first) to the first; each
    // writes into the next, the first into the target (or, kept, into
    // nothing while its input goes to the target).
    const size_t n = m_layers.size();
    const bool keep = m_keepGzip && m_layers[0] == ContentDecoder::Coding::Gzip;
    std::vector<Output*> outs(n, nullptr);
    m_pumps.resize(n);
    for (size_t k = 0; k < n; ++k) {
        Output* out = k == 0 ? (keep ? &m_nothing : m_counter.get()) : nullptr;
        if (k > 0) {
            m_links.push_back(std::make_unique<PumpInput>(
                *m_pumps[k - 1], k == 1 && keep ? m_counter.get() : nullptr));
            out = m_links.back().get();
        }
        m_pumps[k] = std::make_unique<Pump>(m_layers[k], *out, m_bound);
        if (!m_pumps[k]->start()) {
            log.LogError("Failed to start a thread to decode the response body.");
            m_failed = true;
            stop();
            return false;
        }
    }
    m_decodes = true;
    // The body arrives into the pump of the last coding.
    if (n == 1 && keep)
        m_links.push_back(std::make_unique<PumpInput>(*m_pumps[0], m_counter.get()));
    else
        m_links.push_back(std::make_unique<PumpInput>(*m_pumps[n - 1], nullptr));
    return true;
}

uint32_t DecodingOutput::write(const void* data, uint32_t itemSize, uint32_t count,
                               ProgressMonitor* monitor, LogBase& log) {
    return write64(data, itemSize, count, monitor, log) == count ? count : 0;
}

uint32_t DecodingOutput::write64(const void* data, uint64_t itemSize, uint32_t count,
                                 ProgressMonitor* monitor, LogBase& log) {
    if (m_failed || (!m_begun && !begin(log, monitor))) return 0;
    if (itemSize != 0 && count > UINT64_MAX / itemSize) return 0;
    m_received += itemSize * count;
    if (m_pumps.empty()) return m_inner.write64(data, itemSize, count, monitor, log);
    if (m_links.back()->write64(data, itemSize, count, monitor, log) == count) return count;
    // A decoder stopped on bytes that are no such coding (or too many).
    m_failed = true;
    return 0;
}

bool DecodingOutput::reset(LogBase& log) {
    stop();
    m_begun = false;
    m_failed = false;
    m_decodes = false;
    m_received = 0;
    m_handedOn = 0;
    m_layers.clear();
    return m_inner.reset(log);
}

uint64_t DecodingOutput::sizeLimit() {
    return m_inner.sizeLimit();
}

bool DecodingOutput::finish(bool& tooLarge, LogBase& log) {
    tooLarge = false;
    bool ok = !m_failed;
    if (!ok && whenFailing) whenFailing();
    // The pump fed first ends first: its output is then whole in the next.
    for (size_t k = m_pumps.size(); k-- > 0;) {
        const bool whole = m_pumps[k]->finish();
        if (!whole && ok) {
            m_pumps[k]->log().replay(log);
            if (whenFailing) whenFailing();
        }
        ok = whole && ok;
        tooLarge = tooLarge || m_pumps[k]->tooLarge();
    }
    if (!ok && !m_layers.empty() && !tooLarge) {
        // Still-coded bytes are no page: the failure is the call's.
        const ContentDecoder::Coding c = m_layers.back();
        log.LogError(c == ContentDecoder::Coding::Gzip ? "Failed to ungzip response data."
                                                       : "Failed to decode response data.");
        log.LogData("contentEncoding", codingName(c));
    }
    m_pumps.clear();
    m_links.clear();
    return ok;
}

} // namespace tessaro
