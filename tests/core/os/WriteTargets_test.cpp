// Every call that writes a file at a path the caller names, against every
// kind of thing that may stand there: a regular file of mode 0755, nothing,
// a symbolic link to a file, a character device node (made with mknod in
// the test's folder) and a FIFO with a reader. The node kind, the link and
// the mode stay; the linked file gets the bytes; a device or a FIFO is
// written in place (or refused, naming it, by the zip formats, which seek
// back); a failure keeps the old bytes. The bytes are checked by the real
// tools: curl for the page, GNU tar, Info-ZIP unzip.
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "cryptfacade/ZipFileCrypt.h"
#include "http/ClsHttp.h"
#include "mail/ClsEmailBundle.h"
#include "tar/ClsTar.h"
#include "tests/peers/HttpPeers.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/OsTestHelpers.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"
#include "zip/sfx/SfxRuntime.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::testpeer;

namespace {

struct WtX : XString {
    explicit WtX(const std::string& s) { setFromUtf8(s.c_str()); }
};

template <typename T> std::string wtLog(T& obj) {
    StringBuffer sb;
    obj.log().getText(sb);
    return sb.getString();
}

// The page the scripted server's /ranged path serves.
std::string wtPage() {
    std::string p(2550, '\0');
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return p;
}

enum class WtShape { Regular, New, Link, Device, Fifo };
const char* wtShapeName(WtShape s) {
    switch (s) {
    case WtShape::Regular:
        return "regular 0755";
    case WtShape::New:
        return "new";
    case WtShape::Link:
        return "link";
    case WtShape::Device:
        return "device";
    case WtShape::Fifo:
        return "fifo";
    }
    return "?";
}

// A reader of a FIFO, registered before the call opens it (so the call meets
// a reader), taking everything until the last writer closes.
class WtFifoReader {
public:
    explicit WtFifoReader(const std::string& path) : m_path(path) {
        m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) return;
        m_thread = std::thread([this] {
            char buf[65536];
            for (;;) {
                struct pollfd p {
                    m_fd, POLLIN, 0
                };
                // A writer shows as data or, once gone, as a hang-up; none
                // at all leaves the poll waiting (the test then opens and
                // closes a writer of its own).
                if (::poll(&p, 1, 120000) <= 0) break;
                const ssize_t n = ::read(m_fd, buf, sizeof buf);
                if (n > 0) {
                    m_got.append(buf, static_cast<size_t>(n));
                } else if (n == 0) {
                    break;
                } else if (errno != EAGAIN && errno != EINTR) {
                    break;
                }
            }
        });
    }
    bool ok() const { return m_fd >= 0; }
    // Everything the writers sent; a call that never opened the FIFO is
    // told apart by the writer the test opens and closes here.
    std::string finish(const std::string&) {
        // Through our own descriptor: the FIFO itself, wherever its name
        // went (a call that renamed a file over it).
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        const int w = m_fd < 0 ? -1 : ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return m_got;
    }
    ~WtFifoReader() {
        if (m_thread.joinable()) (void)finish(m_path);
    }

private:
    int m_fd = -1;
    std::string m_path;
    std::string m_got;
    std::thread m_thread;
};

struct WtFixture {
    std::string dir;
    std::string src;        // a folder of two files, for the archive writers
    std::string plain;      // the file the crypt calls read
    std::string cipherText; // that file encrypted (for the decrypting call)
    std::string zipBase;    // a zip made by Info-ZIP, for QuickAppend
    std::string url;        // the page
};

// One call: what it writes, the old bytes it starts from (where it adds to
// a file), and a check of the bytes it wrote, by a real tool.
struct WtCall {
    const char* name;
    bool intoNodes; // writes into a device or a FIFO (else refuses them)
    bool makesNew;  // succeeds where nothing stood
    std::function<std::string(const WtFixture&)> oldBytes;
    std::function<bool(const WtFixture&, const std::string& target, std::string& log)> run;
    // Checks the bytes written (a file holding them); empty when right.
    std::function<std::string(const WtFixture&, const std::string& file,
                              const std::string& oldBytes)>
        check;
};

std::string wtListTar(const std::string& file, const char* flag) {
    return runCommand(std::string("tar -t") + flag + "f " + quote(file) + " 2>&1 | sort");
}

