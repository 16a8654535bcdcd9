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
#include "core/progress/ProgressEvent.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "cryptfacade/ZipFileCrypt.h"
#include "http/ClsHttp.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "tar/ClsTar.h"
#include "tests/peers/HttpPeers.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/WaitUntil.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"
#include "zip/sfx/SfxRuntime.h"

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
        {"ClsXml SaveXml", true, true, noOld,
         [](const F&, const std::string& target, std::string& log) {
             ClsXml x;
             const bool ok =
                 x.LoadXml("<root><a>text</a></root>", true) && x.SaveXml(target.c_str());
             log = wtLog(x);
             return ok;
         },
         [](const F&, const std::string& file, const std::string&) {
             const std::string root =
                 runCommand(std::string(kPython) +
                            " -c 'import sys,xml.etree.ElementTree as E; r=E.parse(sys.argv[1])"
                            ".getroot(); print(r.tag, r.find(\"a\").text)' " +
                            quote(file) + " 2>&1");
             return root == "root text\n" ? std::string() : "python3 reads: " + root;
         }},
        {"SaveLastError", true, true, noOld,
         [](const F&, const std::string& target, std::string& log) {
             ClsHttp h;
             h.log().LogError("a line of the log");
             const bool ok = h.SaveLastError(target.c_str());
             log = wtLog(h);
             return ok;
         },
         [](const F&, const std::string& file, const std::string&) {
             const std::string text = testhelp::readAll(file);
             return text.find("a line of the log") != std::string::npos ? std::string()
                                                                        : "not the log: " + text;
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

namespace {

// The files of the folders watched that another user may read (a group or
// other read bit), by name and mode; looked at on every change in them and
// whenever check() is called.
class WtPrivacyWatch {
public:
    explicit WtPrivacyWatch(std::vector<std::string> dirs) : m_dirs(std::move(dirs)) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::string& d : m_dirs)
            if (m_fd >= 0)
                (void)::inotify_add_watch(m_fd, d.c_str(),
                                          IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO);
        m_thread = std::thread([this] {
            char buf[4096];
            while (!m_stop) {
                struct pollfd p {
                    m_fd, POLLIN, 0
                };
                if (::poll(&p, 1, 20) > 0)
                    while (::read(m_fd, buf, sizeof buf) > 0) {
                    }
                check();
            }
        });
    }
    ~WtPrivacyWatch() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    void check() {
        for (const std::string& d : m_dirs) {
            DIR* dir = ::opendir(d.c_str());
            if (!dir) continue;
            while (const dirent* e = ::readdir(dir)) {
                struct stat st {};
                const std::string path = d + "/" + e->d_name;
                if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    (st.st_mode & 044) != 0) {
                    std::lock_guard<std::mutex> g(m_lock);
                    char mode[8];
                    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
                    m_seen += path + " " + mode + "\n";
                }
            }
            ::closedir(dir);
        }
    }
    std::string seen() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen;
    }

private:
    std::vector<std::string> m_dirs;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::string m_seen;
};

// TMPDIR pointed at a folder of the test's own while alive.
struct WtTmpDir {
    explicit WtTmpDir(const std::string& d) {
        const char* old = std::getenv("TMPDIR");
        had = old != nullptr;
        if (had) saved = old;
        ::setenv("TMPDIR", d.c_str(), 1);
    }
    ~WtTmpDir() {
        if (had)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    bool had = false;
    std::string saved;
};

} // namespace

