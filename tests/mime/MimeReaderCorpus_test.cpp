// Messages made by independent producers (python3's email package under
// several policies, openssl smime) are read and compared part by part with
// what python3's email parser reads from the same bytes.
#include "core/log/LogNull.h"
#include "tests/mime/MimeTestUtil.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tessaro::test {
namespace {

namespace fs = std::filesystem;

class MimeCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = makeMimeCorpus("mime_corpus", ok_); }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::vector<std::string> names() {
        std::vector<std::string> n;
        for (auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".eml") n.push_back(e.path().stem().string());
        std::sort(n.begin(), n.end());
        return n;
    }

    static inline fs::path dir_;
    static inline bool ok_ = false;
};

TEST_F(MimeCorpus, EveryMessageReadsAsPythonReadsIt) {
    ASSERT_TRUE(ok_) << "the corpus script failed";
    auto all = names();
    ASSERT_GE(all.size(), 15u);
    for (const auto& name : all) {
        SCOPED_TRACE(name);
        std::string eml = readFile((dir_ / (name + ".eml")).string());
        std::string expect = readFile((dir_ / (name + ".expect")).string());
        MimeMessage2 m;
        LogNull log;
        ASSERT_TRUE(m.LoadMimeComplete2(eml.data(), uint32_t(eml.size()), true, log, false, false));
        // Line by line, each shortened, so a difference reads at a glance.
        std::istringstream ours(describe(m)), theirs(expect);
        std::string a, b;
        int line = 0;
        while (true) {
            bool ga = bool(std::getline(ours, a)), gb = bool(std::getline(theirs, b));
            if (!ga && !gb) break;
            ++line;
            if (a != b) {
                ADD_FAILURE() << "line " << line << "\n ours:   " << a.substr(0, 160)
                              << "\n python: " << b.substr(0, 160);
            }
        }
    }
}

// Everything the reader keeps of a tree: header, content fields, body and
// kept raw bytes of every part.
std::string dumpTree(MimeMessage2& m) {
    std::string out;
    std::vector<std::pair<MimeMessage2*, std::string>> todo{{&m, "0"}};
    while (!todo.empty()) {
        auto [p, path] = todo.back();
        todo.pop_back();
        LogNull log;
        StringBuffer h, f;
        p->assembleHeader(h, log, false);
        for (auto get : {&MimeMessage2::getContentType, &MimeMessage2::getDisposition,
                         &MimeMessage2::getEncoding, &MimeMessage2::getName,
                         &MimeMessage2::getFilename, &MimeMessage2::getBoundary}) {
            (p->*get)(f);
            f.appendChar('|');
        }
        f.append(p->getCharset().getName());
        const DataBuffer& b = p->getBodyBuffer();
        const DataBuffer& raw = p->getRawBytes();
        out += path + "\n" + h.getString() + "\n" + f.getString() + "\n" +
               hex(b.getData(), b.getSize()) + "\n" + hex(raw.getData(), raw.getSize()) + "\n";
        for (int i = p->getNumParts() - 1; i >= 0; --i)
            todo.emplace_back(p->getPart(i), path + "." + std::to_string(i));
    }
    return out;
}

// A text handed over for good (as LoadEml hands over the file's bytes) is
// decoded in place and given back as it is read; the tree is the same as
// from a text the reader must leave alone, with line ends as they came and
// with bare LFs.
TEST_F(MimeCorpus, ConsumingReadBuildsTheSameTree) {
    ASSERT_TRUE(ok_);
    for (const auto& name : names()) {
        const std::string crlf = readFile((dir_ / (name + ".eml")).string());
        for (const std::string& eml : {crlf, lfOnly(crlf)}) {
            SCOPED_TRACE(name + (eml.size() == crlf.size() ? "" : " with LF line ends"));
            LogNull log;
            MimeMessage2 kept, consumed;
            ASSERT_TRUE(
                kept.LoadMimeComplete2(eml.data(), uint32_t(eml.size()), true, log, false, false));
            std::string given = eml;
            ASSERT_TRUE(consumed.loadMimeConsuming(given.data(), uint32_t(given.size()), log, false,
                                                   false));
            EXPECT_EQ(dumpTree(consumed), dumpTree(kept));
        }
    }
}

// The first part of a detached signature keeps its exact bytes, so openssl
// verifies the signature over what the reader kept.
TEST_F(MimeCorpus, SignedFirstPartKeepsTheBytesTheSignatureCovers) {
    ASSERT_TRUE(ok_);
    std::string eml = readFile((dir_ / "smime_signed_detached.eml").string());
    MimeMessage2 m;
    LogNull log;
    ASSERT_TRUE(m.LoadMimeComplete2(eml.data(), uint32_t(eml.size()), true, log, false, false));
    ASSERT_TRUE(m.isMultipartSigned());
    ASSERT_EQ(m.getNumParts(), 2);
    DataBuffer raw;
    m.getPart(0)->takeRawBytes(raw);
    ASSERT_GT(raw.getSize(), 0u);
    const DataBuffer& sig = m.getPart(1)->getBodyBuffer();
    std::string content = (dir_ / "content.bin").string(), sigPath = (dir_ / "sig.der").string();
    writeFile(content, std::string(reinterpret_cast<const char*>(raw.getData()), raw.getSize()));
    writeFile(sigPath, std::string(reinterpret_cast<const char*>(sig.getData()), sig.getSize()));
    std::string cmd = "openssl cms -verify -binary -noverify -inform DER -in '" + sigPath +
                      "' -content '" + content + "' -out /dev/null 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);

    // A tampered copy fails, so the check above means something.
    raw.getData()[raw.getSize() - 3] ^= 1;
    writeFile(content, std::string(reinterpret_cast<const char*>(raw.getData()), raw.getSize()));
    EXPECT_NE(std::system(cmd.c_str()), 0);
}

} // namespace
} // namespace tessaro::test