std::string wtCheckTar(const std::string& file, const char* flag) {
    const std::string listed = wtListTar(file, flag);
    return listed == "a.txt\nb.bin\n" ? "" : "GNU tar lists: " + listed;
}

std::string wtCheckZip(const std::string& file, const std::string& expectNames) {
    if (shellStatus("unzip -tqq " + quote(file) + " >/dev/null 2>&1") != 0)
        return "unzip -t fails: " + runCommand("unzip -t " + quote(file) + " 2>&1");
    const std::string names =
        runCommand("unzip -Z1 " + quote(file) + " 2>&1 | sed 's,.*/,,' | sort");
    return names == expectNames ? "" : "unzip lists: " + names;
}

ClsTar* wtNewTar(const WtFixture& f) {
    auto* t = new ClsTar();
    if (!t->AddDirRoot(WtX(f.src))) {
        delete t;
        return nullptr;
    }
    return t;
}

std::vector<WtCall> wtAllCalls() {
    using F = WtFixture;
    auto noOld = [](const F&) { return std::string(); };
    auto http = [](auto op) {
        return [op](const F& f, const std::string& target, std::string& log) {
            ClsHttp h;
            h.options().ConnectTimeoutSec = 10;
            h.options().ReadTimeoutSec = 10;
            const bool ok = op(h, WtX(f.url), WtX(target));
            log = wtLog(h);
            return ok;
        };
    };
    auto tar = [](int kind) {
        return [kind](const F& f, const std::string& target, std::string& log) {
            std::unique_ptr<ClsTar> t(wtNewTar(f));
            if (!t) return false;
            const WtX path(target);
            const bool ok = kind == 0   ? t->WriteTar(path, nullptr)
                            : kind == 1 ? t->WriteTarGz(path, nullptr)
                                        : t->WriteTarBz2(path, nullptr);
            log = wtLog(*t);
            return ok;
        };
    };
    auto zip = [](int kind) {
        return [kind](const F& f, const std::string& target, std::string& log) {
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            bool ok = kind == 2 || dn.NewZip(WtX(target));
            ok = ok && z.AppendOneFileOrDir(WtX(f.src + "/a.txt"), false);
            if (ok) {
                switch (kind) {
                case 0:
                    ok = dn.WriteZip(nullptr);
                    break;
                case 1:
                    ok = dn.WriteZipAndClose(nullptr);
                    break;
                case 2:
                    ok = dn.QuickAppend(WtX(target));
                    break;
                default:
                    ok = dn.WriteExe(WtX(target), nullptr);
                    break;
                }
            }
            StringBuffer sb;
            z.log().getText(sb);
            log = sb.getString();
            return ok;
        };
    };
    auto crypt = [](bool encrypt) {
        return [encrypt](const F& f, const std::string& target, std::string& log) {
            Logger lg;
            const bool ok =
                encrypt ? ZipFileCrypt::encryptFileBySymmetricType(1, 256, "pw", WtX(f.plain),
                                                                   WtX(target), nullptr, lg)
                        : ZipFileCrypt::decryptFileBySymmetricType(
                              1, 256, "pw", WtX(f.dir + "/cipher.bin"), WtX(target), nullptr, lg);
            StringBuffer sb;
            lg.getText(sb);
            log = sb.getString();
            return ok;
        };
    };
    auto pageAfterOld = [](const F&, const std::string& file, const std::string& old) {
        // curl fetches the same page: the oracle for its bytes.
        const std::string page = old + wtPage();
        return testhelp::readAll(file) == page ? std::string() : "not the page after the old bytes";
    };
    return {
        {"Download", true, true, [](const F&) { return std::string("old bytes\n"); },
         http([](ClsHttp& h, const XString& u, const XString& p) {
             return h.Download(u, p, nullptr);
         }),
         [](const F&, const std::string& file, const std::string&) {
             return testhelp::readAll(file) == wtPage() ? std::string() : "not the page";
         }},
        {"DownloadAppend", true, true, [](const F&) { return std::string("old bytes\n"); },
         http([](ClsHttp& h, const XString& u, const XString& p) {
             return h.DownloadAppend(u, p, nullptr);
         }),
         pageAfterOld},
        {"ResumeDownload", true, true, [](const F&) { return wtPage().substr(0, 1000); },
         http([](ClsHttp& h, const XString& u, const XString& p) {
             return h.ResumeDownload(u, p, nullptr);
         }),
         [](const F&, const std::string& file, const std::string&) {
             return testhelp::readAll(file) == wtPage() ? std::string() : "not the page";
         }},
        {"WriteZip", false, true, noOld, zip(0),
         [](const F&, const std::string& file, const std::string&) {
             return wtCheckZip(file, "a.txt\n");
         }},
        {"WriteZipAndClose", false, true, noOld, zip(1),
         [](const F&, const std::string& file, const std::string&) {
             return wtCheckZip(file, "a.txt\n");
         }},
        {"QuickAppend", false, false, [](const F& f) { return testhelp::readAll(f.zipBase); },
         zip(2),
         [](const F&, const std::string& file, const std::string&) {
             return wtCheckZip(file, "a.txt\nbase.txt\n");
         }},
        {"WriteExe", false, true, noOld, zip(3),
         [](const F&, const std::string& file, const std::string&) {
             return testhelp::readAll(file).rfind("MZ", 0) == 0 ? std::string() : "no program";
         }},
        {"WriteTar", true, true, noOld, tar(0),
         [](const F&, const std::string& file, const std::string&) {
             return wtCheckTar(file, "");
         }},
        {"WriteTarGz", true, true, noOld, tar(1),
         [](const F&, const std::string& file, const std::string&) {
             return wtCheckTar(file, "z");
         }},
        {"WriteTarBz2", true, true, noOld, tar(2),
         [](const F&, const std::string& file, const std::string&) {
             return wtCheckTar(file, "j");
         }},
        {"encryptFileBySymmetricType", true, true, noOld, crypt(true),
         [](const F& f, const std::string& file, const std::string&) {
             return testhelp::readAll(file) == f.cipherText ? std::string() : "not the cipher text";
         }},
        {"SaveXml", true, true, noOld,
         [](const F&, const std::string& target, std::string& log) {
             ClsEmailBundle b;
             const bool ok = b.SaveXml(WtX(target));
             log = wtLog(b);
             return ok;
         },
         [](const F&, const std::string& file, const std::string&) {
             // python3's XML parser reads what was written.
             const std::string root =
                 runCommand(std::string(kPython) +
                            " -c 'import sys,xml.etree.ElementTree as E; print(E.parse(sys.argv[1])"
                            ".getroot().tag)' " +
                            quote(file) + " 2>&1");
             return root == "email_bundle\n" ? std::string() : "python3 reads: " + root;
         }},
        {"decryptFileBySymmetricType", true, true, noOld, crypt(false),
         [](const F& f, const std::string& file, const std::string&) {
             return testhelp::readAll(file) == testhelp::readAll(f.plain) ? std::string()
                                                                          : "not the plain text";
         }},
    };
}