// Every call that writes a path, into a file of mode 0600 in a folder of
// mode 0755: no file of the folder, nor of the temporary folder, may be read
// by another user at any moment. The downloads are looked at while the
// server holds the rest of the page back; the other calls on every change
// in the folders. The file ends with its mode.
TEST_F(WriteTargets, APrivateFileStaysPrivateWhileItsBytesArrive) {
    const std::string tmp = dir.file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    WtTmpDir tmpScope(tmp);
    const bool stub = wtHaveSfxStub();
    const std::string paused = server.dir + "/requests.bin.paused";
    const std::string go = server.dir + "/requests.bin.go";
    int n = 0;
    for (const WtCall& c : wtAllCalls()) {
        if (std::string(c.name) == "WriteExe" && !stub) continue;
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file("private" + std::to_string(++n));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string target = folder + "/target";
        const std::string old = c.oldBytes(f);
        ASSERT_TRUE(writeFile(target, old.empty() ? "old content" : old));
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        const bool http = std::string(c.name).find("Download") != std::string::npos;
        ::unlink(paused.c_str());
        ::unlink(go.c_str());
        WtFixture pausedF = f;
        if (http) pausedF.url = server.url("/paused");
        WtPrivacyWatch watch({folder, tmp});
        std::string log;
        bool ok = false;
        std::thread call([&] { ok = c.run(pausedF, target, log); });
        if (http) {
            // Half the page is in: every file is looked at now.
            const bool stopped = testhelp::waitUntil([&] { return testhelp::pathExists(paused); });
            watch.check();
            std::ofstream(go) << "go\n";
            EXPECT_TRUE(stopped) << "the server never paused";
        }
        call.join();
        watch.check();
        watch.stop();
        EXPECT_TRUE(ok) << log;
        EXPECT_EQ(watch.seen(), "") << "readable by another user while written";
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(c.check(pausedF, target, old), "") << log;
    }
    ::unlink(go.c_str());
}

namespace {

// The permission bits and the access ACL (hex; "-" for none) of a file, as
// python3 reads them.
std::string wtRights(const std::string& file) {
    return runCommand(std::string(kPython) +
                      " -c 'import os,sys\ntry: a=os.getxattr(sys.argv[1],"
                      "\"system.posix_acl_access\").hex()\nexcept OSError: a=\"-\"\n"
                      "print(\"%o %s\" % (os.stat(sys.argv[1]).st_mode & 0o7777, a))' " +
                      quote(file) + " 2>&1");
}

// Whether user nobody may read the file.
std::string wtNobodyReads(const std::string& file) {
    return runCommand("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                      "'test -r \"$0\" && echo readable || echo private' " +
                      quote(file) + " 2>&1");
}

} // namespace

// A new file made by a call that writes a path, in a folder with a default
// ACL, gets what the kernel gives a file made there with mode 0666 (python3
// makes one beside it: the oracle), and user nobody reads it exactly when he
// reads that one: the folder's ACL, not the umask, decides.
TEST_F(WriteTargets, ANewFileTakesItsFoldersDefaultAcl) {
    const bool stub = wtHaveSfxStub();
    const bool root = ::geteuid() == 0;
    // Others pass through to the folders (to read what the ACL lets them).
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    // Default ACLs as python3 writes them: owner only; and user nobody
    // reading and writing, the group reading.
    struct Acl {
        const char* name;
        const char* entries; // (tag, permissions, id) in the kernel's order
    } acls[] = {{"owner only", "(1,6),(4,0),(0x20,0)"},
                {"nobody rw", "(1,6),(2,6,65534),(4,4),(0x10,6),(0x20,0)"}};
    std::vector<WtCall> calls;
    for (WtCall& c : wtAllCalls())
        if (c.makesNew && (std::string(c.name) != "WriteExe" || stub)) calls.push_back(c);
    // A gzip-coded page takes the staged file's place as a decoded file of
    // its own: curl --compressed fetches the same page.
    const std::string coded = server.url("/coded-gzip");
    calls.push_back(
        {"Download (gzip-coded)", true, true, [](const WtFixture&) { return std::string(); },
         [&](const WtFixture&, const std::string& target, std::string& log) {
             ClsHttp h;
             const bool ok = h.Download(WtX(coded), WtX(target), nullptr);
             log = wtLog(h);
             return ok;
         },
         [&](const WtFixture&, const std::string& file, const std::string&) {
             return testhelp::readAll(file) == runCommand("curl -s --compressed " + quote(coded))
                        ? std::string()
                        : "not the page curl fetches";
         }});
    int n = 0;
    for (const Acl& a : acls) {
        for (const WtCall& c : calls) {
            SCOPED_TRACE(std::string(c.name) + ", folder ACL " + a.name);
            const std::string folder = dir.file("acl" + std::to_string(++n));
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            const std::string set = runCommand(
                std::string(kPython) +
                " -c 'import os,struct,sys\ne=lambda t,p,i=0xffffffff: "
                "struct.pack(\"<HHI\",t,p,i)\n"
                "os.setxattr(sys.argv[1],\"system.posix_acl_default\",struct.pack(\"<I\",2)+b\"\"."
                "join(e(*x) for x in [" +
                a.entries + "]))' " + quote(folder) + " 2>&1");
            if (!set.empty()) GTEST_SKIP() << "no ACLs on this file system: " << set;
            const std::string target = folder + "/new";
            std::string log;
            ASSERT_TRUE(c.run(f, target, log)) << log;
            EXPECT_EQ(c.check(f, target, std::string()), "") << log;
            const std::string oracle = folder + "/oracle";
            ASSERT_EQ(runCommand(std::string(kPython) +
                                 " -c 'import os,sys; os.close(os.open(sys.argv[1], "
                                 "os.O_CREAT | os.O_WRONLY, 0o666))' " +
                                 quote(oracle) + " 2>&1"),
                      "");
            EXPECT_EQ(wtRights(target), wtRights(oracle));
            if (root) {
                EXPECT_EQ(wtNobodyReads(target), wtNobodyReads(oracle));
            }
        }
    }
    if (!root) GTEST_SKIP() << "not root: whether user nobody reads the files was left out";
}

