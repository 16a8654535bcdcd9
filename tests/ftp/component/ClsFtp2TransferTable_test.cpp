// One table of transfers against a scripted server whose transfers go
// wrong in chosen ways (tests/peers/ftp_transfer_server.py), plain and
// AUTH TLS with PROT P: data whole, cut, cut with a close-notify, left
// plain, closed in the handshake; sizes announced right, wrong or not at
// all; SIZE right, lying, not a number, refused, "+N"; SIZE named in FEAT
// or not; MLSD size facts right, lying or missing; REST honoured, ignored,
// refused; appends to a name that is there and to one that is not. A call
// answers true only when the file it leaves equals the
// source byte for byte, and a failure leaves the old file. curl, run on
// the same rows, shows which faults no client can see. The table runs in
// pieces, one per operation plain or TLS, each with its own server, so that
// the test command's shards run them side by side.
#include "ftp/Ftp2.h"
#include "tests/ftp/component/ClsFtp2TestSupport.h"
#include "tests/peers/FtpPeers.h"

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::ftptest;

namespace {

enum class Op { Get, GetResume, Put, PutResume, Append, AppendNew, Tree };

const char* opName(Op op) {
    switch (op) {
    case Op::Get:
        return "GetFile";
    case Op::GetResume:
        return "GetFile+RestartNext";
    case Op::Put:
        return "PutFile";
    case Op::PutResume:
        return "PutFile+RestartNext";
    case Op::Append:
        return "AppendFile";
    case Op::AppendNew:
        return "AppendFile(new name)";
    case Op::Tree:
        return "DownloadTree";
    }
    return "";
}

struct Row {
    Op op;
    bool tls;
    std::string data, ann, size, rest;
    // More words: r425 (the first RETR is refused for a while), partall
    // (the local part of a resume is already the whole file), an MLSD size
    // fact (factright, factlie, factnone: with the login "mlsd").
    std::string more{};
    // The login: "user", "nosize" (FEAT names no SIZE) or "mlsd" (FEAT
    // names MLSD).
    std::string login = "user";
};

constexpr size_t kSourceSize = 200000;
constexpr size_t kPartSize = 50000;

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(g());
    return s;
}

bool isDownload(Op op) {
    return op == Op::Get || op == Op::GetResume || op == Op::Tree;
}

// The rows: every fault of the data connection with every size the
// server gives, per operation.
std::vector<Row> makeRows() {
    std::vector<Row> rows;
    for (bool tls : {false, true}) {
        std::vector<std::string> cuts = {"whole", "cut1", "cut100000", "cut199999"};
        if (tls) cuts.insert(cuts.end(), {"notify100000", "plain", "hsclose"});
        const std::vector<std::string> sizes = {"sizeright", "sizelie", "sizenum", "sizerefused"};
        for (const std::string& d : cuts)
            for (const char* a : {"annnone", "annright", "annwrong"})
                for (const std::string& sz : sizes) {
                    rows.push_back({Op::Get, tls, d, a, sz, "resthonour"});
                    if (d == "whole" || d == "cut100000" || d == "hsclose")
                        rows.push_back({Op::Tree, tls, d, a, sz, "resthonour"});
                }
        std::vector<std::string> resumeCuts = {"whole", "cut120000"};
        if (tls) resumeCuts.insert(resumeCuts.end(), {"notify120000", "plain"});
        for (const std::string& d : resumeCuts)
            for (const char* a : {"annnone", "annright", "annrest"})
                for (const std::string& sz : sizes)
                    for (const char* r : {"resthonour", "restignore", "restrefuse"})
                        rows.push_back({Op::GetResume, tls, d, a, sz, r});
        std::vector<std::string> upCuts = {"whole", "cut100000"};
        if (tls) upCuts.insert(upCuts.end(), {"plain", "hsclose"});
        for (Op op : {Op::Put, Op::PutResume, Op::Append})
            for (const std::string& d : upCuts)
                for (const std::string& sz : sizes)
                    rows.push_back({op, tls, d, "annnone", sz, "resthonour"});
        // A download tried again after a 425, resumed or not: the retry
        // restarts where the first try would have.
        for (Op op : {Op::Get, Op::GetResume})
            for (const char* a : {"annnone", "annright"})
                for (const char* sz : {"sizeright", "sizerefused"})
                    rows.push_back({op, tls, "whole", a, sz, "resthonour", "r425"});
        // A resume of a file that is already whole: nothing comes.
        for (const char* a : {"annnone", "annright", "annrest"})
            for (const char* sz : {"sizeright", "sizerefused"})
                rows.push_back({Op::GetResume, tls, "whole", a, sz, "resthonour", "partall"});
        // A server whose FEAT leaves SIZE out answers it all the same; a
        // size "+N" is N.
        std::vector<std::string> nosizeCuts = {"whole", "cut100000"};
        if (tls) nosizeCuts.insert(nosizeCuts.end(), {"notify100000", "hsclose"});
        for (const char* login : {"nosize", "user"})
            for (const std::string& d : nosizeCuts)
                for (const char* sz : {"sizeright", "sizeplus", "sizerefused"}) {
                    if (std::string(login) == "user" && std::string(sz) != "sizeplus") continue;
                    rows.push_back({Op::Get, tls, d, "annnone", sz, "resthonour", "", login});
                    if (d != "notify100000")
                        rows.push_back({Op::Tree, tls, d, "annnone", sz, "resthonour", "", login});
                    if (d == "whole" || d == "cut100000")
                        for (Op op : {Op::Put, Op::Append, Op::AppendNew})
                            rows.push_back({op, tls, d, "annnone", sz, "resthonour", "", login});
                }
        for (const char* a : {"annnone", "annrest"})
            for (const char* sz : {"sizeright", "sizeplus"})
                rows.push_back(
                    {Op::GetResume, tls, "cut120000", a, sz, "resthonour", "", "nosize"});
        // An append to a name the server does not hold starts at 0 bytes.
        for (const std::string& d : upCuts)
            for (const std::string& sz : sizes)
                rows.push_back({Op::AppendNew, tls, d, "annnone", sz, "resthonour"});
        // A walk of an MLSD folder holds each file to its size fact.
        std::vector<std::string> factCuts = {"whole", "cut100000"};
        if (tls) factCuts.push_back("hsclose");
        for (const std::string& d : factCuts)
            for (const char* a : {"annnone", "annright"})
                for (const char* fact : {"factright", "factlie", "factnone"})
                    for (const char* sz : {"sizeright", "sizerefused"})
                        rows.push_back({Op::Tree, tls, d, a, sz, "resthonour", fact, "mlsd"});
    }
    return rows;
}