bool wtHaveSfxStub() {
    DataBuffer db;
    LogNull log;
    return SfxRuntime::getRuntimeExe(db, log);
}

class WriteTargets : public ::testing::Test {
protected:
    void SetUp() override {
        m_oldUmask = ::umask(022);
        ASSERT_TRUE(server.ready);
        f.dir = dir.path();
        f.src = dir.file("src");
        ASSERT_EQ(::mkdir(f.src.c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(f.src + "/a.txt", textData(5000)));
        ASSERT_TRUE(writeFile(f.src + "/b.bin", randomData(70000)));
        f.plain = dir.file("plain.txt");
        ASSERT_TRUE(writeFile(f.plain, textData(40000)));
        Logger lg;
        ASSERT_TRUE(ZipFileCrypt::encryptFileBySymmetricType(
            1, 256, "pw", WtX(f.plain), WtX(dir.file("cipher.bin")), nullptr, lg));
        f.cipherText = testhelp::readAll(dir.file("cipher.bin"));
        ASSERT_TRUE(writeFile(dir.file("base.txt"), "base\n"));
        f.zipBase = dir.file("base.zip");
        ASSERT_EQ(shellStatus("cd " + quote(dir.path()) + " && zip -q base.zip base.txt"), 0);
        f.url = server.url("/ranged");
    }
    void TearDown() override { ::umask(m_oldUmask); }
    static void SetUpTestSuite() { serverPtr = new ScriptedHttpServer(); }
    static void TearDownTestSuite() {
        delete serverPtr;
        serverPtr = nullptr;
    }

    static ScriptedHttpServer* serverPtr;
    ScriptedHttpServer& server = *serverPtr;
    testhelp::TempDir dir;
    WtFixture f;
    mode_t m_oldUmask = 0;
};
ScriptedHttpServer* WriteTargets::serverPtr = nullptr;

} // namespace

