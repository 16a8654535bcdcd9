#pragma once

// The description python3's oracle script (tests/mime/mime_corpus.py)
// writes of a message, made from our own e-mail tree instead, so that the
// two can be compared line by line.

#include "core/text/StringBuffer.h"
#include "mail/email/Email2.h"
#include "mime/address/Rfc822Address.h"
#include "tests/mime/MimeTestUtil.h"

#include <sstream>
#include <string>

namespace tessaro::test {

// The same description the python3 oracle writes, taken from our own tree.
inline void describeEmailPart(Email2& e, const std::string& path, std::ostringstream& os) {
    std::string name = *e.filename() ? e.filename() : (*e.name() ? e.name() : "-");
    os << "P\t" << path << "\t" << e.contentType() << "\t";
    if (e.getNumParts() > 0) {
        os << "-\t" << name << "\t-\n";
        for (int i = 0; i < e.getNumParts(); ++i)
            describeEmailPart(*e.getPart(i), path + "." + std::to_string(i), os);
        return;
    }
    std::string body(reinterpret_cast<const char*>(e.body().getData()), e.body().getSize());
    bool textType = StringBuffer(e.contentType()).beginsWith("text");
    if (textType) body = lfOnly(body);
    // The writer aligns an HTML body's META declaration with the part's charset.
    if (StringBuffer(e.contentType()).equals("text/html") && *e.charset().getName()) {
        size_t at = body.find("charset=utf-8");
        if (at != std::string::npos && e.charset().getCodePage() != 65001)
            body.replace(at, 13, std::string("charset=") + e.charset().getName());
    }
    if (textType && !StringBuffer(e.disposition()).equalsIgnoreCase("attachment"))
        os << (*e.charset().getName() ? e.charset().getName() : "-");
    else
        os << "-";
    os << "\t" << name << "\t"
       << hex(reinterpret_cast<const unsigned char*>(body.data()), body.size()) << "\n";
}

inline std::string describeEmail(Email2& e) {
    std::ostringstream os;
    StringBuffer s;
    e.getSubject(s);
    os << "S\t" << s.getString() << "\n";
    if (const Rfc822Address* f = e.getFrom()) {
        StringBuffer n;
        f->appendDecodedName(n);
        os << "A\tfrom\t" << n.getString() << "\t" << f->getAddress() << "\n";
    }
    for (int i = 0; i < e.getNumTo(); ++i) {
        StringBuffer n;
        e.getToAt(i)->appendDecodedName(n);
        os << "A\tto\t" << n.getString() << "\t" << e.getToAt(i)->getAddress() << "\n";
    }
    for (int i = 0; i < e.getNumCc(); ++i) {
        StringBuffer n;
        e.getCcAt(i)->appendDecodedName(n);
        os << "A\tcc\t" << n.getString() << "\t" << e.getCcAt(i)->getAddress() << "\n";
    }
    describeEmailPart(e, "0", os);
    return os.str();
}

} // namespace tessaro::test
