// Table mapping, row persistence and row reading against a real database file.
#include "sqlquery.h"
#include "sqltestrecords.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMap>
#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sqltest;

namespace
{

// Builds an unsaved record with scalars, lists and children for the tests below. The lists hold an
// empty string, a string with a space, and negative and zero numbers, which a careless list
// encoding would lose. One single child and two list children mean that saving it adds three
// TChild rows and three link rows, and many counts below rest on that.
HSharedPtr newParent(const QString& name)
{
    HSharedPtr p(new TParent());
    p->setString("name", name);
    p->setBool("enabled", true);
    p->setDouble("score", 2.5);
    p->setStringList("tags", {"a", "", "c d"});
    p->setIntList("nums", {-3, 0, 12});
    p->setDoubleList("ratios", {0.5, -1.25});
    p->setBoolList("flags", {true, false});
    TChild child("single", 1);
    p->setHIntent("child", &child);
    TChild first("first", 10);
    TChild second("second", 20);
    // The list holds shared pointers, which delete what they own, so the stack objects are cloned
    // to the heap before they are handed over.
    p->setHIntentList("items", {HSharedPtr(first.clone()), HSharedPtr(second.clone())});
    return p;
}

// Same members with the same values, children compared member by member.
void expectSameRecord(const HSharedPtr& a, const HSharedPtr& b, const QString& where = "record")
{
    // ASSERT macros return only from the current call. A mismatch in a nested child ends that
    // child's comparison, while the caller's loop goes on to its next member.
    ASSERT_TRUE(a && b) << where.toStdString();
    QStringList names = a->getMemberNames();
    QStringList other = b->getMemberNames();
    // Both name lists are sorted so that members added in a different order still count as equal.
    std::sort(names.begin(), names.end());
    std::sort(other.begin(), other.end());
    ASSERT_EQ(names, other) << where.toStdString();
    bool ok = false;
    for (const QString& n : names) {
        const int type = a->getMemberType(n);
        ASSERT_EQ(type, b->getMemberType(n)) << n.toStdString();
        // The path grows with each level, so a failure names its place: "record", then
        // "record.items[1]", then "record.items[1].label".
        const QString at = where + "." + n;
        if (type == HMemberType::hIntent()) {
            expectSameRecord(a->getHIntent(n, ok), b->getHIntent(n, ok), at);
        } else if (type == HMemberType::hIntentList()) {
            const HIntentList la = a->getHIntentList(n, ok), lb = b->getHIntentList(n, ok);
            // The sizes must match before the loop, because lb.at(i) would run out of range on a
            // shorter second list.
            ASSERT_EQ(la.size(), lb.size()) << at.toStdString();
            for (int i = 0; i < la.size(); ++i)
                expectSameRecord(la.at(i), lb.at(i), at + QString("[%1]").arg(i));
        } else if (type == HMemberType::intList()) {
            EXPECT_EQ(a->getIntList(n, ok), b->getIntList(n, ok)) << at.toStdString();
        } else if (type == HMemberType::doubleList()) {
            EXPECT_EQ(a->getDoubleList(n, ok), b->getDoubleList(n, ok)) << at.toStdString();
        } else if (type == HMemberType::boolList()) {
            EXPECT_EQ(a->getBoolList(n, ok), b->getBoolList(n, ok)) << at.toStdString();
        } else {
            // Kinds without a branch of their own are compared as whole members through their
            // equality operator.
            EXPECT_EQ(*a->findMember(n), *b->findMember(n)) << at.toStdString();
        }
    }
}

// Collects the labels in list order, so comparing the result checks the order of the children as
// well as their presence.
QStringList itemLabels(const HSharedPtr& p)
{
    bool ok = false;
    QStringList labels;
    for (const HSharedPtr& item : p->getHIntentList("items", ok))
        labels.append(text(item, "label"));
    return labels;
}

} // namespace

using HIntentSchema = SqlFixture;

