// The response cache: cache files (names, header, expiry, the process-wide
// lock table under two threads), the bucketed ".caf" entry store (eleven
// entries, keys of one CRC kept apart, bzip2 -t on its packed parts), the
// expiry and storing rules, and the whole road against nginx, whose access
// log shows which requests reached it: fresh copies served without a
// request, stale ones revalidated with If-None-Match or If-Modified-Since
// and refreshed by a 304. Then a cache shared by several users, against a
// numbering origin: who gets a stored page (cookies, logins, Vary, the
// answer's and a later 304's Cache-Control), and never a cut one.
#include "core/log/LogNull.h"
#include "core/os/DateParser.h"
#include "core/os/SysTimeRec.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/digest/ZipCRC.h"
#include "http/ClsHttp.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResponseHeader.h"
#include "http/cache/CacheEntry.h"
#include "http/cache/CacheFileDir.h"
#include "http/cache/ClsCache2.h"
#include "http/cache/HttpCache.h"
#include "http/cookies/Cookie.h"
#include "tests/http/HttpTestFiles.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/HttpPeers.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utime.h>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::httptest::readWholeFile;
using tessaro::httptest::runCommand;
using tessaro::nettest::RecordingLog;

namespace {

int hcLines(const std::string& text) {
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// The native form of a cache path (the library writes "\" separators).
std::string hcNative(const StringBuffer& p) {
    std::string s = p.getString();
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

void hcHeader(HttpResponseHeader& h, const std::string& fields) {
    LogNull log;
    const std::string text = "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
    h.parseN(text.c_str(), static_cast<uint32_t>(text.size()), log);
}

double hcDays(double ole) {
    return ole - nowUtcOleDate();
}

SysTimeRec hcUtcPlusDays(double days) {
    SysTimeRec t;
    DateParser::oleDateToSysTime(nowUtcOleDate() + days, t);
    return t;
}

} // namespace

TEST(HttpCacheFiles, NamesRootsAndLevels) {
    ClsCache2 cache;
    StringBuffer name;
    RecordingLog log;
    EXPECT_FALSE(cache.GetFilename("http://x/", name, log));
    EXPECT_TRUE(log.has("No cache roots have been set.  Need to call AddRoot at least once."));
    cache.AddRoot("/tmp/ts-root/a");
    ASSERT_TRUE(cache.GetFilename("http://example.com/", name, log));
    // MD5("http://example.com/") upper-case hex.
    const std::string md5 =
        runCommand("printf '%s' 'http://example.com/' | md5sum | cut -c1-32 | tr a-f A-F");
    EXPECT_EQ(std::string(name.getString()), "\\tmp\\ts-root\\a\\" + md5.substr(0, 32) + ".dat");
    cache.setLevels(2);
    ASSERT_TRUE(cache.getFilenameQuiet("http://example.com/", name));
    const unsigned d1 = std::stoul(md5.substr(2, 2), nullptr, 16);
    const unsigned d2 = std::stoul(md5.substr(4, 2), nullptr, 16);
    EXPECT_EQ(std::string(name.getString()), "\\tmp\\ts-root\\a\\" + std::to_string(d1) + "\\" +
                                                 std::to_string(d2) + "\\" + md5.substr(0, 32) +
                                                 ".dat");
    // Two roots: the first digest byte's parity picks one.
    ClsCache2 two;
    two.AddRoot("/r0/");
    two.AddRoot("/r1");
    for (const char* key : {"a", "b", "c", "d", "e"}) {
        const std::string h =
            runCommand(std::string("printf '%s' '") + key + "' | md5sum | cut -c1-2");
        const int first = std::stoi(h, nullptr, 16);
        ASSERT_TRUE(two.getFilenameQuiet(key, name));
        EXPECT_TRUE(name.beginsWith(first % 2 == 0 ? "\\r0\\" : "\\r1\\")) << key;
    }
}

TEST(HttpCacheFiles, WriteFetchExpiryAndBadFiles) {
    const std::string dir = makePeerDir("cachefiles");
    ClsCache2 cache;
    cache.AddRoot(dir.c_str());
    RecordingLog log;
    XString name, etag;
    name.setFromUtf8("http://example.com/page");
    etag.setFromUtf8("\"abc\"");
    DataBuffer data;
    data.append("payload", 7);
    SysTimeRec none;
    ASSERT_TRUE(cache.SaveToCache2(name, none, etag, data, log));
    StringBuffer path;
    ASSERT_TRUE(cache.getFilenameQuiet("http://example.com/page", path));
    std::string file = readWholeFile(hcNative(path));
    ASSERT_EQ(file.size(), 20u + 5 + 7);
    EXPECT_EQ(file.substr(0, 10), std::string("\x19\0\0\0\x01\0\xFE\x9A\0\0", 10));
    EXPECT_EQ(file.substr(10, 8), std::string(8, '\0'));
    EXPECT_EQ(file.substr(18), std::string("\x05\0\"abc\"payload", 14));
    DataBuffer out;
    ASSERT_TRUE(cache.fetchFromCache("http://example.com/page", out, log));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "payload");
    EXPECT_FALSE(cache.isLastExpired());
    StringBuffer tag;
    ASSERT_TRUE(cache.getLastEtag(tag));
    EXPECT_STREQ(tag.getString(), "\"abc\"");

    // An expiry in the past is expired; one ahead is not.
    ASSERT_TRUE(cache.updateExpiration(name, hcUtcPlusDays(-1), log));
    ASSERT_TRUE(cache.fetchFromCache("http://example.com/page", out, log));
    EXPECT_TRUE(cache.isLastExpired());
    ASSERT_TRUE(cache.updateExpiration(name, hcUtcPlusDays(1), log));
    ASSERT_TRUE(cache.fetchFromCache("http://example.com/page", out, log));
    EXPECT_FALSE(cache.isLastExpired());
    SysTimeRec when;
    ASSERT_TRUE(cache.getLastExpiration(when));
    EXPECT_NEAR(hcDays(DateParser::sysTimeToOleDate(when)), 1.0, 0.001);

    // A fetch that finds nothing forgets the last one.
    EXPECT_FALSE(cache.fetchFromCache("http://example.com/none", out, log));
    EXPECT_FALSE(cache.isLastExpired());
    EXPECT_FALSE(cache.getLastEtag(tag));

    // Wrong magic, an e-tag past the header, a short file.
    file = readWholeFile(hcNative(path));
    std::string bad = file;
    bad[6] = 0;
    std::ofstream(hcNative(path), std::ios::binary) << bad;
    log.text.clear();
    EXPECT_FALSE(cache.fetchFromCache("http://example.com/page", out, log));
    EXPECT_TRUE(log.has("Not a valid cache file.")) << log.text;
    bad = file;
    bad[18] = 9;
    std::ofstream(hcNative(path), std::ios::binary) << bad;
    EXPECT_FALSE(cache.fetchFromCache("http://example.com/page", out, log));
    std::ofstream(hcNative(path), std::ios::binary) << "abc";
    EXPECT_FALSE(cache.fetchFromCache("http://example.com/page", out, log));
    removePeerDir(dir);
}

TEST(HttpCacheFiles, ExclusiveCreationNeverFollowsALink) {
    const std::string dir = makePeerDir("cachelink");
    ClsCache2 cache;
    cache.AddRoot(dir.c_str());
    StringBuffer path;
    ASSERT_TRUE(cache.getFilenameQuiet("http://example.com/x", path));
    const std::string victim = dir + "/victim.txt";
    std::ofstream(victim) << "keep me";
    // Links planted at the file and at its work file.
    ASSERT_EQ(::symlink(victim.c_str(), (hcNative(path) + ".part").c_str()), 0);
    RecordingLog log;
    XString name, etag;
    name.setFromUtf8("http://example.com/x");
    DataBuffer data;
    data.append("new", 3);
    SysTimeRec none;
    ASSERT_TRUE(cache.SaveToCache2(name, none, etag, data, log)) << log.text;
    EXPECT_EQ(readWholeFile(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat(hcNative(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    removePeerDir(dir);
}

// Another writer's work file beside the cache file (another process that
// is writing the same page, under the name it chose) is left alone: were
// it removed, that writer's rename could put this writer's half-written
// file in place, or fail.
TEST(HttpCacheFiles, AnotherWritersWorkFileIsLeftAlone) {
    const std::string dir = makePeerDir("cachepart");
    ClsCache2 cache;
    cache.AddRoot(dir.c_str());
    StringBuffer path;
    ASSERT_TRUE(cache.getFilenameQuiet("http://example.com/y", path));
    const std::string others[] = {hcNative(path) + ".part",
                                  hcNative(path) + ".0123456789ABCDEF.part"};
    for (const std::string& other : others)
        std::ofstream(other) << "another writer's half";
    RecordingLog log;
    XString name, etag;
    name.setFromUtf8("http://example.com/y");
    DataBuffer data;
    data.append("whole page", 10);
    SysTimeRec none;
    ASSERT_TRUE(cache.SaveToCache2(name, none, etag, data, log)) << log.text;
    for (const std::string& other : others)
        EXPECT_EQ(readWholeFile(other), "another writer's half") << other;
    DataBuffer back;
    ASSERT_TRUE(cache.fetchFromCache("http://example.com/y", back, log));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getData()), back.getSize()),
              "whole page");
    // Its own work file is gone.
    const std::string files = runCommand("ls '" + dir + "'");
    EXPECT_EQ(hcLines(files), 3) << files;
    removePeerDir(dir);
}

// The lock table: a second thread waits while the first holds a path, and
// gives up after its retries.
TEST(HttpCacheFiles, LockTableUnderTwoThreads) {
    RecordingLog log;
    ASSERT_TRUE(lockCacheFile("/cache/one.dat", log));
    std::atomic<bool> got{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        RecordingLog mine;
        got = lockCacheFile("/cache/one.dat", mine);
        if (got) unlockCacheFile("/cache/one.dat", mine);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(got);
    ASSERT_TRUE(unlockCacheFile("/cache/one.dat", log));
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // Another path is free meanwhile; a path held too long is refused.
    ASSERT_TRUE(lockCacheFile("/cache/two.dat", log));
    std::thread other([&] {
        RecordingLog mine;
        EXPECT_TRUE(lockCacheFile("/cache/three.dat", mine, 0, 1));
        EXPECT_TRUE(unlockCacheFile("/cache/three.dat", mine));
        EXPECT_FALSE(lockCacheFile("/cache/two.dat", mine, 3, 10));
        EXPECT_TRUE(mine.has("Cache file locked.")) << mine.text;
    });
    other.join();
    EXPECT_TRUE(unlockCacheFile("/cache/two.dat", log));
    EXPECT_FALSE(unlockCacheFile("/cache/two.dat", log));
}

TEST(HttpCacheRules, ExpiryRules) {
    HttpControl c;
    HttpResponseHeader h;
    hcHeader(h, "Expires: Sat, 01 Jan 2099 00:00:00 GMT\r\nCache-Control: max-age=60\r\n");
    SysTimeRec t;
    DateParser::oleDateToSysTime(HttpClient::computeExpiration(c, h), t);
    EXPECT_EQ(t.m_year, 2099);
    hcHeader(h, "Cache-Control: public, max-age=60\r\n");
    EXPECT_NEAR(hcDays(HttpClient::computeExpiration(c, h)) * 86400, 60, 2);
    StringBuffer tenDaysBack;
    formatHttpDate(nowUtcOleDate() - 10, tenDaysBack);
    hcHeader(h, std::string("Last-Modified: ") + tenDaysBack.getString() + "\r\n");
    EXPECT_NEAR(hcDays(HttpClient::computeExpiration(c, h)), 2.5, 0.001);
    // Without an expiry of its own and without a Last-Modified to guess
    // from (or that guess switched off), a stored answer is stale at once.
    c.cacheControl.lastModifiedRule = 0;
    EXPECT_NEAR(hcDays(HttpClient::computeExpiration(c, h)) * 86400, 0, 2);
    c.cacheControl.defaultFreshMinutes = 0;
    EXPECT_NEAR(hcDays(HttpClient::computeExpiration(c, h)) * 86400, 0, 2);
    hcHeader(h, "Expires: 0\r\n");
    EXPECT_NEAR(hcDays(HttpClient::computeExpiration(c, h)) * 86400, 0, 2);
    hcHeader(h, "");
    c.cacheControl.lastModifiedRule = 1;
    EXPECT_NEAR(hcDays(HttpClient::computeExpiration(c, h)) * 86400, 0, 2);
}

TEST(HttpCacheRules, WhatIsStored) {
    const std::string dir = makePeerDir("cacherules");
    // One user's answers (private) and those not to be kept (no-store)
    // stay out even with the other directives ignored.
    struct {
        const char* fields;
        bool stored;
        bool storedIgnoring;
    } cases[] = {
        {"", true, true},
        {"Cache-Control: private\r\n", false, false},
        {"Cache-Control: PRIVATE=\"Set-Cookie\", max-age=60\r\n", false, false},
        {"Cache-Control: private, max-age=0\r\n", false, false},
        {"Cache-Control: no-cache, no-store\r\n", false, false},
        {"Cache-Control: public,no-store\r\n", false, false},
        // A list field may come in several lines: each line counts.
        {"Cache-Control: max-age=600\r\nCache-Control: private\r\n", false, false},
        {"Cache-Control: max-age=600\r\ncache-control: no-store\r\n", false, false},
        {"Cache-Control: max-age=600\r\nCache-Control: no-cache\r\n", false, true},
        {"Pragma: x\r\nPragma: no-cache\r\n", false, true},
        {"Cache-Control: NO-CACHE\r\n", false, true},
        {"Cache-Control: s-maxage=0\r\n", false, true},
        {"Pragma: no-cache\r\n", false, true},
        {"Expires: 0\r\n", false, true},
        {"Expires: Sat, 01 Jan 2099 00:00:00 GMT\r\n", true, true},
    };
    int i = 0;
    for (const auto& k : cases) {
        HttpControl c;
        c.cache.AddRoot(dir.c_str());
        HttpResponseHeader h;
        hcHeader(h, k.fields);
        DataBuffer body;
        body.append("b", 1);
        const std::string url = "http://example.com/" + std::to_string(i++);
        RecordingLog log;
        HttpClient::updateCache(c, h, body, url.c_str(), log);
        EXPECT_EQ(c.cache.isCached(url.c_str()), k.stored) << k.fields << log.text;
        c.cacheControl.ignoreNoCacheDirectives = true;
        const std::string url2 = url + "-ignored";
        HttpClient::updateCache(c, h, body, url2.c_str(), log);
        EXPECT_EQ(c.cache.isCached(url2.c_str()), k.storedIgnoring) << k.fields;
    }
    HttpControl c;
    HttpResponseHeader h;
    hcHeader(h, "");
    DataBuffer body;
    RecordingLog log;
    HttpClient::updateCache(c, h, body, "http://example.com/", log);
    EXPECT_TRUE(log.has("No cache roots have been set.")) << log.text;
    EXPECT_TRUE(log.has("Cache not updated."));
    removePeerDir(dir);
}

TEST(HttpEntryStore, BucketFileLayoutAndEleventhEntry) {
    const std::string dir = makePeerDir("caf");
    const std::string path = dir + "/b.caf";
    RecordingLog log;
    auto entryFor = [&](const std::string& key, const std::string& body) {
        auto out = std::make_unique<DataBuffer>();
        CacheEntry e;
        e.setKey(key.c_str());
        e.setHeaderText(("HTTP/1.1 200 OK\r\nX-Key: " + key + "\r\n").c_str());
        e.setBody(reinterpret_cast<const unsigned char*>(body.data()),
                  static_cast<uint32_t>(body.size()));
        e.setVariant("Nothing");
        e.setFlags(2);
        e.stampDates(false);
        EXPECT_TRUE(e.write(*out, log));
        return out;
    };
    for (int i = 0; i < 10; ++i) {
        const std::string key = "http://h/" + std::to_string(i);
        ASSERT_TRUE(CacheFile::writeEntry(path.c_str(), key.c_str(),
                                          *entryFor(key, std::string(100 + i, 'a' + i)), log));
    }
    DataBuffer file;
    ASSERT_TRUE(file.loadFile(path.c_str(), &log));
    CacheFileDir d;
    ASSERT_TRUE(d.loadFromData(file, log));
    EXPECT_EQ(d.count(), 10u);
    EXPECT_EQ(d.offsetAt(0), 88u);
    EXPECT_EQ(d.offsetAt(10), 0u);
    EXPECT_EQ(d.hashAt(3), crc32WithTextCheck("http://h/3", 10, nullptr));
    for (int i = 0; i < 10; ++i) {
        const std::string key = "http://h/" + std::to_string(i);
        bool found = false, negative = false;
        std::unique_ptr<CacheEntry> e(
            CacheFile::readEntry(path.c_str(), key.c_str(), found, negative, log));
        ASSERT_TRUE(e) << key << log.text;
        EXPECT_EQ(e->body().getSize(), 100u + i);
        EXPECT_TRUE(e->headerText().containsIgnoreCase(key.c_str()));
    }
    // The packed head is a bzip2 stream after the eight-byte head.
    {
        const unsigned char* p = file.getData() + 88;
        const uint32_t keyLen = p[20] | p[21] << 8;
        const uint32_t headLen = p[24] | p[25] << 8;
        const std::string stream(reinterpret_cast<const char*>(p + 32 + keyLen + 8), headLen - 8);
        std::ofstream(dir + "/head.bz2", std::ios::binary) << stream;
        int status = -1;
        runCommand("bzip2 -t '" + dir + "/head.bz2' 2>&1", &status);
        EXPECT_EQ(status, 0);
    }
    // The eleventh starts the file over with itself alone.
    ASSERT_TRUE(CacheFile::writeEntry(path.c_str(), "http://h/10",
                                      *entryFor("http://h/10", "eleven"), log));
    ASSERT_TRUE(file.loadFile(path.c_str(), &log));
    ASSERT_TRUE(d.loadFromData(file, log));
    EXPECT_EQ(d.count(), 1u);
    bool found = false, negative = false;
    std::unique_ptr<CacheEntry> gone(
        CacheFile::readEntry(path.c_str(), "http://h/3", found, negative, log));
    EXPECT_FALSE(gone);
    std::unique_ptr<CacheEntry> e(
        CacheFile::readEntry(path.c_str(), "http://h/10", found, negative, log));
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->body().getData()), 6), "eleven");
    removePeerDir(dir);
}

