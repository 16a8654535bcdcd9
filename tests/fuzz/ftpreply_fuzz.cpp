// libFuzzer target for the FTP engine's readers of server text: the reply
// reader (input cut into lines, first byte choosing the echo flags), the
// FEAT, SYST, PWD and one-time-password challenge readers, the PASV and
// EPSV readers, the expected-size rules over arbitrary preliminary replies
// and the code reader of the CCC reply. Build and run with
// tools/fuzz.sh ftpreply <seconds>.
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "ftp/Ftp2.h"
#include "ftp/engine/FtpReplyParse.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tessaro;

namespace {

class BytesLines : public FtpLineSource {
public:
    BytesLines(const char* p, size_t n) : m_p(p), m_end(p + n) {}
    bool readLine(StringBuffer& line, LogBase&) override {
        line.clear();
        if (m_p >= m_end) return false;
        const char* q = m_p;
        while (q < m_end && *q != '\n')
            ++q;
        if (q < m_end) ++q;
        line.appendN(m_p, static_cast<int32_t>(q - m_p));
        m_p = q;
        return true;
    }

private:
    const char* m_p;
    const char* m_end;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const int32_t flags = data[0] & 15;
    const char* text = reinterpret_cast<const char*>(data + 1);
    LogNull log;
    BytesLines src(text, size - 1);
    int32_t code = 0;
    bool positive = false;
    StringBuffer reply, session;
    while (Ftp2::readReplyFrom(src, code, reply, log, positive, nullptr, 0, flags, &session)) {
        if (positive != (code < 400)) __builtin_trap();
        if (reply.getSize() > Ftp2::kMaxReplyText) __builtin_trap();
    }

    StringBuffer whole(text, static_cast<int32_t>(size - 1), 0);
    Ftp2 ftp;
    ftp.parseFeat((flags & 1) != 0, whole);
    StringBuffer value, alg, seed;
    bool bsd = false;
    ftpreply::parseSyst(whole, value, bsd);
    // Most inputs hold no quoted value; only crashes matter.
    (void)ftpreply::quotedValue(whole, value);
    int32_t count = -1;
    if (ftpreply::parseOtpChallenge(whole, Ftp2::kMaxOtpCount, alg, count, seed) &&
        (count < 0 || count > Ftp2::kMaxOtpCount || seed.getSize() > 64 || alg.getSize() > 64))
        __builtin_trap();

    StringBuffer upper(whole);
    upper.toUpperCase();
    int32_t port = -1;
    if (ftpreply::parseEpsv(upper, port) == 0 && (port < 1 || port > 65535)) __builtin_trap();
    uint8_t host[4];
    if (ftpreply::parsePasv(upper, host, port) && (port < 1 || port > 65535)) __builtin_trap();
    ftpreply::ExpectedSize e;
    ftpreply::expectedSize(whole, StringBuffer(flags & 2 ? "220 SecurePortal2000" : "220 x"),
                           StringBuffer(""), (flags & 4) != 0, flags * 1000, e);
    if (e.size < 0 || (!e.found && e.size != 0)) __builtin_trap();
    int32_t cccCode = -1;
    (void)ftpreply::leadingCode(whole.getString(), whole.getSize(), cccCode);
    return 0;
}
