// The system's security packages on this platform: GSSAPI from MIT
// Kerberos, opened at run time the way the package interface opens its
// library, so nothing links against it and a machine without it simply
// has no packages.
#include "platform/sspi.h"

#include <cstring>
#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <krb5/krb5.h>
#include <mutex>
#include <strings.h>
#include <type_traits>

namespace tessaro::platform {

namespace {

// The mechanisms by their object identifiers (DER contents).
gss_OID_desc g_spnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc g_krb5Oid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
// Name types: "service@host" and a user principal.
gss_OID_desc g_hostServiceOid = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
gss_OID_desc g_userNameOid = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};

// Tokens of either mechanism stay far below this (Windows' own limit).
constexpr uint32_t kGssMaxToken = 48256;

// The pointer types come from the declarations in the GSSAPI headers, so calls through the table
// are checked like direct ones. Each pointer stays null until its symbol is found.
struct GssFunctions {
    decltype(&gss_indicate_mechs) indicateMechs = nullptr;
    decltype(&gss_release_oid_set) releaseOidSet = nullptr;
    decltype(&gss_import_name) importName = nullptr;
    decltype(&gss_release_name) releaseName = nullptr;
    decltype(&gss_acquire_cred_with_password) acquireWithPassword = nullptr;
    decltype(&gss_release_cred) releaseCred = nullptr;
    decltype(&gss_init_sec_context) initSecContext = nullptr;
    decltype(&gss_delete_sec_context) deleteSecContext = nullptr;
    decltype(&gss_release_buffer) releaseBuffer = nullptr;
    decltype(&gss_display_status) displayStatus = nullptr;
    bool complete() const {
        return indicateMechs && releaseOidSet && importName && releaseName && acquireWithPassword &&
               releaseCred && initSecContext && deleteSecContext && releaseBuffer && displayStatus;
    }
};

// Opened once and kept for the life of the process (unloading a Kerberos
// library that may have threads or atexit handlers is not safe).
const GssFunctions* gssFunctions() {
    // Threads that arrive during the first lookup wait for it in call_once. The result is kept
    // either way: after a failed lookup, later calls answer null without trying again.
    static GssFunctions f;
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] {
        // RTLD_NOW makes a library with unresolved symbols fail here rather than in the middle of
        // a logon, and RTLD_LOCAL keeps its symbols from serving other libraries' lookups. The
        // second name is tried only when the first cannot be opened.
        void* h = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) h = ::dlopen("libgssapi_krb5.so", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return;
        auto load = [h](auto& fn, const char* name) {
            // The parameter is a reference, so the reference has to be stripped to get the pointer
            // type for the cast. A symbol that is not found leaves null, which complete() catches
            // below.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
        };
        load(f.indicateMechs, "gss_indicate_mechs");
        load(f.releaseOidSet, "gss_release_oid_set");
        load(f.importName, "gss_import_name");
        load(f.releaseName, "gss_release_name");
        load(f.acquireWithPassword, "gss_acquire_cred_with_password");
        load(f.releaseCred, "gss_release_cred");
        load(f.initSecContext, "gss_init_sec_context");
        load(f.deleteSecContext, "gss_delete_sec_context");
        load(f.releaseBuffer, "gss_release_buffer");
        load(f.displayStatus, "gss_display_status");
        ok = f.complete();
    });
    return ok ? &f : nullptr;
}

// The lengths are compared first, so memcmp never reads beyond the shorter identifier.
bool sameOid(const gss_OID_desc& a, const gss_OID_desc& b) {
    return a.length == b.length && std::memcmp(a.elements, b.elements, a.length) == 0;
}

// The package interface's context requirement bits and GSSAPI's flags have
// the same meaning under different numbers for integrity.
constexpr uint32_t kIscIntegrity = 0x10000;
// Bits outside these six are dropped. For example, 0x10002 (integrity and mutual authentication)
// becomes 0x22, and fromGssFlags turns 0x22 back into 0x10002.
OM_uint32 toGssFlags(uint32_t isc) {
    OM_uint32 f = isc & (GSS_C_DELEG_FLAG | GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG |
                         GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG);
    if (isc & kIscIntegrity) f |= GSS_C_INTEG_FLAG;
    return f;
}
uint32_t fromGssFlags(OM_uint32 gss) {
    uint32_t f = gss & (GSS_C_DELEG_FLAG | GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG |
                        GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG);
    if (gss & GSS_C_INTEG_FLAG) f |= kIscIntegrity;
    return f;
}

