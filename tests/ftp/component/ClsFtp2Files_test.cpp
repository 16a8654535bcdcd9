// The FTP client object's file and directory operations against proftpd
// (python3 reads the uploaded text in its charset), and deleting by pattern
// against the scripted listing server (a refused DELE, no data connection).
#include "core/progress/ProgressEvent.h"
#include "ftp/ClsFtp2.h"
#include "tests/ftp/component/ClsFtp2TestSupport.h"
#include "tests/peers/FtpPeers.h"
#include "tests/support/HexBytes.h"
#include "tests/support/ScopedCodePages.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using namespace tessaro::ftptest;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

class ClsFtp2Files : public ClsFtp2ServerTest {
protected:
    // A folder served by vsftpd (its folder "pub"), or by proftpd listing by
    // LIST or by MLSD, with the session standing in it.
    enum Kind { Vsftpd, ProftpdList, ProftpdMlsd };
    static constexpr Kind kKinds[] = {Vsftpd, ProftpdList, ProftpdMlsd};
    static const char* kindName(Kind kind) {
        return kind == Vsftpd ? "vsftpd" : kind == ProftpdList ? "proftpd LIST" : "proftpd MLSD";
    }
    struct Served {
        TempDir root;
        std::unique_ptr<VsftpdServer> vsftpd;
        std::unique_ptr<ProftpdServer> proftpd;
        std::string dir;  // the folder the session stands in
        std::string skip; // why the server cannot run here
    };
    // Starts the server, has fill make the folder's content and connects f
    // there (the session log kept; over AUTH TLS with tls, where the server
    // is proftpd).
    static void serve(Served& s, Kind kind, const std::function<void(const std::string&)>& fill,
                      ClsFtp2& f, bool tls);
};

// vsftpd's anonymous login, passive, with the session log kept.
bool connectAnonymously(ClsFtp2& f, int port) {
    f.put_Hostname(X("127.0.0.1"));
    f.engine().m_port = port;
    f.engine().m_passive = true;
    f.engine().m_idleTimeoutMs = f.engine().m_readTimeoutMs = 10000;
    f.engine().m_connectTimeoutSecs = 2;
    f.engine().m_keepSessionLog = true;
    f.put_Username(X("anonymous"));
    f.put_Password(X("guest@example.com"));
    return f.Connect(nullptr);
}

void ClsFtp2Files::serve(Served& s, Kind kind, const std::function<void(const std::string&)>& fill,
                         ClsFtp2& f, bool tls) {
    s.dir = s.root.path;
    if (kind == Vsftpd) {
        s.vsftpd = std::make_unique<VsftpdServer>(s.root.path, certPem(), keyPem());
        s.skip = s.vsftpd->why;
        if (!s.skip.empty()) return;
        ASSERT_TRUE(s.vsftpd->ready);
        s.dir += "/pub";
    } else {
        s.proftpd = std::make_unique<ProftpdServer>(s.root.path, certPem(), keyPem());
        ASSERT_TRUE(s.proftpd->ready);
    }
    ASSERT_NO_FATAL_FAILURE(fill(s.dir));
    if (kind == Vsftpd) {
        // The anonymous user deletes there.
        ASSERT_EQ(std::system(("chown -R ftp '" + s.dir + "'").c_str()), 0);
        ASSERT_TRUE(connectAnonymously(f, s.vsftpd->port)) << logText(f);
        ASSERT_TRUE(f.ChangeRemoteDir(X("pub"), nullptr));
    } else {
        connect(f, s.proftpd->port, tls);
        f.engine().m_keepSessionLog = true;
        if (kind == ProftpdList) f.engine().m_hasMlsd = false;
    }
}

// Skips one named download from the begin-download event.
class SkipOne : public ProgressEvent {
public:
    void BeginDownloadFile(const char*, bool& skip) override { skip = true; }
};

TEST_F(ClsFtp2Files, TransfersAndCommandsAgainstProftpd) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "AUTH TLS" : "plain");
        TempDir root, local;
        std::mt19937 g(5);
        std::string big(300000, '\0');
        for (char& c : big)
            c = static_cast<char>(g());
        writeFile(root.path + "/a.bin", big);
        writeFile(root.path + "/nul.txt", std::string("ab\0cd\0", 6));
        writeFile(local.path + "/up.bin", big.substr(1000));
        writeFile(local.path + "/more.bin", "tail bytes");
        ProftpdServer server(root.path, certPem(), keyPem());
        ASSERT_TRUE(server.ready);
        ClsFtp2 f;
        connect(f, server.port, tls);

        ASSERT_TRUE(f.GetFile(X("a.bin"), X(local.path + "/a.copy"), nullptr)) << logText(f);
        EXPECT_EQ(readFile(local.path + "/a.copy"), big);
        ASSERT_TRUE(f.PutFile(X(local.path + "/up.bin"), X("up.bin"), nullptr)) << logText(f);
        EXPECT_EQ(readFile(root.path + "/up.bin"), big.substr(1000));
        ASSERT_TRUE(f.AppendFile(X(local.path + "/more.bin"), X("up.bin"), nullptr));
        EXPECT_EQ(readFile(root.path + "/up.bin"), big.substr(1000) + "tail bytes");
        EXPECT_FALSE(f.AppendFile(X(local.path + "/absent.bin"), X("up.bin"), nullptr));

        // Refused before anything is sent.
        EXPECT_FALSE(f.PutFile(X(""), X("r.bin"), nullptr));
        EXPECT_NE(logText(f).find("Local filename argument is an empty string!"),
                  std::string::npos);
        EXPECT_FALSE(f.PutFile(X(local.path + "/up.bin"), X(""), nullptr));
        EXPECT_NE(logText(f).find("Remote filename argument is an empty string!"),
                  std::string::npos);
        EXPECT_FALSE(f.PutFile(X(local.path + "/absent.bin"), X("r.bin"), nullptr));
        EXPECT_NE(logText(f).find("Failed to get file size."), std::string::npos);
        EXPECT_FALSE(exists(root.path + "/r.bin"));

        // A skip from the begin-download event: false, nothing fetched.
        SkipOne skip;
        EXPECT_FALSE(f.GetFile(X("a.bin"), X(local.path + "/skipped"), &skip));
        EXPECT_FALSE(exists(local.path + "/skipped"));

        // NUL bytes read back as blanks.
        XString text;
        ASSERT_TRUE(f.GetRemoteFileTextData(X("nul.txt"), text, "ansi", nullptr));
        EXPECT_STREQ(text.getUtf8(), "ab cd ");
        EXPECT_FALSE(f.GetRemoteFileTextData(X("absent.txt"), text, "ansi", nullptr));
        EXPECT_STREQ(text.getUtf8(), "");

        // Text uploads in several charsets: python3 decodes each file.
        const std::string words = "Gr\xC3\xBC\xC3\x9F"
                                  "e, caf\xC3\xA9 \xE2\x82\xAC 5";
        const std::string latin1 = "Gr\xC3\xBC\xC3\x9F"
                                   "e, caf\xC3\xA9";
        const std::pair<const char*, std::string> charsets[] = {
            {"utf-8", words},       {"windows-1252", words},
            {"iso-8859-15", words}, {"iso-8859-1", latin1},
            {"utf-16le", words},    {"shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC"},
        };
        // One python3 run checks every file: path, charset, expected text.
        std::string cmd =
            "python3 -c 'import sys; a = sys.argv[1:]; bad = [a[i] for i in range(0, len(a), 3)"
            " if open(a[i], encoding=a[i + 1], newline=\"\").read() != a[i + 2]];"
            " print(bad); sys.exit(1 if bad else 0)'";
        for (const auto& c : charsets) {
            SCOPED_TRACE(c.first);
            const std::string name = std::string("t-") + c.first + ".txt";
            ASSERT_TRUE(f.PutFileFromTextData(X(name), X(c.second), c.first, nullptr));
            ASSERT_TRUE(f.AppendFileFromTextData(X(name), X(" +1"), c.first, nullptr));
            cmd += " '" + root.path + "/" + name + "' " + c.first + " '" + c.second + " +1'";
        }
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        // Each reads back whole in the charset it was sent in.
        for (const auto& c : charsets) {
            SCOPED_TRACE(c.first);
            XString back;
            ASSERT_TRUE(f.GetRemoteFileTextData(X(std::string("t-") + c.first + ".txt"), back,
                                                c.first, nullptr));
            EXPECT_EQ(std::string(back.getUtf8()), c.second + " +1");
        }
        // Bytes that do not decode read as U+FFFD, one each (python3's
        // 'replace' agrees), and the text goes on after them.
        {
            FILE* bad = std::fopen((root.path + "/bad.txt").c_str(), "wb");
            ASSERT_NE(bad, nullptr);
            std::fputs("a\xff"
                       "b\xc3(c \xc3\xa9 end",
                       bad);
            std::fclose(bad);
            XString back;
            ASSERT_TRUE(f.GetRemoteFileTextData(X("bad.txt"), back, "utf-8", nullptr));
            EXPECT_EQ(std::string(back.getUtf8()), "a\xef\xbf\xbd"
                                                   "b\xef\xbf\xbd(c \xc3\xa9 end");
        }

        // Folders, names with blanks and accents, the current directory.
        const std::string dir = "d \xC3\xA9";
        ASSERT_TRUE(f.CreateRemoteDir(X(dir), nullptr));
        EXPECT_TRUE(exists(root.path + "/" + dir));
        EXPECT_FALSE(f.CreateRemoteDir(X(dir), nullptr));
        ASSERT_TRUE(f.ChangeRemoteDir(X(dir), nullptr));
        XString cwd;
        ASSERT_TRUE(f.GetCurrentRemoteDir(cwd, nullptr));
        EXPECT_EQ(std::string(cwd.getUtf8()), "/" + dir);
        ASSERT_TRUE(f.PutFileFromTextData(X("in.txt"), X("inside"), "utf-8", nullptr));
        EXPECT_EQ(readFile(root.path + "/" + dir + "/in.txt"), "inside");
        ASSERT_TRUE(f.ChangeRemoteDir(X(".."), nullptr));
        EXPECT_FALSE(f.ChangeRemoteDir(X("absent"), nullptr));
        ASSERT_TRUE(f.GetCurrentRemoteDir(cwd, nullptr));
        EXPECT_STREQ(cwd.getUtf8(), "/");
        ASSERT_TRUE(f.RenameRemoteFile(X("up.bin"), X("moved.bin"), nullptr));
        EXPECT_TRUE(exists(root.path + "/moved.bin") && !exists(root.path + "/up.bin"));
        EXPECT_FALSE(f.RenameRemoteFile(X("up.bin"), X("again.bin"), nullptr));
        ASSERT_TRUE(f.DeleteRemoteFile(X("moved.bin"), nullptr));
        EXPECT_FALSE(exists(root.path + "/moved.bin"));
        EXPECT_FALSE(f.DeleteRemoteFile(X("moved.bin"), nullptr));
        EXPECT_FALSE(f.RemoveRemoteDir(X(dir), nullptr)); // not empty
        ASSERT_TRUE(f.DeleteRemoteFile(X(dir + "/in.txt"), nullptr));
        ASSERT_TRUE(f.RemoveRemoteDir(X(dir), nullptr));
        EXPECT_FALSE(exists(root.path + "/" + dir));
        EXPECT_TRUE(f.Noop(nullptr));
        XString reply;
        EXPECT_TRUE(f.Syst(reply, nullptr));
        EXPECT_NE(std::string(reply.getUtf8()).find("UNIX"), std::string::npos);
        EXPECT_TRUE(f.IsConnected());
        f.Disconnect(nullptr);
        EXPECT_FALSE(f.IsConnected());
    }
}

