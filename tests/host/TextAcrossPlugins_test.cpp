// Text on a UTF-8 system, the way a script meets it: German, Polish,
// Japanese and an emoji in names, paths, commands and texts, through every
// plug-in, under a UTF-8 locale with the Utf8 flag off and on, and under the
// C locale with it on. Everything must come back exactly; real tools judge
// what the plug-ins write (unzip, 7z, bsdtar, GNU tar, python3) and real
// servers on 127.0.0.1 what they send (sshd, proftpd, nginx).
#include "tests/peers/FtpPeers.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/support/OsTestHelpers.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using tessaro::testhelp::runCommand;

namespace {

const std::string kDe = "Gr\xc3\xbc\xc3\x9f"
                        "e";
const std::string kPl = "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87";
const std::string kJa = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
const std::string kEmoji = "\xf0\x9f\x98\x80";
const std::string kText = kDe + " " + kPl + " " + kJa + " " + kEmoji;
// A file name with all four.
const std::string kName = kDe + "-" + kPl + "-" + kJa + "-" + kEmoji;

// How tshost runs: the locale and the script's Utf8 flag.
struct Mode {
    const char* name;
    const char* locale;
    int utf8;
};
const Mode kModes[] = {
    {"UTF-8 locale, Utf8 0", "C.UTF-8", 0},
    {"UTF-8 locale, Utf8 1", "C.UTF-8", 1},
    {"C locale, Utf8 1", "C", 1},
};

std::string textReplaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Runs the script ("$U" stands for the mode's flag) in the mode's locale,
// with only the locale deciding the code pages; its output and "rc=N".
std::string runInMode(const Mode& m, const std::string& dir, const std::string& script,
                      const std::string& env = "") {
    const std::string path = dir + "/s.tss";
    std::ofstream(path) << textReplaced(script, "$U", std::to_string(m.utf8));
    return runCommand("env -u TS_ANSI_CODEPAGE -u TS_OEM_CODEPAGE -u LC_CTYPE -u LANG LC_ALL=" +
                      std::string(m.locale) + " " + env + " " + TS_TSHOST + " '" + path +
                      "' 2>&1; echo rc=$?");
}

// The sorted lines of the output that begin with the tag (tag removed).
std::vector<std::string> tagged(const std::string& out, const std::string& tag) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(tag, 0) == 0) lines.push_back(line.substr(tag.size()));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The files and folders below dir (links aside: RAR links are not made).
std::string tree(const std::string& dir) {
    return runCommand("cd '" + dir + "' && find . -mindepth 1 ! -type l | sort");
}

// The tools judge in a UTF-8 locale (this program runs in the C one).
std::string tool(const std::string& cmd) {
    return runCommand("export LC_ALL=C.UTF-8; " + cmd);
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A source tree: the four-language name, a name outside 437 and 1252 both,
// and one in a folder.
void makeTree(const std::string& src) {
    runCommand("mkdir -p '" + src + "/" + kPl + "'");
    writeText(src + "/" + kName + ".txt", kText);
    writeText(src + "/\xe4\xb8\xad\xe6\x96\x87-\xe2\x82\xac"
                    "uro.txt",
              "euro");
    writeText(src + "/" + kPl + "/" + kJa + ".txt", "inside");
}

} // namespace

// Archives from python3's zipfile (flag bit 11) and Info-ZIP zip (raw UTF-8
// made on Unix), at a path with Japanese in it: names listed, looked up and
// extracted exactly.
TEST(TextAcrossPlugins, ZipNamesFromOtherZippersComeBackExactly) {
    tessaro::testhelp::TempDir d;
    const std::string src = d.path() + "/src";
    makeTree(src);
    const std::string py = d.path() + "/" + kJa + "-python.zip";
    const std::string iz = d.path() + "/" + kJa + "-infozip.zip";
    tool("cd '" + src + "' && python3 -c \"import zipfile, os\nz = zipfile.ZipFile('" + py +
         "', 'w')\nfor r, ds, fs in os.walk('.'):\n  for f in fs: "
         "z.write(os.path.join(r, f), os.path.join(r, f)[2:])\" && zip -q -r '" +
         iz + "' .");
    const std::vector<std::string> files = {kName + ".txt", kPl + "/" + kJa + ".txt",
                                            "\xe4\xb8\xad\xe6\x96\x87-\xe2\x82\xac"
                                            "uro.txt"};
    for (const Mode& m : kModes) {
        for (const std::string& zip : {py, iz}) {
            SCOPED_TRACE(std::string(m.name) + " " + zip);
            const std::string out = d.path() + "/out";
            runCommand("rm -rf '" + out + "'");
            const std::string got = runInMode(m, d.path(),
                                              "z = new TsZip\nz.Utf8 = $U\n"
                                              "print \"open\", z.OpenZip(\"" +
                                                  zip +
                                                  "\")\ne = z.FirstEntry()\nwhile e\n"
                                                  "  print \"name\", e.FileName\n"
                                                  "  e = e.NextEntry()\nend\n"
                                                  "f = z.EntryByName[\"" +
                                                  kPl + "/" + kJa +
                                                  ".txt\"]\nprint \"byname\", f.FileName\n"
                                                  "print \"unzip\", z.Unzip(\"" +
                                                  out + "\")\n");
            EXPECT_NE(got.find("open 1\n"), std::string::npos) << got;
            std::vector<std::string> names = tagged(got, "name ");
            names.erase(std::remove(names.begin(), names.end(), kPl + "/"), names.end());
            std::vector<std::string> want = files;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(names, want) << got;
            EXPECT_NE(got.find("byname " + kPl + "/" + kJa + ".txt\n"), std::string::npos) << got;
            EXPECT_NE(got.find("unzip 3\n"), std::string::npos) << got;
            EXPECT_EQ(tree(out), tree(src));
        }
    }
}

// A tree zipped by TsZip is restored by 7z, bsdtar and unzip under the same
// names; the archive's FileName and an entry's FileName and Comment read
// back as written.
TEST(TextAcrossPlugins, ZipWrittenByTsZipRestoresWithTheSameNames) {
    tessaro::testhelp::TempDir d;
    const std::string src = d.path() + "/src";
    makeTree(src);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string zip =
            d.path() + "/" + kJa + "-" + std::to_string(m.utf8) + m.locale + ".zip";
        const std::string got =
            runInMode(m, d.path(),
                      "z = new TsZip\nz.Utf8 = $U\nprint \"new\", z.NewZip(\"" + zip +
                          "\")\nprint \"file\", z.FileName\n"
                          "print \"append\", z.AppendFiles(\"" +
                          src +
                          "/*\", 1)\nprint \"write\", z.WriteZipAndClose()\n"
                          "y = new TsZip\ny.Utf8 = $U\ny.FileName = \"na\xc3\xafve-" +
                          kName +
                          ".zip\"\nprint \"named\", y.FileName\n"
                          "e = y.AppendNew(\"" +
                          kName + ".txt\")\nprint \"entry\", e.FileName\ne.FileName = \"" + kPl +
                          "/" + kEmoji + ".txt\"\nprint \"renamed\", e.FileName\n" +
                          "e.Comment = \"" + kText + "\"\nprint \"comment\", e.Comment\n");
        EXPECT_NE(got.find("new 1\nfile " + zip + "\nappend 1\nwrite 1\n"), std::string::npos)
            << got;
        EXPECT_NE(got.find("named na\xc3\xafve-" + kName + ".zip\nentry " + kName +
                           ".txt\nrenamed " + kPl + "/" + kEmoji + ".txt\ncomment " + kText + "\n"),
                  std::string::npos)
            << got;
        for (const std::string reader : {"unzip -q", "7z x -bd -y", "bsdtar -xf"}) {
            const std::string out = d.path() + "/x";
            runCommand("rm -rf '" + out + "' && mkdir '" + out + "'");
            tool("cd '" + out + "' && " + reader + " '" + zip + "' >/dev/null 2>&1");
            EXPECT_EQ(tree(out), tree(src)) << reader;
        }
    }
}

