// Content-Type and Content-Disposition parameters in the forms python's
// email package reads in its own way (quoted pairs, RFC 2231 pieces, a
// parameter given twice, blanks, comments): the loaded e-mail shows what
// python reads of the message and of the MIME we write back.
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "tests/mail/ShownByEmail.h"
#include "tests/support/OsTestHelpers.h"

#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;

// Named: the test files of a folder may be built as one unit.
namespace paramreading {

struct Shape {
    const char* label;
    const char* contentType; // of the top part; "@" stands for the boundary in2
    const char* attHeaders;  // the attachment part's type and disposition
    // The attachment's name we show, where it is not python's reading of
    // the input; null where it is.
    const char* ownName;
    const char* textType = "text/plain";
    const char* textBody = "Hello";
    const char* attBody = "MZ payload";
    // Text the MIME we write must not hold (another parameter, say).
    const char* notWritten = nullptr;
};

const char* const kEvil = "Content-Type: application/octet-stream\r\nContent-Disposition: "
                          "attachment; filename=\"evil.exe\"";
const char* const kReport = "multipart/report; report-type=delivery-status; boundary=in2";
const char* const kInnerEvil = "--in3\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Disposition: attachment; filename=\"evil.exe\"\r\n\r\n"
                               "MZ payload\r\n--in3--";
const char* const kSignedEvil = "--in3\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Disposition: attachment; filename=\"evil.exe\"\r\n\r\n"
                                "MZ payload\r\n--in3\r\nContent-Type: application/pkcs7-signature"
                                "\r\n\r\nAAAA\r\n--in3--";
// A text part and a small attachment, parted by "in2". A wrong boundary
// shows nothing or the whole body as text; a wrong name shows up at once.
const Shape kShapes[] = {
    {"plain", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     nullptr},
    // Text after a quoted value's closing quote is no part of it.
    {"text after a quoted name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\" X-Q: 1",
     nullptr},
    // A quote ends an unquoted name.
    {"a quote right after an unquoted name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=abc\"def\"",
     nullptr},
    {"text right after a quoted name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=\"a.txt\"x.exe\r\nContent-Disposition: "
     "attachment; filename=\"a.txt\"x.exe; size=4",
     nullptr},
    {"quoted pair in boundary", "multipart/mixed; boundary=\"i\\n2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    {"rfc2231 boundary", "multipart/mixed; boundary*=us-ascii''in2",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    {"rfc2231 boundary without charset", "multipart/mixed; boundary*=in2",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    {"boundary in pieces", "multipart/mixed; boundary*0=i; boundary*1=n2",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    {"two boundaries", "multipart/mixed; boundary=in2; boundary=zz",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    {"blank after boundary", "multipart/mixed; boundary=\"in2 \"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    {"comment before boundary", "multipart/mixed; (note) boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    // python reads the input as multipart/mixed with the boundary "zz")
    // here; what we write back has no comment.
    {"comment in the type", "multipart/mixed (x; boundary=\"zz\"); boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     "evil.exe"},
    // Likewise python takes the filename e.exe) from the comment.
    {"comment in the disposition", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment (x; "
     "filename=e.exe); filename=a.txt",
     "a.txt"},
    {"two filenames", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a.txt; filename=evil.exe",
     nullptr},
    {"filename* after filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a.txt; filename*=utf-8''evil.exe",
     nullptr},
    {"filename* before filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*=utf-8''evil.exe; filename=a.txt",
     nullptr},
    // Windows paths come unescaped: a backslash before anything but a quote
    // or a backslash stays, and the name is the path's last step (python
    // drops such backslashes).
    {"lone backslash in filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"e\\vil.exe\"",
     "vil.exe"},
    {"Windows path in filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"C:\\Users\\bob\\report.pdf\"; size=10",
     "report.pdf"},
    {"share path in filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"\\\\srv\\share\\a.txt\"",
     "a.txt"},
    // python keeps only "report" of an extended value with parentheses.
    {"parentheses in filename*", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*=UTF-8''report%20(1).pdf",
     "report (1).pdf"},
    // Sections are joined by number; a repeated one, or one after a gap,
    // counts only when extended.
    {"section given again", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*0=\"invoice.pdf\"; filename*1=\".ex\"; filename*0=\"e\"",
     nullptr},
    {"section 0 twice", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*0=\"invoice.pdf\"; filename*0=\".exe\"",
     nullptr},
    {"sections out of order", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*1=\".exe\"; filename*0=\"invoice.pdf\"",
     nullptr},
    {"gap in sections", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*0=a.txt; filename*2=.exe",
     nullptr},
    {"extended sections out of order", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*2*=%41.exe; filename*1*=%C3%A9; filename*0*=utf-8''%C3%A9",
     nullptr},
    {"extended section twice", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*0*=utf-8''a; filename*0*=b.exe",
     nullptr},
    {"section before the whole name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*1=.exe; filename=a",
     nullptr},
    {"boundary sections out of order", "multipart/mixed; boundary*1=2; boundary*0=in",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    {"boundary section twice", "multipart/mixed; boundary*0=in2; boundary*0=zz",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     nullptr},
    {"name sections out of order", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name*1=\".exe\"; name*0=\"invoice.pdf\"\r\n"
     "Content-Disposition: attachment",
     nullptr},
    {"two names", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=a.txt; name=evil.exe\r\n"
     "Content-Disposition: attachment",
     nullptr},
    {"name* after name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=a.txt; name*=utf-8''evil.exe\r\n"
     "Content-Disposition: attachment",
     nullptr},
    {"lone backslash in name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=\"e\\vil.exe\"\r\n"
     "Content-Disposition: attachment",
     "vil.exe"},
    // A comment ends a begun value for every reader: what it hides does not
    // count, and a token value before it is whole.
    {"comment hides a filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; x=y (; "
     "filename*=UTF-8''evil.exe; z=); filename=safe.pdf",
     nullptr},
    {"comment hides a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; x=y (; name=evil.exe; z=); name=safe.pdf\r\n"
     "Content-Disposition: attachment",
     nullptr},
    {"comment hides a boundary",
     "multipart/mixed; x=y (; boundary*=us-ascii''zz; z=); boundary=in2",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     nullptr},
    {"comment after the boundary", "multipart/mixed; boundary=in2 (x)",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     nullptr},
    {"comment after a charset", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     nullptr, "text/plain; charset=iso-8859-7 (Greek)", "\xe1\xe2"},
    // Quoted pairs in a value that is no name are escapes wherever it is
    // read, the bundle XML too.
    {"quoted pair in a charset", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     nullptr, "text/plain; charset=\"iso-8859-\\7\"", "\xe1\xe2"},
    // A parameter with an empty value, or with none, takes no other one
    // with it.
    {"empty quoted parameter", "multipart/mixed; boundary=\"in2\"; x=\"\"", kEvil, nullptr},
    {"parameter without a value last", "multipart/mixed; boundary=\"in2\"; x", kEvil, nullptr},
    {"parameter without a value first", "multipart/mixed; x; boundary=\"in2\"", kEvil, nullptr},
    {"a section without a value", "multipart/mixed; boundary*0; boundary*1=\"in2\"", kEvil,
     nullptr},
    {"a name holding a blank", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "x filename=evil.exe; filename=\"f.txt\"",
     nullptr},
    {"comment ends a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=report.pdf (x; y=z).exe",
     nullptr},
    {"comment then a quoted string", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=safe.pdf (c; d) \"evil.exe\"",
     nullptr},
    // A copy-numbered name sent unquoted keeps its number (python cuts it to
    // "Scan"; two such copies would then share one name).
    {"copy number in a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=Scan (2).pdf",
     "Scan (2).pdf"},
    {"copy number in an encoded name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*=UTF-8''report%20(1).pdf",
     "report (1).pdf"},
    {"copy number before a long extension", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a (1).tar.gz",
     "a (1).tar.gz"},
    // Blanks in a name sent unquoted stay in it, as the mailer meant it and
    // as we write it back quoted (python keeps only the first word, which
    // would hide an extension after it).
    {"blank inside an unquoted name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a.txt x.exe",
     "a.txt x.exe"},
    {"blanks inside an unquoted name before another parameter", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=My  Document.pdf ; size=3",
     "My  Document.pdf"},
    {"unquoted name folded at its blank", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a.txt\r\n x.exe",
     "a.txt x.exe"},
    {"blank inside an unquoted type name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=a.txt x.exe", "a.txt x.exe"},
    {"text after a quoted name, unquoted", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\" x.exe",
     nullptr},
    // Where a quote or a path step cuts such a name, no blank is left at
    // its ends; a quoted string after it is no part of what we write.
    {"quote after an unquoted name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a.pdf \"x.exe\"",
     nullptr},
    {"quote inside an unquoted name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=a \"b\" c.exe", nullptr},
    {"parameter in a quote after an unquoted name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=safe.pdf \"x; filename*=utf-8''evil.exe\"",
     nullptr, "text/plain", "Hello", "MZ payload", "evil"},
    {"quoted name with blanks at its ends", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\" a.txt\t\"",
     nullptr},
    {"folder step before a blank", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a/ b.exe",
     "b.exe"},
    // An '=' in the value, or more than one after the name, is text.
    {"blank after an '=' inside a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a= b.txt",
     "a= b.txt"},
    {"two '=' before a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename==a b",
     "=a b"},
    // The name's sections and its extended form keep their blanks too.
    {"blank inside a name's section", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*0=a b; filename*1=c.txt",
     "a bc.txt"},
    {"blank inside an extended name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*=utf-8''a b.txt",
     "a b.txt"},
    {"parentheses inside a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=report.pdf (1).exe",
     "report.pdf (1).exe"},
    // Blanks and comments around the type's words: python splits the type
    // at its slash, so a word before it followed by a blank or a comment is
    // no multipart to it, one after it is.
    {"blank after the slash", "multipart/ mixed; boundary=\"in2\"", kEvil, nullptr},
    {"folded after the slash", "multipart/\r\n mixed; boundary=\"in2\"", kEvil, nullptr},
    {"comment after the slash", "multipart/(c)mixed; boundary=\"in2\"", kEvil, nullptr},
    {"comment after the subtype", "multipart/mixed (c); boundary=\"in2\"", kEvil, nullptr},
    {"comment at the subtype", "multipart/mixed(c); boundary=\"in2\"", kEvil, nullptr},
    {"blank before the type", " multipart/mixed; boundary=\"in2\"", kEvil, nullptr},
    {"upper case with a blank", "MULTIPART/ Mixed; boundary=\"in2\"", kEvil, nullptr},
    {"blank before the slash", "multipart /mixed; boundary=\"in2\"", kEvil, nullptr},
    {"blanks around the slash", "multipart / mixed; boundary=\"in2\"", kEvil, nullptr},
    {"comment before the slash", "multipart(c)/mixed; boundary=\"in2\"", kEvil, nullptr},
    {"comment before the type", "(c)multipart/mixed; boundary=\"in2\"", kEvil, nullptr},
    {"slash in a comment", "multipart/mixed (a/b); boundary=\"in2\"", kEvil, nullptr},
    {"two slashes", "multipart/mixed/x; boundary=\"in2\"", kEvil, nullptr},
    {"no slash", "multipart; boundary=\"in2\"", kEvil, nullptr},
    {"a word after the subtype", "multipart/mixed x; boundary=\"in2\"", kEvil, nullptr},
    {"Windows path in name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=\"C:\\docs\\x.pdf\"\r\n"
     "Content-Disposition: attachment",
     "x.pdf"},
    // An encoded word is decoded inside its own parameter's value: what it
    // spells never becomes another parameter.
    {"encoded word spelling a filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "x=\"=?utf-8?q?=22=3B_filename=3Devil.exe=3B_y=3D=22?=\"; filename=\"safe.pdf\"",
     nullptr},
    {"encoded word spelling a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; x=\"=?utf-8?q?=22=3B_name=3Devil.exe=3B_y=3D=22?=\"; "
     "name=\"safe.pdf\"\r\nContent-Disposition: attachment",
     nullptr},
    {"encoded word spelling a boundary",
     "multipart/mixed; x=\"=?utf-8?q?=22=3B_boundary=3Dzz=3B_y=3D=22?=\"; boundary=\"in2\"", kEvil,
     nullptr},
    {"encoded filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"=?utf-8?B?w6kucGRm?=\"",
     nullptr},
    {"comment before an encoded filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=(c) \"=?utf-8?B?w6kucGRm?=\"",
     nullptr},
    {"encoded name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=\"=?utf-8?B?w6kucGRm?=\"\r\n"
     "Content-Disposition: attachment",
     nullptr},
    // A value that decodes to text ending in a backslash, quoted again,
    // ends in a backslash pair before its quote, which python's splitter
    // takes for an escaped quote; what we write has it last, where that
    // takes nothing (python reads evil.exe of the input where noted).
    {"encoded word ending in a backslash", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "a=\"=?us-ascii?q?x=5C?=\"; b=\"; filename=evil.exe; c=\"; filename=\"good.bin\"",
     "good.bin"},
    {"unquoted encoded word ending in a backslash", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "a==?us-ascii?q?x=5C?=; b=\"; filename=evil.exe; c=\"; filename=\"good.bin\"",
     nullptr},
    {"B word ending in a backslash", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "a=\"=?us-ascii?b?eFw=?=\"; b=\"; filename=evil.exe; c=\"; filename=\"good.bin\"",
     "good.bin"},
    {"word and text ending in a backslash", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "a=\"y =?us-ascii?q?x=5C?=\"; b=\"; filename=evil.exe; c=\"; filename=\"good.bin\"",
     "good.bin"},
    {"RFC 2231 value ending in a backslash", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "a*=us-ascii''x%5C; b=\"; filename=evil.exe; c=\"; filename=\"good.bin\"",
     "good.bin"},
    {"RFC 2231 sections ending in a backslash", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "a*0*=us-ascii''x; a*1*=%5C; b=\"; filename=evil.exe; c=\"; filename=\"good.bin\"",
     "good.bin"},
    {"name after a value ending in a backslash", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; a=\"=?us-ascii?q?x=5C?=\"; b=\"; name=evil.exe; "
     "c=\"; name=\"good.bin\"\r\nContent-Disposition: attachment",
     "good.bin"},
    {"boundary after a value ending in a backslash",
     "multipart/mixed; a*=us-ascii''x%5C; b=\"; boundary=zz; c=\"; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"good.bin\"",
     "good.bin"},
    // A name that no XML attribute may take reads back alike from the
    // bundle XML.
    {"quote in a name before a backslash value", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "a\"q\"=\"=?utf-8?Q?x=5C?=\"; b=\"; filename=evil.exe; c=\"; filename=\"good.bin\"",
     nullptr},
    {"quote in a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "x\"y\"=1; filename=\"a.txt\"",
     nullptr},
    {"Shift_JIS name with a 0x5C byte", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "a*=shift_jis''%95%5C; b=\"; filename=evil.exe; c=\"; filename=\"good.bin\"",
     nullptr},
    // Sections of one name with other parameters between them, as senders
    // write them: the pieces join across what lies between.
    {"sections with a parameter between", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*0=\"report \"; size=8; filename*1=\"2024.pdf\"",
     nullptr},
    {"extended sections with parameters between", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "creation-date=\"x\"; filename*0*=utf-8''r%C3%A9; size=8; filename*1*=sum%C3%A9.pdf",
     nullptr},
    {"charset given twice around another", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     nullptr, "text/plain; charset*=utf-8''iso-8859-7; format=flowed; charset=utf-8", "\xe1\xe2"},
    // A disposition is its first word: a text file marked "attachment" with
    // more after it is still a file, not the body.
    {"disposition with a trailing word", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: text/plain\r\nContent-Disposition: attachment junk; filename=\"a.txt\"",
     nullptr},
    {"disposition with a slash", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: text/plain\r\nContent-Disposition: attachment/x; filename=\"a.txt\"", nullptr},
    // Every reader reads a multipart kind it does not know, or one with no
    // special reading of its own, as mixed: the file in it is shown.
    {"unknown multipart kind", "multipart/x-foo; boundary=\"in2\"", kEvil, nullptr},
    {"empty multipart kind", "multipart/; boundary=\"in2\"", kEvil, nullptr},
    {"parallel", "multipart/parallel; boundary=\"in2\"", kEvil, nullptr},
    {"digest with typed parts", "multipart/digest; boundary=\"in2\"", kEvil, nullptr},
    {"report with a file", kReport, kEvil, nullptr},
    {"mixed inside an unknown kind", "multipart/x-foo; boundary=\"in2\"",
     "Content-Type: multipart/mixed; boundary=\"in3\"", nullptr, "text/plain", "Hello", kInnerEvil},
    {"unknown kind inside mixed", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: multipart/x-bar; boundary=\"in3\"", nullptr, "text/plain", "Hello", kInnerEvil},
    {"signed inside mixed", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
     "micalg=sha-256; boundary=\"in3\"",
     nullptr, "text/plain", "Hello", kSignedEvil},
    // A report's own parts carry no file name: no reader lists them.
    {"report with its status", kReport, "Content-Type: message/delivery-status", nullptr,
     "text/plain", "Hello",
     "Reporting-MTA: dns; a.example.test\r\n\r\nFinal-Recipient: rfc822; b@example.test\r\n"
     "Action: failed\r\nStatus: 5.0.0"},
    {"report with returned headers", kReport, "Content-Type: text/rfc822-headers", nullptr,
     "text/plain", "Hello", "From: c@example.test\r\nSubject: s"},
};

std::string messageText(const Shape& s) {
    return std::string("From: a@example.test\r\nTo: b@example.test\r\nSubject: p\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: ") +
           s.contentType + "\r\n\r\n--in2\r\nContent-Type: " + s.textType + "\r\n\r\n" +
           s.textBody + "\r\n--in2\r\n" + s.attHeaders + "\r\n\r\n" + s.attBody + "\r\n--in2--\r\n";
}

// python's "att NAME HEX" lines with each name cut to its last path step
// (after '/' or '\\', and past a drive letter), as a saved file is named.
std::string lastPathSteps(const std::string& shown) {
    std::string out;
    size_t at = 0;
    while (at < shown.size()) {
        size_t nl = shown.find('\n', at);
        if (nl == std::string::npos) nl = shown.size() - 1;
        std::string line = shown.substr(at, nl + 1 - at);
        at = nl + 1;
        const size_t hex = line.rfind(' ');
        if (line.rfind("att ", 0) == 0 && hex > 4) {
            std::string name = line.substr(4, hex - 4);
            const size_t sep = name.find_last_of("/\\");
            if (sep != std::string::npos) name = name.substr(sep + 1);
            if (name.size() >= 2 && name[1] == ':' &&
                std::isalpha(static_cast<unsigned char>(name[0])))
                name = name.substr(2);
            // A blank a cut step leaves in front goes with it.
            if (name.size() != hex - 4) name.erase(0, name.find_first_not_of(" \t"));
            line = "att " + name + line.substr(hex);
        }
        out += line;
    }
    return out;
}

TEST(ParamReading, ShownIsWhatPythonReadsOfInputAndOfOurMime) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const char* const paths[] = {"LoadEml", "from MIME", "Clone", "getMime, from MIME",
                                 "bundle XML"};
    int n = 0;
    for (const Shape& s : kShapes) {
        const std::string text = messageText(s);
        const std::string eml = tmp.file("m" + std::to_string(n) + ".eml");
        std::ofstream(eml, std::ios::binary) << text;
        const std::string fromInput = testmail::pythonShown(eml);
        for (const char* path : paths) {
            const std::string how = path;
            SCOPED_TRACE(std::string(s.label) + " / " + how);
            LogNull log;
            std::unique_ptr<ClsEmail> e(new ClsEmail);
            if (how == "LoadEml" || how == "Clone" || how == "bundle XML") {
                XString p;
                p.setFromUtf8(eml.c_str());
                ASSERT_TRUE(e->loadEml(p, log));
                if (how == "Clone") e.reset(e->Clone());
                if (how == "bundle XML") {
                    ClsEmailBundle b;
                    ASSERT_TRUE(b.AddEmail(e.get()));
                    StringBuffer xml;
                    b.getXmlSb(xml);
                    ClsEmailBundle back;
                    ASSERT_TRUE(back.loadXmlSb(xml)) << xml.getString();
                    e.reset(back.GetEmail(0));
                }
                ASSERT_TRUE(e);
            } else {
                StringBuffer sb(text.c_str());
                ASSERT_TRUE(e->loadFromMime(sb, false, nullptr, log));
            }
            if (how == "getMime, from MIME") {
                StringBuffer mime;
                e->getMime(mime, log);
                std::unique_ptr<ClsEmail> again(new ClsEmail);
                ASSERT_TRUE(again->loadFromMime(mime, false, nullptr, log));
                e = std::move(again);
            }
            const std::string dir = tmp.file("d" + std::to_string(n++));
            testhelp::runCommand("mkdir -p '" + dir + "'");
            const std::string shown = testmail::shownByEmail(*e, dir);
            if (s.ownName == nullptr)
                EXPECT_EQ(shown, fromInput);
            else
                EXPECT_EQ(shown,
                          std::string("body Hello\natt ") + s.ownName + " 4d5a207061796c6f6164\n");
            StringBuffer mime;
            e->getMime(mime, log);
            const std::string out = dir + ".out.eml";
            std::ofstream(out, std::ios::binary) << mime.getString();
            EXPECT_EQ(shown, lastPathSteps(testmail::pythonShown(out))) << mime.getString();
            if (s.notWritten != nullptr) {
                EXPECT_EQ(std::string(mime.getString()).find(s.notWritten), std::string::npos)
                    << mime.getString();
            }
        }
    }
}

} // namespace paramreading

namespace paramreading {

// Names close to one another in different forms (with and without a blank,
// quoted or not, encoded): each keeps its own name, so saving one does not
// replace another.
TEST(ParamReading, NamesInDifferentFormsStayApart) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const struct {
        const char* disposition;
        const char* name;
    } kNames[] = {
        {"filename=Scan (2).pdf", "Scan (2).pdf"},
        {"filename=Scan (3).pdf", "Scan (3).pdf"},
        {"filename=\"Scan(2).pdf\"", "Scan(2).pdf"},
        {"filename*=UTF-8''Scan%20(4).pdf", "Scan (4).pdf"},
        {"filename=Scan.pdf", "Scan.pdf"},
        {"filename=a (1).tar.gz", "a (1).tar.gz"},
        {"filename=a (2).tar.gz", "a (2).tar.gz"},
        {"filename=report(1).tar.gz", "report(1).tar.gz"},
    };
    constexpr int kCount = sizeof(kNames) / sizeof(kNames[0]);
    std::string text = "From: a@example.test\r\nTo: b@example.test\r\nSubject: p\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=in2\r\n\r\n"
                       "--in2\r\nContent-Type: text/plain\r\n\r\nHello\r\n";
    for (int i = 0; i < kCount; ++i)
        text += std::string("--in2\r\nContent-Type: application/pdf\r\nContent-Disposition: "
                            "attachment; ") +
                kNames[i].disposition + "\r\n\r\nfile" + std::to_string(i) + "\r\n";
    text += "--in2--\r\n";
    LogNull log;
    ClsEmail e;
    StringBuffer sb(text.c_str());
    ASSERT_TRUE(e.loadFromMime(sb, false, nullptr, log));
    ASSERT_EQ(e.get_NumAttachments(), kCount);
    XString dir;
    dir.setFromUtf8(tmp.path().c_str());
    for (int i = 0; i < kCount; ++i) {
        XString name;
        ASSERT_TRUE(e.GetAttachmentFilename(i, name));
        EXPECT_EQ(std::string(name.getUtf8()), kNames[i].name);
        ASSERT_TRUE(e.SaveAttachedFile(i, dir));
    }
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(testmail::slurpFile(tmp.path() + "/" + kNames[i].name),
                  "file" + std::to_string(i))
            << kNames[i].name;
}

// Two attachments whose names differ only inside parentheses, in each form a
// name may come in: both keep their own names, and saving one after the
// other into one folder keeps both files.
TEST(ParamReading, NamesWithParenthesesStayApartWhenSaved) {
    struct Form {
        const char* label;
        const char* first; // the attachment's header fields; "@" is 2 or 3
        const char* shown; // the name of the first; the second has 3
    } forms[] = {
        {"unquoted", "Content-Disposition: attachment; filename=Scan (@).pdf", "Scan (2).pdf"},
        {"unquoted, long extension", "Content-Disposition: attachment; filename=a (@).tar.gz",
         "a (2).tar.gz"},
        {"unquoted, glued", "Content-Disposition: attachment; filename=r(@).tar.gz", "r(2).tar.gz"},
        {"quoted", "Content-Disposition: attachment; filename=\"Scan (@).pdf\"", "Scan (2).pdf"},
        {"extended", "Content-Disposition: attachment; filename*=utf-8''Scan%20(@).pdf",
         "Scan (2).pdf"},
        {"sections",
         "Content-Disposition: attachment; filename*0=\"Scan \"; filename*1=\"(@).pdf\"",
         "Scan (2).pdf"},
        {"sections out of order",
         "Content-Disposition: attachment; filename*1=\"(@).pdf\"; filename*0=\"Scan \"",
         "Scan (2).pdf"},
        {"extended sections out of order",
         "Content-Disposition: attachment; filename*1*=%20(@).pdf; filename*0*=utf-8''Scan",
         "Scan (2).pdf"},
        {"name",
         "Content-Type: application/pdf; name=Scan (@).pdf\r\nContent-Disposition: attachment",
         "Scan (2).pdf"},
        {"quoted name sections",
         "Content-Type: application/pdf; name*1=\"(@).pdf\"; name*0=\"Scan \"\r\n"
         "Content-Disposition: attachment",
         "Scan (2).pdf"},
    };
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    int n = 0;
    for (const Form& f : forms) {
        SCOPED_TRACE(f.label);
        std::string text = "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: "
                           "multipart/mixed; boundary=\"b\"\r\n\r\n";
        for (char k : {'2', '3'}) {
            std::string fields = f.first;
            fields.replace(fields.find('@'), 1, 1, k);
            text += "--b\r\n" + fields + "\r\n\r\nFILE-" + k + "\r\n";
        }
        text += "--b--\r\n";
        LogNull log;
        ClsEmail e;
        StringBuffer sb(text.c_str());
        ASSERT_TRUE(e.loadFromMime(sb, false, nullptr, log));
        ASSERT_EQ(e.get_NumAttachments(), 2);
        const std::string dir = tmp.file("s" + std::to_string(n++));
        testhelp::runCommand("mkdir -p '" + dir + "'");
        XString d;
        d.setFromUtf8(dir.c_str());
        std::string names[2];
        for (int32_t i = 0; i < 2; ++i) {
            XString name;
            ASSERT_TRUE(e.GetAttachmentFilename(i, name));
            names[i] = name.getUtf8();
            ASSERT_TRUE(e.SaveAttachedFile(i, d));
        }
        std::string second = f.shown;
        second.replace(second.find('2'), 1, "3");
        EXPECT_EQ(names[0], f.shown);
        EXPECT_EQ(names[1], second);
        EXPECT_EQ(testmail::slurpFile(dir + "/" + names[0]), "FILE-2");
        EXPECT_EQ(testmail::slurpFile(dir + "/" + names[1]), "FILE-3");
    }
}

} // namespace paramreading

namespace paramreading {

// Dropping one attachment or all of them walks the same parts as listing:
// the file no longer reaches a reader of what we write.
TEST(ParamReading, DroppedWhereverListed) {
    const char* const labels[] = {"plain", "unknown multipart kind", "report with a file",
                                  "mixed inside an unknown kind", "unknown kind inside mixed"};
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    int n = 0;
    for (const char* label : labels) {
        const Shape* s = nullptr;
        for (const Shape& k : kShapes)
            if (std::string(k.label) == label) s = &k;
        ASSERT_NE(s, nullptr) << label;
        for (bool single : {true, false}) {
            SCOPED_TRACE(std::string(label) + (single ? " / one" : " / all"));
            LogNull log;
            ClsEmail e;
            StringBuffer sb(messageText(*s).c_str());
            ASSERT_TRUE(e.loadFromMime(sb, false, nullptr, log));
            ASSERT_EQ(e.get_NumAttachments(), 1);
            if (single)
                EXPECT_TRUE(e.DropSingleAttachment(0));
            else
                e.DropAttachments();
            EXPECT_EQ(e.get_NumAttachments(), 0);
            StringBuffer mime;
            e.getMime(mime, log);
            const std::string out = tmp.file("drop" + std::to_string(n++) + ".eml");
            std::ofstream(out, std::ios::binary) << mime.getString();
            EXPECT_EQ(testmail::pythonShown(out), "body Hello\n") << mime.getString();
        }
    }
}

} // namespace paramreading

namespace paramreading {

std::vector<std::string> attachmentNames(ClsEmail& e) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < e.get_NumAttachments(); ++i) {
        XString name;
        names.push_back(e.GetAttachmentFilename(i, name) ? name.getUtf8() : "(none)");
    }
    return names;
}

// Files beside signed and alternative parts, before and after them: dropping
// attachment i removes the one listed at i and no other, and dropping them
// all leaves none that is listed (python then finds none either).
TEST(ParamReading, EachDropRemovesTheAttachmentListedThere) {
    const std::string file = "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                             "filename=\"";
    const std::string sig = "--s\r\nContent-Type: application/pgp-signature; "
                            "name=\"signature.asc\"\r\n\r\nSIG\r\n--s--\r\n";
    const std::string signedIn = "Content-Type: multipart/signed; protocol=\"application/"
                                 "pgp-signature\"; micalg=pgp-sha256; boundary=\"s\"\r\n\r\n";
    const struct {
        const char* label;
        std::string body; // inside the outer mixed part "m", after its text part
    } shapes[] = {
        {"signed file, then a file", "--m\r\n" + signedIn + "--s\r\n" + file +
                                         "in.pdf\"\r\n\r\nIN\r\n" + sig + "--m\r\n" + file +
                                         "outer.pdf\"\r\n\r\nOUTER\r\n"},
        {"signed mixed, then a file",
         "--m\r\n" + signedIn +
             "--s\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n--i\r\nContent-Type: "
             "text/plain\r\n\r\ninner\r\n--i\r\n" +
             file + "in.pdf\"\r\n\r\nIN\r\n--i--\r\n" + sig + "--m\r\n" + file +
             "outer.pdf\"\r\n\r\nOUTER\r\n"},
        {"alternative with a file, then a file",
         "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: "
         "text/plain\r\n\r\nalt\r\n--a\r\n" +
             file + "in.pdf\"\r\n\r\nIN\r\n--a--\r\n--m\r\n" + file +
             "outer.pdf\"\r\n\r\nOUTER\r\n"},
        {"a file, then signed file", "--m\r\n" + file + "first.pdf\"\r\n\r\nFIRST\r\n--m\r\n" +
                                         signedIn + "--s\r\n" + file + "in.pdf\"\r\n\r\nIN\r\n" +
                                         sig},
    };
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    int n = 0;
    for (const auto& shape : shapes) {
        const std::string text = "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: "
                                 "multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: "
                                 "text/plain\r\n\r\nHello\r\n" +
                                 shape.body + "--m--\r\n";
        LogNull log;
        std::vector<std::string> listed;
        {
            ClsEmail e;
            StringBuffer sb(text.c_str());
            ASSERT_TRUE(e.loadFromMime(sb, false, nullptr, log));
            listed = attachmentNames(e);
        }
        ASSERT_GE(listed.size(), 2u) << shape.label;
        for (size_t i = 0; i <= listed.size(); ++i) {
            const bool all = i == listed.size();
            SCOPED_TRACE(std::string(shape.label) + (all ? " / all" : " / " + listed[i]));
            ClsEmail e;
            StringBuffer sb(text.c_str());
            ASSERT_TRUE(e.loadFromMime(sb, false, nullptr, log));
            std::vector<std::string> left = listed;
            if (all) {
                e.DropAttachments();
                left.clear();
            } else {
                EXPECT_TRUE(e.DropSingleAttachment(static_cast<int32_t>(i)));
                left.erase(left.begin() + static_cast<long>(i));
            }
            EXPECT_EQ(attachmentNames(e), left);
            if (all) {
                StringBuffer mime;
                e.getMime(mime, log);
                const std::string out = tmp.file("each" + std::to_string(n++) + ".eml");
                std::ofstream(out, std::ios::binary) << mime.getString();
                const std::string py = testmail::pythonShown(out);
                EXPECT_EQ(py.find("\natt "), std::string::npos) << py;
            }
        }
    }
}

} // namespace paramreading
