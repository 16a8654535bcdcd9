#include "plugins/TsSsh/TsSsh.h"

#include "core/text/XString.h"
#include "ssh/client/ClsSsh.h"

#include <cstring>

namespace tessaro {

TsSsh::TsSsh() : m_impl(std::make_unique<ClsSsh>()) {}
TsSsh::~TsSsh() = default;

void TsSsh::input(const char* s, XString& out) const {
    out.setFromUtf8OrAnsi(s, m_utf8);
}

const char* TsSsh::result(const XString& text) {
    nextResult().copyFromX(text);
    return ringText(true);
}

XString& TsSsh::nextResult() {
    m_ringIndex = (m_ringIndex + 1) % kRingSize;
    TsString& s = m_ring[m_ringIndex];
    s.m_utf8 = m_utf8;
    s.xstr().clear();
    return s.xstr();
}

const char* TsSsh::ringText(bool ok) {
    return ok ? m_ring[m_ringIndex].text() : nullptr;
}

const char* TsSsh::getString(const char* name) {
    XString out;
    ClsSsh& s = *m_impl;
    if (std::strcmp(name, "Version") == 0)
        s.get_Version(out);
    else if (std::strcmp(name, "LastErrorText") == 0)
        s.LastErrorText(out, false);
    else if (std::strcmp(name, "LastErrorXml") == 0)
        s.LastErrorXml(out, false);
    else if (std::strcmp(name, "LastErrorHtml") == 0)
        s.LastErrorHtml(out, false);
    else if (std::strcmp(name, "SessionLog") == 0)
        s.get_SessionLog(out);
    else if (std::strcmp(name, "DisconnectReason") == 0)
        s.get_DisconnectReason(out);
    else if (std::strcmp(name, "ChannelOpenFailReason") == 0)
        s.get_ChannelOpenFailReason(out);
    else if (std::strcmp(name, "HttpProxyHostname") == 0)
        s.getHttpProxyHostname(out);
    else if (std::strcmp(name, "HttpProxyPassword") == 0)
        s.getHttpProxyPassword(out);
    else if (std::strcmp(name, "HttpProxyUsername") == 0)
        s.getHttpProxyUsername(out);
    else if (std::strcmp(name, "HttpProxyAuthMethod") == 0)
        s.getHttpProxyAuthMethod(out);
    else if (std::strcmp(name, "SocksPassword") == 0)
        out.copyFromX(s.socksPassword());
    else if (std::strcmp(name, "SocksUsername") == 0)
        out.copyFromX(s.socksUsername());
    else if (std::strcmp(name, "SocksHostname") == 0)
        out.copyFromX(s.socksHostname());
    else if (std::strcmp(name, "HostKeyFingerprint") == 0)
        s.get_HostKeyFingerprint(out);
    else if (std::strcmp(name, "ClientIdentifier") == 0)
        s.get_ClientIdentifier(out);
    return result(out);
}

void TsSsh::putString(const char* name, const char* value) {
    XString x;
    input(value, x);
    ClsSsh& s = *m_impl;
    if (std::strcmp(name, "HttpProxyHostname") == 0)
        s.proxyHostname().copyFromX(x);
    else if (std::strcmp(name, "HttpProxyPassword") == 0)
        s.proxyPassword().copyFromX(x);
    else if (std::strcmp(name, "HttpProxyUsername") == 0)
        s.proxyUsername().copyFromX(x);
    else if (std::strcmp(name, "HttpProxyAuthMethod") == 0)
        s.proxyAuthMethod().copyFromX(x);
    else if (std::strcmp(name, "SocksPassword") == 0)
        s.socksPassword().copyFromX(x);
    else if (std::strcmp(name, "SocksUsername") == 0)
        s.socksUsername().copyFromX(x);
    else if (std::strcmp(name, "SocksHostname") == 0)
        s.socksHostname().copyFromX(x);
    else if (std::strcmp(name, "ClientIdentifier") == 0)
        s.put_ClientIdentifier(x);
}

ClsBase* TsSsh::logOwner() {
    return m_impl.get();
}

} // namespace tessaro
