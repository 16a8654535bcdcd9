/*
 * Translates charset names to code page numbers and back, and keeps such a pair in a charset
 * object. Incoming names are normalised, then searched in a sorted alias table; the way back uses
 * a second table with one preferred name per page. setByName chains the two lookups, so an alias
 * ends up stored as its page and preferred name. Page 0 stands for no charset throughout. Both
 * searches are binary and rest on the order of their tables, which is checked while compiling.
 */
#include "charset/_tsCharset.h"

#include "platform/codepage.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tessaro {
namespace {

// One accepted spelling. Several entries may share a page: "latin1", "cp819" and "iso-ir-100" all
// give 28591.
struct NameEntry {
    // Has to be stored in the form normalise() produces; an entry with an upper-case letter or '_'
    // could never equal a key. The view carries its length, so it compares directly with a key
    // that has no terminator.
    std::string_view name;
    // Must not be 0, which charsetNameToCodePage returns for an unknown name. It need not occur in
    // kCanonical: "asmo-449" maps to 709, which has no preferred name.
    int32_t codePage;
};

// The opposite direction, but not an exact inverse: 50222 gives "iso-2022-jp", and that name leads
// back to 50220. Code that needs the exact page has to keep the number, not just the name.
struct CanonicalEntry {
    // Search key, so it should occur once; of two equal pages the binary search would reach only
    // the first.
    int32_t codePage;
    // Handed out unchanged, so it is not in normalised form: "shift_jis" keeps its underscore. It
    // still reads back, because normalise() turns '_' into '-' before the search finds
    // "shift-jis".
    const char* name;
};

// Every accepted charset name (already normalised: lower case, '-' for '_',
// trimmed), sorted bytewise for binary search, with its code page.
constexpr NameEntry kNames[] = {
    {"ansi-x3.4-1968", 20127},
    {"ansi-x3.4-1986", 20127},
    {"arabic", 28596},
    {"ascii", 20127},
    {"asmo-449", 709},
    {"asmo-449+", 709},
    {"asmo-708", 708},
    {"big5", 950},
    {"big5-hkscs", 950},
    {"big5-tw", 950},
    {"ccsid00858", 858},
    {"ccsid00924", 20924},
    {"ccsid01140", 1140},
    {"ccsid01141", 1141},
    {"ccsid01142", 1142},
    {"ccsid01143", 1143},
    {"ccsid01144", 1144},
    {"ccsid01145", 1145},
    {"ccsid01146", 1146},
    {"ccsid01147", 1147},
    {"ccsid01148", 1148},
    {"ccsid01149", 1149},
    {"chinese", 936},
    {"cn-big5", 950},
    {"cn-gb", 936},
    {"cp00858", 858},
    {"cp00924", 20924},
    {"cp01140", 1140},
    {"cp01141", 1141},
    {"cp01142", 1142},
    {"cp01143", 1143},
    {"cp01144", 1144},
    {"cp01145", 1145},
    {"cp01146", 1146},
    {"cp01147", 1147},
    {"cp01148", 1148},
    {"cp01149", 1149},
    {"cp037", 37},
    {"cp1025", 21025},
    {"cp1026", 1026},
    {"cp1256", 1256},
    {"cp273", 20273},
    {"cp278", 20278},
    {"cp280", 20280},
    {"cp284", 20284},
    {"cp285", 20285},
    {"cp290", 20290},
    {"cp297", 20297},
    {"cp367", 20127},
    {"cp420", 20420},
    {"cp423", 20423},
    {"cp424", 20424},
    {"cp437", 437},
    {"cp500", 500},
    {"cp50227", 50227},
    {"cp819", 28591},
    {"cp850", 850},
    {"cp852", 852},
    {"cp855", 855},
    {"cp857", 857},
    {"cp858", 858},
    {"cp860", 860},
    {"cp861", 861},
    {"cp862", 862},
    {"cp863", 863},
    {"cp864", 864},
    {"cp865", 865},
    {"cp866", 866},
    {"cp869", 869},
    {"cp870", 870},
    {"cp871", 20871},
    {"cp875", 875},
    {"cp880", 20880},
    {"cp905", 20905},
    {"cp930", 50930},
    {"cp933", 50933},
    {"cp935", 50935},
    {"cp937", 50937},
    {"cp939", 50939},
    {"csascii", 20127},
    {"csbig5", 950},
    {"cseuckr", 51949},
    {"cseucpkdfmtjapanese", 51932},
    {"csgb2312", 936},
    {"csgb231280", 936},
    {"csibm037", 37},
    {"csibm1026", 1026},
    {"csibm273", 20273},
    {"csibm277", 20277},
    {"csibm278", 20278},
    {"csibm280", 20280},
    {"csibm284", 20284},
    {"csibm285", 20285},
    {"csibm290", 20290},
    {"csibm297", 20297},
    {"csibm420", 20420},
    {"csibm423", 20423},
    {"csibm424", 20424},
    {"csibm500", 500},
    {"csibm870", 870},
    {"csibm871", 20871},
    {"csibm880", 20880},
    {"csibm905", 20905},
    {"csibmthai", 20838},
    {"csiso2022jp", 50220},
    {"csiso2022kr", 50225},
    {"csiso58gb231280", 936},
    {"csisolatin1", 28591},
    {"csisolatin2", 28592},
    {"csisolatin3", 28593},
    {"csisolatin4", 28594},
    {"csisolatin5", 28599},
    {"csisolatin9", 28605},
    {"csisolatinarabic", 28596},
    {"csisolatincyrillic", 28595},
    {"csisolatingreek", 28597},
    {"csisolatinhebrew", 28598},
    {"cskoi8r", 20866},
    {"csksc56011987", 949},
    {"cspc8codepage437", 437},
    {"csshiftjis", 932},
    {"csucs4", 65006},
    {"csunicode11utf7", 65000},
    {"cswindows31j", 932},
    {"cyrillic", 28595},
    {"din-66003", 20106},
    {"dos-720", 720},
    {"dos-862", 862},
    {"dos-874", 874},
    {"ebcdic", 37},
    {"ebcdic-cp-ar1", 20420},
    {"ebcdic-cp-be", 500},
    {"ebcdic-cp-ca", 37},
    {"ebcdic-cp-ch", 500},
    {"ebcdic-cp-dk", 20277},
    {"ebcdic-cp-es", 20284},
    {"ebcdic-cp-fi", 20278},
    {"ebcdic-cp-fr", 20297},
    {"ebcdic-cp-gb", 20285},
    {"ebcdic-cp-gr", 20423},
    {"ebcdic-cp-he", 20424},
    {"ebcdic-cp-is", 20871},
    {"ebcdic-cp-it", 20280},
    {"ebcdic-cp-nl", 37},
    {"ebcdic-cp-no", 20277},
    {"ebcdic-cp-roece", 870},
    {"ebcdic-cp-se", 20278},
    {"ebcdic-cp-tr", 20905},
    {"ebcdic-cp-us", 37},
    {"ebcdic-cp-wt", 37},
    {"ebcdic-cp-yu", 870},
    {"ebcdic-cyrillic", 20880},
    {"ebcdic-de-273+euro", 1141},
    {"ebcdic-dk-277+euro", 1142},
    {"ebcdic-es-284+euro", 1145},
    {"ebcdic-fi-278+euro", 1143},
    {"ebcdic-fr-297+euro", 1147},
    {"ebcdic-gb-285+euro", 1146},
    {"ebcdic-is-871+euro", 1149},
    {"ebcdic-it-280+euro", 1144},
    {"ebcdic-jp-kana", 20290},
    {"ebcdic-latin9--euro", 20924},
    {"ebcdic-no-277+euro", 1142},
    {"ebcdic-se-278+euro", 1143},
    {"ebcdic-us-37+euro", 1140},
    {"ecma-114", 28596},
    {"ecma-118", 28597},
    {"elot-928", 28597},
    {"euc-cn", 51936},
    {"euc-jp", 51932},
    {"euc-kr", 51949},
    {"euc-tw", 51950},
    {"gb-2312-80", 936},
    {"gb18030", 936},
    {"gb18030-2000", 936},
    {"gb2312", 936},
    {"gb2312-80", 936},
    {"gbk", 936},
    {"german", 20106},
    {"greek", 28597},
    {"greek8", 28597},
    {"hebrew", 28598},
    {"hz-gb-2312", 52936},
    {"ibm-thai", 20838},
    {"ibm00858", 858},
    {"ibm00924", 20924},
    {"ibm01047", 1047},
    {"ibm01140", 1140},
    {"ibm01141", 1141},
    {"ibm01142", 1142},
    {"ibm01143", 1143},
    {"ibm01144", 1144},
    {"ibm01145", 1145},
    {"ibm01146", 1146},
    {"ibm01147", 1147},
    {"ibm01148", 1148},
    {"ibm01149", 1149},
    {"ibm037", 37},
    {"ibm1026", 1026},
    {"ibm273", 20273},
    {"ibm277", 20277},
    {"ibm278", 20278},
    {"ibm280", 20280},
    {"ibm284", 20284},
    {"ibm285", 20285},
    {"ibm290", 20290},
    {"ibm297", 20297},
    {"ibm367", 20127},
    {"ibm420", 20420},
    {"ibm423", 20423},
    {"ibm424", 20424},
    {"ibm437", 437},
    {"ibm500", 500},
    {"ibm737", 737},
    {"ibm775", 775},
    {"ibm819", 28591},
    {"ibm850", 850},
    {"ibm852", 852},
    {"ibm855", 855},
    {"ibm857", 857},
    {"ibm860", 860},
    {"ibm861", 861},
    {"ibm862", 862},
    {"ibm863", 863},
    {"ibm864", 864},
    {"ibm865", 865},
    {"ibm866", 866},
    {"ibm869", 869},
    {"ibm870", 870},
    {"ibm871", 20871},
    {"ibm880", 20880},
    {"ibm905", 20905},
    {"irv", 20105},
    {"iso-10646-ucs-2", 1200},
    {"iso-10646-ucs-4", 65006},
    {"iso-2022-jp", 50220},
    {"iso-2022-jp-1", 50221},
    {"iso-2022-jp-2", 50222},
    {"iso-2022-jpeuc", 51932},
    {"iso-2022-kr", 50225},
    {"iso-2022-kr-7", 50225},
    {"iso-2022-kr-7bit", 50225},
    {"iso-2022-kr-8", 51949},
    {"iso-2022-kr-8bit", 51949},
    {"iso-646.irv:1991", 20127},
    {"iso-8859-1", 28591},
    {"iso-8859-11", 874},
    {"iso-8859-13", 28603},
    {"iso-8859-15", 28605},
    {"iso-8859-1:1987", 28591},
    {"iso-8859-2", 28592},
    {"iso-8859-2:1987", 28592},
    {"iso-8859-3", 28593},
    {"iso-8859-3:1988", 28593},
    {"iso-8859-4", 28594},
    {"iso-8859-4:1988", 28594},
    {"iso-8859-5", 28595},
    {"iso-8859-5:1988", 28595},
    {"iso-8859-6", 28596},
    {"iso-8859-6:1987", 28596},
    {"iso-8859-7", 28597},
    {"iso-8859-7:1987", 28597},
    {"iso-8859-8", 28598},
    {"iso-8859-8 visual", 28598},
    {"iso-8859-8-i", 38598},
    {"iso-8859-8:1988", 28598},
    {"iso-8859-9", 28599},
    {"iso-8859-9:1989", 28599},
    {"iso-ir-100", 28591},
    {"iso-ir-101", 28592},
    {"iso-ir-109", 28593},
    {"iso-ir-110", 28594},
    {"iso-ir-126", 28597},
    {"iso-ir-127", 28596},
    {"iso-ir-138", 28598},
    {"iso-ir-144", 28595},
    {"iso-ir-148", 28599},
    {"iso-ir-149", 949},
    {"iso-ir-58", 936},
    {"iso-ir-6", 20127},
    {"iso646-us", 20127},
    {"johab", 1361},
    {"koi", 20866},
    {"koi8", 20866},
    {"koi8-r", 20866},
    {"koi8-ru", 21866},
    {"koi8-u", 21866},
    {"koi8r", 20866},
    {"korean", 949},
    {"ks-c-5601", 949},
    {"ks-c-5601-1987", 949},
    {"ks-c-5601-1989", 949},
    {"ks-c5601", 949},
    {"ksc-5601", 949},
    {"ksc5601", 949},
    {"latin-1", 28591},
    {"latin-2", 28592},
    {"latin-3", 28593},
    {"latin-4", 28594},
    {"latin-5", 28599},
    {"latin-9", 28605},
    {"latin1", 28591},
    {"latin2", 28592},
    {"latin3", 28593},
    {"latin4", 28594},
    {"latin5", 28599},
    {"latin9", 28605},
    {"logical", 28598},
    {"macarabic", 10004},
    {"maccentraleurope", 10029},
    {"macchinesesimp", 10008},
    {"macchinesetrad", 10002},
    {"maccyrillic", 10007},
    {"macgreek", 10006},
    {"machebrew", 10005},
    {"macicelandic", 10079},
    {"macintosh", 10000},
    {"macjapanese", 10001},
    {"mackorean", 10003},
    {"macroman", 10000},
    {"macturkish", 10081},
    {"ms-kanji", 932},
    {"norwegian", 20108},
    {"ns-4551-1", 20108},
    {"sen-850200-b", 20107},
    {"shift-jis", 932},
    {"sjis", 932},
    {"swedish", 20107},
    {"tis-620", 874},
    {"u16", 1200},
    {"u32", 65005},
    {"ucs-2", 1200},
    {"ucs-2be", 1201},
    {"ucs-2le", 1200},
    {"ucs-4", 65006},
    {"ucs-4be", 65006},
    {"ucs-4le", 65005},
    {"ucs2", 1200},
    {"ucs4", 65006},
    {"unicode", 1200},
    {"unicode-1-1-utf-7", 65000},
    {"unicode-1-1-utf-8", 65001},
    {"unicode-2-0-utf-7", 65000},
    {"unicode-2-0-utf-8", 65001},
    {"unicodebig", 1201},
    {"unicodefffe", 1201},
    {"unicodelittle", 1200},
    {"us-ascii", 20127},
    {"utf-16", 1200},
    {"utf-16-be", 1201},
    {"utf-16-le", 1200},
    {"utf-16be", 1201},
    {"utf-16le", 1200},
    {"utf-32", 65005},
    {"utf-32-be", 65006},
    {"utf-32-le", 65005},
    {"utf-32be", 65006},
    {"utf-32le", 65005},
    {"utf-7", 65000},
    {"utf-8", 65001},
    {"utf16", 1200},
    {"utf16be", 1201},
    {"utf16le", 1200},
    {"utf32", 65005},
    {"utf32be", 65006},
    {"utf32le", 65005},
    {"utf8", 65001},
    {"visual", 28598},
    {"windows-1250", 1250},
    {"windows-1251", 1251},
    {"windows-1252", 1252},
    {"windows-1253", 1253},
    {"windows-1254", 1254},
    {"windows-1255", 1255},
    {"windows-1256", 1256},
    {"windows-1257", 1257},
    {"windows-1258", 1258},
    {"windows-874", 874},
    {"x-ansi", 1252},
    {"x-chinese-cns", 20000},
    {"x-chinese-eten", 20002},
    {"x-cp1250", 1250},
    {"x-cp1251", 1251},
    {"x-cp20001", 20001},
    {"x-cp20003", 20003},
    {"x-cp20004", 20004},
    {"x-cp20005", 20005},
    {"x-cp20261", 20261},
    {"x-cp20269", 20269},
    {"x-cp20936", 20936},
    {"x-cp20949", 20949},
    {"x-cp21027", 21027},
    {"x-cp50227", 50227},
    {"x-ebcdic-japaneseanduscanada", 50931},
    {"x-ebcdic-koreanextended", 20833},
    {"x-euc", 51932},
    {"x-euc-cn", 51936},
    {"x-euc-jp", 51932},
    {"x-europa", 29001},
    {"x-ia5", 20105},
    {"x-ia5-german", 20106},
    {"x-ia5-norwegian", 20108},
    {"x-ia5-swedish", 20107},
    {"x-iscii-as", 57006},
    {"x-iscii-be", 57003},
    {"x-iscii-de", 57002},
    {"x-iscii-gu", 57010},
    {"x-iscii-ka", 57008},
    {"x-iscii-ma", 57009},
    {"x-iscii-or", 57007},
    {"x-iscii-pa", 57011},
    {"x-iscii-ta", 57004},
    {"x-iscii-te", 57005},
    {"x-mac-arabic", 10004},
    {"x-mac-ce", 10029},
    {"x-mac-chinesesimp", 10008},
    {"x-mac-chinesetrad", 10002},
    {"x-mac-croatian", 10082},
    {"x-mac-cyrillic", 10007},
    {"x-mac-greek", 10006},
    {"x-mac-hebrew", 10005},
    {"x-mac-icelandic", 10079},
    {"x-mac-japanese", 10001},
    {"x-mac-korean", 10003},
    {"x-mac-romanian", 10010},
    {"x-mac-thai", 10021},
    {"x-mac-turkish", 10081},
    {"x-mac-ukrainian", 10017},
    {"x-ms-cp932", 932},
    {"x-sjis", 932},
    {"x-unicode-1-1-utf-7", 65000},
    {"x-unicode-1-1-utf-8", 65001},
    {"x-unicode-2-0-utf-7", 65000},
    {"x-unicode-2-0-utf-8", 65001},
    {"x-user-defined", 50000},
    {"x-x-big5", 950},
};

// The one canonical name of each code page that has one, by code page.
constexpr CanonicalEntry kCanonical[] = {
    {37, "ibm037"},
    {437, "ibm437"},
    {500, "ibm500"},
    {708, "asmo-708"},
    {720, "dos-720"},
    {737, "ibm737"},
    {775, "ibm775"},
    {850, "ibm850"},
    {852, "ibm852"},
    {855, "ibm855"},
    {857, "ibm857"},
    {858, "ibm00858"},
    {860, "ibm860"},
    {861, "ibm861"},
    {862, "dos-862"},
    {863, "ibm863"},
    {864, "ibm864"},
    {865, "ibm865"},
    {866, "cp866"},
    {869, "ibm869"},
    {870, "ibm870"},
    {874, "windows-874"},
    {875, "cp875"},
    {932, "shift_jis"},
    {936, "gb2312"},
    {949, "ks_c_5601-1987"},
    {950, "big5"},
    {1026, "ibm1026"},
    {1047, "ibm01047"},
    {1140, "ibm01140"},
    {1141, "ibm01141"},
    {1142, "ibm01142"},
    {1143, "ibm01143"},
    {1144, "ibm01144"},
    {1145, "ibm01145"},
    {1146, "ibm01146"},
    {1147, "ibm01147"},
    {1148, "ibm01148"},
    {1149, "ibm01149"},
    {1200, "unicode"},
    {1201, "unicodefffe"},
    {1250, "windows-1250"},
    {1251, "windows-1251"},
    {1252, "windows-1252"},
    {1253, "windows-1253"},
    {1254, "windows-1254"},
    {1255, "windows-1255"},
    {1256, "windows-1256"},
    {1257, "windows-1257"},
    {1258, "windows-1258"},
    {1361, "johab"},
    {10000, "macintosh"},
    {10001, "x-mac-japanese"},
    {10002, "x-mac-chinesetrad"},
    {10003, "x-mac-korean"},
    {10004, "x-mac-arabic"},
    {10005, "x-mac-hebrew"},
    {10006, "x-mac-greek"},
    {10007, "x-mac-cyrillic"},
    {10008, "x-mac-chinesesimp"},
    {10010, "x-mac-romanian"},
    {10017, "x-mac-ukrainian"},
    {10021, "x-mac-thai"},
    {10029, "x-mac-ce"},
    {10079, "x-mac-icelandic"},
    {10081, "x-mac-turkish"},
    {10082, "x-mac-croatian"},
    {20000, "x-chinese-cns"},
    {20001, "x-cp20001"},
    {20002, "x-chinese-eten"},
    {20003, "x-cp20003"},
    {20004, "x-cp20004"},
    {20005, "x-cp20005"},
    {20105, "x-ia5"},
    {20106, "x-ia5-german"},
    {20107, "x-ia5-swedish"},
    {20108, "x-ia5-norwegian"},
    {20127, "us-ascii"},
    {20261, "x-cp20261"},
    {20269, "x-cp20269"},
    {20273, "ibm273"},
    {20277, "ibm277"},
    {20278, "ibm278"},
    {20280, "ibm280"},
    {20284, "ibm284"},
    {20285, "ibm285"},
    {20290, "ibm290"},
    {20297, "ibm297"},
    {20420, "ibm420"},
    {20423, "ibm423"},
    {20424, "ibm424"},
    {20833, "x-ebcdic-koreanextended"},
    {20838, "ibm-thai"},
    {20866, "koi8-r"},
    {20871, "ibm871"},
    {20880, "ibm880"},
    {20905, "ibm905"},
    {20924, "ibm00924"},
    {20932, "euc-jp"},
    {20936, "x-cp20936"},
    {20949, "x-cp20949"},
    {21025, "cp1025"},
    {21866, "koi8-u"},
    {28591, "iso-8859-1"},
    {28592, "iso-8859-2"},
    {28593, "iso-8859-3"},
    {28594, "iso-8859-4"},
    {28595, "iso-8859-5"},
    {28596, "iso-8859-6"},
    {28597, "iso-8859-7"},
    {28598, "iso-8859-8"},
    {28599, "iso-8859-9"},
    {28603, "iso-8859-13"},
    {28605, "iso-8859-15"},
    {29001, "x-europa"},
    {38598, "iso-8859-8-i"},
    {50220, "iso-2022-jp"},
    {50221, "csiso2022jp"},
    {50222, "iso-2022-jp"},
    {50225, "iso-2022-kr"},
    {50227, "x-cp50227"},
    {51932, "euc-jp"},
    {51936, "euc-cn"},
    {51949, "euc-kr"},
    {52936, "hz-gb-2312"},
    {54936, "gb18030"},
    {57002, "x-iscii-de"},
    {57003, "x-iscii-be"},
    {57004, "x-iscii-ta"},
    {57005, "x-iscii-te"},
    {57006, "x-iscii-as"},
    {57007, "x-iscii-or"},
    {57008, "x-iscii-ka"},
    {57009, "x-iscii-ma"},
    {57010, "x-iscii-gu"},
    {57011, "x-iscii-pa"},
    {65000, "utf-7"},
    {65001, "utf-8"},
    {65005, "utf-32"},
    {65006, "utf-32be"},
};

// A new name must go in by byte order, which can surprise: "iso-8859-15" precedes
// "iso-8859-1:1987" because '5' is 0x35 and ':' is 0x3A. A misplaced entry stops the build here
// instead of making some lookups miss at run time.
static_assert(std::is_sorted(std::begin(kNames), std::end(kNames),
                             [](const NameEntry& a, const NameEntry& b) {
                                 // A strict comparison lets equal neighbours pass, so a name
                                 // entered twice still compiles, and lookups then use the first
                                 // entry's page.
                                 return a.name < b.name;
                             }),
              "the name table must stay sorted for the binary search");
// This table is ordered by number, the other by name, so a new charset goes in at unrelated
// places. A page added to the name table alone still resolves, but has no preferred name.
static_assert(std::is_sorted(std::begin(kCanonical), std::end(kCanonical),
                             [](const CanonicalEntry& a, const CanonicalEntry& b) {
                                 return a.codePage < b.codePage;
                             }),
              "the canonical table must stay sorted by code page");

// The longest accepted name has well under this many bytes; anything longer
// cannot match and is not copied.
constexpr size_t kMaxNameLength = 64;

// A fixed set instead of std::isspace keeps the result independent of the locale, and a negative
// char needs no cast. Vertical tab and form feed are not removed and leave the name unmatched.
inline bool isTrimmed(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Trims space, tab, CR and LF, lower-cases ASCII letters and reads '_' as '-'.
// Bytes of 0x80 and above never occur in the table, so folding them is moot.
// False when the result would not fit (and so cannot be a charset name).
bool normalise(const char* name, char* buf, size_t& len) {
    // Needs a non-null, terminated name; charsetNameToCodePage tests for null before it calls.
    size_t n = std::strlen(name);
    size_t b = 0;
    while (b < n && isTrimmed(name[b]))
        ++b;
    // Bounded by b, so a text of blanks alone stops at n == b and yields an empty key instead of
    // running below the start.
    while (n > b && isTrimmed(name[n - 1]))
        --n;
    // Measured after trimming, so padding does not count against the limit. A key of exactly
    // kMaxNameLength bytes still fits, since buf gets no terminator. The loop below tests no bound
    // itself and relies on this check.
    if (n - b > kMaxNameLength) return false;
    // Written only on success; after a false return len and buf are as the caller left them.
    len = 0;
    // For " Shift_JIS\r\n" the trimming leaves b = 1 and n = 10, and the nine bytes between become
    // "shift-jis", as spelled in the name table.
    for (size_t i = b; i < n; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c == '_') c = '-';
        // Inner spaces are kept, since the one in "iso-8859-8 visual" is part of that name.
        buf[len++] = c;
    }
    return true;
}

// Neither string may be null. Nothing is trimmed, so " ansi" does not equal "ansi".
bool equalsIgnoreAsciiCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        // Also ends the walk when one string is shorter: "oem" against "oem1" compares the
        // terminator with '1' and returns before either pointer passes its end.
        if (x != y) return false;
        // x equals y here, so one test covers the end of both strings.
        if (x == '\0') return true;
    }
}

} // namespace

