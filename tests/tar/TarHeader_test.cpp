/*
 * Checks how TarHeader parses, writes and merges tar headers, using outside tar programs as the
 * reference and hand-built 512-byte blocks for the exact rules. The first two tests feed archives
 * or header blocks written by GNU tar, bsdtar or tarfile through listMembers, and compare its text
 * with lines the Python side prints in the same form. The later tests build a Block, change fields
 * with or without renewing its checksum, and pass the bytes to TarHeader directly. Pax records are
 * covered by building them, parsing them into one header and merging the member's own header into
 * that. The outside programs have to be installed, and they exchange data with the tests through
 * files in a temporary directory or through their output.
 */
#include "core/log/Logger.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/StringBuffer.h"
#include "tar/TarHeader.h"
#include "tests/support/ArchiveTestUtil.h"
#include "tests/tar/TarListing.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::archtest;
using namespace tessaro::tartest;

namespace {

std::string headerLogText(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}

// Turns pairs of hex digits into bytes, so "4142" gives "AB". An odd last digit is dropped and an
// empty string gives an empty result; std::stoi throws if a pair does not start with a number.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A ustar block with the given fields, checksum set.
struct Block {
    unsigned char b[512];
    // Numbers are octal text with a closing NUL: size 012 is 10, uid and gid 01750 are 1000, mtime
    // 014000000000 is 1610612736. Tests below rely on these defaults, for example when they expect
    // a size of 10 or a mode of 0644.
    Block() {
        // Fields not filled below stay NUL, so link name, user name, group name and prefix are
        // empty.
        std::memset(b, 0, sizeof b);
        std::memcpy(b, "file.txt", 8);
        std::memcpy(b + 100, "0000644", 8);
        std::memcpy(b + 108, "0001750", 8);
        std::memcpy(b + 116, "0001750", 8);
        std::memcpy(b + 124, "00000000012", 12);
        std::memcpy(b + 136, "14000000000", 12);
        b[156] = '0';
        // The literal is in two pieces because "\000" in one piece would be a single octal escape.
        // That would lose the version digits and leave fewer than the 8 bytes copied here.
        std::memcpy(b + 257,
                    "ustar\0"
                    "00",
                    8);
        // The sum covers the whole block, so it has to be stored after the last field is written.
        TarHeader::storeChecksum(b);
    }
    // Replaces a whole field and renews the checksum, so a parse failure afterwards comes from the
    // field's content. Text as long as the field leaves no closing NUL, longer text is cut, and ""
    // clears the field. A checksum altered earlier with raw() or signedSum() is overwritten, so
    // those calls go last.
    Block& set(uint32_t off, const char* text, uint32_t width) {
        std::memset(b + off, 0, width);
        std::memcpy(b + off, text, std::min<size_t>(std::strlen(text), width));
        TarHeader::storeChecksum(b);
        return *this;
    }
    // Changes bytes and leaves the stored checksum as it was.
    Block& raw(uint32_t off, const char* text, uint32_t width) {
        // Copies exactly width bytes with no strlen, so text must supply at least that many.
        std::memcpy(b + off, text, width);
        return *this;
    }
    // The checksum as a writer that summed signed chars stores it.
    Block& signedSum() {
        int sum = 0;
        // The checksum field, bytes 148 to 155, counts as eight spaces, since its own digits
        // cannot be part of the sum. The two sums differ only when a byte is 0x80 or more: 0xc3
        // counts as 195 unsigned but -61 signed, a difference of 256.
        for (int i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(b[i]);
        char text[8];
        std::snprintf(text, sizeof text, "%06o", static_cast<unsigned>(sum));
        // Replaces just the six digits; the two bytes that end the field stay as storeChecksum
        // left them.
        return raw(148, text, 6);
    }
};

} // namespace

// Archives of a tree with short, exactly-100-byte, split-able, very long and
// non-ASCII paths, empty and odd-sized files and directories, written by GNU
// tar, bsdtar and python's tarfile in every dialect they offer; every member
// must read as python's tarfile reads it.
TEST(TarHeader, ReadsWhatTheThreeWritersWriteAsPythonDoes) {
    ASSERT_EQ(shellStatus("command -v bsdtar >/dev/null"), 0) << "bsdtar missing";
    TempDir dir;
    const std::string src = dir.file("src");
    std::string setup = "import os\nb='" + src + "'\n" + R"PY(
os.makedirs(b + '/d/empty')
def f(rel, n, mode=0o644):
    p = os.path.join(b, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, 'wb').write(b'x' * n)
    os.chmod(p, mode)
    os.utime(p, (1600000000, 1600000000 + n))
f('short.txt', 10)
f('zero', 0)
f('d/odd', 513, 0o600)
f('run.sh', 512, 0o755)
f('n' * 100, 3)
f('d/' + 'a' * 60 + '/' + 'b' * 80 + '.txt', 7)
f('/'.join(['p' * 90] * 3) + '/' + 'q' * 120, 9)
f('sp ace/caf\u00e9 \u00fc.txt', 5)
# Whole seconds everywhere: a pax writer may round the header's copy of a
# fractional time, and the header's value is the one read.
for root, ds, fs in os.walk(b):
    for n in ds:
        os.utime(os.path.join(root, n), (1600000000, 1600000000))
)PY";
    runPy(setup);
    struct Writer {
        const char* name;
        std::string cmd;
    };
    const std::string tar = "cd " + src + " && tar --owner=tessa:1234 --group=staff:567 ";
    const std::string bsd = "cd " + src + " && bsdtar ";
    // Some formats cannot store the longest paths. The writers' complaints are discarded, and the
    // comparison still holds because both readers list the same finished archive, whatever members
    // it contains.
    const Writer writers[] = {
        {"gnu", tar + "--format=gnu -cf ../a.tar . 2>/dev/null"},
        {"oldgnu", tar + "--format=oldgnu -cf ../a.tar . 2>/dev/null"},
        {"ustar", tar + "--format=ustar -cf ../a.tar . 2>/dev/null"},
        {"posix", tar + "--format=posix -cf ../a.tar . 2>/dev/null"},
        {"v7", tar + "--format=v7 -cf ../a.tar . 2>/dev/null"},
        {"bsd-ustar", bsd + "--format ustar -cf ../a.tar . 2>/dev/null"},
        {"bsd-pax", bsd + "--format pax -cf ../a.tar . 2>/dev/null"},
        {"bsd-gnutar", bsd + "--format gnutar -cf ../a.tar . 2>/dev/null"},
        {"bsd-v7", bsd + "--format v7 -cf ../a.tar . 2>/dev/null"},
    };
    const char* pyFormats[] = {"GNU_FORMAT", "USTAR_FORMAT", "PAX_FORMAT"};
    const std::string lister = std::string("import tarfile,sys\n") + kPyMemberLine +
                               "for t in tarfile.open(sys.argv[1]).getmembers(): print(line(t))\n";
    writeFile(dir.file("list.py"), lister);
    // Lists a.tar with tarfile and with listMembers and compares the two texts. An ASSERT in a
    // lambda leaves just the lambda, so the loops below carry on with the next writer after a
    // failure.
    auto check = [&](const std::string& label) {
        std::string archive = readAll(dir.file("a.tar"));
        // Two zero blocks end an archive, so 1024 bytes or fewer would leave no room for a member
        // beside them.
        ASSERT_GT(archive.size(), 1024u) << label;
        std::string expected =
            runCommand(std::string(kPython) + " " + dir.file("list.py") + " " + dir.file("a.tar"));
        Logger log;
        std::string ours;
        ASSERT_TRUE(listMembers(archive, ours, log)) << label << "\n" << headerLogText(log);
        EXPECT_EQ(ours, expected) << label;
        // Without this, a later writer that produced nothing would be judged on this archive.
        std::remove(dir.file("a.tar").c_str());
    };
    for (const Writer& w : writers) {
        runCommand(w.cmd);
        check(w.name);
    }
    for (const char* fmt : pyFormats) {
        // os.walk already visits the subdirectories, so each entry is added with recursive=False
        // to avoid duplicates. tarfile raises ValueError for a name the format cannot hold, and
        // that entry is left out of the archive.
        runPy("import tarfile,os\nb='" + src +
              "'\n"
              "with tarfile.open('" +
              dir.file("a.tar") + "','w',format=tarfile." + fmt +
              ") as t:\n"
              "  for root,ds,fs in os.walk(b):\n"
              "    for n in sorted(ds+fs):\n"
              "      p=os.path.join(root,n)\n"
              "      try: t.add(p, arcname=os.path.relpath(p,b), recursive=False)\n"
              "      except ValueError: pass\n");
        check(fmt);
    }
}