TEST_F(WriteTargets, EveryCallAgainstEveryKindOfTarget) {
    const bool root = ::geteuid() == 0;
    const bool stub = wtHaveSfxStub();
    const dev_t nullDev = makedev(1, 3);
    int n = 0;
    for (const WtCall& c : wtAllCalls()) {
        if (std::string(c.name) == "WriteExe" && !stub) continue; // no cross-built stub here
        for (WtShape s :
             {WtShape::Regular, WtShape::New, WtShape::Link, WtShape::Device, WtShape::Fifo}) {
            SCOPED_TRACE(std::string(c.name) + " into " + wtShapeName(s));
            if (s == WtShape::Device && !root) continue; // mknod needs root: said once below
            const std::string base = dir.file("t" + std::to_string(++n));
            const std::string target = base + ".target";
            const std::string linked = base + ".linked";
            const std::string old = c.oldBytes(f);
            // What stands at the name, and where the bytes must land.
            std::string holder = target;
            switch (s) {
            case WtShape::Regular:
                ASSERT_TRUE(writeFile(target, old.empty() ? "old content" : old));
                ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
                break;
            case WtShape::New:
                break;
            case WtShape::Link:
                ASSERT_TRUE(writeFile(linked, old.empty() ? "old content" : old));
                ASSERT_EQ(::chmod(linked.c_str(), 0755), 0);
                ASSERT_EQ(::symlink(linked.c_str(), target.c_str()), 0);
                holder = linked;
                break;
            case WtShape::Device:
                ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, nullDev), 0);
                break;
            case WtShape::Fifo:
                ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
                break;
            }
            std::unique_ptr<WtFifoReader> reader;
            if (s == WtShape::Fifo) {
                reader = std::make_unique<WtFifoReader>(target);
                ASSERT_TRUE(reader->ok());
            }
            std::string log;
            const bool ok = c.run(f, target, log);
            const std::string received = reader ? reader->finish(target) : std::string();

            struct stat st {};
            const bool there = ::lstat(target.c_str(), &st) == 0;
            const bool node = s == WtShape::Device || s == WtShape::Fifo;
            if (node) {
                // Never removed nor replaced, and written in place or refused.
                ASSERT_TRUE(there);
                EXPECT_TRUE(s == WtShape::Device ? S_ISCHR(st.st_mode) && st.st_rdev == nullDev
                                                 : S_ISFIFO(st.st_mode));
                EXPECT_EQ(ok, c.intoNodes) << log;
                if (!c.intoNodes && std::string(c.name) != "QuickAppend") {
                    EXPECT_NE(log.find(target), std::string::npos) << "the target is named\n"
                                                                   << log;
                }
                if (s == WtShape::Fifo) {
                    if (c.intoNodes) {
                        const std::string got = dir.file("received");
                        ASSERT_TRUE(writeFile(got, received));
                        EXPECT_EQ(c.check(f, got, std::string()), "");
                    } else {
                        EXPECT_EQ(received.size(), 0u);
                    }
                }
                continue;
            }
            if (s == WtShape::New && !c.makesNew) {
                EXPECT_FALSE(ok);
                EXPECT_FALSE(there) << "nothing is made";
                continue;
            }
            ASSERT_TRUE(ok) << log;
            if (s == WtShape::Link) {
                ASSERT_TRUE(there);
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
            }
            struct stat held {};
            ASSERT_EQ(::stat(holder.c_str(), &held), 0);
            EXPECT_TRUE(S_ISREG(held.st_mode));
            EXPECT_EQ(held.st_mode & 07777, s == WtShape::New ? 0644u : 0755u);
            EXPECT_EQ(c.check(f, holder, s == WtShape::New ? std::string() : old), "") << log;
            // Nothing is left beside the file.
            EXPECT_EQ(runCommand("ls -A " + quote(dir.path()) + " | grep -c '^\\.ts.*\\.tmp$'"),
                      "0\n");
        }
    }
    if (!root) GTEST_SKIP() << "not root: the device node rows (mknod) were left out";
}

