// The known-hosts file as processes share it: new hosts are added at the end
// in one write each, so that two processes recording hosts at once keep
// every record and every line that was there, and a process checking a
// host meanwhile always finds it on record (the writers and the reader are
// this test program started again with TS_KH_ROLE set). A full disk, a file
// without a final line end, names that are not one field and an unreadable
// file.
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "ssh/SshKnownHosts.h"
#include "tests/peers/ChildProcess.h"
#include "tests/ssh/SshTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

using namespace tessaro;
using tessaro::sshtest::RecordingLog;
using tessaro::testpeer::ChildProcess;

namespace {

// An ssh-ed25519 key blob whose 32 key bytes are drawn from the seed.
struct KeyBlob : DataBuffer {
    explicit KeyBlob(uint32_t seed) {
        const unsigned char name[] = {0,   0,   0,   11,  's', 's', 'h', '-',
                                      'e', 'd', '2', '5', '5', '1', '9'};
        append(name, sizeof name);
        const unsigned char len[] = {0, 0, 0, 32};
        append(len, sizeof len);
        uint32_t x = seed * 2654435761u + 12345u;
        for (int i = 0; i < 32; ++i) {
            x = x * 1103515245u + 12345u;
            appendByte(static_cast<unsigned char>(x >> 16));
        }
    }
};

std::string base64Of(const DataBuffer& b) {
    ContentCoding cc;
    uint32_t len = 0;
    char* text = cc.encodeBase64ToBlock(b.getData(), b.getSize(), len);
    std::string out(text ? text : "", text ? len : 0);
    std::free(text);
    return out;
}

std::string recordLine(const std::string& host, uint32_t seed) {
    return host + " ssh-ed25519 " + base64Of(KeyBlob(seed)) + "\n";
}

SshKnownHosts::Result checkFile(const std::string& path, const char* host, uint32_t seed,
                                bool* loaded = nullptr) {
    SshKnownHosts known;
    LogNull quiet;
    const bool ok = known.load(path.c_str(), quiet);
    if (loaded) *loaded = ok;
    return known.check(host, 22, "ssh-ed25519", KeyBlob(seed));
}

constexpr int kRecordsPerWriter = 60;
constexpr uint32_t kWatchedSeed = 1, kOtherSeed = 2;

// A line from the test that started this process; "" once its pipe closed.
std::string parentSays() {
    char buf[64];
    if (std::fgets(buf, sizeof buf, stdin) == nullptr) return std::string();
    std::string line(buf);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// Whether the test has said "stop" (or closed the pipe), without waiting.
bool parentSaysStop() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    const std::string line = parentSays();
    return line.empty() || line == "stop";
}

void tellParent(const std::string& line) {
    std::printf("kh:%s\n", line.c_str());
    std::fflush(stdout);
}

// A child's part in the test below: a writer ("w1", "w2") records its hosts
// once told to go; the reader checks the watched host, on record with
// another key, until told to stop. Lines for the test start with "kh:".
int playChildRole(const std::string& role, const std::string& path) {
    if (role == "reader") {
        int checks = 0, unknown = 0, other = 0;
        auto once = [&] {
            bool loaded = false;
            const auto r = checkFile(path, "watched.test", kOtherSeed, &loaded);
            ++checks;
            if (loaded && r == SshKnownHosts::Result::kUnknown) ++unknown;
            if (!loaded ||
                (r != SshKnownHosts::Result::kUnknown && r != SshKnownHosts::Result::kMismatch))
                ++other;
        };
        once();
        tellParent("ready");
        do {
            once();
        } while (!parentSaysStop());
        tellParent("result checks=" + std::to_string(checks) +
                   " unknown=" + std::to_string(unknown) + " other=" + std::to_string(other));
        return 0;
    }
    tellParent("ready");
    if (parentSays() != "go") return 1;
    int failed = 0;
    for (int i = 0; i < kRecordsPerWriter; ++i) {
        LogNull quiet;
        const std::string host = role + "-" + std::to_string(i) + ".test";
        if (!SshKnownHosts::appendEntry(path.c_str(), host.c_str(), 22, "ssh-ed25519",
                                        KeyBlob(1000u + 100u * (role == "w2") + i), quiet))
            ++failed;
    }
    tellParent("done failed=" + std::to_string(failed));
    return 0;
}

// This program started by the test below as a writer or the reader
// (TS_KH_ROLE set) plays that part and ends before any test runs.
const int kChildRoleGate = [] {
    const char* role = std::getenv("TS_KH_ROLE");
    const char* path = std::getenv("TS_KH_PATH");
    if (role == nullptr || path == nullptr) return 0;
    const int status = playChildRole(role, path);
    std::fflush(stdout);
    std::_Exit(status);
}();

// The next line of a child that starts with "kh:", or "" once its output ends.
std::string childSays(ChildProcess& p) {
    std::string line;
    while (p.nextLine(line))
        if (line.rfind("kh:", 0) == 0) return line.substr(3);
    return std::string();
}

std::string selfProgram() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SshKnownHostsFile, TwoWritersAndAReaderAtOnceLoseNothing) {
    testhelp::TempDir dir;
    const std::string path = dir.file("known_hosts");
    // 40,000 lines: the watched host first, comments and other hosts after.
    std::string before = recordLine("watched.test", kWatchedSeed);
    for (int i = 1; i < 40000; ++i)
        before += i % 100 == 0 ? "# hosts " + std::to_string(i) + "\n"
                               : recordLine("filler-" + std::to_string(i) + ".test", 5000u + i);
    ASSERT_TRUE(testhelp::writeAll(path, before));

    const std::string self = selfProgram();
    ASSERT_FALSE(self.empty());
    auto start = [&](const std::string& role) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{self},
            std::vector<std::string>{"TS_KH_ROLE=" + role, "TS_KH_PATH=" + path}, true);
    };
    auto reader = start("reader");
    ASSERT_EQ(childSays(*reader), "ready");
    auto w1 = start("w1");
    auto w2 = start("w2");
    ASSERT_EQ(childSays(*w1), "ready");
    ASSERT_EQ(childSays(*w2), "ready");
    ASSERT_TRUE(w1->writeStdin("go\n"));
    ASSERT_TRUE(w2->writeStdin("go\n"));
    EXPECT_EQ(childSays(*w1), "done failed=0");
    EXPECT_EQ(childSays(*w2), "done failed=0");
    ASSERT_TRUE(reader->writeStdin("stop\n"));
    const std::string result = childSays(*reader);
    EXPECT_NE(result.find(" unknown=0 other=0"), std::string::npos) << result;
    EXPECT_EQ(result.rfind("result checks=", 0), 0u) << result;

    // Every line that was there is there still, as it was, and each record
    // follows as one whole line.
    const std::string after = testhelp::readAll(path);
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, before.size(), before) == 0);
    std::string added = after.substr(before.size());
    SshKnownHosts known;
    LogNull quiet;
    ASSERT_TRUE(known.load(path.c_str(), quiet));
    for (const char* role : {"w1", "w2"})
        for (int i = 0; i < kRecordsPerWriter; ++i) {
            const std::string host = std::string(role) + "-" + std::to_string(i) + ".test";
            const uint32_t seed = 1000u + 100u * (std::string(role) == "w2") + i;
            EXPECT_NE(added.find(recordLine(host, seed)), std::string::npos) << host;
            EXPECT_EQ(known.check(host.c_str(), 22, "ssh-ed25519", KeyBlob(seed)),
                      SshKnownHosts::Result::kMatch)
                << host;
        }
    // Nothing else was written but blank lines (a writer that looked at the
    // end while another's record was going in adds a line end of its own):
    // each writer's names are of ten bytes, the first ten of nine.
    std::erase(added, '\n');
    EXPECT_EQ(added.size(),
              2 * (kRecordsPerWriter * (recordLine("w1-10.test", 0).size() - 1) - 10));
    // OpenSSH's own reader finds them too.
    EXPECT_NE(testhelp::runCommand("ssh-keygen -F w2-59.test -f '" + path + "' 2>&1")
                  .find(base64Of(KeyBlob(1159))),
              std::string::npos);
}