// Single headers from python's TarInfo.tobuf: sizes on both sides of the
// octal limit (base-256 and pax beyond it), large ids, links, names.
TEST(TarHeader, SingleHeadersReadAsTheirWriterMeantThem) {
    // Each row printed is the hex of the header blocks, a space, and the line expected from
    // reading them. tobuf includes any long-name or pax blocks before the member's header but no
    // file data, so a size of 2**40 costs nothing. The ids straddle the seven-digit octal limit:
    // 2097151 is 7777777 octal, and 2097152 needs an eighth digit.
    std::string program = std::string("import tarfile\n") + kPyMemberLine + R"PY(
cases = [
  ('GNU_FORMAT', dict(name='big', size=8*2**30-1)),
  ('USTAR_FORMAT', dict(name='big', size=8*2**30-1)),
  ('GNU_FORMAT', dict(name='big', size=8*2**30)),
  ('GNU_FORMAT', dict(name='huge', size=2**40)),
  ('PAX_FORMAT', dict(name='huge', size=2**40)),
  ('GNU_FORMAT', dict(name='between', size=5*2**30)),
  ('GNU_FORMAT', dict(name='ids', uid=2097151, gid=2097152, uname='u'*31, gname='g')),
  ('PAX_FORMAT', dict(name='ids', uid=4000000, gid=5, uname='\u00fcser', gname='grp')),
  ('GNU_FORMAT', dict(name='link', type=tarfile.SYMTYPE, linkname='target/file')),
  ('PAX_FORMAT', dict(name='L' * 300, type=tarfile.SYMTYPE, linkname='T' * 200)),
  ('GNU_FORMAT', dict(name='L' * 300, type=tarfile.SYMTYPE, linkname='T' * 200)),
  ('GNU_FORMAT', dict(name='hard', type=tarfile.LNKTYPE, linkname='short.txt')),
  ('GNU_FORMAT', dict(name='dir/', type=tarfile.DIRTYPE, mode=0o755)),
  ('USTAR_FORMAT', dict(name='x/' * 70 + 'end', mtime=4000000000)),
  ('PAX_FORMAT', dict(name='new\nline/' + 'w' * 1200, mtime=1700000000)),
  ('PAX_FORMAT', dict(name='m' * 989)),
  ('PAX_FORMAT', dict(name='\u00e9t\u00e9/' * 40)),
]
for fmt, kw in cases:
    t = tarfile.TarInfo()
    for k, v in kw.items(): setattr(t, k, v)
    t.mtime = kw.get('mtime', 1234567890)
    buf = t.tobuf(getattr(tarfile, fmt), 'utf-8', 'surrogateescape')
    print(buf.hex() + ' ' + line(t))
)PY";
    std::string out = runPy(program);
    size_t count = 0;
    // Names are printed in hex, so a newline inside a name cannot split a row. The step to nl + 1
    // relies on the newline print puts after each row.
    for (size_t pos = 0; pos < out.size();) {
        size_t nl = out.find('\n', pos);
        std::string row = out.substr(pos, nl - pos);
        pos = nl + 1;
        // The block's hex has no spaces, so the first space is where the expected line starts.
        size_t sp = row.find(' ');
        std::string block = fromHex(row.substr(0, sp));
        Logger log;
        std::string ours;
        ASSERT_TRUE(listMembers(block, ours, log)) << row << "\n" << headerLogText(log);
        EXPECT_EQ(ours, row.substr(sp + 1) + "\n") << row.substr(sp + 1);
        ++count;
    }
    // One per entry in cases; without it, a program that printed nothing would pass.
    EXPECT_EQ(count, 17u);
}

