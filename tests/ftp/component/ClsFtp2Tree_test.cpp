// Tree walks of the FTP client object: a mirrored proftpd tree checked by
// python3 (filecmp.dircmp, os.stat times), its XML checked by xmllint and
// python3's parser, the tree deleted; and a scripted server's hostile names,
// which must neither leave the local root nor steer a delete.
#include "core/progress/ProgressEvent.h"
#include "ftp/ClsFtp2.h"
#include "tests/ftp/component/ClsFtp2TestSupport.h"
#include "tests/peers/FtpPeers.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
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

std::string cwdNow() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}
void setTime(const std::string& path, time_t t) {
    utimbuf u{t, t};
    ::utime(path.c_str(), &u);
}
// Every path below dir, relative, sorted.
std::set<std::string> walk(const std::string& dir, const std::string& prefix = "") {
    std::set<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        out.insert(prefix + n);
        struct stat st;
        if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const std::string& s : walk(dir + "/" + n, prefix + n + "/"))
                out.insert(s);
    }
    ::closedir(d);
    return out;
}

void noPause(uint32_t) {}

// One LIST line of a file ('-') or a folder ('d'), escaped for a JSON spec.
std::string treeLine(char kind, const std::string& name) {
    return std::string(kind == 'd' ? "drwxr-xr-x" : "-rw-r--r--") + " 1 u g 4 Jan 01 2020 " + name +
           "\\r\\n";
}

// The retry pause of a failed download runs at once.
class ClsFtp2Tree : public ClsFtp2ServerTest {
protected:
    static void SetUpTestSuite() {
        ClsFtp2ServerTest::SetUpTestSuite();
        Ftp2::setSleep(&noPause);
    }
    static void TearDownTestSuite() {
        Ftp2::setSleep(nullptr);
        ClsFtp2ServerTest::TearDownTestSuite();
    }
};

// The served tree: nested and empty folders, lost+found, names with blanks,
// markup characters, a double quote and accents, a file with NUL bytes;
// every entry with its own time (the listing shows minutes).
void makeTree(const std::string& r) {
    const std::vector<std::string> dirs = {"nested",     "nested/inner",  "empty",
                                           "lost+found", "a & <b> \"q\"", "caf\xC3\xA9 d"};
    for (const std::string& d : dirs)
        ::mkdir((r + "/" + d).c_str(), 0755);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"top.txt", "top"},
        {"with blank.txt", "blank"},
        {"R&amp;D <1>.txt", "entity"},
        {"say \"hi\".txt", "quote"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", "accents"},
        {"nul.bin", std::string("a\0b\0\0c", 6)},
        {"nested/x.txt", std::string(70000, 'x')},
        {"nested/inner/deep.bin", "deep"},
        {"lost+found/secret.txt", "never fetched"},
        {"a & <b> \"q\"/in.txt", "in"},
        {"caf\xC3\xA9 d/\xC3\xBC.txt", "u"},
    };
    // Recent whole minutes: a LIST line then shows the time of day.
    time_t t = time(nullptr) - 40 * 86400;
    t -= t % 60;
    for (const auto& f : files) {
        writeFile(r + "/" + f.first, f.second);
        setTime(r + "/" + f.first, t += 3600);
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        setTime(r + "/" + *it, t += 3600);
}

// Skips one folder and one file of the walks by path.
class Chooser : public ProgressEvent {
public:
    std::vector<std::string> seen;
    void VerifyDeleteFile(const char* path, bool& skip) override {
        seen.push_back(std::string("file ") + path);
        skip = std::string(path) == "/top.txt";
    }
    void VerifyDeleteDir(const char* path, bool& skip) override {
        seen.push_back(std::string("dir ") + path);
        skip = std::string(path) == "/empty";
    }
};

// Records the download walk's events and skips what it is told to.
class DownloadChooser : public ProgressEvent {
public:
    std::string skipFile, skipDir;
    std::vector<std::string> seen;
    void BeginDownloadFile(const char* path, bool& skip) override {
        seen.push_back(std::string("begin ") + path);
        skip = skipFile == path;
    }
    void EndDownloadFile(const char* path, int64_t n) override {
        seen.push_back(std::string("end ") + path + " " + std::to_string(n));
    }
    void VerifyDownloadDir(const char* path, bool& skip) override {
        seen.push_back(std::string("dir ") + path);
        skip = skipDir == path;
    }
};