// Two keys with one CRC-32 in one bucket file: each gets its own page.
TEST(HttpEntryStore, KeysOfOneCrcKeptApart) {
    // CRC-32 is affine in the last four bytes of a text: solve for the
    // four bytes that give b the CRC of a (over GF(2), 32 unknowns).
    const std::string a = "http://example.com/first-page";
    std::string b;
    auto crcOf = [](const std::string& s) {
        return crc32WithTextCheck(s.data(), static_cast<uint32_t>(s.size()), nullptr);
    };
    const uint32_t target = crcOf(a);
    for (int attempt = 0; attempt < 50 && b.empty(); ++attempt) {
        const std::string prefix = "http://example.com/page" + std::to_string(attempt) + "?";
        auto with = [&](uint32_t x) {
            std::string s = prefix;
            for (int i = 0; i < 4; ++i)
                s += static_cast<char>(x >> (8 * i));
            return s;
        };
        const uint32_t base = crcOf(with(0));
        uint32_t rows[32];
        uint32_t cols[32];
        for (int i = 0; i < 32; ++i) {
            rows[i] = crcOf(with(1u << i)) ^ base;
            cols[i] = 1u << i;
        }
        // Gaussian elimination: find x with XOR of rows[i] for set bits = want.
        uint32_t want = target ^ base;
        uint32_t x = 0;
        for (int bit = 31; bit >= 0; --bit) {
            int pivot = -1;
            for (int i = 0; i < 32; ++i)
                if ((rows[i] >> bit & 1) && (pivot < 0 || rows[i] < rows[pivot])) pivot = i;
            if (pivot < 0) continue;
            for (int i = 0; i < 32; ++i) {
                if (i != pivot && (rows[i] >> bit & 1)) {
                    rows[i] ^= rows[pivot];
                    cols[i] ^= cols[pivot];
                }
            }
            if (want >> bit & 1) {
                want ^= rows[pivot];
                x ^= cols[pivot];
            }
            rows[pivot] = 0;
        }
        const std::string candidate = with(x);
        if (want == 0 && candidate.find('\0') == std::string::npos && crcOf(candidate) == target)
            b = candidate;
    }
    ASSERT_FALSE(b.empty());
    ASSERT_NE(a, b);
    const std::string dir = makePeerDir("cafcrc");
    const std::string path = dir + "/b.caf";
    RecordingLog log;
    for (const std::string& key : {a, b}) {
        CacheEntry e;
        e.setKey(key.c_str());
        e.setHeaderText("HTTP/1.1 200 OK\r\n");
        e.setBody(reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<uint32_t>(key.size()));
        e.stampDates(false);
        DataBuffer bytes;
        ASSERT_TRUE(e.write(bytes, log));
        ASSERT_TRUE(CacheFile::writeEntry(path.c_str(), key.c_str(), bytes, log));
    }
    for (const std::string& key : {b, a}) {
        bool found = false, negative = false;
        std::unique_ptr<CacheEntry> e(
            CacheFile::readEntry(path.c_str(), key.c_str(), found, negative, log));
        ASSERT_TRUE(e) << key;
        EXPECT_EQ(
            std::string(reinterpret_cast<const char*>(e->body().getData()), e->body().getSize()),
            key);
    }
    bool found = false, negative = false;
    std::unique_ptr<CacheEntry> none(
        CacheFile::readEntry(path.c_str(), "http://example.com/other", found, negative, log));
    EXPECT_FALSE(none);
    EXPECT_FALSE(found);
    removePeerDir(dir);
}

