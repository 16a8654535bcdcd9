/*
 * Keeps request parameters as an ordered list of items and turns them into name=value pairs or a
 * multipart/form-data body. The multipart body has two routes: the streaming one computes the
 * length first, writes the head with it and then sends part after part, while the in-memory one
 * builds the body and takes the length from the finished buffer. Both get part heads and text
 * bytes from the same helpers, so the announced length and the bytes sent agree as long as the
 * files on disk stay unchanged. An item carries its bytes in data or names a file to read, and
 * streamFromFile tells which; the in-memory route loads such files and clears that flag for good.
 */
#include "http/request/HttpRequestData.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/output/Output.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "core/text/ContentCoding.h"
#include "core/xml/ClsXml.h"
#include "mime/ContentTypes.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace tessaro {

namespace {

// File bytes are read and written to the output in pieces of this size:
// large enough that the socket takes each in one send, small enough that the
// piece is still in the processor's cache when it is sent.
constexpr uint32_t kFormFilePiece = 256u * 1024;

// UTF-8 bytes in the request charset: empty or "ansi" is the system ANSI
// code page; an unknown name keeps the UTF-8 bytes.
bool toRequestCharset(const unsigned char* utf8, uint32_t n, const char* charset, DataBuffer& out) {
    out.clear();
    StringBuffer cs(charset != nullptr ? charset : "");
    cs.trimWhitespace();
    EncodingConvert conv;
    // Empty input skips the converter and counts as success, so an empty value gives an empty part
    // and not a failed request. The same test guards the conversion to a named charset below.
    if (cs.getSize() == 0 || cs.equalsIgnoreCase("ansi"))
        return n == 0 || conv.convertToAnsi(65001, utf8, n, out);
    const int32_t cp = charsetNameToCodePage(cs.getString());
    if (cp <= 0 || cp == 65001) {
        out.append(utf8, n);
        return true;
    }
    return n == 0 || conv.convert(65001, cp, utf8, n, out);
}

// A name or value in the url-form charset: a known charset other than
// utf-8 converts, anything else stays UTF-8.
void toFormCharset(const unsigned char* utf8, uint32_t n, const char* charset, DataBuffer& out) {
    out.clear();
    if (charset != nullptr && *charset != '\0') {
        StringBuffer cs(charset);
        cs.trimWhitespace();
        const int32_t cp = charsetNameToCodePage(cs.getString());
        // Unlike toRequestCharset this has no way to report failure: when the conversion fails,
        // the clear drops whatever it left in out and the UTF-8 bytes are appended below in its
        // place.
        if (!cs.equalsIgnoreCase("utf-8") && cp > 0 && cp != 65001) {
            EncodingConvert conv;
            if (n == 0 || conv.convert(65001, cp, utf8, n, out)) return;
            out.clear();
        }
    }
    out.append(utf8, n);
}

// A name inside a quoted part-header parameter: quotes and line breaks
// escaped as browsers do, so a name cannot end the parameter or the line.
void appendQuotedName(StringBuffer& out, const char* name) {
    // The escapes keep the parameter on one line and inside its quotes: a name of a"b goes out as
    // a%22b. Other characters pass through unchanged.
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '"')
            out.append("%22");
        else if (*p == '\r')
            out.append("%0D");
        else if (*p == '\n')
            out.append("%0A");
        else
            out.appendChar(*p);
    }
}

// Copies by length, so the stored bytes need no terminator of their own. Used for logging values;
// the bytes sent come from textContent or writeContent.
void valueUtf8(const HttpRequestItem& item, StringBuffer& out) {
    out.clear();
    out.appendN(item.data.getData(), static_cast<int32_t>(item.data.getSize()));
}

// "--boundary", Content-Disposition and the Content-Type of one part.
// explicitType false: the type comes from the file name only.
void partHeader(const HttpRequestItem& item, const char* boundary, bool explicitType,
                StringBuffer& out) {
    // The head starts directly with the dashes because the callers write a CR LF after each part's
    // content, which puts the next boundary on a line of its own. Both multipart routes and the
    // length pass depend on this split.
    out.clear();
    out.append("--");
    out.append(boundary);
    out.append("\r\nContent-Disposition: form-data; name=\"");
    appendQuotedName(out, item.name.getUtf8());
    out.appendChar('"');
    const bool hasFile = item.filename.getSizeUtf8() > 0;
    if (hasFile) {
        // The file name as it would be shown, not the local path.
        StringBuffer shown(item.filename.getUtf8());
        shown.stripDirectory();
        out.append("; filename=\"");
        appendQuotedName(out, shown.getString());
        out.appendChar('"');
    }
    out.append("\r\n");
    // Each of the three branches ends with the empty line that separates a part's head from its
    // content. In the last one the CR LF follows the one ending the Content-Disposition line, so a
    // plain field has no Content-Type line at all.
    if (explicitType && item.contentType.getSize() > 0) {
        out.append("Content-Type: ");
        out.appendSb(item.contentType);
        out.append("\r\n\r\n");
    } else if (hasFile) {
        out.append("Content-Type: ");
        out.append(generalContentTypeForFileName(item.filename.getUtf8()));
        out.append("\r\n\r\n");
    } else {
        out.append("\r\n");
    }
}