TEST_F(ClsFtp2Tree, MirrorXmlAndDeleteAgainstProftpd) {
    // proftpd plain and with AUTH TLS, then pyftpdlib.
    for (int kind = 0; kind < 3; ++kind) {
        const bool tls = kind == 1;
        SCOPED_TRACE(kind == 0 ? "proftpd" : kind == 1 ? "proftpd AUTH TLS" : "pyftpdlib");
        TempDir root, local;
        makeTree(root.path);
        std::unique_ptr<ProftpdServer> proftpd;
        std::unique_ptr<PyFtpServer> pyftpd;
        int port = 0;
        if (kind < 2) {
            proftpd = std::make_unique<ProftpdServer>(root.path, certPem(), keyPem());
            ASSERT_TRUE(proftpd->ready);
            port = proftpd->port;
        } else {
            pyftpd = std::make_unique<PyFtpServer>(root.path);
            ASSERT_TRUE(pyftpd->ready);
            port = pyftpd->port;
        }
        ClsFtp2 f;
        connect(f, port, tls);
        const std::string before = cwdNow();
        f.put_ListPattern(X("*.txt"));

        const std::string mirror = local.path + "/new/mirror";
        ASSERT_TRUE(f.DownloadTree(X(mirror), nullptr)) << logText(f);
        EXPECT_EQ(cwdNow(), before);
        const std::string check = "python3 " TS_SOURCE_DIR "/tests/peers/ftp_tree_check.py ";
        EXPECT_EQ(std::system((check + "mirror '" + root.path + "' '" + mirror + "'").c_str()), 0);
        XString pattern;
        f.get_ListPattern(pattern);
        EXPECT_STREQ(pattern.getUtf8(), "*.txt");
        XString where;
        ASSERT_TRUE(f.GetCurrentRemoteDir(where, nullptr));
        EXPECT_STREQ(where.getUtf8(), "/");

        XString xml;
        ASSERT_TRUE(f.DirTreeXml(xml, nullptr)) << logText(f);
        writeFile(local.path + "/tree.xml", xml.getUtf8());
        EXPECT_EQ(std::system(("xmllint --noout '" + local.path + "/tree.xml'").c_str()), 0);
        EXPECT_EQ(
            std::system((check + "xml '" + local.path + "/tree.xml' '" + root.path + "'").c_str()),
            0)
            << xml.getUtf8();

        // The delete walk asks about every file and folder by path.
        Chooser chooser;
        ASSERT_TRUE(f.DeleteTree(&chooser)) << logText(f);
        EXPECT_EQ(walk(root.path), (std::set<std::string>{"top.txt", "empty"}));
        EXPECT_NE(
            std::find(chooser.seen.begin(), chooser.seen.end(), "file /nested/inner/deep.bin"),
            chooser.seen.end());
        ASSERT_TRUE(f.DeleteTree(nullptr));
        EXPECT_TRUE(walk(root.path).empty());
        // Nothing left: only the listing goes out.
        f.engine().m_keepSessionLog = true;
        f.ClearSessionLog();
        ASSERT_TRUE(f.DeleteTree(nullptr));
        XString session;
        f.get_SessionLog(session);
        const std::string s = session.getUtf8();
        EXPECT_EQ(s.find("DELE"), std::string::npos);
        EXPECT_EQ(s.find("CWD"), std::string::npos);
        EXPECT_EQ(s.find("RMD"), std::string::npos);
        f.Disconnect(nullptr);
    }
}

