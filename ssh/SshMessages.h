#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

class DataBuffer;
class LogBase;
class SshChannel;
class StringBuffer;

// Readers of the connection-layer and authentication messages a server
// sends. Each takes the whole payload (message number first), checks the
// number and fails on a short payload; none reads past the end.

// The recipient channel of messages 91 to 100, or -1 when there is none.
int64_t channelNumberOf(const DataBuffer& payload);
// Bytes of channel data a 94 or 95 carries (0 for other messages).
uint32_t dataBytesOf(const DataBuffer& payload);

[[nodiscard]] bool parseDisconnect(const DataBuffer& payload, uint32_t& code, StringBuffer& reason,
                                   LogBase& log);
[[nodiscard]] bool parseGlobalRequest(const DataBuffer& payload, StringBuffer& name,
                                      bool& wantReply, LogBase& log);
[[nodiscard]] bool parseUserAuthBanner(const DataBuffer& payload, StringBuffer& banner,
                                       LogBase& log);
[[nodiscard]] bool parseUserAuthFailure(const DataBuffer& payload,
                                        std::vector<std::string>& methods, bool& partialSuccess,
                                        LogBase& log);
[[nodiscard]] bool parseChannelRequest(const DataBuffer& payload, uint32_t& channel,
                                       StringBuffer& type);
[[nodiscard]] bool parseChannelRequestUint32(const DataBuffer& payload, uint32_t& channel,
                                             StringBuffer& type, bool& wantReply, uint32_t& value);
// Fills the channel's server number, windows and packet size.
[[nodiscard]] bool parseChannelOpenConfirmation(const DataBuffer& payload, SshChannel& channel,
                                                LogBase& log);
[[nodiscard]] bool parseChannelOpenFailure(const DataBuffer& payload, uint32_t& code,
                                           StringBuffer& description, LogBase& log);
// WINDOW_ADJUST: recipient and the bytes added.
[[nodiscard]] bool parseWindowAdjust(const DataBuffer& payload, uint32_t& channel,
                                     uint32_t& amount);

// Terminal modes as the pty request carries them: opcode byte and uint32
// value per known name (case ignored, unknown names skipped), then 0.
void encodeTtyModes(const std::vector<std::string>& names, const std::vector<uint32_t>& values,
                    DataBuffer& out);
bool isTtyModeName(const char* name);

} // namespace tessaro
