// libFuzzer target for the PE image editor and the .ico reader: loading an
// image (headers, section table, resource tree), replacing its first icon
// group and rebuilding it; the rebuilt image must load again. Build and run
// with tools/fuzz.sh exeimage [seconds].
//
// The first input byte splits the rest into an image and an .ico file.
#include "core/log/LogNull.h"
#include "zip/sfx/ExeImage.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t icoLen = std::min<size_t>(size - 1, size_t(data[0]) * 64);
    const uint8_t* ico = data + 1;
    const uint8_t* image = data + 1 + icoLen;
    const size_t imageLen = size - 1 - icoLen;
    LogNull log;
    IconFile icon;
    const bool haveIcon = icon.loadBytes(ico, icoLen);
    auto img = ExeImage::loadBytes(image, imageLen, log);
    if (!img) return 0;
    std::vector<uint8_t> out;
    // The rebuild must hold whether the icon went in or not.
    if (haveIcon) (void)img->replaceIconWith(icon, 0, log);
    if (!img->build(out, log)) abort();
    // What the editor writes it must be able to read again.
    if (!ExeImage::loadBytes(out.data(), out.size(), log)) abort();
    return 0;
}