TEST(HttpEntryStore, NegativeEntriesHostMarksAndRawBodies) {
    const std::string dir = makePeerDir("cafstore");
    HttpCache store;
    StringBuffer path;
    EXPECT_FALSE(store.getBucketPath("k", path));
    store.addRoot(dir.c_str());
    ASSERT_TRUE(store.getBucketPath("http://a/x.gif", path));
    EXPECT_TRUE(path.endsWith(".caf"));
    RecordingLog log;
    DataBuffer body;
    body.append("GIF89a....", 10);
    ASSERT_TRUE(store.appendEntry("http://a/x.gif", "HTTP/1.1 200 OK\r\n", body, false, 0, 0, 2,
                                  "Nothing", log));
    bool negative = true;
    std::unique_ptr<CacheEntry> e(store.getEntry("http://a/x.gif", negative, log));
    ASSERT_TRUE(e);
    EXPECT_FALSE(negative);
    EXPECT_EQ(e->flags() & CacheEntry::kCompressedFlag, 0);
    DataBuffer none;
    ASSERT_TRUE(store.replaceEntry("http://a/x.gif", "", none, true, 0, 0, 0, "", log));
    e.reset(store.getEntry("http://a/x.gif", negative, log));
    EXPECT_FALSE(e);
    EXPECT_TRUE(negative);

    bool invalid = false;
    EXPECT_FALSE(store.isHostMarked("Bad.Example", invalid, log));
    store.markHostInvalid("Bad.Example", log);
    EXPECT_TRUE(store.isHostMarked("bad.example", invalid, log));
    EXPECT_TRUE(invalid);
    store.clearHostMark("bad.example", log);
    EXPECT_TRUE(store.isHostMarked("bad.example", invalid, log));
    EXPECT_FALSE(invalid);
    // A positive mark stays positive.
    store.markHostInvalid("bad.example", log);
    EXPECT_TRUE(store.isHostMarked("bad.example", invalid, log));
    EXPECT_FALSE(invalid);
    removePeerDir(dir);
}

// ---- The whole road against nginx ----------------------------------------

