// libFuzzer target for the HTTP response-head parser and its queries.
// Build and run with
//   tools/fuzz.sh httphead 60
// Checked: no crash or leak; a status is only read from a head that starts
// with "HTTP"; the head written back parses to the same status.
#include "charset/_tsCharset.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/ClsHttp.h"
#include "http/HttpResponseHeader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    LogNull log;
    DataBuffer bytes;
    bytes.append(data, static_cast<uint32_t>(size));
    HttpResponseHeader h;
    h.parseBytes(bytes, log);
    if (h.statusCode() != 0 && (size < 4 || std::memcmp(data, "HTTP", 4) != 0)) abort();
    StringBuffer out;
    h.getField("Content-Type", out);
    h.getCharset(out);
    h.getFieldAttribute("WWW-Authenticate", "realm", out);
    h.fieldMatches("WWW-Authenticate", "Digest*");
    h.offersNtlm();
    h.offersNegotiate();
    ExtPtrArray cookies;
    cookies.setOwnsItems(true);
    h.collectSetCookieFields(cookies);
    StringBuffer text;
    h.getFieldsUtf8(text, log);
    _tsCharset utf8;
    utf8.setByCodePage(65001);
    StringBuffer head;
    h.getHeaderText(head, utf8, log);
    head.append("\r\n");
    HttpResponseHeader again;
    again.parse(head.getString(), log);
    if (again.statusCode() != h.statusCode()) abort();
    StringBuffer date;
    h.getField("Last-Modified", out);
    lastModifiedToDate(out.getString(), date);
    return 0;
}