// A call that fails keeps the file's old bytes, behind a link too, and the
// link and the mode stay.
TEST_F(WriteTargets, AFailureKeepsTheOldBytes) {
    struct Failing {
        const char* name;
        std::function<bool(const std::string& target, std::string& log)> run;
    };
    const std::string missing = server.url("/no-such-page");
    const Failing calls[] = {
        {"Download (404)",
         [&](const std::string& t, std::string& log) {
             ClsHttp h;
             const bool ok = h.Download(WtX(missing), WtX(t), nullptr);
             log = wtLog(h);
             return ok;
         }},
        {"DownloadAppend (404)",
         [&](const std::string& t, std::string& log) {
             ClsHttp h;
             const bool ok = h.DownloadAppend(WtX(missing), WtX(t), nullptr);
             log = wtLog(h);
             return ok;
         }},
        {"ResumeDownload (another range)",
         [&](const std::string& t, std::string& log) {
             ClsHttp h;
             const bool ok = h.ResumeDownload(WtX(server.url("/range-500")), WtX(t), nullptr);
             log = wtLog(h);
             return ok;
         }},
        {"WriteTar (a source gone)",
         [&](const std::string& t, std::string& log) {
             ClsTar tar;
             const bool ok = tar.AddDirRoot(WtX(dir.file("gone"))) && tar.WriteTar(WtX(t), nullptr);
             log = wtLog(tar);
             return ok;
         }},
        {"WriteZip (a source gone)",
         [&](const std::string& t, std::string& log) {
             ZipDn dn;
             const std::string gone = dir.file("soon-gone.txt");
             bool ok = writeFile(gone, "x") && dn.NewZip(WtX(t)) &&
                       dn.zip()->AppendOneFileOrDir(WtX(gone), false);
             ::unlink(gone.c_str());
             ok = ok && dn.WriteZip(nullptr);
             StringBuffer sb;
             dn.zip()->log().getText(sb);
             log = sb.getString();
             return ok;
         }},
        {"decryptFileBySymmetricType (no input)",
         [&](const std::string& t, std::string& log) {
             Logger lg;
             const bool ok = ZipFileCrypt::decryptFileBySymmetricType(
                 1, 256, "pw", WtX(dir.file("no-input")), WtX(t), nullptr, lg);
             StringBuffer sb;
             lg.getText(sb);
             log = sb.getString();
             return ok;
         }},
    };
    const std::string oldBytes = wtPage().substr(0, 1000);
    int n = 0;
    for (const Failing& c : calls) {
        for (const bool viaLink : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (viaLink ? " through a link" : ""));
            const std::string target = dir.file("f" + std::to_string(++n));
            const std::string holder = viaLink ? target + ".linked" : target;
            ASSERT_TRUE(writeFile(holder, oldBytes));
            ASSERT_EQ(::chmod(holder.c_str(), 0755), 0);
            if (viaLink) {
                ASSERT_EQ(::symlink(holder.c_str(), target.c_str()), 0);
            }
            std::string log;
            EXPECT_FALSE(c.run(target, log)) << log;
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), viaLink);
            ASSERT_EQ(::stat(holder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_TRUE(testhelp::readAll(holder) == oldBytes) << log;
        }
    }
}

// A resumed download continues the file only with the range asked for: a
// whole page sent with 200 replaces the file (the file is then the page, as
// curl fetches it), a part from another offset fails and keeps the file.
TEST_F(WriteTargets, AResumedAnswerMustBeTheRangeAskedFor) {
    const std::string page = wtPage();
    ASSERT_EQ(runCommand("curl -s " + quote(server.url("/range-ignored"))), page);
    struct Row {
        const char* path;
        bool ok;
        int status;
    } rows[] = {{"/ranged", true, 206}, {"/range-ignored", true, 200}, {"/range-500", false, 206}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const std::string file = dir.file(std::string("resume") + (r.path + 1));
        ASSERT_TRUE(writeFile(file, page.substr(0, 1000)));
        ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
        ClsHttp h;
        EXPECT_EQ(h.ResumeDownload(WtX(server.url(r.path)), WtX(file), nullptr), r.ok) << wtLog(h);
        EXPECT_EQ(h.lastResult().header.statusCode(), r.status);
        EXPECT_TRUE(testhelp::readAll(file) == (r.ok ? page : page.substr(0, 1000)))
            << testhelp::readAll(file).size() << " bytes\n"
            << wtLog(h);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
}
