#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class LogBase;

// Answers the value of a named term while a filter is evaluated.
class ExpressionTermSource {
public:
    virtual ~ExpressionTermSource() = default;
    virtual void getTermValue(const char* term, StringBuffer& out) {}
};

// One token of a filter expression.
class ExpressionToken {
public:
    enum Kind : int32_t {
        TOK_FALSE = 0,
        TOK_TRUE = 1,
        TOK_NOTHING = 2,
        TOK_NEGATE = 3,
        TOK_AND = 4,
        TOK_OR = 5,
        TOK_LIKE = 6,
        TOK_EQUALS = 7,
        TOK_GT = 8,
        TOK_LT = 9,
        TOK_LTE = 10,
        TOK_GTE = 11,
        TOK_NE = 12,
        TOK_LITERAL = 13,
        TOK_TERM = 14,
        TOK_LPAREN = 15,
        TOK_RPAREN = 16,
        TOK_CONTAINS = 17,
    };

    ExpressionToken(int32_t kind, const char* text) { set(kind, text); }
    virtual ~ExpressionToken() = default;

    void set(int32_t kind, const char* text) {
        m_kind = kind;
        m_text.setString(text ? text : "");
    }
    int32_t kind() const { return m_kind; }
    const char* getText() const { return m_text.getString(); }
    void describe(StringBuffer& out) const;

    bool isValue() const { return m_kind == TOK_LITERAL || m_kind == TOK_TERM; }
    bool isBoolean() const { return m_kind == TOK_FALSE || m_kind == TOK_TRUE; }
    bool isLogicalOp() const { return m_kind == TOK_AND || m_kind == TOK_OR; }
    bool isComparisonOp() const {
        return (m_kind >= TOK_LIKE && m_kind <= TOK_NE) || m_kind == TOK_CONTAINS;
    }
    void valueText(ExpressionTermSource& source, StringBuffer& out) const;
    bool truthValue(ExpressionTermSource& source) const;

private:
    int32_t m_kind = TOK_NOTHING;
    StringBuffer m_text;
};

// A mail filter such as  subject contains "invoice" and not (from = "x@y")
// evaluated strictly left to right by a small shift/reduce machine.
class Expression {
public:
    using Stack = std::vector<std::unique_ptr<ExpressionToken>>;

    explicit Expression(const char* text);
    virtual ~Expression() = default;

    const char* getText() const { return m_text.getString(); }
    [[nodiscard]] bool evaluateExpression(ExpressionTermSource& source, LogBase& log, bool verbose);
    bool shiftReduce(Stack& tokens, ExpressionTermSource& source, LogBase& log, bool verbose);
    [[nodiscard]] bool reduceTop(Stack& stack, ExpressionTermSource& source, LogBase& log,
                                 bool verbose);

    // The tokens of a text, as the evaluator reads them.
    static void tokenize(const char* text, Stack& out);

private:
    void balance();

    StringBuffer m_text;
};

} // namespace tessaro
