// The pool of opened archive views: one view per path, shared by the
// entries of an operation, a scope inside another keeping the outer pool;
// extraction and writing read every entry of an archive through one view.
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"
#include "zip/read/MemoryDataPool.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using tessaro::testhelp::readAll;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;

namespace {

struct PoolText {
    explicit PoolText(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

} // namespace

TEST(MemoryDataPool, OneViewPerPathAndScopesNest) {
    TempDir dir;
    runCommand("printf one > '" + dir.file("a") + "' && printf two > '" + dir.file("b") + "'");
    LogNull log;
    MemoryDataPool pool;
    MemoryData* a = pool.getOrOpen(dir.file("a").c_str(), log);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.getOrOpen(dir.file("a").c_str(), log), a);
    MemoryData* b = pool.getOrOpen(dir.file("b").c_str(), log);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.getOrOpen(dir.file("missing").c_str(), log), nullptr);
    EXPECT_EQ(pool.count(), 2);
    uint32_t got = 0;
    const unsigned char* p = b->getBytesAt(0, 3, got);
    ASSERT_EQ(got, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 3), "two");

    EXPECT_EQ(MemoryDataPool::current(), nullptr);
    {
        MemoryDataPool::Scope outer;
        MemoryDataPool* current = MemoryDataPool::current();
        ASSERT_NE(current, nullptr);
        {
            MemoryDataPool::Scope inner;
            EXPECT_EQ(MemoryDataPool::current(), current);
        }
        EXPECT_EQ(MemoryDataPool::current(), current);
    }
    EXPECT_EQ(MemoryDataPool::current(), nullptr);
}

// Inside a caller's scope the operations use the caller's pool, which then
// shows that every entry of the archive went through one view.
TEST(MemoryDataPool, ExtractionAndWritingShareOneView) {
    TempDir dir;
    runCommand("mkdir -p '" + dir.file("src") + "' && cd '" + dir.file("src") +
               "' && for i in 1 2 3 4 5 6; do seq $i 4000 > f$i.txt; done && "
               "zip -q -9 ../six.zip f*.txt");
    ZipDn zDn;
    ClsZip2& z = *zDn.zip();
    ASSERT_TRUE(z.OpenZip(PoolText(dir.file("six.zip")), nullptr));
    MemoryDataPool::Scope scope;
    MemoryDataPool* pool = MemoryDataPool::current();
    int32_t count = 0;
    ASSERT_TRUE(z.Unzip(PoolText(dir.file("out")), nullptr, count));
    EXPECT_EQ(count, 6);
    EXPECT_EQ(pool->count(), 1);
    EXPECT_EQ(readAll(dir.file("out/f4.txt")), runCommand("seq 4 4000"));

    // Writing the opened archive elsewhere copies every entry through the
    // same view again.
    z.put_FileName(PoolText(dir.file("copy.zip")));
    ASSERT_TRUE(z.WriteZip(nullptr));
    EXPECT_EQ(pool->count(), 1);
    EXPECT_EQ(runCommand("unzip -p '" + dir.file("copy.zip") + "' f6.txt"),
              runCommand("seq 6 4000"));
}