// File names that are no UTF-8 (bytes no code page decides) go into a zip
// as their bytes and come back out of it as the same bytes in every mode;
// a script reads each byte that does not decode as U+FFFD, or as "?" in a
// code page without it.
TEST(TextAcrossPlugins, ZipNamesThatAreNoUtf8KeepTheirBytes) {
    tessaro::testhelp::TempDir d;
    const std::string src = d.path() + "/src";
    runCommand("mkdir -p '" + src + "'");
    writeText(src + "/bad\xff\xfe.txt", "one");
    writeText(src + "/cp\x81\xe1u.txt", "two");
    const std::string fffd = "\xef\xbf\xbd";
    const Mode modes[] = {kModes[0], kModes[1], kModes[2], {"C locale, Utf8 0", "C", 0}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        const std::string zip = d.path() + "/" + std::to_string(m.utf8) + m.locale + ".zip";
        const std::string out = d.path() + "/out";
        runCommand("rm -rf '" + out + "'");
        const std::string got =
            runInMode(m, d.path(),
                      "z = new TsZip\nz.Utf8 = $U\nprint \"new\", z.NewZip(\"" + zip +
                          "\")\nprint \"append\", z.AppendFiles(\"" + src +
                          "/*\", 1)\nprint \"write\", z.WriteZipAndClose()\n"
                          "y = new TsZip\ny.Utf8 = $U\nprint \"open\", y.OpenZip(\"" +
                          zip +
                          "\")\ne = y.FirstEntry()\nwhile e\n  print \"name\", e.FileName\n"
                          "  e = e.NextEntry()\nend\nprint \"unzip\", y.Unzip(\"" +
                          out + "\")\n");
        EXPECT_NE(got.find("new 1\nappend 1\nwrite 1\nopen 1\n"), std::string::npos) << got;
        EXPECT_NE(got.find("unzip 2\n"), std::string::npos) << got;
        const std::string bad = m.utf8 || std::string(m.locale) != "C" ? fffd : "?";
        EXPECT_EQ(tagged(got, "name "), (std::vector<std::string>{"bad" + bad + bad + ".txt",
                                                                  "cp" + bad + bad + "u.txt"}))
            << got;
        EXPECT_EQ(tree(out), tree(src));
        EXPECT_EQ(runCommand("cat '" + out + "/bad\xff\xfe.txt' '" + out + "/cp\x81\xe1u.txt'"),
                  "onetwo");
    }
}

