// Mail-merge replacements over a whole e-mail, and the clean-up of saved web
// pages (.mht) whose parts name absolute local files.
#include "core/containers/StringPair.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/text/TextSearch.h"
#include "core/text/XString.h"
#include "mail/email/Email2.h"
#include "mime/address/Rfc822Address.h"

namespace tessaro {

// The pairs run one after the other over the same text, so a later pair also sees what an earlier
// one put in: A to B followed by B to C turns A into C.
void Email2::applyReplacements(const ExtPtrArray& patterns) {
    if (patterns.getSize() == 0) return;
    for (int32_t i = 0; i < patterns.getSize(); ++i) {
        auto* p = static_cast<StringPair*>(patterns.elementAt(i));
        if (p == nullptr) continue;
        const char* find = p->getName();
        const char* repl = p->getValue();
        // An empty search text matches nothing sensible, so the pair is skipped.
        if (find == nullptr || *find == '\0') continue;

        // Only text parts have their body searched, so the bytes of an image or other file stay as
        // they are. The body is rewritten only after a hit.
        if (cf().contentType.beginsWithIgnoreCase("text")) {
            StringBuffer text;
            text.appendDb(cbody());
            if (text.replaceAllOccurrences(find, repl) > 0) {
                body().clear();
                body().append(text.getString(), static_cast<uint32_t>(text.getSize()));
            }
        }

        StringBuffer subject;
        if (m_header.hasField("Subject")) {
            getSubject(subject);
            if (subject.replaceAllOccurrences(find, repl) > 0)
                setHeaderField("Subject", subject.getString());
        }

        // The field is rebuilt from the changed sender object, which keeps the two in step.
        if (mf().from != nullptr && mf().from->replaceText(find, repl)) {
            StringBuffer form;
            mf().from->appendUtf8HeaderForm(form);
            m_header.replaceField("From", form.getString());
        }

        // The fields hold the lists as they now are; the writer encodes them.
        for (int32_t k = 0; k < mf().to.getSize(); ++k)
            if (auto* a = static_cast<Rfc822Address*>(mf().to.elementAt(k)))
                a->replaceText(find, repl);
        // Written once the whole list is done, for each pair and even without a hit; an empty list
        // removes the field.
        writeListField("To", mf().to);
        for (int32_t k = 0; k < mf().cc.getSize(); ++k)
            if (auto* a = static_cast<Rfc822Address*>(mf().cc.elementAt(k)))
                a->replaceText(find, repl);
        writeListField("Cc", mf().cc);

        for (int32_t k = 0; k < mf().bcc.getSize(); ++k)
            if (auto* a = static_cast<Rfc822Address*>(mf().bcc.elementAt(k)))
                a->replaceText(find, repl);
    }
    // Each part gets the full set of pairs for its own body and fields.
    for (int32_t i = 0; i < getNumParts(); ++i)
        if (Email2* c = getPart(i)) c->applyReplacements(patterns);
}

// Follows the first part downwards until it meets a multipart/alternative, which is then searched
// for its HTML, or a part that is no multipart, which counts only if it is text/html. An empty
// multipart gives null.
Email2* Email2::findHtmlForWebPage() {
    Email2* e = this;
    while (e != nullptr && !equalsNoCase(e->contentType(), "multipart/alternative")) {
        if (!beginsWithNoCase(e->contentType(), "multipart"))
            return equalsNoCase(e->contentType(), "text/html") ? e : nullptr;
        e = e->getNumParts() > 0 ? e->getPart(0) : nullptr;
    }
    return e ? e->findHtmlPart() : nullptr;
}

void Email2::fixMhtContentLocations(LogBase& log) {
    Email2* html = findHtmlForWebPage();
    if (html == nullptr) return;
    StringBuffer loc;
    if (!html->m_header.getFieldValue("Content-Location", loc) || !loc.beginsWith("file:///"))
        return;
    DataBuffer data;
    html->findBodyData(data, log);
    // Only pages that carry the Office namespace are changed; others keep their file locations.
    if (!data.containsSubstring("schemas-microsoft-com:office", data.getSize())) return;
    XString dir;
    dir.setFromUtf8(loc.getString());
    removeFileNamePart(dir);
    const char* d = dir.getUtf8();
    for (int32_t i = 0; i < getNumParts();) {
        Email2* c = getPart(i);
        StringBuffer v;
        if (c == nullptr || !c->m_header.getFieldValue("Content-Location", v)) {
            ++i;
            continue;
        }
        if (v.containsIgnoreCase("filelist.xml")) {
            // The index stays put, because the next part moves into this place; the detached part
            // is freed here.
            delete removePart(i);
            continue;
        }
        // Cutting the page's folder leaves a location relative to the page. An empty folder is
        // never searched for.
        if (*d != '\0' && v.replaceFirstOccurrence(d, ""))
            c->setHeaderField("Content-Location", v.getString());
        ++i;
    }
}

} // namespace tessaro
