/*
 * Fills one HttpRequest from the types a library caller holds: XString, DataBuffer or XML text.
 * Nothing is sent from here; request() hands the filled object on. The two body loaders set the
 * body and its type but leave the verb alone, while the form and XML setters choose verb,
 * Content-Type and type together. SetFromUrl, AddHeader and LoadBodyFromBytes take the object's
 * lock and open a log context; the other methods do neither.
 */
#include "http/request/ClsHttpRequest.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/xml/ClsXml.h"
#include "http/LoggedSocket2.h"

#include <cstring>
#include <memory>

namespace tessaro {

bool ClsHttpRequest::SetFromUrl(const XString& url, bool clear) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "SetFromUrl");
    StringBuffer shown;
    maskSessionText(url.getUtf8(), static_cast<uint32_t>(url.getSizeUtf8()), shown);
    log().LogData("url", shown.getString());
    m_url.copyFromX(url);
    m_request.setFromUrl(url.getUtf8(), clear);
    return true;
}

void ClsHttpRequest::AddHeader(const XString& name, const XString& value) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "AddHeader");
    log().LogData("name", name.getUtf8());
    // Credentials and cookies are not written to the log.
    StringBuffer line(name.getUtf8());
    line.append(": ");
    line.append(value.getUtf8());
    StringBuffer shown;
    maskSessionText(line.getString(), static_cast<uint32_t>(line.getSize()), shown);
    // Skips the colon and the blank joined in above, so "Accept: text/xml" is logged as
    // "text/xml".
    const char* colon = std::strchr(shown.getString(), ':');
    log().LogData("value", colon != nullptr ? colon + 2 : "");
    m_request.addHeader(name.getUtf8(), value.getUtf8());
}

// The bytes must not be the request's own body, which is emptied before the copy. A body goes out
// only under POST or PUT, so the verb has to be set as well.
bool ClsHttpRequest::LoadBodyFromBytes(const DataBuffer& bytes) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "LoadBodyFromBytes");
    m_request.postType = HttpRequest::kRaw;
    m_request.body.clear();
    if (bytes.getSize() > 0 && !m_request.body.append(bytes.getData(), bytes.getSize())) {
        log().LogError("Out of memory");
        return false;
    }
    return true;
}

bool ClsHttpRequest::loadBodyFromString(const XString& text, const char* charset, LogBase& log) {
    m_request.postType = HttpRequest::kRaw;
    m_request.body.clear();
    // A null or empty charset means UTF-8. The old body is already gone here, so a failed
    // conversion does not bring it back.
    if (!text.getConvertedByName(charset != nullptr && *charset != '\0' ? charset : "utf-8",
                                 m_request.body)) {
        log.LogError("Failed to convert the text to the charset.");
        log.LogData("charset", charset != nullptr ? charset : "");
        return false;
    }
    return true;
}

void ClsHttpRequest::usePostUrlEncoded() {
    m_request.setPostVerb();
    m_request.setUrlEncodedForm();
}

void ClsHttpRequest::setPostXml(const DataBuffer& bytes, LogBase& log) {
    log.LogDataLong("xmlNumBytes", static_cast<int32_t>(bytes.getSize()));
    m_request.setPostVerb();
    m_request.setXmlBody();
    m_request.setBodyFromBytes(bytes);
}

void ClsHttpRequest::setPutXml(const XString& text) {
    m_request.setPutVerb();
    m_request.setXmlBody();
    m_request.setBodyFromText(text.getUtf8());
}

bool ClsHttpRequest::loadFromXmlText(const char* xmlUtf8) {
    ClsXml xml;
    // Text that does not parse leaves the request as it was. A successful load does not touch
    // m_url.
    if (!xml.LoadXml(xmlUtf8, true)) return false;
    LogNull quiet;
    m_request.loadFromXml(xml, quiet);
    return true;
}

} // namespace tessaro