class HttpCacheNginx : public ::testing::Test {
protected:
    void start(const std::string& extra = "") {
        server = std::make_unique<NginxServer>("log_format hc '$request $status';\n"
                                               " access_log @DIR@/access.log hc;\n" +
                                               extra);
        std::ofstream(server->www() + "page.html") << "<html>cached page</html>";
        // Modified ten days ago: 25 % of that is 2.5 days of freshness.
        struct utimbuf t {};
        t.actime = t.modtime = ::time(nullptr) - 10 * 86400;
        ::utime((server->www() + "page.html").c_str(), &t);
        ASSERT_TRUE(server->start());
        cacheDir = makePeerDir("cacheroot");
        url = "http://127.0.0.1:" + std::to_string(server->port) + "/page.html";
        h.options().cacheControl.serveFromCache = true;
        h.options().cacheControl.storeResponses = true;
    }
    void TearDown() override { removePeerDir(cacheDir); }
    std::string get() {
        XString u;
        u.setFromUtf8(url.c_str());
        StringBuffer out;
        EXPECT_TRUE(h.QuickGetStr(u, out, nullptr));
        return out.getString();
    }
    std::string accessLog() {
        // nginx writes its log line after the answer went out.
        std::string s;
        testhelp::waitUntil(
            [&] {
                s = readWholeFile(server->dir + "/access.log");
                return hcLines(s) >= expectedLines;
            },
            std::chrono::seconds(30));
        return s;
    }
    void expire() {
        XString name;
        name.setFromUtf8(url.c_str());
        RecordingLog log;
        ASSERT_TRUE(h.options().cache.updateExpiration(name, hcUtcPlusDays(-1), log));
    }

    std::unique_ptr<NginxServer> server;
    std::string cacheDir;
    std::string url;
    ClsHttp h;
    int expectedLines = 0;
};

TEST_F(HttpCacheNginx, FreshServedStaleRevalidatedWithEtag) {
    start();
    h.options().cache.AddRoot(cacheDir.c_str());
    expectedLines = 1;
    EXPECT_EQ(get(), "<html>cached page</html>");
    EXPECT_EQ(hcLines(accessLog()), 1);
    // Fresh: nginx sees nothing.
    EXPECT_EQ(get(), "<html>cached page</html>");
    EXPECT_TRUE(h.lastResult().fromCache);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hcLines(accessLog()), 1);
    DataBuffer data;
    RecordingLog log;
    ASSERT_TRUE(h.options().cache.fetchFromCache(url.c_str(), data, log));
    SysTimeRec when;
    ASSERT_TRUE(h.options().cache.getLastExpiration(when));
    EXPECT_NEAR(hcDays(DateParser::sysTimeToOleDate(when)), 2.5, 0.01);
    StringBuffer etag;
    ASSERT_TRUE(h.options().cache.getLastEtag(etag));
    EXPECT_GT(etag.getSize(), 2);

    // Stale: revalidated with If-None-Match; the 304 refreshes the expiry.
    expire();
    expectedLines = 2;
    EXPECT_EQ(get(), "<html>cached page</html>");
    const std::string log2 = accessLog();
    EXPECT_NE(log2.find("GET /page.html HTTP/1.1 304"), std::string::npos) << log2;
    XString lastHeader;
    h.get_LastHeader(lastHeader);
    EXPECT_NE(
        std::string(lastHeader.getUtf8()).find(std::string("If-None-Match: ") + etag.getString()),
        std::string::npos)
        << lastHeader.getUtf8();
    ASSERT_TRUE(h.options().cache.fetchFromCache(url.c_str(), data, log));
    EXPECT_FALSE(h.options().cache.isLastExpired());
    EXPECT_EQ(get(), "<html>cached page</html>");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hcLines(accessLog()), 2);

    // A changed page after expiry replaces the copy.
    expire();
    std::ofstream(server->www() + "page.html") << "<html>new page</html>";
    expectedLines = 3;
    EXPECT_EQ(get(), "<html>new page</html>");
    EXPECT_NE(accessLog().find("GET /page.html HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(get(), "<html>new page</html>");
}

// An answer to a request that carried a login is that user's: it is not
// stored, so a second client sharing the cache folder without the login
// gets nothing from the cache and the server sees its request. The files
// the cache writes are their owner's alone.
TEST_F(HttpCacheNginx, AnswersToLoginsAreNotStoredAndFilesArePrivate) {
    start();
    h.options().cache.AddRoot(cacheDir.c_str());
    h.options().extraHeader.replaceField("Authorization", "Basic dXNlcjpzZWNyZXQ=");
    expectedLines = 1;
    EXPECT_EQ(get(), "<html>cached page</html>");
    EXPECT_FALSE(h.options().cache.isCached(url.c_str()));
    ClsHttp other;
    other.options().cacheControl.serveFromCache = true;
    other.options().cacheControl.storeResponses = true;
    other.options().cache.AddRoot(cacheDir.c_str());
    XString u;
    u.setFromUtf8(url.c_str());
    StringBuffer out;
    EXPECT_TRUE(other.QuickGetStr(u, out, nullptr));
    EXPECT_FALSE(other.lastResult().fromCache);
    expectedLines = 2;
    EXPECT_EQ(hcLines(accessLog()), 2);
    // That one, without a login, is stored: in a file of its owner's only.
    ASSERT_TRUE(other.options().cache.isCached(url.c_str()));
    const std::string files = runCommand("find '" + cacheDir + "' -type f -printf '%m %p\\n'");
    ASSERT_FALSE(files.empty());
    std::istringstream lines(files);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.substr(0, 4), "600 ") << line;
}

TEST_F(HttpCacheNginx, RevalidatedWithIfModifiedSinceWithoutEtag) {
    start("etag off;\n");
    h.options().cache.AddRoot(cacheDir.c_str());
    expectedLines = 1;
    EXPECT_EQ(get(), "<html>cached page</html>");
    expire();
    expectedLines = 2;
    EXPECT_EQ(get(), "<html>cached page</html>");
    EXPECT_NE(accessLog().find("304"), std::string::npos) << accessLog();
    XString lastHeader;
    h.get_LastHeader(lastHeader);
    EXPECT_NE(std::string(lastHeader.getUtf8()).find("If-Modified-Since: "), std::string::npos);
    EXPECT_EQ(std::string(lastHeader.getUtf8()).find("If-None-Match"), std::string::npos);
}

TEST_F(HttpCacheNginx, EntryStoreServesAndRemembersFailures) {
    start();
    h.options().useEntryStore = true;
    h.options().entryStore.addRoot(cacheDir.c_str());
    expectedLines = 1;
    EXPECT_EQ(get(), "<html>cached page</html>");
    EXPECT_EQ(get(), "<html>cached page</html>");
    EXPECT_TRUE(h.lastResult().fromCache);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hcLines(accessLog()), 1);
    // A 404 is stored too (status 200 to 499).
    const std::string missing =
        "http://127.0.0.1:" + std::to_string(server->port) + "/missing.html";
    bool negative = false;
    XString u;
    u.setFromUtf8(missing.c_str());
    StringBuffer out;
    EXPECT_FALSE(h.QuickGetStr(u, out, nullptr));
    RecordingLog log;
    std::unique_ptr<CacheEntry> e(h.options().entryStore.getEntry(missing.c_str(), negative, log));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->headerText().beginsWith("HTTP/1.1 404"));
    // A request that fails leaves a negative entry.
    const std::string closed = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";
    h.options().ConnectTimeoutSec = 1;
    u.setFromUtf8(closed.c_str());
    EXPECT_FALSE(h.QuickGetStr(u, out, nullptr));
    e.reset(h.options().entryStore.getEntry(closed.c_str(), negative, log));
    EXPECT_FALSE(e);
    EXPECT_TRUE(negative);
    // The bucket files are their owner's alone: cached pages may be one user's.
    const std::string files = runCommand("find '" + cacheDir + "' -type f -printf '%m %p\\n'");
    ASSERT_FALSE(files.empty());
    std::istringstream lines(files);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.substr(0, 4), "600 ") << line;
}

TEST_F(HttpCacheNginx, HostsMarkedInvalidAreRefused) {
    start();
    h.options().useEntryStore = true;
    h.options().entryStore.addRoot(cacheDir.c_str());
    RecordingLog log;
    h.options().entryStore.markHostInvalid("127.0.0.1", log);
    XString u;
    u.setFromUtf8(url.c_str());
    StringBuffer out;
    EXPECT_FALSE(h.QuickGetStr(u, out, nullptr));
    StringBuffer text;
    h.log().getText(text);
    EXPECT_TRUE(text.containsIgnoreCase("Domain name is marked as invalid in the cache."));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hcLines(accessLog()), 0);
    // Allowed through once, the successful connection clears the mark.
    h.options().cacheControl.refuseInvalidHosts = false;
    expectedLines = 1;
    EXPECT_EQ(get(), "<html>cached page</html>");
    bool invalid = true;
    EXPECT_TRUE(h.options().entryStore.isHostMarked("127.0.0.1", invalid, log));
    EXPECT_FALSE(invalid);
}