TEST_F(HIntentSchema, CreatesClassAndLinkTablesWithTaggedColumnsAndIndexes)
{
    const QStringList tables = CHIntent::listTables();
    EXPECT_TRUE(tables.contains("TParent"));
    EXPECT_TRUE(tables.contains("TParent_polymorphic"));
    EXPECT_TRUE(tables.contains("TChild"));

    QMap<QString, QString> types;
    CDBConnectionPtr c = CDBConnectionPool::instance().acquireConnection();
    CDBStatement* s = c->prepare("SELECT name, type, pk FROM pragma_table_info('TParent')");
    ASSERT_TRUE(s && s->execute());
    // The row is read before next() is called, because execute() already stands on the first row.
    // Stepping first would skip a column and break the size check below.
    while (s->columnCount() > 0) {
        types.insert(s->columnText(0), s->columnText(1));
        if (!s->next())
            break;
    }
    // The statement goes back to its connection before the connection goes back to the pool.
    c->releaseStatement(s);
    CDBConnectionPool::instance().releaseConnection(c, false);
    EXPECT_EQ(types.value("h_id_h_LONGLONG"), "INTEGER");
    EXPECT_EQ(types.value("enabled_h_BOOL"), "VARCHAR(6)");
    EXPECT_EQ(types.value("score_h_DOUBLE"), "DOUBLE");
    EXPECT_EQ(types.value("tags_h_STRINGLIST"), "TEXT");
    EXPECT_EQ(types.value("child_h_HINTENT"), "TEXT");
    EXPECT_EQ(types.value("items_h_HINTENTLIST"), "TEXT");
    EXPECT_EQ(types.value("created_at_h_STRING"), "TEXT");
    // The nine members set in newParent plus five common columns: the id, attachable_id,
    // attachable_type, created_at and update_at.
    EXPECT_EQ(types.size(), 14);
    EXPECT_THAT(column("SELECT sql FROM sqlite_master WHERE name='TParent'").value(0).toStdString(),
                ::testing::HasSubstr("\"h_id_h_LONGLONG\" INTEGER PRIMARY KEY AUTOINCREMENT"));

    EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type='index' AND "
                     "tbl_name='TParent_polymorphic' ORDER BY name"),
              QStringList({"TParent_index_ONE", "TParent_index_THREE", "TParent_index_TWO"}));
    EXPECT_EQ(column("PRAGMA journal_mode"), QStringList{"wal"});
}

TEST_F(HIntentSchema, SecondSyncChangesNothing)
{
    // A snapshot of the whole schema as text. Joining with NULL gives NULL in SQL, so ifnull keeps
    // the entries that have no SQL of their own, such as automatic indexes, from losing their name
    // and type.
    const QStringList before =
        column("SELECT type || name || ifnull(sql,'') FROM sqlite_master ORDER BY name");
    ::testing::internal::CaptureStdout();
    // The tables are synced twice more, once for all classes and once through a single prototype.
    // Neither may print anything or alter the snapshot.
    CHIntent::createTablesForAllClasses();
    EXPECT_TRUE(CHIntent::getRegisteredPrototype("TParent")->createTable());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(column("SELECT type || name || ifnull(sql,'') FROM sqlite_master ORDER BY name"),
              before);
}

namespace
{
// A class whose table is created by hand first: an older layout of the same class.
class TEvolving : public CHIntentInheritor
{
public:
    // Declares the newer layout. "label" is a string here but a number in the hand-made table, and
    // the other four members have no column there. The key member "serial" is what the unique
    // index TEvolving_index is built on.
    TEvolving()
    {
        setClassName("TEvolving");
        setString("label", QString(""));
        setString("note", QString(""));
        // The default is true on purpose: the old row must read back false, which shows that the
        // value comes from the added column and not from this constructor.
        setBool("on", true);
        setStringList("words", QStringList());
        setLongLong("serial", 0);
        enableActiveRecord();
        addKeyMember("serial");
    }
    // clone() carries over the current member values, while create() starts again from the
    // constructor's defaults.
    CHIntent* clone() const override { return new TEvolving(*this); }
    CHIntent* create() const override { return new TEvolving(); }
};
} // namespace

TEST_F(HIntentSchema, NewMembersAreAddedWithDefaultAndMismatchIsReported)
{
    // The class has to be registered first, since the prototype fetched below is looked up by this
    // name.
    CHIntent::registerClass("TEvolving", HSharedPtr(new TEvolving()));
    CDBConnectionPtr c = CDBConnectionPool::instance().acquireConnection();
    // The older table: "label" stored as a number, no "note", "on", "words" or "serial".
    for (const char* sql :
         {"CREATE TABLE TEvolving (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
          "attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING "
          "TEXT, "
          "update_at_h_STRING TEXT, label_h_LONGLONG INTEGER)",
          "INSERT INTO TEvolving (label_h_LONGLONG) VALUES (7)"}) {
        CDBStatement* s = c->prepare(sql);
        ASSERT_TRUE(s && s->execute());
        c->releaseStatement(s);
    }
    CDBConnectionPool::instance().releaseConnection(c, false);

    ::testing::internal::CaptureStdout();
    // A mismatch does not make createTable() fail: it prints the type found in the table, leaves
    // that column alone and still adds the missing ones.
    EXPECT_TRUE(CHIntent::getRegisteredPrototype("TEvolving")->createTable());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error TEvolving data mismatch for variable label got LONGLONG type from table\n");

    const QStringList columns = column("SELECT name FROM pragma_table_info('TEvolving')");
    EXPECT_TRUE(columns.contains("note_h_STRING"));
    EXPECT_TRUE(columns.contains("on_h_BOOL"));
    EXPECT_TRUE(columns.contains("serial_h_LONGLONG"));
    EXPECT_FALSE(columns.contains("label_h_STRING")); // the mismatching column stays as it was
    // The added "serial" is 0 in the old row. One old row can satisfy a unique index, but two
    // would both hold 0 and clash, so the hand-made table has just one.
    EXPECT_EQ(column("SELECT sql FROM sqlite_master WHERE name='TEvolving_index'").value(0),
              "CREATE UNIQUE INDEX \"TEvolving_index\" ON \"TEvolving\" (\"serial_h_LONGLONG\")");

    // The old row reads the added members back from the default 0.
    bool ok = false;
    HSharedPtr old = CHIntent::findFirst("TEvolving", ok);
    ASSERT_TRUE(ok && old);
    // The same default 0 reads differently by kind: the text "0" for a string, false for a bool
    // and a list with the single element "0" for a string list.
    EXPECT_EQ(text(old, "note"), "0");
    EXPECT_FALSE(old->getBool("on", ok));
    EXPECT_EQ(old->getStringList("words", ok), QStringList{"0"});

    ::testing::internal::CaptureStdout();
    // The mismatching column was left in place, so a second sync reports it again. Nothing else is
    // printed, as the other columns now exist.
    EXPECT_TRUE(CHIntent::getRegisteredPrototype("TEvolving")->createTable());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error TEvolving data mismatch for variable label got LONGLONG type from table\n");
}