TEST(TarHeader, SizesAroundTheOctalLimitAreWrittenInTheStandardForms) {
    unsigned char f[12];
    // Eleven octal digits and a NUL fill the field, and 8 GiB - 1 is the largest value they hold.
    // The expected string is given an explicit length of 12 so that its NUL is compared too.
    TarHeader::storeSize(f, (uint64_t(8) << 30) - 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f), 12), std::string("77777777777\0", 12));
    TarHeader::storeSize(f, uint64_t(8) << 30);
    // The first byte 0x80 marks the binary form and the rest is a big-endian number. The 0x02 has
    // four bytes after it, so it stands for 2 * 2^32, which is 8 GiB.
    const unsigned char base256[12] = {0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(f, base256, 12), 0);
    // GNU tar is the judge of the binary form: a header carrying 2^40 in it
    // lists with that size.
    for (uint64_t size : {uint64_t(8) << 30, uint64_t(1) << 40, (uint64_t(1) << 40) + 12345}) {
        Block blk;
        TarHeader::storeSize(blk.b + 124, size);
        // storeSize wrote into the block directly, not through set(), so the checksum has to be
        // renewed here.
        TarHeader::storeChecksum(blk.b);
        Logger log;
        TarHeader h;
        bool end = true;
        ASSERT_TRUE(h.parse(blk.b, end, log));
        EXPECT_EQ(h.size, size);
        TempDir dir;
        // The file is a bare header without its data. The listing line is what counts, so tar's
        // error output is dropped.
        writeFile(dir.file("h.tar"), std::string(reinterpret_cast<char*>(blk.b), 512));
        std::string listed = runCommand("tar -tvf " + dir.file("h.tar") + " 2>/dev/null");
        // The spaces on both sides make the number match as a whole column, not as part of a
        // longer one.
        EXPECT_NE(listed.find(" " + std::to_string(size) + " "), std::string::npos) << listed;
    }
}