// The client side of a logon, as a state machine over the shared function table.
// acquireCredentials chooses the mechanism and must come before initializeContext, as must
// setTargetName with a name that is not empty. initializeContext is then called once per round,
// with the peer's last token as input, for as long as it answers kSecContinueNeeded. The object
// owns its credential, context and imported name and gives them back in the destructor. It has no
// locking of its own.
class GssapiLibrary : public SecurityLibrary {
public:
    explicit GssapiLibrary(const GssFunctions& f) : m_f(f) {}
    ~GssapiLibrary() override {
        deleteContext();
        freeCredentials();
        releaseTarget();
    }

    std::vector<SecurityPackage> packages() override {
        std::vector<SecurityPackage> out;
        OM_uint32 minor = 0;
        gss_OID_set mechs = GSS_C_NO_OID_SET;
        // A failed query gives an empty list, just as a library without either mechanism does.
        if (m_f.indicateMechs(&minor, &mechs) != GSS_S_COMPLETE || mechs == GSS_C_NO_OID_SET)
            return out;
        bool spnego = false, krb5 = false;
        for (size_t i = 0; i < mechs->count; ++i) {
            spnego = spnego || sameOid(mechs->elements[i], g_spnegoOid);
            krb5 = krb5 || sameOid(mechs->elements[i], g_krb5Oid);
        }
        // The set was allocated by the library for the caller and has to go back to it. The two
        // flags already hold what is needed from it.
        m_f.releaseOidSet(&minor, &mechs);
        if (spnego) out.push_back({"Negotiate", kGssMaxToken});
        if (krb5) out.push_back({"Kerberos", kGssMaxToken});
        return out;
    }

    uint32_t acquireCredentials(const std::string& package, bool useDefault,
                                const std::string& domain, const std::string& user,
                                const std::string& password) override {
        // The old credentials go first, so a call that fails leaves none behind rather than those
        // of an earlier user.
        freeCredentials();
        m_error.clear();
        if (strcasecmp(package.c_str(), "Negotiate") == 0)
            m_mech = &g_spnegoOid;
        else if (strcasecmp(package.c_str(), "Kerberos") == 0)
            m_mech = &g_krb5Oid;
        else
            return kSecPackageNotFound;
        // The default credentials are the process's credential cache
        // (KRB5CCNAME), the Kerberos form of the logged-on user.
        if (useDefault) return kSecOk;

        std::string principal = user;
        if (!domain.empty() && principal.find('@') == std::string::npos) {
            // A Windows domain names the realm, which Kerberos keeps in
            // upper case.
            principal += '@';
            for (char c : domain)
                principal += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        }
        OM_uint32 minor = 0;
        gss_buffer_desc nameBuf{principal.size(), const_cast<char*>(principal.data())};
        gss_name_t name = GSS_C_NO_NAME;
        OM_uint32 major = m_f.importName(&minor, &nameBuf, &g_userNameOid, &name);
        if (GSS_ERROR(major)) return fail(major, minor);
        // A copy of its own, because the buffer descriptor wants writable memory and because this
        // copy can be wiped without touching the caller's string.
        std::string secret = password;
        gss_buffer_desc pw{secret.size(), secret.data()};
        gss_OID_set_desc mechs{1, m_mech};
        major = m_f.acquireWithPassword(&minor, name, &pw, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                        &m_cred, nullptr, nullptr);
        if (GSS_ERROR(major) && m_mech == &g_spnegoOid) {
            // SPNEGO hides the Kerberos reason behind a code of its own;
            // asking Kerberos itself tells a wrong password from a KDC
            // that cannot be reached.
            gss_OID_set_desc krb5{1, &g_krb5Oid};
            gss_cred_id_t probe = GSS_C_NO_CREDENTIAL;
            OM_uint32 probeMinor = 0;
            const OM_uint32 probeMajor =
                m_f.acquireWithPassword(&probeMinor, name, &pw, GSS_C_INDEFINITE, &krb5,
                                        GSS_C_INITIATE, &probe, nullptr, nullptr);
            OM_uint32 ignored = 0;
            // The probe is only asked for its error, so a credential it does obtain is released at
            // once. If the probe succeeds, the SPNEGO codes stand and the call still fails.
            if (probe != GSS_C_NO_CREDENTIAL) m_f.releaseCred(&ignored, &probe);
            if (GSS_ERROR(probeMajor)) {
                major = probeMajor;
                minor = probeMinor;
            }
        }
        // Not earlier, since pw points into this string and the probe above still reads it.
        wipe(secret);
        OM_uint32 ignored = 0;
        m_f.releaseName(&ignored, &name);
        if (GSS_ERROR(major)) {
            // Keeps freeCredentials from releasing anything on behalf of a failed call.
            m_cred = GSS_C_NO_CREDENTIAL;
            return fail(major, minor);
        }
        return kSecOk;
    }

