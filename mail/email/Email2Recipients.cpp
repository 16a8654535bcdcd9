// Recipients, sender, Reply-To and the bounce address of an e-mail, and the
// encoded-word writers for display names.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/TextSearch.h"
#include "mail/email/Email2.h"
#include "mime/MimeScan.h"
#include "mime/address/Rfc822Address.h"

#include <cstring>
#include <memory>
#include <string>

namespace tessaro {

namespace {

// 0 B, 1 Q, 2 by charset; commas are escaped in Q words.
void appendWord(const void* text, uint32_t n, const char* charset, int form, StringBuffer& out) {
    // Nothing to encode or no charset means no output at all, so callers may pass an empty name
    // straight in. An empty but non-null charset gets past this test.
    if (text == nullptr || n == 0 || charset == nullptr) return;
    if (form == 1 && *charset == 0) charset = "utf-8";
    const auto* p = static_cast<const unsigned char*>(text);
    // A leading UTF-8 byte order mark is no part of the text and is cut before encoding. The
    // length test comes before the three byte reads, and a text of exactly those three bytes
    // leaves n at 0 and writes no word. The default charset has to be set above this, so that a Q
    // word with an empty charset loses its mark as well.
    if (equalsNoCase(charset, "utf-8") && n > 2 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
        n -= 3;
        if (n == 0) return;
    }
    ContentCoding cc;
    cc.setEncodeCommas(true);
    if (form == 0)
        cc.encodeWordB(p, n, charset, out);
    else if (form == 1)
        cc.encodeWordQ(p, n, charset, out);
    else
        cc.encodeWord(p, n, charset, out);
}

// The cast is unchecked: it holds for the to, cc and bcc lists, but not for the output of
// getAllRecipients, whose entries are StringBuffers.
Rfc822Address* addrAt(const ExtPtrArray& a, int32_t i) {
    return static_cast<Rfc822Address*>(a.elementAt(i));
}

// One enclosing <...> pair is taken off; any other angle bracket stays, so
// that the send refuses the text instead of joining its pieces into some
// other address.
void stripAngles(StringBuffer& s) {
    s.trimWhitespace();
    // Only one pair: "<a> <b>" stays whole, to be refused as no mailbox.
    const char* first = std::strchr(s.getString(), '>');
    // In "<ab>" the first '>' sits at index 3, which is size 4 minus 1, so the pair encloses the
    // whole text and "ab" is left. "<>" becomes empty, which getBounceAddress takes as no address
    // and moves on to its next source.
    if (s.getSize() >= 2 && s.beginsWith("<") && s.endsWith(">") &&
        first == s.getString() + s.getSize() - 1) {
        s.shorten(1);
        s.removeChunk(0, 1);
        s.trimWhitespace();
    }
}

} // namespace

void appendEncodedWordB(const void* text, uint32_t n, const char* charset, StringBuffer& out) {
    appendWord(text, n, charset, 0, out);
}

void appendEncodedWordQ(const void* text, uint32_t n, const char* charset, StringBuffer& out) {
    appendWord(text, n, charset, 1, out);
}

void appendEncodedWord(const void* text, uint32_t n, const char* charset, StringBuffer& out) {
    appendWord(text, n, charset, 2, out);
}

Rfc822Address* Email2::getToAt(int32_t i) const {
    return addrAt(mf().to, i);
}
Rfc822Address* Email2::getCcAt(int32_t i) const {
    return addrAt(mf().cc, i);
}
Rfc822Address* Email2::getBccAt(int32_t i) const {
    return addrAt(mf().bcc, i);
}

// The list passed in must be this object's own one, since writeListField recognises it by its
// address. Null text changes neither the list nor the header.
void Email2::addRecipients(ExtPtrArray& list, const char* text, const char* fieldName) {
    if (text == nullptr) return;
    // Decoded once, each decoded name kept inside its quotes: a comma or a
    // bracket from a word stays part of the name.
    StringBuffer copy;
    decodeAddressListWords(text, copy);
    parseAddressList(copy.getString(), true, list, true);
    // The field is rebuilt from the whole list, not only from the addresses just parsed. Bcc
    // passes a null name, so its recipients stay in the list and no header field is written for
    // them here.
    if (fieldName != nullptr) writeListField(fieldName, list);
}

void Email2::writeListField(const char* fieldName, const ExtPtrArray& list) {
    StringBuffer v;
    // The text is chosen by comparing addresses, not by fieldName: whatever is not this object's
    // To list is written with the Cc text. A copy of the To list would therefore put the Cc
    // recipients into the field.
    if (&list == &mf().to)
        getToText(v, false);
    else
        getCcText(v, false);
    // An empty list, or one whose entries all give no text, takes the field out instead of leaving
    // it with an empty value.
    if (v.getSize() == 0)
        m_header.removeMimeField(fieldName, true);
    else
        m_header.replaceField(fieldName, v.getString());
}

void Email2::addTo(const char* list, LogBase& log) {
    addRecipients(mfw().to, list, "To");
}
void Email2::addCc(const char* list, LogBase& log) {
    addRecipients(mfw().cc, list, "Cc");
}
void Email2::addBcc(const char* list, LogBase& log) {
    addRecipients(mfw().bcc, list, nullptr);
}

namespace {

// Entries that give no text are skipped together with their separator: A, an empty entry and B
// come out as "A, B". For this, first is cleared only after something has been written.
void listText(const ExtPtrArray& list, bool displayForm, StringBuffer& out) {
    bool first = true;
    for (int32_t i = 0; i < list.getSize(); ++i) {
        StringBuffer one;
        if (displayForm)
            addrAt(list, i)->appendDisplayForm(one);
        else
            addrAt(list, i)->appendUtf8HeaderForm(one);
        if (one.getSize() == 0) continue;
        if (!first) out.append(", ");
        out.appendSb(one);
        first = false;
    }
}

} // namespace

void Email2::getToText(StringBuffer& out, bool displayForm) const {
    listText(mf().to, displayForm, out);
}
void Email2::getCcText(StringBuffer& out, bool displayForm) const {
    listText(mf().cc, displayForm, out);
}

// Here the address decides, not the formed text: an entry with a name but no address is left out.
// The separator is a bare comma, unlike the comma and space of the To and Cc texts.
void Email2::getBccText(StringBuffer& out) const {
    bool first = true;
    for (int32_t i = 0; i < mf().bcc.getSize(); ++i) {
        Rfc822Address* a = addrAt(mf().bcc, i);
        if (*a->getAddress() == 0) continue;
        if (!first) out.appendChar(',');
        first = false;
        // The name as it was, quoted, so that it reads back the same.
        a->appendUtf8HeaderForm(out);
    }
}

void Email2::appendHeaderList(const ExtPtrArray& list, StringBuffer& out) const {
    bool first = true;
    for (int32_t i = 0; i < list.getSize(); ++i) {
        StringBuffer one;
        appendAddressForHeader(*addrAt(list, i), one);
        if (one.getSize() == 0) continue;
        // Each further address goes on a folded line. The space after the line break marks it as a
        // continuation; without it the address would be read as the start of a new header field.
        if (!first) out.append(",\r\n ");
        out.appendSb(one);
        first = false;
    }
}

void Email2::getToHeaderText(StringBuffer& out) const {
    appendHeaderList(mf().to, out);
}
void Email2::getCcHeaderText(StringBuffer& out) const {
    appendHeaderList(mf().cc, out);
}

// Appends one newly allocated StringBuffer per recipient to out, first To, then Cc, then Bcc.
// Nothing is merged, so an address found in both To and Cc comes twice. Recipients without an
// address are left out and not counted.
void Email2::getAllRecipients(ExtPtrArray& out, LogBase* log) const {
    std::unique_ptr<LogContextExitor> ctx;
    // Held by pointer because log may be null; it lives until the return, so the total below is
    // still logged inside the context.
    if (log) ctx = std::make_unique<LogContextExitor>(*log, "recipients");
    int32_t count = 0;
    const struct {
        const ExtPtrArray* list;
        const char* tag;
    } lists[] = {{&mf().to, "TO"}, {&mf().cc, "CC"}, {&mf().bcc, "BCC"}};
    for (const auto& l : lists) {
        for (int32_t i = 0; i < l.list->getSize(); ++i) {
            auto* sb = new StringBuffer();
            addrAt(*l.list, i)->appendAddress(*sb);
            if (sb->getSize() == 0) {
                delete sb;
                continue;
            }
            if (log) log->LogData(l.tag, sb->getString());
            out.appendPtr(sb);
            ++count;
        }
    }
    if (log) log->LogDataLong("totalCount", count);
}

// Merges the recipients of the other mail into this one, list by list, and keeps those already
// here. The entries are cloned, so neither mail holds the other's objects.
void Email2::copyRecipientsFrom(const Email2& other) {
    const struct {
        const ExtPtrArray* list;
        int own;
    } lists[] = {{&other.mf().to, 0}, {&other.mf().cc, 1}, {&other.mf().bcc, 2}};
    // The addresses themselves, not their text read again.
    for (const auto& l : lists) {
        ExtPtrArray& mine = l.own == 0 ? mfw().to : l.own == 1 ? mfw().cc : mfw().bcc;
        for (int32_t i = 0; i < l.list->getSize(); ++i) {
            const Rfc822Address* a = addrAt(*l.list, i);
            bool dup = false;
            // Only the address is compared, without regard to case, so an existing entry keeps its
            // own name. As mine grows during the loop, repeats within the other list are dropped
            // too. An address may still stand in both To and Cc, as each list is checked by
            // itself.
            for (int32_t k = 0; k < mine.getSize() && !dup; ++k)
                dup = StringBuffer(addrAt(mine, k)->getAddress()).equalsIgnoreCase(a->getAddress());
            if (!dup) mine.appendPtr(a->clone());
        }
    }
    if (other.mf().to.getSize() != 0) writeListField("To", mf().to);
    if (other.mf().cc.getSize() != 0) writeListField("Cc", mf().cc);
}

// Parses the text, rewrites its name as a Q word and stores the result in the field. Text that
// yields no address object leaves field and sender as they were. Only From also updates the
// Return-Path and the kept sender object.
void Email2::setAddressField(const char* fieldName, const char* text, bool isFrom) {
    if (text == nullptr) return;
    StringBuffer t(text);
    std::unique_ptr<Rfc822Address> a(newRfc822Address(&t));
    if (!a) return;
    StringBuffer decoded;
    a->appendDecodedName(decoded);
    StringBuffer encoded;
    // Always a word, also for a name that looks like one (the general writer
    // passes such text through as it stands).
    appendEncodedWordQ(decoded.getString(), static_cast<uint32_t>(decoded.getSize()), "utf-8",
                       encoded);
    a->setName(encoded.getString());
    StringBuffer form;
    a->appendUtf8HeaderForm(form);
    m_header.replaceField(fieldName, form.getString());
    if (isFrom) {
        // A Return-Path an earlier From wrote follows this one, or the
        // bounces would go to the old sender.
        StringBuffer current;
        const bool had = m_header.getFieldValue("return-path", current);
        // With sender A the Return-Path becomes A and is remembered; a later sender B finds A
        // still there and replaces it. If something else was put there in between, it differs from
        // the remembered value and stays.
        if (!had || (mf().bounceFromFrom.getSize() != 0 &&
                     current.equals(mf().bounceFromFrom.getString()))) {
            StringBuffer bounce;
            appendHeaderAddress(a->getAddress(), bounce);
            m_header.replaceField("Return-Path", bounce.getString());
            // The value is read back from the header rather than taken from bounce, because the
            // next call compares it with a value read in the same way.
            current.clear();
            m_header.getFieldValue("return-path", current);
            mfw().bounceFromFrom.setSb(current);
        }
        // The release has to come last: the address is still needed above for the field and the
        // Return-Path.
        delete mf().from;
        mfw().from = a.release();
    }
}

void Email2::setFrom(const char* text) {
    setAddressField("From", text, true);
}
void Email2::setReplyTo(const char* text) {
    setAddressField("Reply-To", text, false);
}

// Without a sender object the stored fromText stands in for the name.
void Email2::getFromName(StringBuffer& out) const {
    if (mf().from)
        mf().from->appendDecodedName(out);
    else
        out.appendSb(mf().fromText);
}

void Email2::getFromAddress(StringBuffer& out) const {
    if (mf().from) mf().from->appendAddress(out);
}

// Tries the Return-Path, the sender object, the From field and the Reply-To in that order, and
// takes the first that is not empty once its brackets are off. With none, out ends up empty.
void Email2::getBounceAddress(StringBuffer& out) const {
    out.clear();
    StringBuffer v;
    if (m_header.getFieldValue("return-path", v)) {
        stripAngles(v);
        if (v.getSize()) {
            out.setSb(v);
            return;
        }
    }
    if (mf().from) {
        StringBuffer a(mf().from->getAddress());
        stripAngles(a);
        if (a.getSize()) {
            out.setSb(a);
            return;
        }
    }
    v.clear();
    // Reached when there is no sender object or its address is empty. If the field does not parse,
    // its text is used as it stands.
    if (m_header.getFieldValue("from", v)) {
        std::unique_ptr<Rfc822Address> a(newRfc822Address(&v));
        if (a) {
            StringBuffer s(a->getAddress());
            stripAngles(s);
            out.setSb(s);
        } else {
            out.setSb(v);
            stripAngles(out);
        }
        if (out.getSize()) return;
    }
    v.clear();
    if (m_header.getFieldValue("reply-to", v)) {
        stripAngles(v);
        out.setSb(v);
    }
}

// Text that does not parse as an address is appended unchanged, not encoded.
void Email2::appendEncodedDisplayText(const char* text, StringBuffer& out) const {
    if (text == nullptr || *text == 0) return;
    StringBuffer t(text);
    std::unique_ptr<Rfc822Address> a(newRfc822Address(&t));
    if (!a) {
        out.appendSb(t);
        return;
    }
    appendNamedAddress(*a, out);
}

void Email2::appendNamedAddress(const Rfc822Address& addr, StringBuffer& out) const {
    StringBuffer name;
    addr.appendDecodedName(name);
    if (name.getSize() == 0) {
        addr.appendHeaderForm(out);
        return;
    }
    // The name in the part's charset where it fits, else in UTF-8; one
    // phrase, in which no quote or bracket of the name can end it.
    DataBuffer bytes;
    const char* charset = cf().charset.getName();
    const int32_t cp = cf().charset.getCodePage();
    // The conversion is tried only for a named charset with a code page other than 65001, which is
    // UTF-8. Bytes and charset must change together, since the phrase is labelled with that
    // charset; the clear drops whatever a failed conversion left behind.
    if (cp == 0 || cp == 65001 || *charset == 0 ||
        !mimescan::convertFromUtf8Exactly(cp, reinterpret_cast<const uint8_t*>(name.getString()),
                                          static_cast<uint32_t>(name.getSize()), bytes)) {
        bytes.clear();
        // Out of memory the name comes out shorter.
        (void)bytes.append(name.getString(), static_cast<uint32_t>(name.getSize()));
        charset = "utf-8";
    }
    appendPhrase(bytes.getData(), bytes.getSize(), charset, false, out);
    out.append(" <");
    appendHeaderAddress(addr.getAddress(), out);
    out.appendChar('>');
}

void Email2::appendAddressForHeader(const Rfc822Address& addr, StringBuffer& out) const {
    // A missing name, an unset charset or us-ascii leaves the form to the address itself;
    // otherwise the name is written in this part's charset.
    if (addr.hasNoName() || cf().charset.getCodePage() == 0 ||
        equalsNoCase(cf().charset.getName(), "us-ascii")) {
        addr.appendHeaderForm(out);
        return;
    }
    appendNamedAddress(addr, out);
}

} // namespace tessaro
