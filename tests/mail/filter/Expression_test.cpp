#include "core/log/LogNull.h"
#include "mail/filter/Expression.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace tessaro {
namespace {

class Terms : public ExpressionTermSource {
public:
    std::map<std::string, std::string> values;
    void getTermValue(const char* term, StringBuffer& out) override {
        StringBuffer t(term);
        for (const auto& [k, v] : values)
            if (t.equalsIgnoreCase(k.c_str())) out.append(v.c_str());
    }
};

TEST(Expression, Evaluation) {
    Terms terms;
    terms.values = {{"subject", "Invoice 2024 for ACME"},
                    {"from", "Bob@Example.com"},
                    {"body", "hello world"},
                    {"x-zero", "0"},
                    {"x-num", "12abc"},
                    {"x-word", "yes"},
                    {"es", ""}};
    struct Case {
        const char* expr;
        bool result;
    } cases[] = {
        {"from = \"bob@example.com\"", true},
        {"from != \"bob@example.com\"", false},
        {"subject contains \"acme\"", true},
        {"subject contains \"\"", false},
        {"subject like \"invoice*acme\"", true},
        {"subject like \"invoice?2024 for acme\"", false}, // '?' stands for itself
        {"subject like \"INVOICE 2024 FOR ACME\"", true},
        {"subject like subject", true},
        {"body contains \"WORLD\"", true},
        {"x-missing = \"\"", true},
        {"x-missing", false},
        {"\"literal\"", false},
        {"subject", true},
        {"x-zero", false},
        {"x-num", true},
        {"x-word", true},
        // not binds to the single value after it; the comparison stays unreduced.
        {"not subject = \"nothing like this\"", false},
        {"not (subject = \"nothing like this\")", true},
        {"from = \"x\" or subject contains \"invoice\"", true},
        // Left to right, no precedence: (true or false) and false.
        {"subject contains \"acme\" or from = \"x\" and from = \"y\"", false},
        {"(from = \"bob@example.com\"", true},
        {"from > \"a\" && from < \"c\" && from >= \"bob@example.com\" && from <= "
         "\"bob@example.com\"",
         true},
        {"from <> \"bob@example.com\" || !x-zero", true},
        {"", false},
        {"()", false},
        // A word that begins with "not" splits: not + the (empty) term es.
        {"notes", true},
        // A backslash keeps such a name a term.
        {"\\notes", false},
    };
    LogNull log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        Expression e(c.expr);
        EXPECT_EQ(e.evaluateExpression(terms, log, true), c.result);
    }
}

TEST(Expression, BalancingIsStored) {
    Terms terms;
    LogNull log;
    Expression a("((x");
    // Only the stored text matters here, not what the terms make of it.
    (void)a.evaluateExpression(terms, log, false);
    EXPECT_STREQ(a.getText(), "((x))");
    Expression b("x))");
    (void)b.evaluateExpression(terms, log, false);
    EXPECT_STREQ(b.getText(), "((x))");
}

TEST(Expression, Tokens) {
    Expression::Stack t;
    Expression::tokenize("origin and \"a \\\" b\" andx an", t);
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0]->kind(), ExpressionToken::TOK_OR);
    EXPECT_STREQ(t[1]->getText(), "igin");
    EXPECT_EQ(t[2]->kind(), ExpressionToken::TOK_AND);
    EXPECT_EQ(t[3]->kind(), ExpressionToken::TOK_LITERAL);
    EXPECT_STREQ(t[3]->getText(), "a \" b");
    EXPECT_EQ(t[4]->kind(), ExpressionToken::TOK_AND);
    EXPECT_STREQ(t[5]->getText(), "x");
    // Only the full keyword counts: "an" is a term.
    EXPECT_EQ(t[6]->kind(), ExpressionToken::TOK_TERM);
    EXPECT_STREQ(t[6]->getText(), "an");
}

} // namespace
} // namespace tessaro
