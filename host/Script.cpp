/*
 * Interprets a small line-based script language and runs it against the objects of a Host.
 * ScriptRunner::run splits the text into lines, findBlocks pairs each loop with its end, and
 * runLines walks the lines, giving each a fresh Parser. The parser builds no tree: it evaluates
 * values, reads properties and calls methods while it reads the characters. Temporary values sit
 * in Held, which releases them on every way out, and variables live in m_vars, which keeps them
 * from line to line and run to run. Errors travel as exceptions up to run, which adds the line
 * number.
 */
#include "host/Script.h"

#include "host/Host.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace tessaro::host {

using namespace moa;

namespace {

// A failure code with what it means, for messages.
std::string hex(MoaError e) {
    // A code that is not listed leaves this null and gets the general wording; the number is
    // printed either way, so such a code can still be told from others.
    const char* meaning = nullptr;
    switch (e) {
    case kMoaErrOutOfMemory:
        meaning = "out of memory";
        break;
    case kMoaErrStillInUse:
        meaning = "still in use";
        break;
    case kMoaErrNoInterface:
        meaning = "interface not available";
        break;
    case kMoaErrBadClass:
        meaning = "wrong class";
        break;
    case kMoaErrNoProperty:
        meaning = "no such property";
        break;
    case kMoaErrNoMethod:
        meaning = "no such method";
        break;
    case kMoaErrNotSupported:
        meaning = "not supported here";
        break;
    default:
        break;
    }
    char buf[64];
    // The longest text here is 12 characters of number and colon plus 31 of wording, which fits
    // the buffer; snprintf would cut a longer one.
    std::snprintf(buf, sizeof buf, "0x%08X: %s", static_cast<unsigned>(e),
                  meaning ? meaning : "failure reported by the plug-in");
    return buf;
}

// A name from the script as messages show it: long ones are cut.
std::string shown(const std::string& name) {
    constexpr size_t kMaxShown = 64;
    if (name.size() <= kMaxShown) return name;
    // A name of 70 bytes shows as its first 64 followed by "... (70 characters)".
    return name.substr(0, kMaxShown) + "... (" + std::to_string(name.size()) + " characters)";
}

// Deeper nesting of parentheses, calls and loops is refused rather than
// risking the stack.
constexpr int kMaxNesting = 200;

std::string nestingMessage() {
    return "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
}

// A script value held by the runner: released when it goes out of scope.
struct Held {
    Host* host = nullptr;
    // Zero bits mean void: there is nothing to release, and a moved-from Held is left in this
    // state.
    MoaValue v{0};
    Held() = default;
    // Takes over one reference without adding its own, so a value borrowed from elsewhere needs an
    // addRef first, as primary does for variables.
    Held(Host& h, MoaValue value) : host(&h), v(value) {}
    // Emptying the source leaves one owner. Having only move operations also rules out copies,
    // which would release the same reference twice.
    Held(Held&& o) noexcept : host(o.host), v(o.v) { o.v.bits = 0; }
    Held& operator=(Held&& o) noexcept {
        // Without this test, moving a value onto itself would release it and leave void.
        if (this != &o) {
            reset();
            host = o.host;
            v = o.v;
            o.v.bits = 0;
        }
        return *this;
    }
    ~Held() { reset(); }
    void reset() {
        if (host && v.bits) host->values().release(v);
        v.bits = 0;
    }
    // Hands the value over without releasing it.
    MoaValue take() {
        // The caller now owes the release; statement passes the result to assign, where m_vars
        // becomes the owner.
        MoaValue r = v;
        v.bits = 0;
        return r;
    }
};

// Not derived from std::exception, so a handler for that type does not catch it. It carries no
// position, since run knows the line.
struct ScriptError {
    std::string message;
};

// Member lists end their lines in CR alone and head their sections with the
// bytes A1 E1 (in UTF-8 the two characters those bytes are in windows-1252):
// shown as lines, with "[name]" for a section heading. Only for the text
// "Interface" answers: any other text is the script's and printed unchanged.
std::string shownAsLines(std::string text) {
    // A CR followed by LF stays as it is, so "a\rb\r\nc" becomes "a\nb\r\nc" and gains no blank
    // line.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) text[i] = '\n';
    static const std::string kMarks[] = {"\xC2\xA1\xC3\xA1", "\xA1\xE1"};
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (const std::string& mark : kMarks) {
            // The strict comparison leaves a line holding just the mark unchanged instead of
            // turning it into empty brackets.
            if (line.size() > mark.size() && line.compare(0, mark.size(), mark) == 0) {
                line = "[" + line.substr(mark.size()) + "]";
                break;
            }
        }
        out += line;
        // The newline goes back only where one was found, so a text without a final newline does
        // not gain one.
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

} // namespace

// A recursive descent parser for one line. A statement reads values through joined, then expr,
// then primary, and parentheses and arguments lead back to joined. It works on its own copy of the
// line, and pos goes back only where keyword or statement gives up an attempt.
struct ScriptRunner::Parser {
    ScriptRunner& r;
    Host& host;
    std::string line;
    size_t pos = 0;
    // Counts the expr calls in progress on this line; loop depth is counted apart, by runLines.
    int depth = 0;

