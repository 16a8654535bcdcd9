// Attachments of the public e-mail object: files added and read back by
// python3 byte for byte, the drop rules, and saves that stay inside the
// target directory whatever names the sender chose.
#include "core/log/LogNull.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "tests/mail/OpsPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Someone else's file made at a name in the moment between the choice of
// that name and the rename that gives it to a saved file: renameat (a
// rename that replaces) and renameat2 (one that may refuse) are defined
// here, in this test program only, and make a file at a new name listed in
// appearOnRename first (once per listing). Every other rename passes
// through untouched.
namespace {
std::set<std::string> appearOnRename;

void makeItAppear(int dirFd, const char* newPath) {
    std::string leaf(newPath);
    leaf.erase(0, leaf.find_last_of('/') + 1);
    if (appearOnRename.erase(leaf) == 0) return;
    const int fd = ::openat(dirFd, newPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char text[] = "made meanwhile";
    const bool whole = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    ::close(fd);
    if (!whole) ADD_FAILURE() << "the file meant to appear is cut";
}
} // namespace

extern "C" int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath) noexcept {
    makeItAppear(newDir, newPath);
    using Fn = int (*)(int, const char*, int, const char*);
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat"));
    return real(oldDir, oldPath, newDir, newPath);
}

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath,
                         unsigned int flags) noexcept {
    makeItAppear(newDir, newPath);
    using Fn = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat2"));
    return real(oldDir, oldPath, newDir, newPath, flags);
}

namespace tessaro::test {
namespace {

namespace fs = std::filesystem;

struct X : XString {
    explicit X(const char* s) { setFromUtf8(s); }
    explicit X(const std::string& s) { setFromUtf8(s.c_str()); }
};

std::string S(const XString& x) {
    return x.getUtf8();
}

class EmailAttach : public OpsPeerFixture {
protected:
    // Every regular file below root, as paths relative to it.
    static std::set<std::string> filesBelow(const fs::path& root) {
        std::set<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root))
            if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
        return out;
    }
};

TEST_F(EmailAttach, FilesAddedAreReadBackByPython) {
    std::string binary;
    for (int i = 0; i < 5000; ++i)
        binary += static_cast<char>((i * 131) ^ (i >> 3));
    const std::string text = "line one\r\nl\xc3\xadnea dos = =?\r\n. \t\r\nend";
    writeFile(path("report.pdf"), "%PDF-1.4\n" + binary);
    writeFile(path("notes.txt"), text);
    writeFile(path("pixel.png"), binary.substr(0, 300));
    writeFile(path("noextension"), binary.substr(7, 1000));
    writeFile(path("Gr\xc3\xbc\xc3\x9f"
                   "e.log"),
              text);

    ClsEmail e;
    e.put_Subject(X("files"));
    e.put_Body(X("see the files"));
    struct Case {
        const char* file;
        const char* given; // AddFileAttachment2's type, null for AddFileAttachment
        const char* type;
        const char* encoding;
    } cases[] = {
        {"report.pdf", nullptr, "application/pdf", "base64"},
        {"notes.txt", nullptr, "text/plain", "quoted-printable"},
        {"pixel.png", nullptr, "image/png", "base64"},
        {"noextension", nullptr, "application/octet-stream", "base64"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e.log",
         " TEXT ", "text/plain", "quoted-printable"},
        {"noextension", "Application/X-Thing", "application/x-thing", "base64"},
    };
    for (const auto& c : cases) {
        if (c.given == nullptr) {
            XString type;
            EXPECT_TRUE(e.AddFileAttachment(X(path(c.file)), type)) << c.file;
            EXPECT_EQ(S(type), c.type);
        } else {
            EXPECT_TRUE(e.AddFileAttachment2(X(path(c.file)), X(c.given))) << c.file;
        }
    }
    // A file that is not there changes nothing.
    XString none;
    EXPECT_FALSE(e.AddFileAttachment(X(path("missing.bin")), none));
    EXPECT_NE(logText(e).find("Failed to add file attachment"), std::string::npos);

    const int n = static_cast<int>(std::size(cases));
    EXPECT_EQ(e.get_NumAttachments(), n);
    EXPECT_EQ(e.GetAttachmentSize(-1), 0);
    EXPECT_NE(logText(e).find("Index out of range: no attachment at index = -1."),
              std::string::npos);
    EXPECT_EQ(e.GetAttachmentSize(n), 0);
    XString name;
    EXPECT_FALSE(e.GetAttachmentFilename(n, name));
    EXPECT_EQ(S(name), "");

    Described d(describeOne(writeMessage(e, "files")));
    ASSERT_EQ(d.files.size() + d.texts.size(), static_cast<size_t>(n) + 1);
    ASSERT_EQ(d.files.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].file);
        std::string bytes = readFile(path(cases[i].file));
        EXPECT_EQ(e.GetAttachmentSize(i), static_cast<int32_t>(bytes.size()));
        EXPECT_TRUE(e.GetAttachmentFilename(i, name));
        EXPECT_EQ(S(name), cases[i].file);
        EXPECT_EQ(d.files[i].name, cases[i].file);
        EXPECT_EQ(d.files[i].type, cases[i].type);
        EXPECT_EQ(d.files[i].encoding, cases[i].encoding);
        // Quoted-printable text has canonical CRLF line breaks, which python3
        // hands back as LF.
        std::string theirs = d.files[i].bytes;
        if (StringBuffer(cases[i].encoding).equals("quoted-printable")) bytes = lf(bytes);
        EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(theirs.data()), theirs.size()),
                  hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    }

    // Renaming changes both the name and the filename python3 sees.
    EXPECT_TRUE(e.SetAttachmentFilename(0, X("  renamed.pdf\r\n")));
    Described r(describeOne(writeMessage(e, "renamed")));
    EXPECT_EQ(r.files[0].name, "renamed.pdf");
    EXPECT_NE(r.raw.find("name=\"renamed.pdf\""), std::string::npos);
}