TEST_F(HttpCacheNginx, NothingCachedWithoutRoot) {
    start();
    expectedLines = 2;
    get();
    get();
    EXPECT_EQ(hcLines(accessLog()), 2);
    EXPECT_FALSE(h.lastResult().fromCache);
}

// Found by the cafbucket fuzz target: a key holding a NUL, looked up as a C
// string, was cut at the NUL and found the entry of the shorter key. Keys go
// in with their length and compare by length and bytes.
TEST(HttpEntryStore, KeyWithANulMatchesOnlyItself) {
    const std::string path = std::string(TS_TEST_DATA) + "/http/cafbucket/key-with-nul.caf";
    RecordingLog log;
    DataBuffer file;
    ASSERT_TRUE(file.loadFile(path.c_str(), &log));
    CacheFileDir dir;
    ASSERT_TRUE(dir.loadFromData(file, log));
    ASSERT_EQ(dir.count(), 2u);
    const std::string withNul("http://a/page\0evil", 18);
    for (const std::string& key : {withNul, std::string("http://a/page")}) {
        uint32_t offset = 0;
        ASSERT_TRUE(CacheFile::findRecord(file, key, offset, log));
        EXPECT_EQ(offset, dir.offsetAt(key == withNul ? 0 : 1));
        StringBuffer stored;
        ASSERT_TRUE(CacheEntry::readKey(file, offset, stored));
        EXPECT_EQ(std::string(stored.getString(), stored.getSize()), key);
    }
    bool found = false, negative = false;
    std::unique_ptr<CacheEntry> e(
        CacheFile::readEntry(path.c_str(), "http://a/page", found, negative, log));
    ASSERT_TRUE(e) << log.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->body().getData()), e->body().getSize()),
              "right page");
}

// Bucket files written by python3 (bz2, zlib.crc32, struct) from the
// layout alone read back here.
TEST(HttpEntryStore, ReadsBucketFilesMadeByPython) {
    const std::string dir = makePeerDir("cafpy");
    int status = -1;
    runCommand("python3 '" + std::string(TS_SOURCE_DIR) + "/tests/fuzz/seeds/cafbucket.py' '" +
                   dir + "'",
               &status);
    ASSERT_EQ(status, 0);
    RecordingLog log;
    bool found = false, negative = false;
    std::unique_ptr<CacheEntry> e(CacheFile::readEntry(
        (dir + "/seed00").c_str(), "http://example.com/", found, negative, log));
    ASSERT_TRUE(e) << log.text;
    EXPECT_STREQ(e->headerText().getString(), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(e->body().getSize(), 80u);
    e.reset(
        CacheFile::readEntry((dir + "/seed01").c_str(), "http://a/x.gif", found, negative, log));
    ASSERT_TRUE(e) << log.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->body().getData()), e->body().getSize()),
              "GIF89a");
    e.reset(CacheFile::readEntry((dir + "/seed01").c_str(), "dns://bad", found, negative, log));
    EXPECT_FALSE(e);
    EXPECT_TRUE(found);
    EXPECT_TRUE(negative);
    removePeerDir(dir);
}

namespace {

// Who asks: the cookie, login, User-Agent and proxy login a request carries.
struct HcWho {
    const char* name;
    const char* cookie = nullptr;
    const char* login = nullptr;
    const char* agent = nullptr;
    bool proxy = false;
};

const HcWho kHcAnon{"anon"};
const HcWho kHcCookieA{"cookieA", "sid=A"};
const HcWho kHcCookieB{"cookieB", "sid=B"};
const HcWho kHcLoginA{"loginA", nullptr, "alice"};
const HcWho kHcLoginB{"loginB", nullptr, "bob"};
const HcWho kHcAgentX{"agentX", nullptr, nullptr, "Agent-X/1.0"};
const HcWho kHcProxyA{"proxyA", nullptr, nullptr, nullptr, true};

// The oracle, from RFC 9111: a response is stored unless it says no-store
// or (a cache others share) private, or varies on everything (Vary: *);
// one answering a request with a login (3.5), and here also a cookie or a
// proxy's login, only when it says public. It then answers a later request
// for the URL only when that request has the same values of every field
// its Vary names (4.1), a field absent from both counting as the same.
std::string hcFieldOf(const HcWho& w, const std::string& field) {
    if (field == "Cookie") return w.cookie != nullptr ? w.cookie : "";
    if (field == "Authorization") return w.login != nullptr ? w.login : "";
    if (field == "User-Agent") return w.agent != nullptr ? w.agent : "(default)";
    return "";
}

bool hcRfcStores(const HcWho& s, const std::string& cc, const std::string& vary) {
    if (cc.find("no-store") != std::string::npos || cc.find("private") != std::string::npos)
        return false;
    if (vary == "*") return false;
    const bool personal = s.cookie != nullptr || s.login != nullptr || s.proxy;
    return !personal || cc.find("public") != std::string::npos;
}

// A request with a login (the server's or a proxy's) is answered only by
// a copy stored for a request with one: what a server gives a login may
// differ from what it gave without (a cache may always ask the server).
bool hcRfcServes(const HcWho& s, const HcWho& f, const std::string& cc, const std::string& vary) {
    const bool loginS = s.login != nullptr || s.proxy;
    const bool loginF = f.login != nullptr || f.proxy;
    return hcRfcStores(s, cc, vary) && (vary.empty() || hcFieldOf(s, vary) == hcFieldOf(f, vary)) &&
           (loginS || !loginF);
}

// Fields a server gives one user: a session cookie, a login's proof.
const char* const kHcOneUsersFields =
    "Set-Cookie: sid=FIRST-SECRET\r\nSet-Cookie2: sid2=FIRST-SECRET\r\n"
    "Authentication-Info: rspauth=\"first\"\r\nProxy-Authentication-Info: rspauth=\"first\"\r\n";

std::string hcEscape(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == ' ')
            out += "%20";
        else if (c == ',')
            out += "%2C";
        else if (c == '=')
            out += "%3D";
        else if (c == '*')
            out += "%2A";
        else if (c == ':')
            out += "%3A";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else if (c == '"')
            out += "%22";
        else if (c == '&')
            out += "%26";
        else if (c == ';')
            out += "%3B";
        else
            out += c;
    }
    return out;
}

} // namespace