// What each call sends, on real servers at their defaults: every folder a
// walk visits is listed once (LIST or MLSD) and named once by NLST, an
// empty one not at all by NLST; two counts in a row list the folder once;
// a file's size comes from an MLSD size fact or the server's RETR reply,
// and only where neither tells it from SIZE.
TEST_F(ClsFtp2Tree, EachFolderIsListedOnceAndNamedOnce) {
    enum Server { ProftpdMlsd, ProftpdList, ProftpdTls, Vsftpd, PyMlsd, PyList };
    for (Server server : {ProftpdMlsd, ProftpdList, ProftpdTls, Vsftpd, PyMlsd, PyList}) {
        SCOPED_TRACE(server);
        TempDir root, local;
        std::unique_ptr<ProftpdServer> proftpd;
        std::unique_ptr<VsftpdServer> vsftpd;
        std::unique_ptr<PyFtpServer> pyftpd;
        // root: a.txt b.txt s1/ s2/ (empty); s1: c.txt t/; t: d.txt
        std::string dir = root.path;
        ClsFtp2 f;
        if (server == Vsftpd) {
            vsftpd = std::make_unique<VsftpdServer>(root.path, certPem(), keyPem());
            if (!vsftpd->why.empty()) {
                std::printf("vsftpd left out: %s\n", vsftpd->why.c_str());
                continue;
            }
            ASSERT_TRUE(vsftpd->ready);
            dir += "/pub";
        }
        ASSERT_EQ(
            std::system(("mkdir -p '" + dir + "/s1/t' '" + dir + "/s2' && printf a > '" + dir +
                         "/a.txt' && printf bb > '" + dir + "/b.txt' && printf ccc > '" + dir +
                         "/s1/c.txt' && printf dddd > '" + dir + "/s1/t/d.txt'")
                            .c_str()),
            0);
        if (server == Vsftpd) {
            ASSERT_EQ(std::system(("chown -R ftp '" + dir + "'").c_str()), 0);
            f.put_Hostname(X("127.0.0.1"));
            f.engine().m_port = vsftpd->port;
            f.engine().m_passive = true;
            f.engine().m_idleTimeoutMs = f.engine().m_readTimeoutMs = 10000;
            f.put_Username(X("anonymous"));
            f.put_Password(X("guest@example.com"));
            ASSERT_TRUE(f.Connect(nullptr)) << logText(f);
            ASSERT_TRUE(f.ChangeRemoteDir(X("pub"), nullptr));
        } else if (server == PyMlsd || server == PyList) {
            pyftpd = std::make_unique<PyFtpServer>(root.path);
            ASSERT_TRUE(pyftpd->ready);
            connect(f, pyftpd->port, false);
        } else {
            proftpd = std::make_unique<ProftpdServer>(root.path, certPem(), keyPem());
            ASSERT_TRUE(proftpd->ready);
            connect(f, proftpd->port, server == ProftpdTls);
        }
        if (server == ProftpdList || server == PyList) f.engine().m_hasMlsd = false;
        const bool mlsd = f.engine().m_hasMlsd;
        f.engine().m_keepSessionLog = true;
        // The command lines the call sent that begin with the verb.
        auto sent = [&](const char* verb) {
            XString log;
            f.get_SessionLog(log);
            const std::string text = "\n" + std::string(log.getUtf8());
            int n = 0;
            for (size_t at = text.find(std::string("\n") + verb); at != std::string::npos;
                 at = text.find(std::string("\n") + verb, at + 1))
                ++n;
            return n;
        };
        auto listings = [&] { return sent("LIST") + sent("MLSD"); };

        XString xml;
        f.ClearSessionLog();
        ASSERT_TRUE(f.DirTreeXml(xml, nullptr)) << logText(f);
        EXPECT_EQ(listings(), 4);
        EXPECT_EQ(sent("NLST"), 3);

        f.ClearSessionLog();
        ASSERT_TRUE(f.DownloadTree(X(local.path + "/down"), nullptr)) << logText(f);
        EXPECT_EQ(walk(local.path + "/down"),
                  (std::set<std::string>{"a.txt", "b.txt", "s1", "s1/c.txt", "s1/t", "s1/t/d.txt",
                                         "s2"}));
        EXPECT_EQ(readFile(local.path + "/down/s1/t/d.txt"), "dddd");
        EXPECT_EQ(listings(), 4);
        EXPECT_EQ(sent("NLST"), 3);
        // pyftpdlib's RETR reply tells no size.
        EXPECT_EQ(sent("SIZE "), !mlsd && (server == PyList) ? 4 : 0);

        f.ClearSessionLog();
        EXPECT_EQ(f.NumFilesAndDirs(nullptr), 4);
        EXPECT_EQ(f.NumFilesAndDirs(nullptr), 4);
        EXPECT_EQ(listings(), 1);
        EXPECT_EQ(sent("NLST"), 1);

        // pyftpdlib answers a pattern's LIST with 550: an empty listing,
        // which needs no NLST.
        const bool patterns = server != PyMlsd && server != PyList;
        f.ClearSessionLog();
        EXPECT_EQ(f.DeleteMatching(X("*.txt"), nullptr), patterns ? 2 : 0) << logText(f);
        EXPECT_EQ(listings(), 1);
        EXPECT_EQ(sent("NLST"), patterns ? 1 : 0);

        f.ClearSessionLog();
        ASSERT_TRUE(f.DeleteTree(nullptr)) << logText(f);
        EXPECT_EQ(walk(dir), std::set<std::string>());
        // The top folder, s1 and t; s2 is empty.
        EXPECT_EQ(listings(), 4);
        EXPECT_EQ(sent("NLST"), 3);
        f.Disconnect(nullptr);
    }
}

