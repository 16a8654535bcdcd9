// An entry's data taken out as raw deflate bytes for another archive (the
// copy) and decoded to memory, for archives made by Info-ZIP zip and 7z;
// zlib reads the copies back independently.
#include "core/log/LogBase.h"
#include "core/output/OutputDataBuffer.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/support/PipelineFixtures.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/handles/ZipEntryDn.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;
using testhelp::Bytes;
using testhelp::rawInflate;
using testhelp::TextLog;

namespace {

// Checks that the compressed bytes taken from a zip entry are a raw deflate stream that inflates
// to the original data, whatever method or encryption the entry had. The first test builds
// archives with zip and 7z, opens them with the password set beforehand, and compares each file's
// copy, its copy through a handle and its decoded data with the source. The second does the same
// for entries made in memory from a buffer or a path, where the compression happens during the
// call. Failures print the lines gathered in the log.
std::string logOf(const TextLog& log) {
    std::string s;
    for (const auto& l : log.lines)
        s += l + "\n";
    return s;
}

// The files every archive of the table holds, by name.
std::map<std::string, std::string> sampleFiles() {
    // The 70000 bytes of text are more than the 65535 a single stored deflate block can hold. The
    // empty file and the one in a subdirectory bring in zero-length data and a directory entry.
    return {{"text.txt", textData(70000)},
            {"noise.bin", randomData(5000)},
            {"empty.txt", ""},
            {"sub/inner.txt", textData(300)}};
}

struct CopyCase {
    const char* label;
    const char* command; // run inside the source tree; writes ../a.zip
    // Must match the password inside the command; empty for the archives without encryption.
    const char* password;
};

TEST(EntryCopy, EveryMethodAndEncryptionGivesRawDeflateOfThePlainData) {
    const CopyCase cases[] = {
        {"deflated", "zip -q -r ../a.zip .", ""},
        {"stored", "zip -q -0 -r ../a.zip .", ""},
        {"traditional", "zip -q -P pw -r ../a.zip .", "pw"},
        {"7z AES-256", "7z a -bd -tzip -mem=AES256 -ppw ../a.zip . >/dev/null", "pw"},
        {"7z stored AES-128", "7z a -bd -tzip -mx=0 -mem=AES128 -ppw ../a.zip . >/dev/null", "pw"},
    };
    const auto files = sampleFiles();
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case, because zip and 7z add to an archive that already exists.
        TempDir dir;
        const std::string src = dir.path() + "/src";
        ASSERT_EQ(0, shellStatus("mkdir -p " + quote(src + "/sub")));
        for (const auto& [name, data] : files)
            ASSERT_TRUE(writeFile(src + "/" + name, data));
        ASSERT_EQ(0, shellStatus("cd " + quote(src) + " && " + c.command));

        ZipDn dn;
        ClsZip2& z = *dn.zip();
        XString path, pw;
        path.setFromUtf8((dir.path() + "/a.zip").c_str());
        pw.setFromUtf8(c.password);
        z.put_DecryptPassword(pw);
        TextLog log;
        ASSERT_TRUE(dn.openZipFile(path, nullptr, log)) << logOf(log);
        int seen = 0;
        for (int32_t i = 0; i < z.get_NumEntries(); ++i) {
            ClsZipEntry2* e = z.entryAt(i);
            StringBuffer name;
            e->getFileName(name);
            SCOPED_TRACE(name.getString());
            DataBuffer copy;
            ASSERT_TRUE(e->copyCompressed(copy, log)) << logOf(log);
            // The archives also list sub/, which has no counterpart in files, so files.at would
            // throw for it. Its copy succeeds with no bytes, and it is left out of the count.
            if (e->isDirectory()) {
                EXPECT_EQ(0u, copy.getSize());
                continue;
            }
            const std::string& want = files.at(name.getString());
            Bytes plain;
            // Empty data is copied as no bytes at all, not as an empty deflate stream, which would
            // take 2 bytes. There is nothing to inflate, so only the size is checked.
            if (want.empty()) {
                EXPECT_EQ(0u, copy.getSize());
            } else {
                ASSERT_TRUE(rawInflate(copy.getData(), copy.getSize(), plain));
                EXPECT_EQ(want, std::string(plain.begin(), plain.end()));
            }
            // The same entry through its handle, and decoded to memory.
            ZipEntryDn handle(dn.zipSystem(), e->getId(), i);
            DataBuffer again, decoded;
            ASSERT_TRUE(handle.copyCompressed(again, log));
            // Taking the data once must not use it up: a second copy through the handle has to be
            // identical.
            EXPECT_TRUE(again.equals(copy));
            ASSERT_TRUE(handle.inflateToBuffer(decoded, log)) << logOf(log);
            EXPECT_EQ(want, std::string(reinterpret_cast<const char*>(decoded.getData()),
                                        decoded.getSize()));
            ++seen;
        }
        // One for each sample file, so an archive that lost entries cannot pass by looping less.
        EXPECT_EQ(4, seen);
    }
}

