/*
 * Builds real directory trees under /tmp, walks them with ClsDirTree and compares the entries with
 * what find prints for the same base. walk() drives the iterator from startWalk to its end and
 * gathers paths and log, while findList() supplies the expected names already sorted. The tests
 * therefore sort a copy of the walk before comparing names and check the order in a separate step.
 * The test of the end of the walk calls the iterator directly, because there the answers of single
 * calls matter.
 */
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tar/ClsDirTree.h"
#include "tests/support/ArchiveTestUtil.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

std::string logText(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}

// relative and full run in parallel: the same index in both is the same entry.
struct Walk {
    std::vector<std::string> relative; // with "/" separators
    std::vector<std::string> full;
    std::string log;
};

Walk walk(const std::string& base, bool recurse) {
    ClsDirTree tree;
    XString b;
    b.setFromUtf8(base.c_str());
    tree.setBaseDir(b);
    tree.setRecurse(recurse);
    Logger log;
    Walk w;
    // startWalk already stands on the first entry, so the paths are read before nextEntry moves
    // on.
    for (bool more = tree.startWalk(log); more; more = tree.nextEntry(log)) {
        XString rel, full;
        tree.RelativePath(rel);
        tree.FullUncPath(full);
        std::string r = rel.getUtf8();
        std::replace(r.begin(), r.end(), '\\', '/');
        w.relative.push_back(r);
        w.full.push_back(full.getUtf8());
        // Bounds a walk that goes round in circles, such as one that follows a link upwards.
        if (w.relative.size() > 10000) break;
    }
    // Once the walk is over, the relative path must be empty and not still name the last entry.
    EXPECT_TRUE(tree.isDone());
    XString rel;
    tree.RelativePath(rel);
    EXPECT_EQ(rel.getSizeUtf8(), 0);
    w.log = logText(log);
    return w;
}

std::vector<std::string> findList(const std::string& base, bool recurse) {
    // -mindepth 1 leaves out the base itself, and %P drops the leading "./", so the names have the
    // form that walk() gives.
    std::string out = runCommand("cd " + quote(base) + " && find . -mindepth 1 " +
                                 (recurse ? "" : "-maxdepth 1 ") + "-printf '%P\\n'");
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
        // Each name ends in a newline: for "b\nb/c\n" pos goes 0, 2, 6 and the loop ends.
        size_t nl = out.find('\n', pos);
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Counts separators: "x.txt" gives 0 and "b/c/z.txt" gives 2.
size_t depth(const std::string& rel) {
    return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
}

void makeTree(const std::string& b) {
    runCommand("mkdir -p " + quote(b + "/b/c") + " " + quote(b + "/empty") + " " +
               quote(b + "/with blank/inner dir") + " " + quote(b + "/-dash") +
               " && "
               "touch " +
               quote(b + "/x.txt") + " " + quote(b + "/b/y.txt") + " " + quote(b + "/b/c/z.txt") +
               " " + quote(b + "/with blank/a b.txt") + " " +
               quote(b + "/with blank/inner dir/deep file") + " " + quote(b + "/-dash/!bang") +
               " " + quote(b + "/.hidden"));
}

} // namespace

// The walk lists what find lists, breadth-first (depth never decreases),
// each directory's entries in name order, with recursion on and off.
TEST(ClsDirTree, ListsWhatFindListsBreadthFirst) {
    TempDir dir;
    const std::string b = dir.file("base");
    makeTree(b);
    for (bool recurse : {true, false}) {
        Walk w = walk(b, recurse);
        std::vector<std::string> sorted = w.relative;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, findList(b, recurse)) << recurse;
        // Comparing neighbours is enough: if no step goes down, the whole list is in order of
        // depth.
        for (size_t i = 1; i < w.relative.size(); ++i)
            EXPECT_LE(depth(w.relative[i - 1]), depth(w.relative[i])) << w.relative[i];
        ASSERT_EQ(w.full.size(), w.relative.size());
        for (size_t i = 0; i < w.full.size(); ++i) {
            // The base starts with a slash, so "/tmp/t/base" and "b/c" give \\?\\tmp\t\base\b\c;
            // the replacement starts after the four prefix characters.
            std::string expect = "\\\\?\\" + b + "/" + w.relative[i];
            std::replace(expect.begin() + 4, expect.end(), '/', '\\');
            EXPECT_EQ(w.full[i], expect);
        }
    }
    // The example tree in full: x.txt and b first, then b's entries, then c's.
    TempDir small;
    runCommand("mkdir -p " + small.file("b/c") + " && touch " + small.file("x.txt") + " " +
               small.file("b/y.txt") + " " + small.file("b/c/z.txt"));
    Walk w = walk(small.path(), true);
    EXPECT_EQ(w.relative, (std::vector<std::string>{"b", "x.txt", "b/c", "b/y.txt", "b/c/z.txt"}));
}

// A tree not yet started counts as done, and an empty base makes startWalk itself answer false.
// Going on after the end is refused with a log line.
TEST(ClsDirTree, EmptyBaseAndTheEndOfTheWalk) {
    TempDir dir;
    ClsDirTree tree;
    XString b;
    b.setFromUtf8(dir.path().c_str());
    tree.setBaseDir(b);
    Logger log;
    EXPECT_TRUE(tree.isDone());
    EXPECT_FALSE(tree.startWalk(log));
    EXPECT_TRUE(tree.isDone());
    EXPECT_FALSE(tree.nextEntry(log));
    EXPECT_NE(logText(log).find("Already finished iterating directory tree."), std::string::npos);

    // A walk can be started again; a vanished base gives nothing.
    runCommand("touch " + dir.file("one"));
    EXPECT_TRUE(tree.startWalk(log));
    EXPECT_FALSE(tree.nextEntry(log));
    b.setFromUtf8(dir.file("gone").c_str());
    tree.setBaseDir(b);
    EXPECT_FALSE(tree.startWalk(log));
}

// Links: a link to a directory higher up is listed but not entered, so the
// walk ends; a link to a file stands for the file; a dangling link is no
// entry. A name holding a backslash cannot be carried and is skipped with a
// log line.
TEST(ClsDirTree, LinksDoNotLoopAndBackslashNamesAreSkipped) {
    TempDir dir;
    const std::string b = dir.file("base");
    // Link targets count from the link's own folder: "up" leads back to sub, so entering it would
    // give sub/deeper/up/deeper/up without end.
    runCommand("mkdir -p " + b + "/sub/deeper && touch " + b + "/sub/f && ln -s .. " + b +
               "/sub/deeper/up && ln -s ../f " + b + "/sub/deeper/flink && ln -s nowhere " + b +
               "/dangling && touch " + quote(b + "/back\\slash"));
    Walk w = walk(b, true);
    std::vector<std::string> sorted = w.relative;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"sub", "sub/deeper", "sub/deeper/flink",
                                                "sub/deeper/up", "sub/f"}));
    EXPECT_NE(w.log.find("back\\slash"), std::string::npos) << w.log;
}