// Several users share one cache folder, each with a client of their own:
// tests/peers/http_cache_origin.py numbers its pages, and its record shows
// which requests reached it. A page stored for one request is given to a
// later one only where RFC 9111 would (the oracle above), and only whole;
// a 304 that makes a page private or no-store takes it out of the cache.
class HttpCacheShared : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        origin = new RecordingPythonServer("cacheorigin", "http_cache_origin.py");
        proxy = new Tinyproxy(origin->port, "carol", "pa55word");
    }
    static void TearDownTestSuite() {
        delete proxy;
        delete origin;
    }
    void SetUp() override {
        ASSERT_TRUE(origin->ready);
        ASSERT_TRUE(proxy->ready);
        cacheDir = makePeerDir("cacheshared");
    }
    void TearDown() override { removePeerDir(cacheDir); }

    std::unique_ptr<ClsHttp> client(const HcWho& w, bool entryStore) {
        auto h = std::make_unique<ClsHttp>();
        h->options().ConnectTimeoutSec = 5;
        h->options().ReadTimeoutSec = 5;
        h->options().cacheControl.serveFromCache = true;
        h->options().cacheControl.storeResponses = true;
        if (entryStore) {
            h->options().useEntryStore = true;
            h->options().entryStore.addRoot(cacheDir.c_str());
        } else {
            h->options().cache.AddRoot(cacheDir.c_str());
        }
        XString login, password, proxyHost, proxyLogin, proxyPassword;
        login.setFromUtf8(w.login != nullptr ? w.login : "");
        password.setFromUtf8("secret");
        proxyHost.setFromUtf8("127.0.0.1");
        proxyLogin.setFromUtf8("carol");
        proxyPassword.setFromUtf8("pa55word");
        if (w.cookie != nullptr) h->options().extraHeader.replaceField("Cookie", w.cookie);
        if (w.login != nullptr) {
            h->put_Login(login);
            h->put_Password(password);
        }
        if (w.agent != nullptr) h->options().UserAgent.setString(w.agent);
        if (w.proxy) {
            h->put_ProxyDomain(proxyHost);
            h->put_ProxyPort(proxy->port);
            h->put_ProxyLogin(proxyLogin);
            h->put_ProxyPassword(proxyPassword);
        }
        return h;
    }
    // The requests for the row's page that reached the origin so far, as
    // the origin counts them.
    static int reached(const std::string& row) {
        ClsHttp h;
        DataBuffer body;
        const std::string u = "http://127.0.0.1:" + std::to_string(origin->port) + "/count/" + row;
        if (!h.QuickGet(u.c_str(), body, nullptr)) return -1;
        return std::atoi(
            std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()).c_str());
    }
    // The values of the fields meant for one user in the last answer.
    static std::string oneUsersFields(ClsHttp& h) {
        std::string found;
        for (const char* name :
             {"Set-Cookie", "Set-Cookie2", "Authentication-Info", "Proxy-Authentication-Info"}) {
            StringBuffer v;
            if (h.lastResult().header.getFieldList(name, v))
                found += std::string(name) + ": " + v.getString() + "\n";
        }
        return found;
    }
    struct Got {
        bool ok = false;
        std::string body;
        bool fromCache = false;
        std::string log;
    };
    static Got fetch(ClsHttp& h, const std::string& url) {
        Got g;
        DataBuffer body;
        g.ok = h.QuickGet(url.c_str(), body, nullptr);
        g.body.assign(reinterpret_cast<const char*>(body.getData()), body.getSize());
        g.fromCache = h.lastResult().fromCache;
        StringBuffer t;
        h.log().getText(t);
        g.log = t.getString();
        return g;
    }
    std::string url(const std::string& row, const std::string& query) const {
        return "http://127.0.0.1:" + std::to_string(origin->port) + "/p/" + row + "?" + query;
    }

    static RecordingPythonServer* origin;
    static Tinyproxy* proxy;
    std::string cacheDir;
};

RecordingPythonServer* HttpCacheShared::origin = nullptr;
Tinyproxy* HttpCacheShared::proxy = nullptr;

// A page fetched by one user, then asked for by another (or the same):
// requests without and with a cookie, a login, another User-Agent or a
// proxy's login x Vary on none, each of those fields and "*" x an answer
// with max-age, public, private and no-store; through the file store and
// the entry store alike.
TEST_F(HttpCacheShared, APageGoesOnlyToARequestItWouldHaveAnswered) {
    const HcWho* storers[] = {&kHcAnon, &kHcCookieA, &kHcLoginA, &kHcAgentX, &kHcProxyA};
    const HcWho* fetchers[] = {&kHcAnon,   &kHcCookieA, &kHcCookieB, &kHcLoginA,
                               &kHcLoginB, &kHcAgentX,  &kHcProxyA};
    const char* ccs[] = {"max-age=600", "public, max-age=600", "private, max-age=600",
                         "no-store, max-age=600"};
    const char* varies[] = {"", "Cookie", "Authorization", "User-Agent", "*"};
    struct Row {
        bool entryStore;
        const char* cc;
        const char* vary;
        const HcWho* s;
        const HcWho* f;
    };
    std::vector<Row> rows;
    for (const bool entryStore : {false, true})
        for (const char* cc : ccs)
            for (const char* vary : varies)
                // What is never stored needs no Vary to show it.
                if (hcRfcStores(kHcAnon, cc, "") || *vary == '\0')
                    for (const HcWho* s : storers)
                        for (const HcWho* f : fetchers)
                            // The entry store shares the rule: a user of
                            // each kind on either side shows it there.
                            if (!entryStore ||
                                ((s != &kHcProxyA) && (f == &kHcAnon || f == &kHcCookieB ||
                                                       f == &kHcLoginB || f == &kHcAgentX)))
                                rows.push_back({entryStore, cc, vary, s, f});
    auto run = [&](size_t i) {
        const Row& r = rows[i];
        const std::string name = "r" + std::to_string(i);
        SCOPED_TRACE(std::string(r.entryStore ? "entry store" : "files") + ": " + r.cc +
                     ", Vary: " + r.vary + ", stored by " + r.s->name + ", asked by " + r.f->name);
        // Each answer also carries fields for its user alone (a session
        // cookie, a login's proof), never handed on with the stored page.
        const std::string u = url(name, "cc=" + hcEscape(r.cc) + "&vary=" + hcEscape(r.vary) +
                                            "&extra=" + hcEscape(kHcOneUsersFields));
        std::unique_ptr<ClsHttp> first = client(*r.s, r.entryStore);
        const Got a = fetch(*first, u);
        ASSERT_TRUE(a.ok) << a.log;
        ASSERT_EQ(a.body, "page " + name + " #1");
        std::unique_ptr<ClsHttp> second = client(*r.f, r.entryStore);
        const Got b = fetch(*second, u);
        ASSERT_TRUE(b.ok) << b.log;
        // The server numbers its pages: the first one again is the cache's.
        const bool served = b.body == "page " + name + " #1";
        EXPECT_EQ(served, hcRfcServes(*r.s, *r.f, r.cc, r.vary)) << b.log;
        EXPECT_EQ(b.fromCache, served);
        if (served) {
            EXPECT_EQ(oneUsersFields(*second), "") << b.log;
        } else {
            EXPECT_EQ(b.body, "page " + name + " #2");
        }
    };
    // The rows are independent (a page each) and mostly wait: four at once.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < rows.size(); i = next++)
                run(i);
        });
    for (std::thread& t : workers)
        t.join();
}

