// libFuzzer target for the self-extractor payload reader: marker search,
// header, pairs, settings XML, password check and records with their chunks,
// extracted into a file system that keeps nothing. Build and run with
// tools/fuzz.sh sfxpayload [seconds].
//
// The first input byte chooses how many bytes each read hands out, so that
// the marker and every field also meet read boundaries.
#include "zip/sfx/SfxLibraryCodec.h"
#include "zip/sfxstub/SfxExtractor.h"
#include "zip/sfxstub/SfxSettings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace tessaro;

namespace {

class Source : public sfx::SfxSource {
public:
    Source(const uint8_t* d, size_t n, size_t step) : m_d(d), m_n(n), m_step(step) {}
    bool read(uint8_t* out, size_t n, size_t& got) override {
        got = std::min({n, m_step, m_n - m_pos});
        std::memcpy(out, m_d + m_pos, got);
        m_pos += got;
        return true;
    }

private:
    const uint8_t* m_d;
    size_t m_n, m_step, m_pos = 0;
};

class NullFs : public sfx::SfxFileSystem {
public:
    char separator() const override { return '/'; }
    bool makeDirs(const std::string& p, std::vector<std::string>& created, std::string&) override {
        created.push_back(p);
        return true;
    }
    int createFile(const std::string&, bool, std::string&) override { return 1; }
    bool writeFile(int, const uint8_t*, size_t) override { return true; }
    bool closeFile(int, uint64_t, uint32_t, bool, bool, std::string&) override { return true; }
    void setDirTime(const std::string&, uint64_t) override {}
    bool removeFile(const std::string&) override { return true; }
    bool removeDir(const std::string&) override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = data[0] < 128 ? size_t(data[0]) + 1 : size_t(1) << 20;
    Source src(data + 1, size - 1, step);
    SfxLibraryCodec codec;
    sfx::SfxReader r(src, codec);
    std::string err;
    if (!r.open(err)) return 0;
    if (const std::string* xml = r.pair("xmlConfig")) {
        sfx::SfxSettings s;
        s.loadXml(*xml);
    }
    if (r.encrypted() && !r.checkPassword("fuzz", err)) return 0;
    NullFs fs;
    sfx::SfxExtractor x(r, fs);
    x.setBaseDir("base");
    x.setCollectUndo(true);
    x.extractAll(err);
    x.processUndo();
    return 0;
}
