// The connection-layer readers on hand-made payloads (each cut short at
// every length must fail with its own text, never read past the end), and
// the terminal-mode encoding against RFC 4254's opcodes.
#include "core/text/DataBuffer.h"
#include "ssh/SshChannel.h"
#include "ssh/SshMessages.h"
#include "ssh/SshWire.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using nettest::RecordingLog;

// The iterator range keeps zero bytes, which a C string constructor would stop at, and the
// encodings expected below are full of them.
std::string bytes(std::initializer_list<unsigned char> b) {
    return std::string(b.begin(), b.end());
}

std::string str(const DataBuffer& d) {
    return std::string(reinterpret_cast<const char*>(d.getData()), d.getSize());
}

// Clears first, so a buffer that is used again holds only the new bytes.
void fill(const std::string& s, DataBuffer& d) {
    d.clear();
    d.append(s.data(), static_cast<uint32_t>(s.size()));
}

// Each known name becomes its opcode and a four-byte big-endian value, and a single 0 ends the
// list even when it is empty. An unknown name is dropped together with its value: NOSUCH and its 7
// leave no trace. Lower-case "verase" still gives opcode 3, and 38400 is 0x9600, hence 0, 0, 0x96,
// 0.
TEST(SshTtyModes, EncodesKnownNamesInOrder) {
    struct Case {
        std::vector<std::string> names;
        std::vector<uint32_t> values;
        std::string expect;
    } cases[] = {
        {{}, {}, bytes({0})},
        {{"ECHO", "NOSUCH"}, {0, 7}, bytes({53, 0, 0, 0, 0, 0})},
        {{"verase", "TTY_OP_OSPEED"}, {8, 38400}, bytes({3, 0, 0, 0, 8, 129, 0, 0, 0x96, 0, 0})},
    };
    for (const Case& c : cases) {
        DataBuffer out;
        encodeTtyModes(c.names, c.values, out);
        EXPECT_EQ(str(out), c.expect);
    }
    EXPECT_TRUE(isTtyModeName("IMAXBEL"));
    EXPECT_FALSE(isTtyModeName("VNOPE"));
}

TEST(SshMessageReaders, TruncationsFailWithTheirText) {
    DataBuffer disconnect;
    disconnect.appendByte(1);
    sshwire::appendUint32(11, disconnect);
    sshwire::appendSshString("bye", disconnect);
    sshwire::appendSshString("", disconnect);
    DataBuffer failure;
    failure.appendByte(51);
    sshwire::appendSshString("publickey,password", failure);
    failure.appendByte(1);
    DataBuffer openFail;
    openFail.appendByte(92);
    sshwire::appendUint32(3, openFail);
    sshwire::appendUint32(2, openFail);
    sshwire::appendSshString("Connection refused", openFail);

    // Cut at every length short of the description's end: the first field
    // missing names its own failure (the language tag is not read).
    for (uint32_t n = 0; n < 12; ++n) {
        // Type (1), code (4), string length (4) and "bye" (3) make 12 bytes. So n = 0 lacks the
        // type, 1 to 4 the code, and 5 to 11 the description; at 11 the length says 3 but two
        // characters are there.
        DataBuffer cut;
        cut.append(disconnect.getData(), n);
        // A log for each length, so that a text from a shorter cut cannot satisfy the check.
        RecordingLog log;
        uint32_t code = 0;
        StringBuffer reason;
        EXPECT_FALSE(parseDisconnect(cut, code, reason, log));
        const char* text = n == 0 ? "(1)" : n < 5 ? "(2)" : "(3)";
        EXPECT_TRUE(log.has(std::string("Error parsing disconnect ") + text)) << n;
    }
    RecordingLog log;
    uint32_t code = 0;
    StringBuffer text;
    ASSERT_TRUE(parseDisconnect(disconnect, code, text, log));
    EXPECT_EQ(code, 11u);
    EXPECT_TRUE(text.equals("bye"));

    std::vector<std::string> methods;
    bool partial = false;
    ASSERT_TRUE(parseUserAuthFailure(failure, methods, partial, log));
    EXPECT_EQ(methods, (std::vector<std::string>{"publickey", "password"}));
    EXPECT_TRUE(partial);
    DataBuffer noFlag;
    // Drops only the trailing flag byte, the third field after the type and the name list.
    noFlag.append(failure.getData(), failure.getSize() - 1);
    EXPECT_FALSE(parseUserAuthFailure(noFlag, methods, partial, log));
    EXPECT_TRUE(log.has("Error parsing userauth failure (3)"));

    ASSERT_TRUE(parseChannelOpenFailure(openFail, code, text, log));
    EXPECT_EQ(code, 2u);
    EXPECT_TRUE(text.equals("Connection refused"));
    // The first number after the type is the channel, 3; the 2 behind it is the reason code.
    EXPECT_EQ(channelNumberOf(openFail), 3);
    DataBuffer shortData;
    // Type 94 does carry a channel number, but only three of its four bytes are here.
    fill(bytes({94, 0, 0, 0}), shortData);
    EXPECT_EQ(channelNumberOf(shortData), -1);
    // DISCONNECT has its code, 11, where other messages have the channel, so -1 shows that the
    // type is looked at first.
    EXPECT_EQ(channelNumberOf(disconnect), -1);

    SshChannel ch;
    DataBuffer confirm;
    // After the type come four big-endian numbers: our channel 1, the server's channel 9, the
    // window 0x10000 and the maximum packet size 0x80. Losing the last byte below therefore breaks
    // the fifth field.
    fill(bytes({91, 0, 0, 0, 1, 0, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0x80}), confirm);
    ASSERT_TRUE(parseChannelOpenConfirmation(confirm, ch, log));
    EXPECT_EQ(ch.serverChannelNum, 9u);
    EXPECT_EQ(ch.sendWindow, 0x10000u);
    EXPECT_EQ(ch.serverMaxPacketSize, 0x80u);
    confirm.shorten(1);
    EXPECT_FALSE(parseChannelOpenConfirmation(confirm, ch, log));
    EXPECT_TRUE(log.has("Error parsing channel open response (5)"));
}

} // namespace
} // namespace tessaro