// ResumeDownload against answers right and wrong, into an empty, a missing
// and a partial file (the page's first 1,000 bytes): it succeeds only where
// the file ends as the page, byte for byte, and every other answer fails
// keeping the old bytes (a missing file stays missing). curl -C - runs
// beside it on the same answers: every success of ours is one where curl too
// ends with the page (but the whole page over a partial file, which curl
// will not resume and this call puts in the file's place).
TEST_F(WriteTargets, AResumedAnswerIsTheRestOfThePageOrFails) {
    std::string page(8000, '\0');
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<char>((i * 13 + i / 97) & 0xFF);
    ASSERT_EQ(runCommand("curl -s " + quote(server.url("/resume/whole"))), page);
    struct Row {
        const char* kind;
        bool ok; // succeeds for every old file
    } rows[] = {{"rest", true},
                {"offset", false},
                {"short", false},
                {"past", false},
                {"no-range", false},
                {"multipart", false},
                {"star", false},
                {"whole", true},
                {"cut", false},
                {"416", false},
                {"two-ranges", false},
                // A redirect's own body goes into no file.
                {"moved-rest", true},
                {"moved-whole", true},
                {"moved-offset", false}};
    // A partial file with a second hard link: a file put in the name's
    // place leaves the link the old bytes; one added to in place gives it
    // the page.
    enum Old { Empty, Missing, Partial, Linked };
    int n = 0;
    for (const Row& r : rows) {
        for (const Old o : {Empty, Missing, Partial, Linked}) {
            const char* oldName = o == Empty     ? "empty"
                                  : o == Missing ? "missing"
                                  : o == Partial ? "partial"
                                                 : "hard-linked partial";
            SCOPED_TRACE(std::string(r.kind) + " into a " + oldName + " file");
            const std::string file = dir.file("r" + std::to_string(++n));
            const std::string byCurl = file + ".curl";
            const std::string old = o >= Partial ? page.substr(0, 1000) : std::string();
            if (o != Missing) {
                ASSERT_TRUE(writeFile(file, old));
                ASSERT_TRUE(writeFile(byCurl, old));
            }
            if (o == Linked) {
                ASSERT_EQ(::link(file.c_str(), (file + ".link").c_str()), 0);
            }
            const std::string url = server.url(std::string("/resume/") + r.kind);
            ClsHttp h;
            h.options().ReadTimeoutSec = 10;
            const bool ok = h.ResumeDownload(WtX(url), WtX(file), nullptr);
            const bool curlOk = shellStatus("curl -s -L -m 20 -C - -o " + quote(byCurl) + " " +
                                            quote(url) + " 2>/dev/null") == 0;
            const bool curlPage =
                curlOk && testhelp::pathExists(byCurl) && testhelp::readAll(byCurl) == page;
            EXPECT_EQ(ok, r.ok) << wtLog(h);
            if (ok) {
                EXPECT_TRUE(testhelp::readAll(file) == page) << "success, and not the page";
            } else if (o == Missing) {
                EXPECT_FALSE(testhelp::pathExists(file)) << "a failure made a file";
            } else {
                EXPECT_TRUE(testhelp::readAll(file) == old) << "the old bytes are lost";
            }
            // curl takes what it was sent where it can; a whole page over
            // a partial file it refuses (this call replaces the file), and a
            // 206 with no range or "*/N" it adds as it comes (here refused).
            const bool replaced =
                std::string(r.kind).find("whole") != std::string::npos && o >= Partial;
            if (ok && !replaced) {
                EXPECT_TRUE(curlPage) << "a success where curl does not end with the page";
            }
            if (o == Linked) {
                EXPECT_TRUE(testhelp::readAll(file + ".link") == (ok && !replaced ? page : old))
                    << "the second link holds " << testhelp::readAll(file + ".link").size()
                    << " bytes";
            }
        }
    }
}