// Under a windows-1252 code page, names that differ only in characters the
// code page lacks: a server that announces UTF8 (proftpd at its defaults)
// gets them as UTF-8, each its own file; one that does not (vsftpd at its
// defaults) never gets them at all, so that no call lands on, reads,
// renames or deletes another file.
TEST_F(ClsFtp2Files, NamesTheCodePageLacksNeverReachAnotherFile) {
    testhelp::ScopedCodePages westernCodePage(1252);
    const std::string zName = "Bericht-\xC5\xBC.txt"; // ż
    const std::string lName = "Bericht-\xC5\x82.txt"; // ł
    const std::string nName = "Bericht-\xC5\x84.txt"; // ń
    const std::string mixed = "Gr\xC3\xBC\xC3\x9F"
                              "e-\xC5\xBC\xC3\xB3\xC5\x82w-\xE6\x97\xA5\xE6\x9C\xAC.txt";
    const std::string western = "Gr\xC3\xBC\xC3\x9F"
                                "e.txt"; // Grüße: in windows-1252
    TempDir local;
    const std::string one = local.path + "/one", two = local.path + "/two",
                      back = local.path + "/back";
    writeFile(one, "first upload");
    writeFile(two, "second upload");
    {
        SCOPED_TRACE("proftpd, UTF8 in FEAT");
        TempDir served;
        ProftpdServer server(served.path, certPem(), keyPem());
        ASSERT_TRUE(server.ready);
        ClsFtp2 f;
        connect(f, server.port, false);
        ASSERT_STREQ(f.engine().m_dirListingCharset.getString(), "utf-8");
        ASSERT_TRUE(f.PutFile(X(one), X(zName), nullptr)) << logText(f);
        ASSERT_TRUE(f.PutFile(X(two), X(lName), nullptr)) << logText(f);
        ASSERT_TRUE(f.PutFile(X(one), X(mixed), nullptr)) << logText(f);
        EXPECT_EQ(readFile(served.path + "/" + zName), "first upload");
        EXPECT_EQ(readFile(served.path + "/" + lName), "second upload");
        EXPECT_EQ(readFile(served.path + "/" + mixed), "first upload");
        ASSERT_TRUE(f.GetFile(X(lName), X(back), nullptr)) << logText(f);
        EXPECT_EQ(readFile(back), "second upload");
        ASSERT_TRUE(f.GetFile(X(zName), X(back), nullptr)) << logText(f);
        EXPECT_EQ(readFile(back), "first upload");
        ASSERT_TRUE(f.RenameRemoteFile(X(lName), X(nName), nullptr)) << logText(f);
        ASSERT_TRUE(f.DeleteRemoteFile(X(zName), nullptr)) << logText(f);
        EXPECT_FALSE(exists(served.path + "/" + zName) || exists(served.path + "/" + lName));
        EXPECT_EQ(readFile(served.path + "/" + nName), "second upload");
        f.Disconnect(nullptr);
    }
    {
        SCOPED_TRACE("vsftpd, no UTF8 in FEAT");
        TempDir served;
        VsftpdServer server(served.path, certPem(), keyPem());
        if (!server.why.empty()) GTEST_SKIP() << server.why;
        ASSERT_TRUE(server.ready);
        ::unlink(back.c_str());
        // The name the characters-dropped form of every name above leads to.
        writeFile(served.path + "/pub/Bericht-.txt", "someone else's file");
        ClsFtp2 f;
        ASSERT_TRUE(connectAnonymously(f, server.port)) << logText(f);
        ASSERT_STREQ(f.engine().m_dirListingCharset.getString(), "ansi");
        ASSERT_TRUE(f.ChangeRemoteDir(X("pub"), nullptr));

        EXPECT_FALSE(f.PutFile(X(one), X(zName), nullptr));
        EXPECT_NE(logText(f).find("The name has a character the ANSI code page lacks."),
                  std::string::npos)
            << logText(f);
        EXPECT_NE(logText(f).find(zName), std::string::npos);
        EXPECT_FALSE(f.PutFile(X(two), X(lName), nullptr));
        EXPECT_FALSE(f.PutFile(X(one), X(mixed), nullptr));
        EXPECT_FALSE(f.GetFile(X(zName), X(back), nullptr));
        EXPECT_FALSE(exists(back));
        EXPECT_FALSE(f.DeleteRemoteFile(X(zName), nullptr));
        EXPECT_FALSE(f.RenameRemoteFile(X(lName), X("renamed.txt"), nullptr));
        EXPECT_FALSE(f.RenameRemoteFile(X("Bericht-.txt"), X(lName), nullptr));
        EXPECT_FALSE(f.CreateRemoteDir(X(zName), nullptr));
        EXPECT_FALSE(f.ChangeRemoteDir(X(zName), nullptr));
        EXPECT_FALSE(f.RemoveRemoteDir(X(zName), nullptr));
        f.put_ListPattern(X("Bericht-\xC5\xBC*"));
        EXPECT_LT(f.NumFilesAndDirs(nullptr), 0);
        f.put_ListPattern(X("*"));
        // Nothing reached the server; the session goes on.
        XString session;
        f.get_SessionLog(session);
        EXPECT_EQ(std::string(session.getUtf8()).find("Bericht"), std::string::npos)
            << session.getUtf8();
        EXPECT_TRUE(f.IsConnected());
        EXPECT_EQ(readFile(served.path + "/pub/Bericht-.txt"), "someone else's file");

        // A name the code page holds goes in it: vsftpd keeps the bytes.
        ASSERT_TRUE(f.PutFile(X(one), X(western), nullptr)) << logText(f);
        EXPECT_EQ(readFile(served.path + "/pub/Gr\xFC\xDF"
                                         "e.txt"),
                  "first upload");
        ASSERT_TRUE(f.GetFile(X(western), X(back), nullptr)) << logText(f);
        EXPECT_EQ(readFile(back), "first upload");
        f.Disconnect(nullptr);
    }
}

// Every file of a folder, as its name's bytes (file name here) and content.
std::map<std::string, std::string> filesIn(const std::string& dir) {
    std::map<std::string, std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        struct stat st;
        if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[n] = readFile(dir + "/" + n);
    }
    ::closedir(d);
    return out;
}

using Files = std::map<std::string, std::string>;

// The files of a served folder's sub folder: each name again, its content
// after "sub ".
Files subFiles(const Files& files) {
    Files out;
    for (const auto& [name, content] : files)
        out[name] = "sub " + content;
    return out;
}

// Serves files in dir and in its sub folder.
void serveWithSub(const std::string& dir, const std::string& sub, const Files& files) {
    ASSERT_EQ(::mkdir((dir + "/" + sub).c_str(), 0755), 0);
    for (const auto& [name, content] : subFiles(files)) {
        writeFile(dir + "/" + name, files.at(name));
        writeFile(dir + "/" + sub + "/" + name, content);
    }
}