    Parser(ScriptRunner& runner, const std::string& text)
        : r(runner), host(runner.m_host), line(text) {}

    // Being noreturn lets functions that return a value, such as primary, end in a call to it.
    [[noreturn]] void syntax(const std::string& what) {
        throw ScriptError{"syntax error: " + what};
    }
    [[noreturn]] void fail(const std::string& what) { throw ScriptError{what}; }

    void skipSpace() {
        // The cast matters for bytes above 127: the character tests of the C library are undefined
        // for negative values other than EOF.
        while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos])))
            ++pos;
        // A comment counts as the end of the line. This runs between tokens and not inside
        // stringLiteral, so "#" and "//" within quotes stay text.
        if (pos < line.size() && line[pos] == '#') pos = line.size();
        if (pos + 1 < line.size() && line[pos] == '/' && line[pos + 1] == '/') pos = line.size();
    }
    bool atEnd() {
        skipSpace();
        return pos >= line.size();
    }
    // Consumes the character only on a match, so callers can try one alternative after another.
    bool accept(char c) {
        skipSpace();
        if (pos < line.size() && line[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!accept(c)) syntax(std::string("expected '") + c + "'" + where());
    }
    std::string where() {
        skipSpace();
        if (pos >= line.size()) return " at the end of the line";
        return " at \"" + line.substr(pos, 12) + "\"";
    }
    bool peekIdent() {
        skipSpace();
        return pos < line.size() &&
               (std::isalpha(static_cast<unsigned char>(line[pos])) || line[pos] == '_');
    }
    std::string ident() {
        if (!peekIdent()) syntax("expected a name" + where());
        size_t start = pos;
        while (pos < line.size() &&
               (std::isalnum(static_cast<unsigned char>(line[pos])) || line[pos] == '_'))
            ++pos;
        return line.substr(start, pos - start);
    }
    // Reads a whole name before comparing, so "printer" is not taken for "print". Without a match
    // the position goes back and the name can be read as something else.
    bool keyword(const char* word) {
        skipSpace();
        size_t save = pos;
        if (!peekIdent()) return false;
        if (ident() == word &&
            (pos >= line.size() || !std::isalnum(static_cast<unsigned char>(line[pos]))))
            return true;
        pos = save;
        return false;
    }

    // Reads the smallest unit of an expression: a literal, a value in parentheses, a new object,
    // void or a variable. The result owns one reference in each case but void.
    Held primary() {
        skipSpace();
        if (pos >= line.size()) syntax("expected a value at the end of the line");
        char c = line[pos];
        if (c == '"') return Held(host, host.values().makeString(stringLiteral()));
        // The minus sign belongs to the literal and must touch its digits: "-5" is a number, while
        // "- 5" is refused below.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
            size_t start = pos++;
            while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])))
                ++pos;
            std::string digits = line.substr(start, pos - start);
            if (digits == "-") syntax("expected a number after '-'");
            // Script integers are 32-bit, as the plug-ins' members take them.
            errno = 0;
            char* end = nullptr;
            long long n = std::strtoll(digits.c_str(), &end, 10);
            // Parsing in 64 bits first makes the range test exact: 2147483647 passes and
            // 2147483648 fails. ERANGE covers numbers too long even for 64 bits.
            if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
                fail("integer " + shown(digits) + " out of range (" + std::to_string(INT32_MIN) +
                     " to " + std::to_string(INT32_MAX) + ")");
            return Held(host, host.values().makeInteger(n));
        }
        if (c == '(') {
            ++pos;
            Held v = joined();
            expect(')');
            return v;
        }
        // Tested before the variables, so "new" and "void" never reach the variable lookup.
        if (keyword("new")) {
            std::string cls = ident();
            MoaValue obj = host.newObject(cls);
            if (obj.bits == 0) fail("unknown class \"" + shown(cls) + "\"");
            return Held(host, obj);
        }
        if (keyword("void")) return Held(host, MoaValue{0});
        if (peekIdent()) {
            std::string name = ident();
            auto it = r.m_vars.find(name);
            if (it == r.m_vars.end()) fail("unknown variable \"" + shown(name) + "\"");
            // The variable keeps its own reference and this one is for the Held. Without it, the
            // end of the expression would release the value m_vars still points to.
            host.values().addRef(it->second);
            return Held(host, it->second);
        }
        syntax("unexpected character" + where());
    }

    std::string stringLiteral() {
        // The caller has already seen the quote at pos.
        ++pos; // opening quote
        std::string s;
        while (pos < line.size() && line[pos] != '"') {
            char ch = line[pos++];
            if (ch == '\\' && pos < line.size()) {
                char e = line[pos++];
                switch (e) {
                case 'n':
                    s += '\n';
                    break;
                case 'r':
                    s += '\r';
                    break;
                case 't':
                    s += '\t';
                    break;
                default:
                    s += e;
                    break;
                }
            } else {
                s += ch;
            }
        }
        // The loop stops at the closing quote or at the end of the line, and only the second is an
        // error; a string cannot span lines.
        if (pos >= line.size()) syntax("unterminated string");
        ++pos;
        return s;
    }

    // Expects the opening bracket to be consumed already. An empty list is fine, but after a comma
    // another value must follow, so "(a,)" is a syntax error.
    std::vector<Held> argList(char close) {
        std::vector<Held> args;
        if (accept(close)) return args;
        do {
            args.push_back(joined());
        } while (accept(','));
        expect(close);
        return args;
    }

    // The callers release the interface returned here once they are done with it; member serves
    // only the message.
    IMoaMmXValue* objectOf(const Held& v, const std::string& member) {
        IMoaMmXValue* obj = nullptr;
        if (host.bridge().ValueToObject(&v.v, &obj) != kMoaOk || obj == nullptr)
            fail("\"" + shown(member) + "\" asked of a value that is not an object");
        return obj;
    }

    std::string className(IMoaMmXValue* obj) {
        MoaSymbol sym = 0;
        obj->ClassName(&sym);
        return host.symbols().name(sym);
    }

    // Reads a plain property when indexes is null, and otherwise passes the index values along.
    // The raw values in idx are borrowed: the Helds of the caller keep them alive during the call.
    Held getProperty(const Held& target, const std::string& name, std::vector<Held>* indexes) {
        IMoaMmXValue* obj = objectOf(target, name);
        std::vector<MoaValue> idx;
        if (indexes)
            for (Held& h : *indexes)
                idx.push_back(h.v);
        // Starting as void means there is nothing to release if the call leaves it untouched.
        MoaValue out{0};
        MoaError err =
            obj->GetProperty(nullptr, host.symbol(name), static_cast<int32_t>(idx.size()),
                             idx.empty() ? nullptr : idx.data(), &out);
        // The class name is fetched while the object is still held, and the object is released
        // before any fail, because an exception would skip the release.
        std::string cls = className(obj);
        obj->Release();
        // Wrapped before the error is looked at, so that a value is released even when fail
        // throws.
        Held result(host, out);
        if (err == kMoaErrNoProperty) fail("unknown property \"" + shown(name) + "\" of " + cls);
        if (err != kMoaOk)
            fail("reading " + cls + "." + shown(name) + " failed (" + hex(err) + ")");
        markMemberList(name, result);
        return result;
    }

    Held callMethod(const Held& target, const std::string& name, std::vector<Held>& args) {
        IMoaMmXValue* obj = objectOf(target, name);
        std::vector<MoaValue> argv;
        // The target itself goes first, so mm.SendEmail(email) is called with two arguments, mm
        // and email.
        argv.push_back(target.v);
        for (Held& h : args)
            argv.push_back(h.v);
        MoaCallInfo call{};
        call.selector = host.symbol(name);
        call.nargs = static_cast<int32_t>(argv.size());
        call.args = argv.data();
        MoaError err = obj->CallMethod(&call);
        std::string cls = className(obj);
        obj->Release();
        // As in getProperty, the result gets its owner before a failure can throw.
        Held result(host, call.result);
        if (err == kMoaErrNoMethod) fail("unknown method \"" + shown(name) + "\" of " + cls);
        if (err != kMoaOk)
            fail("calling " + cls + "." + shown(name) + " failed (" + hex(err) + ")");
        markMemberList(name, result);
        return result;
    }

    // The text of "Interface" (a method and a property alike: host names
    // ignore case) is a member list.
    static void markMemberList(const std::string& member, const Held& result) {
        static const std::string kName = "interface";
        HostValue* c = cellOf(result.v);
        // Comparing the lengths first keeps the index into member valid in the loop below.
        if (c == nullptr || c->kind != ValueKind::String || member.size() != kName.size()) return;
        for (size_t i = 0; i < kName.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(member[i])) != kName[i]) return;
        // The mark sits on the value and not on the expression, so it is still there when the list
        // was put in a variable and is printed later.
        c->memberList = true;
    }

    // A value as print shows it.
    std::string printed(const Held& v) {
        HostValue* c = cellOf(v.v);
        std::string text = r.format(v.v);
        return c != nullptr && c->memberList ? shownAsLines(text) : text;
    }

    void setProperty(const Held& target, const std::string& name, Held& value) {
        IMoaMmXValue* obj = objectOf(target, name);
        // Passes no indexes, so an indexed property cannot be written: in "mm.X[1] = 2" the chain
        // ends after "]" and the rest is refused as unexpected text. The caller's Held keeps
        // owning the value.
        MoaError err = obj->SetProperty(host.symbol(name), 0, nullptr, &value.v);
        std::string cls = className(obj);
        obj->Release();
        if (err == kMoaErrNoProperty) fail("unknown property \"" + shown(name) + "\" of " + cls);
        if (err != kMoaOk)
            fail("writing " + cls + "." + shown(name) + " failed (" + hex(err) + ")");
    }

    // A member chain; when stopBeforeAssign is set and the chain ends in
    // ".name =", the target and the name are left for the assignment.
    Held expr(std::string* assignName = nullptr) {
        // The destructor lowers the depth on every way out, exceptions included.
        struct Nest {
            int& d;
            explicit Nest(int& depth) : d(depth) { ++d; }
            ~Nest() { --d; }
        } nest(depth);
        // Each open parenthesis adds one expr call: a number inside 199 of them reaches level 200
        // and passes, and with one more it is refused.
        if (depth > kMaxNesting) fail(nestingMessage());
        Held v = primary();
        // Works from left to right, each result becoming the target of the next member. The old
        // target is released only by the assignment to v, after the call on it has returned.
        while (accept('.')) {
            std::string name = ident();
            if (accept('(')) {
                std::vector<Held> args = argList(')');
                v = callMethod(v, name, args);
            } else if (accept('[')) {
                std::vector<Held> idx = argList(']');
                v = getProperty(v, name, &idx);
            } else if (assignName != nullptr && accept('=')) {
                *assignName = name;
                // Returns before the property is read, so an assignment does not fetch the old
                // value. Nested expressions pass no assignName and therefore leave "=" unread.
                return v;
            } else {
                v = getProperty(v, name, nullptr);
            }
        }
        return v;
    }

    // "a + b + ...": texts joined into one (a folder and a name in it).
    Held joined() {
        Held v = expr();
        while (accept('+')) {
            Held next = expr();
            HostValue* a = cellOf(v.v);
            HostValue* b = cellOf(next.v);
            // Both sides must be texts; integers are not converted, so "n" + 1 fails.
            if (a == nullptr || b == nullptr || a->kind != ValueKind::String ||
                b->kind != ValueKind::String)
                fail("'+' joins texts only");
            // a and b point into v and next, so the new text is built in full before the
            // assignment releases the old value.
            v = Held(host, host.values().makeString(a->text + b->text));
        }
        return v;
    }

    // What opens or closes a loop on this line: 1 for "while", -1 for "end",
    // 0 for anything else (the position is left after the keyword).
    int blockKeyword() {
        if (keyword("while")) return 1;
        // "end" must stand alone on its line, apart from a comment; anything after it throws.
        if (keyword("end")) {
            if (!atEnd()) syntax("unexpected text" + where());
            return -1;
        }
        return 0;
    }

    // What "require" accepts: anything but the failure results of the
    // members (void, 0, a negative number, "").
    static bool succeeded(const MoaValue& v) {
        // Stricter than condition, since here a negative integer counts as failure: 1 succeeds, 0
        // and -1 do not.
        HostValue* c = cellOf(v);
        if (c == nullptr) return false;
        if (c->kind == ValueKind::Integer) return c->integer > 0;
        if (c->kind == ValueKind::String) return !c->text.empty();
        return true;
    }

    // The rest of a "while" line: true while the value is not void, 0 or "".
    bool condition() {
        // A negative integer is true here, so a value of -1 keeps the loop going although
        // "require" would refuse it.
        Held v = joined();
        if (!atEnd()) syntax("unexpected text" + where());
        HostValue* c = cellOf(v.v);
        if (c == nullptr) return false;
        if (c->kind == ValueKind::Integer) return c->integer != 0;
        if (c->kind == ValueKind::String) return !c->text.empty();
        return true;
    }

    void statement() {
        if (atEnd()) return;
        if (keyword("print")) {
            // The whole line is collected before it is written, so a failure in a later value
            // prints nothing of the earlier ones.
            std::string text;
            do {
                Held v = joined();
                // No space is added while the text is still empty: print "", "a" shows "a" without
                // a leading space.
                if (!text.empty()) text += ' ';
                text += printed(v);
            } while (accept(','));
            if (!atEnd()) syntax("unexpected text" + where());
            r.m_out << text << "\n";
            return;
        }
        if (keyword("require")) {
            Held v = joined();
            // The reason is worked out only when it is needed: it usually
            // reads a log, and a script that goes on has no use for it.
            if (succeeded(v.v)) return;
            // Since the return above skips the rest of the line, a mistake in the reason shows up
            // only when the value fails.
            std::string reason;
            while (accept(',')) {
                Held part = joined();
                if (!reason.empty()) reason += ' ';
                reason += printed(part);
            }
            if (!atEnd()) syntax("unexpected text" + where());
            // Quoting makes an empty text visible, as in: required value was "".
            if (reason.empty()) reason = "required value was " + r.format(v.v, true);
            fail(reason);
        }
        // "name = expr" assigns a variable.
        size_t save = pos;
        if (peekIdent()) {
            std::string name = ident();
            if (accept('=')) {
                Held v = joined();
                if (!atEnd()) syntax("unexpected text" + where());
                // The right side is evaluated before the old value is released, so "e =
                // e.NextEntry()" can still use the old e.
                r.assign(name, v.take());
                return;
            }
        }
        // No assignment to a variable, so the name is read again as the start of a member chain.
        pos = save;
        std::string member;
        Held target = expr(&member);
        // A member name has at least one character, so an empty one means that no "=" followed.
        // The chain has then already run for its effects, and its result is dropped.
        if (!member.empty()) {
            Held value = joined();
            if (!atEnd()) syntax("unexpected text" + where());
            setProperty(target, member, value);
            return;
        }
        if (!atEnd()) syntax("unexpected text" + where());
    }
};

