// The condition language: its grammar, its error messages, and conditions as finder queries
// whose literals are bound, never executed.
#include "querycondition.h"
#include "sqlquery.h"
#include "sqltestrecords.h"

#include <gmock/gmock.h>

using namespace sqltest;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(ConditionParser, WritesTheIntermediateFormOrTheErrorOfItsGrammar)
{
    struct Case {
        const char* condition;
        const char* form;    // null: an error
        const char* printed; // what the parser prints
    };
    const Case cases[] = {
        {"a=b", "a|$|=|$|b", ""},
        {"  a = {x y}  ", "a|$|=|$|\"x%20y\"", ""},
        {"(a = {x y}) and b like c", "( a|$|=|$|\"x%20y\" ) AND b|$|like|$|c", ""},
        {"a <> {x}", "a|$|<>|$|\"x\"", ""},
        {"a < {x}", "a|$|<|$|\"x\"", ""},
        {"a<={x}", "a|$|<=|$|\"x\"", ""},
        {"a>{1} OR a>={2} or a!={3} AND a=={4}",
         "a|$|>|$|\"1\" OR a|$|>=|$|\"2\" OR a|$|!=|$|\"3\" AND a|$|==|$|\"4\"", ""},
        {"A like {%x%}", "A|$|like|$|\"%25x%25\"", ""},
        {"a LIKE {%x%}", "a|$|LIKE|$|\"%25x%25\"", ""},
        {"a={x}and b={y}", nullptr, "Error parsing, expecting a space at a={x}an\n"},
        {"(a={x}", nullptr, "Error parsing, expecting a ) at (a={x\n"},
        {"a={x})", nullptr, "Error parsing, additional parenthese  a={x}\n"},
        {"a={x", nullptr, "Error parsing ident/value at a={\n"},
        {"a={}", nullptr, "Error parsing ident/value at a=\n"},
        {"={x}", nullptr, "Error parsing ident at ={x}\n"},
        {"a lik {x}", nullptr, "Error parsing operator at a li\n"},
        {"a={x} AN b={y}", nullptr, "Error parsing string operator at a={x} A\n"},
        {"a={x} XOR b={y}", nullptr, "Error parsing string operator at a={x}\n"},
    };
    for (const Case& c : cases) {
        CaptureStdout();
        const QString form = CConditionParser(c.condition).parse();
        const std::string printed = GetCapturedStdout();
        if (c.form)
            EXPECT_EQ(form.toStdString(), c.form) << c.condition;
        else
            EXPECT_TRUE(form.isNull()) << c.condition;
        EXPECT_EQ(printed, c.printed) << c.condition;
    }
}

TEST(ConditionParser, CompilesLiteralsToBoundParametersAndNamesToColumns)
{
    const auto columns = [](const QString& id) {
        return id == "a" || id == "b" ? CSqlQuery::quote(id + "_h_STRING") : QString();
    };
    QString sql;
    QStringList values;
    ASSERT_TRUE(compileCondition(
        CConditionParser("(a={it's; --\"x\"} OR a=b) and b like {100%20%}").parse(), columns, sql,
        values));
    EXPECT_EQ(
        sql.toStdString(),
        " ( \"a_h_STRING\" = ? OR \"a_h_STRING\" = \"b_h_STRING\" )  AND \"b_h_STRING\" like ?");
    EXPECT_EQ(values, QStringList({"it's; --\"x\"", "100%20%"}));

    sql.clear();
    EXPECT_FALSE(compileCondition(CConditionParser("a=5").parse(), columns, sql, values))
        << "a bare word on the right names a member";
}

using ConditionFinder = SqlFixture;

TEST_F(ConditionFinder, FindsByConditionWithLiteralsTakenLiterally)
{
    const QStringList names = {"plain", "it's; DROP TABLE TParent; --", "x\" OR \"1\"=\"1",
                               "my value"};
    for (const QString& n : names) {
        HSharedPtr p(new TParent());
        p->setString("name", n);
        p->setBool("enabled", n == "plain");
        ASSERT_GT(p->save(-1, ""), 0);
    }
    bool ok = false;
    for (const QString& n : names) {
        HSharedPtr found = CHIntent::findFirstByCondition("TParent", ok, "name = {" + n + "}");
        ASSERT_TRUE(ok && found) << n.toStdString();
        EXPECT_EQ(text(found, "name"), n);
    }
    EXPECT_EQ(CHIntent::countRows("TParent"), 4);

    EXPECT_EQ(
        CHIntent::findAllByCondition("TParent", ok, "name like {%a%} and enabled = {FALSE}").size(),
        2);
    EXPECT_EQ(CHIntent::findAllByCondition(
                  "TParent", ok, "(name = {plain} OR name = {my value}) AND enabled={TRUE}")
                  .size(),
              1);
    const HIntentList ordered =
        CHIntent::findAllByCondition("TParent", ok, "enabled = {FALSE}", 0, 2, "name", false);
    ASSERT_EQ(ordered.size(), 2);
    EXPECT_EQ(text(ordered.at(0), "name"), "x\" OR \"1\"=\"1");

    // A member compared with a member; an unknown member or a malformed condition finds nothing.
    EXPECT_EQ(CHIntent::findAllByCondition("TParent", ok, "name = name").size(), 4);
    EXPECT_TRUE(CHIntent::findAllByCondition("TParent", ok, "name = 5").isEmpty());
    EXPECT_FALSE(ok);
    CaptureStdout();
    EXPECT_FALSE(CHIntent::findFirstByCondition("TParent", ok, "name = {x"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetCapturedStdout(), "Error parsing ident/value at name = {\n");

    HSharedPtr none = CHIntent::findFirstByCondition("TParent", ok, "name = {nobody}");
    EXPECT_FALSE(none);
    EXPECT_TRUE(ok) << "no row is no failure";
}