// The reader's lenient and strict cases.
TEST(TarHeader, ParsingRules) {
    struct Case {
        const char* label;
        Block block;
        bool ok;
        const char* logged;
        bool isDir;
        int32_t mode;
    };
    Block base;
    // Cases built with raw() keep the old checksum and must fail on it; those built with set()
    // have a matching one, so the parser gets as far as the field under test. Offset 134 is the
    // last digit of the size, so "3" there turns 012 into 013.
    Case cases[] = {
        {"wrong checksum fails", Block(base).raw(148, "000001", 6), false,
         "TAR header checksum mismatch", false, 0},
        {"a name byte changed under the old checksum fails", Block(base).raw(0, "X", 1), false,
         "TAR header checksum mismatch", false, 0},
        {"a size byte changed under the old checksum fails", Block(base).raw(134, "3", 1), false,
         "TAR header checksum mismatch", false, 0},
        {"the signed-char sum is accepted", Block(base).set(0, "caf\xc3\xa9", 100).signedSum(),
         true, nullptr, false, 0644},
        {"mode abc fails", Block(base).set(100, "abc", 8), false,
         "Failed to parse mode/permissions in TAR header", false, 0},
        {"blank mode is 0", Block(base).set(100, "       ", 8), true, nullptr, false, 0},
        {"bad uid fails", Block(base).set(108, "x1", 8), false, "Failed to parse uid in TAR header",
         false, 0},
        {"bad size fails", Block(base).set(124, "zz", 12), false,
         "Failed to parse file size in TAR header", false, 0},
        {"bad mtime fails", Block(base).set(136, "?", 12), false,
         "Failed to parse mtime in TAR header", false, 0},
        {"typeflag NUL, size 0, trailing slash: directory",
         Block(base).set(0, "dir/", 100).set(124, "0", 12).set(156, "", 1), true, nullptr, true,
         0644},
        {"typeflag '0' with trailing slash stays a file",
         Block(base).set(0, "dir/", 100).set(124, "0", 12), true, nullptr, false, 0644},
    };
    for (Case& c : cases) {
        Logger log;
        TarHeader h;
        // Starts as true so that the check below proves parse clears it, even when it fails.
        bool end = true;
        EXPECT_EQ(h.parse(c.block.b, end, log), c.ok) << c.label;
        EXPECT_FALSE(end) << c.label;
        if (c.logged != nullptr) {
            EXPECT_NE(headerLogText(log).find(c.logged), std::string::npos) << c.label;
        }
        if (c.ok) {
            EXPECT_EQ(h.isDirectory, c.isDir) << c.label;
            EXPECT_EQ(h.mode, c.mode) << c.label;
        }
    }

    // The end block, and a block that only looks like one at the three
    // probed offsets.
    unsigned char zero[512] = {0};
    Logger log;
    TarHeader h;
    bool end = false;
    ASSERT_TRUE(h.parse(zero, end, log));
    EXPECT_TRUE(end);
    zero[300] = 'u';
    EXPECT_FALSE(h.parse(zero, end, log)); // a header, and its checksum is wrong
    EXPECT_FALSE(end);
    // With a matching checksum the same block is a valid header, although its numeric fields are
    // all NUL.
    TarHeader::storeChecksum(zero);
    ASSERT_TRUE(h.parse(zero, end, log));
    EXPECT_FALSE(end);

    // A 100-byte name fills the field without a NUL and reads back whole; a
    // prefix is joined with "/".
    Block full(base);
    // The name is filled before set() is called, because set() also renews the checksum for these
    // bytes. The mode digits follow the name directly, so a reader looking for a NUL would run on
    // into them.
    std::memset(full.b, 'n', 100);
    full.set(345, "pre/fix", 155);
    ASSERT_TRUE(h.parse(full.b, end, log));
    EXPECT_EQ(std::string(h.path.getString()), "pre/fix/" + std::string(100, 'n'));

    // A short read of the source.
    MemoryDataSource src;
    // 300 bytes is less than the 512 of one header block.
    src.setData(base.b, 300, false);
    EXPECT_FALSE(h.readHeader(src, nullptr, end, log));
    EXPECT_NE(headerLogText(log).find("Failed to read TAR header."), std::string::npos);
}