// A walk that fails below its start folder (here a local file stands where
// a folder of the mirror must go) leaves the session where it started: the
// next DeleteMatching deletes there, not in the folder the walk stopped in.
TEST_F(ClsFtp2Tree, FailedWalkReturnsToItsStartFolder) {
    TempDir root, local;
    ASSERT_EQ(std::system(("mkdir -p '" + root.path + "/work/a/b' && printf 1 > '" + root.path +
                           "/work/a/b/f.txt' && printf 2 > '" + root.path +
                           "/work/a/keep.txt' && printf 3 > '" + root.path + "/work/top.txt'")
                              .c_str()),
              0);
    ProftpdServer server(root.path, certPem(), keyPem());
    ASSERT_TRUE(server.ready);
    ClsFtp2 f;
    connect(f, server.port, false);
    ASSERT_TRUE(f.ChangeRemoteDir(X("work"), nullptr));
    const std::string mirror = local.path + "/mirror";
    ASSERT_EQ(
        std::system(("mkdir -p '" + mirror + "/a' && printf x > '" + mirror + "/a/b'").c_str()), 0);
    EXPECT_FALSE(f.DownloadTree(X(mirror), nullptr));
    XString where;
    ASSERT_TRUE(f.GetCurrentRemoteDir(where, nullptr)) << logText(f);
    EXPECT_STREQ(where.getUtf8(), "/work");
    EXPECT_EQ(f.DeleteMatching(X("*.txt"), nullptr), 1);
    EXPECT_EQ(walk(root.path + "/work"),
              (std::set<std::string>{"a", "a/b", "a/b/f.txt", "a/keep.txt"}));
    f.Disconnect(nullptr);
}

