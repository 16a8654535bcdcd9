#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/text/XString.h"
#include "http/request/HttpRequest.h"

namespace tessaro {

class DataBuffer;
class LogBase;
class StringBuffer;

// A request object handed to and from callers of the library.
class ClsHttpRequest : public ClsBase, public TessaroCritSec {
public:
    ClsHttpRequest() = default;
    ~ClsHttpRequest() override = default;

    bool SetFromUrl(const XString& url, bool clear);
    void AddHeader(const XString& name, const XString& value);
    // The same without a log context, for the facade's own fields.
    void addHeaderText(const char* name, const char* value) { m_request.addHeader(name, value); }
    [[nodiscard]] bool LoadBodyFromBytes(const DataBuffer& bytes);
    // The text in the named charset becomes a raw body.
    [[nodiscard]] bool loadBodyFromString(const XString& text, const char* charset, LogBase& log);
    void setPath(const char* text) { m_request.setPath(text); }
    void getPath(StringBuffer& out) const { out.setSb(m_request.getPath()); }
    void usePostUrlEncoded();
    void useHead() { m_request.setHeadVerb(); }
    void usePut() { m_request.setPutVerb(); }
    void setPostXml(const DataBuffer& bytes, LogBase& log);
    void setPutXml(const XString& text);
    [[nodiscard]] bool loadFromXmlText(const char* xmlUtf8);
    void logRequest(LogBase& log) const { m_request.logRequest(log); }

    HttpRequest& request() { return m_request; }
    // The URL last given to SetFromUrl (empty when none).
    const XString& setFromUrlText() const { return m_url; }

private:
    HttpRequest m_request;
    XString m_url;
};

} // namespace tessaro
