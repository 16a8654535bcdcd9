/*
 * Trades messages with python through files in a directory made anew for each test. In one
 * direction the fixture renders an e-mail to an .eml file and runs the script over it in describe
 * mode; Described then loads that file and the tab-separated report at the same path plus ".txt",
 * so the report has to exist before a Described is constructed. In the other direction
 * buildPeerMessages has the script fill the "peer" subdirectory, and peerFile gives the paths in
 * it.
 */
#pragma once

// python3's email package as the peer of the e-mail object tests
// (tests/mail/email_ops_peer.py): messages we render are read by it, and
// messages it builds are read by us.

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "tests/mime/MimeTestUtil.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tessaro::test {

// "-" stands for an empty value, since a field of the report would otherwise be blank. "4d5a"
// gives "MZ"; an odd last digit is dropped, and a pair such as "zz" makes std::stoi throw.
inline std::string unhex(const std::string& h) {
    std::string out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string lf(std::string s) {
    return lfOnly(std::move(s));
}

inline std::string logText(ClsEmail& e) {
    XString x;
    e.LastErrorText(x, false);
    return x.getUtf8();
}

// What python3 read from one message.
struct Described {
    struct Text {
        std::string type, charset, text;
    };
    struct File {
        std::string type, encoding, name, bytes;
    };
    std::vector<std::string> headers;
    std::string subject;
    std::map<std::string, std::vector<std::string>> addresses; // "name\taddress"
    std::vector<Text> texts;
    std::vector<File> files;
    std::string raw;

    explicit Described(const std::string& path) {
        raw = readFile(path);
        std::istringstream in(readFile(path + ".txt"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            size_t at = 0;
            // Empty fields are kept, so "S\t" gives "S" and "", and f[0] exists even for an empty
            // line.
            while (true) {
                size_t tab = line.find('\t', at);
                f.push_back(
                    line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos) break;
                at = tab + 1;
            }
            if (f[0] == "H") headers.push_back(f[1]);
            if (f[0] == "S") subject = f[1];
            if (f[0] == "A") addresses[f[1]].push_back(f[2] + "\t" + f[3]);
            // Text and file bytes come in hex, so tabs and line ends inside them cannot split a
            // record.
            if (f[0] == "T") texts.push_back({f[1], f[2], unhex(f[3])});
            if (f[0] == "F") files.push_back({f[1], f[2], f[3], unhex(f[4])});
        }
    }
};

class OpsPeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running at the same time out of each other's
        // files.
        dir_ = std::filesystem::temp_directory_path() /
               ("ts_email_ops_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The message rendered as MIME into a file of the test's directory.
    std::string writeMessage(ClsEmail& e, const std::string& name) {
        LogNull log;
        StringBuffer mime;
        Email2& m = e.email();
        EXPECT_TRUE(m.AssembleMime(m, mime, nullptr, "TSX-", nullptr, log, 0, false, false, false));
        std::string p = path(name + ".eml");
        // The size is passed so that a zero byte in the MIME does not cut the file short.
        writeFile(p, std::string(mime.getString(), mime.getSize()));
        return p;
    }

    static void describeAll(const std::vector<std::string>& files) {
        std::string cmd = "python3 '" TS_SOURCE_DIR "/tests/mail/email_ops_peer.py' describe";
        for (const auto& f : files)
            cmd += " '" + f + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // ASSERT_EQ needs a function returning void, hence this wrapper; after a failed run it still
    // returns the path.
    static std::string describeOne(const std::string& file) {
        describeAll({file});
        return file;
    }

    void buildPeerMessages() {
        // three.eml marks a finished build, so a second call within one test does not run python
        // again.
        if (std::filesystem::exists(dir_ / "peer" / "three.eml")) return;
        std::filesystem::create_directories(dir_ / "peer");
        std::string cmd = "python3 '" TS_SOURCE_DIR "/tests/mail/email_ops_peer.py' build '" +
                          (dir_ / "peer").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string peerFile(const std::string& name) const { return (dir_ / "peer" / name).string(); }

    std::filesystem::path dir_;
};

} // namespace tessaro::test