    void freeCredentials() override {
        if (m_cred != GSS_C_NO_CREDENTIAL) {
            OM_uint32 minor = 0;
            m_f.releaseCred(&minor, &m_cred);
            m_cred = GSS_C_NO_CREDENTIAL;
        }
    }

    void setTargetName(const std::string& name) override {
        // An unchanged name keeps its imported form. A new one is only stored as text here;
        // initializeContext imports it, so a malformed name is reported there.
        if (name == m_targetText) return;
        releaseTarget();
        m_targetText = name;
    }

    uint32_t initializeContext(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                               uint32_t& contextFlags) override {
        output.clear();
        // No package has been chosen yet, as m_mech is set only by acquireCredentials.
        if (m_mech == nullptr) return kSecNoCredentials;
        OM_uint32 minor = 0;
        // Imported once and then reused for the later rounds, until setTargetName brings another
        // name.
        if (m_target == GSS_C_NO_NAME) {
            if (m_targetText.empty()) {
                m_error = "No target name (service@host) for the security context.";
                return kSecTargetUnknown;
            }
            gss_buffer_desc b{m_targetText.size(), const_cast<char*>(m_targetText.data())};
            OM_uint32 major = m_f.importName(&minor, &b, &g_hostServiceOid, &m_target);
            if (GSS_ERROR(major)) {
                m_target = GSS_C_NO_NAME;
                // Called for the text it leaves in m_error; its status code is set aside, because
                // a name that cannot be imported is reported as an unknown target.
                fail(major, minor);
                return kSecTargetUnknown;
            }
        }
        gss_buffer_desc in{input.size(), const_cast<uint8_t*>(input.data())};
        gss_buffer_desc out{0, nullptr};
        OM_uint32 granted = 0;
        // In the first round m_context is GSS_C_NO_CONTEXT and the library creates the context in
        // it; later rounds continue the same one. An empty input is passed as GSS_C_NO_BUFFER,
        // which is how the first round, with no token from the peer yet, is expressed.
        OM_uint32 major = m_f.initSecContext(&minor, m_cred, &m_context, m_target, m_mech,
                                             toGssFlags(contextFlags), 0, GSS_C_NO_CHANNEL_BINDINGS,
                                             input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out,
                                             &granted, nullptr);
        // Copied before the status is looked at, so output may hold a token even when the call
        // reports an error. The library's buffer is separate memory that must be returned to it.
        if (out.length > 0 && out.value != nullptr) {
            const auto* p = static_cast<const uint8_t*>(out.value);
            output.assign(p, p + out.length);
        }
        if (out.value != nullptr) m_f.releaseBuffer(&minor, &out);
        if (GSS_ERROR(major)) return fail(major, minor);
        // The parameter carries the request in and the granted flags out. After an error it still
        // holds the request.
        contextFlags = fromGssFlags(granted);
        // GSS_S_CONTINUE_NEEDED is a supplementary bit, not an error, so GSS_ERROR above lets it
        // through. A token in output still has to reach the peer in either case.
        return (major & GSS_S_CONTINUE_NEEDED) ? kSecContinueNeeded : kSecOk;
    }

    uint32_t completeToken(std::vector<uint8_t>& token) override {
        (void)token;
        // The tokens from gss_init_sec_context are already in their final form, so the token is
        // left unchanged.
        return kSecOk;
    }

    void deleteContext() override {
        if (m_context != GSS_C_NO_CONTEXT) {
            OM_uint32 minor = 0;
            // GSS_C_NO_BUFFER asks for no closing token for the peer. Credentials and target name
            // stay, so a new context can be started with them.
            m_f.deleteSecContext(&minor, &m_context, GSS_C_NO_BUFFER);
            m_context = GSS_C_NO_CONTEXT;
        }
    }