TEST(TarHeader, PaxRecords) {
    // Record lengths count their own digits.
    for (auto [pathLen, recordLen] :
         {std::pair{989u, 999u}, {990u, 1001u}, {1u, 9u}, {9985u, 9996u}, {9989u, 10001u}}) {
        // A record is its length, a space, "path=", the value and a newline, so 7 bytes plus the
        // value plus the length's digits. For 989 that is 996 + 3 = 999. For 990, three digits
        // would give 1000, which needs a fourth digit, so the length is 1001. 9989 crosses from
        // four digits to five in the same way.
        StringBuffer rec;
        std::string path(pathLen, 'p');
        TarHeader::buildPaxRecord("path", path.c_str(), pathLen, rec);
        EXPECT_EQ(static_cast<uint32_t>(rec.getSize()), recordLen) << pathLen;
        EXPECT_EQ(std::stoul(rec.getString()), recordLen);
    }

    // Values are taken to their record's length: newlines and more than 999
    // bytes survive; a record without a usable length is read to its line end.
    StringBuffer data;
    std::string longPath = "dir/" + std::string(1500, 'z') + "\nx";
    TarHeader::buildPaxRecord("path", longPath.c_str(), static_cast<uint32_t>(longPath.size()),
                              data);
    TarHeader::buildPaxRecord("mtime", "1700000000.75", 13, data);
    TarHeader::buildPaxRecord("atime", "1600000000.5", 12, data);
    TarHeader::buildPaxRecord("ctime", "1500000000", 10, data);
    TarHeader::buildPaxRecord("uid", "70000", 5, data);
    TarHeader::buildPaxRecord("SCHILY.xattr.user.x", "y", 1, data);
    data.append("broken record without length\n");
    // The record is really 15 bytes long, and 99 would reach past the end of the data.
    data.append("99 gname=staff\n"); // a wrong length: read to the line end
    Logger log;
    TarHeader pax;
    // The type and mode set here differ from the member's '0' and 0755, so the checks after the
    // merge show which side each value came from.
    pax.typeflag = 'x';
    pax.mode = 0644;
    TarHeader::parsePaxRecords(data.getString(), static_cast<uint32_t>(data.getSize()), pax, true,
                               log);
    EXPECT_EQ(std::string(pax.path.getString()), longPath);
    EXPECT_EQ(pax.atime, 1600000000u);
    EXPECT_EQ(pax.ctime, 1500000000u);
    ASSERT_TRUE(pax.gname);
    EXPECT_STREQ(pax.gname->getString(), "staff");

    // The member header after the records: its mtime wins over the pax one;
    // atime, ctime, the pax path and uid stay; mode and the rest come from
    // the member.
    Block entry;
    // The member's uid is 1000 while the record says 70000, and its mtime differs from the
    // record's, so each can be traced to its source after the merge.
    entry.set(100, "0000755", 8).set(136, "12345670123", 12);
    TarHeader member;
    bool end = false;
    ASSERT_TRUE(member.parse(entry.b, end, log));
    pax.mergeAfterPax(member);
    EXPECT_EQ(std::string(pax.path.getString()), longPath);
    EXPECT_EQ(pax.mtime, 012345670123u);
    EXPECT_EQ(pax.atime, 1600000000u);
    EXPECT_EQ(pax.uid, 70000);
    EXPECT_EQ(pax.gid, 01750);
    EXPECT_EQ(pax.mode, 0755);
    EXPECT_EQ(pax.typeflag, '0');
    EXPECT_EQ(pax.size, 10u);

    // A record's time that the octal field cannot hold is the exact one; a
    // fraction before 1970 falls in the second below it, as GNU tar reads it.
    const std::pair<const char*, int64_t> times[] = {{"-305164800", -305164800},
                                                     {"8589934592", 8589934592},
                                                     {"10413792000", 10413792000},
                                                     {"-305164799.5", -305164800},
                                                     {"-1.5", -2},
                                                     {"-0.000", 0},
                                                     {"-305164800.0", -305164800}};
    // Each time goes through a record of its own and is merged with the same member header, whose
    // mtime is an ordinary in-range value. 8589934592 is 8^11, the first time that eleven octal
    // digits cannot hold.
    for (const auto& [t, want] : times) {
        SCOPED_TRACE(t);
        StringBuffer rec;
        TarHeader::buildPaxRecord("mtime", t, static_cast<uint32_t>(std::strlen(t)), rec);
        TarHeader wide;
        wide.typeflag = 'x';
        TarHeader::parsePaxRecords(rec.getString(), static_cast<uint32_t>(rec.getSize()), wide,
                                   true, log);
        TarHeader again;
        ASSERT_TRUE(again.parse(entry.b, end, log));
        wide.mergeAfterPax(again);
        // Of the listed times this applies to -0.000 alone: 0 fits the octal field, so the merge
        // keeps the member's mtime and the record's value is not what comes out.
        if (want >= 0 && want < 8589934592) continue; // the header's own field holds it
        EXPECT_EQ(wide.mtime, want);
    }
}

