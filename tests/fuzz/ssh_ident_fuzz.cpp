// libFuzzer target for the reader of the lines a server sends before and as
// its SSH identification: the input arrives through a socket pair and is
// read until an "SSH-" line, a bound, or the end.
// Results are dropped with (void): a run looks for crashes, not outcomes.
#include "core/log/LogNull.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"
#include "tests/fuzz/SshFuzzSocket.h"

#include <cstdint>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0; // stays within the socket pair's buffer
    SshTransport t;
    if (!fuzz::feedTransport(t, data, size)) return 0;
    LogNull log;
    (void)t.readServerVersion(nullptr, log);
    StringBuffer shown;
    escapeBytesForLog(data, static_cast<uint32_t>(size), shown, 76);
    return 0;
}
