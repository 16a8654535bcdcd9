// libFuzzer target for the client handshake's checks on what a server sends:
// the input is the server's side of the connection after our ClientHello
// (ServerHello and its extensions, certificates, the ECDHE ServerKeyExchange
// with its group, point and signature under the certificate's key, a
// CertificateRequest with its schemes, NewSessionTicket, ChangeCipherSpec and
// Finished). The first byte picks the version offered (TLS 1.2 or 1.0),
// whether a client certificate is at hand, whether a session (id 32 times
// 0x11, with or without a ticket) is offered and whether one is kept. Any crash, leak or undefined
// behaviour is a finding; each becomes a named fixture in tests/data/net/tls_handshake/.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsSession.h"
#include "pki/SystemCerts.h"
#include "tests/fuzz/TlsFuzzTransport.h"

#include <cstdint>
#include <memory>

using namespace tessaro;
using tessaro::fuzz::FuzzTransport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    LogNull log;
    TlsProtocol p;
    p.setOfferedVersion(3, (data[0] & 1) != 0 ? 1 : 3);
    p.setServerName("localhost");
    // A client certificate whose key is no key: the handshake gets as far
    // as choosing a scheme for it and fails there.
    ExtPtrArray certs;
    certs.setOwnsItems(true);
    if ((data[0] & 2) != 0) {
        auto* x = new XCert();
        x->m_certDer.append(data, size < 64 ? uint32_t(size) : 64);
        x->m_privateKeyDer.append("\x30\x03\x02\x01\x00", 5);
        certs.appendPtr(x);
    }
    if ((data[0] & 4) != 0 || (data[0] & 8) != 0) {
        std::shared_ptr<TlsSession> offer;
        if ((data[0] & 4) != 0) {
            offer = std::make_shared<TlsSession>();
            offer->sessionId.appendCharN(0x11, 32);
            if ((data[0] & 16) != 0) offer->ticket.appendCharN(0x22, 40);
            offer->masterSecret.appendCharN(0x33, 48);
            offer->minorVersion = 3;
            offer->suite = 0xC02F;
            offer->extendedMasterSecret = true;
        }
        p.setResumption(offer, (data[0] & 8) != 0);
    }
    FuzzTransport t(data + 1, size - 1);
    // Random server bytes fail the handshake; only crashes matter.
    (void)p.handshakeWithClientCerts(t, &certs, log, false);
    return 0;
}