// Which parts DropAttachments takes away, on a message python3 built.
TEST_F(EmailAttach, DropRules) {
    buildPeerMessages();
    ClsEmail e;
    LogNull log;
    ASSERT_TRUE(e.loadEml(X(peerFile("drop.eml")), log));
    // application/pdf, inline image with a name, attached text, the .pem
    // part; the signature part is never an attachment.
    EXPECT_EQ(e.get_NumAttachments(), 4);
    e.DropAttachments();
    EXPECT_EQ(e.get_NumAttachments(), 0);
    Described d(describeOne(writeMessage(e, "dropped")));
    struct Kept {
        const char* type;
        bool text;
    } kept[] = {{"text/plain", true}, {"text/html", true}, {"application/pkcs7-signature", false}};
    std::vector<std::string> types;
    for (const auto& t : d.texts)
        types.push_back(t.type);
    for (const auto& f : d.files)
        types.push_back(f.type);
    ASSERT_EQ(types.size(), std::size(kept));
    for (const auto& k : kept)
        EXPECT_NE(std::find(types.begin(), types.end(), k.type), types.end()) << k.type;

    // One at a time: index 1 of four goes, an index past the end fails.
    ClsEmail one;
    ASSERT_TRUE(one.loadEml(X(peerFile("drop.eml")), log));
    XString before;
    ASSERT_TRUE(one.GetAttachmentFilename(2, before));
    EXPECT_TRUE(one.DropSingleAttachment(1));
    EXPECT_EQ(one.get_NumAttachments(), 3);
    XString after;
    ASSERT_TRUE(one.GetAttachmentFilename(1, after));
    EXPECT_EQ(S(after), S(before));
    EXPECT_FALSE(one.DropSingleAttachment(3));
    EXPECT_NE(logText(one).find("Index out of range: no attachment at index = 3."),
              std::string::npos);
    EXPECT_EQ(one.get_NumAttachments(), 3);
}

// Names chosen by the sender can only name a file inside the target.
TEST_F(EmailAttach, SavesLandInsideTheTargetOnly) {
    buildPeerMessages();
    const fs::path sandbox = dir_ / "sandbox";
    const fs::path target = sandbox / "in" / "deeper";
    fs::create_directories(sandbox);
    writeFile((sandbox / "outside.txt").string(), "untouched");

    ClsEmail e;
    LogNull log;
    ASSERT_TRUE(e.loadEml(X(peerFile("hostile.eml")), log));
    ASSERT_EQ(e.get_NumAttachments(), 8);
    // Names as a script could set them, never cleaned on the way in.
    const char* raw[] = {"../../../escaped1", "/tmp/escaped2", "C:escaped3", "..\\..\\escaped4"};
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(e.SetAttachmentFilename(i, X(raw[i])));
    // A link standing at a name the save will use points outside.
    fs::create_directories(target);
    fs::create_symlink(sandbox / "outside.txt", target / "escaped1");

    Described py(describeOne(peerFile("hostile.eml")));
    ASSERT_EQ(py.files.size(), 8u);
    EXPECT_TRUE(e.SaveAllAttachments(X(target.string())));
    EXPECT_EQ(readFile((sandbox / "outside.txt").string()), "untouched");
    EXPECT_FALSE(fs::is_symlink(target / "escaped1"));

    // Every file is directly inside the target, one per attachment, with
    // the bytes python3 decodes, and under the name the object now holds.
    std::set<std::string> all = filesBelow(sandbox);
    EXPECT_EQ(all.count("outside.txt"), 1u);
    all.erase("outside.txt");
    EXPECT_EQ(all.size(), 8u);
    for (const auto& f : all)
        EXPECT_EQ(f.rfind("in/deeper/", 0), 0u) << f;
    const std::string expectedNames[] = {"escaped1", "escaped2", "C_escaped3", "escaped4",
                                         "", // "..": generated
                                         "", // empty: generated
                                         "", // URL without a name: generated
                                         // The reader kept "get?id=1" of the URL.
                                         "getid=1"};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        XString name;
        ASSERT_TRUE(e.GetAttachmentFilename(i, name));
        std::string n = S(name);
        if (!expectedNames[i].empty())
            EXPECT_EQ(n, expectedNames[i]);
        else
            EXPECT_TRUE(n.size() == 19 && n.rfind("attachment_", 0) == 0 && n.substr(15) == ".dat")
                << n;
        EXPECT_EQ(readFile((target / n).string()), py.files[i].bytes);
    }

    // Saving again replaces the files in place.
    EXPECT_TRUE(e.SaveAttachedFile(7, X(target.string())));
    EXPECT_EQ(readFile((target / "getid=1").string()), py.files[7].bytes);
    // A URL set as the name: the name parameter, itself cleaned, is used.
    EXPECT_TRUE(e.SetAttachmentFilename(3, X("https://example.org/a:b|c")));
    EXPECT_TRUE(e.SaveAttachedFile(3, X(target.string())));
    EXPECT_EQ(readFile((target / "a_b_c").string()), py.files[3].bytes);
}