using HIntentRows = SqlFixture;

TEST_F(HIntentRows, SavesRecordWithChildrenAsRowsAndLinksAndReadsItBackEqual)
{
    HSharedPtr p = newParent("alpha");
    // For a record not yet stored, save() returns the new row id, and the record itself then
    // carries that id. A failed save returns 0, as later tests check.
    const int id = p->save(-1, "");
    ASSERT_GT(id, 0);
    EXPECT_EQ(idOf(p), id);
    EXPECT_EQ(count("TParent"), 1);
    // One single child and two list children make three rows, each tied to the parent by a link
    // row of its own.
    EXPECT_EQ(count("TChild"), 3);
    EXPECT_EQ(count("TParent_polymorphic"), 3);
    // A link row stores the name of the member that holds the child, so "items" appears once per
    // list element. The names are sorted because the query asks for no order.
    QStringList names = column("SELECT child_name FROM TParent_polymorphic");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, QStringList({"child", "items", "items"}));
    bool ok = false;
    HSharedPtr child = p->getHIntent("child", ok);
    EXPECT_GT(idOf(child), 0);
    // The child also records its owner in its own row, by parent id and class name, besides the
    // row in the link table.
    EXPECT_EQ(child->getLongLong("attachable_id", ok), id);
    EXPECT_EQ(text(child, "attachable_type"), "TParent");
    // Time stamps in local time as the store always wrote them ("Dec-26-2026 09:59:57:123 pm").
    const QString stamp = text(p, "created_at");
    const QDateTime stamped = QDateTime::fromString(stamp, "MMM-dd-yyyy hh:mm:ss:zzz ap");
    EXPECT_TRUE(stamped.isValid()) << stamp.toStdString();
    // The stamp may differ from the present by less than a minute in either direction, which
    // leaves room for a slow run yet catches a wrong time zone or a mixed-up am and pm.
    EXPECT_LT(qAbs(stamped.msecsTo(QDateTime::currentDateTime())), 60000) << stamp.toStdString();

    HSharedPtr back = CHIntent::findFirstByField("TParent", ok, "name", "alpha");
    ASSERT_TRUE(ok && back);
    // The record read from the file is compared with the one in memory, children included, so a
    // value lost or altered on the way to the row or back shows up here.
    expectSameRecord(back, p);
    EXPECT_EQ(itemLabels(back), QStringList({"first", "second"}));
}

TEST_F(HIntentRows, ListChildrenComeBackInSavedOrder)
{
    HSharedPtr p = newParent("ordered");
    HIntentList items;
    // Twelve elements, so that an order by text would be noticed: "n10" sorts before "n2".
    for (int i = 0; i < 12; ++i)
        items.append(HSharedPtr(new TChild(QString("n%1").arg(i), i)));
    p->setHIntentList("items", items);
    ASSERT_GT(p->save(-1, ""), 0);
    bool ok = false;
    QStringList expected;
    for (int i = 0; i < 12; ++i)
        expected.append(QString("n%1").arg(i));
    EXPECT_EQ(itemLabels(CHIntent::findFirst("TParent", ok)), expected);

    // A new element in front and a reordering survive a write.
    HSharedPtr stored = CHIntent::findFirst("TParent", ok);
    HIntentList list = stored->getHIntentList("items", ok);
    // After the reversal the list order runs against the row ids, and "front" gets the newest row
    // yet must come first. Reading children back by id alone would therefore fail.
    std::reverse(list.begin(), list.end());
    list.prepend(HSharedPtr(new TChild("front", 99)));
    stored->setHIntentList("items", list);
    ASSERT_GT(stored->update(true), 0);
    expected = QStringList{"front"};
    for (int i = 11; i >= 0; --i)
        expected.append(QString("n%1").arg(i));
    EXPECT_EQ(itemLabels(CHIntent::findFirst("TParent", ok)), expected);
    // Twelve list children, the single child and "front" make 14. A higher count would mean that
    // the write had inserted existing children again.
    EXPECT_EQ(count("TChild"), 14);
}