// A text item's bytes as they go out (a streamed one read from its file).
bool textContent(const HttpRequestItem& item, const char* charset, DataBuffer& out, LogBase& log) {
    // A streamed text file is read whole and not in pieces, because the charset conversion can
    // change its length and the length pass has to count the converted bytes.
    if (item.streamFromFile && item.filename.getSizeUtf8() > 0) {
        DataBuffer raw;
        if (!raw.loadFile(item.filename.getUtf8(), &log)) return false;
        return toRequestCharset(raw.getData(), raw.getSize(), charset, out);
    }
    return toRequestCharset(item.data.getData(), item.data.getSize(), charset, out);
}

bool sendText(Output& out, const StringBuffer& text, LogBase& log, ProgressMonitor* monitor) {
    // Nothing to write is a success. Otherwise only a result of 1 from the output counts as one, a
    // rule the other writes here follow too.
    if (text.getSize() == 0) return true;
    return out.writeBytesPM(text.getString(), static_cast<uint32_t>(text.getSize()), 1, monitor,
                            log) == 1;
}

bool abortedAt(ProgressMonitor* monitor, const char* line, LogBase& log) {
    // Without a monitor nobody can ask for an abort, so the sending goes on.
    if (monitor == nullptr || !monitor->abortCheckNow()) return false;
    log.LogError(line);
    return true;
}

} // namespace

void logUploadHead(LogBase& log, const char* name, const char* head) {
    static const char* const kRule = "---------------------------------------------";
    log.LogInfo(kRule);
    log.LogData(name, head);
    log.LogInfo(kRule);
}

// The size goes into Content-Length before the content is sent. The ok flag is needed because 0 is
// a valid size: an empty file gives 0 with ok true, a missing or unreadable one gives 0 with ok
// false.
uint64_t HttpRequestItem::contentSize(LogBase& log, bool& ok) const {
    ok = true;
    if (!streamFromFile) return data.getSize();
    bool exists = false;
    const int64_t size = getFileSizeByName(filename.getUtf8(), &exists, &log);
    if (!exists || size < 0) {
        ok = false;
        return 0;
    }
    return static_cast<uint64_t>(size);
}

// Moves a streamed item's file into data and clears the flag, so later sends use the memory copy
// and a second call returns at once. If loading fails the flag stays set and the item still refers
// to its file.
bool HttpRequestItem::loadFileData(LogBase& log) {
    if (!streamFromFile) return true;
    if (!data.loadFile(filename.getUtf8(), &log)) return false;
    streamFromFile = false;
    return true;
}

// Writes the content without any charset conversion. The counter grows only after a write has
// succeeded, so the caller can compare it with the announced length.
bool HttpRequestItem::writeContent(Output& out, LogBase& log, ProgressMonitor* monitor,
                                   uint64_t& counter) {
    if (streamFromFile && filename.getSizeUtf8() > 0) {
        std::unique_ptr<FileDataSource> src(openFileDataSource(filename.getUtf8(), log));
        if (!src) {
            log.LogError("Failed to open source file");
            log.LogData("filename", filename.getUtf8());
            return false;
        }
        // The bytes go out as they are: no checksum of them is wanted.
        src->setComputeCrc(false);
        // With nothrow a failed allocation gives null, which ends in a false result like the other
        // errors and not in an exception.
        std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kFormFilePiece]);
        if (!piece) return false;
        while (!src->endOfStream()) {
            uint32_t n = 0;
            if (!src->readChunk(piece.get(), kFormFilePiece, &n, log)) {
                log.LogError("Failed to copy file data to output.");
                return false;
            }
            // A read of zero bytes is not taken as the end; only endOfStream ends the loop.
            if (n == 0) continue;
            if (out.writeBytesPM(piece.get(), n, 1, monitor, log) != 1) {
                log.LogError("Failed to copy file data to output.");
                return false;
            }
            counter += n;
        }
        return true;
    }
    if (data.getSize() == 0) return true;
    if (out.writeBytesPM(data.getData(), data.getSize(), 1, monitor, log) != 1) {
        log.LogError("Failed to write in-memory data to output.");
        return false;
    }
    counter += data.getSize();
    return true;
}

