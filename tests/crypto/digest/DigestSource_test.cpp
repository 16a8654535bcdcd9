// Digests of data sources: memory and file sources of many sizes against
// python3's hashlib and the openssl command line (and, for MD2 and the
// RIPEMD widths those lack, the committed Crypto++ fixtures), progress and
// abort through a progress monitor, the copy buffer, and sources that fail
// part way.

#include "core/log/LogBase.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/DataSource.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"
#include "crypto/digest/Md2.h"
#include "crypto/digest/Md4.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/Ripemd.h"
#include "crypto/digest/Sha1.h"
#include "crypto/digest/Sha2.h"
#include "tests/crypto/DigestTestSupport.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testing;

namespace {

// Keeps error texts in the order they were logged and numeric data by name, so tests can compare
// the complete list of errors. A second value under the same name replaces the first.
class RecordingLog : public LogBase {
public:
    bool LogError(const char* t) override {
        errors.push_back(t);
        return true;
    }
    bool LogDataLong(const char* n, int32_t v) override {
        data[n] = std::to_string(v);
        return true;
    }
    std::vector<std::string> errors;
    std::map<std::string, std::string> data;
};

// Every member's data-source entry point in one shape: the digest goes to
// the end of `out` on success.
using MemberFn = bool (*)(DataSource&, ProgressMonitor*, LogBase&, DataBuffer& out,
                          DataBuffer* copy);

// One row per digest, tying together its two routes: `member` calls the class or free function
// directly, while `id` selects the same digest through digestSource. Both must give the same
// bytes.
struct SourceAlgo {
    const char* name; // hashlib / openssl name, or the fixture column's
    int32_t id;
    // Digest size in bytes, compared with what the route by id leaves in a buffer that held other
    // data before.
    uint32_t length;
    MemberFn member;
    // Compared with the whole error list after an abort, so the text must match exactly and
    // nothing else may be logged.
    const char* abortMessage;
    // Whether the member keeps what the output held (false: it clears it).
    bool appends;
};

// The lambdas capture nothing, which is what lets them convert to the plain MemberFn pointer. They
// also hide differences in argument order and output type, so the tests can loop over the table
// without special cases.
const SourceAlgo kAlgos[] = {
    {"md5", hashid::kMd5, 16,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         uint8_t d[16];
         // Leaving before the append keeps `out` untouched on failure. MD5 writes to a plain
         // array, so it is this wrapper that makes the row an appending one; MD4 below works the
         // same way.
         if (!Md5().digestSource(s, m, l, d, c)) return false;
         return out.append(d, 16);
     },
     "Digest MD5 aborted by application", true},
    {"md4", hashid::kMd4, 16,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         uint8_t d[16];
         if (!Md4().digestSource(s, m, l, d, c)) return false;
         return out.append(d, 16);
     },
     "MD4 aborted by application", true},
    {"md2", hashid::kMd2, 16,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         // MD2 writes to the buffer itself and clears it first, hence the false at the end of this
         // row; SHA-1 does likewise.
         return Md2().digestSource(s, m, l, out, c);
     },
     "Digest MD2 aborted by application", false},
    {"sha1", hashid::kSha1, 20,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         return Sha1().digestSource(s, m, l, out, c);
     },
     "Digest SHA1 aborted by application", false},
    {"sha256", hashid::kSha256, 32,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         // The SHA-2 functions take the output before the monitor and log, so the arguments are
         // reordered here.
         return sha256Source(s, out, m, l, c);
     },
     "SHA-256 aborted by application", true},
    {"sha384", hashid::kSha384, 48,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         return sha384Source(s, out, m, l, c);
     },
     "SHA-384 aborted by application", true},
    {"sha512", hashid::kSha512, 64,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         return sha512Source(s, out, m, l, c);
     },
     "SHA-512 aborted by application", true},
    {"ripemd128", hashid::kRipemd128, 16,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         return Ripemd128().digestSource(s, m, l, out, c);
     },
     "RIPEMD128 aborted by application", true},
    {"ripemd160", hashid::kRipemd160, 20,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         return Ripemd160().digestSource(s, m, l, out, c);
     },
     "RIPEMD128 aborted by application", true},
    {"ripemd256", hashid::kRipemd256, 32,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         return Ripemd256().digestSource(s, m, l, out, c);
     },
     "RIPEMD128 aborted by application", true},
    {"ripemd320", hashid::kRipemd320, 40,
     [](DataSource& s, ProgressMonitor* m, LogBase& l, DataBuffer& out, DataBuffer* c) {
         return Ripemd320().digestSource(s, m, l, out, c);
     },
     "RIPEMD128 aborted by application", true},
};

