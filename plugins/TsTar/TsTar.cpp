/*
 * Turns C strings into calls on the owned ClsTar and library texts back into C strings. Paths pass
 * through input, which follows the Utf8 flag, and archive operations also get a stack event built
 * on m_callback. Texts go out through result, whose ring slot keeps each one alive after the
 * call's own strings are gone.
 */
#include "plugins/TsTar/TsTar.h"

#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"

#include <cstring>

namespace tessaro {

TsTar::TsTar() : m_impl(std::make_unique<ClsTar>()) {}
// Defaulted here, where ClsTar is complete: the header only declares it, and unique_ptr needs the
// full type to delete it.
TsTar::~TsTar() = default;

void TsTar::input(const char* s, XString& out) const {
    out.setFromUtf8OrAnsi(s, m_utf8);
}

const char* TsTar::result(const XString& text) {
    // The index starts at -1, so the first text takes slot 0 and the eleventh takes slot 0 again.
    m_ringIndex = (m_ringIndex + 1) % kRingSize;
    TsString& s = m_ring[m_ringIndex];
    s.m_utf8 = m_utf8;
    s.xstr().copyFromX(text);
    return s.text();
}

// Name is both the wrapper's method and the ClsTar method it calls, so the two must match.
#define TS_TAR_OP(Name, Result)                                                                    \
    Result TsTar::Name(const char* path) {                                                         \
        XString x;                                                                                 \
        input(path, x);                                                                            \
        TsTarCb cb(m_callback);                                                                    \
        return m_impl->Name(x, &cb);                                                               \
    }
TS_TAR_OP(Untar, int32_t)
TS_TAR_OP(UntarGz, bool)
TS_TAR_OP(UntarBz2, bool)
TS_TAR_OP(UntarZ, bool)
TS_TAR_OP(WriteTar, bool)
TS_TAR_OP(WriteTarGz, bool)
TS_TAR_OP(WriteTarBz2, bool)
TS_TAR_OP(WriteTarZ, bool)
#undef TS_TAR_OP

bool TsTar::AddDirRoot(const char* dirPath) {
    XString x;
    input(dirPath, x);
    return m_impl->AddDirRoot(x);
}

const char* TsTar::GetDirRoot(int32_t index) {
    XString out;
    m_impl->GetDirRoot(index, out);
    return result(out);
}

const char* TsTar::ListXml(const char* path) {
    XString x, out;
    input(path, x);
    TsTarCb cb(m_callback);
    // Emptied on failure, so a partly written listing doesn't reach the script.
    if (!m_impl->ListXml(x, out, &cb)) out.clear();
    return result(out);
}

namespace {

void logAs(ClsTar& t, int kind, XString& out) {
    StringBuffer sb;
    if (kind == 0)
        t.log().getText(sb);
    else if (kind == 1)
        t.log().getXml(sb);
    else
        t.log().getHtml(sb);
    out.setFromUtf8(sb.getString());
}

} // namespace

const char* TsTar::LastErrorText() {
    XString x;
    logAs(*m_impl, 0, x);
    return result(x);
}
const char* TsTar::LastErrorXml() {
    XString x;
    logAs(*m_impl, 1, x);
    return result(x);
}
const char* TsTar::LastErrorHtml() {
    XString x;
    logAs(*m_impl, 2, x);
    return result(x);
}

ClsBase* TsTar::logOwner() {
    return m_impl.get();
}

} // namespace tessaro