TEST_F(EmailAttach, OneBlockedTargetFailsTheSaveButNotTheOthers) {
    buildPeerMessages();
    ClsEmail e;
    LogNull log;
    ASSERT_TRUE(e.loadEml(X(peerFile("three.eml")), log));
    const fs::path target = dir_ / "out";
    fs::create_directories(target / "b.bin");
    EXPECT_FALSE(e.SaveAllAttachments(X(target.string())));
    const std::string text = logText(e);
    EXPECT_NE(text.find("numSaved"), std::string::npos);
    EXPECT_EQ(readFile((target / "a.bin").string()), "a.bina.bina.bin");
    EXPECT_EQ(readFile((target / "c.bin").string()), "c.binc.binc.bin");
    EXPECT_TRUE(fs::is_directory(target / "b.bin"));

    // No attachments: nothing to do, which is success.
    ClsEmail empty;
    EXPECT_TRUE(empty.SaveAllAttachments(X(target.string())));
    // An index with no attachment fails.
    EXPECT_FALSE(e.SaveAttachedFile(3, X(target.string())));
}

// Attachments of one message that share a name each get a file of their
// own: a name this save-all already wrote becomes "name (N).ext" with the
// first N that is free (a file there before the call is left alone), and
// the attachment takes that name. A file that was there under the name
// itself is replaced, as a single save does.
TEST_F(EmailAttach, SaveAllGivesAttachmentsSharingANameFilesOfTheirOwn) {
    buildPeerMessages();
    ClsEmail e;
    LogNull log;
    ASSERT_TRUE(e.loadEml(X(peerFile("samename.eml")), log));
    Described py(describeOne(peerFile("samename.eml")));
    ASSERT_EQ(e.get_NumAttachments(), 6);
    ASSERT_EQ(py.files.size(), 6u);
    const fs::path target = dir_ / "same";
    fs::create_directories(target);
    writeFile((target / "same.bin").string(), "there before, replaced");
    writeFile((target / "same (3).bin").string(), "there before, kept");

    ASSERT_TRUE(e.SaveAllAttachments(X(target.string()))) << logText(e);
    EXPECT_NE(logText(e).find("An attachment saved before in this call has the same name."),
              std::string::npos);
    const std::string names[] = {"same.bin",     "same (2).bin", "same (2) (2).bin",
                                 "same (4).bin", "noext",        "noext (2)"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        XString name;
        ASSERT_TRUE(e.GetAttachmentFilename(i, name));
        EXPECT_EQ(S(name), names[i]);
        EXPECT_EQ(readFile((target / names[i]).string()), py.files[i].bytes);
    }
    EXPECT_EQ(readFile((target / "same (3).bin").string()), "there before, kept");
    const std::set<std::string> expected = {"same.bin",     "same (2).bin", "same (2) (2).bin",
                                            "same (3).bin", "same (4).bin", "noext",
                                            "noext (2)"};
    EXPECT_EQ(filesBelow(target), expected);

    // Saving again writes the same files over themselves: nothing new.
    ASSERT_TRUE(e.SaveAllAttachments(X(target.string()))) << logText(e);
    EXPECT_EQ(filesBelow(target), expected);
    EXPECT_EQ(readFile((target / "same (4).bin").string()), py.files[3].bytes);
}

