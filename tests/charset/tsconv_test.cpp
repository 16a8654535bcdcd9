// The command-line converter end to end: arguments, files, exit status, and
// the system code pages taken from the environment.
#include "tests/charset/PythonOracle.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

#ifdef TS_TSCONV

using namespace tessaro::test;

namespace {

struct ToolRun {
    int status;
    Bytes out;
};

// Runs tsconv with the input on stdin (or as a file when given) and returns
// its exit status and stdout.
ToolRun tsconv(const std::string& env, const std::string& args, const Bytes& input) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("ts_tsconv_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path in = dir / "in", out = dir / "out";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    std::string cmd = env + " '" TS_TSCONV "' " + args + " < '" + in.string() + "' > '" +
                      out.string() + "' 2>/dev/null";
    int rc = std::system(cmd.c_str());
    std::ifstream o(out, std::ios::binary);
    ToolRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1,
              Bytes((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>())};
    fs::remove_all(dir);
    return r;
}

} // namespace

TEST(Tsconv, ConvertsAndReportsThroughItsExitStatus) {
    struct Case {
        const char* env;
        const char* args;
        const char* in;
        int status;
        const char* out;
    } cases[] = {
        {"", "windows-1252 utf-8", "63 61 66 E9 80", 0, "63 61 66 C3 A9 E2 82 AC"},
        {"", "1252 65001", "E9", 0, "C3 A9"},
        {"", "UTF8 UTF-16BE", "C3 A9", 0, "00 E9"},
        {"", "utf-8 iso-2022-jp", "E6 97 A5 61", 0, "1B 24 42 46 7C 1B 28 42 61"},
        {"", "utf-8 us-ascii", "61 C3 A9 62", 1, "61 62"}, // what converted is written
        {"", "utf-8 no-such-charset", "61", 2, ""},
        {"", "utf-8", "61", 2, ""},
        {"", "0 utf-8", "61", 2, ""},
        {"", "utf-8 99", "61", 2, ""}, // a number the engine has no converter for
        {"", "99 utf-8", "61", 2, ""},
        // NUL characters survive, whatever route the conversion takes.
        {"", "windows-1252 utf-8", "61 00 E9 00", 0, "61 00 C3 A9 00"},
        {"", "utf-16le utf-8", "00 00 61 00 00 00", 0, "00 61 00"},
        {"", "utf-16be utf-8", "FE FF 00 61 00 00", 0, "61 00"},
        {"", "shift_jis utf-8", "00 82 A0", 0, "00 E3 81 82"},
        {"TS_ANSI_CODEPAGE=1251", "ansi utf-8", "C0", 0, "D0 90"},
        {"TS_ANSI_CODEPAGE=bogus", "ansi utf-8", "80", 0, "E2 82 AC"},
        {"TS_OEM_CODEPAGE=866", "oem utf-8", "80", 0, "D0 90"},
        {"", "oem utf-8", "80", 0, "C3 87"}, // 437 in the C locale
        // A UTF-8 locale makes both code pages UTF-8; the variables still win.
        {"LC_ALL=C.UTF-8", "ansi utf-16le", "C3 A9", 0, "E9 00"},
        {"LC_ALL=C.UTF-8", "oem utf-16le", "C3 A9", 0, "E9 00"},
        {"LC_ALL=C.UTF-8 TS_OEM_CODEPAGE=866", "oem utf-8", "80", 0, "D0 90"},
    };
    for (const Case& c : cases) {
        ToolRun r = tsconv(std::string("env -u TS_ANSI_CODEPAGE -u TS_OEM_CODEPAGE -u LC_CTYPE "
                                       "LC_ALL=C LANG=C ") +
                               c.env,
                           c.args, fromHex(c.in));
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(hex(r.out), hex(fromHex(c.out))) << c.args;
    }
}

TEST(Tsconv, LargeInputsConvertPieceByPieceLikePython) {
    // Several read chunks of lines whose characters straddle every chunk
    // boundary, through a byte route and two multi-byte ones.
    std::string line = "Zażółć gęślą jaźń, Grüße, 日本語テキスト, 😀 €";
    Bytes text;
    for (int i = 0; text.size() < (3u << 20); ++i) {
        std::string l = std::to_string(i) + std::string(size_t(i % 7), ' ') + line + "\n";
        text.insert(text.end(), l.begin(), l.end());
    }
    struct Case {
        const char* from;
        const char* to;
        const char* pyFrom;
        const char* pyTo;
    } cases[] = {
        {"utf-8", "utf-16le", "utf-8", "utf-16-le"},
        {"utf-8", "utf-32be", "utf-8", "utf-32-be"},
        {"utf-8", "utf-16be", "utf-8", "utf-16-be"},
    };
    for (const Case& c : cases) {
        Bytes want = pythonBytes(
            std::string("data.decode('") + c.pyFrom + "').encode('" + c.pyTo + "')", text);
        ASSERT_FALSE(want.empty()) << "python3 oracle unavailable";
        ToolRun there = tsconv("", std::string(c.from) + " " + c.to, text);
        EXPECT_EQ(there.status, 0) << c.to;
        EXPECT_TRUE(there.out == want) << c.to;
        // And back again, from the multi-byte side.
        ToolRun back = tsconv("", std::string(c.to) + " " + c.from, want);
        EXPECT_EQ(back.status, 0) << c.to;
        EXPECT_TRUE(back.out == text) << c.to;
    }
}

TEST(Tsconv, FilesInAndOut) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("ts_tsconv_files_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt", std::ios::binary) << "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F";
    std::string cmd = "'" TS_TSCONV "' utf-8 latin1 '" + (dir / "a.txt").string() + "' '" +
                      (dir / "b.txt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream b(dir / "b.txt", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "gr\xFC\xDF"); // the mark is gone
    cmd = "'" TS_TSCONV "' utf-8 latin1 '" + (dir / "missing").string() + "' 2>/dev/null";
    int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2);
    fs::remove_all(dir);
}

#endif
