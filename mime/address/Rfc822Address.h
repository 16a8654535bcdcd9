#pragma once

#include "core/TessaroObject.h"
#include "core/text/StringBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

class ExtPtrArray;

// Base kept apart from the object root so address helpers can be handled
// without knowing the concrete class.
class Rfc822ParseHelp {
public:
    virtual ~Rfc822ParseHelp() = default;
};

// A single header e-mail address: its display name, the bare address, the
// source text it was parsed from, and a flag for whether parsing got
// anything usable.
// The reading is forgiving: the address is the word around the last '@' and
// what precedes it is the display name; X.400-looking texts are kept whole.
class Rfc822Address : public Rfc822ParseHelp, public TessaroObject {
public:
    // Parses the text; a null text leaves an invalid object.
    explicit Rfc822Address(const StringBuffer* text);
    ~Rfc822Address() override;

    // An address from a display name and an address text given apart: the
    // name as it is (raw bytes for "?8bit?" words, B words for ISO-2022-JP),
    // the address without what stands outside its angle brackets. Line
    // breaks never survive into either.
    static Rfc822Address* fromNameAndAddress(const char* name, const char* address);

    bool isValid() const { return m_valid; }

    [[nodiscard]] Rfc822Address* clone() const;
    void copyFrom(const Rfc822Address& other);

    void setName(const char* name);
    const char* getAddress() const { return m_address.getString(); }
    const char* getNameRaw() const { return m_name.getString(); }
    const char* getSource() const { return m_source.getString(); }
    bool hasNoName() const { return m_name.getSize() == 0; }
    // Gives the spare room of the three texts back.
    void shrinkToFit() {
        m_source.shrinkToFit();
        m_name.shrinkToFit();
        m_address.shrinkToFit();
    }

    void appendAddress(StringBuffer& out) const;
    // The display name with encoded words decoded to UTF-8.
    void appendDecodedName(StringBuffer& out) const;
    // "name" <address>, <address> or address (appendMailbox), the name as
    // it is held (it may hold encoded words).
    void appendHeaderForm(StringBuffer& out) const;
    // The same with the name decoded to UTF-8: the value a header field
    // holds for this address.
    void appendUtf8HeaderForm(StringBuffer& out) const;
    // The readable form: the decoded name quoted (as appendUtf8HeaderForm)
    // and the address; without a name, the address alone.
    void appendDisplayForm(StringBuffer& out) const;

    // Replaces in address, name and source; true when any text changed.
    bool replaceText(const char* find, const char* replacement);

private:
    void parse(const StringBuffer& text);

    bool m_valid = false;
    StringBuffer m_source;
    StringBuffer m_name;
    StringBuffer m_address;
};

// A new address for the text, or null when the text holds none.
[[nodiscard]] Rfc822Address* newRfc822Address(const StringBuffer* text);

// Cuts an address list (the value of To, Cc, From ...) at its commas and
// appends one entry per address to out: the Rfc822Address objects when
// keepObjects is set, else a StringBuffer holding the bare address. With
// dropDuplicates an address already in out (compared without regard to ASCII
// case) is not added again, though it is still counted. Returns the number of
// addresses found.
int32_t parseAddressList(const char* text, bool keepObjects, ExtPtrArray& out, bool dropDuplicates);

// The list's items, cut at the commas parseAddressList parts it at (each
// piece trimmed, an empty one kept): one piece gives at most one mailbox.
void cutAddressList(const char* text, std::vector<std::string>& pieces);

// One mailbox of an address list: a display name (nameLen bytes; none when
// 0) between double quotes, each quote and backslash in it given a
// backslash, then the address in angle brackets; without a name the address
// alone, in angle brackets when it holds a blank.
void appendMailbox(const char* name, int32_t nameLen, const char* address, StringBuffer& out);

// An address as a header writes it: a local part that is no dot-atom is
// quoted, and one holding "=?" is quoted with "=\?", so that no reader
// decodes it as an encoded word.
void appendHeaderAddress(const char* address, StringBuffer& out);

// False for an address that is no single mailbox: a separator (a group's
// ':' too), blank, bracket or comment outside quotes, a control character, a second '@', a
// quote left open, an empty local part, a domain that is no host, or an
// encoded word with no domain.
bool isSingleMailbox(const char* address);

// True for a domain that names a host: letters, digits, '-' and 8-bit bytes
// in labels between single dots, or a literal in brackets.
bool isHostName(std::string_view domain);

// A text opening with a quote or comment that never closes, holding an
// '@': a reader runs that section to the end, so it names no mailbox and
// is held whole, to be refused.
bool opensSectionLeftOpen(std::string_view s);

// From, Sender, Reply-To, To, Cc and Bcc (any letter case): the fields whose
// value is a list of addresses with display names.
bool isAddressListField(const char* name);

// The index just past the quoted string, comment or angle-bracketed address
// that opens at i in an address list (the text's end when it is not
// closed); i + 1 for any other character.
size_t skipAddressSection(std::string_view s, size_t i);

// An address list as a header carries it, with encoded words, made the
// value a header field holds (UTF-8): a display name that holds encoded
// words is decoded and written as a quoted string, so that quotes, commas
// and angle brackets from the words stay inside the name. Mailboxes without
// encoded words are copied as they stand.
void decodeAddressListWords(const char* raw, StringBuffer& out);

// A display name, its bytes in the given charset, as it is written in a
// header: as it stands when it is atoms between single blanks, as a quoted
// string when it is other ASCII text, else as one encoded word (B with
// bForm, else Q in which only letters, digits and "!*+-/" stand for
// themselves, so that no quote, comma or bracket of the name can end the
// word's phrase).
void appendPhrase(const unsigned char* p, uint32_t n, const char* charset, bool bForm,
                  StringBuffer& out);

} // namespace tessaro