bool sizeTold(const Row& r) {
    return r.size == "sizeright" || r.size == "sizeplus";
}

// A server that behaves: the call must succeed.
bool sound(const Row& r) {
    if (r.data != "whole" || r.ann == "annwrong" || r.size == "sizelie") return false;
    // A file that differs from its size fact (changed since the listing)
    // is whole when SIZE says so.
    if (r.more == "factlie" && !sizeTold(r)) return false;
    if (r.op == Op::GetResume) {
        if (r.rest != "resthonour") return false;
        // Nothing comes for a whole part: only SIZE tells it is whole.
        if (r.more == "partall") return sizeTold(r);
        // The full size comes from SIZE, or from a size announced whole.
        return sizeTold(r) || r.ann == "annright";
    }
    // The uploaded file is checked by SIZE; a server that refuses SIZE
    // leaves the upload to its own final reply.
    if (!isDownload(r.op)) return sizeTold(r) || r.size == "sizerefused";
    return true;
}

// A cut that neither the stream (plain TCP, or TLS with its close-notify)
// nor any size shows, or a SIZE that lies the same way before and after
// a resumed upload, or an upload the server cuts and will not tell the
// size of: no client can see it.
bool unseeable(const Row& r) {
    const bool cleanCut = (!r.tls && r.data.rfind("cut", 0) == 0) || r.data.rfind("notify", 0) == 0;
    if (!isDownload(r.op) && r.data.rfind("cut", 0) == 0 && r.size == "sizerefused") return true;
    if (r.op == Op::PutResume) return r.size == "sizelie";
    const bool factTold = r.more == "factright" || r.more == "factlie";
    return isDownload(r.op) && r.op != Op::GetResume && cleanCut && r.ann == "annnone" &&
           !factTold && (r.size == "sizenum" || r.size == "sizerefused");
}

