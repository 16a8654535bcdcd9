// Read, write, read: every message of the corpus that independent producers
// made (python3's email package under several policies, openssl smime) is
// read into an e-mail, written by our MIME writer and read again. The second
// reading holds the same parts as the first, python3 reads what we wrote as
// we hold it, and no leaf part of the original (type, file name, bytes) is
// lost on the way.
#include "core/log/LogNull.h"
#include "mail/email/Email2.h"
#include "tests/mail/email/EmailDescribe.h"
#include "tests/mime/MimeTestUtil.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tessaro::test {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Email2> readMime(const std::string& text) {
    LogNull log;
    StringBuffer sb;
    sb.appendN(text.data(), int32_t(text.size()));
    return std::unique_ptr<Email2>(
        Email2::createFromMimeText(sb, true, nullptr, log, false, false));
}

std::string writeMime(Email2& e) {
    LogNull log;
    StringBuffer out;
    EXPECT_TRUE(e.AssembleMime(e, out, nullptr, "TSX-", nullptr, log, 0, false, false, false));
    return std::string(out.getString(), out.getSize());
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// The leaf parts of a description as type, file name and bytes, sorted: the
// containers around them and the charset a text travels in may change.
std::vector<std::string> leaves(const std::string& description) {
    std::vector<std::string> out;
    for (const auto& l : lines(description)) {
        if (l.rfind("P\t", 0) != 0) continue;
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '\t');)
            f.push_back(x);
        if (f.size() < 6 || f[2].rfind("multipart/", 0) == 0) continue;
        // An empty body part that a repair added is no part of the original.
        if (f[5] == "-" && f[2] == "text/plain") continue;
        out.push_back(f[2] + "\t" + f[4] + "\t" + f[5]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void compareLines(const std::string& ours, const std::string& theirs) {
    auto a = lines(ours), b = lines(theirs);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::string x = i < a.size() ? a[i] : "<none>", y = i < b.size() ? b[i] : "<none>";
        if (x != y)
            ADD_FAILURE() << "line " << i + 1 << "\n first:  " << x.substr(0, 160)
                          << "\n second: " << y.substr(0, 160);
    }
}

class EmailRoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = makeMimeCorpus("email_roundtrip", ok_); }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static inline fs::path dir_;
    static inline bool ok_ = false;
};

} // namespace

TEST_F(EmailRoundTrip, CorpusKeepsEveryPart) {
    ASSERT_TRUE(ok_) << "the corpus script failed";
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".eml") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 15u);

    std::vector<std::string> written, ourFirst;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto first = readMime(readFile((dir_ / (name + ".eml")).string()));
        ASSERT_TRUE(first);
        std::string w1 = writeMime(*first);
        auto second = readMime(w1);
        ASSERT_TRUE(second);
        // What we read back from our own text is what we held.
        compareLines(describeEmail(*first), describeEmail(*second));
        std::string path = (dir_ / (name + ".w1")).string();
        writeFile(path, w1);
        written.push_back(path);
        ourFirst.push_back(describeEmail(*first));
    }

    std::string cmd = "python3 '" TS_SOURCE_DIR "/tests/mime/mime_corpus.py' --describe";
    for (auto& f : written)
        cmd += " '" + f + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::string original = readFile((dir_ / (names[i] + ".expect")).string());
        std::string ours = readFile(written[i] + ".expect");
        // python3 reads what we wrote as we hold it ...
        compareLines(ourFirst[i], ours);
        // ... and finds every leaf part of the original in it.
        auto a = leaves(original), b = leaves(ours);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b);
    }
}

} // namespace tessaro::test
