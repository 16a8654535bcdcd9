#pragma once

// Helpers of the TLS tests: a transport over memory, a log that keeps what it
// was told, hex conversion and running a command.

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "net/tls/TlsTransport.h"
#include "tests/support/HexBytes.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tls_test {

using tessaro::testhelp::Bytes;
using tessaro::testhelp::bytesOf;
using tessaro::testhelp::hex;
using tessaro::testhelp::unhex;

// Runs a shell command and returns what it printed on standard output.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Keeps every error and information line, and name/value data.
class RecordingLog : public tessaro::LogBase {
public:
    bool LogError(const char* t) override {
        errors.emplace_back(t);
        return true;
    }
    bool LogInfo(const char* t) override {
        infos.emplace_back(t);
        return true;
    }
    bool LogData(const char* n, const char* v) override {
        data.emplace_back(std::string(n) + "=" + v);
        return true;
    }
    bool EnterContext(const char* n, bool) override {
        contexts.emplace_back(n);
        return true;
    }
    bool hasContext(const std::string& s) const {
        for (const auto& c : contexts)
            if (c == s) return true;
        return false;
    }
    bool hasError(const std::string& s) const {
        for (const auto& e : errors)
            if (e == s) return true;
        return false;
    }
    bool hasInfo(const std::string& s) const {
        for (const auto& e : infos)
            if (e == s) return true;
        return false;
    }
    std::string allErrors() const {
        std::string s;
        for (const auto& e : errors)
            s += e + "\n";
        return s;
    }
    std::vector<std::string> errors, infos, data, contexts;
};

// A connection over memory: reads come from `input`, sends go to `output`.
// Running out of input is a time-out, as a quiet peer would be.
class MemoryTransport : public tessaro::TlsTransport {
public:
    bool readExact(uint32_t count, tessaro::DataBuffer& out, tessaro::LogBase&) override {
        if (input.size() - pos < count) {
            timedOutFlag = true;
            return false;
        }
        out.append(input.data() + pos, count);
        pos += count;
        return true;
    }
    bool sendAll(const tessaro::DataBuffer& bytes, tessaro::LogBase&) override {
        if (failSends) return false;
        output.insert(output.end(), bytes.getData(), bytes.getData() + bytes.getSize());
        sends.push_back(bytes.getSize());
        return true;
    }
    bool waitReadable(tessaro::LogBase&) override {
        timedOutFlag = pos >= input.size();
        return !timedOutFlag;
    }
    bool isConnected() override { return connected; }
    void closeConnection(tessaro::LogBase&) override { connected = false; }
    bool timedOut() const override { return timedOutFlag; }
    bool aborted() const override { return false; }
    bool fatalError() const override { return false; }
    uint32_t idleTimeoutMs() const override { return 1000; }
    // With `holds` set the fed bytes count as received already, as a socket
    // transport's read-ahead holds them.
    uint32_t heldBytes() const override { return holds ? uint32_t(input.size() - pos) : 0; }
    const uint8_t* peekHeld(uint32_t count) const override {
        return heldBytes() >= count ? input.data() + pos : nullptr;
    }

    void feed(const Bytes& b) { input.insert(input.end(), b.begin(), b.end()); }
    void feed(const tessaro::DataBuffer& b) {
        input.insert(input.end(), b.getData(), b.getData() + b.getSize());
    }

    Bytes input;
    size_t pos = 0;
    Bytes output;
    std::vector<uint32_t> sends;
    bool connected = true;
    bool timedOutFlag = false;
    bool failSends = false;
    bool holds = false;
};

} // namespace tls_test
