// Records: construction and copying, the class registry, typed member access.
#include "hintent.h"

#include <QSequentialIterable>
#include <gtest/gtest.h>

#include <cmath>

namespace
{

// A data class as the data model declares them: members with defaults, then the built-ins.
class CTestSchedule : public CHIntentInheritor
{
public:
    // Declares four members with their defaults and then switches on the built-ins. The defaults
    // set here are what create() hands out, so the registry tests depend on these values.
    CTestSchedule()
    {
        setClassName(QStringLiteral("CTestSchedule"));
        setLongLong(QStringLiteral("Recurrence"), 0);
        setString(QStringLiteral("DateTime"), QString(""));
        setBool(QStringLiteral("Enabled"), false);
        setStringList(QStringLiteral("Days"), QStringList());
        enableActiveRecord();
    }
    CTestSchedule(const CTestSchedule& other) = default;
    ~CTestSchedule() override = default;
    // clone() goes through the copy constructor and keeps the current values, while create()
    // starts again from the declared defaults. Both return a new object of the derived type that
    // the caller owns.
    CHIntent* clone() const override { return new CTestSchedule(*this); }
    CHIntent* create() const override { return new CTestSchedule(); }
};

// Makes the prototype once, in a function-local static, and hands the same one to every caller.
// Tests call it in any order and more than once; repeated registration does no harm because the
// first one under a name stays. Changes made to the returned record are seen by later tests.
HSharedPtr registeredSchedule()
{
    static HSharedPtr proto(new CTestSchedule());
    CHIntent::registerClass(QStringLiteral("CTestSchedule"), proto);
    return proto;
}

// Registered from a static initialiser before main, as the data classes are.
class CStaticRegistered : public CHIntentInheritor
{
public:
    CStaticRegistered()
    {
        setClassName(QStringLiteral("CStaticRegistered"));
        setString(QStringLiteral("Name"), QStringLiteral("default"));
        enableActiveRecord();
    }
    CStaticRegistered(const CStaticRegistered&) = default;
    ~CStaticRegistered() override = default;
    CHIntent* clone() const override { return new CStaticRegistered(*this); }
    CHIntent* create() const override { return new CStaticRegistered(); }
};

// The prototype is a member with an initialiser, so it is fully built before the constructor body
// registers it. The object lives at namespace scope, which makes the registration run during
// static initialisation.
const struct StaticRegistrar {
    HSharedPtr prototype{new CStaticRegistered()};
    StaticRegistrar() { CHIntent::registerClass(QStringLiteral("CStaticRegistered"), prototype); }
} g_staticRegistrar;

// Shorthand for reading the record id. The ok flag is dropped, so a record without h_id shows up
// as the failure value -3276890 and not as -1.
qlonglong hId(const HSharedPtr& r)
{
    bool ok = false;
    return r->getLongLong(QStringLiteral("h_id"), ok);
}

} // namespace

TEST(HIntentRecord, DefaultRecordIsEmptyAndNamedCHIntent)
{
    CHIntent r;
    EXPECT_EQ(r.getClassName(), QStringLiteral("CHIntent"));
    EXPECT_TRUE(r.getMemberNames().isEmpty());
    EXPECT_FALSE(r.isActiveRecord());
    EXPECT_EQ(r.getParent(), nullptr);
    EXPECT_TRUE(r.getKeyMembers().isEmpty());
    // A plain record carries no built-ins.
    EXPECT_FALSE(r.hasMember(QStringLiteral("h_id")));
}

