#pragma once

// Keys and certificates made by openssl once per test program, shared by the
// public-key tests, plus small helpers to read them.

#include "../support/OsTestHelpers.h"
#include "core/text/DataBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::pkitest {

using testhelp::readAll;
using testhelp::runCommand;

inline std::string q(const std::string& s) {
    return "'" + s + "'";
}

inline DataBuffer* loadInto(DataBuffer& db, const std::string& path) {
    std::string s = readAll(path);
    db.clear();
    db.append(s.data(), static_cast<uint32_t>(s.size()));
    return &db;
}

inline std::string hexOf(const void* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[b[i] >> 4]);
        s.push_back(d[b[i] & 15]);
    }
    return s;
}

inline std::string hexOf(const DataBuffer& db) {
    return hexOf(db.getData(), db.getSize());
}

inline std::string bytesFromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// openssl-made keys and certificates, made once and kept in a cache folder
// shared by the test processes (ctest runs each test in its own process),
// plus a scratch folder of this process for the files a test writes.
class OpensslMaterial {
public:
    static OpensslMaterial& get() {
        static OpensslMaterial m;
        return m;
    }

    const std::string& dir() const { return m_tmp.path(); }
    // A scratch file of this process.
    std::string file(const std::string& name) const { return m_tmp.file(name); }

    // An RSA key of the given size (and exponent): "<base>.pem" (PKCS#8),
    // "<base>.der" (PKCS#1), "<base>.pub.der" (PKCS#1), "<base>.pub.pem".
    std::string rsaKey(int bits, int exponent = 65537) {
        const std::string name = "rsa" + std::to_string(bits) +
                                 (exponent == 65537 ? "" : "e" + std::to_string(exponent));
        const std::string dir = cached(name, [&](const std::string& d) {
            const std::string base = d + "/key";
            runCommand(
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                " -pkeyopt rsa_keygen_pubexp:" + std::to_string(exponent) + " -out " +
                q(base + ".pem") + " 2>/dev/null");
            runCommand("openssl rsa -in " + q(base + ".pem") + " -traditional -outform DER -out " +
                       q(base + ".der") + " 2>/dev/null");
            runCommand("openssl rsa -in " + q(base + ".pem") +
                       " -RSAPublicKey_out -outform DER -out " + q(base + ".pub.der") +
                       " 2>/dev/null");
            runCommand("openssl rsa -in " + q(base + ".pem") + " -pubout -out " +
                       q(base + ".pub.pem") + " 2>/dev/null");
        });
        return dir + "/key";
    }

    // A self-signed certificate made by "openssl req -x509" over rsaKey(bits);
    // returns the DER path (the PEM is beside it with ".pem").
    std::string selfSigned(const std::string& name, int bits, const std::string& subject,
                           const std::string& reqConfig, const std::string& addext) {
        const std::string key = rsaKey(bits);
        const std::string dir = cached("cert-" + name, [&](const std::string& d) {
            const std::string cnf = d + "/req.cnf";
            testhelp::writeAll(cnf, "[req]\ndistinguished_name = dn\n" + reqConfig + "\n[dn]\n");
            runCommand("openssl req -x509 -new -utf8 -config " + q(cnf) + " -key " +
                       q(key + ".pem") + " -subj " + q(subject) + " -days 30 -sha256 " + addext +
                       " -outform DER -out " + q(d + "/cert.der") + " 2>/dev/null");
            runCommand("openssl x509 -inform DER -in " + q(d + "/cert.der") + " -out " +
                       q(d + "/cert.pem"));
        });
        return dir + "/cert.der";
    }

private:
    OpensslMaterial() {
        const char* tmp = std::getenv("TMPDIR");
        m_cache = std::string(tmp && *tmp ? tmp : "/tmp") + "/ts_pki_material_" +
                  std::to_string(getuid()) + "_v1";
        mkdir(m_cache.c_str(), 0700);
    }

    // The cache folder of one item, made by `make` in a private folder that
    // is then renamed into place, so parallel processes never see half of
    // it; the first one to finish wins.
    template <class F> std::string cached(const std::string& name, F&& make) {
        const std::string final = m_cache + "/" + name;
        if (testhelp::pathExists(final)) return final;
        std::string work = m_cache + "/tmp-" + name + "-XXXXXX";
        if (!mkdtemp(work.data())) return final;
        make(work);
        if (rename(work.c_str(), final.c_str()) != 0) runCommand("rm -rf " + q(work));
        return final;
    }

    testhelp::TempDir m_tmp;
    std::string m_cache;
};

} // namespace tessaro::pkitest

#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"

namespace tessaro::pkitest {

// Everything a recording log holds, as text.
inline std::string logText(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString() ? sb.getString() : "";
}

} // namespace tessaro::pkitest

#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "pki/Certificate.h"

#include <vector>

namespace tessaro::pkitest {

// The certificates of a PEM file, in file order.
inline std::vector<std::unique_ptr<Certificate>> loadPemCertificates(const std::string& path) {
    std::vector<std::unique_ptr<Certificate>> out;
    const std::string text = readAll(path);
    size_t at = 0;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    LogNull quiet;
    while ((at = text.find(begin, at)) != std::string::npos) {
        const size_t stop = text.find(end, at);
        if (stop == std::string::npos) break;
        const std::string b64 = text.substr(at + begin.size(), stop - at - begin.size());
        DataBuffer der;
        if (ContentCoding().decodeBase64(b64.data(), uint32_t(b64.size()), der)) {
            if (auto c = Certificate::createFromDer(der, false, quiet)) out.push_back(std::move(c));
        }
        at = stop;
    }
    return out;
}

} // namespace tessaro::pkitest