// TAR: a root folder with Japanese in its name is archived under that name
// (GNU tar lists it), and an archive GNU tar made extracts exactly.
TEST(TextAcrossPlugins, TarNamesBothWays) {
    tessaro::testhelp::TempDir d;
    const std::string root = d.path() + "/sub" + kJa;
    makeTree(root);
    const std::string gnu = d.path() + "/gnu.tar";
    tool("cd '" + d.path() + "' && tar -cf gnu.tar 'sub" + kJa + "'");
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string ours =
            d.path() + "/" + kPl + "-" + std::to_string(m.utf8) + m.locale + ".tar";
        const std::string out = d.path() + "/untar";
        runCommand("rm -rf '" + out + "'");
        const std::string got =
            runInMode(m, d.path(),
                      "t = new TsTar\nt.Utf8 = $U\nprint \"root\", t.AddDirRoot(\"" + root +
                          "\")\nprint \"dir\", t.DirRoot[0]\nprint \"write\", t.WriteTar(\"" +
                          ours + "\")\nu = new TsTar\nu.Utf8 = $U\nu.UntarFromDir = \"" + out +
                          "\"\nprint \"untar\", u.Untar(\"" + gnu + "\")\n");
        EXPECT_NE(got.find("root 1\ndir " + root + "\nwrite 1\nuntar "), std::string::npos) << got;
        EXPECT_EQ(tool("tar -tf '" + ours + "' | sed 's|/$||' | sort"),
                  runCommand("cd '" + root + "' && find . -mindepth 1 | sed 's|^./||' | sort"));
        EXPECT_EQ(tree(out + "/sub" + kJa), tree(root));
    }
}

// RAR: Japanese names (RAR's own Unicode form) and a Greek one listed,
// looked up and extracted exactly, from an archive at a Japanese path.
TEST(TextAcrossPlugins, RarNamesComeBackExactly) {
    tessaro::testhelp::TempDir d;
    const std::string rar = d.path() + "/" + kJa + ".rar";
    runCommand("cp '" + std::string(TS_TEST_DATA) + "/rar/la-rar_unicode.rar' '" + rar + "'");
    const std::string ref = d.path() + "/ref";
    tool("mkdir '" + ref + "' && cd '" + ref + "' && unar -q -D '" + rar + "' >/dev/null");
    const std::string deep = "\xe8\xa1\xa8\xe3\x81\xa0\xe3\x82\x88\\\xe6\x96\xb0\xe3\x81\x97\xe3"
                             "\x81\x84\xe3\x83\x95\xe3\x82\xa9\xe3\x83\xab\xe3\x83\x80\\\xe6\x96"
                             "\xb0\xe8\xa6\x8f\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 "
                             "\xe3\x83\x89\xe3\x82\xad\xe3\x83\xa5\xe3\x83\xa1\xe3\x83\xb3\xe3\x83"
                             "\x88.txt";
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string out = d.path() + "/out";
        runCommand("rm -rf '" + out + "'");
        const std::string got = runInMode(
            m, d.path(),
            "r = new TsRar\nr.Utf8 = $U\nprint \"open\", r.Open(\"" + rar +
                "\")\ne = r.EntryByName[\"" + textReplaced(deep, "\\", "\\\\") +
                "\"]\nprint \"byname\", e.Filename\nprint \"unrar\", r.Unrar(\"" + out +
                "\")\ng = new TsRar\ng.Utf8 = $U\nprint \"greek\", g.Open(\"" + TS_TEST_DATA +
                "/rar/gen-names.rar\")\nprint \"pi\", g.EntryByIndex[5].Filename\n"
                "print \"pi2\", g.EntryByName[\"caf\xc3\xa9-\xcf\x80.txt\"].Filename\n");
        EXPECT_NE(got.find("open 1\nbyname " + deep + "\nunrar 1\n"), std::string::npos) << got;
        EXPECT_NE(got.find("pi caf\xc3\xa9-\xcf\x80.txt\npi2 caf\xc3\xa9-\xcf\x80.txt\n"),
                  std::string::npos)
            << got;
        EXPECT_EQ(tree(out), tree(ref));
    }
}