// A stored page gone stale is revalidated; the 304's fields then update
// the stored head (RFC 9111 4.3.4) and say what becomes of it: max-age
// keeps it for the next caller, max-age=0 has the next one ask again,
// no-cache has each later one ask again,
// private and no-store take it out of the cache, a Vary it adds or changes
// keys it to the request the 304 answered ("*": to none). The caller whose
// request the 304 answered gets the page each time; the next one gets it
// from the cache, revalidated, or anew.
TEST_F(HttpCacheShared, ARevalidationThatSaysPrivateOrNoStoreEndsSharing) {
    struct Row {
        const char* cc304;
        const char* vary304;
        const HcWho* third;
        bool nextServed;
        bool kept;
        // The third caller gets the stored page (from the cache, or
        // revalidated), not a new one.
        bool storedPage;
        // Fields for one user alone in the 304: its caller gets them, the
        // stored copy never.
        const char* extra304 = "";
    } rows[] = {{"max-age=600", "", &kHcAnon, true, true, true},
                {"max-age=0", "", &kHcAnon, false, true, true},
                {"private, max-age=600", "", &kHcAnon, false, false, false},
                {"no-store", "", &kHcAnon, false, false, false},
                {"max-age=600, private", "", &kHcAnon, false, false, false},
                {"max-age=600", "Cookie", &kHcAnon, true, true, true},
                {"max-age=600", "Cookie", &kHcCookieA, false, true, false},
                {"max-age=600", "cookie, Accept-Language", &kHcCookieB, false, true, false},
                {"max-age=600", "User-Agent", &kHcAgentX, false, true, false},
                {"max-age=600", "User-Agent", &kHcAnon, true, true, true},
                {"max-age=600", "*", &kHcAnon, false, false, false},
                {"", "Cookie", &kHcCookieA, false, true, false},
                {"no-cache, max-age=600", "", &kHcAnon, false, true, true},
                {"max-age=600, No-Cache", "", &kHcAnon, false, true, true},
                {"max-age=600", "", &kHcAnon, true, true, true,
                 "Set-Cookie: sid=USER-B-SECRET\r\nSet-Cookie2: sid2=USER-B-SECRET\r\n"
                 "Authentication-Info: rspauth=\"b\"\r\n"
                 "Proxy-Authentication-Info: rspauth=\"b\"\r\n"}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cc304) + ", Vary: " + r.vary304 + ", then " + r.third->name);
        const std::string name = "v" + std::to_string(++n);
        const std::string u =
            url(name,
                "cc=max-age%3D600&cc304=" + hcEscape(r.cc304) + "&vary304=" + hcEscape(r.vary304) +
                    "&extra=" + hcEscape(kHcOneUsersFields) + "&extra304=" + hcEscape(r.extra304));
        std::unique_ptr<ClsHttp> first = client(kHcAnon, false);
        ASSERT_TRUE(fetch(*first, u).ok);
        XString resource;
        resource.setFromUtf8(u.c_str());
        RecordingLog log;
        ASSERT_TRUE(first->options().cache.updateExpiration(resource, hcUtcPlusDays(-1), log));
        // Stale: the next caller's request goes out and meets the 304.
        std::unique_ptr<ClsHttp> second = client(kHcAnon, false);
        int before = reached(name);
        const Got b = fetch(*second, u);
        EXPECT_TRUE(b.ok) << b.log;
        EXPECT_EQ(b.body, "page " + name + " #1");
        EXPECT_EQ(reached(name), before + 1);
        EXPECT_EQ(second->lastResult().header.statusCode(), 200) << b.log;
        // The first user's fields are not handed on; the 304's own are its
        // caller's.
        const std::string own = oneUsersFields(*second);
        EXPECT_EQ(own.find("FIRST-SECRET"), std::string::npos) << own;
        if (*r.extra304 != '\0') {
            EXPECT_NE(own.find("Set-Cookie: sid=USER-B-SECRET"), std::string::npos) << own;
            EXPECT_NE(own.find("Proxy-Authentication-Info: rspauth=\"b\""), std::string::npos)
                << own;
        }
        EXPECT_EQ(first->options().cache.isCached(u.c_str()), r.kept);
        // A third caller: served by the cache only where the 304 allowed it.
        std::unique_ptr<ClsHttp> third = client(*r.third, false);
        before = reached(name);
        const Got c = fetch(*third, u);
        EXPECT_TRUE(c.ok) << c.log;
        EXPECT_EQ(reached(name) == before, r.nextServed) << c.log;
        EXPECT_EQ(c.fromCache, r.nextServed || r.storedPage);
        EXPECT_EQ(c.body, "page " + name + (r.storedPage ? " #1" : " #2"));
        if (r.nextServed) {
            EXPECT_EQ(oneUsersFields(*third), "") << c.log;
        }
    }
}

// A stored page cut short (one byte short, half its body, no body, inside
// its stored head) is never served: the next caller's request reaches the
// server and gets the whole page. Both stores.
TEST_F(HttpCacheShared, ACutCacheFileIsNeverServed) {
    struct Cut {
        const char* name;
        // The length kept, from the file's length.
        std::function<off_t(off_t)> keep;
    } cuts[] = {{"one byte short", [](off_t n) { return n - 1; }},
                {"half", [](off_t n) { return n / 2; }},
                {"a quarter", [](off_t n) { return n / 4; }},
                {"past its header", [](off_t) { return off_t(30); }}};
    int n = 0;
    for (const bool entryStore : {false, true}) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(entryStore ? "entry store, " : "files, ") + cut.name);
            const std::string name = "c" + std::to_string(++n);
            const std::string u = url(name, "cc=max-age%3D600");
            std::unique_ptr<ClsHttp> first = client(kHcAnon, entryStore);
            ASSERT_TRUE(fetch(*first, u).ok);
            StringBuffer path;
            if (entryStore)
                ASSERT_TRUE(first->options().entryStore.getBucketPath(u.c_str(), path));
            else
                ASSERT_TRUE(first->options().cache.getFilenameQuiet(u.c_str(), path));
            const std::string file = hcNative(path);
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            ASSERT_EQ(::truncate(file.c_str(), cut.keep(st.st_size)), 0);
            std::unique_ptr<ClsHttp> second = client(kHcAnon, entryStore);
            const int before = reached(name);
            const Got b = fetch(*second, u);
            EXPECT_TRUE(b.ok) << b.log;
            EXPECT_EQ(b.body, "page " + name + " #2") << b.log;
            EXPECT_FALSE(b.fromCache);
            EXPECT_EQ(reached(name), before + 1);
        }
    }
}

// A link, a FIFO or a link to nothing planted at a cache file's name (the
// file store's page file, the entry store's bucket): a GET neither waits on
// it nor reads or writes through it, and the file a link leads to is left
// as it was; an expiry update does not write through it either. Both
// stores.
TEST_F(HttpCacheShared, NodesPlantedInTheCacheFolderAreNeitherFollowedNorWaitedOn) {
    enum class Node { Fifo, Link, Dangling };
    const struct {
        Node node;
        const char* name;
    } nodes[] = {
        {Node::Fifo, "a FIFO"}, {Node::Link, "a link"}, {Node::Dangling, "a dangling link"}};
    int n = 0;
    for (const bool entryStore : {false, true}) {
        for (const auto& kind : nodes) {
            SCOPED_TRACE(std::string(entryStore ? "entry store, " : "files, ") + kind.name);
            const std::string name = "f" + std::to_string(++n);
            const std::string u = url(name, "cc=max-age%3D600");
            std::unique_ptr<ClsHttp> h = client(kHcAnon, entryStore);
            StringBuffer path;
            if (entryStore)
                ASSERT_TRUE(h->options().entryStore.getBucketPath(u.c_str(), path));
            else
                ASSERT_TRUE(h->options().cache.getFilenameQuiet(u.c_str(), path));
            const std::string file = hcNative(path);
            ASSERT_EQ(runCommand("mkdir -p \"$(dirname '" + file + "')\" && echo ok"), "ok\n");
            const std::string victim = cacheDir + "-victim-" + name;
            const std::string nowhere = cacheDir + "-nowhere-" + name;
            std::ofstream(victim) << "victim-bytes";
            const int planted = kind.node == Node::Fifo ? ::mkfifo(file.c_str(), 0600)
                                : kind.node == Node::Link
                                    ? ::symlink(victim.c_str(), file.c_str())
                                    : ::symlink(nowhere.c_str(), file.c_str());
            ASSERT_EQ(planted, 0);
            Got got;
            std::atomic<bool> done{false};
            std::thread t([&] {
                got = fetch(*h, u);
                done = true;
            });
            const bool inTime =
                testhelp::waitUntil([&] { return done.load(); }, std::chrono::seconds(15));
            // A GET held by the FIFO is let go: a writer that comes and goes.
            while (!done) {
                const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            t.join();
            EXPECT_TRUE(inTime) << "the GET waited on what stands at the cache file's name";
            EXPECT_TRUE(got.ok) << got.log;
            EXPECT_EQ(got.body, "page " + name + " #1");
            if (!entryStore) {
                // The page file is written anew in the node's place.
                XString resource;
                resource.setFromUtf8(u.c_str());
                RecordingLog log;
                (void)::unlink(file.c_str());
                ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
                EXPECT_FALSE(h->options().cache.updateExpiration(resource, hcUtcPlusDays(1), log));
            }
            EXPECT_EQ(readWholeFile(victim), "victim-bytes");
            struct stat st {};
            EXPECT_NE(::lstat(nowhere.c_str(), &st), 0) << "a file was made where a link led";
            (void)::unlink(victim.c_str());
            (void)::unlink(nowhere.c_str());
        }
    }
}

// A link planted in place of a folder the store makes below its root (the
// top level, the file's own) leads nowhere: nothing is written where it
// points, and nothing found there is served. Both stores, the file store
// with two levels.
TEST_F(HttpCacheShared, AFolderBelowTheRootIsNeverALink) {
    int n = 0;
    for (const bool entryStore : {false, true}) {
        for (const int level : {1, 2}) {
            SCOPED_TRACE(std::string(entryStore ? "entry store" : "files") + ", a link at level " +
                         std::to_string(level));
            const std::string name = "l" + std::to_string(++n);
            const std::string u = url(name, "cc=max-age%3D600");
            auto make = [&] {
                std::unique_ptr<ClsHttp> h = client(kHcAnon, entryStore);
                h->options().cache.setLevels(2);
                return h;
            };
            std::unique_ptr<ClsHttp> first = make();
            StringBuffer path;
            if (entryStore)
                ASSERT_TRUE(first->options().entryStore.getBucketPath(u.c_str(), path));
            else
                ASSERT_TRUE(first->options().cache.getFilenameQuiet(u.c_str(), path));
            std::string folder = hcNative(path);
            for (int up = 3 - level; up > 0; --up)
                folder = folder.substr(0, folder.rfind('/'));
            const std::string outside = cacheDir + "-outside-" + name;
            // Removed whatever happens below.
            struct Gone {
                std::string dir;
                ~Gone() { (void)runCommand("rm -rf '" + dir + "'"); }
            } gone{outside};
            ASSERT_EQ(
                runCommand("mkdir -p '" + outside + "' \"$(dirname '" + folder + "')\" && echo ok"),
                "ok\n");
            ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0) << folder;
            const Got a = fetch(*first, u);
            EXPECT_TRUE(a.ok) << a.log;
            EXPECT_EQ(a.body, "page " + name + " #1");
            EXPECT_EQ(runCommand("find '" + outside + "' -mindepth 1"), "")
                << "the store wrote where a link led";
            // A copy planted where the link leads is not served either.
            (void)::unlink(folder.c_str());
            std::unique_ptr<ClsHttp> planter = make();
            ASSERT_TRUE(fetch(*planter, u).ok);
            ASSERT_EQ(runCommand("rm -rf '" + outside + "' && mv '" + folder + "' '" + outside +
                                 "' && echo ok"),
                      "ok\n");
            ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
            std::unique_ptr<ClsHttp> third = make();
            const Got c = fetch(*third, u);
            EXPECT_TRUE(c.ok) << c.log;
            EXPECT_FALSE(c.fromCache) << c.log;
            EXPECT_EQ(c.body, "page " + name + " #3");
            (void)::unlink(folder.c_str());
        }
    }
}