TEST(EntryCopy, DataAndFileEntriesAreDeflatedAndNewDirectoriesGiveNothing) {
    TempDir dir;
    const std::string data = textData(20000);
    ASSERT_TRUE(writeFile(dir.path() + "/f.txt", data));
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    XString name;
    name.setFromUtf8("d.txt");
    ClsZipEntry2* made = z.AppendNew(name);
    ASSERT_NE(nullptr, made);
    TextLog log;
    DataBuffer deflated;
    ASSERT_TRUE(made->copyCompressed(deflated, log));
    EXPECT_EQ(0u, deflated.getSize()); // empty data entry

    // These entries are freed by the test, while the one from AppendNew is not. They are declared
    // after dn and so destroyed before the archive whose pointer they were given.
    std::unique_ptr<ClsZipEntry2> withData(ClsZipEntry2::createDataEntry(
        &z, "x.txt", data.data(), static_cast<uint32_t>(data.size())));
    std::unique_ptr<ClsZipEntry2> file(
        ClsZipEntry2::createFileEntry(&z, false, "f.txt", (dir.path() + "/f.txt").c_str()));
    // Creating an entry for a path that does not exist still gives an object; the error shows only
    // when its data is asked for.
    std::unique_ptr<ClsZipEntry2> missing(
        ClsZipEntry2::createFileEntry(&z, false, "g.txt", (dir.path() + "/none").c_str()));
    std::unique_ptr<ClsZipEntry2> newDir(ClsZipEntry2::createNewDirEntry(&z, "d/"));
    for (ClsZipEntry2* e : {withData.get(), file.get()}) {
        ASSERT_TRUE(e->copyCompressed(deflated, log)) << logOf(log);
        Bytes plain;
        ASSERT_TRUE(rawInflate(deflated.getData(), deflated.getSize(), plain));
        EXPECT_EQ(data, std::string(plain.begin(), plain.end()));
        // Stored blocks would inflate to the same text but take more than 20000 bytes, so the
        // limit of 10000 shows that the data was really compressed.
        EXPECT_LT(deflated.getSize(), data.size() / 2);
    }
    // The same through an output, with the CRC of the plain data.
    {
        DataBuffer viaFile, viaData;
        OutputDataBuffer a(&viaFile), b(&viaData);
        uint64_t csize = 0;
        uint32_t crc = 0;
        // Starts as true so that the check below proves compressFile sets it.
        bool isDir = true;
        ASSERT_TRUE(file->compressFile(&a, csize, crc, isDir, log)) << logOf(log);
        EXPECT_FALSE(isDir);
        EXPECT_EQ(csize, viaFile.getSize());
        // The CRC covers the 20000 plain bytes, as a zip record needs, while csize counts the
        // compressed ones.
        EXPECT_EQ(crc, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                     static_cast<uInt>(data.size()))));
        ASSERT_TRUE(withData->compressData(&b, csize, crc, log)) << logOf(log);
        // A file and a buffer with the same content must give the same compressed bytes.
        EXPECT_TRUE(viaData.equals(viaFile));
        Bytes plain;
        ASSERT_TRUE(rawInflate(viaData.getData(), viaData.getSize(), plain));
        EXPECT_EQ(data, std::string(plain.begin(), plain.end()));
        // Runs after viaFile has been compared, since it is given the same output.
        EXPECT_FALSE(missing->compressFile(&a, csize, crc, isDir, log));
    }
    EXPECT_FALSE(missing->copyCompressed(deflated, log));
    // A new directory entry refuses the copy, unlike a directory read from an archive, which
    // succeeds with no bytes.
    EXPECT_FALSE(newDir->copyCompressed(deflated, log));
}

} // namespace
