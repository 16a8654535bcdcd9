// libFuzzer target for the cleaning of outside names into relative paths
// (core/os/PathPolicy). Built and run by tools/fuzz.sh pathpolicy.
//
// Whatever the input, an accepted name must come out as a relative path of
// plain components ("/" between them; no "", ".", ".." component; no "\"
// where it separates, no NUL, no drive prefix), and cleaning it again must
// change nothing.
#include "core/os/PathPolicy.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tessaro;

namespace {

// One cleaning of the name, "\" separating or not; aborts on a result that
// breaks the rules above ("\" may stay only where it is no separator).
void check(const std::string& name, bool backslashSeparates) {
    std::string out;
    bool isDir = false;
    EntryNameFault fault = cleanEntryName(name, out, &isDir, backslashSeparates);
    if (fault != EntryNameFault::None) {
        if (!out.empty()) abort();
        return;
    }
    if (out.empty() || out.find('\0') != std::string::npos ||
        (backslashSeparates && out.find('\\') != std::string::npos))
        abort();
    if (out[0] == '/' || (out.size() >= 2 && out[1] == ':' && std::isalpha((unsigned char)out[0])))
        abort();
    size_t start = 0;
    for (;;) {
        size_t end = out.find('/', start);
        std::string part = out.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") abort();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string again;
    if (cleanEntryName(out, again, nullptr, backslashSeparates) != EntryNameFault::None ||
        again != out)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string name(reinterpret_cast<const char*>(data), size);
    check(name, true);
    check(name, false);
    return 0;
}
