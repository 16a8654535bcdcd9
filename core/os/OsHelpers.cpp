/*
 * Passes requests on to the platform layer; the two name functions append only after a successful
 * lookup, so a failure leaves the buffer with whatever it already held.
 */
#include "core/os/OsHelpers.h"

#include "core/text/StringBuffer.h"
#include "platform/sysinfo.h"
#include "platform/ticks.h"

#include <string>

namespace tessaro {

void sleepMs(uint32_t ms) {
    platform::sleepMs(ms);
}

void getLoggedOnUserName(StringBuffer& out) {
    std::string name;
    if (platform::getUserName(name)) out.append(name.c_str());
}

void getComputerNameSb(StringBuffer& out) {
    std::string name;
    if (platform::getComputerName(name)) out.append(name.c_str());
}

bool formatMessageA(uint32_t code, StringBuffer& out) {
    return out.appendWindowsErrorText(code);
}

} // namespace tessaro