int runShell(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One piece of the table: the rows of one operation, plain or TLS; the
// longest (TLS, where each curl run takes seconds) are cut in parts, every
// parts-th row from part on.
struct Piece {
    Op op;
    bool tls;
    int part = 0;
    int parts = 1;
};

class TransferTablePiece : public ClsFtp2ServerTest, public testing::WithParamInterface<Piece> {};

TEST_P(TransferTablePiece, AnswersTrueOnlyForTheWholeFile) {
    const Piece piece = GetParam();
    testpeer::TempDir root, local;
    ASSERT_FALSE(root.path.empty());
    const std::string source = randomBytes(kSourceSize, 144);
    writeFile(root.path + "/src", source);
    testpeer::ChildProcess server({"/usr/bin/python3",
                                   TS_SOURCE_DIR "/tests/peers/ftp_transfer_server.py", root.path,
                                   certPem(), keyPem()});
    const int port = std::atoi(server.readLine().c_str());
    ASSERT_TRUE(port > 0 && testpeer::waitForPort(port));
    const bool haveCurl = runShell("curl --version > " + local.path + "/curl.version 2>&1") == 0;

    // The tree walk's pause before it tries a file again, at once.
    Ftp2::setSleep([](uint32_t) {});
    // A session per login, plain or TLS.
    std::map<std::string, std::unique_ptr<ClsFtp2>> ftp;
    int index = 0, disagreements = 0, unseen = 0, pieceRow = 0;
    for (const Row& r : makeRows()) {
        if (r.op != piece.op || r.tls != piece.tls || pieceRow++ % piece.parts != piece.part)
            continue;
        ++index;
        const std::string faults = r.data + "_" + r.ann + "_" + r.size + "_" + r.rest +
                                   (r.more.empty() ? "" : "_" + r.more);
        const std::string label =
            std::string(opName(r.op)) + (r.tls ? " TLS " : " plain ") + faults;
        SCOPED_TRACE(label);
        std::unique_ptr<ClsFtp2>& f = ftp[r.login + (r.tls ? " tls" : "")];
        if (!f || !f->engine().isControlConnected()) {
            f = std::make_unique<ClsFtp2>();
            connect(*f, port, r.tls, r.login);
            f->engine().m_idleTimeoutMs = f->engine().m_readTimeoutMs = 3000;
            f->engine().m_keepSessionLog = true;
        }
        f->ClearSessionLog();
        const std::string tag = "r" + std::to_string(index);
        const std::string localPath = local.path + "/" + tag;
        std::string before, want;
        bool ok = false;
        switch (r.op) {
        case Op::Get:
        case Op::GetResume: {
            const bool resume = r.op == Op::GetResume;
            before = !resume               ? std::string("old local file")
                     : r.more == "partall" ? source
                                           : source.substr(0, kPartSize);
            want = source;
            writeFile(localPath, before);
            f->engine().m_restartNext = resume;
            ok = f->GetFile(X("src_" + faults + "_" + tag), X(localPath), nullptr);
            break;
        }
        case Op::Tree: {
            // The folder's name carries the faults; it lists one file "f".
            before = "old local file";
            want = source;
            const std::string dir = local.path + "/" + tag + "d";
            runShell("mkdir -p '" + dir + "'");
            writeFile(dir + "/f", before);
            ASSERT_TRUE(f->ChangeRemoteDir(X("/t_" + faults + "_" + tag), nullptr));
            ok = f->DownloadTree(X(dir), nullptr);
            // A size fact that the file agrees with stands for SIZE.
            XString session;
            f->get_SessionLog(session);
            if (r.more == "factright" && r.data == "whole") {
                EXPECT_EQ(std::string(session.getUtf8()).find("SIZE "), std::string::npos)
                    << session.getUtf8();
            }
            ASSERT_TRUE(!f->engine().isControlConnected() || f->ChangeRemoteDir(X("/"), nullptr));
            writeFile(localPath, readFile(dir + "/f"));
            break;
        }
        case Op::Put:
        case Op::PutResume:
        case Op::Append:
        case Op::AppendNew: {
            const std::string remote = "up_" + faults + "_" + tag;
            before = r.op == Op::PutResume ? source.substr(0, kPartSize)
                     : r.op == Op::Append  ? std::string("old remote file")
                                           : std::string();
            if (r.op != Op::Put && r.op != Op::AppendNew)
                writeFile(root.path + "/" + remote, before);
            want = r.op == Op::Append ? before + source : source;
            writeFile(localPath + ".src", source);
            if (r.op == Op::Append || r.op == Op::AppendNew) {
                ok = f->AppendFile(X(localPath + ".src"), X(remote), nullptr);
            } else {
                f->engine().m_restartNext = r.op == Op::PutResume;
                ok = f->PutFile(X(localPath + ".src"), X(remote), nullptr);
            }
            // What the server holds is the file the upload left.
            writeFile(localPath, readFile(root.path + "/" + remote));
            break;
        }
        }
        const std::string after = readFile(localPath);
        if (unseeable(r)) {
            ++unseen;
        } else if (ok) {
            EXPECT_TRUE(after == want)
                << "answered true over a file of " << after.size() << " bytes\n"
                << logText(*f);
        } else if (isDownload(r.op)) {
            EXPECT_TRUE(after == before) << "the old file is gone: " << after.size() << " bytes";
        }
        if (sound(r)) {
            EXPECT_TRUE(ok) << logText(*f);
        }

        // curl on the same download, into a copy of the same old file.
        if (!haveCurl || r.op == Op::Tree || !isDownload(r.op)) continue;
        const std::string curlOut = localPath + ".curl";
        writeFile(curlOut, before);
        std::string cmd = "curl -s -S --max-time 20 ";
        if (r.tls) cmd += "--ssl-reqd --cacert '" + pki()->dir + "/ca.pem' ";
        if (r.op == Op::GetResume) cmd += "-C - ";
        cmd += "-o '" + curlOut + "' 'ftp://" + r.login + ":secret@" +
               std::string(r.tls ? "localhost" : "127.0.0.1") + ":" + std::to_string(port) +
               "/src_" + faults + "_" + tag + "' 2> '" + localPath + ".curlerr'";
        const int curlRc = runShell(cmd);
        const bool curlWhole = curlRc == 0 && readFile(curlOut) == want;
        if (unseeable(r)) {
            // The limit of the protocol, not of this client: curl answers
            // success over the same cut file.
            // (curl takes a refused SIZE for a missing file.)
            if (r.size != "sizerefused") {
                EXPECT_EQ(curlRc, 0) << "curl saw what no client can see";
            }
        } else if (curlWhole != ok) {
            ++disagreements;
            std::printf("%-60s ours %d curl %d\n", label.c_str(), ok ? 1 : 0, curlWhole ? 1 : 0);
        }
    }
    Ftp2::setSleep(nullptr);
    std::printf("rows %d (%d no client can judge), download rows where curl's verdict "
                "differs: %d\n",
                index, unseen, disagreements);
}

std::string pieceName(const testing::TestParamInfo<Piece>& info) {
    return (info.param.tls ? "Tls" : "Plain") + std::to_string(info.param.part);
}

// One suite per piece: the shards split the table by suites.
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetPlain, TransferTablePiece,
                         testing::Values(Piece{Op::Get, false, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetTls0, TransferTablePiece,
                         testing::Values(Piece{Op::Get, true, 0, 3}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetTls1, TransferTablePiece,
                         testing::Values(Piece{Op::Get, true, 1, 3}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetTls2, TransferTablePiece,
                         testing::Values(Piece{Op::Get, true, 2, 3}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetResumePlain0, TransferTablePiece,
                         testing::Values(Piece{Op::GetResume, false, 0, 2}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetResumePlain1, TransferTablePiece,
                         testing::Values(Piece{Op::GetResume, false, 1, 2}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetResumeTls0, TransferTablePiece,
                         testing::Values(Piece{Op::GetResume, true, 0, 4}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetResumeTls1, TransferTablePiece,
                         testing::Values(Piece{Op::GetResume, true, 1, 4}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetResumeTls2, TransferTablePiece,
                         testing::Values(Piece{Op::GetResume, true, 2, 4}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableGetResumeTls3, TransferTablePiece,
                         testing::Values(Piece{Op::GetResume, true, 3, 4}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTablePutPlain, TransferTablePiece,
                         testing::Values(Piece{Op::Put, false, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTablePutTls, TransferTablePiece,
                         testing::Values(Piece{Op::Put, true, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTablePutResumePlain, TransferTablePiece,
                         testing::Values(Piece{Op::PutResume, false, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTablePutResumeTls, TransferTablePiece,
                         testing::Values(Piece{Op::PutResume, true, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableAppendPlain, TransferTablePiece,
                         testing::Values(Piece{Op::Append, false, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableAppendTls, TransferTablePiece,
                         testing::Values(Piece{Op::Append, true, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableAppendNewPlain, TransferTablePiece,
                         testing::Values(Piece{Op::AppendNew, false, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableAppendNewTls, TransferTablePiece,
                         testing::Values(Piece{Op::AppendNew, true, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableTreePlain, TransferTablePiece,
                         testing::Values(Piece{Op::Tree, false, 0, 1}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableTreeTls0, TransferTablePiece,
                         testing::Values(Piece{Op::Tree, true, 0, 2}), pieceName);
INSTANTIATE_TEST_SUITE_P(ClsFtp2TransferTableTreeTls1, TransferTablePiece,
                         testing::Values(Piece{Op::Tree, true, 1, 2}), pieceName);

} // namespace