// A numbered name is the attachment's only if it is still free when the
// file takes it: a file made there after the name was chosen (just before
// the rename), or a dangling link that was there all along, is left alone
// and the attachment takes the next free number.
TEST_F(EmailAttach, ANumberedNameTakenMeanwhileIsLeftAndTheNextOneUsed) {
    fs::create_directories(path("one"));
    fs::create_directories(path("two"));
    fs::create_directories(path("three"));
    ClsEmail e;
    for (const char* from : {"one", "two", "three"}) {
        writeFile(path(std::string(from) + "/twice.txt"), std::string("from ") + from);
        XString type;
        ASSERT_TRUE(e.AddFileAttachment(X(path(std::string(from) + "/twice.txt")), type));
    }
    const fs::path target = path("out");
    fs::create_directories(target);
    ASSERT_EQ(::symlink(path("nowhere").c_str(), (target / "twice (4).txt").c_str()), 0);
    appearOnRename = {"twice (2).txt"};
    const bool saved = e.SaveAllAttachments(X(target.string()));
    appearOnRename.clear();
    ASSERT_TRUE(saved) << logText(e);

    EXPECT_EQ(readFile((target / "twice (2).txt").string()), "made meanwhile");
    EXPECT_TRUE(fs::is_symlink(target / "twice (4).txt"));
    EXPECT_FALSE(fs::exists(path("nowhere")));
    const std::string names[] = {"twice.txt", "twice (3).txt", "twice (5).txt"};
    const char* from[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        XString name;
        ASSERT_TRUE(e.GetAttachmentFilename(i, name));
        EXPECT_EQ(S(name), names[i]);
        EXPECT_EQ(readFile((target / names[i]).string()), std::string("from ") + from[i]);
    }
    EXPECT_EQ(filesBelow(target),
              (std::set<std::string>{"twice.txt", "twice (2).txt", "twice (3).txt", "twice (4).txt",
                                     "twice (5).txt"}));
}

// A saved attachment replaces a file of its name through a file beside it
// and keeps that file's permissions (a private file stays private); a new
// file gets 0666 less the umask.
TEST_F(EmailAttach, ASaveKeepsThePermissionsOfTheFileItReplaces) {
    writeFile(path("a.txt"), "new a");
    ClsEmail e;
    XString type;
    ASSERT_TRUE(e.AddFileAttachment(X(path("a.txt")), type));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const fs::path out = path("out");
    fs::create_directories(out);
    for (const mode_t before : {mode_t(0600), mode_t(0640), mode_t(0)}) {
        SCOPED_TRACE(before);
        const std::string file = (out / "a.txt").string();
        fs::remove(file);
        if (before != 0) {
            writeFile(file, "old");
            ASSERT_EQ(::chmod(file.c_str(), before), 0);
        }
        ASSERT_TRUE(e.SaveAttachedFile(0, X(out.string()))) << logText(e);
        EXPECT_EQ(readFile(file), "new a");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, before != 0 ? before : (0666 & ~mask));
        EXPECT_EQ(filesBelow(out), std::set<std::string>{"a.txt"});
    }
}

// On a full disk an attachment that does not fit leaves no cut file, and a
// file already there under its name stays as it was; the others are saved.
TEST_F(EmailAttach, AFullDiskLeavesNoCutFileAndExistingFilesWhole) {
    testhelp::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "no 5 MB tmpfs can be mounted here (needs root)";
    writeFile(path("a.txt"), "small a");
    std::string big;
    for (int i = 0; big.size() < (8u << 20); ++i)
        big += std::to_string(i) + ",";
    writeFile(path("big.bin"), big);
    writeFile(path("c.txt"), "small c");
    ClsEmail e;
    for (const char* f : {"a.txt", "big.bin", "c.txt"}) {
        XString type;
        ASSERT_TRUE(e.AddFileAttachment(X(path(f)), type)) << f;
    }
    writeFile(disk.file("big.bin"), "old content");
    EXPECT_FALSE(e.SaveAllAttachments(X(disk.path())));
    const std::string text = logText(e);
    EXPECT_NE(text.find("numSaved: 2"), std::string::npos) << text;
    EXPECT_EQ(readFile(disk.file("big.bin")), "old content");
    EXPECT_EQ(readFile(disk.file("a.txt")), "small a");
    EXPECT_EQ(readFile(disk.file("c.txt")), "small c");
    // Nothing else: no part of the big one under another name.
    EXPECT_EQ(filesBelow(disk.path()), (std::set<std::string>{"a.txt", "big.bin", "c.txt"}));
    // Where it fits, it is saved whole.
    EXPECT_TRUE(e.SaveAttachedFile(1, X(path("saved"))));
    EXPECT_EQ(readFile(path("saved/big.bin")), big);
}

} // namespace
} // namespace tessaro::test
