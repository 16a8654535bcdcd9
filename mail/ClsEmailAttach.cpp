// The public e-mail object's attachments: counted, measured, named, added
// from files, dropped and saved into a directory. Attachment names come from
// whoever sent the message, so a save cleans the name and writes only below
// the target directory, never through a symbolic link.
#include "core/os/PathPolicy.h"
#include "core/text/TextSearch.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "platform/random.h"

#include <string>

namespace tessaro {

namespace {

constexpr int32_t kMaxAttachmentsToSave = 50000;

// Whether `part` lies inside a signed part below `p` (`above`: p itself is
// inside one).
bool insideSigned(const Email2& p, const Email2* part, bool above) {
    const bool here = above || equalsNoCase(p.contentType(), "multipart/signed");
    for (int32_t i = 0; i < p.getNumParts(); ++i) {
        const Email2* c = p.getPart(i);
        if (c == nullptr) continue;
        if (c == part) return here;
        if (insideSigned(*c, part, here)) return true;
    }
    return false;
}
// How many numbered forms of one name are tried before the save gives up.
constexpr int32_t kMaxNumberedNames = 100000;

void logIndexError(LogBase& log, int32_t index, int32_t count) {
    log.LogData("index", std::to_string(index).c_str());
    log.LogData("num_attachments", std::to_string(count).c_str());
    StringBuffer msg("Index out of range: no attachment at index = ");
    msg.append(std::to_string(index).c_str());
    msg.append(".");
    log.LogError(msg.getString());
}

// "attachment_" with four random letters or digits and ".dat".
void generatedName(StringBuffer& out) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char r[4] = {0, 0, 0, 0};
    // The name only has to be unlikely to repeat; zeros still make a valid one.
    (void)platform::randomBytes(r, sizeof r);
    out.setString("attachment_");
    for (unsigned char c : r)
        out.appendChar(kChars[c % 36]);
    out.append(".dat");
}

// The name a sender chose, made fit to be one file name in the target
// directory: no directories, no characters a file system refuses, no colon.
void cleanFileName(StringBuffer& name) {
    name.replaceChar('|', '_');
    for (char c : {'<', '>', '*', '?', '"'})
        name.removeChar(c);
    name.stripDirectory();
    name.replaceChar(':', '_');
}

// Puts a staged attachment under the first of "stem (2).ext", "stem
// (3).ext", ... that this save-all has not written and that nothing stands
// at when the file takes it (the name is taken without replacing, so a file
// made there meanwhile is left alone): neither an earlier attachment's file
// nor an unrelated one is replaced. name becomes the name used. The numbers
// tried go on from where the last attachment of that name stopped, so that
// many attachments of one name are not each tried against all before.
bool commitNumbered(StagedFile& out, StringBuffer& name, const std::set<std::string>& written,
                    std::map<std::string, int32_t>& nextNumber, LogBase& lg) {
    const std::string whole(name.getString());
    const size_t dot = whole.find_last_of('.');
    // A leading dot (".profile") starts the name, it does not end it.
    const size_t cut = (dot == std::string::npos || dot == 0) ? whole.size() : dot;
    const std::string stem = whole.substr(0, cut), ext = whole.substr(cut);
    int32_t& next = nextNumber.try_emplace(whole, 2).first->second;
    for (; next <= kMaxNumberedNames; ++next) {
        const std::string candidate = stem + " (" + std::to_string(next) + ")" + ext;
        if (written.count(candidate) != 0) continue;
        bool taken = false;
        if (out.commitAsNew(candidate, taken, &lg)) {
            name.setString(candidate.c_str());
            ++next;
            return true;
        }
        if (!taken) return false;
    }
    lg.LogError("No free name for the attachment.");
    out.abandon();
    return false;
}

} // namespace

int32_t ClsEmail::get_NumAttachments() {
    ClsEmail::Frame op(*this, "NumAttachments");
    return m_email ? m_email->getNumAttachments(log(), false) : 0;
}

int32_t ClsEmail::GetAttachmentSize(int32_t index) {
    ClsEmail::Frame op(*this, "GetAttachmentSize");
    if (!m_email) {
        log().LogError("No internal email object");
        return 0;
    }
    Email2* a = m_email->getAttachment(index, log());
    if (a == nullptr) {
        logIndexError(log(), index, m_email->getNumAttachments(log(), false));
        return 0;
    }
    return static_cast<int32_t>(a->attachmentBytes().getSize());
}