// DownloadTree of the current remote folder: every file, in the folder and
// in its sub folder, under its own name with its own content.
void expectMirrored(ClsFtp2& f, const std::string& down, const std::string& sub,
                    const Files& files) {
    ASSERT_TRUE(f.DownloadTree(X(down), nullptr)) << logText(f);
    EXPECT_EQ(filesIn(down), files);
    EXPECT_EQ(filesIn(down + "/" + sub), subFiles(files));
}

// After deleting by pattern in dir: the files but those gone, the sub
// folder untouched.
void expectLeft(const std::string& dir, const std::string& sub, const Files& files,
                std::initializer_list<const char*> gone) {
    Files rest = files;
    for (const char* name : gone)
        rest.erase(name);
    EXPECT_EQ(filesIn(dir), rest);
    EXPECT_EQ(filesIn(dir + "/" + sub), subFiles(files));
}

// A name from a listing is the bytes the server sent. vsftpd (no UTF8 in
// FEAT) keeps names as bytes; under windows-1252 the bytes 0x81 and 0x8D
// have no character, and UTF-8 names hold them (a capital L with stroke is
// C5 81, a c with caron C4 8D). A folder of such names (and a sub-folder of the same) comes down
// whole, each file under its own bytes with its own content, under that
// code page and under UTF-8; deleting by pattern deletes exactly the files
// listed, and deleting the tree deletes every file and folder of it.
TEST_F(ClsFtp2Files, ListedNamesAreTheServersBytes) {
    const Files files = {
        {"c.txt", "OTHER"},
        {"c\x81.txt", "eighty-one"},
        {"c\x8d.txt", "eighty-d"},
        {"\xc5\x81\xc3\xb3"
         "d\xc5\xba.txt",
         "Lodz"},
        {"\xc4\x8d"
         "e\xc5\xa1tina.txt",
         "cestina"},
    };
    for (int32_t codePage : {1252, 65001}) {
        SCOPED_TRACE(codePage);
        testhelp::ScopedCodePages pages(codePage);
        TempDir served, local;
        VsftpdServer server(served.path, certPem(), keyPem());
        if (!server.why.empty()) GTEST_SKIP() << server.why;
        ASSERT_TRUE(server.ready);
        const std::string pub = served.path + "/pub";
        ASSERT_NO_FATAL_FAILURE(serveWithSub(pub, "sub", files));
        // The anonymous user deletes there.
        ASSERT_EQ(std::system(("chown -R ftp '" + pub + "'").c_str()), 0);
        ClsFtp2 f;
        ASSERT_TRUE(connectAnonymously(f, server.port)) << logText(f);
        ASSERT_STREQ(f.engine().m_dirListingCharset.getString(), "ansi");
        ASSERT_TRUE(f.ChangeRemoteDir(X("pub"), nullptr));

        ASSERT_NO_FATAL_FAILURE(expectMirrored(f, local.path + "/down", "sub", files));

        EXPECT_EQ(f.DeleteMatching(X("c*.txt"), nullptr), 3) << logText(f);
        expectLeft(pub, "sub", files, {"c.txt", "c\x81.txt", "c\x8d.txt"});

        ASSERT_TRUE(f.DeleteTree(nullptr)) << logText(f);
        EXPECT_TRUE(filesIn(pub).empty());
        EXPECT_FALSE(exists(pub + "/sub"));
        EXPECT_TRUE(f.IsConnected());
        f.Disconnect(nullptr);
    }
}

// A listed name is everything after the blank that follows the time or
// year, up to CR LF: blanks at either end or doubled inside, and a
// backslash, are the name's own. vsftpd lists by LIST only, proftpd by LIST
// (MLSD turned off here) and by MLSD. A folder of such names, and a folder
// so named, come down file by file with each file's own content; deleting
// by pattern deletes exactly the matching files.
TEST_F(ClsFtp2Files, ListedNamesKeepTheirBlanks) {
    const Files files = {
        {" lead.txt", "leading blank"},   {"lead.txt", "plain lead"},
        {"trail.txt ", "trailing blank"}, {"trail.txt", "plain trail"},
        {"two  blanks.txt", "doubled"},   {"back\\slash.txt", "backslash"},
    };
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Served s;
        TempDir local;
        ClsFtp2 f;
        ASSERT_NO_FATAL_FAILURE(serve(
            s, kind, [&](const std::string& dir) { serveWithSub(dir, " sub ", files); }, f, false));
        if (!s.skip.empty()) GTEST_SKIP() << s.skip;
        const std::string& dir = s.dir;

        ASSERT_NO_FATAL_FAILURE(expectMirrored(f, local.path + "/down", " sub ", files));
        XString session;
        f.get_SessionLog(session);
        EXPECT_NE(std::string(session.getUtf8()).find(kind == ProftpdMlsd ? "MLSD" : "LIST"),
                  std::string::npos);

        EXPECT_EQ(f.DeleteMatching(X("*lead*"), nullptr), 2) << logText(f);
        EXPECT_EQ(f.DeleteMatching(X("*  *"), nullptr), 1) << logText(f);
        expectLeft(dir, " sub ", files, {" lead.txt", "lead.txt", "two  blanks.txt"});
        f.Disconnect(nullptr);
    }
}