// Listed names with a path in them (hostile, or a listing corrupted on a
// plain data connection) are left out of every call that acts on names:
// no command carries them, nothing is written for them, the log names each
// one, and the call answers that it did not do everything after doing the
// rest.
TEST_F(ClsFtp2Tree, HostileNamesStayInsideTheTree) {
    // A name holding a bare CR leaves the whole folder to its name list
    // (the planted-line table covers it); none here.
    const std::vector<std::string> hostileFiles = {"../x", "/abs/x", "a/../../b", "c:x"};
    std::string rootList;
    for (const std::string& n : hostileFiles)
        rootList += treeLine('-', n);
    for (const char* n : {".", "..", "../up", "/etc", "D:", "sub/dir"})
        rootList += treeLine('d', n);
    rootList += treeLine('-', "ok.txt") + treeLine('d', "okdir");
    const std::string okList = treeLine('-', "good.txt") + treeLine('-', "../../escape.txt");
    const std::string victim = treeLine('-', "victim.txt");
    const std::string spec = "{\"feat\": [], \"dirs\": {\"/\": {\"list\": \"" + rootList +
                             "\"}, \"/okdir\": {\"list\": \"" + okList +
                             "\"}, \"/../up\": {\"list\": \"" + victim +
                             "\"}, \"/etc\": {\"list\": \"" + victim +
                             "\"}, \"/sub/dir\": {\"list\": \"" + victim + "\"}}}";
    ListingFtpServer server(spec);
    ASSERT_TRUE(server.ready);
    ClsFtp2 f;
    connect(f, server.port, false);

    TempDir parent;
    const std::string root = parent.path + "/root";
    const std::string before = cwdNow();
    EXPECT_FALSE(f.DownloadTree(X(root), nullptr)) << logText(f);
    EXPECT_EQ(cwdNow(), before);
    EXPECT_EQ(walk(parent.path),
              (std::set<std::string>{"root", "root/ok.txt", "root/okdir", "root/okdir/good.txt"}));
    EXPECT_EQ(readFile(root + "/ok.txt"), "data of ok.txt");
    struct stat st;
    EXPECT_NE(::stat("/abs/x", &st), 0);
    const std::string log = logText(f);
    EXPECT_NE(log.find("The walk left listed entries out."), std::string::npos) << log;
    const std::string leftOut = "Left out a listed name that is no single name in this folder.";
    for (const char* n : {"../x", "/abs/x", "a/../../b", "c:x", "../up", "/etc", "D:", "sub/dir",
                          "../../escape.txt"}) {
        // The error line, then the name on the next line.
        const size_t at = log.find("name: " + std::string(n) + "\r\n");
        ASSERT_NE(at, std::string::npos) << n << "\n" << log;
        EXPECT_NE(log.rfind(leftOut, at), std::string::npos) << n;
    }
    XString where;
    ASSERT_TRUE(f.GetCurrentRemoteDir(where, nullptr));
    EXPECT_STREQ(where.getUtf8(), "/");

    // The events name remote paths; a skipped file or folder is not fetched.
    for (const char* skipFile : {"/ok.txt", "/okdir/good.txt"}) {
        SCOPED_TRACE(skipFile);
        DownloadChooser chooser;
        chooser.skipFile = skipFile;
        chooser.skipDir = std::string(skipFile) == "/ok.txt" ? "/okdir" : "";
        TempDir other;
        EXPECT_FALSE(f.DownloadTree(X(other.path + "/r"), &chooser)) << logText(f);
        if (chooser.skipDir.empty()) {
            EXPECT_EQ(walk(other.path + "/r"), (std::set<std::string>{"ok.txt", "okdir"}));
            EXPECT_EQ(chooser.seen,
                      (std::vector<std::string>{"begin /ok.txt", "end /ok.txt 14", "dir /okdir",
                                                "begin /okdir/good.txt"}));
        } else {
            EXPECT_TRUE(walk(other.path + "/r").empty());
            EXPECT_EQ(chooser.seen, (std::vector<std::string>{"begin /ok.txt", "dir /okdir"}));
        }
    }

    // A description that leaves entries out is no description of the tree.
    XString xml;
    EXPECT_FALSE(f.DirTreeXml(xml, nullptr));
    EXPECT_STREQ(xml.getUtf8(), "");

    EXPECT_EQ(f.DeleteMatching(X("*"), nullptr), -1);
    EXPECT_FALSE(f.DeleteTree(nullptr));
    std::vector<std::string> steering;
    for (const std::string& c : server.commands())
        if (c.rfind("DELE", 0) == 0 || c.rfind("RMD", 0) == 0 || c.rfind("CWD", 0) == 0 ||
            c.rfind("RETR", 0) == 0)
            steering.push_back(c);
    const std::set<std::string> allowed = {"DELE ok.txt",  "DELE good.txt", "RMD okdir",
                                           "CWD okdir",    "CWD ..",        "RETR ok.txt",
                                           "RETR good.txt"};
    for (const std::string& c : steering)
        EXPECT_TRUE(allowed.count(c)) << c;
    // Once by DeleteMatching, once by DeleteTree.
    EXPECT_EQ(std::count(steering.begin(), steering.end(), "DELE ok.txt"), 2);
    EXPECT_EQ(std::count(steering.begin(), steering.end(), "RMD okdir"), 1);
    f.Disconnect(nullptr);
}