// Null, blank, overlong and unknown names all give 0, so a caller cannot tell them apart. " Latin1
// " becomes "latin1" and gives 28591.
int32_t charsetNameToCodePage(const char* name) {
    if (name == nullptr) return 0;
    char buf[kMaxNameLength];
    size_t len = 0;
    if (!normalise(name, buf, len)) return 0;
    // Only views buf, which has no terminator and ends with this call; the length has to come from
    // len, and the key must not be kept.
    std::string_view key(buf, len);
    // Two-letter aliases such as "l1" are deliberately not charset names here.
    if (key.size() < 3) return 0;
    // The answer depends on the system, so it cannot be a constant in the table. The test has to
    // precede the search, which has no "ansi" entry and would end in 0.
    if (key == "ansi") return platform::ansiCodePage();
    auto it = std::lower_bound(std::begin(kNames), std::end(kNames), key,
                               [](const NameEntry& e, std::string_view k) { return e.name < k; });
    // lower_bound gives the first entry not below the key, which may be a larger neighbour or the
    // end, hence both tests, the end first. "utf-9" lands on "utf16" and is turned down; a key
    // sorting after "x-x-big5" lands on the end.
    if (it != std::end(kNames) && it->name == key) return it->codePage;
    return 0;
}

// The result points to a string literal, so it stays valid and is not to be freed. Callers must
// expect null, which is also the answer for page 0.
const char* canonicalCharsetName(int32_t codePage) {
    auto it = std::lower_bound(std::begin(kCanonical), std::end(kCanonical), codePage,
                               [](const CanonicalEntry& e, int32_t cp) { return e.codePage < cp; });
    // 709 lands on the entry for 720, the first page not below it, and fails the comparison.
    if (it != std::end(kCanonical) && it->codePage == codePage) return it->name;
    return nullptr;
}

