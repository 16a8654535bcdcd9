#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/HttpResult.h"

namespace tessaro {

// One answer handed to the caller: its result (status, head, redirect
// facts), its body and the host it came from.
class ClsHttpResponse : public ClsBase, public TessaroCritSec {
public:
    ClsHttpResponse() = default;
    ~ClsHttpResponse() override = default;

    // The first header field of that name; false and empty when absent.
    bool getHeaderField(const char* name, StringBuffer& out);

    HttpResult& result() { return m_result; }
    DataBuffer& body() { return m_body; }
    StringBuffer& domain() { return m_domain; }

private:
    HttpResult m_result;
    DataBuffer m_body;
    StringBuffer m_domain;
};

} // namespace tessaro