// A backslash is part of a Unix name: listed, it is fetched and deleted
// under its own name. A server that calls itself Windows takes it for a
// separator, so there such a name is left out like any other path.
TEST_F(ClsFtp2Tree, BackslashNamesFollowTheServersSystem) {
    for (const char* syst : {"215 UNIX Type: L8", "215 Windows_NT"}) {
        SCOPED_TRACE(syst);
        const bool windows = std::string(syst).find("Windows") != std::string::npos;
        const std::string spec = std::string("{\"feat\": [], \"syst\": \"") + syst +
                                 "\", \"dirs\": {\"/\": {\"list\": \"" +
                                 treeLine('-', "..\\\\up.txt") + treeLine('-', "ok.txt") + "\"}}}";
        ListingFtpServer server(spec);
        ASSERT_TRUE(server.ready);
        ClsFtp2 f;
        connect(f, server.port, false);
        TempDir local;
        EXPECT_EQ(f.DownloadTree(X(local.path + "/r"), nullptr), !windows) << logText(f);
        const std::set<std::string> both = {"..\\up.txt", "ok.txt"}, one = {"ok.txt"};
        EXPECT_EQ(walk(local.path + "/r"), windows ? one : both);
        if (!windows) {
            EXPECT_EQ(readFile(local.path + "/r/..\\up.txt"), "data of ..\\up.txt");
        }
        EXPECT_EQ(f.DeleteMatching(X("*"), nullptr), windows ? -1 : 2) << logText(f);
        const std::vector<std::string> all = server.commands();
        const auto sent = [&](const std::string& c) {
            return std::count(all.begin(), all.end(), c);
        };
        EXPECT_EQ(sent("RETR ..\\up.txt"), windows ? 0 : 1);
        EXPECT_EQ(sent("DELE ..\\up.txt"), windows ? 0 : 1);
        EXPECT_EQ(sent("DELE ok.txt"), 1);
        f.Disconnect(nullptr);
    }
}