TEST_F(HIntentRows, WritingBackDeletesRemovedChildrenAndRemoveDeletesEverything)
{
    HSharedPtr p = newParent("beta");
    ASSERT_GT(p->save(-1, ""), 0);
    // Kept to check that writing a record back leaves its creation stamp as it was.
    const QString created = text(p, "created_at");
    // This changes only the list in memory. The row of "first" and its link are deleted by the
    // update(true) below, which brings both counts from 3 to 2.
    ASSERT_TRUE(p->removeFromList("items", 0));
    p->setString("name", "beta2");
    ASSERT_GT(p->update(true), 0);
    EXPECT_EQ(count("TChild"), 2);
    EXPECT_EQ(count("TParent_polymorphic"), 2);
    EXPECT_EQ(column("SELECT label_h_STRING FROM TChild ORDER BY label_h_STRING"),
              QStringList({"second", "single"}));
    EXPECT_EQ(text(p, "created_at"), created);

    // A new single child replaces the old one, whose row goes.
    TChild replacement("replacement", 5);
    p->setHIntent("child", &replacement);
    ASSERT_GT(p->update(true), 0);
    EXPECT_EQ(column("SELECT label_h_STRING FROM TChild ORDER BY label_h_STRING"),
              QStringList({"replacement", "second"}));

    EXPECT_TRUE(p->remove());
    // Removal resets the id to -1 in the record and in its child, so neither object still claims a
    // stored row.
    EXPECT_EQ(idOf(p), -1);
    EXPECT_EQ(count("TParent"), 0);
    EXPECT_EQ(count("TChild"), 0);
    EXPECT_EQ(count("TParent_polymorphic"), 0);
    bool ok = false;
    EXPECT_EQ(idOf(p->getHIntent("child", ok)), -1);
}

TEST_F(HIntentRows, FailingChildInsertRollsBackTheWholeSave)
{
    // Without its table the child insert has to fail while the parent's tables are still there.
    // The zero counts below then show that no part of the parent was kept.
    ASSERT_TRUE(CHIntent::dropTables({"TChild"}));
    ::testing::internal::CaptureStdout();
    HSharedPtr p = newParent("gamma");
    EXPECT_EQ(p->save(-1, ""), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::HasSubstr("no such table: TChild"));
    EXPECT_EQ(count("TParent"), 0);
    EXPECT_EQ(count("TParent_polymorphic"), 0);
}

TEST_F(HIntentRows, UpdateOfMissingRowFailsAndConnectionComesBackClean)
{
    HSharedPtr p = newParent("delta");
    ASSERT_GT(p->save(-1, ""), 0);
    // The row is deleted behind the record's back. The record still carries its id, so both calls
    // below try to write back a row that is gone.
    column("DELETE FROM TParent");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(p->update(true), 0);
    EXPECT_EQ(p->save(-1, ""), 0) << "a stored record is written back, and that failed";
    ::testing::internal::GetCapturedStdout();
    // Still the three rows of the first save: the failed attempts neither added children nor
    // deleted any.
    EXPECT_EQ(count("TChild"), 3) << "the failed write was rolled back";
    CDBConnectionPtr c = CDBConnectionPool::instance().acquireConnection();
    // A transaction left open by the failed write would still be active on the connection the pool
    // hands out next.
    EXPECT_FALSE(c->inTransaction());
}

TEST_F(HIntentRows, ValidationRefusesUnregisteredAndReshapedRecords)
{
    struct Case {
        const char* name;
        // A function and not a ready record, so that each case builds its own object only when it
        // runs.
        std::function<HSharedPtr()> make;
        const char* message;
    };
    const Case cases[] = {
        {"unregistered", [] { return HSharedPtr(new CHIntent("TNobody")); },
         "Save failed : class TNobody is not registered with CHIntent\n"},
        {"changed kind",
         [] {
             HSharedPtr c(new TChild());
             // Removing the member and setting it again under the same name changes its kind while
             // the name still matches the registered class.
             c->removeMember("size");
             c->setString("size", QString("big"));
             return c;
         },
         "Save failed : TChild registered member size type is different from the saving member "
         "type\n"},
        {"extra member",
         [] {
             HSharedPtr c(new TChild());
             // One member goes and another comes, so comparing the number of members would not
             // notice the change. This refusal is expected to print nothing.
             c->removeMember("size");
             c->setString("other", QString("x"));
             return c;
         },
         ""},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(c.make()->save(-1, ""), 0) << c.name;
        // The whole output is compared, so an extra message fails the case just as a missing one
        // does.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message) << c.name;
    }
    EXPECT_EQ(count("TChild"), 0);
}

TEST_F(HIntentRows, RecordValuesNeverBecomeSql)
{
    // Pasted into an INSERT, this name would close the string and the value list and start a DROP
    // statement. As a bound value it is plain text and must be found again unchanged.
    HSharedPtr p = newParent("x'); DROP TABLE TParent; --");
    p->setStringList("tags", {"\"quoted\"", "semi;colon"});
    ASSERT_GT(p->save(-1, ""), 0);
    bool ok = false;
    HSharedPtr back =
        CHIntent::findFirstByField("TParent", ok, "name", "x'); DROP TABLE TParent; --");
    ASSERT_TRUE(ok && back);
    EXPECT_EQ(back->getStringList("tags", ok), QStringList({"\"quoted\"", "semi;colon"}));
    EXPECT_TRUE(CHIntent::existsByField("TParent", ok, "name", "x'); DROP TABLE TParent; --"));
    // Pasted into a WHERE clause, this value would make the condition true for every row. Bound,
    // it matches no name, and ok stays true because finding nothing is not an error.
    EXPECT_FALSE(CHIntent::existsByField("TParent", ok, "name", "' OR '1'='1"));
    EXPECT_TRUE(ok);
}

