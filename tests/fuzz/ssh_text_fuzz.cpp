// libFuzzer target for what the SSH client does with a channel's bytes:
// the pattern wait over data arriving in reads, the received text in a
// charset, and the text taken up to a substring. Input: a flags byte (case
// flag and charset choice), the pattern's length and bytes, then reads, each
// a length byte and its bytes. Build and run with tools/fuzz.sh ssh_text.
// Results are dropped with (void): a run looks for crashes, not outcomes.
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "ssh/client/SshText.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tessaro;

namespace {

const char* const kCharsets[] = {"utf-8",    "ansi",         "shift_jis",  "unicode",
                                 "utf-16be", "utf-32",       "iso-8859-1", "",
                                 "bogus",    "euc-jp",       "gb2312",     "unicodefffe",
                                 " UTF-8 ",  "windows-1252", "big5",       "koi8-r"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool caseSensitive = (data[0] & 0x80) != 0;
    const char* charset = kCharsets[data[0] & 0x0f];
    size_t at = 1;
    const size_t patternLength = data[at++];
    if (at + patternLength > size) return 0;
    const std::string patternBytes(reinterpret_cast<const char*>(data + at), patternLength);
    at += patternLength;

    XString pattern, cs;
    pattern.setFromUtf8(patternBytes.c_str());
    cs.setFromUtf8(charset);
    const sshtext::MatchWait wait(pattern, cs, caseSensitive);

    DataBuffer buffered;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        const uint32_t before = buffered.getSize();
        buffered.append(data + at, static_cast<uint32_t>(n));
        at += n;
        if (wait.test(buffered, before)) break;
    }

    XString text;
    (void)sshtext::appendReceived(buffered.getData(), buffered.getSize(), charset, text);
    (void)text.getUtf8();
    DataBuffer needle;
    (void)sshtext::bytesToSend(pattern, charset, needle);
    if (needle.getSize() != 0) {
        bool found = false;
        const uint32_t i = buffered.findBytesIndex(needle.getData(), needle.getSize(), found);
        if (found) {
            XString upTo;
            (void)sshtext::appendReceived(buffered.getData(), i + needle.getSize(), charset, upTo);
        }
    }
    return 0;
}
