// The archive and entry handles: reference counting, resolving entries by id
// after the list changes, and the archive object's list operations behind
// them. Run under ASan, so a handle that reached a deleted entry would show.
#include "core/text/XString.h"
#include "tests/support/ScopedCodePages.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"
#include "zip/handles/ZipEntryDn.h"
#include "zip/handles/ZipSystem.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace tessaro;

namespace {

// Each call returns a fresh owner. Used as *x("..."), the temporary lives until the end of the
// full statement, so the string is valid during the call it is passed to and gone afterwards.
std::unique_ptr<XString> x(const char* s) {
    auto p = std::make_unique<XString>();
    p->setFromUtf8(s);
    return p;
}

// The text is preset before the call, so a getFileName that finds no entry and leaves its argument
// alone shows up as "<gone>". The tests compare against that marker instead of a return value.
std::string nameOf(const ZipEntryDn& h) {
    XString out;
    out.setFromUtf8("<gone>");
    h.getFileName(out);
    return out.getUtf8();
}

// Only the step from one reference to zero reports last. A release at zero stays at zero and
// reports false; last starts as true here, so the check also proves that release writes it.
TEST(ZipSystem, ReferenceCountNeverGoesBelowZero) {
    ZipSystem sys;
    bool last = true;
    EXPECT_EQ(sys.release(last), 0);
    EXPECT_FALSE(last);
    sys.addRef();
    sys.addRef();
    EXPECT_EQ(sys.release(last), 1);
    EXPECT_FALSE(last);
    EXPECT_EQ(sys.release(last), 0);
    EXPECT_TRUE(last);
}

// The second argument of getEntryById goes in as a guess at the position and comes back as the
// real one. Registration order puts a at 0 and b at 1, so the hints try a wrong entry, the right
// one, one past the end and a negative one.
TEST(ZipSystem, LookupByIdWithAndWithoutAUsefulHint) {
    ZipSystem sys;
    auto* a = ClsZipEntry2::createNewDirEntry(nullptr, "a");
    auto* b = ClsZipEntry2::createNewDirEntry(nullptr, "b");
    EXPECT_GT(b->getId(), a->getId());
    sys.registerEntry(a);
    sys.registerEntry(b);
    for (int32_t hint : {0, 1, 7, -3}) {
        // The lookup overwrites its hint, so it works on a copy and the loop value stays intact
        // for the failure message.
        int32_t h = hint;
        EXPECT_EQ(sys.getEntryById(b->getId(), h), b) << hint;
        EXPECT_EQ(h, 1);
    }
    int32_t h = 0;
    EXPECT_EQ(sys.getEntryById(987654321, h), nullptr);
}

// The archive handle and the entry handle each count as one reference on the shared system, which
// gives 2 and then 1 once the archive handle is gone.
TEST(ZipHandles, EntryHandleOutlivesTheArchiveHandle) {
    auto dn = std::make_unique<ZipDn>();
    std::unique_ptr<ZipEntryDn> e(dn->AppendNew(*x("kept.txt")));
    ASSERT_NE(e, nullptr);
    // This plain pointer adds no reference. It stays usable after dn.reset() only because e still
    // holds the system, and it must not be touched after e.reset().
    ZipSystem* sys = dn->zipSystem();
    EXPECT_EQ(sys->refCount(), 2);
    dn.reset();
    // The archive and its entries live on while the entry handle holds them.
    EXPECT_EQ(nameOf(*e), "kept.txt");
    EXPECT_EQ(sys->refCount(), 1);
    e.reset(); // the last reference deletes the system (ASan checks it)
}

// The first step discards the entries through CloseZip, the second through NewZip. Each step
// closes the archive at its end, so the next one starts with an empty list.
TEST(ZipHandles, HandlesFindNothingAfterTheArchiveDiscardsItsEntries) {
    ZipDn dn;
    for (int step = 0; step < 2; ++step) {
        std::unique_ptr<ZipEntryDn> old(dn.AppendNew(*x("a.txt")));
        ASSERT_NE(old->resolve(), nullptr);
        if (step == 0)
            dn.CloseZip();
        else
            ASSERT_TRUE(dn.NewZip(*x("new.zip")));
        // A new entry at the same position is another entry.
        std::unique_ptr<ZipEntryDn> fresh(dn.AppendNew(*x("a.txt")));
        // Both entries have the same name and the same position 0. A handle that searched by
        // either would find the new entry; the null shows that the id decides.
        EXPECT_EQ(old->resolve(), nullptr);
        EXPECT_EQ(nameOf(*old), "<gone>");
        EXPECT_NE(fresh->resolve(), nullptr);
        // A stale handle must not delete the entry that took its place: the call returns false and
        // the count stays at 1.
        EXPECT_FALSE(dn.DeleteEntry(old.get()));
        EXPECT_EQ(dn.zip()->get_NumEntries(), 1);
        dn.CloseZip();
    }
}

// The list starts as a, dir, c at positions 0, 1, 2 and becomes a, c. Unlisting and destroying are
// separate steps: DeleteEntry does the first, CloseZip ends what the handle can still reach.
TEST(ZipHandles, DeleteEntryOnlyUnlists) {
    ZipDn dn;
    std::unique_ptr<ZipEntryDn> a(dn.AppendNew(*x("a.txt")));
    std::unique_ptr<ZipEntryDn> b(dn.AppendNewDir(*x("dir")));
    std::unique_ptr<ZipEntryDn> c(dn.AppendNew(*x("c.txt")));
    std::unique_ptr<ZipEntryDn> b2(dn.GetEntryByIndex(1));
    EXPECT_EQ(b->resolve(), b2->resolve());
    // Directories count as entries but not as files: three entries, two files.
    EXPECT_EQ(dn.zip()->get_FileCount(), 2);
    ASSERT_TRUE(dn.DeleteEntry(b.get()));
    EXPECT_EQ(dn.zip()->get_NumEntries(), 2);
    // Still registered: the handle resolves until the archive is cleared.
    EXPECT_EQ(nameOf(*b), "dir");
    // The entry still resolves but is no longer listed, and a second delete depends on the
    // listing.
    EXPECT_FALSE(dn.DeleteEntry(b.get()));
    // Positions moved; ids did not.
    std::unique_ptr<ZipEntryDn> second(dn.GetEntryByIndex(1));
    EXPECT_EQ(second->resolve(), c->resolve());
    std::unique_ptr<ZipEntryDn> byId(dn.GetEntryByID(c->entryId()));
    EXPECT_EQ(byId->resolve(), c->resolve());
    // Lookup by id goes through the list, unlike resolve(), so the unlisted entry is not found
    // here although its own handle still reaches it.
    EXPECT_EQ(dn.GetEntryByID(b->entryId()), nullptr);
    EXPECT_EQ(dn.GetEntryByIndex(2), nullptr);
    dn.CloseZip();
    EXPECT_EQ(b->resolve(), nullptr);
}

// Both archives hold an entry of the same name, so a delete that matched by name would remove the
// wrong one.
TEST(ZipHandles, DeleteEntryOfAnotherArchiveDeletesNothing) {
    ZipDn one, two;
    std::unique_ptr<ZipEntryDn> a(one.AppendNew(*x("same.txt")));
    std::unique_ptr<ZipEntryDn> b(two.AppendNew(*x("same.txt")));
    EXPECT_FALSE(one.DeleteEntry(b.get()));
    EXPECT_EQ(one.zip()->get_NumEntries(), 1);
    EXPECT_EQ(two.zip()->get_NumEntries(), 1);
    EXPECT_FALSE(one.DeleteEntry(nullptr));
    // The id is a real one from the first archive, but without a system there is nowhere to look
    // it up. The handle resolves to null and DeleteEntry refuses it.
    ZipEntryDn orphan(nullptr, a->entryId(), 0);
    EXPECT_EQ(orphan.resolve(), nullptr);
    EXPECT_FALSE(one.DeleteEntry(&orphan));
}

// The list grows as a,c then a,b,c then a,b,c,z then first,a,b,c,z. A position past the end, such
// as 99, appends.
TEST(ClsZip2List, InsertNewHonoursItsPosition) {
    ZipDn dn;
    std::unique_ptr<ZipEntryDn> a(dn.AppendNew(*x("a")));
    std::unique_ptr<ZipEntryDn> c(dn.AppendNew(*x("c")));
    std::unique_ptr<ZipEntryDn> b(dn.InsertNew(*x("b"), 1));
    std::unique_ptr<ZipEntryDn> z(dn.InsertNew(*x("z"), 99));
    std::unique_ptr<ZipEntryDn> first(dn.InsertNew(*x("first"), 0));
    // A refused insert returns null and adds nothing, which the final order confirms.
    EXPECT_EQ(dn.InsertNew(*x(""), 0), nullptr);
    std::string order;
    for (int i = 0; i < dn.zip()->get_NumEntries(); ++i) {
        std::unique_ptr<ZipEntryDn> h(dn.GetEntryByIndex(i));
        order += nameOf(*h) + ",";
    }
    EXPECT_EQ(order, "first,a,b,c,z,");
}

// A name must match the whole path, so "readme.txt" does not find "docs/readme.txt". Either
// separator works, and a closing slash on a directory makes no difference.
TEST(ClsZip2List, LookupByNameAndPattern) {
    ZipDn dn;
    std::unique_ptr<ZipEntryDn> d(dn.AppendNewDir(*x("Docs/Sub/")));
    std::unique_ptr<ZipEntryDn> f(dn.AppendNew(*x("docs\\readme.txt")));
    ClsZip2& z = *dn.zip();
    struct Case {
        const char* name;
        bool caseSensitive;
        const ZipEntryDn* want;
    } cases[] = {
        {"Docs/Sub", false, d.get()},        {"docs/sub/", false, d.get()},
        {"Docs\\Sub", true, d.get()},        {"docs/sub", true, nullptr},
        {"DOCS/README.TXT", false, f.get()}, {"docs/readme.txt", true, f.get()},
        {"readme.txt", false, nullptr},
    };
    for (const auto& c : cases) {
        z.m_caseSensitive = c.caseSensitive;
        std::unique_ptr<ZipEntryDn> got(dn.GetEntryByName(*x(c.name)));
        // Each lookup returns a new handle, so the entries behind the handles are compared, not
        // the handles. A null on both sides means that nothing was expected and nothing was found.
        EXPECT_EQ(got ? got->resolve() : nullptr, c.want ? c.want->resolve() : nullptr) << c.name;
    }
    // Case sensitivity is switched on before the pattern search to show that patterns ignore it:
    // "*README*" still finds "docs/readme.txt".
    z.m_caseSensitive = true;
    std::unique_ptr<ZipEntryDn> m(dn.FirstMatchingEntry(*x("*README*")));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->resolve(), f->resolve());
    EXPECT_EQ(dn.FirstMatchingEntry(*x("*.zip")), nullptr);
    // Names keep "/" whatever separator was given.
    EXPECT_EQ(nameOf(*f), "docs/readme.txt");
}

