// The system CA bundle behind the machine's ROOT store: read once and shared
// by every store opened after, read again when the file changes (another
// size, another modification time) or another file is named. Certificates
// made by openssl.

#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "pki/store/CertificateStore.h"
#include "platform/certstore.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <utime.h>

using namespace tessaro;
using tessaro::testhelp::readAll;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;
using tessaro::testhelp::writeAll;

namespace {

class SystemBundle : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = platform::certStoreRoot();
        m_bundle = platform::systemCaBundle();
        // No store folders: the bundle is all the ROOT store holds.
        platform::setCertStoreRoot(m_dir.file("stores"));
    }
    void TearDown() override {
        platform::setCertStoreRoot(m_root);
        platform::setSystemCaBundle(m_bundle);
    }

    // A self-signed certificate named CN=name, as PEM.
    std::string makeCert(const std::string& name) {
        const std::string base = m_dir.file(name);
        runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + base + ".key' -out '" +
                   base + ".pem' -days 30 -subj /CN=" + name + " 2>/dev/null >/dev/null");
        return readAll(base + ".pem");
    }

    // The bundle's file with its modification time set.
    void writeBundle(const std::string& path, const std::string& text, time_t modified) {
        ASSERT_TRUE(writeAll(path, text));
        const utimbuf times{modified, modified};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }

    TempDir m_dir;
    std::string m_root;
    std::string m_bundle;
};

// The context the store holds for CN=name (null when it holds none): the
// same object in two stores means the bundle was not read again.
const CertContext* contextOf(CertificateStore& store, const char* name) {
    LogNull log;
    XString cn;
    cn.appendUtf8(name);
    auto found = store.findBySubjectPart("CN", cn, false, false, log, false);
    return found ? found->context().get() : nullptr;
}

std::unique_ptr<CertificateStore> openRoot() {
    LogNull log;
    return CertificateStore::openLocalMachineRootStore(true, &log);
}

} // namespace

TEST_F(SystemBundle, ReadOnceUntilTheFileChanges) {
    const std::string a = makeCert("BundleRootA");
    const std::string b = makeCert("BundleRootB");
    ASSERT_FALSE(a.empty() || b.empty());
    const std::string bundle = m_dir.file("bundle.crt");
    writeBundle(bundle, a + b, 1700000000);
    platform::setSystemCaBundle(bundle);

    auto first = openRoot();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->numCertificates(), 2);
    const CertContext* firstA = contextOf(*first, "BundleRootA");
    ASSERT_NE(firstA, nullptr);
    // Unchanged: the second store shares what the first one read.
    auto second = openRoot();
    ASSERT_TRUE(second);
    EXPECT_EQ(contextOf(*second, "BundleRootA"), firstA);
    EXPECT_EQ(second->numCertificates(), 2);

    // The same size, a later modification time: read again.
    writeBundle(bundle, b + a, 1700000100);
    auto reordered = openRoot();
    ASSERT_TRUE(reordered);
    const CertContext* againA = contextOf(*reordered, "BundleRootA");
    ASSERT_NE(againA, nullptr);
    EXPECT_NE(againA, firstA);

    // Another size with the same time: read again, and B has gone.
    writeBundle(bundle, a, 1700000100);
    auto shorter = openRoot();
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->numCertificates(), 1);
    EXPECT_EQ(contextOf(*shorter, "BundleRootB"), nullptr);
    EXPECT_NE(contextOf(*shorter, "BundleRootA"), nullptr);

    // Another file named: its certificates, whatever its stamp.
    const std::string other = m_dir.file("other.crt");
    writeBundle(other, b, 1700000100);
    platform::setSystemCaBundle(other);
    auto named = openRoot();
    ASSERT_TRUE(named);
    EXPECT_EQ(named->numCertificates(), 1);
    EXPECT_EQ(contextOf(*named, "BundleRootA"), nullptr);
    EXPECT_NE(contextOf(*named, "BundleRootB"), nullptr);

    // No bundle at all: the store has nothing to list and does not open.
    platform::setSystemCaBundle(m_dir.file("missing.crt"));
    EXPECT_FALSE(openRoot());
}
