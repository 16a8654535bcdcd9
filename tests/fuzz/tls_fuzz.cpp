// libFuzzer target for the TLS record layer and handshake message parsers:
// the input is what a server sends, read record by record by a client engine
// (null protection, as at the start of a handshake), then the same bytes once
// more under keys derived from fixed secrets, so the decryption, padding and
// MAC paths see hostile input too. Any crash, leak or undefined behaviour is
// a finding; each becomes a named fixture in tests/data/net/tls/.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsTransport.h"
#include "tests/net/tls/TlsProtocolTestPeer.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace tessaro;

namespace {

class FuzzTransport : public TlsTransport {
public:
    FuzzTransport(const uint8_t* d, size_t n) : m_data(d), m_size(n) {}
    bool readExact(uint32_t count, DataBuffer& out, LogBase&) override {
        if (m_size - m_pos < count) {
            m_timedOut = true;
            return false;
        }
        out.append(m_data + m_pos, count);
        m_pos += count;
        return true;
    }
    bool sendAll(const DataBuffer&, LogBase&) override { return true; }
    bool waitReadable(LogBase&) override { return m_pos < m_size; }
    bool isConnected() override { return m_connected; }
    void closeConnection(LogBase&) override { m_connected = false; }
    bool timedOut() const override { return m_timedOut; }
    bool aborted() const override { return false; }
    bool fatalError() const override { return false; }
    uint32_t idleTimeoutMs() const override { return 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_connected = true;
    bool m_timedOut = false;
};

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
        static const uint16_t suites[] = {0x0035, 0x002F, 0x000A, 0x0005, 0x0004};
        TlsProtocol p;
        const uint8_t mode = data[0];
        const int32_t minor = (mode & 3) == 3 ? 1 : (mode & 3);
        const uint16_t suite = suites[(mode >> 2) % 5];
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