bool ClsEmail::GetAttachmentFilename(int32_t index, XString& out) {
    ClsEmail::Frame op(*this, "GetAttachmentFilename");
    out.clear();
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    log().LogDataLong("index", index);
    Email2* a = m_email->getAttachment(index, log());
    if (a == nullptr) {
        logIndexError(log(), index, m_email->getNumAttachments(log(), false));
        return false;
    }
    StringBuffer name;
    a->getAttachmentFilename(name);
    log().LogData("filename", name.getString());
    out.setFromUtf8(name.getString());
    return true;
}

bool ClsEmail::SetAttachmentFilename(int32_t index, const XString& nameArg) {
    ClsEmail::Frame op(*this, "SetAttachmentFilename");
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    Email2* a = m_email->getAttachment(index, log());
    if (a == nullptr) {
        logIndexError(log(), index, m_email->getNumAttachments(log(), false));
        return false;
    }
    StringBuffer name(nameArg.getUtf8());
    name.trimWhitespace();
    // Inside a header value a line break would begin a new header line.
    name.replaceChar('\r', ' ');
    name.replaceChar('\n', ' ');
    log().LogData("filename", name.getString());
    a->setAttachmentFilename(name.getString());
    return true;
}

bool ClsEmail::AddFileAttachment(const XString& path, XString& outContentType) {
    ClsEmail::Frame op(*this, "AddFileAttachment");
    outContentType.clear();
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    log().LogData("filename", path.getUtf8());
    StringBuffer type;
    if (!m_email->addFileAttachment(path.getUtf8(), nullptr, type, log())) {
        log().LogError("Failed to add file attachment");
        return false;
    }
    outContentType.setFromUtf8(type.getString());
    log().LogData("contentType", type.getString());
    return true;
}

bool ClsEmail::AddFileAttachment2(const XString& path, const XString& contentType) {
    ClsEmail::Frame op(*this, "AddFileAttachment");
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    log().LogData("filename", path.getUtf8());
    log().LogData("contentType", contentType.getUtf8());
    StringBuffer type(contentType.getUtf8());
    type.trimWhitespace();
    type.toLowerCase();
    type.replaceChar('\r', ' ');
    type.replaceChar('\n', ' ');
    if (type.equals("text")) type.setString("text/plain");
    StringBuffer chosen;
    if (!m_email->addFileAttachment(path.getUtf8(), type.getString(), chosen, log())) {
        log().LogError("Failed to add file attachment");
        return false;
    }
    return true;
}

bool ClsEmail::DropSingleAttachment(int32_t index) {
    ClsEmail::Frame op(*this, "DropSingleAttachment");
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    if (m_email->dropAttachment(index, log())) return true;
    logIndexError(log(), index, m_email->getNumAttachments(log(), false));
    return false;
}

void ClsEmail::DropAttachments() {
    ClsEmail::Frame op(*this, "DropAttachments");
    if (m_email) m_email->removeAttachments();
}

