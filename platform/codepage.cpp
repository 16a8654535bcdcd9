#include "platform/codepage.h"

#include <atomic>
#include <cstdlib>

namespace tessaro::platform {
namespace {

constexpr int32_t kDefaultAnsi = 1252;
constexpr int32_t kDefaultOem = 437;

// Reads a code page number from the environment; anything that is not a whole
// positive number up to 65535 keeps the default.
int32_t fromEnvironment(const char* name, int32_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0 || v > 65535) return fallback;
    return static_cast<int32_t>(v);
}

// The settings are read from the environment once, on first use, and then
// live in atomics so that a setter on one thread and a conversion on another
// never race.
struct Settings {
    std::atomic<int32_t> ansi;
    std::atomic<int32_t> oem;
    Settings()
        : ansi(fromEnvironment("TS_ANSI_CODEPAGE", kDefaultAnsi)),
          oem(fromEnvironment("TS_OEM_CODEPAGE", kDefaultOem)) {}
};

Settings& settings() {
    static Settings s;
    return s;
}

} // namespace

int32_t ansiCodePage() {
    return settings().ansi.load(std::memory_order_relaxed);
}

int32_t oemCodePage() {
    return settings().oem.load(std::memory_order_relaxed);
}

void setAnsiCodePage(int32_t codePage) {
    if (codePage > 0) settings().ansi.store(codePage, std::memory_order_relaxed);
}

void setOemCodePage(int32_t codePage) {
    if (codePage > 0) settings().oem.store(codePage, std::memory_order_relaxed);
}

} // namespace tessaro::platform