bool codePageToCharsetName(int32_t codePage, StringBuffer& out) {
    // Emptied before the lookup, so an earlier name does not survive a false return, and the
    // append below acts as a replacement.
    out.clear();
    const char* name = canonicalCharsetName(codePage);
    if (name == nullptr) return false;
    out.append(name);
    return true;
}

// Follows charsetNameToCodePage, so aliases and padded or mixed-case spellings count as known. So
// does "cp930", though its page 50930 has no preferred name. "oem" and "default", which setByName
// handles itself, do not.
bool isKnownCharsetName(const char* name) {
    return charsetNameToCodePage(name) != 0;
}

// Copies page and name as they stand instead of looking one up from the other, which preserves a
// state such as page 709 with an empty name.
void _tsCharset::copyFrom(const _tsCharset& other) {
    // Without this, setString would be given text obtained from the very buffer it is to
    // overwrite.
    if (&other == this) return;
    m_codePage = other.m_codePage;
    m_name.setString(other.m_name.getString());
}

// Both fields are reset together, so no name stays behind for a page that is gone.
void _tsCharset::clear() {
    m_codePage = 0;
    m_name.clear();
}

// Accepts only pages with a preferred name: 709 leaves the object cleared, whereas
// setByName("asmo-449") keeps 709 with an empty name.
void _tsCharset::setByCodePage(int32_t codePage) {
    const char* name = canonicalCharsetName(codePage);
    if (name == nullptr) {
        clear();
        return;
    }
    m_codePage = codePage;
    m_name.setString(name);
}