ScriptRunner::ScriptRunner(Host& host, std::ostream& out) : m_host(host), m_out(out) {}

// Releases the variables through the host, which must therefore outlive the runner.
ScriptRunner::~ScriptRunner() {
    for (auto& [name, v] : m_vars)
        m_host.values().release(v);
}

// In "a = a" the value read holds a reference of its own, so releasing the old one here does not
// destroy it.
void ScriptRunner::assign(const std::string& name, MoaValue v) {
    auto it = m_vars.find(name);
    if (it != m_vars.end()) m_host.values().release(it->second);
    m_vars[name] = v;
}

// The name is taken as it is; one that ident cannot read would give a variable out of the script's
// reach.
void ScriptRunner::setText(const std::string& name, const std::string& text) {
    assign(name, m_host.values().makeString(text));
}

bool ScriptRunner::run(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // getline splits at LF only, so the CR of a CRLF line end is removed here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // Counted from 0 and updated by runLines through a reference: a failure on the third line
    // leaves 2 here and is reported as 3.
    size_t failedAt = 0;
    try {
        Blocks blocks = findBlocks(lines);
        runLines(lines, blocks, 0, lines.size(), 1, failedAt);
    } catch (const ScriptError& e) {
        m_error = name + ":" + std::to_string(failedAt + 1) + ": " + e.message;
        return false;
    } catch (const std::exception& e) {
        // Exceptions of the standard library, such as a failed allocation, end the run in the same
        // way.
        m_error = name + ":" + std::to_string(failedAt + 1) + ": " + e.what();
        return false;
    }
    return true;
}

