// libFuzzer target for the gzip member reader of the TAR extraction: header
// fields, the deflate data, trailers and later members. Build and run with
// tools/fuzz.sh gzip_header <seconds>.
#include "core/text/XString.h"
#include "tar/ClsTar.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (128u << 10)) return 0;
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/ts_fuzz_gz_XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        dir = name;
    }
    if (std::system(("rm -rf '" + dir + "/out'").c_str()) != 0) std::abort();
    const std::string file = dir + "/in.tgz";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    ClsTar t;
    t.m_untarFromDir.setFromUtf8((dir + "/out").c_str());
    XString path;
    path.setFromUtf8(file.c_str());
    (void)t.UntarGz(path, nullptr); // only crashes matter here
    return 0;
}