// An unknown name throws instead of returning a reference to nothing, so a misspelt column ends
// the test with a message.
const SourceAlgo& algoNamed(const std::string& name) {
    for (const auto& a : kAlgos)
        if (name == a.name) return a;
    throw std::runtime_error("no algorithm " + name);
}

std::string hexOf(const DataBuffer& b) {
    return toHex(b.getData(), b.getSize());
}

Bytes bytesOf(const DataBuffer& b) {
    return Bytes(b.getData(), b.getData() + b.getSize());
}

// The digest by id of bytes in memory: a path through the digest classes
// that does not go through the data-source loop.
std::string oneShotHex(int32_t id, const Bytes& m) {
    // Starts from an empty buffer, so the result is the digest alone whether digestBytes appends
    // or clears. The empty message comes through here too, with a size of 0.
    DataBuffer out;
    digestBytes(m.data(), uint32_t(m.size()), id, out);
    return hexOf(out);
}

enum class Kind { Memory, File };

const char* kindName(Kind k) {
    return k == Kind::Memory ? "memory" : "file";
}

// A source of the given kind over the bytes; file sources read a file
// written into dir.
std::unique_ptr<DataSource> makeSource(Kind kind, const Bytes& m, const TempDir& dir,
                                       LogBase& log) {
    // The callers keep `m` alive for as long as they use the source, so nothing here depends on
    // whether the source holds its own copy.
    if (kind == Kind::Memory) {
        auto s = std::make_unique<MemoryDataSource>();
        s->setData(m.data(), uint32_t(m.size()), false);
        return std::unique_ptr<DataSource>(s.release());
    }
    // Static, so each file gets a new name. Tests hold two sources over the same message at once,
    // and the second must not overwrite a file the first may still have open.
    static int serial = 0;
    const auto path = dir.path() / ("src" + std::to_string(serial++));
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file before it is opened for reading below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
    // The returned pointer is owned from here on. The callers assert that it is not null before
    // using it.
    return std::unique_ptr<DataSource>(openFileDataSource(path.c_str(), log));
}

// A source with a script: it hands out its bytes in pieces of at most
// `piece` bytes, fails the read numbered `failAt` (1-based; 0 never), and
// remembers how much each read asked for.
class ScriptedSource : public DataSource {
public:
    ScriptedSource(Bytes data, uint32_t piece, int failAt)
        : m_data(std::move(data)), m_piece(piece), m_failAt(failAt) {}

    // Counts the call and notes its size before anything can fail, so the failing read is included
    // in `reads` and `largestAsk`.
    bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase& log) override {
        ++reads;
        largestAsk = std::max(largestAsk, maxBytes);
        // Cleared first, so a failed read reports no bytes.
        if (bytesRead) *bytesRead = 0;
        // `reads` is already at least 1 here, which is why a failAt of 0 never matches and 1 means
        // the very first read.
        if (reads == m_failAt) {
            log.LogError("scripted read failure");
            return false;
        }
        // The smallest of what was asked, the piece size and what is left. m_pos moves by at most
        // the remainder, so the subtraction cannot wrap. With 10 bytes left, a piece of 7 gives 7
        // and then 3.
        const size_t n = std::min<size_t>({maxBytes, m_piece, m_data.size() - m_pos});
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        if (bytesRead) *bytesRead = uint32_t(n);
        return true;
    }
    // True as soon as the last byte has been handed out, with no extra empty read. The test that
    // counts reads relies on this.
    bool endOfStream() override { return m_pos >= m_data.size(); }

    int reads = 0;
    uint32_t largestAsk = 0;

