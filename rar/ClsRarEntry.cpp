/*
 * Holds a copy of one header record and extracts that single entry through TessaroUnrar. setFrom
 * has to run first, because it stores the archive path that Unrar later reads back from the
 * record's m_extra.
 */
#include "rar/ClsRarEntry.h"

#include "core/text/XString.h"
#include "rar/TessaroUnrar.h"

namespace tessaro {

void ClsRarEntry::setFrom(const TessaroRarEntry& rec, const char* archivePathUtf8) {
    m_entry.copyFrom(rec);
    // Set after copyFrom so that the copied record cannot replace it. A null path becomes empty,
    // which Unrar refuses.
    m_entry.m_extra.setString(archivePathUtf8 ? archivePathUtf8 : "");
}

bool ClsRarEntry::Unrar(const XString& dir) {
    ClsOperation op(*this, "Unrar");
    Logger& lg = log();
    lg.LogData("rarArchive", m_entry.m_extra.getString());
    lg.LogData("filename", m_entry.m_name.getString());
    lg.LogData("dir", dir.getUtf8());
    XString archive;
    archive.setFromUtf8(m_entry.m_extra.getString());
    if (archive.getSizeUtf8() == 0) {
        lg.LogError("No archive path");
        return false;
    }
    TessaroUnrar unrar;
    return unrar.extractFile(archive, m_entry.m_name.getString(), dir, lg);
}

void ClsRarEntry::get_Filename(XString& out) const {
    out.setFromUtf8(m_entry.m_name.getString());
}

void ClsRarEntry::get_LastModified(uint16_t out[8]) const {
    const SysTimeRec& t = m_entry.m_lastModified;
    out[0] = t.m_year;
    out[1] = t.m_month;
    // The day of the week comes before the day of the month in this layout.
    out[2] = t.m_dayOfWeek;
    out[3] = t.m_day;
    out[4] = t.m_hour;
    out[5] = t.m_minute;
    out[6] = t.m_second;
    out[7] = t.m_milliseconds;
}

} // namespace tessaro
