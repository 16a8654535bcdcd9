#pragma once

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/HttpControl.h"

namespace tessaro {

// Credentials belong to the server they were given for: while a redirect
// leads elsewhere (another scheme, host or port), Login, Password, the
// Digest answer, a token of a running NTLM or Negotiate exchange and the
// Authorization and Cookie fields the caller added stay out of the requests
// (the jar's own cookies go by their own domain rules), no login
// is started there, and the settings come back afterwards.
class CredentialsAway {
public:
    CredentialsAway(const CredentialsAway&) = delete;
    CredentialsAway& operator=(const CredentialsAway&) = delete;
    explicit CredentialsAway(HttpControl& c) : m_c(c) {
        m_login.copyFromX(c.Login);
        m_password.copyFromX(c.Password);
        m_hadAuthField = c.extraHeader.getFieldValue("Authorization", m_authField);
        c.Login.clear();
        c.Password.clear();
        c.extraHeader.removeMimeField("Authorization", true);
        m_hadCookieField = c.extraHeader.getFieldValue("Cookie", m_cookieField);
        c.extraHeader.removeMimeField("Cookie", true);
        m_ntlm = c.NTLMAuth.load();
        c.NTLMAuth = false;
        m_negotiate = c.NegotiateAuth;
        c.NegotiateAuth = false;
        m_wasAway = c.credentialsAway;
        c.credentialsAway = true;
        // The token was made for the first server; it is spent either way.
        c.pendingAuthorization.blankAndClear();
    }
    ~CredentialsAway() {
        m_c.Login.copyFromX(m_login);
        m_c.Password.copyFromX(m_password);
        m_password.secureClear();
        m_c.NTLMAuth = m_ntlm;
        m_c.NegotiateAuth = m_negotiate;
        m_c.credentialsAway = m_wasAway;
        if (m_hadAuthField) m_c.extraHeader.replaceField("Authorization", m_authField.getString());
        m_authField.blankAndClear();
        if (m_hadCookieField) m_c.extraHeader.replaceField("Cookie", m_cookieField.getString());
        m_cookieField.blankAndClear();
    }

private:
    HttpControl& m_c;
    XString m_login;
    XString m_password;
    StringBuffer m_authField;
    bool m_hadAuthField = false;
    StringBuffer m_cookieField;
    bool m_hadCookieField = false;
    bool m_ntlm = false;
    bool m_negotiate = false;
    bool m_wasAway = false;
};

} // namespace tessaro