private:
    Bytes m_data;
    size_t m_pos = 0;
    uint32_t m_piece;
    int m_failAt;
};

// An application event that asks to stop at its Nth abort check.
class StopAtCheck : public ProgressEvent {
public:
    explicit StopAtCheck(int stopAt) : m_stopAt(stopAt) {}
    // Writes the flag on every call, false as well as true. With a stop at 3 the first two checks
    // let the work go on and the third ends it; `checks` then shows whether any came later.
    void AbortCheck(bool& abort) override { abort = ++checks >= m_stopAt; }
    int checks = 0;

private:
    int m_stopAt;
};

// A monitor whose clock moves a second on every reading, so that every
// report it receives (with a total of 0 the percentage never rises) becomes
// an abort check: one check per reported chunk, without real time passing.
class SteppingMonitor : public ProgressMonitor {
public:
    // The clock is restarted in this body and not left to the base constructor: by now m_tick is
    // initialised and virtual calls reach the currentTick below.
    explicit SteppingMonitor(ProgressEvent* event) : ProgressMonitor(event, 0) { restartClock(); }

protected:
    // Yields 1000, 2000, 3000 and so on. The method is const, so the counter it moves has to be
    // mutable.
    uint32_t currentTick() const override { return m_tick += 1000; }

private:
    mutable uint32_t m_tick = 0;
};

// The sizes that matter to the loop and the block arithmetic: empty, block
// multiples (64 and 128), either side of a read of 20,000 bytes, and
// multiples of it.
const uint32_t kSizes[] = {0, 1, 64, 128, 1000, 19999, 20000, 20001, 20480, 40000, 40001, 100000};

TEST(DigestSource, FileAndMemorySourcesAgreeWithTheOracles) {
    // The answers come back by position, so this order also decides which digest `expected[i][j]`
    // is.
    const std::vector<std::string> oracleNames = {"md5",    "md4",    "sha1",     "sha256",
                                                  "sha384", "sha512", "ripemd160"};
    std::vector<Bytes> messages;
    // Adding 1000 to the length gives each size its own seed and keeps the empty message from
    // using seed 0.
    for (uint32_t n : kSizes)
        messages.push_back(randomBytes(n, 1000 + n));
    const auto expected = oracleDigests(messages, oracleNames);
    // Stops here if the tools gave no answers, before `expected` is indexed.
    ASSERT_EQ(expected.size(), messages.size());

    TempDir dir;
    for (size_t i = 0; i < messages.size(); ++i) {
        const Bytes& m = messages[i];
        ASSERT_EQ(expected[i].size(), oracleNames.size());
        // Filled from two places, seven names from the oracle and four from the one-shot digest,
        // which together cover the eleven rows of kAlgos. A name left out would read as an empty
        // string and fail the comparison.
        std::map<std::string, std::string> want;
        for (size_t j = 0; j < oracleNames.size(); ++j)
            want[oracleNames[j]] = expected[i][j];
        // MD2 and the other RIPEMD widths have no oracle here: the one-shot
        // digest stands in, itself checked against the fixtures.
        for (const char* name : {"md2", "ripemd128", "ripemd256", "ripemd320"})
            want[name] = oneShotHex(algoNamed(name).id, m);

        for (const auto& a : kAlgos) {
            for (Kind kind : {Kind::Memory, Kind::File}) {
                SCOPED_TRACE(std::string(a.name) + " " + kindName(kind) + " " +
                             std::to_string(m.size()) + " bytes");
                RecordingLog log;
                auto src = makeSource(kind, m, dir, log);
                ASSERT_TRUE(src);
                DataBuffer out, copy;
                // Bytes put in beforehand show that the copy buffer is appended to and not
                // cleared.
                copy.append("pre", 3);
                ASSERT_TRUE(a.member(*src, nullptr, log, out, &copy));
                EXPECT_EQ(hexOf(out), want[a.name]);
                Bytes wantCopy = asBytes("pre");
                wantCopy.insert(wantCopy.end(), m.begin(), m.end());
                // Compared as a plain truth value so that a mismatch on a long message prints the
                // size and not the contents.
                EXPECT_TRUE(bytesOf(copy) == wantCopy) << "copy of " << copy.getSize();
                EXPECT_TRUE(src->endOfStream());

                // The first source has been read to its end, so the route by id needs a new one
                // over the same bytes.
                auto again = makeSource(kind, m, dir, log);
                ASSERT_TRUE(again);
                DataBuffer byId;
                ASSERT_TRUE(digestSource(*again, a.id, nullptr, byId, nullptr, log));
                EXPECT_EQ(hexOf(byId), want[a.name]);
                // The same log served both runs, so this covers both.
                EXPECT_TRUE(log.errors.empty());
            }
        }
    }
}