// A login exchange (Basic, or Digest's challenge and retry) with a cache
// on: the retry that carries the login is never answered with the
// challenge kept from the request without it, whether or not the 401 gives
// itself a lifetime; the login goes through, the page is the server's.
// Both stores.
TEST_F(HttpCacheShared, ALoginsRetryIsNeverAnsweredWithTheChallenge) {
    int n = 0;
    for (const bool entryStore : {false, true}) {
        for (const char* auth : {"basic", "digest"}) {
            for (const char* cc401 : {"", "max-age=600"}) {
                SCOPED_TRACE(std::string(entryStore ? "entry store, " : "files, ") + auth +
                             ", 401 with Cache-Control: " + cc401);
                const std::string name = "a" + std::to_string(++n);
                const std::string u = url(name, std::string("cc=max-age%3D600&auth=") + auth +
                                                    "&cc401=" + hcEscape(cc401));
                // One with no login meets the challenge first.
                std::unique_ptr<ClsHttp> anon = client(kHcAnon, entryStore);
                const Got a = fetch(*anon, u);
                EXPECT_EQ(anon->lastResult().header.statusCode(), 401) << a.log;
                for (int round = 0; round < 2; ++round) {
                    std::unique_ptr<ClsHttp> alice = client(kHcLoginA, entryStore);
                    const Got b = fetch(*alice, u);
                    EXPECT_TRUE(b.ok) << b.log;
                    EXPECT_EQ(alice->lastResult().header.statusCode(), 200) << b.log;
                    EXPECT_EQ(b.body, "page " + name + " #" + std::to_string(round + 1)) << b.log;
                }
            }
        }
    }
}

// The request's own Cache-Control (or Pragma) as the caller set it (RFC
// 9111 5.2.1): no-cache and max-age=0 have the server confirm a stored
// page (the file store revalidates it, the entry store, which keeps no
// expiry, fetches it anew), no-store neither takes a page from the cache
// nor puts one in. Both stores.
TEST_F(HttpCacheShared, TheRequestsOwnDirectivesAreFollowed) {
    struct Row {
        const char* field;
        const char* value;
        // The second request (with the field) reaches the server, and what
        // it and a third (without) get: the stored page (#1) or a new one.
        bool reaches;
        bool secondStored;
        bool thirdStored;
    };
    const Row fileRows[] = {{"Cache-Control", "max-age=600", false, true, true},
                            {"Cache-Control", "no-cache", true, true, true},
                            {"Cache-Control", "max-age=0", true, true, true},
                            {"cache-control", "MAX-AGE=00, foo", true, true, true},
                            {"Pragma", "no-cache", true, true, true},
                            {"Cache-Control", "no-store", true, false, true}};
    const Row entryRows[] = {{"Cache-Control", "max-age=600", false, true, true},
                             {"Cache-Control", "no-cache", true, false, false},
                             {"Cache-Control", "max-age=0", true, false, false},
                             {"Pragma", "no-cache", true, false, false},
                             {"Cache-Control", "no-store", true, false, true}};
    int n = 0;
    for (const bool entryStore : {false, true}) {
        for (const Row& r : entryStore
                                ? std::vector<Row>(std::begin(entryRows), std::end(entryRows))
                                : std::vector<Row>(std::begin(fileRows), std::end(fileRows))) {
            SCOPED_TRACE(std::string(entryStore ? "entry store, " : "files, ") + r.field + ": " +
                         r.value);
            const std::string name = "d" + std::to_string(++n);
            const std::string u = url(name, "cc=max-age%3D600");
            std::unique_ptr<ClsHttp> first = client(kHcAnon, entryStore);
            ASSERT_EQ(fetch(*first, u).body, "page " + name + " #1");
            std::unique_ptr<ClsHttp> second = client(kHcAnon, entryStore);
            second->options().extraHeader.replaceField(r.field, r.value);
            int before = reached(name);
            const Got b = fetch(*second, u);
            EXPECT_TRUE(b.ok) << b.log;
            EXPECT_EQ(reached(name) == before + 1, r.reaches) << b.log;
            EXPECT_EQ(b.body, "page " + name + (r.secondStored ? " #1" : " #2")) << b.log;
            std::unique_ptr<ClsHttp> third = client(kHcAnon, entryStore);
            before = reached(name);
            const Got c = fetch(*third, u);
            EXPECT_EQ(reached(name), before) << c.log;
            EXPECT_EQ(c.body, "page " + name + (r.thirdStored ? " #1" : " #2")) << c.log;
        }
    }
    // A page asked for with no-store is not kept.
    for (const bool entryStore : {false, true}) {
        SCOPED_TRACE(entryStore ? "entry store, first request no-store" : "files, first no-store");
        const std::string name = "d" + std::to_string(++n);
        const std::string u = url(name, "cc=max-age%3D600");
        std::unique_ptr<ClsHttp> first = client(kHcAnon, entryStore);
        first->options().extraHeader.replaceField("Cache-Control", "no-store");
        ASSERT_EQ(fetch(*first, u).body, "page " + name + " #1");
        std::unique_ptr<ClsHttp> second = client(kHcAnon, entryStore);
        const Got b = fetch(*second, u);
        EXPECT_EQ(b.body, "page " + name + " #2") << b.log;
        EXPECT_FALSE(b.fromCache);
    }
}

// An answer the server must confirm before each use (no-cache, max-age=0)
// is never handed out unconfirmed: the next caller's request reaches the
// server. The entry store, which keeps no expiry, does not keep it.
TEST_F(HttpCacheShared, AnAnswerToBeConfirmedIsNeverServedUnconfirmed) {
    int n = 0;
    for (const bool entryStore : {false, true}) {
        for (const char* cc : {"no-cache, max-age=600", "max-age=0", "max-age=600, NO-CACHE"}) {
            SCOPED_TRACE(std::string(entryStore ? "entry store, " : "files, ") + cc);
            const std::string name = "m" + std::to_string(++n);
            const std::string u = url(name, "cc=" + hcEscape(cc));
            std::unique_ptr<ClsHttp> first = client(kHcAnon, entryStore);
            ASSERT_EQ(fetch(*first, u).body, "page " + name + " #1");
            std::unique_ptr<ClsHttp> second = client(kHcAnon, entryStore);
            const int before = reached(name);
            const Got b = fetch(*second, u);
            EXPECT_TRUE(b.ok) << b.log;
            EXPECT_EQ(reached(name), before + 1) << b.log;
            EXPECT_FALSE(b.fromCache);
        }
    }
}