    std::string lastErrorText() const override { return m_error; }

private:
    static void wipe(std::string& s) {
        // Writing through a volatile pointer keeps the compiler from dropping the zeros as stores
        // nobody reads. They must be written before clear(), which sets the size to 0.
        volatile char* p = s.data();
        for (size_t i = 0; i < s.size(); ++i)
            p[i] = 0;
        s.clear();
    }

    void releaseTarget() {
        if (m_target != GSS_C_NO_NAME) {
            OM_uint32 minor = 0;
            m_f.releaseName(&minor, &m_target);
            m_target = GSS_C_NO_NAME;
        }
    }

    // Keeps the library's own words for the failure and maps it onto the
    // package interface's status codes.
    uint32_t fail(OM_uint32 major, OM_uint32 minor) {
        // The text is built as the GSSAPI message, then ": " and the mechanism's message when
        // there is a minor code.
        m_error.clear();
        appendStatus(major, GSS_C_GSS_CODE);
        if (minor != 0) {
            m_error += ": ";
            appendStatus(minor, GSS_C_MECH_CODE);
        }
        // Kerberos error codes are negative, but GSSAPI carries them unsigned. The cast restores
        // the sign so the labels match: 2529638936 becomes -1765328360, which is
        // KRB5KDC_ERR_PREAUTH_FAILED. The minor code is tried before the major one because it
        // names the cause more precisely.
        const auto code = static_cast<krb5_error_code>(minor);
        switch (code) {
        case KRB5KDC_ERR_PREAUTH_FAILED:
        case KRB5KRB_AP_ERR_BAD_INTEGRITY:
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
        case KRB5KDC_ERR_CLIENT_REVOKED:
        case KRB5KDC_ERR_KEY_EXP:
            return kSecLogonDenied;
        case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
            return kSecTargetUnknown;
        case KRB5_KDC_UNREACH:
        case KRB5_REALM_UNKNOWN:
        case KRB5_REALM_CANT_RESOLVE:
            return kSecNoAuthenticatingAuthority;
        case KRB5_FCC_NOFILE:
        case KRB5_CC_NOTFOUND:
            return kSecNoCredentials;
        default:
            break;
        }
        // The macro strips the calling-error and supplementary bits, which would otherwise keep a
        // combined status from matching any label.
        switch (GSS_ROUTINE_ERROR(major)) {
        case GSS_S_DEFECTIVE_TOKEN:
        case GSS_S_BAD_SIG:
            return kSecInvalidToken;
        case GSS_S_NO_CRED:
        case GSS_S_CREDENTIALS_EXPIRED:
        case GSS_S_DEFECTIVE_CREDENTIAL:
            return kSecNoCredentials;
        case GSS_S_BAD_NAME:
        case GSS_S_BAD_NAMETYPE:
            return kSecTargetUnknown;
        case GSS_S_BAD_MECH:
            return kSecPackageNotFound;
        default:
            return kSecInternalError;
        }
    }

    // One status can stand for several messages. The library keeps its place in more, which starts
    // at 0 and returns to 0 after the last message; they are joined with "; ". If a message cannot
    // be fetched, the text gathered so far stays.
    void appendStatus(OM_uint32 value, int type) {
        OM_uint32 minor = 0, more = 0;
        bool first = true;
        do {
            gss_buffer_desc text{0, nullptr};
            if (GSS_ERROR(m_f.displayStatus(&minor, value, type, GSS_C_NO_OID, &more, &text)))
                break;
            if (!first) m_error += "; ";
            first = false;
            if (text.value != nullptr)
                m_error.append(static_cast<const char*>(text.value), text.length);
            m_f.releaseBuffer(&minor, &text);
        } while (more != 0);
    }

    // Refers to the static table in gssFunctions, which outlives this object.
    const GssFunctions& m_f;
    // Points at one of the static identifiers above and is never released.
    gss_OID m_mech = nullptr;
    gss_cred_id_t m_cred = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t m_context = GSS_C_NO_CONTEXT;
    gss_name_t m_target = GSS_C_NO_NAME;
    // The name as text; m_target is its imported form, or GSS_C_NO_NAME until that is needed.
    std::string m_targetText;
    std::string m_error;
};

} // namespace

// Null when the library cannot be opened or lacks one of the functions. Each object returned has
// its own credentials and context; only the function table is shared.
std::unique_ptr<SecurityLibrary> loadGssapiLibrary() {
    const GssFunctions* f = gssFunctions();
    if (f == nullptr) return nullptr;
    return std::make_unique<GssapiLibrary>(*f);
}

} // namespace tessaro::platform