// Files made by python3's os calls, names as bytes (CR and LF among them):
// a content "->target" makes a symbolic link to target instead.
void makeWithPython(const std::string& dir, const Files& files) {
    auto hex = [](const std::string& s) {
        return testhelp::hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    std::string cmd = "python3 -c 'import os, sys; d = os.fsencode(sys.argv[1]); a = sys.argv[2:]\n"
                      "for n, c in zip(a[0::2], a[1::2]):\n"
                      "    n, c = os.path.join(d, bytes.fromhex(n)), bytes.fromhex(c)\n"
                      "    os.symlink(c[2:], n) if c[:2] == b\"->\" else open(n, \"wb\").write(c)\n"
                      "' '" +
                      dir + "'";
    for (const auto& [name, content] : files)
        cmd += " " + hex(name) + " " + hex(content);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

bool linkExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A listed name is everything between its line's start and its line end:
// a name ending in CR is not its namesake without the CR; a name holding
// LF reads as two lines, so its namesake up to the LF is listed twice and
// left out as well (which of the two is which is not known); a link's name
// runs to its " -> " (a link line with two arrows is not guessed at). Real
// files of such names beside their namesakes, on vsftpd, proftpd by LIST
// and proftpd by MLSD: the tree comes down without them (false: names were
// left out), every other file with its own content; deleting by pattern
// deletes no namesake. (MLSD is read over AUTH TLS.)
TEST_F(ClsFtp2Files, NamesHoldingCrOrLfAndArrowsReachNoNamesake) {
    const Files plain = {{"cr", "plain cr"}, {"l", "plain l"}, {"x", "plain x"}, {"q", "plain q"}};
    Files served = plain;
    served.insert({{"cr\r", "CR"}, {"l\nf", "LF"}, {"x->y", "->t"}, {"q -> r", "->t"}});
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Served s;
        TempDir local;
        ClsFtp2 f;
        ASSERT_NO_FATAL_FAILURE(serve(
            s, kind, [&](const std::string& dir) { makeWithPython(dir, served); }, f,
            kind == ProftpdMlsd));
        if (!s.skip.empty()) GTEST_SKIP() << s.skip;
        const std::string& dir = s.dir;

        // "l\nf" is one name where lines end with CR LF, and other names
        // where a listing ends them with LF (the folder's listings then
        // disagree, and nothing in it is acted on): whatever comes down is
        // a plain file as itself, and the walk answers false.
        EXPECT_FALSE(f.DownloadTree(X(local.path + "/down"), nullptr));
        EXPECT_NE(logText(f).find("The walk left listed entries out."), std::string::npos);
        for (const auto& [name, content] : filesIn(local.path + "/down"))
            EXPECT_EQ(content, plain.count(name) ? plain.at(name) : "?") << name;
        XString session;
        f.get_SessionLog(session);
        EXPECT_NE(std::string(session.getUtf8()).find(kind == ProftpdMlsd ? "MLSD" : "LIST"),
                  std::string::npos);

        EXPECT_EQ(f.DeleteMatching(X("cr?"), nullptr), -1) << logText(f);
        EXPECT_EQ(f.DeleteMatching(X("l?f"), nullptr), -1) << logText(f);
        EXPECT_EQ(f.DeleteMatching(X("q -> *"), nullptr), -1) << logText(f);
        Files left = plain;
        left.insert({{"cr\r", "CR"}, {"l\nf", "LF"}});
        EXPECT_EQ(filesIn(dir), left);
        EXPECT_TRUE(linkExists(dir + "/q -> r"));
        // Without "l\nf" the listings agree: "cr\r" is left out (a CR in a
        // name), the link "x->y" is deleted as itself.
        ::unlink((dir + "/l\nf").c_str());
        EXPECT_EQ(f.DeleteMatching(X("cr?"), nullptr), -1) << logText(f);
        EXPECT_EQ(f.DeleteMatching(X("x->*"), nullptr), 1) << logText(f);
        EXPECT_EQ(f.DeleteMatching(X("q -> *"), nullptr), -1) << logText(f);
        left.erase("l\nf");
        EXPECT_EQ(filesIn(dir), left);
        EXPECT_FALSE(linkExists(dir + "/x->y"));
        EXPECT_TRUE(linkExists(dir + "/q -> r"));
        f.Disconnect(nullptr);
    }
}

TEST_F(ClsFtp2Files, EntryCountAndDeleteMatchingAgainstProftpd) {
    TempDir root;
    for (const char* n : {"a.tmp", "b.tmp", "c.tmp", "keep.txt", "keep.bin"})
        writeFile(root.path + "/" + n, n);
    ::mkdir((root.path + "/sub.tmp").c_str(), 0755);
    ProftpdServer server(root.path, certPem(), keyPem());
    ASSERT_TRUE(server.ready);
    ClsFtp2 f;
    connect(f, server.port, false);
    f.engine().m_keepSessionLog = true;
    auto fetches = [&] {
        XString s;
        f.get_SessionLog(s);
        // Command lines only; a reply may name the command too.
        return count(s.getUtf8(), "\nMLSD") + count(s.getUtf8(), "\nLIST");
    };

    // proftpd announces MLST (RFC 3659), which brings MLSD: times to the
    // second and with their year, where LIST shows only the day of an old
    // file.
    const utimbuf old{1500000037, 1500000037};
    ASSERT_EQ(::utime((root.path + "/a.tmp").c_str(), &old), 0);
    // The second count takes the cached listing and the verdict NLST gave
    // on it: one MLSD and one NLST for both.
    auto nameLists = [&] {
        XString s;
        f.get_SessionLog(s);
        return count(s.getUtf8(), "\nNLST");
    };
    EXPECT_EQ(f.NumFilesAndDirs(nullptr), 6);
    EXPECT_EQ(f.NumFilesAndDirs(nullptr), 6);
    EXPECT_EQ(fetches(), 1);
    EXPECT_EQ(nameLists(), 1);
    XString session;
    f.get_SessionLog(session);
    EXPECT_EQ(count(session.getUtf8(), "\nMLSD"), 1) << session.getUtf8();
    bool seen = false;
    for (int32_t i = 0; i < 6; ++i) {
        const FileInfo* e = f.engine().getDirEntry(i);
        ASSERT_NE(e, nullptr);
        if (!e->m_path.equals("a.tmp")) continue;
        seen = true;
        FileTime64 utc;
        ASSERT_TRUE(e->m_lastWrite.localToUtc(utc));
        EXPECT_EQ((utc.get64() - 116444736000000000ull) / 10000000ull, 1500000037ull);
    }
    EXPECT_TRUE(seen);
    f.put_ListPattern(X("*.bin"));
    EXPECT_EQ(f.NumFilesAndDirs(nullptr), 1);
    EXPECT_EQ(fetches(), 2);
    f.put_ListPattern(X("*"));
    f.ClearDirCache();
    EXPECT_EQ(f.NumFilesAndDirs(nullptr), 6);
    EXPECT_EQ(fetches(), 3);
    EXPECT_EQ(nameLists(), 3);

    EXPECT_EQ(f.DeleteMatching(X("*.none"), nullptr), 0);
    // The folder sub.tmp matches but is not a file.
    EXPECT_EQ(f.DeleteMatching(X("*.tmp"), nullptr), 3);
    for (const char* n : {"a.tmp", "b.tmp", "c.tmp"})
        EXPECT_FALSE(exists(root.path + "/" + n)) << n;
    EXPECT_TRUE(exists(root.path + "/sub.tmp") && exists(root.path + "/keep.txt"));
    // The pattern listing did not stand in for the full one.
    EXPECT_EQ(f.NumFilesAndDirs(nullptr), 3);
    // The same listing over an active data connection.
    f.engine().m_passive = false;
    f.ClearDirCache();
    EXPECT_EQ(f.NumFilesAndDirs(nullptr), 3) << logText(f);
    EXPECT_NE(logText(f).find("Active transfer mode"), std::string::npos);
    f.Disconnect(nullptr);
}

TEST_F(ClsFtp2Files, DeleteMatchingStopsAtTheFirstRefusal) {
    const std::string files = "-rw-r--r-- 1 u g 4 Jan 01 2020 a.tmp\\r\\n"
                              "-rw-r--r-- 1 u g 4 Jan 01 2020 b.tmp\\r\\n"
                              "-rw-r--r-- 1 u g 4 Jan 01 2020 c.tmp\\r\\n";
    for (bool noData : {false, true}) {
        SCOPED_TRACE(noData ? "no data connection" : "refused DELE");
        ListingFtpServer server("{\"feat\": [], \"refuse\": [\"b.tmp\"], \"pasv_closed\": " +
                                std::string(noData ? "true" : "false") +
                                ", \"dirs\": {\"/\": {\"list\": \"" + files + "\"}}}");
        ASSERT_TRUE(server.ready);
        ClsFtp2 f;
        connect(f, server.port, false);
        if (noData) {
            // A listing of the same folder is cached: it must not be used.
            ExtPtrArray lines;
            lines.setOwnsItems(true);
            StringBuffer text("-rw-r--r-- 1 u g 4 Jan 01 2020 a.tmp\n");
            text.split('\n', false, false, lines);
            f.engine().parseDirListing(lines, f.log());
            f.engine().m_listingValid = true;
            ASSERT_EQ(f.engine().getNumDirEntries(), 1);
        }
        EXPECT_EQ(f.DeleteMatching(X("*.tmp"), nullptr), -1);
        std::vector<std::string> deletes;
        for (const std::string& c : server.commands())
            if (c.rfind("DELE", 0) == 0) deletes.push_back(c);
        if (noData)
            EXPECT_TRUE(deletes.empty());
        else
            EXPECT_EQ(deletes, (std::vector<std::string>{"DELE a.tmp", "DELE b.tmp"}));
        if (!noData) {
            EXPECT_NE(logText(f).find("Not all files transferred"), std::string::npos);
        }
        f.Disconnect(nullptr);
    }
}

// Unix lines of other shapes than the month-name one: ISO dates as ls
// --time-style=long-iso and full-iso print them, and a device line. Each
// entry comes down under its own name ("my file", never "file"; "null",
// never "10:20 null"): an ISO line reads two ways (the name may begin with
// the time), and NLST tells which; without NLST the time is read as one, as
// these styles print it on every line. A line of no known shape is left out, which the walk answers
// with false, and every other file still comes down where NLST confirms them; without NLST nothing
// there does (such a line may hide what the others show).
TEST_F(ClsFtp2Files, UnixLinesOfOtherShapesComeDownAsThemselves) {
    const std::string shapes = "total 3\\r\\n"
                               "-rw-r--r-- 1 u g 5 2024-01-31 12:00 my file\\r\\n"
                               "-rw-r--r-- 1 u g 5 2024-01-31 12:00:59.123456789 +0100 one\\r\\n"
                               "crw-rw-rw- 1 root root 1,   3 Jan  5 10:20 null\\r\\n";
    const std::string usual = "-rw-r--r-- 1 u g 5 Jan 31 12:00 my file\\r\\n"
                              "-rw-r--r-- 1 u g 5 Jan 31  2024 one\\r\\n"
                              "crw-rw-rw- 1 root root 1,   3 Jan  5 10:20 null\\r\\n";
    const std::string odd = "-rw-r--r-- 1 u g 5 Jan  5 1O:20 no time\\r\\n"
                            "lrwxrwxrwx 1 u g 1 Jan  5  2009 two -> arrows -> t\\r\\n";
    const std::string names = "my file\\r\\none\\r\\nnull\\r\\n";
    ListingFtpServer server("{\"feat\": [], \"dirs\": {\"/\": {\"list\": \"" + shapes +
                            "\", \"nlst\": \"" + names + "\"}, \"/iso\": {\"list\": \"" + shapes +
                            "\"}, \"/odd\": {\"list\": \"" + usual + odd + "\", \"nlst\": \"" +
                            names + "no time\\r\\ntwo\\r\\n\"}, \"/oddbare\": {\"list\": \"" +
                            usual + odd + "\"}}}");
    ASSERT_TRUE(server.ready);
    ClsFtp2 f;
    connect(f, server.port, false);
    const Files want = {
        {"my file", "data of my file"}, {"one", "data of one"}, {"null", "data of null"}};
    TempDir local;
    ASSERT_TRUE(f.DownloadTree(X(local.path + "/root"), nullptr)) << logText(f);
    EXPECT_EQ(filesIn(local.path + "/root"), want);

    ASSERT_TRUE(f.ChangeRemoteDir(X("iso"), nullptr));
    EXPECT_TRUE(f.DownloadTree(X(local.path + "/iso"), nullptr)) << logText(f);
    EXPECT_EQ(filesIn(local.path + "/iso"), want);

    ASSERT_TRUE(f.ChangeRemoteDir(X("/odd"), nullptr));
    EXPECT_FALSE(f.DownloadTree(X(local.path + "/odd"), nullptr));
    EXPECT_EQ(filesIn(local.path + "/odd"), want);
    const std::string log = logText(f);
    EXPECT_NE(log.find("unreadLines: 2"), std::string::npos) << log;
    EXPECT_NE(log.find("The walk left listed entries out."), std::string::npos) << log;

    ASSERT_TRUE(f.ChangeRemoteDir(X("/oddbare"), nullptr));
    EXPECT_FALSE(f.DownloadTree(X(local.path + "/oddbare"), nullptr));
    EXPECT_EQ(filesIn(local.path + "/oddbare"), Files());
    EXPECT_EQ(f.NumFilesAndDirs(nullptr), -1);
    EXPECT_EQ(f.DeleteMatching(X("*"), nullptr), -1);
    for (const std::string& c : server.commands())
        EXPECT_TRUE(c.rfind("DELE", 0) != 0) << c;
    f.Disconnect(nullptr);
}

// DeleteMatching deletes only names its pattern matches, whatever the
// server lists: the scripted server lists its whole folder for any
// pattern. Names match in any case where the server calls itself Windows.
TEST_F(ClsFtp2Files, DeleteMatchingMatchesEveryListedName) {
    const std::string files = "-rw-r--r-- 1 u g 4 Jan 01 2020 a.tmp\\r\\n"
                              "-rw-r--r-- 1 u g 4 Jan 01 2020 B.TMP\\r\\n"
                              "-rw-r--r-- 1 u g 4 Jan 01 2020 keep.txt\\r\\n"
                              "-rw-r--r-- 1 u g 4 Jan 01 2020 sub\\r\\n"
                              "-rw-r--r-- 1 u g 4 Jan 01 2020 x.tmp.bak\\r\\n";
    const struct Row {
        const char* syst;
        const char* pattern;
        std::vector<std::string> deleted;
    } rows[] = {
        {"215 UNIX Type: L8", "*.tmp", {"DELE a.tmp"}},
        {"215 UNIX Type: L8", "*.TMP", {"DELE B.TMP"}},
        {"215 UNIX Type: L8", "[ab].*", {"DELE a.tmp"}},
        {"215 UNIX Type: L8", "sub", {"DELE sub"}},
        {"215 UNIX Type: L8", "none", {}},
        {"215 UNIX Type: L8 Version: BSD-44", "*.tmp", {"DELE a.tmp"}},
        {"215 Windows_NT", "*.tmp", {"DELE a.tmp", "DELE B.TMP"}},
        {"215 UNIX Type: L8",
         "*",
         {"DELE a.tmp", "DELE B.TMP", "DELE keep.txt", "DELE sub", "DELE x.tmp.bak"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.syst) + " " + r.pattern);
        ListingFtpServer server(std::string("{\"feat\": [], \"syst\": \"") + r.syst +
                                "\", \"dirs\": {\"/\": {\"list\": \"" + files + "\"}}}");
        ASSERT_TRUE(server.ready);
        ClsFtp2 f;
        connect(f, server.port, false);
        EXPECT_EQ(f.DeleteMatching(X(r.pattern), nullptr), static_cast<int32_t>(r.deleted.size()))
            << logText(f);
        std::vector<std::string> deletes;
        for (const std::string& c : server.commands())
            if (c.rfind("DELE", 0) == 0) deletes.push_back(c);
        EXPECT_EQ(deletes, r.deleted);
        f.Disconnect(nullptr);
    }
}

// A remote name or pattern goes to the server as the caller gave it: " g"
// and "t " are other files than "g" and "t", and a name ending in CR is
// refused (the name without its CR is another file's), on vsftpd, proftpd
// by LIST and proftpd by MLSD.
TEST_F(ClsFtp2Files, RemoteNamesAndPatternsGoAsGiven) {
    const Files files = {{"lb", "plain lb"}, {" lb", "lead lb"}, {"g", "plain g"},
                         {" g", "lead g"},   {"t", "plain t"},   {"t ", "trail t"},
                         {"cr", "plain cr"}, {"r", "plain r"},   {" r", "lead r"}};
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Served s;
        TempDir local;
        ClsFtp2 f;
        ASSERT_NO_FATAL_FAILURE(serve(
            s, kind, [&](const std::string& dir) { makeWithPython(dir, files); }, f, false));
        if (!s.skip.empty()) GTEST_SKIP() << s.skip;
        const std::string& dir = s.dir;

        ASSERT_TRUE(f.GetFile(X(" g"), X(local.path + "/g"), nullptr)) << logText(f);
        EXPECT_EQ(readFile(local.path + "/g"), "lead g");
        ASSERT_TRUE(f.GetFile(X("t "), X(local.path + "/t"), nullptr)) << logText(f);
        EXPECT_EQ(readFile(local.path + "/t"), "trail t");
        XString text;
        ASSERT_TRUE(f.GetRemoteFileTextData(X(" g"), text, "utf-8", nullptr));
        EXPECT_STREQ(text.getUtf8(), "lead g");

        EXPECT_EQ(f.DeleteMatching(X(" lb"), nullptr), 1) << logText(f);
        EXPECT_TRUE(f.DeleteRemoteFile(X("t "), nullptr)) << logText(f);
        EXPECT_FALSE(f.DeleteRemoteFile(X("cr\r"), nullptr));
        EXPECT_FALSE(f.DeleteRemoteFile(X("cr\r\n"), nullptr));
        EXPECT_TRUE(f.RenameRemoteFile(X(" r"), X("r2"), nullptr)) << logText(f);
        Files left = files;
        left.erase(" lb");
        left.erase("t ");
        left.erase(" r");
        left["r2"] = "lead r";
        EXPECT_EQ(filesIn(dir), left);
        XString session;
        f.get_SessionLog(session);
        EXPECT_EQ(std::string(session.getUtf8()).find("DELE cr"), std::string::npos);

        // Every call that takes a remote name, for a name with a blank at
        // either end beside its namesake "n", and for one ending in CR.
        writeFile(local.path + "/one", "one ");
        writeFile(local.path + "/two", "two");
        makeWithPython(dir, {{"n", "namesake"}});
        for (const std::string name : {" n", "n "}) {
            SCOPED_TRACE("'" + name + "'");
            ASSERT_TRUE(f.PutFile(X(local.path + "/one"), X(name), nullptr)) << logText(f);
            ASSERT_TRUE(f.AppendFile(X(local.path + "/two"), X(name), nullptr)) << logText(f);
            ASSERT_TRUE(f.GetFile(X(name), X(local.path + "/back"), nullptr)) << logText(f);
            EXPECT_EQ(readFile(local.path + "/back"), "one two");
            ASSERT_TRUE(f.PutFileFromTextData(X(name + "t"), X("text "), "utf-8", nullptr));
            ASSERT_TRUE(f.AppendFileFromTextData(X(name + "t"), X("more"), "utf-8", nullptr));
            EXPECT_EQ(readFile(dir + "/" + name + "t"), "text more");
            ASSERT_TRUE(f.CreateRemoteDir(X(name + "d"), nullptr)) << logText(f);
            ASSERT_TRUE(f.ChangeRemoteDir(X(name + "d"), nullptr)) << logText(f);
            XString cwd;
            ASSERT_TRUE(f.GetCurrentRemoteDir(cwd, nullptr));
            EXPECT_EQ(std::string(cwd.getUtf8()).substr(std::string(cwd.getUtf8()).rfind('/') + 1),
                      name + "d");
            ASSERT_TRUE(f.ChangeRemoteDir(X(".."), nullptr));
            EXPECT_TRUE(f.RemoveRemoteDir(X(name + "d"), nullptr)) << logText(f);
            EXPECT_FALSE(exists(dir + "/" + name + "d"));
            EXPECT_TRUE(f.DeleteRemoteFile(X(name + "t"), nullptr)) << logText(f);
            EXPECT_TRUE(f.DeleteRemoteFile(X(name), nullptr)) << logText(f);
            EXPECT_FALSE(exists(dir + "/" + name));
            EXPECT_EQ(readFile(dir + "/n"), "namesake");
        }
        // "d" stands where "d\r\n" cut short would lead.
        ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0777), 0);
        const std::string cr = "n\r";
        EXPECT_FALSE(f.PutFile(X(local.path + "/one"), X(cr), nullptr));
        EXPECT_FALSE(f.AppendFile(X(local.path + "/two"), X(cr), nullptr));
        EXPECT_FALSE(f.PutFileFromTextData(X(cr), X("x"), "utf-8", nullptr));
        EXPECT_FALSE(f.AppendFileFromTextData(X(cr), X("x"), "utf-8", nullptr));
        EXPECT_FALSE(f.GetFile(X(cr), X(local.path + "/cr"), nullptr));
        EXPECT_FALSE(f.GetRemoteFileTextData(X(cr), text, "utf-8", nullptr));
        EXPECT_FALSE(f.CreateRemoteDir(X("d\r\n"), nullptr));
        EXPECT_FALSE(f.ChangeRemoteDir(X("d\r\n"), nullptr));
        EXPECT_FALSE(f.RemoveRemoteDir(X("d\r\n"), nullptr));
        EXPECT_FALSE(f.RenameRemoteFile(X(cr), X("m"), nullptr));
        EXPECT_FALSE(f.DeleteRemoteFile(X(cr), nullptr));
        EXPECT_EQ(readFile(dir + "/n"), "namesake");
        EXPECT_TRUE(exists(dir + "/d"));
        f.Disconnect(nullptr);
    }
}

