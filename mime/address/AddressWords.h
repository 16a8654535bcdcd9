#pragma once

#include "mime/address/AddressTokens.h"

#include <cstddef>
#include <string>
#include <string_view>

// The readings of local parts and phrases that the address parser and the
// list decoder share, each over a range [from, to) of tokens.
namespace tessaro::addresswords {

// A byte that may stand in an atom unquoted; UTF-8 bytes too.
bool localAtext(unsigned char c);

// Atoms joined by single dots: a local part that needs no quotes.
bool isDotAtomText(std::string_view s);

// The text of encoded words decoded to UTF-8, a control but the tab made
// U+FFFD (a NUL would cut a value, a line break end its field).
std::string decodedWords(std::string_view text);

// The text of tokens [from, to) with each comment a blank.
std::string commentsAsBlanks(const AddressTokens& t, size_t from, size_t to);
// Comments count as blanks in every reading here: a comment parts words.
bool blankLike(const AddressTokens& t, size_t i);
// The byte a token ends with, as the text reads there (a comment reads as
// a blank).
char lastByte(const AddressTokens& t, size_t i);

// The text of a quoted string (quotes included, the closing one may be
// missing) without its quotes and the backslashes of its pairs.
std::string unquoted(std::string_view quoted);

// The text of a local part as written: quoted strings lose their quotes and
// the backslashes of their pairs. False when a quote does not close.
bool localPartText(const AddressTokens& t, size_t from, size_t to, std::string& text);

// A local part's text in the one form an address holds: as it is when it is
// atoms and dots, else quoted. In a header (forHeader) a text holding "=?"
// is quoted with "=\?", so that no reader decodes it again.
std::string localPartForm(const std::string& text, bool forHeader);

// A reader that meets more local-part text beside a word reads the word's
// decoded text again as address syntax (or, where the word is kept as
// written, its raw text); text of atoms, dots and blanks reads the same
// either way, anything else would turn into other mailboxes, so such a
// local part is no mailbox.
bool wordTextReadsAsSyntax(const AddressTokens& t, size_t from, size_t to);

// The text of such a local part as written, a blank after each word that
// touches what follows (and before one glued to atoms before it), so that
// it stays one text that is no address; a word whose text holds a special
// is written again with that byte encoded.
std::string heldLocalPart(const AddressTokens& t, size_t from, size_t to);

// The text of a local part that holds encoded words: a word is decoded
// where it starts the local part, and where an atom starts once the local
// part is read piece by piece (after a word, a quoted string or a blank); a
// plain dot-atom at the start is taken whole, words in it too. Quoted strings
// are taken as they stand, blanks between words are one blank.
std::string decodedLocalPart(const AddressTokens& t, size_t from, size_t to);

// The display name of a phrase that holds encoded words: each word decoded
// where it stands (inside quotes too, as some writers put them there), the
// blanks between two words dropped, quoted strings unquoted, blanks around
// the whole phrase dropped. Comments are taken as blanks.
std::string decodedPhrase(const AddressTokens& t, size_t from, size_t to);

} // namespace tessaro::addresswords
