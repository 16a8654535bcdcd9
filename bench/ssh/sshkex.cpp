// SSH key exchange: 100 connects to a local sshd (diffie-hellman-group14-sha1,
// ssh-rsa, aes128-cbc, hmac-sha1), each through NEWKEYS and an encrypted
// SERVICE_REQUEST, against OpenSSH's ssh client with the same algorithms run
// in batch mode until authentication fails; and the group-14 exponentiation
// f^x mod p against libcrypto's BN_mod_exp. Prints our time / peer time
// (below 1 = we are faster). Each connect on both sides is a process of its
// own (this program runs itself again for ours), so both pay a process start.
// The connects go in batches of 20, the sides' batches taking turns, and the
// median batch counts; so do rounds of the exponentiations (processor time).
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "platform/sshsettings.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"
#include "ssh/TessaroDh.h"
#include "tests/peers/SshdPeer.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/bn.h>
#include <string>

using namespace tessaro;

namespace {

constexpr int kBatch = 20;
constexpr int kBatches = 5;
constexpr int kConnects = kBatch * kBatches;
constexpr int kExponentiations = 200;

bool oneConnect(int port) {
    SshTransport t;
    t.setHostname("127.0.0.1");
    t.setPort(port);
    t.setSocketTimeouts(10000, 5000);
    LogNull log;
    IoOutcome status;
    if (!t.connectAndKex(nullptr, nullptr, nullptr, log, status, false)) return false;
    DataBuffer req, reply;
    req.appendByte(5);
    sshwire::appendSshString("ssh-userauth", req);
    return t.sendMessage("SERVICE_REQUEST", req, nullptr, log, false) &&
           t.readPacket(reply, 0, nullptr, log, false) && sshwire::payloadMsgType(reply) == 6;
}

} // namespace

int main(int argc, char** argv) {
    // Our side of one connect, as a process of its own.
    if (argc == 4 && std::string(argv[1]) == "--connect") {
        platform::setSshKnownHostsPath(argv[3]);
        return oneConnect(std::atoi(argv[2])) ? 0 : 1;
    }
    testpeer::SshdPeer sshd({"KexAlgorithms=diffie-hellman-group14-sha1",
                             "HostKeyAlgorithms=ssh-rsa", "Ciphers=aes128-cbc", "MACs=hmac-sha1",
                             "MaxStartups=200"});
    if (sshd.port == 0) return 1;
    platform::setSshKnownHostsPath(sshd.dir + "/known_hosts");

    const std::string ourCmd =
        bench::selfCommand({"--connect", std::to_string(sshd.port), sshd.dir + "/known_hosts"});
    const std::string cmd =
        "ssh -q -o BatchMode=yes -o KexAlgorithms=diffie-hellman-group14-sha1 "
        "-o HostKeyAlgorithms=ssh-rsa -o Ciphers=aes128-cbc -o MACs=hmac-sha1 "
        "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes "
        "-o IdentityFile=/dev/null -o PreferredAuthentications=publickey -p " +
        std::to_string(sshd.port) + " nobody@127.0.0.1 true >/dev/null 2>&1";
    int ok = 0;
    const bench::Medians kex =
        bench::alternate(bench::sideOf([&] {
                             for (int i = 0; i < kBatch; ++i)
                                 ok += bench::runCommand(ourCmd) ? 1 : 0;
                         }),
                         // ssh ends with a failure once it is refused a login.
                         bench::sideOf([&] {
                             for (int i = 0; i < kBatch; ++i)
                                 (void)bench::runCommand(cmd);
                         }),
                         {.runs = kBatches, .sync = false});
    const double ours = kex.ours * kBatches, peer = kex.peer * kBatches;
    std::printf("%d key exchanges with sshd: ours %.2f s (%d completed), ssh %.2f s (the median "
                "batch of %d, times %d)\n",
                kConnects, ours, ok, peer, kBatch, kBatches);
    if (ok != kConnects) {
        std::printf("only %d of our key exchanges completed\n", ok);
        return 1;
    }
    bench::printRatio("ssh group14/ssh-rsa connects, 100 (processes)", "ssh client", ours, peer,
                      1.0);

    // The exponentiation alone: f^x mod p in group 14 with a 257-bit x.
    TessaroDh dh;
    dh.loadGroup(14);
    if (!dh.createE(256)) {
        std::fprintf(stderr, "sshkex: no private exponent\n");
        return 1;
    }
    BigWords f = dh.e; // any value in range
    DataBuffer pb, xb, fb;
    dh.p.toBytes(pb);
    dh.x.toBytes(xb);
    f.toBytes(fb);
    BIGNUM* p = BN_bin2bn(pb.getData(), static_cast<int>(pb.getSize()), nullptr);
    BIGNUM* x = BN_bin2bn(xb.getData(), static_cast<int>(xb.getSize()), nullptr);
    BIGNUM* fv = BN_bin2bn(fb.getData(), static_cast<int>(fb.getSize()), nullptr);
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    int failed = 0;
    const bench::Medians exp =
        bench::alternate({.run =
                              [&] {
                                  for (int i = 0; i < kExponentiations; ++i)
                                      failed += dh.computeK(f) ? 0 : 1;
                                  return failed == 0;
                              }},
                         bench::sideOf([&] {
                             for (int i = 0; i < kExponentiations; ++i)
                                 BN_mod_exp(r, fv, x, p, ctx);
                         }),
                         {.runs = 3, .clock = bench::Clock::processor, .sync = false});
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(fv);
    BN_free(x);
    BN_free(p);
    if (!exp.ok) {
        std::fprintf(stderr, "sshkex: %d exponentiations failed\n", failed);
        return 1;
    }
    std::printf("%d group-14 exponentiations: ours %.3f s, BN_mod_exp %.3f s (medians)\n",
                kExponentiations, exp.ours, exp.peer);
    bench::printRatio("ssh group-14 f^x mod p (257-bit x)", "BN_mod_exp", exp.ours, exp.peer, 3.0);
    return 0;
}