TEST(HIntentRecord, ActiveRecordHasBuiltInsWithResetValues)
{
    CTestSchedule s;
    EXPECT_TRUE(s.isActiveRecord());
    bool ok = false;
    EXPECT_EQ(s.getLongLong("h_id", ok), -1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(s.getLongLong("attachable_id", ok), -1);
    for (const char* name : {"attachable_type", "created_at", "update_at"}) {
        EXPECT_EQ(s.getMemberType(name), int(QMetaType::QString)) << name;
        EXPECT_TRUE(s.getString(name, ok).isEmpty()) << name;
    }
    // Four declared members plus the five built-ins: h_id, attachable_id, attachable_type,
    // created_at and update_at.
    EXPECT_EQ(s.getMemberNames().size(), 4 + 5);

    // A changed id goes back to -1, the value a fresh record has.
    s.setLongLong("h_id", 42);
    s.resetActiveRecordMembers();
    EXPECT_EQ(s.getLongLong("h_id", ok), -1);

    // A built-in of another kind keeps its value.
    CHIntent plain;
    // The member has the name of a built-in but holds text, so the reset leaves it alone. The
    // reset does not turn a plain record into an active one either.
    plain.setString("h_id", QStringLiteral("text"));
    plain.resetActiveRecordMembers();
    EXPECT_EQ(plain.getString("h_id", ok), QStringLiteral("text"));
    EXPECT_FALSE(plain.isActiveRecord());

    // Removing the built-ins takes the members away but not the active-record mark, so
    // isActiveRecord() says nothing about whether h_id exists.
    s.removeActiveRecordMembers();
    EXPECT_FALSE(s.hasMember("h_id"));
    EXPECT_TRUE(s.isActiveRecord());
}

TEST(HIntentRegistry, CreateInstanceGivesDeclaredDefaultsAndFirstRegistrationWins)
{
    EXPECT_FALSE(CHIntent::isClassRegistered(QStringLiteral("CNeverRegistered")));
    const HSharedPtr proto = registeredSchedule();
    EXPECT_TRUE(CHIntent::isClassRegistered(QStringLiteral("CTestSchedule")));

    // A second prototype under the same name is ignored.
    HSharedPtr other(new CTestSchedule());
    // The value 99 marks the second prototype, but the check compares pointers: the registry must
    // still hand out the first object.
    other->setLongLong("Recurrence", 99);
    CHIntent::registerClass(QStringLiteral("CTestSchedule"), other);
    EXPECT_EQ(CHIntent::getRegisteredPrototype(QStringLiteral("CTestSchedule")).data(),
              proto.data());

    // Changing the prototype does not change what createInstance makes.
    proto->setLongLong("Recurrence", 7);
    // The caller owns the raw pointer, hence the unique_ptr. Recurrence comes out as 0 although
    // the prototype now holds 7, so the instance is built from the class defaults and is not a
    // clone of the prototype.
    std::unique_ptr<CHIntent> r(CHIntent::createInstance(QStringLiteral("CTestSchedule"), false));
    ASSERT_TRUE(r);
    EXPECT_NE(dynamic_cast<CTestSchedule*>(r.get()), nullptr);
    bool ok = false;
    EXPECT_EQ(r->getLongLong("Recurrence", ok), 0);
    EXPECT_EQ(r->getString("DateTime", ok), QString(""));
    EXPECT_EQ(r->getLongLong("h_id", ok), -1);
    EXPECT_TRUE(r->isActiveRecord());
    // The prototype is static and shared between tests, so its declared value is put back.
    proto->setLongLong("Recurrence", 0);

    // The second argument decides what an unknown name gives: nullptr with false, or with true a
    // plain, empty record that carries the requested name.
    EXPECT_EQ(CHIntent::createInstance(QStringLiteral("CUnknown"), false), nullptr);
    std::unique_ptr<CHIntent> g(CHIntent::createInstance(QStringLiteral("CUnknown"), true));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getClassName(), QStringLiteral("CUnknown"));
    EXPECT_TRUE(g->getMemberNames().isEmpty());
    EXPECT_FALSE(g->isActiveRecord());
    // Making the generic record does not register its name as a side effect.
    EXPECT_TRUE(CHIntent::getRegisteredPrototype(QStringLiteral("CUnknown")).isNull());
}

TEST(HIntentRegistry, ClassesRegisteredBeforeMainHaveTheirBuiltIns)
{
    // Nothing in this test registers the class; the name can only be there because the static
    // registrar ran before main.
    ASSERT_TRUE(CHIntent::isClassRegistered(QStringLiteral("CStaticRegistered")));
    HSharedPtr r(CHIntent::createInstance(QStringLiteral("CStaticRegistered"), false));
    ASSERT_TRUE(r);
    EXPECT_EQ(hId(r), -1);
    // One declared member, Name, plus the five built-ins.
    EXPECT_EQ(r->getMemberNames().size(), 1 + 5);
    bool ok = false;
    EXPECT_EQ(r->getString("Name", ok), QStringLiteral("default"));
}

TEST(HIntentRegistry, MetaTypesAreRegisteredByNameWithIterableLists)
{
    registeredSchedule();
    // The ids from HMemberType must be the same as those found by name, otherwise code comparing
    // userType() with one of them would miss members stored under the other.
    EXPECT_EQ(QMetaType::type("HSharedPtr"), HMemberType::hIntent());
    EXPECT_EQ(QMetaType::type("HIntentList"), HMemberType::hIntentList());
    EXPECT_EQ(QMetaType::type("IntList"), HMemberType::intList());
    EXPECT_EQ(QMetaType::type("DoubleList"), HMemberType::doubleList());
    EXPECT_EQ(QMetaType::type("BoolList"), HMemberType::boolList());

    // The list type has to be walkable through a QVariant without the reader knowing its C++ type.
    // Here {4, 5} goes in and is collected again element by element.
    const QVariant v = QVariant::fromValue(IntList{4, 5});
    ASSERT_TRUE(v.canConvert<QVariantList>());
    QList<qlonglong> walked;
    for (const QVariant& e : v.value<QSequentialIterable>())
        walked.append(e.toLongLong());
    EXPECT_EQ(walked, (IntList{4, 5}));
}