bool ClsEmail::saveAttachment(int32_t index, const XString& dirArg, SavedNames* saved,
                              Email2* found) {
    LogBase& lg = log();
    if (!m_email) {
        lg.LogError("No internal email object");
        return false;
    }
    lg.LogDataLong("index", index);
    Email2* a = found != nullptr ? found : m_email->getAttachment(index, lg);
    if (a == nullptr) {
        logIndexError(lg, index, m_email->getNumAttachments(lg, false));
        return false;
    }
    StringBuffer dir(dirArg.getUtf8());
    dir.trimWhitespace();
    lg.LogData("dir", dir.getString());
    ExtractDir target;
    XString base;
    base.setFromUtf8(dir.getSize() ? dir.getString() : ".");
    if (!target.open(base, dir.getSize() != 0, &lg)) {
        lg.LogError("Directory does not exist and cannot be created.");
        lg.LogData("directory", dir.getString());
        return false;
    }

    StringBuffer name;
    a->getAttachmentFilename(name, false);
    const StringBuffer original(name);
    if (*a->filename() == 0 && *a->name() == 0 && name.beginsWith("attachedFile.")) {
        // Nameless attachments would all meet at one generic name, each
        // replacing the one before; each gets a name of its own.
        generatedName(name);
    } else if (name.beginsWithIgnoreCase("http://") || name.beginsWithIgnoreCase("https://")) {
        lg.LogInfo("Filename is a URL, trying name attribute of content-type instead..");
        if (*a->name() != 0) {
            lg.LogInfo("Using name attribute of content-type.");
            name.setString(a->name());
        } else {
            lg.LogInfo("No name attribute exists, generating generic filename with some random "
                       "letters.");
            generatedName(name);
        }
    }
    lg.LogData("filenameUtf8", name.getString());
    StringBuffer clean(name);
    cleanFileName(clean);
    // Nothing usable left: a name of our own rather than the directory itself.
    if (clean.getSize() == 0 || clean.equals(".") || clean.equals("..")) generatedName(clean);
    // Two attachments of one message under one name: the second must not
    // replace the file the first has just been saved to, and takes a
    // numbered name once written.
    const bool numbered = saved != nullptr && saved->written.count(clean.getString()) != 0;
    if (numbered) lg.LogInfo("An attachment saved before in this call has the same name.");
    auto noteName = [&] {
        if (!clean.equals(original.getString())) {
            lg.LogData("modifiedFilenameUtf8", clean.getString());
            // A signed part goes out as it was signed, name and all.
            if (!insideSigned(*m_email, a, false)) a->setAttachmentFilename(clean.getString());
        }
        if (dir.getSize() != 0 && !dir.equals(".") && !dir.equals("./")) {
            StringBuffer combined(dir);
            if (!combined.endsWith("/")) combined.appendChar('/');
            combined.appendSb(clean);
            lg.LogData("combinedFilenameUtf8", combined.getString());
        }
    };
    if (!numbered) noteName();
    lg.LogDataLong("OverwriteExisting", m_email->getOverwriteExisting() ? 1 : 0);

    // Written beside the name first and then renamed over it: a failure (a
    // full disk) leaves neither a cut file nor a file already there harmed.
    // Whatever stands at the name (a file, a link) is replaced; a directory
    // there fails the save.
    StagedFile out;
    const DataBuffer& bytes = a->attachmentBytes();
    const bool ok = out.begin(target, clean.getString(), &lg) &&
                    out.handle().write(bytes.getData(), bytes.getSize(), nullptr, &lg) &&
                    (numbered ? commitNumbered(out, clean, saved->written, saved->nextNumber, lg)
                              : out.commit(&lg));
    if (!ok) {
        lg.LogError("Failed to write file");
        return false;
    }
    if (numbered) noteName();
    lg.LogData("savedUtf8", clean.getString());
    if (saved != nullptr) saved->written.insert(clean.getString());
    return true;
}

bool ClsEmail::SaveAttachedFile(int32_t index, const XString& dir) {
    ClsEmail::Frame op(*this, "SaveAttachedFile");
    return saveAttachment(index, dir);
}

bool ClsEmail::SaveAllAttachments(const XString& dir) {
    ClsEmail::Frame op(*this, "SaveAllAttachments");
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    // One walk for the whole list: each index is the same attachment as an
    // index given to SaveAttachedFile, without walking the tree again.
    ExtPtrArray list;
    m_email->collectAttachments(isMixedLikeMultipart(m_email->contentType()), list, -1, log(),
                                false);
    const int32_t count = list.getSize();
    if (count == 0) {
        log().LogInfo("No attachments to save.");
        return true;
    }
    if (count > kMaxAttachmentsToSave) {
        log().LogError("Invalid number of attachments");
        log().LogDataLong("NumAttach", count);
        return false;
    }
    int32_t saved = 0;
    SavedNames names;
    for (int32_t i = 0; i < count; ++i)
        if (saveAttachment(i, dir, &names, static_cast<Email2*>(list.elementAt(i)))) ++saved;
    log().LogDataLong("numAttachments", count);
    log().LogDataLong("numSaved", saved);
    const bool ok = saved == count;
    logSuccessFailed(ok);
    return ok;
}

} // namespace tessaro
