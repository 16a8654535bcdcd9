// The TsZip and TsZipEntry plug-ins as a script reaches them through the
// stand-in host: the member list, every property and method answering, entry
// objects handed across plug-ins, and entries that outlive their archive.
#include "tests/support/HostTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaro::host;
using namespace tessaro::moa;

namespace {

// Reaches the plug-ins by member name through the host and compares what comes back as printed
// text. The fixture owns one TsZip, called zip here, and the short get, set and call forms go to
// it, while the longer forms take an entry or a second archive. Entry values that a test stores
// are references of their own and are released by the test, even after the archive has let its
// entries go. The last two tests run example scripts in a tshost child process and search its
// output.
class ZipMembers : public tessaro::hosttest::OneObjectFixture {
protected:
    ZipMembers() : OneObjectFixture({"TsZip", "TsZipEntry", "TsMailMan", "TsEmail"}, "TsZip") {}

    // Makes an entry print as "entry" and any other object as "object", so that a test can tell a
    // TsZipEntry from void or from an object of another class.
    std::string objectLabel(MoaSymbol cls) override {
        return cls == host.symbol("TsZipEntry") ? "entry" : "object";
    }

    // The members of the archive under test.
    using HostFixture::call;
    using HostFixture::get;
    using HostFixture::set;
    // Declaring these short forms would hide the base class forms that take an object first, which
    // is why the using declarations above bring those back in.
    MoaValue get(const char* name, MoaError* err = nullptr, std::vector<MoaValue> indexes = {}) {
        return get(zip, name, err, std::move(indexes));
    }
    MoaError set(const char* name, MoaValue value) { return set(zip, name, value); }
    MoaValue call(const char* name, std::vector<MoaValue> args, MoaError* err = nullptr) {
        return call(zip, name, std::move(args), err);
    }

    std::string nameOf(const MoaValue& entry) { return show(get(entry, "FileName")); }
    // The name of an entry value that is not needed afterwards.
    std::string nameOnce(MoaValue entry) {
        // The name has to be read before the release, since the value must not be used after it.
        std::string s = nameOf(entry);
        host.values().release(entry);
        return s;
    }