TEST(HIntentRecord, KeyMembersAcceptOnlyExistingScalarsOnce)
{
    CHIntent r;
    r.setString("s", QStringLiteral("x"));
    r.setStringList("sl", {});
    r.setHIntent("c", HSharedPtr(new CHIntent()));
    // Three refusals for different reasons: no such member, a list, and a child record. The same
    // name is accepted the first time and refused the second, so the key list holds no duplicates.
    EXPECT_FALSE(r.addKeyMember("absent"));
    EXPECT_FALSE(r.addKeyMember("sl"));
    EXPECT_FALSE(r.addKeyMember("c"));
    EXPECT_TRUE(r.addKeyMember("s"));
    EXPECT_FALSE(r.addKeyMember("s"));
    EXPECT_EQ(r.getKeyMembers(), QStringList{"s"});

    // clear() drops the members and the class name but keeps the key names. Afterwards a key can
    // name a member that does not exist.
    r.clear();
    EXPECT_TRUE(r.getMemberNames().isEmpty());
    EXPECT_TRUE(r.getClassName().isEmpty());
    EXPECT_EQ(r.getKeyMembers(), QStringList{"s"});
}

// One table over the four scalar getters: which kinds each accepts, the conversions and the
// failure values.
TEST(HIntentTypedAccess, ScalarGettersFollowTheTableOfKinds)
{
    // One record holds a member of each kind, with values picked so that rounding, number
    // formatting and text parsing each show in the table.
    CHIntent r;
    r.setLongLong("ll", 5);
    r.setBool("b", true);
    r.setDouble("d", 2.5);
    r.setDouble("dn", -2.5);
    r.setDouble("dn7", -2.7);
    r.setDouble("tenth", 0.1);
    r.setString("s12", QStringLiteral("12"));
    r.setString("sx", QStringLiteral("abc"));
    r.setString("sfalse", QStringLiteral("FALSE"));
    r.setStringList("sl1", {"one"});
    r.setStringList("sl2", {"a", "b"});
    r.setIntList("il", {1});
    r.setBoolList("bl", {true});
    r.setHIntent("c", HSharedPtr(new CHIntent()));
    r.setHIntentList("cl", {HSharedPtr(new CHIntent())});

    // An invalid QVariant marks a cell where the getter must refuse the member and return its
    // failure value.
    const QVariant fail;
    struct Row {
        const char* member;
        QVariant asLongLong, asBool, asDouble, asString; // invalid = not accepted
    };
    // Doubles are rounded to integers with halves going up: 2.5 gives 3, -2.5 gives -2 and -2.7
    // gives -3. As text they carry 17 significant digits, so 0.1 reads 0.10000000000000001. Text
    // that is no number still succeeds and gives 0, and as a bool "abc" is true while "FALSE" in
    // any column position of its row stays false or 0. A string list is readable as text only when
    // it has exactly one entry in these rows.
    const Row rows[] = {
        {"ll", qlonglong(5), true, 5.0, QStringLiteral("5")},
        {"b", qlonglong(1), true, 1.0, QStringLiteral("true")},
        {"d", qlonglong(3), true, 2.5, QStringLiteral("2.5")},
        {"dn", qlonglong(-2), true, -2.5, QStringLiteral("-2.5")},
        {"dn7", qlonglong(-3), true, -2.7, QStringLiteral("-2.7000000000000002")},
        {"tenth", qlonglong(0), true, 0.1, QStringLiteral("0.10000000000000001")},
        {"s12", qlonglong(12), true, 12.0, QStringLiteral("12")},
        {"sx", qlonglong(0), true, 0.0, QStringLiteral("abc")},
        {"sfalse", qlonglong(0), false, 0.0, QStringLiteral("FALSE")},
        {"sl1", fail, fail, fail, QStringLiteral("one")},
        {"sl2", fail, fail, fail, fail},
        {"il", fail, fail, fail, fail},
        {"bl", fail, fail, fail, fail},
        {"c", fail, fail, fail, fail},
        {"cl", fail, fail, fail, fail},
        {"absent", fail, fail, fail, fail},
        {"", fail, fail, fail, fail},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member);
        // The flag starts as true before each call, so a getter that fails without writing it
        // would be noticed.
        bool ok = true;
        const qlonglong n = r.getLongLong(row.member, ok);
        EXPECT_EQ(ok, row.asLongLong.isValid());
        // On refusal the integer getter returns -3276890. A stored member could hold the same
        // number, so callers have to look at ok and not at the value.
        EXPECT_EQ(n, row.asLongLong.isValid() ? row.asLongLong.toLongLong() : -3276890);
        ok = true;
        const bool b = r.getBool(row.member, ok);
        EXPECT_EQ(ok, row.asBool.isValid());
        // A refused bool reads as false, the same as a stored false; only ok tells them apart.
        EXPECT_EQ(b, row.asBool.isValid() ? row.asBool.toBool() : false);
        ok = true;
        const double d = r.getDouble(row.member, ok);
        EXPECT_EQ(ok, row.asDouble.isValid());
        EXPECT_EQ(d, row.asDouble.isValid() ? row.asDouble.toDouble() : -65335.0);
        ok = true;
        const QString s = r.getString(row.member, ok);
        EXPECT_EQ(ok, row.asString.isValid());
        // A refused string is null, not merely empty.
        if (row.asString.isValid())
            EXPECT_EQ(s, row.asString.toString());
        else
            EXPECT_TRUE(s.isNull());
    }
}