// Without duplicates the first item of that name gets the new value and keeps its place in the
// list; the comparison is case-sensitive. A null name counts as empty, and a null value leaves the
// data empty.
void HttpRequestData::addParam(const char* nameUtf8, const char* valueUtf8, bool allowDuplicates) {
    const char* name = nameUtf8 != nullptr ? nameUtf8 : "";
    if (!allowDuplicates) {
        for (auto& item : m_items) {
            if (std::strcmp(item->name.getUtf8(), name) != 0) continue;
            item->data.clear();
            if (valueUtf8 != nullptr) item->data.appendCString(valueUtf8);
            // Without this the item would still send its file and the new value would be ignored.
            item->streamFromFile = false;
            return;
        }
    }
    auto item = std::make_unique<HttpRequestItem>();
    item->name.setFromUtf8(name);
    if (valueUtf8 != nullptr) item->data.appendCString(valueUtf8);
    item->isText = true;
    m_items.push_back(std::move(item));
}

// Records the path only; the file is opened when the request is built or sent, so it must still
// exist then. With a null or blank content type the part's type is derived from the file name.
void HttpRequestData::addStreamedFile(const char* nameUtf8, const char* pathUtf8,
                                      const char* contentType) {
    auto item = std::make_unique<HttpRequestItem>();
    item->name.setFromUtf8(nameUtf8 != nullptr ? nameUtf8 : "");
    item->filename.setFromUtf8(pathUtf8 != nullptr ? pathUtf8 : "");
    item->streamFromFile = true;
    if (contentType != nullptr) item->contentType.setString(contentType);
    item->contentType.trimWhitespace();
    m_items.push_back(std::move(item));
}

void HttpRequestData::encodeUrlForm(StringBuffer& out, const char* charset) const {
    writePairs(out, charset, true);
}

// Writes the same pairs as encodeUrlForm but without escaping, so a '&' or '=' inside a value
// looks like a separator in the result.
void HttpRequestData::joinParams(StringBuffer& out, const char* charset) const {
    writePairs(out, charset, false);
}

// Items a with value 1 and b with value 2 give a=1&b=2. An item with an empty name and value still
// adds its "=". Only bytes held in data are written; a streamed item's file is not read here.
void HttpRequestData::writePairs(StringBuffer& out, const char* charset, bool encode) const {
    out.clear();
    DataBuffer bytes;
    // The bytes buffer is shared by all calls and refilled by toFormCharset each time, while out
    // only grows.
    auto put = [&](const unsigned char* utf8, uint32_t n) {
        toFormCharset(utf8, n, charset, bytes);
        if (encode)
            urlEncode(bytes.getData(), bytes.getSize(), out);
        else
            out.appendN(bytes.getData(), static_cast<int32_t>(bytes.getSize()));
    };
    bool first = true;
    for (const auto& item : m_items) {
        if (!first) out.appendChar('&');
        first = false;
        // Names are escaped like values: a raw '&', '=', '+' or '%' in a
        // name would change the fields the server reads.
        put(reinterpret_cast<const unsigned char*>(item->name.getUtf8()),
            static_cast<uint32_t>(item->name.getSizeUtf8()));
        out.appendChar('=');
        put(item->data.getData(), item->data.getSize());
    }
}

// Must add up exactly what sendMultipartFormData writes after the request head, so a change to one
// needs the same change in the other. Returns 0 on failure, which cannot be confused with a real
// length: even without items the closing line adds at least 6 bytes.
uint64_t HttpRequestData::computeMultipartLength(const char* boundary, const char* charset,
                                                 LogBase& log) const {
    uint64_t total = 0;
    StringBuffer head;
    DataBuffer text;
    for (const auto& item : m_items) {
        partHeader(*item, boundary, true, head);
        total += static_cast<uint64_t>(head.getSize());
        if (item->isText) {
            if (!textContent(*item, charset, text, log)) return 0;
            total += text.getSize();
        } else {
            bool ok = false;
            const uint64_t size = item->contentSize(log, ok);
            if (!ok) {
                log.LogError("Cannot read the size of an upload file.");
                log.LogData("filename", item->filename.getUtf8());
                return 0;
            }
            total += size;
        }
        // The CR LF after the part's content.
        total += 2;
    }
    total += 2 + std::strlen(boundary) + 4;
    return total;
}

