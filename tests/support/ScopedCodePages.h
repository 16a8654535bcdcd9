#pragma once

// Pins the system code pages for one test and puts the old ones back at its
// end: the defaults follow the locale the tests happen to run under.

#include "platform/codepage.h"

#include <cstdint>

namespace tessaro::testhelp {

class ScopedCodePages {
public:
    explicit ScopedCodePages(int32_t ansi, int32_t oem = 437)
        : m_ansi(platform::ansiCodePage()), m_oem(platform::oemCodePage()) {
        platform::setAnsiCodePage(ansi);
        platform::setOemCodePage(oem);
    }
    ~ScopedCodePages() {
        platform::setAnsiCodePage(m_ansi);
        platform::setOemCodePage(m_oem);
    }
    ScopedCodePages(const ScopedCodePages&) = delete;
    ScopedCodePages& operator=(const ScopedCodePages&) = delete;

private:
    int32_t m_ansi;
    int32_t m_oem;
};

} // namespace tessaro::testhelp