// Levels are forced into 0 to 9: 12 becomes 9 and -1 becomes 0. The new level also reaches entries
// already in the list, whose method turns to 8 (deflate) or, at level 0, to 0 (stored).
TEST(ClsZip2List, CompressionLevelIsClampedAndZeroStores) {
    ZipDn dn;
    std::unique_ptr<ZipEntryDn> a(dn.AppendNew(*x("a")));
    dn.SetCompressionLevel(12);
    EXPECT_EQ(dn.zip()->compressionLevel(), 9);
    EXPECT_EQ(a->resolve()->getCompressionLevel(), 9);
    EXPECT_EQ(a->resolve()->getCompressionMethod(), 8);
    dn.SetCompressionLevel(-1);
    EXPECT_EQ(dn.zip()->compressionLevel(), 0);
    EXPECT_EQ(a->resolve()->getCompressionMethod(), 0);
}

TEST(ClsZip2List, SettingsAndStoredExtensions) {
    // The second value is what the archive reports as its OEM code page. Being declared first,
    // this object is also destroyed last, so the code pages stay in force for the archive's whole
    // life.
    testhelp::ScopedCodePages western(1252, 437);
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    EXPECT_EQ(z.m_oemCodePage, 437);
    // The lookup ignores case, a leading dot and surrounding blanks.
    for (const char* ext : {"zip", ".PNG", " jpg ", "Z"})
        EXPECT_TRUE(z.isStoredExtension(ext)) << ext;
    EXPECT_FALSE(z.isStoredExtension("txt"));
    // The temporary directory is the system's, not the current one.
    EXPECT_STRNE(z.tempDir().getUtf8(), ".");
    // One call sets both the password for reading and the one for writing.
    z.SetPassword(*x("secret"));
    XString d, e;
    z.get_DecryptPassword(d);
    z.get_EncryptPassword(e);
    EXPECT_STREQ(d.getUtf8(), "secret");
    EXPECT_STREQ(e.getUtf8(), "secret");
    // With no entries there is nothing to contradict the password, so the check succeeds.
    EXPECT_TRUE(dn.VerifyPassword());
    // An archive without entries extracts nothing, successfully.
    EXPECT_EQ(dn.Unzip(*x("/tmp"), nullptr), 0);
    EXPECT_FALSE(dn.OpenZip(*x("/nonexistent.zip"), nullptr));
}

} // namespace