// A resumed download that the server answers with the whole page (200)
// leaves the file as it was until the page is whole, then puts the page in
// its place: with the server holding the rest back halfway, the file (and a
// second hard link to it) still hold their old bytes; a 206 that is the
// rest of the page goes onto the file as it comes.
TEST_F(WriteTargets, AWholePageForAResumeNeverTouchesTheFileWhileItComes) {
    const std::string page = wtPage();
    const std::string old = page.substr(0, 1000);
    const std::string paused = server.dir + "/requests.bin.paused";
    const std::string go = server.dir + "/requests.bin.go";
    struct Row {
        const char* path;
        bool whole;
    } rows[] = {{"/paused-whole", true}, {"/paused", false}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const std::string folder = dir.file("held" + std::to_string(++n));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string file = folder + "/file";
        ASSERT_TRUE(writeFile(file, old));
        ASSERT_EQ(::link(file.c_str(), (folder + "/link").c_str()), 0);
        ::unlink(paused.c_str());
        ::unlink(go.c_str());
        ClsHttp h;
        h.options().ReadTimeoutSec = 30;
        bool ok = false;
        std::thread call(
            [&] { ok = h.ResumeDownload(WtX(server.url(r.path)), WtX(file), nullptr); });
        const bool stopped = testhelp::waitUntil([&] { return testhelp::pathExists(paused); });
        // The first half came: onto the file, or into a file of its own.
        const bool landed = testhelp::waitUntil([&] {
            return testhelp::readAll(file) != old ||
                   !runCommand("find " + quote(folder) +
                               " -type f -size +0 ! -name file ! -name link")
                        .empty();
        });
        EXPECT_TRUE(landed);
        if (r.whole) {
            EXPECT_TRUE(testhelp::readAll(file) == old)
                << "the file holds " << testhelp::readAll(file).size() << " bytes";
        } else {
            EXPECT_GT(testhelp::readAll(file).size(), old.size());
        }
        EXPECT_TRUE(testhelp::readAll(folder + "/link") == testhelp::readAll(file));
        std::ofstream(go) << "go\n";
        call.join();
        EXPECT_TRUE(stopped) << "the server never paused";
        EXPECT_TRUE(ok) << wtLog(h);
        EXPECT_TRUE(testhelp::readAll(file) == page);
        // A page put in the file's place leaves the other link the old bytes.
        EXPECT_TRUE(testhelp::readAll(folder + "/link") == (r.whole ? old : page));
        EXPECT_EQ(runCommand("ls " + quote(folder)), "file\nlink\n");
    }
    ::unlink(go.c_str());
}