// Each line holds a length, the message in hex and then one digest per column. Every digest is
// computed four times: from memory and from a file, by member and by id.
TEST(DigestSource, FixtureMessagesThroughSources) {
    std::ifstream f(std::string(TS_TEST_DATA) + "/crypto/digests-independent.txt");
    ASSERT_TRUE(f) << "missing fixture";
    // Must keep the order of the file, because the digests are read one word after another with no
    // labels.
    const char* columns[] = {"md2", "md4", "ripemd128", "ripemd160", "ripemd256", "ripemd320"};
    TempDir dir;
    std::string line;
    int lines = 0;
    while (std::getline(f, line)) {
        std::istringstream words(line);
        std::string len, msgHex;
        words >> len >> msgHex;
        // Words are split at white space, so an empty message could not stand as an empty field
        // and is written as a dash.
        const Bytes m = msgHex == "-" ? Bytes() : fromHex(msgHex);
        ASSERT_EQ(m.size(), std::stoul(len));
        for (const char* name : columns) {
            std::string want;
            words >> want;
            const SourceAlgo& a = algoNamed(name);
            for (Kind kind : {Kind::Memory, Kind::File}) {
                SCOPED_TRACE(std::string(name) + " " + kindName(kind) + " " + len + " bytes");
                RecordingLog log;
                auto src = makeSource(kind, m, dir, log);
                ASSERT_TRUE(src);
                DataBuffer out;
                ASSERT_TRUE(a.member(*src, nullptr, log, out, nullptr));
                EXPECT_EQ(hexOf(out), want);
                auto again = makeSource(kind, m, dir, log);
                ASSERT_TRUE(again);
                // `out` still holds the digest from the member call; equality here also shows that
                // the route by id replaces it.
                ASSERT_TRUE(digestSource(*again, a.id, nullptr, out, nullptr, log));
                EXPECT_EQ(hexOf(out), want);
            }
        }
        ++lines;
    }
    // Without a lower bound, an empty or cut-off fixture would pass with nothing compared.
    EXPECT_GT(lines, 100);
}

TEST(DigestSource, ReadsAtMostAChunkAndTakesShortPieces) {
    // Not a multiple of any piece size used below, so each run ends with a short read: pieces of 7
    // leave 3 bytes for the last.
    const Bytes m = randomBytes(45013, 7);
    for (uint32_t piece : {7u, 4096u, 19999u, 20000u, 65536u}) {
        for (const auto& a : kAlgos) {
            SCOPED_TRACE(std::string(a.name) + " pieces of " + std::to_string(piece));
            ScriptedSource src(m, piece, 0);
            RecordingLog log;
            DataBuffer out;
            ASSERT_TRUE(a.member(src, nullptr, log, out, nullptr));
            EXPECT_EQ(hexOf(out), oneShotHex(a.id, m));
            // The largest request equals the chunk size, so no read asked for more, whatever size
            // the pieces came back in.
            EXPECT_EQ(src.largestAsk, DataSource::kChunkSize);
            // A piece larger than a chunk is limited by the request, so 65536 counts as one chunk
            // per read.
            const uint32_t perRead = std::min(piece, DataSource::kChunkSize);
            // Division rounded up: 45013 bytes need 11 reads at 4096 and 6431 at 7. An additional
            // read after the end, or a loop that stopped at a short piece, would change the count.
            EXPECT_EQ(uint32_t(src.reads), (uint32_t(m.size()) + perRead - 1) / perRead);
        }
    }
}