TEST(TarHeader, UstarSplit) {
    struct Case {
        std::string path;
        bool ok;
        size_t prefixLen;
    };
    const std::string c40(40, 'c');
    // The prefix field holds 155 bytes and the name field 100. Each path has a single slash, so
    // there is one place to split: 155 + 100 fits exactly, a 120-byte name is too long, and so is
    // a 200-byte prefix.
    const Case cases[] = {
        {std::string(109, 'a') + "/" + c40, true, 109},
        {std::string(79, 'a') + "/" + std::string(120, 'b'), false, 0},
        {std::string(200, 'a') + "/" + std::string(54, 'b'), false, 0},
        {std::string(155, 'a') + "/" + std::string(100, 'b'), true, 155},
        {"a/" + std::string(100, 'b'), true, 1},
    };
    for (const Case& c : cases) {
        StringBuffer prefix, name;
        EXPECT_EQ(TarHeader::splitUstarPath(c.path.c_str(), prefix, name), c.ok) << c.path.size();
        if (c.ok) {
            EXPECT_EQ(static_cast<size_t>(prefix.getSize()), c.prefixLen);
            // The slash at the split is stored in neither half, so joining them with one must give
            // the path back.
            EXPECT_EQ(std::string(prefix.getString()) + "/" + name.getString(), c.path);
        }
    }
}