// A listing that names one name twice does not tell which entry is which
// file: a name holding CR LF (or LF) may carry a line of its own after
// it. Such entries are left out like unreadable lines: the walk brings
// every other file and answers false, and deleting by pattern deletes none
// of them (on vsftpd, proftpd by LIST and by MLSD, and a server whose lines
// end in a bare LF).
TEST_F(ClsFtp2Files, ANameListedTwiceIsLeftOut) {
    const Files real = {{"a", "real a"}, {"victim", "real victim"}, {"other", "other"}};
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        Files served = real;
        served[kind == ProftpdMlsd ? "a\r\nmodify=20200101000000;perm=adfr;size=5;type=file; victim"
                                   : "a\r\n-rw-r--r-- 1 u g 5 Jan 01 2020 victim"] = "planted";
        Served s;
        TempDir local;
        ClsFtp2 f;
        ASSERT_NO_FATAL_FAILURE(serve(
            s, kind, [&](const std::string& dir) { makeWithPython(dir, served); }, f,
            kind == ProftpdMlsd));
        if (!s.skip.empty()) GTEST_SKIP() << s.skip;

        // NLST names "a\r\n..." as other names than LIST does: nothing in
        // the folder is acted on.
        EXPECT_FALSE(f.DownloadTree(X(local.path + "/down"), nullptr));
        EXPECT_EQ(filesIn(local.path + "/down"), Files());
        EXPECT_NE(logText(f).find("The folder's listings disagree on names"), std::string::npos)
            << logText(f);
        EXPECT_EQ(f.DeleteMatching(X("*"), nullptr), -1) << logText(f);
        EXPECT_EQ(filesIn(s.dir), served);
        f.Disconnect(nullptr);
    }
    {
        SCOPED_TRACE("bare LF lines");
        const std::string list = "-rw-r--r-- 1 u g 5 Jan 01 2020 a\\n"
                                 "-rw-r--r-- 1 u g 5 Jan 01 2020 a\\n"
                                 "-rw-r--r-- 1 u g 5 Jan 01 2020 victim\\n"
                                 "-rw-r--r-- 1 u g 5 Jan 01 2020 victim\\n"
                                 "-rw-r--r-- 1 u g 5 Jan 01 2020 other\\n";
        ListingFtpServer server("{\"feat\": [], \"dirs\": {\"/\": {\"list\": \"" + list + "\"}}}");
        ASSERT_TRUE(server.ready);
        ClsFtp2 f;
        connect(f, server.port, false);
        TempDir local;
        EXPECT_FALSE(f.DownloadTree(X(local.path + "/down"), nullptr));
        EXPECT_EQ(filesIn(local.path + "/down"), (Files{{"other", "data of other"}}));
        EXPECT_EQ(f.DeleteMatching(X("*"), nullptr), -1);
        std::vector<std::string> deletes;
        for (const std::string& c : server.commands())
            if (c.rfind("DELE", 0) == 0) deletes.push_back(c);
        EXPECT_EQ(deletes, (std::vector<std::string>{"DELE other"}));
        f.Disconnect(nullptr);
    }
}

