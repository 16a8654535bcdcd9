/*
 * Keeps an archive path together with the headers listed from it, and turns a header into a new
 * ClsRarEntry on request. Open fills the list through TessaroUnrar; FastOpen with a new path
 * leaves it empty, so lookups find nothing until Open has run. Unrar needs only the path and works
 * after either. m_listed must stay true only while the list belongs to m_path, so a change of path
 * also drops the listing.
 */
#include "rar/ClsRar.h"

#include "rar/ClsRarEntry.h"
#include "rar/TessaroRarEntry.h"
#include "rar/TessaroUnrar.h"

namespace tessaro {

ClsRar::ClsRar() {
    // The list deletes its records when emptied; entries already handed out survive because they
    // hold copies.
    m_entries.setOwnsItems(true);
}

ClsRar::~ClsRar() = default;

void ClsRar::forgetListing() {
    m_entries.removeAllObjects();
    m_listed = false;
}

bool ClsRar::Open(const XString& path) {
    ClsOperation op(*this, "Open");
    log().LogData("filename", path.getUtf8());
    // Only a listing that worked makes a repeated Open free; a failed one is
    // tried again.
    if (m_listed && path.equalsX(m_path)) return op.finish(true);
    m_path.copyFromX(path);
    forgetListing();
    TessaroUnrar unrar;
    m_listed = unrar.listFileHeaders(m_path, m_entries, log());
    return op.finish(m_listed);
}

bool ClsRar::FastOpen(const XString& path) {
    ClsOperation op(*this, "FastOpen");
    log().LogData("filename", path.getAnsi());
    // The same path keeps its listing, so a later Open can still answer at once.
    if (!path.equalsX(m_path)) {
        forgetListing();
        m_path.copyFromX(path);
    }
    return true;
}

bool ClsRar::Close() {
    ClsOperation op(*this, "Close");
    forgetListing();
    m_path.clear();
    return true;
}

bool ClsRar::Unrar(const XString& dir) {
    ClsOperation op(*this, "Unrar");
    TessaroUnrar unrar;
    bool ok = unrar.extractAll(m_path, dir, log());
    return op.finish(ok);
}

// Gives null when the list holds no record at index.
ClsRarEntry* ClsRar::makeEntry(int32_t index) {
    auto* rec = static_cast<TessaroRarEntry*>(m_entries.elementAt(index));
    if (rec == nullptr) return nullptr;
    auto* e = new ClsRarEntry();
    e->setFrom(*rec, m_path.getUtf8());
    return e;
}

ClsRarEntry* ClsRar::GetEntryByName(const XString& name) {
    ClsOperation op(*this, "GetEntryByName");
    log().LogData("filename", name.getUtf8());
    const char* want = name.getUtf8();
    for (int32_t i = 0; i < m_entries.getSize(); ++i) {
        auto* rec = static_cast<TessaroRarEntry*>(m_entries.elementAt(i));
        // The first match wins: with "A.txt" listed before "a.txt", either spelling returns
        // "A.txt".
        if (rec != nullptr && rec->m_name.equalsIgnoreCase(want)) return makeEntry(i);
    }
    log().LogError("Not found");
    return nullptr;
}

ClsRarEntry* ClsRar::GetEntryByIndex(int32_t index) {
    ClsOperation op(*this, "GetEntryByIndex");
    log().LogDataLong("index", index);
    if (index < 0 || index >= m_entries.getSize()) {
        log().LogError("Index out of range");
        return nullptr;
    }
    return makeEntry(index);
}

} // namespace tessaro
