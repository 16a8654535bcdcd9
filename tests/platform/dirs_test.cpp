/*
 * Checks the Windows-style directory search on a real directory: order of results, wildcard
 * matching, attributes and error codes. The helper runs a whole search and collects its results,
 * while single calls cover the failures.
 */
#include "platform/dirs.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tessaro::platform;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;

namespace {

// Returns an empty list if nothing matches. attrs, when given, runs parallel to the names.
std::vector<std::string> names(const std::string& search, std::vector<uint32_t>* attrs = nullptr) {
    std::vector<std::string> out;
    FindData d;
    FindHandle h = findFirstFile(search.c_str(), d);
    if (h == kInvalidFindHandle) return out;
    // findFirstFile has already delivered the first entry, so it is stored before the next is
    // requested.
    do {
        out.push_back(d.name);
        if (attrs) attrs->push_back(d.attributes);
    } while (findNextFile(h, d));
    // Read before findClose, which might change the last error.
    EXPECT_EQ(getLastError(), kErrorNoMoreFiles);
    findClose(h);
    return out;
}

} // namespace

TEST(PlatformDirs, SearchOrderPatternsAndAttributes) {
    TempDir dir;
    const std::string d = dir.path();
    // The "--" keeps touch from taking -first as an option.
    runCommand("cd " + d +
               " && mkdir sub && printf abc > B.TXT && touch -- a.txt -first .hid && "
               "ln -s sub linkdir && ln -s gone dangling");
    std::string win = d + "\\";
    std::vector<uint32_t> attrs;
    // The dot entries lead, then names follow in byte order, capitals before small letters. "*.*"
    // also matches names without a dot, and the dangling link is left out.
    EXPECT_EQ(names(win + "*.*", &attrs),
              (std::vector<std::string>{".", "..", "-first", ".hid", "B.TXT", "a.txt", "linkdir",
                                        "sub"}));
    ASSERT_EQ(attrs.size(), 8u);
    EXPECT_EQ(attrs[6] & (kFileAttributeDirectory | kFileAttributeReparsePoint),
              kFileAttributeDirectory | kFileAttributeReparsePoint);
    EXPECT_EQ(attrs[7] & kFileAttributeReparsePoint, 0u);
    EXPECT_NE(attrs[3] & kFileAttributeHidden, 0u);
    EXPECT_EQ(names(win + "*.txt"), (std::vector<std::string>{"B.TXT", "a.txt"}));
    EXPECT_EQ(names(win + "?.TxT"), (std::vector<std::string>{"B.TXT", "a.txt"}));
    FindData one;
    FindHandle h = findFirstFile((win + "B.TXT").c_str(), one);
    ASSERT_NE(h, kInvalidFindHandle);
    EXPECT_EQ(one.size, 3u);
    findClose(h);
    EXPECT_EQ(findFirstFile((win + "nothing*").c_str(), one), kInvalidFindHandle);
    // No match in an existing directory and a missing directory give different errors.
    EXPECT_EQ(getLastError(), kErrorFileNotFound);
    EXPECT_EQ(findFirstFile((d + "\\missing\\*.*").c_str(), one), kInvalidFindHandle);
    EXPECT_EQ(getLastError(), kErrorPathNotFound);
}