TEST(DigestSource, EveryChunkIsReportedToTheMonitor) {
    const Bytes m = randomBytes(100000, 9);
    for (const auto& a : kAlgos) {
        SCOPED_TRACE(a.name);
        ScriptedSource src(m, 20000, 0);
        // No event is attached, so nothing can abort; the monitor only adds up the five reports of
        // 20,000 bytes against the real total.
        ProgressMonitor monitor(nullptr, uint32_t(m.size()));
        RecordingLog log;
        DataBuffer out;
        ASSERT_TRUE(a.member(src, &monitor, log, out, nullptr));
        EXPECT_EQ(monitor.getDone(), int64_t(m.size()));
        EXPECT_EQ(monitor.lastPercent(), 100);
    }
}

TEST(DigestSource, AbortThroughTheMonitorStopsAfterThatChunk) {
    const Bytes m = randomBytes(100000, 11);
    for (int stopAt : {1, 3}) {
        for (const auto& a : kAlgos) {
            for (bool byId : {false, true}) {
                SCOPED_TRACE(std::string(a.name) + " stop at " + std::to_string(stopAt) +
                             (byId ? " by id" : ""));
                StopAtCheck event(stopAt);
                // Turns every report into an abort check, so stopAt is also the number of chunks
                // hashed before the stop.
                SteppingMonitor monitor(&event);
                MemoryDataSource src;
                src.setData(m.data(), uint32_t(m.size()), false);
                RecordingLog log;
                DataBuffer out, copy;
                const bool ok = byId ? digestSource(src, a.id, &copy, out, &monitor, log)
                                     : a.member(src, &monitor, log, out, &copy);
                EXPECT_FALSE(ok);
                // A higher count would mean the loop went on after being told to stop.
                EXPECT_EQ(event.checks, stopAt);
                // Exactly the chunks reported before the abort were read and hashed.
                const Bytes read(m.begin(), m.begin() + stopAt * DataSource::kChunkSize);
                // The chunk whose report caused the abort is in the copy too, so copying comes
                // before reporting. A stop at 3 leaves three chunks in the copy and the source
                // positioned just after them.
                EXPECT_TRUE(bytesOf(copy) == read) << "copied " << copy.getSize();
                EXPECT_EQ(src.getPosition(), int64_t(read.size()));
                EXPECT_EQ(log.errors, std::vector<std::string>{a.abortMessage});
                // The buffer began empty, so both appending and clearing members must leave it
                // empty: an aborted run yields no partial digest.
                EXPECT_EQ(out.getSize(), 0u);
            }
        }
    }
}

