#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsEmail;
class LogBase;
class StringBuffer;

// One place of a bundle: the e-mail's MIME text, the full e-mail and a
// header-only e-mail, each made when needed.
class ClsEmailContainer : public TessaroObject {
public:
    ClsEmailContainer();
    ~ClsEmailContainer() override;

    // Takes the e-mail as the full one; what the container held goes.
    void setEmail(ClsEmail* email);
    ClsEmail* fullEmail() const { return m_full.get(); }
    StringBuffer* mimeText() const { return m_mime.get(); }

private:
    std::unique_ptr<StringBuffer> m_mime;
    std::unique_ptr<ClsEmail> m_full;
    std::unique_ptr<ClsEmail> m_headerOnly;
};

// An ordered collection of e-mail messages.
class ClsEmailBundle : public ClsBase, public TessaroCritSec {
public:
    ClsEmailBundle();
    ~ClsEmailBundle() override;

    int32_t get_MessageCount() const { return m_entries.getSize(); }
    // The bundle owns the e-mail from then on; false for null.
    bool appendEmail(ClsEmail* email, LogBase& log);
    // The full e-mail at the index (still owned by the bundle), or null.
    ClsEmail* emailAt(int32_t index) const;

private:
    ExtPtrArray m_entries; // ClsEmailContainer
};

} // namespace tessaro
