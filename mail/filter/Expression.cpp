/*
 * Evaluates a filter expression to true or false, asking an ExpressionTermSource for the values of
 * its terms. evaluateExpression evens out the parentheses in the stored text, tokenize cuts that
 * text into a token list, and shiftReduce moves the tokens one at a time onto a stack that
 * reduceTop collapses from the top. Each result is written back into a token already on the stack,
 * so no tree is built and terms are looked up while the reduction runs. The token left at the
 * bottom of the stack gives the answer.
 */
#include "mail/filter/Expression.h"

#include "core/log/LogBase.h"
#include "core/text/TextSearch.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace tessaro {

namespace {

// describe indexes this table by token kind, so the rows must stay in the order of the kind
// values.
const char kKindNames[18][18] = {
    "TOK_FALSE", "TOK_TRUE",    "nothing",  "TOK_NEGATE", "TOK_AND",    "TOK_OR",
    "TOK_LIKE",  "TOK_EQUALS",  "TOK_GT",   "TOK_LT",     "TOK_LTE",    "TOK_GTE",
    "TOK_NE",    "TOK_LITERAL", "TOK_TERM", "TOK_LPAREN", "TOK_RPAREN", "TOK_CONTAINS",
};

// Works like strcmp on lower-cased bytes, so the order follows the text and not a numeric value:
// "10" against "9" gives '1' - '9' = -8, and "10" counts as the smaller.
int compareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = std::tolower(static_cast<unsigned char>(*a));
        int cb = std::tolower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

// Only the text side is lower-cased, so kw must be given in lower case. A text shorter than kw
// fails at its NUL and is not read past it.
bool startsNoCase(const char* p, const char* kw) {
    for (; *kw; ++p, ++kw)
        if (std::tolower(static_cast<unsigned char>(*p)) != *kw) return false;
    return true;
}

const char* opText(int32_t kind) {
    switch (kind) {
    case ExpressionToken::TOK_LIKE:
        return " like ";
    case ExpressionToken::TOK_CONTAINS:
        return " contains ";
    case ExpressionToken::TOK_EQUALS:
        return " = ";
    case ExpressionToken::TOK_NE:
        return " != ";
    case ExpressionToken::TOK_GT:
        return " > ";
    case ExpressionToken::TOK_LT:
        return " < ";
    case ExpressionToken::TOK_GTE:
        return " >= ";
    case ExpressionToken::TOK_LTE:
        return " <= ";
    default:
        return " ";
    }
}

} // namespace

void ExpressionToken::describe(StringBuffer& out) const {
    out.append(m_kind >= 0 && m_kind < 18 ? kKindNames[m_kind] : "?");
    out.append(": ");
    out.appendSb(m_text);
    out.appendChar('\n');
}

// Supplies the text a token brings to a comparison: a reduced TRUE compares as "1", and a kind
// with no text of its own, such as FALSE, as "0".
void ExpressionToken::valueText(ExpressionTermSource& source, StringBuffer& out) const {
    if (m_kind == TOK_TRUE)
        out.appendChar('1');
    else if (m_kind == TOK_LITERAL)
        out.appendSb(m_text);
    else if (m_kind == TOK_TERM)
        source.getTermValue(m_text.getString(), out);
    else
        out.appendChar('0');
}

// A literal is false here whatever its text. A term is false when its value is empty; a value that
// starts with an integer is judged by that number, and other text is true. So "0" and "0 items"
// give false, "12" and "abc" give true.
bool ExpressionToken::truthValue(ExpressionTermSource& source) const {
    if (m_kind == TOK_TRUE) return true;
    if (m_kind != TOK_TERM) return false;
    StringBuffer v;
    source.getTermValue(m_text.getString(), v);
    if (v.getSize() == 0) return false;
    int n = 0;
    if (std::sscanf(v.getString(), "%d", &n) == 1) return n != 0;
    return true;
}

Expression::Expression(const char* text) : m_text(text) {}

// At most one of the two branches runs, since the counts are taken once: "(a" gets one ")" at the
// end, "a)" one "(" at the front.
void Expression::balance() {
    int32_t open = m_text.countChar('('), close = m_text.countChar(')');
    if (close < open) m_text.appendCharN(')', open - close);
    if (open < close) m_text.prepend(std::string(size_t(close - open), '(').c_str());
}

