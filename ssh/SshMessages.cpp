/*
 * Decodes SSH connection and authentication messages into caller-supplied outputs, and encodes
 * terminal modes for a pty request. Each parser checks the message number first, then moves one
 * cursor from offset 1 through the fields, so the reads must stay in wire order. Outputs are
 * generally filled as the reads succeed, so a caller should use them only after a true result.
 * Some parsers log the step that failed, while those for channel requests and window adjustments
 * just return false.
 */
#include "ssh/SshMessages.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "ssh/SshChannel.h"
#include "ssh/SshWire.h"

#include <strings.h>

namespace tessaro {

namespace {

// Returns false so that a parser can log and leave in one statement. The number in each message
// tells the failing step: (1) is a wrong message number, higher ones are the fields in order.
bool fail(LogBase& log, const char* text) {
    log.LogError(text);
    return false;
}

// An opcode must not be 0 here, because encodeTtyModes writes 0 to end the list.
struct TtyMode {
    const char* name;
    unsigned char opcode;
};

// The opcodes of RFC 4254 section 8.
const TtyMode kTtyModes[] = {
    {"VINTR", 1},           {"VQUIT", 2},    {"VERASE", 3},
    {"VKILL", 4},           {"VEOF", 5},     {"VEOL", 6},
    {"VEOL2", 7},           {"VSTART", 8},   {"VSTOP", 9},
    {"VSUSP", 10},          {"VDSUSP", 11},  {"VREPRINT", 12},
    {"VWERASE", 13},        {"VLNEXT", 14},  {"VFLUSH", 15},
    {"VSWTCH", 16},         {"VSTATUS", 17}, {"VDISCARD", 18},
    {"IGNPAR", 30},         {"PARMRK", 31},  {"INPCK", 32},
    {"ISTRIP", 33},         {"INLCR", 34},   {"IGNCR", 35},
    {"ICRNL", 36},          {"IUCLC", 37},   {"IXON", 38},
    {"IXANY", 39},          {"IXOFF", 40},   {"IMAXBEL", 41},
    {"ISIG", 50},           {"ICANON", 51},  {"XCASE", 52},
    {"ECHO", 53},           {"ECHOE", 54},   {"ECHOK", 55},
    {"ECHONL", 56},         {"NOFLSH", 57},  {"TOSTOP", 58},
    {"IEXTEN", 59},         {"ECHOCTL", 60}, {"ECHOKE", 61},
    {"PENDIN", 62},         {"OPOST", 70},   {"OLCUC", 71},
    {"ONLCR", 72},          {"OCRNL", 73},   {"ONOCR", 74},
    {"ONLRET", 75},         {"CS7", 90},     {"CS8", 91},
    {"PARENB", 92},         {"PARODD", 93},  {"TTY_OP_ISPEED", 128},
    {"TTY_OP_OSPEED", 129},
};

// Full names are tried over the whole table before the short forms, so an exact name wins. "erase"
// fails the first pass and then matches VERASE, opcode 3. The result points into the static table
// and stays valid; a null or unknown name gives nullptr.
const TtyMode* findTtyMode(const char* name) {
    if (!name) return nullptr;
    for (const TtyMode& m : kTtyModes)
        if (strcasecmp(m.name, name) == 0) return &m;
    // The control-character modes are also known without their "V" (ERASE
    // for VERASE), the form the client object's table uses.
    for (const TtyMode& m : kTtyModes)
        if ((m.name[0] == 'V') && strcasecmp(m.name + 1, name) == 0) return &m;
    return nullptr;
}

} // namespace

// The wider signed result keeps -1 apart from every uint32 channel number, 0xFFFFFFFF included.
int64_t channelNumberOf(const DataBuffer& payload) {
    uint32_t type = sshwire::payloadMsgType(payload);
    // The number takes bytes 1 to 4, so a payload needs at least 5 bytes.
    if (type < 91 || type > 100 || payload.getSize() <= 4) return -1;
    uint32_t at = 1, n = 0;
    if (!sshwire::readUint32(payload, at, n)) return -1;
    return n;
}

uint32_t dataBytesOf(const DataBuffer& payload) {
    uint32_t type = sshwire::payloadMsgType(payload);
    // The head of a 94 is type, channel and data length (1 + 4 + 4 = 9); a 95 has a uint32 data
    // type as well, making 13. A 94 payload of 109 bytes thus carries 100. The count comes from
    // the payload size, not from the length field.
    uint32_t head = type == 94 ? 9 : type == 95 ? 13 : 0;
    return head && payload.getSize() > head ? payload.getSize() - head : 0;
}

// Reading stops after the reason; a language tag behind it is neither needed nor checked.
bool parseDisconnect(const DataBuffer& payload, uint32_t& code, StringBuffer& reason,
                     LogBase& log) {
    if (sshwire::payloadMsgType(payload) != 1) return fail(log, "Error parsing disconnect (1)");
    uint32_t at = 1;
    if (!sshwire::readUint32(payload, at, code)) return fail(log, "Error parsing disconnect (2)");
    if (!sshwire::readSshString(payload, at, reason))
        return fail(log, "Error parsing disconnect (3)");
    return true;
}

// Data specific to the request may follow the reply flag and is left unread.
bool parseGlobalRequest(const DataBuffer& payload, StringBuffer& name, bool& wantReply,
                        LogBase& log) {
    if (sshwire::payloadMsgType(payload) != 80)
        return fail(log, "Error parsing global request (1)");
    uint32_t at = 1;
    if (!sshwire::readSshString(payload, at, name))
        return fail(log, "Error parsing global request (2)");
    if (!sshwire::readBool(payload, at, wantReply))
        return fail(log, "Error parsing global request (3)");
    return true;
}

bool parseUserAuthBanner(const DataBuffer& payload, StringBuffer& banner, LogBase& log) {
    if (sshwire::payloadMsgType(payload) != 53)
        return fail(log, "Error parsing banner message (1)");
    uint32_t at = 1;
    if (!sshwire::readSshString(payload, at, banner))
        return fail(log, "Error parsing banner message (2)");
    // The language tag is dropped, but it must be present: without it the parse fails even though
    // banner is already filled.
    StringBuffer language;
    if (!sshwire::readSshString(payload, at, language))
        return fail(log, "Error parsing banner message (3)");
    return true;
}

bool parseUserAuthFailure(const DataBuffer& payload, std::vector<std::string>& methods,
                          bool& partialSuccess, LogBase& log) {
    // Cleared before the first check, so a wrong message number leaves no methods from an earlier
    // reply.
    methods.clear();
    if (sshwire::payloadMsgType(payload) != 51)
        return fail(log, "Error parsing userauth failure (1)");
    uint32_t at = 1;
    StringBuffer raw;
    if (!sshwire::parseNameList(payload, at, methods, raw))
        return fail(log, "Error parsing userauth failure (2)");
    if (!sshwire::readBool(payload, at, partialSuccess))
        return fail(log, "Error parsing userauth failure (3)");
    return true;
}

// Stops before the reply flag, which is enough to find the channel and tell which request it is.
bool parseChannelRequest(const DataBuffer& payload, uint32_t& channel, StringBuffer& type) {
    uint32_t at = 1;
    return sshwire::payloadMsgType(payload) == 98 && sshwire::readUint32(payload, at, channel) &&
           sshwire::readSshString(payload, at, type);
}

// For requests whose own data starts with one uint32 after the reply flag, the layout of
// exit-status in RFC 4254. The && chain keeps the reads in wire order and stops at the first that
// fails.
bool parseChannelRequestUint32(const DataBuffer& payload, uint32_t& channel, StringBuffer& type,
                               bool& wantReply, uint32_t& value) {
    uint32_t at = 1;
    return sshwire::payloadMsgType(payload) == 98 && sshwire::readUint32(payload, at, channel) &&
           sshwire::readSshString(payload, at, type) && sshwire::readBool(payload, at, wantReply) &&
           sshwire::readUint32(payload, at, value);
}

bool parseChannelOpenConfirmation(const DataBuffer& payload, SshChannel& channel, LogBase& log) {
    if (sshwire::payloadMsgType(payload) != 91)
        return fail(log, "Error parsing channel open response (1)");
    uint32_t at = 1, v[4] = {0, 0, 0, 0};
    static const char* const kNames[4] = {"ClientChannelNum", "ServerChannelNum",
                                          "ServerInitialWindowSize", "ServerMaxPacketSize"};
    static const char* const kErrors[4] = {
        "Error parsing channel open response (2)", "Error parsing channel open response (3)",
        "Error parsing channel open response (4)", "Error parsing channel open response (5)"};
    // Values are collected in v first, so a short message leaves the channel unchanged. The
    // recipient number, v[0], is logged but not stored.
    for (int i = 0; i < 4; ++i) {
        if (!sshwire::readUint32(payload, at, v[i])) return fail(log, kErrors[i]);
        log.LogDataInt64(kNames[i], v[i]);
    }
    channel.serverChannelNum = v[1];
    channel.serverInitialWindowSize = v[2];
    // The send window starts at the full size the server granted; serverInitialWindowSize keeps
    // the same starting value separately.
    channel.sendWindow = v[2];
    channel.serverMaxPacketSize = v[3];
    return true;
}

bool parseChannelOpenFailure(const DataBuffer& payload, uint32_t& code, StringBuffer& description,
                             LogBase& log) {
    if (sshwire::payloadMsgType(payload) != 92)
        return fail(log, "Error parsing channel open failure (1)");
    // The recipient is read only to move the cursor on to the reason code.
    uint32_t at = 1, recipient = 0;
    if (!sshwire::readUint32(payload, at, recipient))
        return fail(log, "Error parsing channel open failure (2)");
    if (!sshwire::readUint32(payload, at, code))
        return fail(log, "Error parsing channel open failure (3)");
    if (!sshwire::readSshString(payload, at, description))
        return fail(log, "Error parsing channel open failure (4)");
    return true;
}

// Only reports the amount; adding it to the channel's send window is left to the caller.
bool parseWindowAdjust(const DataBuffer& payload, uint32_t& channel, uint32_t& amount) {
    uint32_t at = 1;
    return sshwire::payloadMsgType(payload) == 93 && sshwire::readUint32(payload, at, channel) &&
           sshwire::readUint32(payload, at, amount);
}

// Names and values pair by index, and extras in the longer list are ignored. ERASE with 127 gives
// the bytes 3, 0, 0, 0, 127 and then the closing 0. A name given twice is written twice.
void encodeTtyModes(const std::vector<std::string>& names, const std::vector<uint32_t>& values,
                    DataBuffer& out) {
    out.clear();
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        const TtyMode* m = findTtyMode(names[i].c_str());
        if (!m) continue;
        out.appendByte(m->opcode);
        sshwire::appendUint32(values[i], out);
    }
    // Written even when no mode was known, so the result is never empty.
    out.appendByte(0);
}

// Accepts the same names as encodeTtyModes, short forms included, since both use findTtyMode; null
// gives false.
bool isTtyModeName(const char* name) {
    return findTtyMode(name) != nullptr;
}

} // namespace tessaro
