#pragma once

// Keys and certificates made by openssl once per test program, shared by the
// public-key tests, plus small helpers to read them.

#include "../support/OsTestHelpers.h"
#include "core/text/DataBuffer.h"

#include <map>
#include <memory>
#include <string>

namespace tessaro::pkitest {

using testhelp::readAll;
using testhelp::runCommand;

inline std::string q(const std::string& s) { return "'" + s + "'"; }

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

inline std::string hexOf(const DataBuffer& db) { return hexOf(db.getData(), db.getSize()); }

inline std::string bytesFromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One directory of openssl-made material, made on first use and kept for
// the life of the test program.
class OpensslMaterial {
public:
    static OpensslMaterial& get() {
        static OpensslMaterial m;
        return m;
    }

    const std::string& dir() const { return m_tmp.path(); }
    std::string file(const std::string& name) const { return m_tmp.file(name); }

    // An RSA key of the given size (and exponent): PEM private key, PKCS#1
    // DER private and public keys. Returns the base path ("<dir>/rsa<bits>").
    std::string rsaKey(int bits, int exponent = 65537) {
        const std::string base =
            file("rsa" + std::to_string(bits) + (exponent == 65537 ? "" : "e" + std::to_string(exponent)));
        if (!testhelp::pathExists(base + ".pem")) {
            runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                       std::to_string(bits) + " -pkeyopt rsa_keygen_pubexp:" +
                       std::to_string(exponent) + " -out " + q(base + ".pem") + " 2>/dev/null");
            runCommand("openssl rsa -in " + q(base + ".pem") + " -traditional -outform DER -out " +
                       q(base + ".der") + " 2>/dev/null");
            runCommand("openssl rsa -in " + q(base + ".pem") + " -RSAPublicKey_out -outform DER -out " +
                       q(base + ".pub.der") + " 2>/dev/null");
            runCommand("openssl rsa -in " + q(base + ".pem") + " -pubout -out " +
                       q(base + ".pub.pem") + " 2>/dev/null");
        }
        return base;
    }

    // A self-signed certificate made by "openssl req -x509"; returns the DER
    // path. `config` is extra text for the [req] section.
    std::string selfSigned(const std::string& name, int bits, const std::string& subject,
                           const std::string& reqConfig, const std::string& addext) {
        const std::string der = file(name + ".der");
        if (testhelp::pathExists(der)) return der;
        const std::string key = rsaKey(bits);
        const std::string cnf = file(name + ".cnf");
        testhelp::writeAll(cnf, "[req]\ndistinguished_name = dn\n" + reqConfig + "\n[dn]\n");
        runCommand("openssl req -x509 -new -utf8 -config " + q(cnf) + " -key " + q(key + ".pem") +
                   " -subj " + q(subject) + " -days 30 -sha256 " + addext + " -outform DER -out " +
                   q(der) + " 2>/dev/null");
        runCommand("openssl x509 -inform DER -in " + q(der) + " -out " + q(file(name + ".pem")));
        return der;
    }

private:
    OpensslMaterial() = default;
    testhelp::TempDir m_tmp;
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