void Expression::tokenize(const char* text, Stack& out) {
    const char* p = text;
    auto push = [&](int32_t kind, const std::string& t) {
        out.push_back(std::make_unique<ExpressionToken>(kind, t.c_str()));
    };
    static const struct {
        const char* word;
        int32_t kind;
    } kKeywords[] = {
        {"like", ExpressionToken::TOK_LIKE},  {"contains", ExpressionToken::TOK_CONTAINS},
        {"not", ExpressionToken::TOK_NEGATE}, {"or", ExpressionToken::TOK_OR},
        {"||", ExpressionToken::TOK_OR},      {"and", ExpressionToken::TOK_AND},
        {"&&", ExpressionToken::TOK_AND}};
    // The first match wins, so a longer operator must stand before its own prefix: with "<" ahead
    // of "<=", the text "<=" would become two tokens.
    static const struct {
        const char* op;
        int32_t kind;
    } kOps[] = {{"<=", ExpressionToken::TOK_LTE}, {">=", ExpressionToken::TOK_GTE},
                {"!=", ExpressionToken::TOK_NE},  {"!", ExpressionToken::TOK_NEGATE},
                {"<>", ExpressionToken::TOK_NE},  {"=", ExpressionToken::TOK_EQUALS},
                {">", ExpressionToken::TOK_GT},   {"<", ExpressionToken::TOK_LT}};
    while (*p) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++p;
            continue;
        }
        if (c == '(' || c == ')') {
            push(c == '(' ? ExpressionToken::TOK_LPAREN : ExpressionToken::TOK_RPAREN, "");
            ++p;
            continue;
        }
        bool matched = false;
        for (const auto& k : kKeywords) {
            if (startsNoCase(p, k.word)) {
                push(k.kind, "");
                p += std::strlen(k.word);
                matched = true;
                break;
            }
        }
        if (matched) continue;
        for (const auto& o : kOps) {
            if (std::strncmp(p, o.op, std::strlen(o.op)) == 0) {
                push(o.kind, "");
                p += std::strlen(o.op);
                matched = true;
                break;
            }
        }
        if (matched) continue;
        std::string word;
        // A backslash takes the next character as it is, so "a\"b" yields a"b. An unclosed quote
        // runs to the end of the text, and an empty pair still yields a literal.
        if (c == '"') {
            ++p;
            while (*p && *p != '"') {
                if (*p == '\\' && p[1]) ++p;
                word += *p++;
            }
            if (*p == '"') ++p;
            push(ExpressionToken::TOK_LITERAL, word);
            continue;
        }
        // A term ends only at white space or a parenthesis, so a=b without spaces is one term; a
        // backslash lets either into the name. The first character here is neither, so at least
        // one is consumed and the outer loop advances.
        while (*p && !std::strchr(" \t\r\n()", *p)) {
            if (*p == '\\' && p[1]) ++p;
            word += *p++;
        }
        push(ExpressionToken::TOK_TERM, word);
    }
}

bool Expression::evaluateExpression(ExpressionTermSource& source, LogBase& log, bool verbose) {
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) {
        ctx = std::make_unique<LogContextExitor>(log, "evaluateExpression");
        log.LogData("expression", m_text.getString());
    }
    // Must come before tokenize, which reads the same m_text. The change stays in the object, and
    // a second evaluation finds the counts already equal.
    balance();
    if (verbose) log.LogData("balancedExpression", m_text.getString());
    Stack tokens;
    tokenize(m_text.getString(), tokens);
    bool r = shiftReduce(tokens, source, log, verbose);
    if (verbose) log.LogInfo(r ? "expression evaluates to TRUE" : "expression evaluates to FALSE");
    return r;
}

// Reduces after every shift, so AND and OR have equal rank and group from the left: TRUE or FALSE
// and FALSE becomes (TRUE or FALSE) and FALSE, which is FALSE. Parentheses are the way to group
// otherwise.
bool Expression::shiftReduce(Stack& tokens, ExpressionTermSource& source, LogBase& log,
                             bool verbose) {
    if (verbose) {
        StringBuffer all;
        for (const auto& t : tokens)
            t->describe(all);
        log.LogInfo(all.getString());
        log.LogInfo("BEGIN SHIFT/REDUCE PHASE");
    }
    Stack stack;
    for (auto& t : tokens) {
        // The move leaves a null pointer in tokens, which is why the list is described before this
        // loop and cleared after it.
        stack.push_back(std::move(t));
        while (reduceTop(stack, source, log, verbose)) {
        }
    }
    tokens.clear();
    // Reached by a text without tokens, and also by "()", whose pair is dropped from the stack.
    if (stack.empty()) return false;
    return stack.front()->truthValue(source);
}