TEST(HIntentTypedAccess, ListAndElementGettersAcceptOnlyTheirKind)
{
    CHIntent r;
    r.setString("s", QStringLiteral("x"));
    r.setStringList("sl", {"a", "b"});
    r.setIntList("il", {1, 2, 3});
    r.setDoubleList("dl", {1.5});
    r.setBoolList("bl", {true, false});
    HSharedPtr child(new CHIntent(QStringLiteral("Kid")));
    r.setHIntentList("cl", {child});

    bool ok = true;
    // A single string is not promoted to a one-entry list, although a one-entry list can be read
    // as a string.
    EXPECT_TRUE(r.getStringList("s", ok).isEmpty());
    EXPECT_FALSE(ok);
    // The single-child getter refuses a list of children even when it has just one entry.
    EXPECT_TRUE(r.getHIntent("cl", ok).isNull());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(r.getHIntentList("absent", ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.getBoolList("bl", ok), (BoolList{true, false}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.getDoubleList("dl", ok), (DoubleList{1.5}));
    EXPECT_TRUE(ok);

    // Valid indexes for three entries are 0 to 2. Beyond them the integer element getter returns
    // -32768, which differs from the -3276890 of getLongLong().
    EXPECT_EQ(r.getIntListElement("il", 5, ok), -32768);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.getIntListElement("il", 2, ok), 3);
    EXPECT_TRUE(ok);
    // Index 1 equals the size of the one-entry list, so it is the first one out of range. The
    // double getters share the failure value -65335.0.
    EXPECT_EQ(r.getDoubleListElement("dl", 1, ok), -65335.0);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(r.getBoolListElement("bl", -1, ok));
    EXPECT_FALSE(ok);
    // Tries both sides of the only valid index, 0.
    for (qlonglong index : {-1LL, 1LL}) {
        EXPECT_TRUE(r.getHIntentFromList("cl", index, ok).isNull());
        EXPECT_FALSE(ok);
    }
    // Unlike getString(), a failed element read gives an empty string that is not null, so
    // isNull() cannot be used to detect the failure.
    const QString e = r.getStringListElement("sl", 2, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(e.isEmpty());
    EXPECT_FALSE(e.isNull());
    EXPECT_EQ(r.getStringListElement("sl", 1, ok), QStringLiteral("b"));

    // A member that is no list has size -1, which keeps it apart from an existing empty list with
    // size 0.
    EXPECT_EQ(r.getListSize("s"), -1);
    EXPECT_EQ(r.getListSize("il"), 3);
    r.setStringList("empty", {});
    EXPECT_EQ(r.getListSize("empty"), 0);
}

TEST(HIntentTypedAccess, SettersReplaceOnlyTheirKindExceptTheNumberPair)
{
    CHIntent r;
    // An empty name is refused and leaves no member behind.
    EXPECT_FALSE(r.setString("", QStringLiteral("x")));
    EXPECT_TRUE(r.getMemberNames().isEmpty());

    bool ok = false;
    // The first set fixes the kind of the member. Later setters of another kind return false and
    // leave the value 4 in place.
    r.setLongLong("n", 4);
    EXPECT_FALSE(r.setString("n", QStringLiteral("x")));
    EXPECT_EQ(r.getLongLong("n", ok), 4);
    EXPECT_FALSE(r.setStringList("n", {"x"}));
    EXPECT_FALSE(r.setBool("n", true));

    r.setDouble("d", 1.0);
    // Integers and doubles may replace each other's value, but the member keeps its kind: 7 is
    // stored as 7.0 in a double.
    EXPECT_TRUE(r.setLongLong("d", 7));
    EXPECT_EQ(r.getMemberType("d"), int(QMetaType::Double));
    EXPECT_EQ(r.getDouble("d", ok), 7.0);

    // Storing a double in an integer member cuts off the fraction towards zero, so 2.75 gives 2
    // and -2.75 gives -2. Reading a double member with getLongLong() rounds instead, so the two
    // routes can differ by one.
    EXPECT_TRUE(r.setDouble("n", 2.75));
    EXPECT_EQ(r.getMemberType("n"), int(QMetaType::LongLong));
    EXPECT_EQ(r.getLongLong("n", ok), 2);
    EXPECT_TRUE(r.setDouble("n", -2.75));
    EXPECT_EQ(r.getLongLong("n", ok), -2);
    // Out of range and NaN are defined, not undefined behaviour.
    EXPECT_TRUE(r.setDouble("n", 1e300));
    // Too large a value is held at the largest qlonglong, and NaN becomes 0 below.
    EXPECT_EQ(r.getLongLong("n", ok), std::numeric_limits<qlonglong>::max());
    EXPECT_TRUE(r.setDouble("n", std::nan("")));
    EXPECT_EQ(r.getLongLong("n", ok), 0);

    // A plain int has to be widened with its sign, so that -1 does not turn into a large positive
    // number.
    const int minusOne = -1;
    r.setLongLong("i", minusOne);
    EXPECT_EQ(r.getLongLong("i", ok), -1LL);

    // A null pointer is accepted and stored as a null string. Reading it gives ok as true, so a
    // null result alone does not mean that the getter failed.
    r.setString("cnull", static_cast<const char*>(nullptr));
    EXPECT_TRUE(r.getString("cnull", ok).isNull());
    EXPECT_TRUE(ok);
    // Five bytes of UTF-8 become three characters; reading them as Latin-1 would give five.
    r.setString("utf8", "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(r.getString("utf8", ok), QString::fromUtf8("été"));
    // The std::string has five characters with a zero in the middle, and only the part before the
    // zero is kept.
    r.setString("std", std::string("ab\0cd", 5));
    EXPECT_EQ(r.getString("std", ok), QStringLiteral("ab"));

    // Appending needs an existing list and does not create one, so callers set an empty list
    // first.
    EXPECT_FALSE(r.appendToIntList("absent", 1));
    EXPECT_FALSE(r.hasMember("absent"));
    r.setIntList("il", {});
    EXPECT_TRUE(r.appendToIntList("il", 9));
    // The exchange between integers and doubles holds for single values only; a double is not
    // appended to an integer list.
    EXPECT_FALSE(r.appendToDoubleList("il", 9.0));
    EXPECT_EQ(r.getIntList("il", ok), (IntList{9}));
}

TEST(HIntentChildren, StoredChildIsAnOwnedCloneWithParentLink)
{
    registeredSchedule();
    CHIntent holder;
    // Both overloads refuse a null child and create no member for it.
    EXPECT_FALSE(holder.setHIntent("c", HSharedPtr()));
    EXPECT_FALSE(holder.setHIntent("c", static_cast<const CHIntent*>(nullptr)));
    EXPECT_FALSE(holder.hasMember("c"));

    HSharedPtr mine(new CTestSchedule());
    mine->setString("DateTime", QStringLiteral("before"));
    ASSERT_TRUE(holder.setHIntent("c", mine));
    // Changing the original after storing it shows that the holder took a clone: its child still
    // reads "before".
    mine->setString("DateTime", QStringLiteral("after"));
    bool ok = false;
    HSharedPtr stored = holder.getHIntent("c", ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(stored.data(), mine.data());
    // The clone keeps the derived type, which relies on the class overriding clone().
    EXPECT_NE(dynamic_cast<CTestSchedule*>(stored.data()), nullptr);
    EXPECT_EQ(stored->getParent(), &holder);
    EXPECT_EQ(stored->getString("DateTime", ok), QStringLiteral("before"));
    // The getter returns the stored child itself and not another copy, so writing through it
    // changes the holder's data.
    stored->setString("DateTime", QStringLiteral("through getter"));
    EXPECT_EQ(holder.getHIntent("c", ok)->getString("DateTime", ok),
              QStringLiteral("through getter"));

    // Identity reset only with the flag and on active-record classes.
    mine->setLongLong("h_id", 9);
    holder.setHIntent("reset", mine, true);
    holder.setHIntent("kept", mine, false);
    HSharedPtr plain(new CHIntent());
    // On a plain record h_id is an ordinary member. It therefore keeps 9 below, even with the
    // reset flag set.
    plain->setLongLong("h_id", 9);
    holder.setHIntent("plain", plain, true);
    EXPECT_EQ(hId(holder.getHIntent("reset", ok)), -1);
    EXPECT_EQ(hId(holder.getHIntent("kept", ok)), 9);
    EXPECT_EQ(hId(holder.getHIntent("plain", ok)), 9);

    // A child obtained earlier outlives the member's removal.
    EXPECT_TRUE(holder.removeMember("c"));
    EXPECT_FALSE(holder.removeMember("c"));
    EXPECT_FALSE(holder.hasMember("c"));
    // The shared pointer taken before the removal still owns the child, so its data stays
    // readable.
    EXPECT_EQ(stored->getString("DateTime", ok), QStringLiteral("through getter"));

    // Re-storing the current child itself.
    HSharedPtr kept = holder.getHIntent("kept", ok);
    // The argument is the very child that is being replaced. Its values have to reach the new
    // clone, and without the flag the id 9 is not reset.
    EXPECT_TRUE(holder.setHIntent("kept", kept));
    EXPECT_EQ(hId(holder.getHIntent("kept", ok)), 9);
}

TEST(HIntentChildren, ListsDropNullsAndAppendClones)
{
    CHIntent holder;
    HSharedPtr a(new CHIntent(QStringLiteral("A")));
    HSharedPtr b(new CHIntent(QStringLiteral("B")));
    // A null entry is skipped without failing the call, so the later children move up: B ends at
    // index 1 and the size is 2.
    ASSERT_TRUE(holder.setHIntentList("l", {a, HSharedPtr(), b}));
    bool ok = false;
    HIntentList l = holder.getHIntentList("l", ok);
    ASSERT_EQ(l.size(), 2);
    EXPECT_EQ(l[0]->getClassName(), QStringLiteral("A"));
    EXPECT_EQ(l[1]->getClassName(), QStringLiteral("B"));
    EXPECT_EQ(l[1]->getParent(), &holder);

    EXPECT_FALSE(holder.appendToHIntentList("absent", a));
    EXPECT_FALSE(holder.hasMember("absent"));
    // Appending a single null is refused, whereas a null inside a whole list is just dropped.
    EXPECT_FALSE(holder.appendToHIntentList("l", HSharedPtr()));
    EXPECT_TRUE(holder.appendToHIntentList("l", a));
    EXPECT_EQ(holder.getListSize("l"), 3);
    // Index 2 is the appended entry. It is a clone, as with setHIntent(), so the caller's A stays
    // independent.
    EXPECT_NE(holder.getHIntentFromList("l", 2, ok).data(), a.data());

    holder.setString("s", QStringLiteral("x"));
    EXPECT_FALSE(holder.setHIntentList("s", {a}));
    // An empty list still creates the member with its kind, which makes later appends possible.
    EXPECT_TRUE(holder.setHIntentList("e", {}));
    EXPECT_EQ(holder.getMemberType("e"), HMemberType::hIntentList());
}

TEST(HIntentChildren, PathFollowsChildMembers)
{
    CHIntent top;
    HSharedPtr mid(new CHIntent(QStringLiteral("Mid")));
    // The leaf goes into mid before mid goes into top. Storing makes a clone, so members added to
    // mid afterwards would not show up under top.
    mid->setHIntent("leaf", HSharedPtr(new CHIntent(QStringLiteral("Leaf"))));
    mid->setString("text", QStringLiteral("t"));
    top.setHIntent("mid", mid);
    // Each name in the path selects a child of the record reached so far, starting from top.
    HSharedPtr leaf = top.getHIntentByPath({"mid", "leaf"});
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->getClassName(), QStringLiteral("Leaf"));
    bool ok = false;
    // The path leads to the stored child itself, the same object the chained getters return.
    EXPECT_EQ(leaf.data(), top.getHIntent("mid", ok)->getHIntent("leaf", ok).data());
    // An empty path gives null and not the starting record. A step that is missing or not a child
    // gives null as well.
    EXPECT_TRUE(top.getHIntentByPath({}).isNull());
    EXPECT_TRUE(top.getHIntentByPath({"mid", "text"}).isNull());
    EXPECT_TRUE(top.getHIntentByPath({"mid", "leaf", "none"}).isNull());
}

TEST(HIntentCopy, DeepCopyOwnsItsChildren)
{
    registeredSchedule();
    CHIntent grand;
    CHIntent src(QStringLiteral("Src"));
    // The parent is a plain pointer without ownership; grand is declared before src and so
    // outlives it.
    src.setParent(&grand);
    src.setString("s", QStringLiteral("v"));
    src.addKeyMember("s");
    HSharedPtr child(new CTestSchedule());
    child->setLongLong("h_id", 3);
    src.setHIntent("c", child);
    src.setHIntentList("l", {HSharedPtr(new CTestSchedule()), HSharedPtr(new CHIntent("X")),
                             HSharedPtr(new CHIntent("Y"))});

    // The copy takes over the source's own parent link, while its children are cloned and linked
    // to the copy. Sharing them would let one record change the other and leave parent links
    // pointing at the wrong holder.
    CHIntent copy(src);
    EXPECT_EQ(copy.getClassName(), QStringLiteral("Src"));
    EXPECT_EQ(copy.getParent(), &grand);
    EXPECT_EQ(copy.getKeyMembers(), QStringList{"s"});
    bool ok = false;
    HSharedPtr sc = src.getHIntent("c", ok);
    HSharedPtr cc = copy.getHIntent("c", ok);
    ASSERT_TRUE(cc);
    EXPECT_NE(cc.data(), sc.data());
    EXPECT_NE(dynamic_cast<CTestSchedule*>(cc.data()), nullptr);
    EXPECT_EQ(cc->getParent(), &copy);
    EXPECT_EQ(hId(cc), 3);
    // A change in the copied child must not reach the source's child, which still has the empty
    // default.
    cc->setString("DateTime", QStringLiteral("changed"));
    EXPECT_EQ(sc->getString("DateTime", ok), QString(""));

    const HIntentList sl = src.getHIntentList("l", ok);
    const HIntentList cl = copy.getHIntentList("l", ok);
    ASSERT_EQ(cl.size(), 3);
    // Every list entry has to be a separate object in the same order, with its class name kept and
    // its parent set to the copy.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(cl[i].data(), sl[i].data());
        EXPECT_EQ(cl[i]->getClassName(), sl[i]->getClassName());
        EXPECT_EQ(cl[i]->getParent(), &copy);
    }

    // Assignment, including from a record's own child and to itself.
    CHIntent target(QStringLiteral("T"));
    // Assignment replaces the whole content, so a member that only the target had disappears.
    target.setString("old", QStringLiteral("gone"));
    target = src;
    EXPECT_FALSE(target.hasMember("old"));
    EXPECT_EQ(target.getHIntent("c", ok)->getParent(), &target);

    // Assigning a record to itself must not clear the members before they are read; s, c and l all
    // remain.
    target = target;
    EXPECT_EQ(target.getClassName(), QStringLiteral("Src"));
    EXPECT_EQ(target.getMemberNames().size(), 3);

    // The source of this assignment is owned by the target, so dropping the old children before
    // copying would read a destroyed record. Afterwards the target has the child's class name, its
    // id 3 and its active-record mark.
    CHIntent& ownChild = *target.getHIntent("c", ok);
    target = ownChild;
    EXPECT_EQ(target.getClassName(), QStringLiteral("CTestSchedule"));
    EXPECT_EQ(target.getLongLong("h_id", ok), 3);
    EXPECT_TRUE(target.isActiveRecord());

    // clone() and create() return raw pointers that the caller must delete, here through
    // unique_ptr.
    std::unique_ptr<CHIntent> cloned(child->clone());
    EXPECT_NE(dynamic_cast<CTestSchedule*>(cloned.get()), nullptr);
    std::unique_ptr<CHIntent> fresh(CHIntent().create());
    EXPECT_EQ(fresh->getClassName(), QStringLiteral("CHIntent"));
}

TEST(HIntentStructure, ConvertChangeAndRemoveFromList)
{
    CHIntent r;
    bool ok = false;
    r.setBool("b", true);
    // A single value becomes a list of one. A second call returns false because the member is a
    // list by then.
    EXPECT_TRUE(r.convertMemberToList("b"));
    EXPECT_EQ(r.getBoolList("b", ok), (BoolList{true}));
    EXPECT_FALSE(r.convertMemberToList("b"));
    r.setStringList("sl", {"x"});
    EXPECT_FALSE(r.convertMemberToList("sl"));
    EXPECT_FALSE(r.convertMemberToList("absent"));
    HSharedPtr child(new CHIntent(QStringLiteral("K")));
    child->setLongLong("h_id", 5);
    r.setHIntent("c", child);
    EXPECT_TRUE(r.convertMemberToList("c"));
    // The child moves into the list with its id 5 untouched and still has the record as its
    // parent.
    HSharedPtr e = r.getHIntentFromList("c", 0, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(hId(e), 5);
    EXPECT_EQ(e->getParent(), &r);
    r.setLongLong("n", 3);
    EXPECT_TRUE(r.convertMemberToList("n"));
    EXPECT_EQ(r.getIntList("n", ok), (IntList{3}));

    // One conversion per row: the starting value, the wanted kind, the expected return value, and
    // the value expected afterwards.
    struct Row {
        QVariant start;
        int target;
        bool result;
        QVariant after;
    };
    // The refused conversion to a string list leaves "12" as it was, and asking for the kind a
    // member already has succeeds. 2.5 becomes 3, rounded as in getLongLong() and not cut off as
    // in setDouble().
    const Row rows[] = {
        {QStringLiteral("12"), QMetaType::LongLong, true, qlonglong(12)},
        {QStringLiteral("12"), QMetaType::QStringList, false, QStringLiteral("12")},
        {QStringLiteral("x"), QMetaType::QString, true, QStringLiteral("x")},
        {2.5, QMetaType::LongLong, true, qlonglong(3)},
        {qlonglong(0), QMetaType::Bool, true, false},
        {true, QMetaType::QString, true, QStringLiteral("true")},
        {0.5, QMetaType::QString, true, QStringLiteral("0.5")},
        {QStringLiteral("yes"), QMetaType::Bool, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.start.toString().toStdString() + " -> " + std::to_string(row.target));
        CHIntent m;
        // The kind of the starting value selects the matching setter; what is none of the three
        // named kinds is stored as a bool.
        const int kind = row.start.userType();
        if (kind == QMetaType::QString)
            m.setString("x", row.start.toString());
        else if (kind == QMetaType::Double)
            m.setDouble("x", row.start.toDouble());
        else if (kind == QMetaType::LongLong)
            m.setLongLong("x", row.start.toLongLong());
        else
            m.setBool("x", row.start.toBool());
        EXPECT_EQ(m.changeMemberType("x", row.target), row.result);
        EXPECT_EQ(*m.findMember("x"), row.after);
        // QVariant comparison may convert between kinds, so that 12 equals "12". The kind
        // therefore needs its own check.
        EXPECT_EQ(m.findMember("x")->userType(), row.after.userType());
    }
    EXPECT_FALSE(r.changeMemberType("absent", QMetaType::QString));

    CHIntent l;
    l.setStringList("sl", {"first", "second"});
    EXPECT_TRUE(l.removeFromList("sl", 0));
    EXPECT_EQ(l.getStringList("sl", ok), QStringList{"second"});
    // After the first removal only index 0 is left, so 2 and -1 are both refused.
    EXPECT_FALSE(l.removeFromList("sl", 2));
    EXPECT_FALSE(l.removeFromList("sl", -1));
    l.setString("s", QStringLiteral("x"));
    EXPECT_FALSE(l.removeFromList("s", 0));
    HSharedPtr kid(new CHIntent());
    l.setHIntentList("hl", {kid});
    HSharedPtr held = l.getHIntentFromList("hl", 0, ok);
    EXPECT_TRUE(l.removeFromList("hl", 0));
    EXPECT_EQ(l.getListSize("hl"), 0);
    // The held pointer keeps the removed child alive, and its parent link is not cleared. The link
    // is usable only as long as l itself exists.
    EXPECT_EQ(held->getParent(), &l);
}

TEST(HIntentStructure, CopyMembersToFiltersAndKeepsTargetKinds)
{
    registeredSchedule();
    HSharedPtr src(new CTestSchedule());
    src->setLongLong("h_id", 8);
    // A name with the ending __attr is left out of the copy, like the built-ins and the names
    // given in the last argument.
    src->setString("id__attr", QStringLiteral("1"));
    src->setString("skip", QStringLiteral("x"));
    src->setLongLong("num", 5);
    src->setString("DateTime", QStringLiteral("2020"));
    HSharedPtr kid(new CTestSchedule());
    kid->setLongLong("h_id", 4);
    src->setHIntent("kid", kid);

    HSharedPtr target(new CHIntent(QStringLiteral("T")));
    // The target already has num as text, so the integer 5 from the source must neither replace it
    // nor change its kind.
    target->setString("num", QStringLiteral("text"));
    EXPECT_TRUE(CHIntent::copyMembersTo(src, target, {"skip"}));
    bool ok = false;
    EXPECT_FALSE(target->hasMember("h_id"));
    EXPECT_FALSE(target->hasMember("id__attr"));
    EXPECT_FALSE(target->hasMember("skip"));
    EXPECT_EQ(target->getString("num", ok), QStringLiteral("text"));
    EXPECT_EQ(target->getString("DateTime", ok), QStringLiteral("2020"));
    // The child is copied along, but its id goes from 4 to -1, so the copy does not pass for the
    // same stored record.
    EXPECT_EQ(hId(target->getHIntent("kid", ok)), -1);

    HSharedPtr onlyBuiltIns(new CHIntent());
    onlyBuiltIns->resetActiveRecordMembers();
    // When nothing is left to copy after the filter, the result is false, the same as for a null
    // source or target.
    EXPECT_FALSE(onlyBuiltIns->copyMembersTo(target));
    EXPECT_FALSE(CHIntent::copyMembersTo(HSharedPtr(), target));
    EXPECT_FALSE(src->copyMembersTo(HSharedPtr()));
}

TEST(HIntentStructure, ResetActiveRecordTreeResetsEveryActiveRecord)
{
    registeredSchedule();
    // Builds an active record with the given id, as if it had been stored before. Different ids
    // make it clear which record a failed check is about.
    auto stored = [](qlonglong id) {
        HSharedPtr r(new CTestSchedule());
        r->setLongLong("h_id", id);
        return r;
    };
    HSharedPtr top = stored(1);
    top->setHIntent("c", stored(3));
    top->setHIntentList("l", {stored(4), stored(5)});
    HSharedPtr plain(new CHIntent());
    plain->setLongLong("h_id", 6);
    // Appended after the two schedules, the plain record sits at index 2. It is no active record,
    // so it is the one whose id must survive.
    top->appendToHIntentList("l", plain);

    // A single call on the top record has to reach the direct child and the list entries as well
    // as the record itself.
    top->resetActiveRecordTree();
    bool ok = false;
    EXPECT_EQ(hId(top), -1);
    EXPECT_EQ(hId(top->getHIntent("c", ok)), -1);
    EXPECT_EQ(hId(top->getHIntentFromList("l", 0, ok)), -1);
    EXPECT_EQ(hId(top->getHIntentFromList("l", 1, ok)), -1);
    EXPECT_EQ(hId(top->getHIntentFromList("l", 2, ok)), 6);
}