// Finders by a member whose queries differ only in class, member, value, page or order each
// get their own rows, the first time and again (the query texts are kept between calls).
TEST_F(HIntentRows, FindersByAMemberKeepEachQueryApart)
{
    // Saved in an order that differs from the alphabetical one (one, three, two), so sorting by id
    // and sorting by name give different results.
    for (const char* name : {"one", "two", "three"})
        ASSERT_GT(newParent(name)->save(-1, ""), 0);
    const struct {
        const char* name;
        const char* className;
        const char* member;
        const char* value;
        // Offset and limit apply after sorting. By name the rows are one, three, two, so offset 1
        // with limit 1 gives "three". A limit of -1 returns all rows.
        int offset;
        int limit;
        // An unknown member name falls back to the id but keeps the direction, so "nosuch"
        // descending gives three, two, one.
        const char* order;
        bool ascending;
        // For the TChild case "second" appears three times, since each of the three saved parents
        // has its own child with that label.
        QStringList found;
        QString first; // findFirstByField: the first saved row with the value
    } cases[] = {
        {"all, in saved order",
         "TParent",
         "enabled",
         "TRUE",
         0,
         -1,
         "h_id",
         true,
         {"one", "two", "three"},
         "one"},
        {"all, by name",
         "TParent",
         "enabled",
         "TRUE",
         0,
         -1,
         "name",
         true,
         {"one", "three", "two"},
         "one"},
        {"by name, descending",
         "TParent",
         "enabled",
         "TRUE",
         0,
         -1,
         "name",
         false,
         {"two", "three", "one"},
         "one"},
        {"second page of one", "TParent", "enabled", "TRUE", 1, 1, "name", true, {"three"}, "one"},
        {"first two", "TParent", "enabled", "TRUE", 0, 2, "h_id", true, {"one", "two"}, "one"},
        {"another member", "TParent", "name", "two", 0, -1, "h_id", true, {"two"}, "two"},
        {"another value", "TParent", "name", "three", 0, -1, "h_id", true, {"three"}, "three"},
        {"an unknown order member",
         "TParent",
         "enabled",
         "TRUE",
         0,
         -1,
         "nosuch",
         false,
         {"three", "two", "one"},
         "one"},
        {"another class, same member name",
         "TChild",
         "label",
         "second",
         0,
         -1,
         "h_id",
         true,
         {"second", "second", "second"},
         "second"},
    };
    // The first pass runs each query after different ones, and the second runs them all again once
    // their texts are kept. A kept text used for the wrong query would return another case's rows.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pass ? " (again)" : ""));
            const QString shown = c.className == QLatin1String("TChild") ? "label" : "name";
            bool ok = false;
            const HIntentList rows = CHIntent::findAllByField(
                c.className, ok, c.member, c.value, c.offset, c.limit, c.order, c.ascending);
            EXPECT_TRUE(ok);
            QStringList names;
            for (const HSharedPtr& r : rows)
                names.append(text(r, shown));
            EXPECT_EQ(names, c.found);
            // The first match goes by saved order, whatever order the case asked for above. This
            // is why the descending case still expects "one".
            const HSharedPtr one = CHIntent::findFirstByField(c.className, ok, c.member, c.value);
            ASSERT_TRUE(ok && one);
            EXPECT_EQ(text(one, shown), c.first);
        }
    }
}

TEST_F(HIntentRows, FindersAndRemovalBySelection)
{
    for (const char* name : {"one", "two", "three"})
        ASSERT_GT(newParent(name)->save(-1, ""), 0);
    bool ok = false;
    EXPECT_EQ(CHIntent::findAll("TParent", ok).size(), 3);
    // By name descending the order is two, three, one, and the limit of 2 cuts off "one".
    const HIntentList desc = CHIntent::findAll("TParent", ok, 0, 2, "name", false);
    ASSERT_EQ(desc.size(), 2);
    EXPECT_EQ(text(desc.at(0), "name"), "two");
    EXPECT_EQ(text(desc.at(1), "name"), "three");
    // Skipping one of three rows leaves two. A limit larger than what remains is no error.
    EXPECT_EQ(CHIntent::findAll("TParent", ok, 1, 5).size(), 2);
    EXPECT_EQ(CHIntent::findAllByFields("TParent", ok, {"name", "enabled"}, {"two", "TRUE"}).size(),
              1);
    EXPECT_EQ(CHIntent::countRows("TParent"), 3);
    // An unregistered class gives -1, which keeps it apart from an empty table with its count of
    // 0.
    EXPECT_EQ(CHIntent::countRows("TNobody"), -1);

    // Removing by a value that no row has returns false, unlike remove() on a record that was
    // never stored, which returns true.
    EXPECT_FALSE(CHIntent::removeByField("TParent", "name", "none"));
    EXPECT_TRUE(CHIntent::removeByField("TParent", "name", "two"));
    EXPECT_EQ(count("TParent"), 2);
    // Three parents have nine children and nine links. Removing one parent takes three of each
    // with it.
    EXPECT_EQ(count("TChild"), 6);
    EXPECT_EQ(count("TParent_polymorphic"), 6);

    // A child removed through its own class also leaves its parent's link table.
    bool found = false;
    HSharedPtr one = CHIntent::findFirstByField("TParent", found, "name", "one");
    ASSERT_TRUE(found && one);
    HSharedPtr item = one->getHIntentFromList("items", 0, ok);
    EXPECT_TRUE(item->remove());
    EXPECT_EQ(count("TChild"), 5);
    EXPECT_EQ(count("TParent_polymorphic"), 5);

    // Removing all parents also removes their children and links. The other way round, removing
    // all children leaves the link rows, as a later test shows.
    EXPECT_TRUE(CHIntent::removeAll("TParent"));
    EXPECT_EQ(count("TParent"), 0);
    EXPECT_EQ(count("TChild"), 0);
    EXPECT_EQ(count("TParent_polymorphic"), 0);
}

