// libFuzzer target for the PKCS#7 reader: loading every content type, then
// verifying signed data, opening enveloped data with a fixed key and reading
// the signing times; the same over a DER the object takes and reads in place
// (which must come back unchanged), and the peek at the content type. Build
// and run with tools/fuzz.sh pkcs7 [seconds].
//
// Any crash, leak, hang or undefined behaviour is a finding; each becomes a
// named fixture with a regression test.
#include "core/log/LogNull.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "pki/Pkcs7.h"
#include "pki/SystemCerts.h"
#include "platform/certstore.h"

#include <cstdint>
#include <cstring>

using namespace tessaro;

namespace {

void useLoaded(Pkcs7& p7, const uint8_t* data, size_t size, LogBase& log) {
    SystemCerts sys;
    DataBuffer out, cert;
    MemoryDataSource src;
    src.setData(reinterpret_cast<const unsigned char*>("abc"), 3, false);
    p7.verifyDetached(src, sys, log, false);
    p7.verifyOpaque(out, sys, log, false);
    StringBuffer t;
    for (int32_t i = 0; i < p7.numSignerCerts(); ++i)
        p7.getSigningTime(i, t);
    DataBuffer key;
    key.append(data, static_cast<uint32_t>(size > 64 ? 64 : size));
    // A random key opens nothing; both ways only watch for crashes.
    (void)p7.unenvelopeWithKey("01", "x", key, out, log, false);
    bool noExport = false;
    (void)p7.unenvelope(sys, out, cert, noExport, log, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 18)) return 0;
    // No store lookups: an empty store root keeps the run in memory.
    static bool once = [] {
        platform::setCertStoreRoot("/nonexistent-fuzz-store");
        platform::setSystemCaBundle("");
        return true;
    }();
    (void)once;
    LogNull log;
    DataBuffer der;
    der.append(data, static_cast<uint32_t>(size));
    (void)Pkcs7::peekContentType(der);
    {
        Pkcs7 p7;
        if (p7.loadPkcs7Der(der, "pw", log, (data[0] & 1) != 0)) useLoaded(p7, data, size, log);
    }
    Pkcs7 taken;
    if (taken.loadPkcs7DerTaking(der, log, false)) useLoaded(taken, data, size, log);
    taken.takeDer(der);
    // Read in place, the DER is never written.
    if (der.getSize() != size || std::memcmp(der.getData(), data, size) != 0) __builtin_trap();
    return 0;
}