// The servers of the planted-line table. Vsftpd, proftpd by LIST and by
// MLSD, and pyftpdlib by MLSD and by LIST, at their defaults; and a
// scripted server whose LIST is GNU ls -l and NLST ls -1: LsBsd says it is
// BSD (a pattern's LIST is the whole folder, filtered here); LsFlip changes
// the planted name into its two halves ("a", the line break, ".htaccess")
// just before NLST reads the folder and back after the next LIST, so that
// the listing shows no planted line and NLST does; LsDotNlst's NLST names
// the dotfiles its LIST hides; LsMade makes a file just before NLST reads
// the folder. Without NLST, lines ending with CR LF (LsNoNlst) or LF
// (LsLfNoNlst), the planted name's line sorted first, last (ls -r) or
// alone in the folder: a name's line break of the listing's own kind
// after a name is a line of its own that no client can tell (those rows
// are left out); one that starts a name leaves a line with no name.
// VsNlstDenied and PNlstDenied refuse NLST (vsftpd's cmds_denied answers
// 550, proftpd's <Limit NLST> 450): they list as servers without it.
enum class PlantServer {
    Vs,
    PList,
    PMlsd,
    Py,
    PyList,
    Ls,
    LsBsd,
    LsFlip,
    LsDotNlst,
    LsMade,
    LsNoNlst,
    LsLfNoNlst,
    LsNoNlstLast,
    LsLfNoNlstLast,
    LsNoNlstAlone,
    LsLfNoNlstAlone,
    VsNlstDenied,
    PNlstDenied,
};

class PlantedLines : public ClsFtp2Files, public testing::WithParamInterface<PlantServer> {};