// Another process holds the write lock for 2 s; the insert waits for it and then succeeds.
TEST_F(HIntentRows, InsertWaitsForAnotherProcessesExclusiveTransaction)
{
    // Through this pipe the child process reports whether it holds the lock, so the timed insert
    // cannot start too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const QByteArray file = path.toUtf8();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own connection with plain SQLite calls, because a connection opened
        // before fork() must not be used in the new process.
        sqlite3* db = nullptr;
        int rc = sqlite3_open(file.constData(), &db);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(
                db, "BEGIN EXCLUSIVE; INSERT INTO TChild (label_h_STRING) VALUES ('other');",
                nullptr, nullptr, nullptr);
        const char state = rc == SQLITE_OK ? 'L' : 'E';
        if (write(ready[1], &state, 1) != 1)
            _exit(2);
        usleep(2000 * 1000);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early causes an end of file here, and
    // the test fails at once instead of waiting.
    close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the other process never took the lock";
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    ASSERT_EQ(state, 'L');

    QElapsedTimer timer;
    timer.start();
    HSharedPtr c(new TChild("mine", 1));
    const int id = c->save(-1, "");
    // The time is taken before waitpid, so only the insert is measured and not the other process's
    // exit.
    const qint64 waited = timer.elapsed();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_GT(id, 0);
    // The lock lasts 2 s but the timer starts only after the child's message arrives, so the bound
    // is 1 s to allow for a late start.
    EXPECT_GE(waited, 1000) << "the insert did not wait for the lock";
    // Ids follow the order of the inserts, so "other" coming first shows that the waiting insert
    // ran after the other process's commit.
    EXPECT_EQ(column("SELECT label_h_STRING FROM TChild ORDER BY h_id_h_LONGLONG"),
              QStringList({"other", "mine"}));
}

// The store's transactions read before they write (link rows, then the rows). Another
// process commits a write after such a read: with a deferred BEGIN the read snapshot is stale
// and the write fails however long it retries (busy snapshot); BEGIN IMMEDIATE holds the
// write lock from the start, so the other writer waits instead and both writes land.
TEST_F(HIntentRows, ReadThenWriteTransactionSurvivesAnotherProcessesCommit)
{
    // The retry limit is shared by all statements, so the old value is kept and set again before
    // the final checks.
    const int limit = CDBStatement::busyRetryLimit();
    CDBStatement::setBusyRetryLimit(1500);
    // The other process is forked before this one takes any lock (a forked child must not
    // inherit a lock state it does not hold) and writes when told to.
    int go[2];
    int done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const QByteArray file = path.toUtf8();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = 0;
        // The child blocks here until the parent has begun its transaction and done its read. Only
        // then does it open the database.
        if (read(go[0], &c, 1) != 1)
            _exit(3);
        sqlite3* db = nullptr;
        int rc = sqlite3_open(file.constData(), &db);
        // The timeout is far longer than the second for which the parent holds the lock, so the
        // child's insert waits and does not give up.
        sqlite3_busy_timeout(db, 20000);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "INSERT INTO TChild (label_h_STRING) VALUES ('other')", nullptr,
                              nullptr, nullptr);
        const char state = rc == SQLITE_OK ? 'W' : 'E';
        if (write(done[1], &state, 1) != 1)
            _exit(2);
        sqlite3_close(db);
        _exit(rc == SQLITE_OK ? 0 : 1);
    }
    close(go[0]);
    close(done[1]);

    TChild store;
    // One connection is held for the whole transaction. The begin, the read, the write and the
    // commit must all run on it, or they would not belong together.
    const CDBPooledConnection connection(CDBConnectionPool::instance());
    // With true the call opens the transaction, and with false, further down, it commits it.
    ASSERT_TRUE(store.beginTransaction(connection, true));
    ASSERT_TRUE(store.executeSql(connection, QStringLiteral("SELECT count(*) FROM TChild"), false));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // With the write lock held the other process cannot finish; give it the chance to.
    pollfd pfd{done[0], POLLIN, 0};
    // A result of 1 would mean that the child had already reported. The poll is expected to run
    // out after one second because the child is still waiting for the lock.
    const bool otherFinishedFirst = poll(&pfd, 1, 1000) == 1;
    ::testing::internal::CaptureStdout();
    const bool wrote = store.executeSql(
        connection, QStringLiteral("INSERT INTO TChild (label_h_STRING) VALUES ('mine')"), false);
    // The commit is tried only if the insert worked.
    const bool committed = wrote && store.beginTransaction(connection, false);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The rollback frees the write lock before the wait below. Otherwise the child would be held
    // up until its own timeout ran out.
    if (!committed)
        store.rollbackTransaction(connection);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(go[1]);
    close(done[0]);
    CDBStatement::setBusyRetryLimit(limit);
    // The checks come after both processes have finished and the retry limit is restored, so a
    // failure here leaves nothing behind for later tests.
    EXPECT_FALSE(otherFinishedFirst) << "the other writer did not wait for the transaction";
    EXPECT_TRUE(wrote) << printed;
    EXPECT_TRUE(committed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // "mine" has the lower id, as the other insert could run only after this transaction was
    // committed.
    EXPECT_EQ(column("SELECT label_h_STRING FROM TChild ORDER BY h_id_h_LONGLONG"),
              QStringList({"mine", "other"}));
}