// SSH: a command with the four languages in it runs as written (the file
// with the long name is the one removed, not its namesake), and its output,
// a byte that is not UTF-8 included, comes back whole.
TEST(TextAcrossPlugins, SshCommandAndOutput) {
    tessaro::testpeer::SshTestAccount account;
    if (!account.ok) GTEST_SKIP() << "no local test account: " << account.why;
    tessaro::testpeer::SshdPeer sshd{{}, false};
    ASSERT_TRUE(sshd.start({"PasswordAuthentication yes", "KbdInteractiveAuthentication no"}));
    tessaro::testhelp::TempDir d;
    writeText(account.home + "/bad.txt", "a\xff"
                                         "b\n");
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        for (const std::string& n : {std::string("victim"), "victim" + kName})
            writeText(account.home + "/" + n, "x");
        const std::string got = runInMode(
            m, d.path(),
            "s = new TsSsh\ns.Utf8 = $U\nprint \"c\", s.Connect(\"127.0.0.1\", " +
                std::to_string(sshd.port) + ")\nprint \"a\", s.AuthenticatePw(\"" + account.name +
                "\", \"" + account.password +
                "\")\nc = s.OpenSessionChannel()\nprint \"x\", s.SendReqExec(c, \"rm -- 'victim" +
                kName + "' && printf '%s\\\\n' '" + kText +
                "' && cat bad.txt && ls victim*\")\nprint \"r\", s.ChannelReceiveToClose(c)\n"
                "print \"[\", s.ReceivedText[c, \"utf-8\"], \"]\"\n",
            "TS_SSH_KNOWN_HOSTS=" + d.path() + "/known_hosts");
        EXPECT_NE(got.find("c 1\na 1\nx 1\nr 1\n[ " + kText +
                           "\na\xef\xbf\xbd"
                           "b\nvictim\n ]\n"),
                  std::string::npos)
            << got;
    }
}

// FTP: a UTF-8 file read as text, and text put and read back, to a file
// with the long name.
TEST(TextAcrossPlugins, FtpRemoteText) {
    tessaro::testpeer::TempDir served;
    tessaro::testpeer::ProftpdServer server(served.path, "", "");
    ASSERT_TRUE(server.ready);
    writeText(served.path + "/" + kName + ".txt", kText + "\n");
    tessaro::testhelp::TempDir d;
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string up = "up-" + std::to_string(m.utf8) + m.locale + "-" + kName + ".txt";
        const std::string got = runInMode(
            m, d.path(),
            "f = new TsFtp2\nf.Utf8 = $U\nf.Hostname = \"127.0.0.1\"\nf.Port = " +
                std::to_string(server.port) +
                "\nf.Username = \"user\"\nf.Password = \"secret\"\nf.Passive = 1\n"
                "print \"c\", f.Connect()\nprint \"[\", f.GetRemoteFileTextData(\"" +
                kName + ".txt\"), \"]\"\nprint \"put\", f.PutFileFromTextData(\"" + up + "\", \"" +
                kText + "\")\nprint \"back\", f.GetRemoteFileTextData(\"" + up + "\")\n");
        EXPECT_NE(got.find("c 1\n[ " + kText + "\n ]\nput 1\nback " + kText + "\n"),
                  std::string::npos)
            << got;
        std::ifstream in(served.path + "/" + up, std::ios::binary);
        std::stringstream stored;
        stored << in.rdbuf();
        EXPECT_EQ(stored.str(), kText);
    }
}