// A call that reads a named file reads a FIFO to its end: the bundle's
// LoadXml takes a bundle's XML sent through one, and AddFileAttachment
// attaches every byte sent (300,000, more than a pipe holds).
TEST_F(WriteTargets, AFifoNamedToLoadIsReadToItsEnd) {
    const std::string fifo = dir.file("load.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The feeder has the FIFO open for writing before the call opens it
    // (the call meets a writer, not an empty FIFO) and writes as it reads;
    // a reader of the test's own (which reads nothing) lets it open.
    auto withWriter = [&](const std::string& bytes, auto call) {
        const int hold = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::atomic<bool> opened{false};
        std::atomic<bool> finished{false};
        std::thread t([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            opened = true;
            size_t done = 0;
            while (fd >= 0 && done < bytes.size()) {
                const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
            if (fd >= 0) ::close(fd);
            finished = true;
        });
        (void)testhelp::waitUntil([&] { return opened.load(); });
        const bool ok = call();
        // What the call left unread is taken here, so that the feeder ends.
        char sink[65536];
        while (!finished) {
            struct pollfd p {
                hold, POLLIN, 0
            };
            if (::poll(&p, 1, 20) > 0) (void)!::read(hold, sink, sizeof sink);
        }
        ::close(hold);
        t.join();
        return ok;
    };
    ClsEmailBundle source;
    auto e = std::make_unique<ClsEmail>();
    e->put_Subject(WtX("through a fifo"));
    ASSERT_TRUE(source.AddEmail(e.get()));
    XString xml;
    source.GetXml(xml);
    ClsEmailBundle b;
    EXPECT_TRUE(withWriter(xml.getUtf8(), [&] { return b.LoadXml(WtX(fifo)); })) << wtLog(b);
    EXPECT_EQ(b.get_MessageCount(), 1) << wtLog(b);

    const std::string bytes = randomData(300000);
    ClsEmail mail;
    XString type;
    EXPECT_TRUE(withWriter(bytes, [&] { return mail.AddFileAttachment(WtX(fifo), type); }))
        << wtLog(mail);
    EXPECT_EQ(mail.GetAttachmentSize(0), 300000) << wtLog(mail);

    // A writer that comes only once the call has the FIFO open and waits on
    // it (its thread blocked in poll): the call takes what it sends, not an
    // empty FIFO. A call that ends first never gets a writer.
    auto writerLater = [&](const std::string& sent, auto call) {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread t([&] {
            tid = ::gettid();
            ok = call();
            done = true;
        });
        const bool waiting = testhelp::waitUntil([&] {
            if (done) return true;
            std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
            long nr = -1;
            in >> nr;
#ifdef SYS_poll
            if (nr == SYS_poll) return true;
#endif
            return nr == SYS_ppoll;
        });
        EXPECT_TRUE(waiting) << "the call neither ended nor waited";
        if (!done) {
            // The call is the reader: the open finds it at once.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(w, 0);
            if (w >= 0) {
                (void)::fcntl(w, F_SETFL, 0);
                size_t at = 0;
                while (at < sent.size()) {
                    const ssize_t n = ::write(w, sent.data() + at, sent.size() - at);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
                ::close(w);
            }
        }
        t.join();
        return ok;
    };
    ClsEmailBundle later;
    EXPECT_TRUE(writerLater(xml.getUtf8(), [&] { return later.LoadXml(WtX(fifo)); }))
        << wtLog(later);
    EXPECT_EQ(later.get_MessageCount(), 1) << wtLog(later);
    ClsEmail laterMail;
    EXPECT_TRUE(writerLater(bytes, [&] { return laterMail.AddFileAttachment(WtX(fifo), type); }))
        << wtLog(laterMail);
    EXPECT_EQ(laterMail.GetAttachmentSize(0), 300000) << wtLog(laterMail);
}

// A gzip-coded Download into a FIFO hands its reader the page as it is
// decoded: the server sends half the coded body and waits, and the reader
// must have decoded bytes before the rest is sent (before, the whole body
// waited in the temporary folder). A body whose gzip check fails is a
// failure, whatever the reader got by then; so is a reader that leaves (the
// process must live on) or that stops reading while the server is silent
// (the call ends at its read time-out). The log says how many decoded bytes
// reached the target, which is what the reader counted. curl --compressed,
// fetching the same answers, is the oracle for the page and for the failure.
TEST_F(WriteTargets, ACodedDownloadStreamsIntoAFifoAsItDecodes) {
    const std::string paused = server.dir + "/requests.bin.paused";
    const std::string go = server.dir + "/requests.bin.go";
    enum class Reader { Whole, Leaves, Stalls };
    struct Row {
        const char* name;
        const char* path;
        Reader reader;
        bool ok;
    } rows[] = {
        {"whole", "/coded-paused", Reader::Whole, true},
        {"bad-check", "/coded-paused-bad", Reader::Whole, false},
        {"reader-leaves", "/coded-paused", Reader::Leaves, false},
        {"reader-stalls", "/coded-paused", Reader::Stalls, false},
    };
    struct Infos : ProgressEvent {
        std::mutex m;
        std::string seen;
        void ProgressInfo(const char* n, const char* v) override {
            std::lock_guard<std::mutex> lock(m);
            seen += std::string(n) + "=" + v + ";";
        }
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ::unlink(paused.c_str());
        ::unlink(go.c_str());
        const std::string fifo = dir.file(std::string("coded-") + r.name + ".fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Registered before the call opens the FIFO, so that it meets a reader.
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::atomic<size_t> have{0};
        std::atomic<bool> leave{false};
        std::string got;
        std::thread reader([&] {
            if (r.reader == Reader::Stalls) return; // open, never read
            char buf[65536];
            while (!(r.reader == Reader::Leaves && have.load() > 0)) {
                struct pollfd p {
                    fd, POLLIN, 0
                };
                if (::poll(&p, 1, 120000) <= 0) break;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, static_cast<size_t>(n));
                    have = got.size();
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    break;
                }
            }
            if (r.reader == Reader::Leaves) {
                ::close(fd);
                fd = -1;
                leave = true;
            }
        });
        ClsHttp h;
        h.options().ReadTimeoutSec = r.reader == Reader::Stalls ? 2 : 60;
        Infos infos;
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread call([&] {
            ok = h.Download(WtX(server.url(r.path)), WtX(fifo), &infos);
            done = true;
        });
        const bool stopped = testhelp::waitUntil([&] { return testhelp::pathExists(paused); });
        bool early = true;
        if (r.reader == Reader::Stalls) {
            // Nobody reads and the server holds back: the call must end by
            // itself.
            EXPECT_TRUE(testhelp::waitUntil([&] { return done.load(); }))
                << "the call waits on a reader that stopped";
        } else {
            // Half the coded body is in: decoded bytes must reach the reader
            // while the server still holds the rest back.
            early = stopped && testhelp::waitUntil([&] { return have.load() > 0; });
        }
        if (r.reader == Reader::Leaves) {
            EXPECT_TRUE(testhelp::waitUntil([&] { return leave.load(); }));
        }
        std::ofstream(go) << "go\n";
        call.join();
        reader.join();
        if (fd >= 0) ::close(fd);
        EXPECT_TRUE(stopped) << "the server never paused";
        EXPECT_TRUE(early) << "no decoded byte came before the rest of the body";
        EXPECT_EQ(ok, r.ok) << wtLog(h);
        const std::string log = wtLog(h);
        EXPECT_NE(log.find("Download was compressed.  Decompressing..."), std::string::npos) << log;
        EXPECT_NE(infos.seen.find("HttpInfo=UnGzipping response data;"), std::string::npos)
            << infos.seen;
        if (r.reader == Reader::Whole) {
            // The body came whole; the log counts what the reader read.
            EXPECT_NE(log.find("DownloadNumBytes"), std::string::npos) << log;
            EXPECT_EQ(log.find("DecompressedFileSize") != std::string::npos, r.ok) << log;
            EXPECT_NE(log.find("decodedBytesWrittenToTarget: " + std::to_string(got.size())),
                      std::string::npos)
                << "the reader got " << got.size() << " bytes\n"
                << log;
        }
        if (!r.ok) {
            EXPECT_NE(log.find(fifo), std::string::npos) << "the target is not named\n" << log;
        }
        if (r.reader != Reader::Whole) continue;
        const std::string byCurl = dir.file("coded.curl");
        const bool curlOk = shellStatus("curl -s -m 60 --compressed -o " + quote(byCurl) + " " +
                                        quote(server.url(r.path))) == 0;
        EXPECT_EQ(curlOk, r.ok);
        if (r.ok && curlOk) {
            EXPECT_TRUE(got == testhelp::readAll(byCurl))
                << "the reader got " << got.size() << " bytes";
        }
        ::unlink(byCurl.c_str());
    }
}

// A reader of a FIFO that pauses longer than the read time-out, after the
// server sent the whole page, only slows the call: the call waits for it and
// succeeds with the whole page, plain or gzip-coded, whether asked as a new
// download, an append or a resume (a FIFO gets the page as a new download
// would). The reader pauses from the moment the FIFO is full (the writer
// then waits on it) until the call has had three times its time-out to give
// up. curl --compressed, fetching the same page, is the oracle.
TEST_F(WriteTargets, AReaderThatPausesIsWaitedFor) {
    using Op = bool (ClsHttp::*)(const XString&, const XString&, ProgressEvent*);
    const struct {
        const char* name;
        Op op;
    } calls[] = {
        {"Download", &ClsHttp::Download},
        {"DownloadAppend", &ClsHttp::DownloadAppend},
        {"ResumeDownload", &ClsHttp::ResumeDownload},
    };
    const std::string byCurl[] = {dir.file("words.curl"), dir.file("words-gz.curl")};
    const char* paths[] = {"/words", "/words-gz"};
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(shellStatus("curl -s -m 60 --compressed -o " + quote(byCurl[k]) + " " +
                              quote(server.url(paths[k]))),
                  0);
    }
    for (int k = 0; k < 2; ++k) {
        const std::string page = testhelp::readAll(byCurl[k]);
        ASSERT_GT(page.size(), 1u << 20);
        for (const auto& c : calls) {
            SCOPED_TRACE(std::string(c.name) + " " + paths[k]);
            const std::string fifo = dir.file(std::string("paused-") + c.name + (k ? "-gz" : ""));
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const int room = ::fcntl(fd, F_GETPIPE_SZ);
            ClsHttp h;
            h.options().ReadTimeoutSec = 2;
            std::atomic<bool> done{false};
            bool ok = false;
            std::thread call([&] {
                ok = (h.*c.op)(WtX(server.url(paths[k])), WtX(fifo), nullptr);
                done = true;
            });
            const bool full = testhelp::waitUntil([&] {
                int queued = 0;
                return ::ioctl(fd, FIONREAD, &queued) == 0 && room > 0 && queued >= room;
            });
            EXPECT_TRUE(full) << "the page never filled the FIFO";
            EXPECT_FALSE(testhelp::waitUntil([&] { return done.load(); }, std::chrono::seconds(6)))
                << "the call gave up on a reader that only paused\n"
                << wtLog(h);
            std::string got;
            char buf[65536];
            for (;;) {
                struct pollfd p {
                    fd, POLLIN, 0
                };
                if (::poll(&p, 1, 120000) <= 0) break;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    break;
            }
            call.join();
            ::close(fd);
            EXPECT_TRUE(ok) << wtLog(h);
            EXPECT_TRUE(got == page) << "the reader got " << got.size() << " of " << page.size();
        }
    }
}
