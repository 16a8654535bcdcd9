#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// The state of one SSH channel as the transport keeps it: both sides'
// channel numbers, the flow-control windows and packet sizes, data received
// and not yet read, and how the channel ended. The transport reads and
// writes the fields directly; the record only holds them.
class SshChannel : public TessaroObject {
public:
    // What this side offers when it opens a channel.
    static constexpr uint32_t kInitialWindowSize = 0x50000;
    static constexpr uint32_t kMaxPacketSize = 0x8000;
    // At or below this much receive window the transport adjusts it.
    static constexpr uint32_t kWindowAdjustThreshold = 0x8000;

    SshChannel() = default;
    ~SshChannel() override;

    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    StringBuffer channelType; // "session", "direct-tcpip" or "x11"
    uint32_t clientChannelNum = 0;
    uint32_t initialWindowSize = kInitialWindowSize;
    uint32_t maxPacketSize = kMaxPacketSize;
    uint32_t serverChannelNum = 0;
    uint32_t serverInitialWindowSize = 0;
    uint32_t serverMaxPacketSize = 0;
    // Bytes the server may still send.
    uint32_t receiveWindow = kInitialWindowSize;
    // Bytes this side may still send; 0 until the server confirms.
    uint32_t sendWindow = 0;
    DataBuffer data;         // channel data not yet read
    DataBuffer extendedData; // extended data (stderr) not yet read
    bool eofReceived = false;
    bool closeReceived = false;
    bool closeSent = false;
    bool exitStatusReceived = false;
    uint32_t exitStatus = 0;
    // An "x11" channel's two values, read when it is opened.
    uint32_t x11Value1 = 0;
    uint32_t x11Value2 = 0;
    // An "x11" channel's originator.
    StringBuffer x11OriginatorAddress;
    uint32_t x11OriginatorPort = 0;
    // "direct-tcpip": where the server is to connect.
    StringBuffer targetHost;
    uint32_t targetPort = 0;
};

} // namespace tessaro