// What the file holds before a record is added, and what a reader then
// finds: a last line without its line end is finished first, never joined
// to the new record; a last line cut inside its key is no record, one whose
// key is whole is.
TEST(SshKnownHostsFile, ARecordStartsOnALineOfItsOwn) {
    const std::string watched = recordLine("watched.test", kWatchedSeed);
    const std::string unfinished = watched.substr(0, watched.size() - 1);
    const std::string cut = watched.substr(0, watched.size() - 9);
    struct Case {
        const char* name;
        std::string before;
        SshKnownHosts::Result watchedBefore; // checked with another key
        std::string separator;               // what the append puts in front
    } cases[] = {
        {"missing file", "", SshKnownHosts::Result::kUnknown, ""},
        {"whole last line", watched, SshKnownHosts::Result::kMismatch, ""},
        {"last line without its line end", unfinished, SshKnownHosts::Result::kMismatch, "\n"},
        {"last line cut inside the key", cut, SshKnownHosts::Result::kUnknown, "\n"},
        {"last line with CR LF", unfinished + "\r\n", SshKnownHosts::Result::kMismatch, ""},
        {"comment without its line end", "# a note", SshKnownHosts::Result::kUnknown, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testhelp::TempDir dir;
        const std::string path = dir.file("known_hosts");
        if (!c.before.empty()) {
            ASSERT_TRUE(testhelp::writeAll(path, c.before));
        }
        EXPECT_EQ(checkFile(path, "watched.test", kOtherSeed), c.watchedBefore);
        RecordingLog log;
        ASSERT_TRUE(SshKnownHosts::appendEntry(path.c_str(), "New.Test", 2222, "ssh-ed25519",
                                               KeyBlob(7), log))
            << log.text;
        EXPECT_EQ(testhelp::readAll(path),
                  c.before + c.separator + recordLine("[new.test]:2222", 7));
        SshKnownHosts known;
        ASSERT_TRUE(known.load(path.c_str(), log));
        EXPECT_EQ(known.check("new.test", 2222, "ssh-ed25519", KeyBlob(7)),
                  SshKnownHosts::Result::kMatch);
        // Once finished by the new record's line end, even the cut line is
        // a line: a record of a key that is not the host's.
        EXPECT_EQ(known.check("watched.test", 22, "ssh-ed25519", KeyBlob(kWatchedSeed)),
                  c.watchedBefore == SshKnownHosts::Result::kMismatch
                      ? SshKnownHosts::Result::kMatch
                      : (c.before == cut ? SshKnownHosts::Result::kMismatch
                                         : SshKnownHosts::Result::kUnknown));
    }
}

// A name that would not stay one plain host field (a list, a pattern, a
// marker, a hash, a comment, a second record behind a line end) is not
// written; the file stays as it was.
TEST(SshKnownHostsFile, NamesThatAreNotOneFieldAreNotRecorded) {
    testhelp::TempDir dir;
    const std::string path = dir.file("known_hosts");
    const std::string before = recordLine("watched.test", kWatchedSeed);
    ASSERT_TRUE(testhelp::writeAll(path, before));
    const char* names[] = {"a.test,watched.test",
                           "*",
                           "*.test",
                           "h?st",
                           "!watched.test",
                           "@revoked",
                           "|1|c2FsdA==|aGFzaA==",
                           "#note",
                           "two words",
                           "tab\there",
                           "evil.test\nwatched.test ssh-ed25519 AAAA",
                           "evil.test\rx",
                           "[watched.test]:22",
                           ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        RecordingLog log;
        EXPECT_FALSE(SshKnownHosts::appendEntry(path.c_str(), name, 22, "ssh-ed25519",
                                                KeyBlob(kOtherSeed), log));
        EXPECT_TRUE(log.has("cannot be written as one known-hosts field")) << log.text;
        EXPECT_EQ(testhelp::readAll(path), before);
    }
    // A host name of an IPv6 address with a zone is one field.
    RecordingLog log;
    EXPECT_TRUE(SshKnownHosts::appendEntry(path.c_str(), "fe80::1%eth0", 2222, "ssh-ed25519",
                                           KeyBlob(3), log))
        << log.text;
    EXPECT_EQ(testhelp::readAll(path), before + recordLine("[fe80::1%eth0]:2222", 3));
}

// A disk that fills up while a record is added: the record fails, every
// line that was there stays, and the part of the record that did fit is
// not read as one.
TEST(SshKnownHostsFile, AFullDiskKeepsEveryLineThatWasThere) {
    testhelp::SmallDisk disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string path = disk.file("known_hosts");
    std::string before;
    for (int i = 0; before.size() < 900 * 1024; ++i)
        before += recordLine("host-" + std::to_string(i) + ".test", 100u + i);
    before += recordLine("watched.test", kWatchedSeed);
    ASSERT_TRUE(testhelp::writeAll(path, before));
    // Fill what is left but for a few bytes.
    const std::string filler = disk.file("filler");
    testhelp::runCommand("dd if=/dev/zero of='" + filler + "' bs=1 count=100000000 2>/dev/null");
    testhelp::runCommand("truncate -s -20 '" + filler + "'");
    int failed = 0;
    for (int i = 0; i < 50; ++i) {
        RecordingLog log;
        const std::string host = "late-" + std::to_string(i) + ".test";
        if (!SshKnownHosts::appendEntry(path.c_str(), host.c_str(), 22, "ssh-ed25519",
                                        KeyBlob(9000u + i), log))
            ++failed;
    }
    EXPECT_GT(failed, 0);
    const std::string after = testhelp::readAll(path);
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, before.size(), before) == 0);
    EXPECT_EQ(checkFile(path, "watched.test", kOtherSeed), SshKnownHosts::Result::kMismatch);
    // Each late host is on record whole, or not at all.
    for (int i = 0; i < 50; ++i) {
        const std::string host = "late-" + std::to_string(i) + ".test";
        SCOPED_TRACE(host);
        if (after.find(recordLine(host, 9000u + i)) != std::string::npos)
            EXPECT_EQ(checkFile(path, host.c_str(), 9000u + i), SshKnownHosts::Result::kMatch);
        else
            EXPECT_EQ(checkFile(path, host.c_str(), 1), SshKnownHosts::Result::kUnknown);
    }
}