bool Expression::reduceTop(Stack& stack, ExpressionTermSource& source, LogBase& log, bool verbose) {
    const size_t n = stack.size();
    if (n < 2) return false;
    // These refer to tokens the stack owns. Popping destroys top and mid, so each rule stores its
    // result in the surviving token first and reads neither of them afterwards.
    ExpressionToken& top = *stack[n - 1];
    ExpressionToken& mid = *stack[n - 2];
    ExpressionToken* low = n >= 3 ? stack[n - 3].get() : nullptr;
    using T = ExpressionToken;
    auto popTwo = [&]() {
        stack.pop_back();
        stack.pop_back();
    };

    if (low && low->kind() == T::TOK_LPAREN && top.kind() == T::TOK_RPAREN &&
        (mid.isValue() || mid.isBoolean())) {
        low->set(mid.kind(), mid.getText());
        popTwo();
        if (verbose) log.LogInfo("reduced {lparen} {value} {rparen}");
        return true;
    }
    if (low && top.isBoolean() && mid.isLogicalOp() && low->isBoolean()) {
        // Both sides are already reduced at this point, so nothing is short-circuited: comparisons
        // on the right have looked up their terms even when the left is FALSE and the operator is
        // AND.
        bool a = low->kind() == T::TOK_TRUE, b = top.kind() == T::TOK_TRUE;
        bool isAnd = mid.kind() == T::TOK_AND;
        bool r = isAnd ? (a && b) : (a || b);
        if (verbose) {
            std::string s = std::string("evaluating: ") + (a ? "TRUE" : "FALSE") +
                            (isAnd ? " AND " : " OR ") + (b ? "TRUE" : "FALSE");
            log.LogInfo(s.c_str());
            log.LogInfo("reduced {logical-value} {logical-op} {logical-value}\n");
        }
        low->set(r ? T::TOK_TRUE : T::TOK_FALSE, "");
        popTwo();
        return true;
    }
    if (low && top.isValue() && mid.isComparisonOp() && low->isValue()) {
        StringBuffer left, right;
        low->valueText(source, left);
        top.valueText(source, right);
        bool r = false;
        switch (mid.kind()) {
        case T::TOK_LIKE:
            // Wildcards count only in a pattern written in the expression. A "*" or "?" in a value
            // fetched for a term is compared as an ordinary character.
            if ((right.containsChar('*') || right.containsChar('?')) && top.kind() != T::TOK_TERM)
                r = wildcardMatch(left.getString(), right.getString(), false);
            else
                r = left.equalsIgnoreCase(right.getString());
            break;
        case T::TOK_CONTAINS:
            // An empty right side is contained in nothing, whatever the left side holds.
            r = right.getSize() != 0 && stristr(left.getString(), right.getString()) != nullptr;
            break;
        default: {
            int c = compareNoCase(left.getString(), right.getString());
            switch (mid.kind()) {
            case T::TOK_EQUALS:
                r = c == 0;
                break;
            case T::TOK_NE:
                r = c != 0;
                break;
            case T::TOK_GT:
                r = c > 0;
                break;
            case T::TOK_LT:
                r = c < 0;
                break;
            case T::TOK_LTE:
                r = c <= 0;
                break;
            case T::TOK_GTE:
                r = c >= 0;
                break;
            default:
                break;
            }
        }
        }
        if (verbose) {
            std::string s =
                std::string("evaluating: ") + low->getText() + opText(mid.kind()) + top.getText();
            log.LogInfo(s.c_str());
            log.LogInfo(r ? "result = TRUE" : "result = FALSE");
            log.LogInfo("reduced {value} {binop} {value}");
        }
        low->set(r ? T::TOK_TRUE : T::TOK_FALSE, "");
        popTwo();
        return true;
    }
    // Negation takes the first operand that lands on top of it, before a following operator is
    // shifted: not x = "1" negates x alone, while not (x = "1") negates the comparison.
    if (mid.kind() == T::TOK_NEGATE && (top.isValue() || top.isBoolean())) {
        bool r = !top.truthValue(source);
        if (verbose) {
            std::string s = std::string("evaluating: !") + top.getText();
            log.LogInfo(s.c_str());
            log.LogInfo(r ? "result = TRUE" : "result = FALSE");
            log.LogInfo("reduced {negation} {value}");
        }
        mid.set(r ? T::TOK_TRUE : T::TOK_FALSE, "");
        stack.pop_back();
        return true;
    }
    if (mid.kind() == T::TOK_LPAREN && top.kind() == T::TOK_RPAREN) {
        popTwo();
        if (verbose) log.LogInfo("reduced {lparen} {rparen}");
        // The stack is back to what it was before the "(" was shifted, when no rule applied, so
        // the caller's loop can stop although two tokens were removed.
        return false;
    }
    return false;
}

} // namespace tessaro