// Order matters: the length has to be known before the head goes out, and the head before any
// part. The text in headerSoFar must be empty or end in CR LF, because the Content-Type field is
// appended straight to it.
bool HttpRequestData::sendMultipartFormData(const char* boundary, const char* charset, Output& out,
                                            const StringBuffer& headerSoFar,
                                            StringBuffer& headerOut, LogBase& log,
                                            ProgressMonitor* monitor, bool verbose) {
    // The normalized charset is used for the length pass and the sending pass alike, so both
    // convert text the same way.
    StringBuffer cs(charset != nullptr ? charset : "");
    cs.trimWhitespace();
    cs.toLowerCase();
    StringBuffer header(headerSoFar);
    header.append("Content-Type: multipart/form-data; boundary=");
    header.append(boundary);
    header.append("\r\nContent-Length: ");
    const uint64_t length = computeMultipartLength(boundary, cs.getString(), log);
    if (length == 0) {
        log.LogError("Failed to calculate content length");
        return false;
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(length));
    header.append(digits);
    log.LogDataInt64("calculatedContentLength", static_cast<int64_t>(length));
    // The progress total is the body length alone, which is why the head is sent below with
    // counting turned off.
    if (monitor) monitor->reset(static_cast<int64_t>(length));
    // Taken before the empty line is added, so the caller gets the header fields without it.
    headerOut.setSb(header);
    header.append("\r\n\r\n");
    if (verbose) {
        logUploadHead(log, "UploadHeader", headerOut.getString());
    }
    if (monitor) {
        monitor->progressInfo("RequestHeader", headerOut.getString());
        monitor->progressInfoInt64("StartSendingRequest", static_cast<int64_t>(length));
    }
    {
        // The head is not part of the body's progress.
        const bool previous = monitor ? monitor->noCounting() : false;
        if (monitor) monitor->setNoCounting(true);
        const bool sent = sendText(out, header, log, nullptr);
        // Restored before the result is tested, so a failed send does not leave the monitor with
        // counting switched off.
        if (monitor) monitor->setNoCounting(previous);
        if (!sent) {
            log.LogError("Failed to send HTTP header to output.");
            return false;
        }
    }

    // Counts body bytes only, as the announced length does; the request head is not included.
    uint64_t counted = 0;
    {
        LogContextExitor ctx(log, "MultipartFormData");
        StringBuffer partHead;
        DataBuffer text;
        const StringBuffer crlf("\r\n");
        for (auto& item : m_items) {
            LogContextExitor itemCtx(log, "item");
            log.LogData("name", item->name.getUtf8());
            if (item->filename.getSizeUtf8() > 0) {
                log.LogData("filename", item->filename.getUtf8());
                if (monitor) monitor->progressInfo("UploadFilename", item->filename.getUtf8());
            }
            // The explicit type flag has to match the one in computeMultipartLength, otherwise the
            // part heads would differ in size from those counted.
            partHeader(*item, boundary, true, partHead);
            if (monitor) monitor->progressInfo("SubPartHeader", partHead.getString());
            if (!sendText(out, partHead, log, monitor)) {
                log.LogError("Failed to send HTTP sub-header to output.");
                return false;
            }
            counted += static_cast<uint64_t>(partHead.getSize());
            if (abortedAt(monitor, "Application aborted HTTP operation (6)", log)) return false;
            if (item->isText) {
                // Text is read and converted a second time here, since the length pass keeps only
                // its size.
                if (!textContent(*item, cs.getString(), text, log) ||
                    (text.getSize() > 0 &&
                     out.writeBytesPM(text.getData(), text.getSize(), 1, monitor, log) != 1)) {
                    log.LogError("Failed to send text to output");
                    return false;
                }
                counted += text.getSize();
            } else if (!item->writeContent(out, log, monitor, counted)) {
                log.LogError("Failed to send data to output");
                return false;
            }
            if (abortedAt(monitor, "Application aborted HTTP operation (4)", log)) return false;
            if (!sendText(out, crlf, log, monitor)) {
                log.LogError("Failed to send CRLF to output");
                return false;
            }
            counted += 2;
            if (abortedAt(monitor, "Application aborted HTTP operation (5)", log)) return false;
        }
    }
    StringBuffer last("--");
    last.append(boundary);
    last.append("--\r\n");
    if (!sendText(out, last, log, monitor)) {
        log.LogError("Failed to send final boundary to output");
        return false;
    }
    counted += static_cast<uint64_t>(last.getSize());
    log.LogDataInt64("actualContentLength", static_cast<int64_t>(counted));
    // If a file of 100 bytes grows to 120 after the length pass, counted ends up 20 above length,
    // and the call fails although every write succeeded.
    if (counted != length) {
        // A file that changed size meanwhile: the announced length is wrong
        // and the connection cannot carry another request.
        log.LogError("The bytes sent differ from the announced Content-Length.");
        return false;
    }
    return true;
}