// RFC 3659 makes every fact optional: a server that offers MLST with type
// and size only lists no "modify", a file may come without "size", and fact
// names come in any case. Each such entry is listed and fetched, held to
// its size where the listing gives one. A line that cannot be read at all
// is logged; a walk that met one where NLST confirms the rest fetches the
// rest and answers that it did not do everything, and where the server has
// no NLST it fetches nothing there (the line may hide what the others
// show).
TEST_F(ClsFtp2Tree, MlsdEntriesWithoutTimeOrSizeComeDown) {
    enum { Readable, UnreadableWithNlst, UnreadableWithoutNlst };
    for (int kind : {Readable, UnreadableWithNlst, UnreadableWithoutNlst}) {
        SCOPED_TRACE(kind);
        const bool unreadable = kind != Readable;
        // The server sends "data of " and the name: 13 and 17 bytes here.
        std::string rootList = "type=cdir; .\\r\\n"
                               "type=file;size=13; a.txt\\r\\n"
                               "type=file; no size.txt\\r\\n"
                               "Type=File;SIZE=17;Modify=20200102030405; Upper.txt\\r\\n"
                               "type=dir; sub\\r\\n";
        if (unreadable)
            rootList += "size=5;modify=20200101000000; typeless.txt\\r\\nno-blank\\r\\n";
        const std::string names =
            kind == UnreadableWithNlst
                ? ", \"nlst\": \"a.txt\\r\\nno size.txt\\r\\nUpper.txt\\r\\nsub\\r\\n"
                  "typeless.txt\\r\\n\""
                : "";
        const std::string spec =
            "{\"feat\": [\"MLST type*;size*;\"], \"dirs\": {\"/\": {\"mlsd\": \"" + rootList +
            "\"" + names + "}, \"/sub\": {\"mlsd\": \"type=file; in.txt\\r\\n\"}}}";
        ListingFtpServer server(spec);
        ASSERT_TRUE(server.ready);
        ClsFtp2 f;
        connect(f, server.port, false);
        const bool actsOn = kind != UnreadableWithoutNlst;
        EXPECT_EQ(f.NumFilesAndDirs(nullptr), actsOn ? 4 : -1);

        TempDir local;
        const std::string r = local.path + "/r";
        EXPECT_EQ(f.DownloadTree(X(r), nullptr), !unreadable) << logText(f);
        if (!actsOn) {
            EXPECT_EQ(walk(r), std::set<std::string>());
            EXPECT_NE(logText(f).find("Listing lines read as no entry and the server lists no "
                                      "names (NLST)"),
                      std::string::npos)
                << logText(f);
            f.Disconnect(nullptr);
            continue;
        }
        EXPECT_EQ(walk(r), (std::set<std::string>{"a.txt", "no size.txt", "Upper.txt", "sub",
                                                  "sub/in.txt"}));
        for (const char* n : {"a.txt", "no size.txt", "Upper.txt", "sub/in.txt"}) {
            const std::string leaf = std::string(n).substr(std::string(n).rfind('/') + 1);
            EXPECT_EQ(readFile(r + "/" + n), "data of " + leaf) << n;
        }
        // The listed time where there is one.
        struct stat st;
        ASSERT_EQ(::stat((r + "/Upper.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1577934245);
        const std::string log = logText(f);
        EXPECT_EQ(log.find("Unreadable MLSD line") != std::string::npos, unreadable) << log;
        EXPECT_EQ(log.find("mlsd_line: no-blank") != std::string::npos, unreadable);
        EXPECT_EQ(log.find("The walk left listed entries out.") != std::string::npos, unreadable);
        f.Disconnect(nullptr);
    }
}

// Links planted in the local root before a download: a file link whose
// target lies outside, and a folder link to an outside folder. The file is
// written as a new file in the root, the link gone; the folder link is not
// followed, so the walk fails there. Nothing outside changes.
TEST_F(ClsFtp2Tree, PlantedLinksInTheLocalRootAreNotFollowed) {
    const std::string spec = "{\"feat\": [], \"dirs\": {\"/\": {\"list\": \"" +
                             treeLine('-', "top.txt") + treeLine('d', "sub") +
                             "\"}, \"/sub\": {\"list\": \"" + treeLine('-', "x.txt") + "\"}}}";
    ListingFtpServer server(spec);
    ASSERT_TRUE(server.ready);
    ClsFtp2 f;
    connect(f, server.port, false);

    TempDir parent;
    const std::string root = parent.path + "/root", outside = parent.path + "/outside";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    writeFile(outside + "/victim.txt", "keep me");
    ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (root + "/top.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/sub").c_str()), 0);

    EXPECT_FALSE(f.DownloadTree(X(root), nullptr));
    EXPECT_NE(logText(f).find("Failed to create directory"), std::string::npos) << logText(f);
    EXPECT_EQ(walk(outside), (std::set<std::string>{"victim.txt"}));
    EXPECT_EQ(readFile(outside + "/victim.txt"), "keep me");
    struct stat st;
    ASSERT_EQ(::lstat((root + "/top.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(root + "/top.txt"), "data of top.txt");
    ASSERT_EQ(::lstat((root + "/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    f.Disconnect(nullptr);
}

// A server whose tree goes 30,000 folders deep: each walk stops after
// kMaxTreeDepth levels with a clear line, in time, with nothing deleted; a
// tree exactly that deep is walked whole.
TEST_F(ClsFtp2Tree, DeepTreesStopAtTheDepthLimit) {
    const int limit = ClsFtp2::kMaxTreeDepth;
    for (int levels : {limit, 30000}) {
        SCOPED_TRACE(levels);
        const bool fits = levels <= limit;
        ListingFtpServer server(
            "{\"feat\": [], \"dirs\": {}, \"deep\": {\"name\": \"d\", \"levels\": " +
            std::to_string(levels) + "}}");
        ASSERT_TRUE(server.ready);
        ClsFtp2 f;
        connect(f, server.port, false);

        XString xml;
        EXPECT_EQ(f.DirTreeXml(xml, nullptr), fits) << logText(f).substr(0, 2000);
        const std::string text = xml.getUtf8();
        size_t dirs = 0;
        for (size_t at = text.find("<dir name=\"d\""); at != std::string::npos;
             at = text.find("<dir name=\"d\"", at + 1))
            ++dirs;
        EXPECT_EQ(dirs, fits ? static_cast<size_t>(levels) : 0u);
        if (!fits) {
            EXPECT_TRUE(text.empty());
            EXPECT_NE(logText(f).find("The directory tree is deeper than a walk goes."),
                      std::string::npos);
            EXPECT_NE(logText(f).find("maxDepth"), std::string::npos);
        }

        TempDir local;
        EXPECT_EQ(f.DownloadTree(X(local.path + "/r"), nullptr), fits);
        std::string deepest = local.path + "/r";
        int made = 0;
        struct stat st;
        while (::stat((deepest + "/d").c_str(), &st) == 0) {
            deepest += "/d";
            ++made;
        }
        EXPECT_EQ(made, limit);

        if (!fits) {
            EXPECT_FALSE(f.DeleteTree(nullptr));
            for (const std::string& c : server.commands())
                EXPECT_NE(c.rfind("RMD", 0), 0u) << c;
        }
        f.Disconnect(nullptr);
    }
}

} // namespace