    // This is a reference to the base fixture's object, not a second one. Assigning to zip
    // therefore replaces the object that the base fixture holds.
    MoaValue& zip = obj;
};

TEST_F(ZipMembers, MemberListTextIsByteExact) {
    // The two leading bytes stand in a literal of their own because a hex escape swallows every
    // hex digit after it: written together with common, the letter c would become part of the
    // escape.
    const std::string expected =
        "\xA1\xE1"
        "common\r-Interface:STRING\r+DirectorCode:STRING\rPointer:LONG_PTR\rPPointer():LONG_PTR\r"
        "\xA1\xE1"
        "TsZip\rNewZip(filename:STRING):BOOL\r"
        "AppendFiles(filepath:STRING,recurse:BOOL,progress:TsZipProgress):BOOL\r"
        "AppendZip(zip:STRING):BOOL\rCloseZip():void\r"
        "Unzip(path:STRING,progress:TsZipProgress):INT\r"
        "UnzipNewer(path:STRING,progress:TsZipProgress):INT\r"
        "UnzipInto(path:STRING,progress:TsZipProgress):INT\rQuickAppend(zipfile:STRING):BOOL\r"
        "SetCompressionLevel(level:INT):void\rWriteZip(progress:TsZipProgress):BOOL\r"
        "WriteZipAndClose(progress:TsZipProgress):BOOL\r"
        "OpenZip(path:STRING,progress:TsZipProgress):INT\r"
        "WriteExe(path:STRING,progress:TsZipProgress):BOOL\rFirstEntry():TsZipEntry\r"
        "AppendNew(filename:STRING):TsZipEntry\rAppendNewDir(folder:STRING):TsZipEntry\r"
        "FirstMatchingEntry(pattern:STRING):TsZipEntry\rDeleteEntry(entry:TsZipEntry):BOOL\r"
        "InsertNew(filename:STRING,beforeIndex:INT):TsZipEntry\r"
        "Extract(dirPath:STRING,progress:TsZipProgress):BOOL\r"
        "ExtractNewer(dirPath:STRING,progress:TsZipProgress):BOOL\r"
        "OpenFromWeb(url:STRING,progress:TsZipProgress):BOOL\r"
        "ExtractMatching(dirPath:STRING,pattern:STRING,progress:TsZipProgress):BOOL\r"
        "AppendOneFileOrDir(fileOrDirName:STRING,saveExtraPath:BOOL):BOOL\r"
        "UnzipMatching(dirPath:STRING,pattern:STRING,verbose:BOOL,progress:TsZipProgress):INT\r"
        "UnzipMatchingInto(dirPath:STRING,pattern:STRING,verbose:BOOL,progress:TsZipProgress):"
        "INT\r+Utf8:BOOL\r+PasswordProtect:BOOL\r#Password:STRING\r+Encryption:INT\r"
        "+OemCodePage:INT\r+EncryptKeyLength:INT\r-NumEntries:INT\r"
        "-EntryByID[entryID:INT]:TsZipEntry\r-EntryByIndex[index:INT]:TsZipEntry\r"
        "-EntryByName[name:STRING]:TsZipEntry\r-FileCount:INT\r-HasZipFormatErrors:BOOL\r"
        "+CaseSensitive:BOOL\r+TextFlag:BOOL\r+OverwriteExisting:BOOL\r+VerboseLogging:BOOL\r"
        "+IgnoreAccessDenied:BOOL\r+ClearReadOnlyAttr:BOOL\r-VerifyPassword:BOOL\r"
        "+DecryptPassword:STRING\r+EncryptPassword:STRING\r+DiscardPaths:BOOL\r"
        "+ClearArchiveAttribute:BOOL\r+Comment:STRING\r+FileName:STRING\r+PathPrefix:STRING\r";
    // ISO-8859-1 holds each character in one byte, and the comparison below counts on A1 and E1
    // being single bytes, so the code is set before the list is read.
    EXPECT_EQ(set("DirectorCode", str("ISO-8859-1")), kMoaOk);
    // The list is reachable both as a property and as a method, and the lower case spelling shows
    // that the property name is matched without regard to case. The added quotes are those that
    // show puts round text.
    EXPECT_EQ(show(get("interface")), "\"" + expected + "\"");
    EXPECT_EQ(show(call("Interface", {})), "\"" + expected + "\"");
}

TEST_F(ZipMembers, EveryPropertyReadsAndWrites) {
    struct Prop {
        const char* name;
        const char* initial;
        MoaLong value;
        // Null marks a numeric member, for which value is written. Otherwise this text is written
        // and value is ignored.
        const char* text;
    } props[] = {
        {"Utf8", "0", 1, nullptr},
        {"PasswordProtect", "0", 1, nullptr},
        {"Encryption", "0", 4, nullptr},
        {"OemCodePage", "437", 850, nullptr},
        {"EncryptKeyLength", "128", 256, nullptr},
        {"CaseSensitive", "0", 1, nullptr},
        {"TextFlag", "0", 1, nullptr},
        {"OverwriteExisting", "1", 0, nullptr},
        {"VerboseLogging", "0", 1, nullptr},
        {"IgnoreAccessDenied", "1", 0, nullptr},
        {"ClearReadOnlyAttr", "0", 1, nullptr},
        {"DiscardPaths", "0", 1, nullptr},
        {"ClearArchiveAttribute", "0", 1, nullptr},
        {"DecryptPassword", "\"\"", 0, "dpw"},
        {"EncryptPassword", "\"\"", 0, "epw"},
        {"Comment", "\"\"", 0, "a comment"},
        {"FileName", "\"unnamed.zip\"", 0, "x.zip"},
        {"PathPrefix", "\"\"", 0, "pre/"},
    };
    for (const Prop& p : props) {
        SCOPED_TRACE(p.name);
        // All members are tried on one object, so this also shows that writing the earlier ones
        // did not disturb this one: EncryptKeyLength still reads 128 after Encryption has been set
        // to 4 and then cleared.
        EXPECT_EQ(show(get(p.name)), p.initial);
        EXPECT_EQ(set(p.name, p.text ? str(p.text) : num(p.value)), kMoaOk);
        std::string want = p.text ? "\"" + std::string(p.text) + "\"" : std::to_string(p.value);
        EXPECT_EQ(show(get(p.name)), want);
        // A missing value gives the member's default: 0 or empty text.
        show(call((std::string("Put_") + p.name).c_str(), {}));
        // The default is not the initial value: OemCodePage goes from 437 to 850 and then to 0,
        // not back to 437.
        EXPECT_EQ(show(get(p.name)), p.text ? "\"\"" : "0");
    }
    // Writing a read-only member gives the same error as naming a property that does not exist.
    for (const char* ro : {"NumEntries", "FileCount", "HasZipFormatErrors"}) {
        EXPECT_EQ(show(get(ro)), "0") << ro;
        EXPECT_EQ(set(ro, num(1)), kMoaErrNoProperty) << ro;
    }
    EXPECT_EQ(show(get("VerifyPassword")), "1");
    // Password is write-only and sets both passwords.
    EXPECT_EQ(set("Password", str("both")), kMoaOk);
    // The loop above left both passwords empty, so this text can only have come from Password.
    EXPECT_EQ(show(get("DecryptPassword")), "\"both\"");
    EXPECT_EQ(show(get("EncryptPassword")), "\"both\"");
    MoaError err = kMoaOk;
    show(get("Password", &err));
    EXPECT_EQ(err, kMoaErrNoProperty);
    show(call("NoSuchMethod", {}, &err));
    EXPECT_EQ(err, kMoaErrNoMethod);
}

TEST_F(ZipMembers, EntriesAreMadeListedFoundAndDeleted) {
    EXPECT_EQ(show(call("NewZip", {str("a.zip")})), "1");
    MoaValue x = call("AppendNew", {str("docs\\x.txt")});
    ASSERT_EQ(describe(x), "entry");
    // Backslashes in a given name are stored as slashes.
    EXPECT_EQ(nameOf(x), "\"docs/x.txt\"");
    MoaValue d = call("AppendNewDir", {str("docs")});
    EXPECT_EQ(show(get(d, "IsDirectory")), "1");
    EXPECT_EQ(show(get(x, "IsDirectory")), "0");
    // Inserting before index 0 puts the entry at the front although it was made last, so the list
    // is now first.txt, docs/x.txt, docs. Of these 3 entries FileCount leaves out the folder and
    // gives 2.
    MoaValue first = call("InsertNew", {str("first.txt"), num(0)});
    EXPECT_EQ(show(get("NumEntries")), "3");
    EXPECT_EQ(show(get("FileCount")), "2");
    EXPECT_EQ(nameOnce(call("FirstEntry", {})), "\"first.txt\"");
    // Matching follows list order and ignores case: docs/x.txt fits the pattern too and was made
    // earlier, but first.txt now stands before it. The IDs are compared because they identify the
    // entry, whichever object stands for it.
    MoaValue match = call("FirstMatchingEntry", {str("*.TXT")});
    EXPECT_EQ(show(get(match, "EntryID")), show(get(first, "EntryID")));
    host.values().release(match);
    // By index, id and name, as methods and as indexed properties.
    EXPECT_EQ(nameOnce(call("GetEntryByIndex", {num(1)})), "\"docs/x.txt\"");
    // Indexes run from 0 to 2 here. One past the end answers void.
    EXPECT_EQ(show(get("EntryByIndex", nullptr, {num(3)})), "void");
    EXPECT_EQ(show(call("GetEntryByIndex", {})), "entry"); // default index 0
    MoaValue byId = get("EntryByID", nullptr, {get(x, "EntryID")});
    EXPECT_EQ(nameOf(byId), "\"docs/x.txt\"");
    host.values().release(byId);
    // Lookup by name ignores both case and a trailing slash, so DOCS/ finds the folder stored as
    // docs.
    EXPECT_EQ(nameOnce(get("EntryByName", nullptr, {str("DOCS/")})), "\"docs\"");
    EXPECT_EQ(show(call("GetEntryByName", {str("missing")})), "void");
    // NextEntry walks the list from an entry.
    MoaValue next = call(first, "NextEntry", {});
    EXPECT_EQ(nameOf(next), "\"docs/x.txt\"");
    host.values().release(next);
    // The folder is last in the list, so the walk ends with void.
    EXPECT_EQ(show(call(d, "NextEntry", {})), "void");
    // DeleteEntry takes only entry objects of this archive.
    EXPECT_EQ(show(call("DeleteEntry", {})), "0");
    EXPECT_EQ(show(call("DeleteEntry", {num(5)})), "0");
    EXPECT_EQ(show(call("DeleteEntry", {host.newObject("TsMailMan")})), "0");
    EXPECT_EQ(show(call("DeleteEntry", {host.newObject("TsZipEntry")})), "0");
    MoaValue other = host.newObject("TsZip");
    // The foreign entry has the same name as x on purpose. A deletion that went by name would
    // remove the wrong entry here, so the refusal shows that the owning archive is what counts.
    MoaValue foreign = call(other, "AppendNew", {str("docs/x.txt")});
    EXPECT_EQ(show(call("DeleteEntry", {keep(foreign)})), "0");
    EXPECT_EQ(show(get(other, "NumEntries")), "1");
    host.values().release(foreign);
    host.values().release(other);
    // x is passed through keep because its name is read again after the deletion.
    EXPECT_EQ(show(call("DeleteEntry", {keep(x)})), "1");
    EXPECT_EQ(show(get("NumEntries")), "2");
    // The deleted entry still reads until the archive drops its entries.
    EXPECT_EQ(nameOf(x), "\"docs/x.txt\"");
    host.values().release(x);
    show(call("CloseZip", {}));
    EXPECT_EQ(show(get("NumEntries")), "0");
    // A held entry can still be called once its archive has dropped it, but it describes nothing:
    // the name is empty, the ID is 0 and DeleteEntry refuses it.
    EXPECT_EQ(nameOf(first), "\"\"");
    EXPECT_EQ(show(get(first, "EntryID")), "0");
    EXPECT_EQ(show(call("DeleteEntry", {keep(first)})), "0");
    host.values().release(first);
    host.values().release(d);
}

TEST_F(ZipMembers, EntryKeepsItsArchiveAliveAfterTheTsZipGoes) {
    MoaValue e = call("AppendNew", {str("survivor.txt")});
    host.values().release(zip);
    // The fixture gets a new object in place of the one just released, so that its later use and
    // clean-up do not meet a dead value. The entry e is then the only thing from the old archive
    // still held.
    zip = host.newObject("TsZip");
    EXPECT_EQ(nameOf(e), "\"survivor.txt\"");
    host.values().release(e);
}

TEST_F(ZipMembers, OpensRealArchives) {
    const std::string sample = std::string(TS_TEST_DATA) + "/zip/sample.zip";
    EXPECT_EQ(show(call("OpenZip", {str(sample.c_str())})), "1");
    EXPECT_EQ(show(get("NumEntries")), "3");
    EXPECT_EQ(show(get("FileCount")), "2");
    EXPECT_EQ(show(get("HasZipFormatErrors")), "0");
    EXPECT_EQ(show(get("Comment")), "\"Made by Info-ZIP zip for the tessaro examples\"");
    EXPECT_EQ(show(get("FileName")), "\"" + sample + "\"");
    EXPECT_EQ(nameOnce(call("FirstEntry", {})), "\"readme.txt\"");
    MoaValue dir = call("GetEntryByIndex", {num(1)});
    // A folder read from an archive keeps its trailing slash, unlike one made with
    // AppendNewDir("docs"), which reads back as docs.
    EXPECT_EQ(nameOf(dir), "\"docs/\"");
    EXPECT_EQ(show(get(dir, "IsDirectory")), "1");
    MoaValue guide = call("GetEntryByName", {str("Docs/Guide.txt")});
    EXPECT_EQ(nameOf(guide), "\"docs/guide.txt\"");
    EXPECT_EQ(nameOnce(call("GetEntryByID", {get(guide, "EntryID")})), "\"docs/guide.txt\"");
    // Opening again discards the old entries.
    EXPECT_EQ(show(call("OpenZip", {str(sample.c_str())})), "1");
    // The same file was opened, yet the old entry is not matched up with its new counterpart; it
    // reads as empty from now on.
    EXPECT_EQ(nameOf(guide), "\"\"");
    host.values().release(dir);
    host.values().release(guide);
    // A streamed archive: sizes only in data descriptors.
    char streamed[] = "/tmp/tszip-streamed-XXXXXX";
    // mkstemp writes the final name into the array, so it cannot be a constant string. Only the
    // name is needed, so the descriptor is closed and the shell fills the file.
    int fd = mkstemp(streamed);
    ASSERT_GE(fd, 0);
    close(fd);
    // Data from a pipe into a pipe: the sizes can only follow the data.
    std::string cmd =
        std::string("printf 'streamed streamed streamed' | zip -q - - | cat > ") + streamed;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(show(call("OpenZip", {str(streamed)})), "1");
    EXPECT_EQ(show(get("NumEntries")), "1");
    // This flag is separate from the result of OpenZip: the archive opens with 1 and lists its
    // entry, and still the flag is set.
    EXPECT_EQ(show(get("HasZipFormatErrors")), "1");
    std::remove(streamed);
    // A failed open also discards what was there before: the single streamed entry is gone and the
    // count is 0.
    EXPECT_EQ(show(call("OpenZip", {str("/nonexistent/none.zip")})), "0");
    EXPECT_EQ(show(get("NumEntries")), "0");
}

TEST_F(ZipMembers, LaterOperationsAnswerTheirFailureValue) {
    struct Case {
        const char* method;
        std::vector<const char*> args;
        const char* result;
    } cases[] = {
        {"OpenZip", {"/tmp/x.zip"}, "0"},
        {"WriteZip", {}, "0"},
        {"WriteZipAndClose", {}, "0"},
        {"WriteExe", {"/proc/tszip-none/x.exe"}, "0"},
        // A URL without a host fails before any connect.
        {"OpenFromWeb", {"http:///x.zip"}, "0"},
        // A missing directory walked with recursion fails the call.
        {"AppendFiles", {"/nonexistent-tszip/none", "1"}, "0"},
        {"AppendZip", {"/tmp/none.zip"}, "0"},
        {"QuickAppend", {"/tmp/none.zip"}, "0"},
        // Adding a directory entry needs nothing on disk.
        {"AppendOneFileOrDir", {"/tmp"}, "1"},
        {"SetCompressionLevel", {}, "void"},
        {"SetPassword", {"pw"}, "void"},
    };
    for (const Case& c : cases) {
        // Writes go to a place that cannot be made.
        EXPECT_EQ(set("FileName", str("/proc/tszip-none/x.zip")), kMoaOk);
        // Every listed argument is passed as text, so the "1" that asks AppendFiles to recurse has
        // to be understood as a number by the plug-in.
        std::vector<MoaValue> args;
        for (const char* a : c.args)
            args.push_back(str(a));
        // A progress argument of the wrong class counts as none.
        args.push_back(host.newObject("TsZipEntry"));
        // Starting from an error value means that the call itself has to report success. A failing
        // operation is told by its return value alone, so kMoaOk is expected even where the result
        // is 0.
        MoaError err = kMoaErrNoMethod;
        EXPECT_EQ(show(call(c.method, args, &err)), c.result) << c.method;
        EXPECT_EQ(err, kMoaOk) << c.method;
    }
}

TEST_F(ZipMembers, NewTsZipEntryDescribesNothing) {
    // An entry made directly by a script belongs to no archive, so numbers read as 0, text as
    // empty, and methods answer their failure value.
    MoaValue e = host.newObject("TsZipEntry");
    EXPECT_EQ(nameOf(e), "\"\"");
    for (const char* p : {"EntryID", "IsDirectory", "CompressionLevel", "UncompressedLength",
                          "CompressedLength", "CompressionMethod", "EntryType", "Crc"})
        EXPECT_EQ(show(get(e, p)), "0") << p;
    EXPECT_EQ(show(call(e, "NextEntry", {})), "void");
    EXPECT_EQ(show(call(e, "Extract", {str("/tmp")})), "0");
    // The write is accepted without an error but has nowhere to go, as the name read next is still
    // empty.
    EXPECT_EQ(set(e, "FileName", str("x")), kMoaOk);
    EXPECT_EQ(nameOf(e), "\"\"");
    show(call(e, "Put_Utf8", {}));
    // After a Put without a value this reads 1, whereas Utf8 of TsZip reads 0 after the same call.
    EXPECT_EQ(show(get(e, "Utf8")), "1");
    host.values().release(e);
}

TEST(TsZipCommand, RunsTheListingExample) {
    // The script is named by a relative path, so the child has to start in the source directory.
    std::string cmd =
        "cd " + std::string(TS_SOURCE_DIR) + " && " + TS_TSHOST + " examples/zip-list.tss 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    // fread gives 0 at the end of the output, which ends the loop. Reading to the end before
    // pclose keeps the child from blocking on a full pipe or losing its reader.
    while (size_t n = fread(buf, 1, sizeof buf, pipe))
        output.append(buf, n);
    // pclose waits for the child and returns its wait status, from which the macro takes the exit
    // code.
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0) << output;
    for (const char* line :
         {"OpenZip: 1\n", "NumEntries: 3 FileCount: 2\n", "Entry: docs/guide.txt directory 0\n",
          "By index 1: docs/\n", "By id: docs/guide.txt\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
}

TEST(TsZipCommand, RunsTheExample) {
    // The script is named by its full path, so this child runs in whatever directory the test was
    // started in.
    std::string cmd = std::string(TS_TSHOST) + " " + TS_SOURCE_DIR + "/examples/zip-new.tss 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, pipe))
        output.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0) << output;
    EXPECT_NE(output.find("NumEntries: 3\n"), std::string::npos) << output;
    EXPECT_NE(output.find("First match: notes/readme.txt\n"), std::string::npos) << output;
    // One of the 3 entries counted above has been deleted by this point.
    EXPECT_NE(output.find("After delete: 2\n"), std::string::npos) << output;
}

} // namespace
