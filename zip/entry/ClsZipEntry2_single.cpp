// What one entry does on its own for the entry plug-in: its two sizes, its
// date in both directions, and the extraction of this entry alone.
#include "core/ClsBase.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/DateParser.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/os/SysTimeRec.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/clock.h"
#include "platform/listedsource.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/read/ZipWalkEntry.h"

#include <atomic>
#include <optional>

namespace tessaro {

namespace {

std::atomic<ClsZipEntry2::UtcClock> g_clock{nullptr};

uint64_t nowUtc() {
    ClsZipEntry2::UtcClock c = g_clock.load();
    return c ? c() : platform::getSystemTimeAsFileTime();
}

// A size cut to its low bits would read as another, smaller (or negative)
// size: -1 says it does not fit.
int32_t entrySize32(uint64_t n) {
    return n > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int32_t>(n);
}

// The opening every logging operation of an entry makes: on the owning
// archive's log like any of its public operations, or into nothing.
class EntryLog {
public:
    EntryLog(ClsZip2* zip, const char* name) : m_zip(zip) {
        if (m_zip) m_op.emplace(*m_zip, name);
    }
    LogBase& log() { return m_zip ? m_zip->log() : static_cast<LogBase&>(m_none); }
    bool finish(bool ok) { return m_op ? m_op->finish(ok) : ok; }

private:
    ClsZip2* m_zip;
    LogNull m_none;
    std::optional<ClsOperation> m_op;
};

} // namespace

void ClsZipEntry2::setUtcClock(UtcClock clock) {
    g_clock.store(clock);
}

int32_t ClsZipEntry2::uncompressedLength32() const {
    return entrySize32(getUncompressedSize());
}

int32_t ClsZipEntry2::compressedLength32() const {
    return entrySize32(getCompressedSize());
}

void ClsZipEntry2::entryFileTime(FileTime64& out) const {
    out.set64(nowUtc());
    if (!isValid()) return;
    auto fromDos = [&](uint16_t date, uint16_t time) {
        // A stamp without a day or month has no date: it stays "now".
        const int month = (date >> 5) & 0x0F;
        if ((date & 0x1F) != 0 && month >= 1 && month <= 12) out.setFromDosDateTime(date, time);
    };
    uint16_t date = 0, time = 0;
    if (m_type == kFile) {
        platform::FileState st;
        const platform::ListedOpen r = lookListedSource(st);
        if (r == platform::ListedOpen::Opened || r == platform::ListedOpen::Folder)
            out.set64(platform::fileTimeOfNs(st.modifiedNs));
    } else if (dosStamp(date, time)) {
        fromDos(date, time);
    }
}

bool ClsZipEntry2::dosStamp(uint16_t& date, uint16_t& time) const {
    date = time = 0;
    if (!isValid() || (m_type != kMapped && m_type != kData)) return false;
    if (m_dataTimeSet) {
        date = m_dataDosDate;
        time = m_dataDosTime;
        return true;
    }
    if (m_type != kMapped || !m_walk) return false;
    date = m_walk->listedDosDate();
    time = m_walk->listedDosTime();
    return true;
}

void ClsZipEntry2::getFileDateTime(SysTimeRec& out) {
    out.clear();
    if (!isValid()) return;
    EntryLog frame(m_zip, "FileDateTime");
    if (m_type == kFile && m_fileTimeOle != 0.0) {
        DateParser::oleDateToSysTime(m_fileTimeOle, out);
        return;
    }
    FileTime64 ft;
    entryFileTime(ft);
    frame.log().LogHex("dwHighDateTime", ft.m_high);
    frame.log().LogHex("dwLowDateTime", ft.m_low);
    if (!out.fromFileTime(ft)) out.clear();
    // Whatever a calendar cannot hold comes from the current UTC time.
    SysTimeRec now;
    FileTime64 n;
    n.set64(nowUtc());
    (void)now.fromFileTime(n); // the current time is always within the calendar
    if (out.m_year < 1960 || out.m_year > 2100) out.m_year = now.m_year;
    if (out.m_month < 1 || out.m_month > 12) out.m_month = now.m_month;
    if (out.m_dayOfWeek > 6) out.m_dayOfWeek = now.m_dayOfWeek;
    if (out.m_hour > 23) out.m_hour = now.m_hour;
    if (out.m_minute > 59) out.m_minute = now.m_minute;
    if (out.m_second > 59) out.m_second = now.m_second;
    if (out.m_milliseconds > 9999) out.m_milliseconds = now.m_milliseconds;
    if (out.m_day == 0 || out.m_day > DateParser::daysInMonth(out.m_year, out.m_month))
        out.m_day = 1;
}

void ClsZipEntry2::setFileDateTime(const SysTimeRec& t) {
    if (!isValid()) return;
    SysTimeRec rec = t;
    rec.m_flag = 0;
    FileTime64 ft;
    if (!rec.toFileTime(ft)) return;
    uint16_t date = 0, time = 0;
    switch (m_type) {
    case kMapped:
        if (!m_walk || !ft.toDosDateTime(&date, &time)) return;
        m_dataDosDate = date;
        m_dataDosTime = time;
        m_dataTimeSet = true;
        break;
    case kFile:
        m_fileTimeOle = DateParser::sysTimeToOleDate(rec);
        break;
    case kData:
        if (!m_data || !ft.toDosDateTime(&date, &time)) return;
        m_dataDosDate = date;
        m_dataDosTime = time;
        m_dataTimeSet = true;
        break;
    default:
        break;
    }
}

bool ClsZipEntry2::extractOne(const XString& dirIn, ProgressEvent* progress, bool discardPath) {
    if (!isValid()) return false;
    EntryLog frame(m_zip, discardPath ? "ExtractInto" : "Extract");
    LogBase& log = frame.log();
    ProgressMonitor monitor(progress, 0);
    monitor.reset(static_cast<int64_t>(getUncompressedSize()));
    log.LogData(discardPath ? "extractIntoDirPath" : "UnzipDir", dirIn.getUtf8());
    if (m_type == kSkipped || m_type == kNewDir) return frame.finish(true);
    StringBuffer name;
    getFileName(name);
    if (m_type == kFile && name.getSize() == 0) {
        log.LogError("File entry is missing filename for inflate.");
        return frame.finish(false);
    }
    if (m_type == kFile && sourcePath()[0] == '\0') {
        log.LogError("Filename is missing");
        return frame.finish(false);
    }
    if (m_type == kData && !m_data) {
        log.LogError("Data object missing for inflate");
        return frame.finish(false);
    }
    // Every kind goes through the same name rules and the same held-open
    // target directory as the archive's own extraction.
    XString dirPath;
    dirPath.copyFromX(dirIn);
    if (dirPath.getSizeUtf8() == 0) dirPath.setFromUtf8(".");
    ExtractDir dir;
    if (!dir.open(dirPath, true, &log)) {
        log.LogError("Failed to open or create the extraction directory.");
        return frame.finish(false);
    }
    dir.setBackslashSeparates(false); // extractPath cleans the name
    int32_t count = 0;
    bool ok = inflateEntry(dir, discardPath, false, true, log, &monitor, nullptr, count);
    if (!dir.applyDirectoryModes(&log)) ok = false;
    return frame.finish(ok);
}

} // namespace tessaro
