// libFuzzer target for the SSH binary-packet reader: the input is what a
// server sends, written into one end of a socket pair and read packet by
// packet by a transport in the clear, then once more under fixed keys (AES-128
// CBC with HMAC-SHA1, ARC4 with HMAC-MD5, AES-CTR with HMAC-SHA2 over the
// plain and over the encrypted packet, AES-GCM and chacha20-poly1305), so
// that the length checks, the decryption and the MAC and tag paths all see
// hostile bytes.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "ssh/SshTransport.h"
#include "tests/fuzz/SshFuzzSocket.h"

#include <cstdint>

using namespace tessaro;

namespace {

void readAll(const uint8_t* data, size_t size, int32_t cipher, int32_t mac) {
    SshTransport t;
    if (!fuzz::feedTransport(t, data, size)) return;
    LogNull log;
    if (cipher != 0 || mac != 0) {
        t.negotiated().cipherSC = cipher;
        t.negotiated().macSC = mac;
        for (char l = 'A'; l <= 'F'; ++l) {
            DataBuffer& k = t.derivedKey(l);
            for (int i = 0; i < 64; ++i)
                k.appendByte(static_cast<unsigned char>(l + i));
        }
        if (!t.activateKeys(log)) return;
    }
    DataBuffer payload;
    for (int i = 0; i < 64 && t.readPacket(payload, 0, nullptr, log, i == 0); ++i) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0; // stays within the socket pair's buffer
    readAll(data, size, 0, 0);
    readAll(data, size, SshTransport::kAes128, SshTransport::kHmacSha1);
    readAll(data, size, SshTransport::kArcfour128, SshTransport::kHmacMd5);
    readAll(data, size, SshTransport::kAes128Ctr, SshTransport::kHmacSha512);
    readAll(data, size, SshTransport::kAes256Ctr, SshTransport::kHmacSha256Etm);
    readAll(data, size, SshTransport::kAes128Gcm, SshTransport::kMacNone);
    readAll(data, size, SshTransport::kChaCha20Poly1305, SshTransport::kMacNone);
    return 0;
}
