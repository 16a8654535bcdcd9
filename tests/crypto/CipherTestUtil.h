#pragma once

// Helpers shared by the cipher tests: hex conversion, deterministic random
// data, DataBuffer conversion and running an external oracle (openssl,
// python3) on bytes through temporary files.

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "tests/support/HexBytes.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace cipher_test {

// A log that keeps errors, information and name/value pairs for inspection.
class RecordingLog : public tessaro::LogBase {
public:
    bool LogError(const char* t) override {
        errors.push_back(t);
        return true;
    }
    bool LogInfo(const char* t) override {
        infos.push_back(t);
        return true;
    }
    bool LogData(const char* n, const char* v) override {
        data[n] = v;
        return true;
    }
    bool LogDataLong(const char* n, int32_t v) override {
        data[n] = std::to_string(v);
        return true;
    }
    std::vector<std::string> errors, infos;
    std::map<std::string, std::string> data;
};

using tessaro::testhelp::Bytes;
using tessaro::testhelp::bytesOf;
using tessaro::testhelp::hex;
using tessaro::testhelp::unhex;

inline Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

inline Bytes toBytes(const tessaro::DataBuffer* db) {
    if (!db || db->getSize() == 0) return {};
    return Bytes(db->getData(), db->getData() + db->getSize());
}

inline void fill(tessaro::DataBuffer& db, const Bytes& b) {
    db.clear();
    db.append(b.data(), uint32_t(b.size()));
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The text followed by padding scheme 0 (count bytes) for a block size.
inline Bytes pkcs7(Bytes b, size_t block) {
    size_t p = block - b.size() % block;
    b.insert(b.end(), p, uint8_t(p));
    return b;
}

// Runs `command` with `input` on standard input; returns standard output.
// ok is false when the command exits with a non-zero status.
inline Bytes runTool(const std::string& command, const Bytes& input, bool* ok = nullptr) {
    namespace fs = std::filesystem;
    static int counter = 0;
    fs::path dir = fs::temp_directory_path();
    std::string stem = "ts_cipher_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    fs::path in = dir / (stem + ".in"), out = dir / (stem + ".out");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    }
    std::string cmd = command + " < '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
    int rc = std::system(cmd.c_str());
    if (ok) *ok = rc == 0;
    std::ifstream f(out, std::ios::binary);
    Bytes r((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fs::remove(in);
    fs::remove(out);
    return r;
}

// openssl enc with hex key and IV; legacy ciphers need the legacy provider.
inline Bytes openssl(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& in,
                     bool decrypt, bool nopad, bool* ok = nullptr) {
    const bool modern = cipher.rfind("aes", 0) == 0;
    std::string cmd = "openssl enc -" + cipher + (decrypt ? " -d" : " -e") +
                      (modern ? "" : " -provider legacy -provider default") + " -K " + hex(key);
    if (!iv.empty()) cmd += " -iv " + hex(iv);
    if (nopad) cmd += " -nopad";
    return runTool(cmd, in, ok);
}

// Encrypts pt in the given chunk sizes (first, next..., last) with a fresh
// object from make() and returns the joined output.
template <class Make>
Bytes encryptInChunks(Make make, const Bytes& pt, const std::vector<size_t>& chunks) {
    auto c = make();
    tessaro::DataBuffer chain;
    RecordingLog log;
    Bytes joined;
    size_t off = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        tessaro::DataBuffer in;
        fill(in, Bytes(pt.begin() + long(off), pt.begin() + long(off + chunks[i])));
        off += chunks[i];
        std::unique_ptr<tessaro::DataBuffer> out = i == 0 ? c->encryptFirstChunk(in, chain, log)
                                                   : i + 1 == chunks.size()
                                                       ? c->encryptLastChunk(in, chain, log)
                                                       : c->encryptNextChunk(in, chain, log);
        if (!out) return {};
        Bytes part = toBytes(out.get());
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// Decrypts ct with first/next/last chunk calls in pieces of `piece` bytes
// (whole blocks). The last call always gets at least the final block, since
// it is the one that removes the padding.
template <class Make>
Bytes decryptInChunks(Make make, const Bytes& ct, size_t piece, size_t block) {
    auto c = make();
    uint8_t rec[16] = {};
    RecordingLog log;
    Bytes back;
    size_t pos = 0;
    bool first = true;
    while (true) {
        size_t left = ct.size() - pos;
        bool last = !first && left <= piece;
        size_t take = last ? left : (left - block < piece ? left - block : piece);
        tessaro::DataBuffer in;
        fill(in, Bytes(ct.begin() + long(pos), ct.begin() + long(pos + take)));
        pos += take;
        auto out = first  ? c->decryptFirstChunk(in, rec, log)
                   : last ? c->decryptLastChunk(in, rec, log)
                          : c->decryptNextChunk(in, rec, log);
        if (!out) return {};
        Bytes part = toBytes(out.get());
        back.insert(back.end(), part.begin(), part.end());
        if (last) break;
        first = false;
    }
    return back;
}

} // namespace cipher_test
