// Multi-class selection: chosen members of several classes, one generic record per row.
#include "sqltestrecords.h"

#include <algorithm>
#include <gmock/gmock.h>

using namespace sqltest;

namespace
{

// Stores two parents and seven children: for red and green each a single of size 1 and two items
// of sizes 10 and 20, and one loose child of size 30. The row counts in the tests below follow
// from these numbers.
class HIntentSelect : public SqlFixture
{
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, because the saves below need what it prepares.
        SqlFixture::SetUp();
        for (const char* name : {"red", "green"}) {
            HSharedPtr p(new TParent());
            p->setString("name", name);
            TChild single(QString(name) + "-single", 1);
            p->setHIntent("child", &single);
            p->setHIntentList("items", {HSharedPtr(new TChild(name, 10)),
                                        HSharedPtr(new TChild(QString(name) + "-2", 20))});
            ASSERT_GT(p->save(-1, ""), 0);
        }
        ASSERT_GT(HSharedPtr(new TChild("loose", 30))->save(-1, ""), 0);
    }
};

// Sorted so that the tests compare which members exist and do not depend on their order.
QStringList sortedNames(const HSharedPtr& r)
{
    QStringList names = r->getMemberNames();
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(HIntentSelect, JoinsClassesAndReturnsOnlySelectedMembersUnderTheirAliases)
{
    // Blanks around the dot and before the alias are accepted. Only the labels red and green equal
    // a parent's name, and both belong to items of size 10, which gives two rows.
    QStringList select = {"TParent.name", "TChild . size (sz)"};
    QString group;
    bool ok = false;
    const HIntentList rows =
        CHIntent::selectObjects(select, ok, "TParent.name = TChild.label", group);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 2);
    for (const HSharedPtr& r : rows) {
        EXPECT_EQ(r->getClassName(), "CHIntent");
        EXPECT_EQ(sortedNames(r), QStringList({"name", "sz"})) << "hidden ids are removed again";
        EXPECT_EQ(r->getLongLong("sz", ok), 10);
    }

    // Naming h_id in the list keeps it in the result under its alias, while an id added for
    // internal use is removed. Green was saved second, hence the id 2.
    select = QStringList{"TParent.h_id(id)", "TParent.name"};
    const HIntentList ids = CHIntent::selectObjects(select, ok, "TParent.name = {green}", group);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ids.size(), 1);
    EXPECT_EQ(sortedNames(ids.at(0)), QStringList({"id", "name"}));
    EXPECT_EQ(ids.at(0)->getLongLong("id", ok), 2);
}

TEST_F(HIntentSelect, ExpandsStarAddsConditionClassesAndLoadsSelectedChildren)
{
    QStringList select = {"TChild.*", "TParent.name"};
    QString group;
    bool ok = false;
    HIntentList rows = CHIntent::selectObjects(select, ok, "TChild.label = {loose}", group);
    ASSERT_TRUE(ok);
    // The caller's list is changed in place: the star entry is gone and the members of TChild are
    // added after the remaining name. A list to be used again has to be set again.
    EXPECT_EQ(select.first(), "TParent.name");
    EXPECT_TRUE(select.contains("TChild.label"));
    EXPECT_EQ(rows.size(), 2) << "one row per parent beside the one child";

    // A class only in the condition joins the FROM list.
    select = QStringList{"TParent.name"};
    // Three children have a size of at least 20, so joining them with two parents gives 3 * 2 = 6
    // rows, which distinct reduces to one per parent.
    rows = CHIntent::selectObjects(select, ok, "TChild.size >= {20}", group, true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(rows.size(), 2) << "distinct over the parent's name and its hidden id";

    // Child members can be selected like plain ones; the alias one also replaces the member name
    // under which the single child is found.
    select = QStringList{"TParent.name", "TParent.items", "TParent.child(one)"};
    rows = CHIntent::selectObjects(select, ok, "TParent.name = {red}", group);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 1);
    const HIntentList items = rows.at(0)->getHIntentList("items", ok);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(text(items.at(0), "label"), "red");
    EXPECT_EQ(text(items.at(1), "label"), "red-2");
    HSharedPtr one = rows.at(0)->getHIntent("one", ok);
    ASSERT_TRUE(one);
    EXPECT_EQ(text(one, "label"), "red-single");
}

TEST_F(HIntentSelect, GroupsLimitsAndRefusesUnknownNames)
{
    QStringList select = {"TChild.size"};
    QString group = "TChild.size";
    bool ok = false;
    HIntentList rows = CHIntent::selectObjects(select, ok, QString(), group);
    ASSERT_TRUE(ok);
    // The group text is rewritten in place to the stored column name with its kind suffix, so it
    // is cleared before the next query.
    EXPECT_EQ(group, "TChild.size_h_LONGLONG");
    EXPECT_EQ(rows.size(), 4) << "sizes 1, 10, 20 and 30";

    group.clear();
    select = QStringList{"TChild.label"};
    EXPECT_EQ(CHIntent::selectObjects(select, ok, QString(), group, false, 0, 3).size(), 3);
    // The last two arguments are offset and limit: of seven children, skipping five leaves two
    // although three are allowed.
    EXPECT_EQ(CHIntent::selectObjects(select, ok, QString(), group, false, 5, 3).size(), 2);

    struct Case {
        QStringList select;
        const char* condition;
        const char* printed;
    };
    // A refusal may be silent: a bare value without braces and a member without its class print
    // nothing, so ok and the empty list are the signs to check.
    const Case cases[] = {
        {{"TNobody.x"}, "", "Class TNobody not registered or doesn't exist\n"},
        {{"TChild.nothing"}, "", "Variable nothing not found in class TChild\n"},
        {{"TChild.label"}, "TChild.label = 5", ""},
        {{"TChild.label"},
         "TChild.label = TChild.nope",
         "Variable nope not found in class TChild\n"},
        {{"label"}, "", ""},
        {{"TChild.label"}, "TChild.label = {x", "Error parsing ident/value at TChild.label = {\n"},
    };
    // Copied per round because selectObjects takes the list by reference and may change it, while
    // the table is const.
    for (Case c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(CHIntent::selectObjects(c.select, ok, c.condition, group).isEmpty());
        EXPECT_FALSE(ok);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.condition;
    }
}
