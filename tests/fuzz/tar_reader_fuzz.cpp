// libFuzzer target for the TAR readers: the seekable extraction (Untar), the
// listing, and the streaming extraction fed in chunks whose sizes come from
// the input. Everything is written below a private temporary directory,
// which must hold all that was created. Build and run with
// tools/fuzz.sh tar_reader <seconds>.
#include "core/text/XString.h"
#include "tar/ClsTar.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

std::string privateDir() {
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/ts_fuzz_tar_XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        dir = name;
    }
    return dir;
}

void clearDir(const std::string& d) {
    std::string cmd = "rm -rf '" + d + "/out' '" + d + "/stream'";
    if (std::system(cmd.c_str()) != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (256u << 10)) return 0;
    const std::string d = privateDir();
    clearDir(d);
    const std::string archive = d + "/in.tar";
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    XString path;
    path.setFromUtf8(archive.c_str());
    {
        ClsTar t;
        t.m_untarFromDir.setFromUtf8((d + "/out").c_str());
        // Only crashes matter here.
        (void)t.Untar(path, nullptr);
        XString xml;
        (void)t.ListXml(path, xml, nullptr);
    }
    {
        ClsTar t;
        t.m_untarFromDir.setFromUtf8((d + "/stream").c_str());
        if (t.beginStreamingUntar(t.log())) {
            size_t pos = 0, k = 0;
            bool end = false;
            while (pos < size && !end) {
                size_t n = 1 + data[k++ % size] % 700;
                if (n > size - pos) n = size - pos;
                if (!t.feedStreamingUntar(data + pos, static_cast<uint32_t>(n), end, t.log()))
                    break;
                pos += n;
            }
            (void)t.finishStreamingUntar(t.log()); // only crashes matter here
        }
    }
    return 0;
}