// HTTP: a page that declares its charset the HTML5 way comes back whole;
// an e-mail's subject and body too.
TEST(TextAcrossPlugins, HttpPageAndEmailSubject) {
    tessaro::testpeer::NginxServer nginx;
    const std::string page =
        "<html><head><meta charset=\"utf-8\"></head><body>" + kText + "</body></html>";
    writeText(nginx.www() + "page.html", page);
    ASSERT_TRUE(nginx.start());
    tessaro::testhelp::TempDir d;
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string got = runInMode(
            m, d.path(),
            "h = new TsHttp\nh.Utf8 = $U\nprint \"[\", h.QuickGetStr(\"http://127.0.0.1:" +
                std::to_string(nginx.port) +
                "/page.html\"), \"]\"\ne = new TsEmail\ne.Utf8 = $U\n"
                "e.Subject = \"" +
                kText + "\"\nprint \"subject\", e.Subject\ne.Body = \"" + kText +
                "\"\nprint \"body\", e.Body\n");
        EXPECT_NE(got.find("[ " + page + " ]\nsubject " + kText + "\nbody " + kText + "\n"),
                  std::string::npos)
            << got;
    }
}

// Every text property of every plug-in (taken from the member lists, so new
// ones are covered too) reads back what was written, in each mode. The
// exceptions are the properties whose value the object reshapes: host names
// kept in lower case, addresses and HTML bodies put into their forms, names
// checked against a list, and the four HTTP header values stored as raw
// bytes (read back as ANSI text, so only a UTF-8 locale returns them whole).
TEST(TextAcrossPlugins, EveryTextPropertyReadsBackWhatWasWritten) {
    tessaro::testhelp::TempDir d;
    const char* classes[] = {"TsMailMan", "TsEmail", "TsEmailBundle", "TsHttp", "TsFtp2",
                             "TsSsh",     "TsZip",   "TsZipEntry",    "TsTar"};
    std::string lists;
    for (const char* c : classes)
        lists += "print \"class " + std::string(c) + "\"\nprint (new " + c + ").Interface()\n";
    const std::string members = runInMode(kModes[0], d.path(), lists);
    const std::string lower = "gr\xc3\xbc\xc3\x9f"
                              "e za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 " +
                              kJa + " " + kEmoji;
    struct Special {
        const char* name;
        const char* why; // or null: the value reads back in lower case
    } specials[] = {
        {"TsMailMan.SmtpHost", nullptr},
        {"TsMailMan.MailHost", nullptr},
        {"TsHttp.ProxyDomain", nullptr},
        {"TsFtp2.ProxyHostname", nullptr},
        {"TsFtp2.Hostname", nullptr},
        {"TsEmail.HtmlBody", "wrapped into an HTML document"},
        {"TsEmail.ReplyTo", "an address"},
        {"TsEmail.From", "an address"},
        {"TsEmail.Charset", "a charset name from the list"},
        {"TsTar.WriteFormat", "a format name from the list"},
        {"TsEmailBundle.XMLString", "parsed as XML"},
        {"TsFtp2.CurrentRemoteDir", "changes the server's directory"},
        {"TsFtp2.DetermineSettings", "probes a server"},
    };
    const std::string rawHeaders[] = {"TsHttp.Referer", "TsHttp.AcceptCharset",
                                      "TsHttp.AcceptLanguage", "TsHttp.Connection"};
    std::string script;
    std::vector<std::pair<std::string, std::string>> expected; // property, value
    std::string current;
    std::istringstream in(members);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("class ", 0) == 0) {
            current = line.substr(6);
            script += current == "TsZipEntry" ? "z = new TsZip\no = z.AppendNew(\"x\")\n"
                                              : "o = new " + current + "\n";
            script += "o.Utf8 = $U\n";
            continue;
        }
        if (line.size() < 9 || line[0] != '+' || line.compare(line.size() - 7, 7, ":STRING") != 0 ||
            line.find('[') != std::string::npos)
            continue;
        const std::string prop = line.substr(1, line.size() - 8);
        if (prop == "DirectorCode") continue;
        const std::string full = current + "." + prop;
        const Special* special = nullptr;
        for (const Special& s : specials)
            if (full == s.name) special = &s;
        if (special != nullptr && special->why != nullptr) continue;
        script += "o." + prop + " = \"" + kText + "\"\nprint \"" + full + "\", o." + prop + "\n";
        expected.emplace_back(full, special != nullptr ? lower : kText);
    }
    ASSERT_GT(expected.size(), 60u) << members;
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        const std::string got = "\n" + runInMode(m, d.path(), script);
        EXPECT_NE(got.find("rc=0"), std::string::npos) << got;
        for (const auto& [prop, value] : expected) {
            if (std::string(m.locale) == "C" &&
                std::find(std::begin(rawHeaders), std::end(rawHeaders), prop) !=
                    std::end(rawHeaders))
                continue;
            EXPECT_NE(got.find("\n" + prop + " " + value + "\n"), std::string::npos) << prop << "\n"
                                                                                     << got;
        }
    }
}
