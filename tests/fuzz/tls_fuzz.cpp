// libFuzzer target for the TLS record layer and handshake message parsers
// (ServerHello extensions, ServerKeyExchange, CertificateRequest with its
// signature schemes): the input is what a server sends, read record by record
// by a client engine (null protection, as at the start of a handshake), then
// the same bytes once more under keys derived from fixed secrets, so the
// decryption, padding, MAC and AEAD paths see hostile input too. Any crash,
// leak or undefined behaviour is a finding; each becomes a named fixture in
// tests/data/net/tls/.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "net/tls/TlsProtocol.h"
#include "tests/fuzz/TlsFuzzTransport.h"
#include "tests/net/tls/TlsProtocolTestPeer.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace tessaro;
using tessaro::fuzz::FuzzTransport;

namespace {

void drain(TlsProtocol& p, TlsTransport& t, LogBase& log) {
    for (int i = 0; i < 64; ++i) {
        if (p.readIncomingMessages(t, nullptr, log, i == 0) < 0) break;
        while (p.dequeueAny(log)) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    LogNull log;
    {
        TlsProtocol p;
        FuzzTransport t(data, size);
        drain(p, t, log);
    }
    if (size > 0) {
        // The first byte picks the suite and version of the protected pass.
        static const uint16_t suites[] = {0x0035, 0x002F, 0x000A, 0x0005, 0x0004,
                                          0x003C, 0x009C, 0xC02F, 0xCCA8, 0xC030};
        TlsProtocol p;
        const uint8_t mode = data[0];
        const uint16_t suite = suites[(mode >> 2) % 10];
        int32_t minor = mode & 3;
        if (TlsProtocol::suiteInfo(suite)->tls12Only) minor = 3;
        TlsProtocolTestPeer peer(p);
        peer.setHellos(minor, suite, std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2));
        peer.setPreMaster(std::vector<uint8_t>(48, 3));
        if (!p.deriveKeys(true, log)) return 0;
        peer.installPending();
        FuzzTransport t(data + 1, size - 1);
        DataBuffer out;
        for (int i = 0; i < 64; ++i)
            if (!p.readApplicationData(t, out, nullptr, log, false)) break;
    }
    return 0;
}