// A name holding CR LF, LF or CR and then a listing line of its own
// (naming a hidden file, a listed file, a folder or "..") beside those
// entries, and a folder planting nothing (links, a dangling one, and a
// dotfile beside the files), on every server above: no call fetches,
// deletes or counts what the folder's entries do not name once, every walk
// that left a file out answers false, and the folder planting nothing is
// walked, counted and deleted from as a whole.
TEST_P(PlantedLines, ActOnNothing) {
    using S = PlantServer;
    const S server = GetParam();
    const char* seps[] = {"\r\n", "\n", "\r"};
    const std::string date = "    1 1000     1000            6 Jan 01  2020 ";
    // The name's first part, and the line after it. A link line whose
    // first part names no file is missing from NLST as a link may be. An
    // empty first part leaves the line before the planted one without a
    // name.
    const std::vector<std::pair<std::string, std::string>> planted = {
        {"x", "-rw-r--r--" + date + ".htaccess"},
        {"x", "-rw-r--r--" + date + "listed.txt"},
        {"x", "drwxr-xr-x" + date + "sub"},
        {"x", "drwxr-xr-x" + date + ".."},
        {"a", "lrwxrwxrwx" + date + ".htaccess -> a"},
        {"a", "-rw-r--r--" + date + ".htaccess"},
        {"", "-rw-r--r--" + date + ".htaccess"},
        {"", ""}};
    const bool denied = server == S::VsNlstDenied || server == S::PNlstDenied;
    const bool vs = server == S::Vs || server == S::VsNlstDenied;
    const bool noNlst = server >= S::LsNoNlst;
    const bool crlfNoNlst =
        server == S::LsNoNlst || server == S::LsNoNlstLast || server == S::LsNoNlstAlone || denied;
    const bool alone = server == S::LsNoNlstAlone || server == S::LsLfNoNlstAlone;
    const bool last = server == S::LsNoNlstLast || server == S::LsLfNoNlstLast;
    const bool scripted = server >= S::Ls && !denied;
    const std::string made = "new file";
    auto hexOf = [](const std::string& v) {
        return testhelp::hex(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    };
    // A failed download's retry pause runs at once.
    struct NoPause {
        NoPause() {
            Ftp2::setSleep([](uint32_t) {});
        }
        ~NoPause() { Ftp2::setSleep(nullptr); }
    } noPause;

    // Each row in a folder of its own ("r0", "r1" ...), all served at once.
    struct Row {
        std::string trace, plantedName, startName, folder;
        bool none = false;
        Files real{};
    };
    std::vector<Row> rows;
    for (const char* sep : seps) {
        for (const auto& [first, line] : planted) {
            // The last row plants nothing: links and a dotfile beside the
            // files, a folder every call acts on as usual.
            const bool none = line.empty();
            if (none && (sep != seps[0] || alone)) continue;
            if (server == S::LsFlip && (first != "a" || none || line[0] != '-')) continue;
            // The line break of the listing's own kind after a name.
            const char* ownEnd = crlfNoNlst ? seps[0] : seps[1];
            if (noNlst && !none && !first.empty() && sep == ownEnd) continue;
            // Placed first, last or alone: the line without a name.
            if ((last || alone) && !none && !first.empty()) continue;
            Row r;
            r.trace = testhelp::hex(reinterpret_cast<const uint8_t*>(sep), std::strlen(sep)) + " " +
                      first + " " + line;
            r.none = none;
            r.folder = "r" + std::to_string(rows.size());
            r.plantedName = first + sep + line;
            // The flipping server starts from the two halves.
            r.startName = server == S::LsFlip ? first + sep + ".htaccess" : r.plantedName;
            r.real = {{".htaccess", "secret"}};
            if (!alone) {
                r.real["x"] = "plain x";
                r.real["listed.txt"] = "listed";
            }
            if (!none) r.real[r.startName] = "planted";
            rows.push_back(std::move(r));
        }
    }
    // Every row's folder with its files, links and sub folder.
    auto fill = [&](const std::string& top) {
        Files all;
        std::string dirs = "mkdir -p";
        for (const Row& r : rows) {
            dirs += " '" + top + "/" + r.folder + (alone ? "" : "/sub") + "'";
            for (const auto& [name, content] : r.real)
                all[r.folder + "/" + name] = content;
            if (r.none) {
                all[r.folder + "/lnk"] = "->x";
                all[r.folder + "/dangling"] = "->nowhere";
                // Names that end in another's after a blank: a link to
                // nothing some listings leave out, a file a pattern does.
                all[r.folder + "/old x"] = "->nowhere";
                all[r.folder + "/Copy of listed.txt"] = "copy";
            }
            if (!alone) all[r.folder + "/sub/in.txt"] = "in";
        }
        ASSERT_EQ(std::system(dirs.c_str()), 0);
        makeWithPython(top, all);
    };

    TempDir top;
    std::string servedDir = top.path, remoteTop;
    std::unique_ptr<ListingFtpServer> ls;
    std::unique_ptr<PyFtpServer> py;
    std::unique_ptr<ProftpdServer> proftpd;
    std::unique_ptr<VsftpdServer> vsftpd;
    // The scripted server's settings; a flip names one row's names, so
    // each of those rows has a server of its own.
    auto startScripted = [&](const std::string& flip) {
        std::string opts = flip;
        if (server == S::LsBsd) opts += "\"syst\": \"215 UNIX Type: L8 Version: BSD-44\", ";
        if (server == S::LsDotNlst) opts += "\"nlst_flags\": [\"-A\"], ";
        if (server == S::LsMade) opts += "\"make\": \"" + hexOf(made) + "\", ";
        if (noNlst) opts += "\"no_nlst\": true, ";
        if (crlfNoNlst) opts += "\"crlf\": true, ";
        if (last) opts += "\"ls_flags\": [\"-r\"], ";
        ls = std::make_unique<ListingFtpServer>(
            "{" + opts + "\"feat\": [], \"dirs\": {}, \"root\": \"" + top.path + "\"}");
        ASSERT_TRUE(ls->ready);
    };
    if (vs) {
        vsftpd = std::make_unique<VsftpdServer>(top.path, certPem(), keyPem(),
                                                denied ? "cmds_denied=NLST\n" : "");
        if (!vsftpd->why.empty()) GTEST_SKIP() << vsftpd->why;
        ASSERT_TRUE(vsftpd->ready);
        servedDir += "/pub";
        remoteTop = "/pub";
    }
    ASSERT_NO_FATAL_FAILURE(fill(servedDir));
    if (vs) {
        // The anonymous user deletes there.
        ASSERT_EQ(std::system(("chown -R ftp '" + servedDir + "'").c_str()), 0);
    } else if (server == S::Py || server == S::PyList) {
        py = std::make_unique<PyFtpServer>(top.path);
        ASSERT_TRUE(py->ready);
    } else if (!scripted) {
        proftpd = std::make_unique<ProftpdServer>(
            top.path, certPem(), keyPem(), false, "127.0.0.1", 0, "secret",
            denied ? "<Limit NLST>\nDenyAll\n</Limit>\n" : "");
        ASSERT_TRUE(proftpd->ready);
    } else if (server != S::LsFlip) {
        ASSERT_NO_FATAL_FAILURE(startScripted(""));
    }
    std::unique_ptr<ClsFtp2> session;
    auto connected = [&]() -> ClsFtp2& {
        if (session && session->engine().isControlConnected()) return *session;
        session = std::make_unique<ClsFtp2>();
        ClsFtp2& f = *session;
        if (vsftpd) {
            EXPECT_TRUE(connectAnonymously(f, vsftpd->port)) << logText(f);
        } else {
            connect(f, py ? py->port : proftpd ? proftpd->port : ls->port, false);
            f.engine().m_keepSessionLog = true;
        }
        if (server == S::PyList || server == S::PList) f.engine().m_hasMlsd = false;
        return f;
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.trace);
        const std::string& plantedName = row.plantedName;
        const std::string& startName = row.startName;
        const Files& real = row.real;
        const bool none = row.none;
        const std::string dir = servedDir + "/" + row.folder;
        if (server == S::LsFlip) {
            session.reset();
            ASSERT_NO_FATAL_FAILURE(startScripted("\"flip\": [\"" +
                                                  hexOf(row.folder + "/" + startName) + "\", \"" +
                                                  hexOf(row.folder + "/" + plantedName) + "\"], "));
        }
        ClsFtp2& f = connected();
        ASSERT_TRUE(f.ChangeRemoteDir(X(remoteTop + "/" + row.folder), nullptr)) << logText(f);
        // Each call starts from the name as it was: a walk that lists
        // nothing after its NLST leaves the changed one behind.
        auto restart = [&] {
            if (server == S::LsFlip)
                (void)std::rename((dir + "/" + plantedName).c_str(),
                                  (dir + "/" + startName).c_str());
        };
        // What the scripted server was asked to delete (a file missing
        // afterwards may be one it has not renamed back).
        auto deletes = [&] {
            std::string out;
            for (const std::string& c : ls ? ls->commands() : std::vector<std::string>())
                if (c.rfind("DELE", 0) == 0) out += c + "\n";
            return out;
        };
        if (none) {
            EXPECT_GE(f.NumFilesAndDirs(nullptr), 3) << logText(f);
            XString xml;
            EXPECT_TRUE(f.DirTreeXml(xml, nullptr)) << logText(f);
            TempDir local;
            EXPECT_TRUE(f.DownloadTree(X(local.path + "/down"), nullptr)) << logText(f);
            EXPECT_EQ(readFile(local.path + "/down/x"), "plain x");
            EXPECT_EQ(readFile(local.path + "/down/listed.txt"), "listed");
            EXPECT_EQ(readFile(local.path + "/down/sub/in.txt"), "in");
            // A pattern the server lists by (pyftpdlib lists none for it;
            // ls here lists the whole folder, a BSD one filtered here).
            const bool py = server == S::Py || server == S::PyList;
            f.put_ListPattern(X("listed*"));
            const int32_t matching = f.NumFilesAndDirs(nullptr);
            f.put_ListPattern(X("*"));
            EXPECT_TRUE(scripted && server != S::LsBsd ? matching >= 1 : matching == (py ? 0 : 1))
                << matching << "\n"
                << logText(f);
            EXPECT_EQ(f.DeleteMatching(X("listed*"), nullptr), py ? 0 : 1) << logText(f);
            EXPECT_EQ(exists(dir + "/listed.txt"), py);
            EXPECT_EQ(readFile(dir + "/Copy of listed.txt"), "copy");
            EXPECT_GE(f.DeleteMatching(X("*"), nullptr), 2) << logText(f);
            EXPECT_FALSE(exists(dir + "/x"));
            EXPECT_FALSE(exists(dir + "/listed.txt"));
            EXPECT_FALSE(exists(dir + "/Copy of listed.txt"));
            EXPECT_EQ(readFile(dir + "/sub/in.txt"), "in");
            continue;
        }
        // The folder holds x, listed.txt, sub and the planted name (or the
        // planted name alone); MLSD and pyftpdlib list .htaccess too, and a
        // file made after the first listing stands in the later ones.
        const bool dotfileListed = server == S::PMlsd || server == S::PNlstDenied ||
                                   server == S::Py || server == S::PyList;
        const int32_t n = f.NumFilesAndDirs(nullptr);
        const int32_t names = (alone ? 1 : 4) + (dotfileListed ? 1 : 0);
        EXPECT_TRUE(n == -1 || n == names) << n << "\n" << logText(f);

        XString xml;
        restart();
        EXPECT_FALSE(f.DirTreeXml(xml, nullptr)) << xml.getUtf8();

        TempDir local;
        restart();
        EXPECT_FALSE(f.DownloadTree(X(local.path + "/down"), nullptr));
        // Whatever came down is a served file under its own name.
        for (const auto& [name, content] : filesIn(local.path + "/down")) {
            EXPECT_TRUE(name == "x" || name == "listed.txt" || name == made ||
                        (dotfileListed && name == ".htaccess"))
                << name;
            EXPECT_EQ(content, name == made       ? std::string("made")
                               : real.count(name) ? real.at(name)
                                                  : std::string("?"))
                << name;
        }
        EXPECT_FALSE(exists(local.path + "/down/sub/in.txt") &&
                     readFile(local.path + "/down/sub/in.txt") != "in");

        // A pattern that the planted line's name matches and its first
        // part does not (a server that lists no name for it deletes
        // nothing). pyftpdlib's LIST shows the dotfile as itself, and so
        // may a pattern's LIST where no NLST tells more: a call may delete
        // it there.
        const bool dotfileInList = server == S::Py || server == S::PyList || denied;
        restart();
        EXPECT_LE(f.DeleteMatching(X(".*"), nullptr), dotfileInList ? 1 : 0) << logText(f);
        if (!dotfileInList) {
            EXPECT_EQ(readFile(dir + "/.htaccess"), "secret") << deletes();
        }
        restart();
        EXPECT_EQ(f.DeleteMatching(X("*"), nullptr), -1) << logText(f);
        if (!dotfileInList) {
            EXPECT_EQ(readFile(dir + "/.htaccess"), "secret") << deletes();
        }
        restart();
        EXPECT_EQ(readFile(dir + "/" + startName), "planted") << deletes();
        if (!alone) {
            EXPECT_EQ(readFile(dir + "/sub/in.txt"), "in");
        }
    }
    if (session) session->Disconnect(nullptr);
}

std::string plantServerName(const testing::TestParamInfo<PlantServer>& info) {
    static const char* const names[] = {"Vsftpd",          "ProftpdList",      "ProftpdMlsd",
                                        "PyftpdlibMlsd",   "PyftpdlibList",    "Ls",
                                        "LsBsd",           "LsFlip",           "LsDotfilesInNlst",
                                        "LsFileMade",      "LsNoNlst",         "LsLfNoNlst",
                                        "LsNoNlstLast",    "LsLfNoNlstLast",   "LsNoNlstAlone",
                                        "LsLfNoNlstAlone", "VsftpdNlstDenied", "ProftpdNlstDenied"};
    return names[static_cast<int>(info.param)];
}