// Builds head and body in memory and touches out and headerOut only at the end, so a file that
// cannot be loaded or text that cannot be converted leaves both as they were.
bool HttpRequestData::buildMultipartFormData(const StringBuffer& headerSoFar, DataBuffer& out,
                                             const char* boundary, const char* charset,
                                             StringBuffer& headerOut, LogBase& log) {
    StringBuffer header(headerSoFar);
    header.append("Content-Type: multipart/form-data; boundary=");
    header.append(boundary);
    // The body is not built yet, so a placeholder stands in for its length and is replaced once
    // the size is known.
    header.append("\r\nContent-Length: CLENGTH");
    DataBuffer body;
    {
        LogContextExitor ctx(log, "MultipartFormData");
        StringBuffer partHead;
        DataBuffer text;
        for (auto& item : m_items) {
            // After this the item's bytes are in data, so neither branch below has to open a file.
            // The whole upload is held in memory, unlike in sendMultipartFormData.
            if (!item->loadFileData(log)) return false;
            // With the flag false the item's own content type is not used: a part with a file name
            // gets the type derived from that name, and one without gets no Content-Type line.
            partHeader(*item, boundary, false, partHead);
            body.append(partHead.getString(), static_cast<uint32_t>(partHead.getSize()));
            if (item->isText) {
                if (!textContent(*item, charset, text, log)) return false;
                body.append(text.getData(), text.getSize());
                log.LogDataLong("dataSize", static_cast<int32_t>(text.getSize()));
            } else {
                body.append(item->data.getData(), item->data.getSize());
                log.LogDataLong("dataSize", static_cast<int32_t>(item->data.getSize()));
            }
            body.append("\r\n", 2);
        }
    }
    StringBuffer last("--");
    last.append(boundary);
    last.append("--\r\n");
    body.append(last.getString(), static_cast<uint32_t>(last.getSize()));
    StringBuffer length;
    length.appendUInt(body.getSize());
    header.replaceFirstOccurrence("CLENGTH", length.getString());
    headerOut.setSb(header);
    header.append("\r\n\r\n");
    out.clear();
    out.append(header.getString(), static_cast<uint32_t>(header.getSize()));
    out.append(body.getData(), body.getSize());
    return true;
}

void HttpRequestData::logParams(LogBase& log) const {
    LogContextExitor ctx(log, "RequestParams");
    for (const auto& item : m_items) {
        LogContextExitor itemCtx(log, "RequestItem");
        log.LogData("name", item->name.getUtf8());
        if (item->contentType.getSize() > 0)
            log.LogData("contentType", item->contentType.getString());
        if (item->filename.getSizeUtf8() > 0) log.LogData("fileOnDisk", item->filename.getUtf8());
        // Only short text is logged in full: a text value of 1023 bytes appears as it is, one of
        // 1024 only as a byte count. For a streamed item that has not been loaded the count covers
        // data, not the file.
        if ((item->isText || item->contentType.beginsWith("text")) && item->data.getSize() < 1024) {
            StringBuffer v;
            valueUtf8(*item, v);
            log.LogData("value", v.getString());
        } else {
            log.LogDataLong("numValueBytes", static_cast<int32_t>(item->data.getSize()));
        }
    }
}

// Adds one item for each child element, whatever its tag, after the items already in the list. A
// child that cannot be fetched is skipped and the rest are still read.
void HttpRequestData::loadFromXml(ClsXml& xml) {
    const int32_t n = xml.getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        std::unique_ptr<ClsXml> child(xml.getChild(i));
        if (!child) continue;
        auto item = std::make_unique<HttpRequestItem>();
        StringBuffer text;
        child->getChildContentQp("name", text);
        item->name.setFromUtf8(text.getString());
        child->getChildContentQp("filename", text);
        item->filename.setFromUtf8(text.getString());
        child->getChildContentQp("contentType", text);
        text.trimWhitespace();
        item->contentType.setSb(text);
        // The value is stored as base64, so binary content can be carried in the XML text.
        child->getChildContentBase64("data", item->data);
        item->isText = child->getChildBool("strUtf8");
        item->streamFromFile = child->getChildBool("stream");
        m_items.push_back(std::move(item));
    }
}

} // namespace tessaro