TEST(DigestSource, ASourceThatFailsPartWayGivesFailure) {
    const Bytes m = randomBytes(50000, 13);
    for (const auto& a : kAlgos) {
        for (bool byId : {false, true}) {
            SCOPED_TRACE(std::string(a.name) + (byId ? " by id" : ""));
            // Of the reads of 20,000, 20,000 and 10,000 bytes the second fails, so exactly one
            // piece gets as far as the copy.
            ScriptedSource src(m, 20000, 2);
            RecordingLog log;
            DataBuffer out, copy;
            // Shows up as 7879 in hex where a member leaves the output alone. The route by id
            // clears it before failing.
            out.append("xy", 2);
            const bool ok = byId ? digestSource(src, a.id, &copy, out, nullptr, log)
                                 : a.member(src, nullptr, log, out, &copy);
            EXPECT_FALSE(ok);
            EXPECT_EQ(src.reads, 2);
            EXPECT_EQ(copy.getSize(), 20000u);
            // No digest of the part that was read: the output holds what it
            // held (members that append) or nothing (those that clear).
            EXPECT_EQ(hexOf(out), (!byId && a.appends) ? "7879" : "");
            // Asserted before front() is called, which is undefined on an empty vector. Only the
            // first entry is compared, leaving room for further messages after the source's own.
            ASSERT_FALSE(log.errors.empty());
            EXPECT_EQ(log.errors.front(), "scripted read failure");
        }
    }
    // The failure is the same when it is the very first read.
    ScriptedSource first(m, 20000, 1);
    RecordingLog log;
    DataBuffer out;
    EXPECT_FALSE(sha256Source(first, out, nullptr, log, nullptr));
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(DigestSource, ASourceAtItsEndGivesTheEmptyDigest) {
    const Bytes m = randomBytes(300, 15);
    for (const auto& a : kAlgos) {
        SCOPED_TRACE(a.name);
        MemoryDataSource src;
        src.setData(m.data(), uint32_t(m.size()), false);
        RecordingLog log;
        // Position 300 is the end of the data. The digest functions start from where the source
        // stands and do not rewind it, so the result is that of an empty message and not of the
        // 300 bytes.
        ASSERT_TRUE(src.seekAbsolute(300, log));
        DataBuffer out, copy;
        ASSERT_TRUE(a.member(src, nullptr, log, out, &copy));
        EXPECT_EQ(hexOf(out), oneShotHex(a.id, Bytes()));
        EXPECT_EQ(copy.getSize(), 0u);
    }
}

TEST(DigestSource, OutputsAreClearedOrAppendedTo) {
    const Bytes m = asBytes("abc");
    for (const auto& a : kAlgos) {
        SCOPED_TRACE(a.name);
        RecordingLog log;
        MemoryDataSource src;
        src.setData(m.data(), uint32_t(m.size()), false);
        DataBuffer out;
        out.append("old", 3);
        ASSERT_TRUE(a.member(src, nullptr, log, out, nullptr));
        // 6f6c64 is "old" in hex: appending members keep it in front of the digest, clearing ones
        // drop it.
        EXPECT_EQ(hexOf(out), (a.appends ? "6f6c64" : "") + oneShotHex(a.id, m));

        // The digest by id always leaves only the digest.
        src.rewind();
        out.clear();
        // Filled again with other bytes, so that a route by id that appended would show up in the
        // size check.
        out.append("old", 3);
        ASSERT_TRUE(digestSource(src, a.id, nullptr, out, nullptr, log));
        EXPECT_EQ(out.getSize(), a.length);
        EXPECT_EQ(hexOf(out), oneShotHex(a.id, m));
    }
}

TEST(DigestSource, Md4WithoutAnOutputAreaReadsNothing) {
    const Bytes m = randomBytes(100, 17);
    MemoryDataSource src;
    src.setData(m.data(), uint32_t(m.size()), false);
    RecordingLog log;
    DataBuffer copy;
    // The fourth argument is the missing output area. It is refused before the loop starts, so the
    // source stays at 0 and the copy stays empty; a caller can still use the source afterwards.
    EXPECT_FALSE(Md4().digestSource(src, nullptr, log, nullptr, &copy));
    EXPECT_EQ(src.getPosition(), 0);
    EXPECT_EQ(copy.getSize(), 0u);
}

TEST(DigestSource, UnknownIdsReadNothingAndFail) {
    const Bytes m = randomBytes(100, 19);
    // Values that select no digest, among them a negative one.
    for (int32_t id : {0, 6, 13, -1}) {
        SCOPED_TRACE(id);
        MemoryDataSource src;
        src.setData(m.data(), uint32_t(m.size()), false);
        RecordingLog log;
        DataBuffer out, copy;
        // An unknown id still empties the output, so old contents cannot be taken for a digest.
        out.append("old", 3);
        EXPECT_FALSE(digestSource(src, id, &copy, out, nullptr, log));
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_EQ(copy.getSize(), 0u);
        EXPECT_EQ(src.getPosition(), 0);
        EXPECT_EQ(log.errors, std::vector<std::string>{"Invalid hash algorithm ID"});
        // The rejected id is logged as a number beside the message. Had it not been logged, the
        // lookup would give an empty string and the comparison would fail.
        EXPECT_EQ(log.data["hashAlg"], std::to_string(id));
    }
}

} // namespace
