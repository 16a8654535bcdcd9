/*
 * Sorts the UTF-16 units of a text into per-script counters and derives a code page from them.
 * countUtf8 converts its text and hands the units to countScripts, which resets the object before
 * it counts. suggestCodePage only reads the counters, and SuggestCharset passes its answer on to a
 * charset object, so counting has to come first.
 */
#include "charset/UnicodeInfo.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/text/DataBuffer.h"

#include <cstring>
#include <memory>

namespace tessaro {

namespace {

bool in(char16_t c, char16_t lo, char16_t hi) {
    return c >= lo && c <= hi;
}

// Symbols, punctuation and full-width forms shared by the East Asian scripts
// say nothing about which script a text is in.
bool ignored(char16_t c) {
    return in(c, 0x3200, 0x32FF) || in(c, 0x25A0, 0x26FF) || in(c, 0xFE20, 0xFE6F) ||
           in(c, 0xFF00, 0xFFEF) || in(c, 0x3000, 0x303F);
}

} // namespace

// Units that ignored() accepts raise total but no counter: "A" with U+3000 gives total 2 and ascii
// 1, fits no Latin page and ends as 65001. Each half of a surrogate pair counts as unknown.
void UnicodeInfo::countScripts(const char16_t* units, int32_t count) {
    *this = UnicodeInfo();
    total = count;
    if (units == nullptr || count <= 0) return;
    for (int32_t i = 0; i < count; ++i) {
        const char16_t c = units[i];
        if (c <= 0x7F)
            ++ascii;
        else if (c <= 0xFF)
            ++latin1;
        else if (in(c, 0x100, 0x2FF))
            ++centralEuropean;
        else if (in(c, 0x370, 0x3FF))
            ++greek;
        else if (in(c, 0x400, 0x4FF))
            ++cyrillic;
        else if (in(c, 0x590, 0x5FF))
            ++hebrew;
        else if (in(c, 0x600, 0x6FF))
            ++arabic;
        else if (in(c, 0xE00, 0xE7F))
            ++thai;
        else if (in(c, 0xAC00, 0xD7AF))
            ++korean;
        else if (in(c, 0x4E00, 0x9FAF))
            ++chinese;
        else if (in(c, 0x3040, 0x30FF) || in(c, 0x2F00, 0x2FDF))
            ++japanese;
        else if (ignored(c))
            continue;
        else if (in(c, 0x3400, 0x4DBF))
            ++chinese;
        else if (in(c, 0x1100, 0x11FF))
            ++korean;
        else
            ++unknown;
    }
}

void UnicodeInfo::countUtf8(const char* text) {
    DataBuffer u16;
    const uint32_t n = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    // Counts the characters that decode.
    if (n)
        (void)EncodingConvert().convert(65001, 1200, reinterpret_cast<const uint8_t*>(text), n,
                                        u16);
    // Little-endian units, assembled byte by byte.
    const int32_t count = static_cast<int32_t>(u16.getSize() / 2);
    // Holds at least one element, so an empty text still passes a non-null pointer, with count 0.
    std::unique_ptr<char16_t[]> units(new char16_t[count > 0 ? count : 1]);
    const uint8_t* p = u16.getData();
    for (int32_t i = 0; i < count; ++i)
        units[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    countScripts(units.get(), count);
}

int32_t UnicodeInfo::suggestCodePage() const {
    if (total == 0 || ascii == total) return 0;
    if (ascii + latin1 == total) return 28591;
    if (ascii + latin1 + centralEuropean == total) return 28592;
    int32_t scripts = 0;
    // Chinese is left out because Han characters also occur in Japanese and Korean text: 3 kana
    // and 5 Han units make one script, not a mix.
    for (int32_t n : {korean, cyrillic, thai, arabic, hebrew, greek, japanese})
        if (n) ++scripts;
    if (scripts > 1) return 65001;
    const struct {
        int32_t count;
        int32_t codePage;
    } order[] = {{japanese, 932}, {korean, 949},     {chinese, 936}, {hebrew, 28598},
                 {arabic, 28596}, {cyrillic, 28595}, {greek, 28597}, {thai, 874}};
    // The first script present decides, so kana win over Han and give 932. Accented Latin letters
    // beside it lead to utf-8: 10 Cyrillic units and one of latin1 give 65001.
    for (const auto& o : order)
        if (o.count) return (latin1 || centralEuropean) ? 65001 : o.codePage;
    return 65001;
}

void UnicodeInfo::SuggestCharset(_tsCharset& out) const {
    const int32_t cp = suggestCodePage();
    if (cp == 0)
        out.clear();
    else
        out.setByCodePage(cp);
}

} // namespace tessaro