// A file that is there but cannot be read holds no answer: the check fails
// rather than taking every host for a new one.
TEST(SshKnownHostsFile, AFileThatCannotBeReadIsNoEmptyFile) {
    testhelp::TempDir dir;
    RecordingLog log;
    SshKnownHosts known;
    EXPECT_TRUE(known.load(dir.file("missing").c_str(), log));
    EXPECT_TRUE(known.entries().empty());
    EXPECT_FALSE(known.load(dir.path().c_str(), log));
    EXPECT_TRUE(log.has("The known-hosts file cannot be read.")) << log.text;
    // Nor can a record go into a directory.
    EXPECT_FALSE(SshKnownHosts::appendEntry(dir.path().c_str(), "a.test", 22, "ssh-ed25519",
                                            KeyBlob(1), log));
    // A null device (one of our own) reads as an empty file and takes a
    // record as a file does.
    const std::string null = dir.file("null");
    if (::mknod(null.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "the null-device rows: mknod is not permitted here ("
                     << std::strerror(errno) << ")";
    EXPECT_TRUE(known.load(null.c_str(), log)) << log.text;
    EXPECT_TRUE(known.entries().empty());
    EXPECT_TRUE(
        SshKnownHosts::appendEntry(null.c_str(), "a.test", 22, "ssh-ed25519", KeyBlob(1), log))
        << log.text;
}

// The type and base64 of a public key line ("type base64 [comment]").
struct KeyLine {
    std::string type, base64;
};

KeyLine keyLineOf(const std::string& text) {
    KeyLine k;
    const size_t sp = text.find(' ');
    if (sp == std::string::npos) return k;
    k.type = text.substr(0, sp);
    const size_t end = text.find_first_of(" \n", sp + 1);
    k.base64 = text.substr(sp + 1, end == std::string::npos ? end : end - sp - 1);
    return k;
}

// The key bytes of a base64 text (a DataBuffer is not copied).
struct Blob : DataBuffer {
    explicit Blob(const std::string& base64) {
        ContentCoding cc;
        if (!cc.decodeBase64(base64.c_str(), static_cast<uint32_t>(base64.size()), *this)) clear();
    }
};

void appendSshString(DataBuffer& b, const std::string& s) {
    const unsigned char len[] = {0, 0, static_cast<unsigned char>(s.size() >> 8),
                                 static_cast<unsigned char>(s.size())};
    b.append(len, 4);
    b.append(s.data(), static_cast<uint32_t>(s.size()));
}

// A security-key public key in its wire form: the type, the fields after
// the type of a key ssh-keygen made, then the application "ssh:".
KeyLine securityKeyLine(const std::string& type, const KeyLine& from) {
    const Blob src(from.base64);
    const uint32_t nameLen = 4 + static_cast<uint32_t>(from.type.size());
    DataBuffer b;
    appendSshString(b, type);
    if (src.getSize() > nameLen) b.append(src.getData() + nameLen, src.getSize() - nameLen);
    appendSshString(b, "ssh:");
    return {type, base64Of(b)};
}

// The last line of a hand-edited file, of any key type, names its host
// whether or not a line end follows it: another key is a mismatch, never a
// new host, while a line cut short inside its key is still no record.
// ssh-keygen makes the keys and host certificates, and reads back every
// line put together here (the security-key ones, as no token is at hand).
TEST(SshKnownHostsFile, ALastLineOfAnyKeyTypeNamesItsHost) {
    if (testhelp::runCommand("command -v ssh-keygen").empty())
        GTEST_SKIP() << "ssh-keygen is not installed";
    testhelp::TempDir dir;
    const std::string d = dir.path();
    testhelp::runCommand("cd '" + d +
                         "' && { ssh-keygen -q -t ecdsa -b 521 -N '' -C '' -f p521 &&"
                         " ssh-keygen -q -t ecdsa -b 256 -N '' -C '' -f p256 &&"
                         " ssh-keygen -q -t ed25519 -N '' -C '' -f ed &&"
                         " ssh-keygen -q -t ed25519 -N '' -C '' -f ca &&"
                         " ssh-keygen -q -s ca -I watched -h -n watched.test ed.pub &&"
                         " ssh-keygen -q -s ca -I watched -h -n watched.test p521.pub; }"
                         " >keygen.log 2>&1");
    std::vector<KeyLine> keys;
    for (const char* f : {"p521.pub", "ed-cert.pub", "p521-cert.pub", "ed.pub"})
        keys.push_back(keyLineOf(testhelp::readAll(d + "/" + f)));
    for (const KeyLine& k : keys)
        ASSERT_FALSE(k.type.empty()) << testhelp::readAll(d + "/keygen.log");
    keys.push_back(securityKeyLine("sk-ssh-ed25519@openssh.com", keys[3]));
    keys.push_back(securityKeyLine("sk-ecdsa-sha2-nistp256@openssh.com",
                                   keyLineOf(testhelp::readAll(d + "/p256.pub"))));
    // A type no client knows: strings to the end of the blob.
    DataBuffer unknown;
    appendSshString(unknown, "ssh-future@example.test");
    appendSshString(unknown, "key bytes");
    keys.push_back({"ssh-future@example.test", base64Of(unknown)});

    for (const KeyLine& k : keys) {
        SCOPED_TRACE(k.type);
        const std::string record = "watched.test " + k.type + " " + k.base64;
        if (k.type.rfind("sk-", 0) == 0) {
            ASSERT_TRUE(testhelp::writeAll(d + "/sk.pub", k.type + " " + k.base64 + "\n"));
            EXPECT_NE(testhelp::runCommand("ssh-keygen -l -f '" + d + "/sk.pub' 2>&1")
                          .find("(" +
                                std::string(k.type == "sk-ssh-ed25519@openssh.com" ? "ED25519-SK"
                                                                                   : "ECDSA-SK") +
                                ")"),
                      std::string::npos);
        }
        // Cut at a whole base64 group, so that the rest still decodes.
        const std::string cut = record.substr(0, record.size() - 4);
        const struct {
            const char* name;
            std::string text;
            SshKnownHosts::Result other, own;
        } files[] = {
            {"with its line end", record + "\n", SshKnownHosts::Result::kMismatch,
             SshKnownHosts::Result::kMatch},
            {"without", record, SshKnownHosts::Result::kMismatch, SshKnownHosts::Result::kMatch},
            {"after another host", recordLine("other.test", 5) + record,
             SshKnownHosts::Result::kMismatch, SshKnownHosts::Result::kMatch},
            {"cut inside its key", cut, SshKnownHosts::Result::kUnknown,
             SshKnownHosts::Result::kUnknown},
        };
        for (const auto& f : files) {
            SCOPED_TRACE(f.name);
            const std::string path = d + "/known_hosts";
            ASSERT_TRUE(testhelp::writeAll(path, f.text));
            SshKnownHosts known;
            LogNull quiet;
            ASSERT_TRUE(known.load(path.c_str(), quiet));
            EXPECT_EQ(known.check("watched.test", 22, "ssh-ed25519", KeyBlob(kOtherSeed)), f.other);
            EXPECT_EQ(known.check("watched.test", 22, k.type.c_str(), Blob(k.base64)), f.own);
            // ssh-keygen finds the host in the files taken as a record
            // (of the types it knows).
            if (f.other == SshKnownHosts::Result::kMismatch &&
                k.type.find("future") == std::string::npos) {
                EXPECT_NE(testhelp::runCommand("ssh-keygen -F watched.test -f '" + path + "' 2>&1")
                              .find(k.base64),
                          std::string::npos);
            }
        }
    }
}

} // namespace

namespace {

// A revoked key is revoked in whatever form the file or the server holds
// it: a record of the plain key or of a certificate of it revokes the key
// offered plain or certified by another authority, and a revoked authority
// revokes the certificates it signed (not the plain key). The rule the
// sshd test shows OpenSSH's ssh keeping, here for every key type ssh-keygen
// makes or signs (the security-key ones put together from others' fields).
TEST(SshKnownHostsFile, ARevokedKeyIsRevokedInEveryForm) {
    if (testhelp::runCommand("command -v ssh-keygen").empty())
        GTEST_SKIP() << "ssh-keygen is not installed";
    testhelp::TempDir dir;
    const std::string d = dir.path();
    const std::string made = testhelp::runCommand(
        "cd '" + d +
        "' && { for t in 'ed25519' 'ecdsa -b 256' 'ecdsa -b 384' 'ecdsa -b 521' 'rsa -b 2048'; do"
        " f=$(echo $t | tr -d ' -'); ssh-keygen -q -t $t -N '' -C '' -f k_$f &&"
        " ssh-keygen -q -t $t -N '' -C '' -f other_$f || exit 1; done &&"
        " ssh-keygen -q -t ed25519 -N '' -C '' -f ca1 && ssh-keygen -q -t ed25519 -N '' -C '' -f "
        "ca2;"
        " } >keygen.log 2>&1 && echo made");
    ASSERT_EQ(made, "made\n") << testhelp::readAll(d + "/keygen.log");
    struct Kind {
        std::string name;
        KeyLine key, other;
    };
    std::vector<Kind> kinds;
    for (const char* f : {"ed25519", "ecdsab256", "ecdsab384", "ecdsab521", "rsab2048"})
        kinds.push_back({f, keyLineOf(testhelp::readAll(d + "/k_" + f + ".pub")),
                         keyLineOf(testhelp::readAll(d + "/other_" + f + ".pub"))});
    kinds.push_back({"sk-ed25519", securityKeyLine("sk-ssh-ed25519@openssh.com", kinds[0].key),
                     securityKeyLine("sk-ssh-ed25519@openssh.com", kinds[0].other)});
    kinds.push_back({"sk-ecdsa",
                     securityKeyLine("sk-ecdsa-sha2-nistp256@openssh.com", kinds[1].key),
                     securityKeyLine("sk-ecdsa-sha2-nistp256@openssh.com", kinds[1].other)});
    const KeyLine ca1 = keyLineOf(testhelp::readAll(d + "/ca1.pub"));
    const KeyLine ca2 = keyLineOf(testhelp::readAll(d + "/ca2.pub"));
    // A host certificate of a key line, signed by the authority named.
    auto certify = [&](const KeyLine& k, const std::string& ca, const std::string& tag) {
        const std::string pub = d + "/c_" + tag + ".pub";
        if (!testhelp::writeAll(pub, k.type + " " + k.base64 + "\n")) return KeyLine{};
        testhelp::runCommand("cd '" + d + "' && ssh-keygen -q -s " + ca + " -I host -h -n " +
                             "kh.example.test c_" + tag + ".pub >>keygen.log 2>&1");
        return keyLineOf(testhelp::readAll(d + "/c_" + tag + "-cert.pub"));
    };
    using R = SshKnownHosts::Result;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const KeyLine cert1 = certify(k.key, "ca1", k.name + "_1");
        const KeyLine cert2 = certify(k.key, "ca2", k.name + "_2");
        const KeyLine otherCert = certify(k.other, "ca1", k.name + "_o");
        ASSERT_NE(cert1.type.find("-cert-v01@openssh.com"), std::string::npos)
            << testhelp::readAll(d + "/keygen.log");
        ASSERT_FALSE(cert2.type.empty());
        ASSERT_FALSE(otherCert.type.empty());
        const struct {
            const char* what;
            KeyLine revoked;
            R plainOffered, certOffered; // certOffered: cert2, signed by ca2
        } rows[] = {
            {"the key", k.key, R::kRevoked, R::kRevoked},
            {"a certificate of the key", cert1, R::kRevoked, R::kRevoked},
            {"the certificate offered", cert2, R::kRevoked, R::kRevoked},
            {"the authority that signed the offer", ca2, R::kUnknown, R::kRevoked},
            {"another authority", ca1, R::kUnknown, R::kUnknown},
            {"another key", k.other, R::kUnknown, R::kUnknown},
            {"a certificate of another key", otherCert, R::kUnknown, R::kUnknown},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            const std::string line =
                "@revoked kh.example.test " + row.revoked.type + " " + row.revoked.base64;
            for (const std::string& text : {line + "\n", line}) {
                SshKnownHosts known;
                known.loadText(text.data(), text.size());
                ASSERT_EQ(known.entries().size(), 1u);
                EXPECT_EQ(
                    known.check("kh.example.test", 22, k.key.type.c_str(), Blob(k.key.base64)),
                    row.plainOffered);
                EXPECT_EQ(
                    known.check("kh.example.test", 22, cert2.type.c_str(), Blob(cert2.base64)),
                    row.certOffered);
            }
        }
    }
}

// An RSA key whose numbers are written with a leading zero byte too many is
// the same key, as ssh reads it: revoked however either side writes it.
TEST(SshKnownHostsFile, ARevokedRsaKeyWithPaddedNumbersIsRevoked) {
    if (testhelp::runCommand("command -v ssh-keygen").empty())
        GTEST_SKIP() << "ssh-keygen is not installed";
    testhelp::TempDir dir;
    const std::string d = dir.path();
    ASSERT_EQ(testhelp::runCommand("cd '" + d +
                                   "' && ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f k"
                                   " >keygen.log 2>&1 && echo made"),
              "made\n");
    const KeyLine k = keyLineOf(testhelp::readAll(d + "/k.pub"));
    const Blob plain(k.base64);
    // "ssh-rsa", then e and n, each given one more leading zero byte.
    DataBuffer padded;
    const unsigned char* p = plain.getData();
    uint32_t at = 0;
    for (int field = 0; field < 3; ++field) {
        const uint32_t len = (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) |
                             (uint32_t(p[at + 2]) << 8) | p[at + 3];
        const uint32_t grown = field == 0 ? len : len + 1;
        const unsigned char head[] = {
            static_cast<unsigned char>(grown >> 24), static_cast<unsigned char>(grown >> 16),
            static_cast<unsigned char>(grown >> 8), static_cast<unsigned char>(grown)};
        padded.append(head, 4);
        if (field != 0) padded.appendByte(0);
        padded.append(p + at + 4, len);
        at += 4 + len;
    }
    ASSERT_EQ(at, plain.getSize());
    const std::string paddedBase64 = base64Of(padded);
    for (const auto& [file, offered] :
         {std::pair<std::string, const DataBuffer*>{k.base64, &padded},
          std::pair<std::string, const DataBuffer*>{paddedBase64, &plain}}) {
        const std::string text = "@revoked kh.example.test ssh-rsa " + file + "\n";
        SshKnownHosts known;
        known.loadText(text.data(), text.size());
        EXPECT_EQ(known.check("kh.example.test", 22, "ssh-rsa", *offered),
                  SshKnownHosts::Result::kRevoked);
    }
}

// A line counts only when its type word names its key's type, with or
// without its line end: another type's word, a word of no type, or a
// certificate's word over the plain key gives no record.
TEST(SshKnownHostsFile, ALineOfAnotherTypeWordIsNoRecord) {
    const std::string blob = base64Of(KeyBlob(7));
    for (const char* word : {"ssh-rsa", "ssh-ed25519-cert-v01@openssh.com", "ssh-nonesuch",
                             "ecdsa-sha2-nistp256", "SSH-ED25519"}) {
        SCOPED_TRACE(word);
        for (const char* end : {"\n", ""}) {
            const std::string text = std::string("kh.example.test ") + word + " " + blob + end;
            SshKnownHosts known;
            known.loadText(text.data(), text.size());
            EXPECT_TRUE(known.entries().empty());
            EXPECT_EQ(known.check("kh.example.test", 22, "ssh-ed25519", KeyBlob(7)),
                      SshKnownHosts::Result::kUnknown);
        }
    }
    const std::string good = "kh.example.test ssh-ed25519 " + blob + "\n";
    SshKnownHosts known;
    known.loadText(good.data(), good.size());
    EXPECT_EQ(known.check("kh.example.test", 22, "ssh-ed25519", KeyBlob(7)),
              SshKnownHosts::Result::kMatch);
}

} // namespace