// Null leaves the object as it was, while an empty or unknown name clears it. The special names
// are compared with the raw text; only the table lookup further down trims.
void _tsCharset::setByName(const char* name) {
    if (name == nullptr) return;
    // Has to precede the table lookup, where "x-user-defined" has an entry and would set page
    // 50000 instead of clearing. Both comparisons are case-sensitive.
    if (std::strcmp(name, "default") == 0 || std::strcmp(name, "x-user-defined") == 0) {
        clear();
        return;
    }
    // A padded " ansi " misses this test but is resolved by charsetNameToCodePage below. The paths
    // differ only for a system page without a preferred name: this one clears, the lower one keeps
    // the number.
    if (equalsIgnoreAsciiCase(name, "ansi")) {
        setByCodePage(platform::ansiCodePage());
        return;
    }
    // Resolved nowhere else: the name table has no "oem", so a padded spelling falls through and
    // clears the object.
    if (equalsIgnoreAsciiCase(name, "oem")) {
        setByCodePage(platform::oemCodePage());
        return;
    }
    int32_t cp = charsetNameToCodePage(name);
    // An unknown name drops the earlier charset, so a caller can recognise the failure by page 0.
    if (cp == 0) {
        clear();
        return;
    }
    // Keep the code page even if no canonical name goes with it.
    m_codePage = cp;
    // What gets stored is the preferred name, not the caller's spelling: "SJIS" gives 932 and is
    // kept as "shift_jis".
    const char* canonical = canonicalCharsetName(cp);
    // Without a preferred name the old one has to go: after "euc-tw" the object holds 51950 and an
    // empty name, not the name of the page set before.
    if (canonical != nullptr)
        m_name.setString(canonical);
    else
        m_name.clear();
}

} // namespace tessaro
