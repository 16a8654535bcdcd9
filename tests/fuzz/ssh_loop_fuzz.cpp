// libFuzzer target for the SSH message loop and every reader it uses: the
// input is a sequence of payloads (two-byte length, then the bytes) that a
// server sends in the clear. A transport in a fixed state runs a login, opens
// two channels and then reads, sends and drains them while the loop meets
// whatever comes: queueing, re-exchange steps, requests, DISCONNECT. Each
// payload also goes through the readers directly.
// Results are dropped with (void): a run looks for crashes, not outcomes.
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "platform/sshsettings.h"
#include "ssh/SshChannel.h"
#include "ssh/SshMessages.h"
#include "ssh/SshTransport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tessaro;

namespace {

// The payload as a clear packet: length, padding length, payload, padding.
void frame(const uint8_t* p, uint32_t n, std::vector<uint8_t>& out) {
    uint32_t pad = 8 - (n + 5) % 8;
    if (pad < 4) pad += 8;
    uint32_t len = n + pad + 1;
    const uint8_t head[5] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                             uint8_t(len), uint8_t(pad)};
    out.insert(out.end(), head, head + 5);
    out.insert(out.end(), p, p + n);
    out.insert(out.end(), pad, 0);
}

void readersOn(const DataBuffer& payload, SshTransport& t, LogNull& log) {
    uint32_t a = 0, b = 0;
    bool flag = false;
    StringBuffer sb;
    std::vector<std::string> list;
    channelNumberOf(payload);
    (void)parseDisconnect(payload, a, sb, log);
    (void)parseGlobalRequest(payload, sb, flag, log);
    (void)parseUserAuthBanner(payload, sb, log);
    (void)parseUserAuthFailure(payload, list, flag, log);
    (void)parseChannelRequest(payload, a, sb);
    (void)parseChannelRequestUint32(payload, a, sb, flag, b);
    SshChannel ch;
    (void)parseChannelOpenConfirmation(payload, ch, log);
    (void)parseChannelOpenFailure(payload, a, sb, log);
    (void)parseWindowAdjust(payload, a, b);
    DataBuffer out;
    (void)t.parseChannelData(payload, out, log);
    (void)t.parseChannelExtendedData(payload, a, out);
    (void)t.parseUserAuthInfoRequest(payload, log, a, sb, flag);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000) return 0; // stays within the socket pair's buffer
    // Host keys the runs accept go to a file of the fuzzer's own, removed at exit.
    static bool once = [] {
        static std::string dir = "/tmp/ts-fuzz-ssh-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        platform::setSshKnownHostsPath((dir + "/known_hosts").c_str());
        std::atexit([] {
            ::unlink((dir + "/known_hosts").c_str());
            ::rmdir(dir.c_str());
        });
        return true;
    }();
    (void)once;

    SshTransport t;
    LogNull log;
    std::vector<uint8_t> wire;
    for (size_t at = 0; at + 2 <= size;) {
        uint32_t n = (uint32_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = static_cast<uint32_t>(size - at);
        DataBuffer payload;
        payload.append(data + at, n);
        readersOn(payload, t, log);
        if (n > 0) frame(data + at, n, wire);
        at += n;
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    size_t sent = 0;
    while (sent < wire.size()) {
        ssize_t k = ::write(fds[1], wire.data() + sent, wire.size() - sent);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
    }
    // The transport's own sends stay readable on fds[1]; its reads see the end.
    ::shutdown(fds[1], SHUT_WR);
    t.socket().adoptConnectedHandle(fds[0]);
    t.setSocketTimeouts(200, 200);

    IoOutcome status;
    bool change = false, disc = false;
    XString login, password;
    login.setFromUtf8("user");
    password.setFromUtf8("|old|new|");
    (void)t.authenticatePassword(login, password, nullptr, log, status, true, change);

    SshChannel ch[2];
    for (uint32_t i = 0; i < 2; ++i) {
        ch[i].channelType.setString(i ? "direct-tcpip" : "session");
        ch[i].clientChannelNum = i;
        uint32_t type = 0, code = 0;
        StringBuffer why;
        (void)t.openChannel(ch[i], type, code, why, nullptr, log, disc, status, true);
        XString cmd;
        cmd.setFromUtf8("true");
        (void)t.sendReqExec(ch[i], cmd, nullptr, log, disc, status, false);
    }
    const unsigned char bytes[64] = {0};
    for (int round = 0; round < 16; ++round) {
        SshChannel& c = ch[round & 1];
        DataBuffer out;
        SshEnds ends;
        if (!t.readChannelData(c,
                               SshChannelRead{.totalTimeoutMs = 500,
                                              .checkQueueFirst = round % 3 == 0,
                                              .readExtended = round % 4 == 1,
                                              .skipExtended = round % 5 == 2,
                                              .readOneMessage = round % 7 == 3,
                                              .site = round},
                               out, ends,
                               IoContext{.log = log, .idleTimeoutMs = 200, .verbose = round == 0},
                               status) &&
            status.closed)
            break;
        c.sendWindow = c.sendWindow > 64 ? c.sendWindow : 0;
        (void)t.sendChannelData(c, bytes, sizeof bytes, 1024, nullptr, log, false);
    }
    ::close(fds[1]);
    return 0;
}
