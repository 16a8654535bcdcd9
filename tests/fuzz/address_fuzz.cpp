// libFuzzer target for the address reader: the input is the value of an
// address field (To, From ...) as a header or a caller gives it. It is read
// every way the library reads one: with its encoded words decoded and then
// parsed (LoadEml), parsed as it stands, cut into its items, as one address,
// and as a name and an address given apart (the first line the name); each
// mailbox is then written in its header, display and envelope forms. Any
// crash, leak or undefined behaviour is a finding, and so is a mailbox whose
// written form reads back as another address: what the library would send
// to must not change when the e-mail is written and read again. Build and
// run with tools/fuzz.sh address <seconds>.
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"
#include "mime/address/Rfc822Address.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// A mailbox as its text reads: quotes gone, quoted pairs their character
// ("\"a\\?\"@b" and "\"a?\"@b" are one mailbox).
std::string plainMailbox(const StringBuffer& form) {
    std::string out;
    bool quoted = false;
    for (const char* p = form.getString(); *p != 0; ++p) {
        if (*p == '"') {
            quoted = !quoted;
        } else if (quoted && *p == '\\' && p[1] != 0) {
            out += *++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Writes the mailbox in each of its forms; its header form, read again, must
// give the same address as a send writes it.
void writeBack(const Rfc822Address& a) {
    StringBuffer header, display, utf8, envelope, name;
    a.appendHeaderForm(header);
    a.appendDisplayForm(display);
    a.appendUtf8HeaderForm(utf8);
    a.appendDecodedName(name);
    appendHeaderAddress(a.getAddress(), envelope);
    (void)isSingleMailbox(a.getAddress());
    // A mailbox with a domain (an '@' after its quotes): one a send goes to.
    const char* address = a.getAddress();
    const char* quote = std::strrchr(address, '"');
    if (std::strchr(quote != nullptr ? quote : address, '@') == nullptr ||
        !isSingleMailbox(address))
        return;
    std::unique_ptr<Rfc822Address> back(newRfc822Address(&header));
    if (!back) __builtin_trap();
    StringBuffer again;
    appendHeaderAddress(back->getAddress(), again);
    if (plainMailbox(again) != plainMailbox(envelope)) __builtin_trap();
}

void readList(const char* text) {
    ExtPtrArray list;
    list.setOwnsItems(true);
    const int32_t n = parseAddressList(text, true, list, false);
    if (n != list.getSize()) __builtin_trap();
    for (int32_t i = 0; i < list.getSize(); ++i)
        writeBack(*static_cast<Rfc822Address*>(list.elementAt(i)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (64u << 10)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    StringBuffer decoded;
    decodeAddressListWords(text.c_str(), decoded);
    readList(decoded.getString());
    readList(text.c_str());

    std::vector<std::string> pieces;
    cutAddressList(text.c_str(), pieces);
    StringBuffer whole(text.c_str());
    std::unique_ptr<Rfc822Address> one(newRfc822Address(&whole));
    if (one) writeBack(*one);

    const size_t nl = text.find('\n');
    const std::string name = nl == std::string::npos ? std::string() : text.substr(0, nl);
    const std::string given = nl == std::string::npos ? text : text.substr(nl + 1);
    std::unique_ptr<Rfc822Address> made(
        Rfc822Address::fromNameAndAddress(name.c_str(), given.c_str()));
    writeBack(*made);
    return 0;
}
