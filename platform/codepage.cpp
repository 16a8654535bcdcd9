#include "platform/codepage.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tessaro::platform {
namespace {

constexpr int32_t kWesternAnsi = 1252;
constexpr int32_t kWesternOem = 437;
constexpr int32_t kUtf8 = 65001;

// Reads a code page number from the environment; anything that is not a whole
// positive number up to 65535 keeps the fallback.
int32_t fromEnvironment(const char* name, int32_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0 || v > 65535) return fallback;
    return static_cast<int32_t>(v);
}

// The locale the C library would use for character types: the first of the
// three variables that is set and not empty.
bool environmentIsUtf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return localeIsUtf8(value);
    }
    return false;
}

// The settings are read from the environment on first use, and then live in
// atomics so that a setter on one thread and a conversion on another never
// race.
struct Settings {
    std::atomic<int32_t> ansi{kWesternAnsi};
    std::atomic<int32_t> oem{kWesternOem};
    Settings() { load(); }
    void load() {
        const bool utf8 = environmentIsUtf8();
        ansi.store(fromEnvironment("TS_ANSI_CODEPAGE", utf8 ? kUtf8 : kWesternAnsi),
                   std::memory_order_relaxed);
        oem.store(fromEnvironment("TS_OEM_CODEPAGE", utf8 ? kUtf8 : kWesternOem),
                  std::memory_order_relaxed);
    }
};

Settings& settings() {
    static Settings s;
    return s;
}

} // namespace

bool localeIsUtf8(const char* locale) {
    if (locale == nullptr) return false;
    const char* dot = std::strchr(locale, '.');
    if (dot == nullptr) return false;
    const char* codeset = dot + 1;
    const size_t n = std::strcspn(codeset, "@");
    return (n == 5 && strncasecmp(codeset, "utf-8", 5) == 0) ||
           (n == 4 && strncasecmp(codeset, "utf8", 4) == 0);
}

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

void reloadCodePages() {
    settings().load();
}

} // namespace tessaro::platform
