#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tessaro {

class ClsEmail;
class LogBase;
class StringBuffer;
class SysTimeRec;
class SystemCerts;
class TreeNode;
class XString;

// One place of a bundle: the e-mail's MIME text, the full e-mail and a
// header-only e-mail, each made when needed.
class ClsEmailContainer : public TessaroObject {
public:
    ClsEmailContainer();
    ~ClsEmailContainer() override;

    // Takes the e-mail as the full one; what the container held goes.
    void setEmail(ClsEmail* email);
    // Takes the text as the message; what the container held goes.
    void setMime(std::unique_ptr<StringBuffer> text);
    ClsEmail* fullEmail() const { return m_full.get(); }
    StringBuffer* mimeText() const { return m_mime.get(); }

    // A new e-mail owned by the caller: parsed from the text, else a copy of
    // the full e-mail, else empty.
    ClsEmail* getEmailCopy(SystemCerts* certs, LogBase& log);
    // The cached full e-mail, parsed first when needed.
    ClsEmail* getFullEmail(SystemCerts* certs, bool dropText, LogBase& log);
    // An e-mail holding at least the header (owned by the container).
    ClsEmail* getHeaderEmail(SystemCerts* certs, bool dropText, LogBase& log);

private:
    std::unique_ptr<StringBuffer> m_mime;
    std::unique_ptr<ClsEmail> m_full;
    std::unique_ptr<ClsEmail> m_headerOnly;
};

// An ordered collection of e-mail messages (index 0 the oldest entry).
class ClsEmailBundle : public ClsBase, public TessaroCritSec {
public:
    ClsEmailBundle();
    ~ClsEmailBundle() override;

    int32_t get_MessageCount();
    // The bundle owns the e-mail from then on; false for null.
    [[nodiscard]] bool appendEmail(ClsEmail* email, LogBase& log);
    // The full e-mail at the index (still owned by the bundle), or null.
    ClsEmail* emailAt(int32_t index);

    // The bundle keeps its own copy of the message.
    [[nodiscard]] bool AddEmail(ClsEmail* email);
    // The first entry with the same X-UIDL, else the same Message-ID.
    [[nodiscard]] bool RemoveEmail(ClsEmail* email);
    bool RemoveEmailByIndex(int32_t index);
    // New e-mails owned by the caller, or null.
    ClsEmail* GetEmail(int32_t index);
    ClsEmail* FindByHeader(const XString& name, const XString& value);
    void GetXml(XString& out);
    bool getXmlSb(StringBuffer& out);
    // Written to a temporary file beside the target, then renamed over it.
    [[nodiscard]] bool SaveXml(const XString& path);
    bool LoadXml(const XString& path);
    [[nodiscard]] bool LoadXmlString(const XString& xml);
    bool loadXmlSb(const StringBuffer& xml);

    // The four orders; nowUtc stands in for the current time when a date
    // has to be repaired (null: the clock).
    void SortBySubject(bool ascending);
    void SortBySender(bool ascending);
    void SortByRecipient(bool ascending);
    void SortByDate(bool ascending, const SysTimeRec* nowUtc = nullptr);

    // Certificate lookup for signed and encrypted messages read from entries.
    SystemCerts* certs() { return m_certs.get(); }

private:
    class Op;
    ClsEmailContainer* entry(int32_t index) const;
    template <class Key> void sortByKey(bool ascending, Key key);
    // Parses the text, frees it, then adds what the tree holds.
    [[nodiscard]] bool loadXmlText(StringBuffer& xml);
    // Every e-mail element of the tree as a new entry; the tree is deleted.
    bool addFromXmlTree(TreeNode* root);
    // The load's result: false, saying so, for a text cut short.
    bool wholeBundle(bool rootClosed, int32_t roots);
    // Hands the XML of every entry, last entry first, to put in pieces of
    // about a megabyte; stops when put answers false.
    [[nodiscard]] bool entriesXml(const std::function<bool(const StringBuffer&)>& put);

    ExtPtrArray m_entries; // ClsEmailContainer
    std::unique_ptr<SystemCerts> m_certs;
};

} // namespace tessaro