// One suite per group of servers: the shards run them side by side.
INSTANTIATE_TEST_SUITE_P(PlantedLinesRealServers, PlantedLines,
                         testing::Values(PlantServer::Vs, PlantServer::PList, PlantServer::PMlsd),
                         plantServerName);
INSTANTIATE_TEST_SUITE_P(PlantedLinesNlstDenied, PlantedLines,
                         testing::Values(PlantServer::VsNlstDenied, PlantServer::PNlstDenied),
                         plantServerName);
INSTANTIATE_TEST_SUITE_P(PlantedLinesPyftpdlib, PlantedLines,
                         testing::Values(PlantServer::Py, PlantServer::PyList), plantServerName);
INSTANTIATE_TEST_SUITE_P(PlantedLinesLs, PlantedLines,
                         testing::Values(PlantServer::Ls, PlantServer::LsBsd, PlantServer::LsFlip),
                         plantServerName);
INSTANTIATE_TEST_SUITE_P(PlantedLinesLsNames, PlantedLines,
                         testing::Values(PlantServer::LsDotNlst, PlantServer::LsMade),
                         plantServerName);
INSTANTIATE_TEST_SUITE_P(PlantedLinesLsNoNlst, PlantedLines,
                         testing::Values(PlantServer::LsNoNlst, PlantServer::LsLfNoNlst,
                                         PlantServer::LsNoNlstLast, PlantServer::LsLfNoNlstLast,
                                         PlantServer::LsNoNlstAlone, PlantServer::LsLfNoNlstAlone),
                         plantServerName);

// GNU ls -l lines that read two ways: a date without a time and a name
// that begins with one, or a date with its time (lt_LT prints old files
// without one, --time-style=+%Y-%m-%d every file). With NLST every walk
// and batch call reads the folder as its names show. Without it the dates
// are read with their times, as the ISO styles print them; where that
// reading names a file the listing hides (the shorter name, .profile),
// the calls act on nothing there and fail. os.listdir's view of the folder
// (but its dotfile) is what comes down.
TEST_F(ClsFtp2Files, ListingLinesThatReadTwoWays) {
    const struct Style {
        const char* title;
        const char* spec;
        bool timesShown; // every line holds its time
    } styles[] = {
        {"lt_LT", "\"ls_env\": {\"LC_ALL\": \"lt_LT.utf8\"}", false},
        {"+%Y-%m-%d", "\"ls_flags\": [\"--time-style=+%Y-%m-%d\"]", false},
        {"long-iso", "\"ls_flags\": [\"--time-style=long-iso\"]", true},
        {"full-iso", "\"ls_flags\": [\"--time-style=full-iso\"]", true},
    };
    const Files real = {{"10:20 .profile", "named"},
                        {".profile", "secret"},
                        {"10:20 a", "a"},
                        {"00:00 new", "new"}};
    const std::map<std::string, time_t> mtimes = {{"10:20 .profile", 1231150800},
                                                  {".profile", 1231150800},
                                                  {"10:20 a", 1267956000},
                                                  {"00:00 new", ::time(nullptr) - 2 * 86400}};
    for (const Style& style : styles) {
        for (bool nlst : {true, false}) {
            SCOPED_TRACE(std::string(style.title) + (nlst ? " NLST" : " no NLST"));
            TempDir root, local;
            ASSERT_NO_FATAL_FAILURE(makeWithPython(root.path, real));
            for (const auto& [name, t] : mtimes) {
                const struct utimbuf times = {t, t};
                ASSERT_EQ(::utime((root.path + "/" + name).c_str(), &times), 0);
            }
            Files listed = filesIn(root.path);
            listed.erase(".profile");
            ListingFtpServer server(std::string("{") + style.spec + ", \"crlf\": true, " +
                                    (nlst ? "" : "\"no_nlst\": true, ") +
                                    "\"feat\": [], \"dirs\": {}, \"root\": \"" + root.path + "\"}");
            ASSERT_TRUE(server.ready);
            ClsFtp2 f;
            connect(f, server.port, false);
            XString xml;
            const std::string down = local.path + "/down";
            if (nlst || style.timesShown) {
                EXPECT_EQ(f.NumFilesAndDirs(nullptr), 3) << logText(f);
                EXPECT_TRUE(f.DirTreeXml(xml, nullptr)) << logText(f);
                EXPECT_NE(std::string(xml.getUtf8()).find("10:20 .profile"), std::string::npos);
                EXPECT_TRUE(f.DownloadTree(X(down), nullptr)) << logText(f);
                EXPECT_EQ(filesIn(down), listed);
                EXPECT_EQ(f.DeleteMatching(X("10:20 *"), nullptr), 2) << logText(f);
                EXPECT_EQ(filesIn(root.path),
                          (Files{{".profile", "secret"}, {"00:00 new", "new"}}));
            } else {
                EXPECT_EQ(f.NumFilesAndDirs(nullptr), -1);
                EXPECT_FALSE(f.DirTreeXml(xml, nullptr));
                EXPECT_FALSE(f.DownloadTree(X(down), nullptr));
                EXPECT_EQ(filesIn(down), Files());
                EXPECT_NE(logText(f).find("read two ways"), std::string::npos) << logText(f);
                EXPECT_EQ(f.DeleteMatching(X("*"), nullptr), -1);
                EXPECT_EQ(filesIn(root.path), real);
                for (const std::string& c : server.commands())
                    EXPECT_TRUE(c.rfind("RETR", 0) != 0 && c.rfind("DELE", 0) != 0) << c;
            }
            f.Disconnect(nullptr);
        }
    }
}

// GNU ls -l lines whose date stands alone beside lines of a recent date
// with a time, as lt_LT prints a folder: the recent lines' times are times
// (a date-only style printing a name that begins with one is told apart
// by NLST where the server has it). os.listdir's folder is what comes down.
TEST_F(ClsFtp2Files, DateOnlyLinesBesideRecentTimes) {
    const time_t old = 1231150800, recent = ::time(nullptr) - 2 * 86400;
    const struct Row {
        const char* title;
        const char* setup; // the scripted server's settings
        bool nlst;
        std::map<std::string, time_t> files;
    } rows[] = {
        {"lt_LT", "\"ls_env\": {\"LC_ALL\": \"lt_LT.utf8\"}", false, {{"a", old}, {"b", recent}}},
        {"lt_LT", "\"ls_env\": {\"LC_ALL\": \"lt_LT.utf8\"}", true, {{"a", old}, {"b", recent}}},
        // Every line a date and a time, read with them without NLST too.
        {"long-iso",
         "\"ls_flags\": [\"--time-style=long-iso\"]",
         false,
         {{"a", old}, {"b", recent}, {".hidden", old}}},
        {"full-iso",
         "\"ls_flags\": [\"--time-style=full-iso\"]",
         false,
         {{"a", old}, {"b", recent}, {".hidden", old}}},
        {"+%Y-%m-%d",
         "\"ls_flags\": [\"--time-style=+%Y-%m-%d\"]",
         true,
         {{"a", old}, {"02:40 b", recent}}},
        // A recent date shown alone: the style prints no times, so a name
        // that begins like one is read whole, with or without NLST.
        {"+%Y-%m-%d, a recent date alone",
         "\"ls_flags\": [\"--time-style=+%Y-%m-%d\"]",
         false,
         {{"b", recent}, {"02:40 .profile", recent}, {".profile", old}}},
        {"+%Y-%m-%d, a recent date alone",
         "\"ls_flags\": [\"--time-style=+%Y-%m-%d\"]",
         true,
         {{"b", recent}, {"02:40 .profile", recent}, {".profile", old}}},
    };
    for (const Row& r : rows) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::string(r.title) + (r.nlst ? " NLST" : " no NLST") +
                         (crlf ? " CR LF" : " LF"));
            TempDir root, local;
            Files real;
            for (const auto& [name, t] : r.files)
                real[name] = "in " + name;
            ASSERT_NO_FATAL_FAILURE(makeWithPython(root.path, real));
            for (const auto& [name, t] : r.files) {
                const struct utimbuf times = {t, t};
                ASSERT_EQ(::utime((root.path + "/" + name).c_str(), &times), 0);
            }
            ListingFtpServer server(std::string("{") + r.setup + (crlf ? ", \"crlf\": true" : "") +
                                    (r.nlst ? "" : ", \"no_nlst\": true") +
                                    ", \"feat\": [], \"dirs\": {}, \"root\": \"" + root.path +
                                    "\"}");
            ASSERT_TRUE(server.ready);
            ClsFtp2 f;
            connect(f, server.port, false);
            // ls lists no dotfile: the walks see the others only.
            Files shown, hidden;
            for (const auto& [name, content] : real)
                (name[0] == '.' ? hidden : shown)[name] = content;
            EXPECT_EQ(f.NumFilesAndDirs(nullptr), static_cast<int32_t>(shown.size())) << logText(f);
            XString xml;
            EXPECT_TRUE(f.DirTreeXml(xml, nullptr)) << logText(f);
            EXPECT_TRUE(f.DownloadTree(X(local.path + "/down"), nullptr)) << logText(f);
            EXPECT_EQ(filesIn(local.path + "/down"), shown);
            EXPECT_EQ(f.DeleteMatching(X("*"), nullptr), static_cast<int32_t>(shown.size()))
                << logText(f);
            EXPECT_EQ(filesIn(root.path), hidden);
            f.Disconnect(nullptr);
        }
    }
}

} // namespace