ScriptRunner::Blocks ScriptRunner::findBlocks(const std::vector<std::string>& lines) {
    // One pass pairs every "while" with its "end", so that nested loops cost
    // no rescans. A line whose keyword is malformed counts as neither and
    // reports its error when it runs.
    Blocks b;
    b.close.assign(lines.size(), kNoEnd);
    std::vector<size_t> open;
    for (size_t i = 0; i < lines.size(); ++i) {
        Parser p(*this, lines[i]);
        int kind = 0;
        try {
            kind = p.blockKeyword();
        } catch (const ScriptError&) {
        }
        if (kind > 0) {
            open.push_back(i);
        } else if (kind < 0 && !open.empty()) {
            // The link is stored in both directions: for the lines while, while, end, end the
            // result is 3, 2, 1, 0. An "end" with no open loop keeps kNoEnd.
            b.close[open.back()] = i;
            b.close[i] = open.back();
            open.pop_back();
        }
    }
    return b;
}

// Calls itself for each loop body, one level deeper. All levels share at, so after an exception it
// names the innermost line that was running.
void ScriptRunner::runLines(const std::vector<std::string>& lines, const Blocks& blocks,
                            size_t from, size_t to, int depth, size_t& at) {
    for (size_t i = from; i < to; ++i) {
        at = i;
        Parser p(*this, lines[i]);
        const int kind = p.blockKeyword();
        // A paired "end" is not met here: the body stops before it and the jump below skips it.
        if (kind < 0) throw ScriptError{"\"end\" without \"while\""};
        if (kind == 0) {
            p.statement();
            continue;
        }
        // "while EXPR" ... "end": the body runs while the condition holds.
        const size_t close = blocks.close[i];
        if (close == kNoEnd || close >= to) throw ScriptError{"\"while\" without \"end\""};
        // Depth starts at 1, so 200 loops may be nested and the next one is refused.
        if (depth > kMaxNesting) throw ScriptError{nestingMessage()};
        // p has read only the keyword, so its position is where the condition starts.
        const size_t conditionAt = p.pos;
        for (;;) {
            // The body has moved at, so it is set back for errors in the condition.
            at = i;
            Parser c(*this, lines[i]);
            c.pos = conditionAt;
            if (!c.condition()) break;
            runLines(lines, blocks, i + 1, close, depth + 1, at);
        }
        // The increment of the for loop then moves on to the line after "end".
        i = close;
    }
}

std::string ScriptRunner::format(const MoaValue& v, bool quoted) {
    HostValue* c = cellOf(v);
    if (c == nullptr) return "<void>";
    switch (c->kind) {
    case ValueKind::Integer:
        return std::to_string(c->integer);
    case ValueKind::String:
        return quoted ? "\"" + c->text + "\"" : c->text;
    case ValueKind::Symbol:
        return "#" + m_host.symbols().name(c->symbol);
    case ValueKind::List: {
        std::string s = "[";
        for (size_t i = 0; i < c->items.size(); ++i) {
            if (i) s += ", ";
            // Texts inside a list are quoted whatever the caller asked for, so a list prints as
            // ["a", 1].
            s += format(c->items[i], true);
        }
        return s + "]";
    }
    case ValueKind::Object: {
        MoaValue text{0};
        c->object->DisplayText(&text);
        std::string s = cellOf(text) ? cellOf(text)->text : "<object>";
        // The text has been copied into s, so the value can go.
        m_host.values().release(text);
        return s;
    }
    default:
        return "<void>";
    }
}

} // namespace tessaro::host