// removeAll of the child class leaves the parent's link rows: the parent can still be written
// back; the links of the missing children go with a warning, and new children are stored.
TEST_F(HIntentRows, ParentWhoseChildRowsWereRemovedIsWrittenAgain)
{
    HSharedPtr p = newParent("orphaned");
    ASSERT_GT(p->save(-1, ""), 0);
    // This empties the child table without touching the parents, so the record in memory and its
    // links now refer to rows that are gone.
    ASSERT_TRUE(CHIntent::removeAll("TChild"));
    ASSERT_EQ(count("TChild"), 0);
    ASSERT_EQ(count("TParent_polymorphic"), 3) << "the links stay, as removeAll leaves them";

    ::testing::internal::CaptureStdout();
    p->setString("name", "orphaned2");
    EXPECT_GT(p->update(true), 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, ::testing::HasSubstr("TParent Warning :: child TChild"));
    EXPECT_THAT(printed, ::testing::HasSubstr("has no stored row; its link is dropped"));
    EXPECT_EQ(column("SELECT name_h_STRING FROM TParent"), QStringList{"orphaned2"});
    // All three links pointed to missing children, and none of them is kept.
    EXPECT_EQ(count("TParent_polymorphic"), 0);

    // Written again, now with a new child in the list.
    ::testing::internal::CaptureStdout();
    TChild fresh("fresh", 7);
    ASSERT_TRUE(p->appendToHIntentList("items", &fresh, false));
    p->setString("name", "orphaned3");
    EXPECT_GT(p->update(true), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(column("SELECT name_h_STRING FROM TParent"), QStringList{"orphaned3"});
    // Only the new child is stored: the missing ones are not inserted again from the objects in
    // memory.
    EXPECT_EQ(column("SELECT label_h_STRING FROM TChild"), QStringList{"fresh"});
    EXPECT_EQ(count("TParent_polymorphic"), 1);
}

TEST_F(HIntentRows, QueryTextsNameQuotedColumnsAndBindValues)
{
    const HSharedPtr proto = CHIntent::getRegisteredPrototype("TParent");
    // The tag is matched without regard to case or outer spaces, and the caller's string is
    // trimmed in place, as the second check shows.
    QString tag = "  doublelist ";
    EXPECT_EQ(CHIntent::typeFromTag(tag), HMemberType::doubleList());
    EXPECT_EQ(tag, "doublelist");
    EXPECT_EQ(proto->getColumnName("nothing"), "");
    EXPECT_EQ(proto->getColumnName("enabled"), "enabled_h_BOOL");

    QString order = "nothing";
    // An unknown member orders by id. The argument is changed to "h_id", the member name without
    // its type suffix, so the caller sees what was used.
    EXPECT_EQ(proto->orderByClause(order, false), " ORDER BY \"h_id_h_LONGLONG\" DESC");
    EXPECT_EQ(order, "h_id");

    // The quote in the value appears only in q.values, while the SQL text has a placeholder. With
    // offset 0 the clause is the short "LIMIT 1", and with offset 5 below it becomes "LIMIT 5 ,
    // 10".
    CSqlQuery q = proto->idQueryByField("name", "it's", 0, 1, "", true, false);
    EXPECT_EQ(q.sql, "SELECT \"h_id_h_LONGLONG\" FROM \"TParent\" WHERE \"name_h_STRING\" = ? "
                     "ORDER BY \"h_id_h_LONGLONG\" ASC LIMIT 1 ");
    EXPECT_EQ(q.values, QStringList{"it's"});
    // A field with an empty value is left out of the condition, so only "name" remains. The last
    // argument adds the two columns that identify the owner.
    q = proto->idQueryByFields({"name", "enabled"}, {"a", ""}, 5, 10, "name", true, true);
    EXPECT_EQ(
        q.sql,
        "SELECT \"h_id_h_LONGLONG\",\"attachable_type_h_STRING\",\"attachable_id_h_LONGLONG\" "
        "FROM \"TParent\" WHERE \"name_h_STRING\" = ? ORDER BY \"name_h_STRING\" ASC LIMIT 5 , 10");
    // When no field has a value the query is empty. Without this rule a search with blank values
    // would select the whole table.
    EXPECT_TRUE(proto->idQueryByFields({"enabled"}, {""}, 0, 1, "", true, false).isEmpty());

    // Spaces around the table and column parts are dropped. A name with more than two parts is
    // refused with an empty string.
    EXPECT_EQ(CHIntent::getQualifiedColumnName(" TParent . * "), "TParent.*");
    EXPECT_EQ(CHIntent::getQualifiedColumnName("TParent.name.x"), "");
    EXPECT_TRUE(CHIntent::dropTables({}));
}

TEST_F(HIntentRows, UpdateWithoutWriteRereadsTheStoredRow)
{
    HSharedPtr fresh(new TChild("never stored", 1));
    // A record without a stored row has nothing to reread, so the result is 0.
    EXPECT_EQ(fresh->update(false), 0);
    EXPECT_TRUE(fresh->remove()) << "nothing stored, nothing to delete";

    HSharedPtr p = newParent("epsilon");
    const int id = p->save(-1, "");
    ASSERT_GT(id, 0);
    p->setString("name", "changed in memory");
    p->setHIntentList("items", HIntentList());
    // With false the row is read into the record and nothing is written. Both the new name and the
    // emptied list are replaced by what was stored.
    EXPECT_EQ(p->update(false), id);
    EXPECT_EQ(text(p, "name"), "epsilon");
    EXPECT_EQ(itemLabels(p), QStringList({"first", "second"}));
}

// A found record is built once per row: no default children for the row to replace and no
// record made only to be copied (the first find of a class makes its images).
TEST_F(HIntentRows, FindBuildsOneRecordPerRowRead)
{
    ASSERT_GT(newParent("counted")->save(-1, ""), 0);
    bool ok = false;
    ASSERT_TRUE(CHIntent::findFirstByField("TParent", ok, "name", "counted"));
    // The counters are running totals, so they are read after the first find and only the
    // differences are compared.
    const int parents = TParent::made();
    const int children = TChild::made();
    const HSharedPtr found = CHIntent::findFirstByField("TParent", ok, "name", "counted");
    ASSERT_TRUE(ok && found);
    EXPECT_EQ(itemLabels(found), QStringList({"first", "second"}));
    EXPECT_EQ(TParent::made() - parents, 1);
    // The single child and the two list children make three. Building a default child first and
    // then replacing it would give four.
    EXPECT_EQ(TChild::made() - children, 3);
}

// A row that names no child for a child member gives the class's declared default child,
// whatever the registered prototype holds by now.
TEST_F(HIntentRows, RowWithoutItsChildGivesTheDeclaredDefault)
{
    HSharedPtr p = newParent("orphan");
    const int id = p->save(-1, "");
    ASSERT_GT(id, 0);
    bool ok = false;
    // The prototype's child gets a label that must not turn up in any found record. If it does,
    // the default was taken from the prototype's present state.
    CHIntent::getRegisteredPrototype("TParent")
        ->getHIntent("child", ok)
        ->setString("label", "prototype's own");
    CDBConnectionPtr c = CDBConnectionPool::instance().acquireConnection();
    // The child is named both in the parent's column and in the link table, so both are cleared.
    // The links for "items" stay, and those children must still load.
    EXPECT_TRUE(p->executeSql(c, "UPDATE TParent SET child_h_HINTENT = ''", false));
    EXPECT_TRUE(
        p->executeSql(c, "DELETE FROM TParent_polymorphic WHERE child_name = 'child'", false));
    CDBConnectionPool::instance().releaseConnection(c, false);
    // The first round changes the default child it was given. The second must again see an empty
    // label, which fails if both finds share one child object.
    for (int i = 0; i < 2; ++i) {
        const HSharedPtr found = CHIntent::findFirstByField("TParent", ok, "name", "orphan");
        ASSERT_TRUE(ok && found);
        const HSharedPtr child = found->getHIntent("child", ok);
        ASSERT_TRUE(ok && child);
        EXPECT_EQ(text(child, "label"), "");
        EXPECT_EQ(idOf(child), -1);
        // The default child must point to the record it was found with, just as a child read from
        // a row would.
        EXPECT_EQ(child->getParent(), found.data());
        EXPECT_EQ(itemLabels(found), QStringList({"first", "second"}));
        // The default child belongs to this record alone.
        child->setString("label", "changed");
    }
    // The prototype outlives this test, so its label is set back to empty for the tests that run
    // later.
    CHIntent::getRegisteredPrototype("TParent")->getHIntent("child", ok)->setString("label", "");
}
