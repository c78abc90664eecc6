// JSON form of records and the metadata files in /opt/zuvo/vital.
#include "hintent.h"

#include "allocationcount.h"
#include "globalconstants.h"
#include "logger.h"
#include "recordtree.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The trailing slash lets a file name be appended directly, as in kVital + "CEmpty.json". Some
// tests spell out the same directory as a literal path, so both forms have to change together.
const QString kVital = QStringLiteral("/opt/zuvo/vital/");
const QString kLog = QStringLiteral("/opt/zuvo/tmp/zuvo_1.log");

// The logger cuts long messages into slices of 100 characters: compared without white space.
bool inLog(const QString& text)
{
    // The lambda takes its text by value because remove() edits in place. Both sides are squeezed,
    // so white space at a slice boundary cannot break a match; the price is that "a b" and "ab"
    // count as equal.
    auto squeezed = [](QString t) { return t.remove(QRegularExpression("\\s")); };
    return squeezed(QString::fromUtf8(zuvotest::readFile(kLog))).contains(squeezed(text));
}

// An active record with two declared members, so the tests can tell declared kinds and defaults
// from members that come only from the JSON text. clone() carries the current values over, while
// create() starts again from the defaults "" and 0.
class CJsonTestData : public CHIntentInheritor
{
public:
    CJsonTestData()
    {
        setClassName(QStringLiteral("CJsonTestData"));
        setString(QStringLiteral("Name"), QString(""));
        setLongLong(QStringLiteral("Count"), 0);
        enableActiveRecord();
    }
    CJsonTestData(const CJsonTestData&) = default;
    ~CJsonTestData() override = default;
    CHIntent* clone() const override { return new CJsonTestData(*this); }
    CHIntent* create() const override { return new CJsonTestData(); }
};

// One member: its name and the QVariant it holds (kind and value).
QVariant member(const HSharedPtr& r, const QString& name)
{
    // An absent member becomes an invalid QVariant instead of a null pointer, so a table row can
    // expect absence by holding a plain QVariant().
    const QVariant* v = r->findMember(name);
    return v ? *v : QVariant();
}

// Gives each file test its own logger writing to kLog, because several tests check the log text as
// well as the files. The paths are absolute, so these tests act on the real /opt/zuvo of the
// machine or container they run in.
class HIntentJsonFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to stay the first step: everything after it creates or changes files below
        // /opt/zuvo.
        ZUVO_REQUIRE_SANDBOX();
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/zuvo/tmp")));
        g_logger = new CLogger();
        g_logger->init();
        // The global channel name and the channel added below must be the same path, since the
        // tests look for their messages in kLog.
        g_logChannel = kLog;
        g_logger->addChannel(kLog, QStringLiteral("Test"));
    }
    void TearDown() override
    {
        // Resetting the pointer after the delete keeps the global from dangling between two tests;
        // the next SetUp puts a new logger there.
        delete g_logger;
        g_logger = nullptr;
    }
};

} // namespace

// Each row fills a new record and compares the whole text, so spacing, number format and escapes
// all count. A change in any of them alters the files written through toJson().
TEST(HIntentJson, WriterProducesTheExactText)
{
    struct Row {
        const char* name;
        std::function<void(CHIntent&)> fill;
        QString json;
    };
    // Doubles come out with six significant digits: 123456 stays as it is, 1234567 is rounded to
    // 1.23457e+06, and 0.00001 switches to 1e-05. NaN has no JSON form and becomes null.
    const Row rows[] = {
        {"only built-ins", [](CHIntent& r) { r.resetActiveRecordMembers(); }, "{}"},
        {"negative integer",
         [](CHIntent& r) {
             r.resetActiveRecordMembers();
             r.setLongLong("a", -5);
         },
         R"({"a":-5})"},
        {"doubles 0.1", [](CHIntent& r) { r.setDouble("d", 0.1); }, R"({"d":0.1})"},
        {"double 1234567", [](CHIntent& r) { r.setDouble("d", 1234567.0); },
         R"({"d":1.23457e+06})"},
        {"double 1e-05", [](CHIntent& r) { r.setDouble("d", 0.00001); }, R"({"d":1e-05})"},
        {"double 600", [](CHIntent& r) { r.setDouble("d", 600.0); }, R"({"d":600})"},
        {"double 123456", [](CHIntent& r) { r.setDouble("d", 123456.0); }, R"({"d":123456})"},
        {"double 0.0001", [](CHIntent& r) { r.setDouble("d", 0.0001); }, R"({"d":0.0001})"},
        {"double nan", [](CHIntent& r) { r.setDouble("d", std::nan("")); }, R"({"d":null})"},
        {"text NULL", [](CHIntent& r) { r.setString("s", QStringLiteral("NULL")); },
         R"({"s":null})"},
        {"escapes",
         [](CHIntent& r) { r.setString("s", QString::fromUtf8("q\"b\\n\nt\t/é\r\b\f")); },
         QString::fromUtf8(R"({"s":"q\"b\\n\nt\t/é\r\b\f"})")},
        {"other control characters",
         [](CHIntent& r) { r.setString("s", QString::fromUtf8("a\x01z\x1f")); },
         R"({"s":"a\u0001z\u001f"})"},
        {"names escaped", [](CHIntent& r) { r.setBool("we\"ird\n", true); },
         R"({"we\"ird\n":true})"},
        {"lists",
         [](CHIntent& r) {
             // An element "null" of a list stays a quoted string, unlike a single string member,
             // where the text NULL is written as a bare null.
             r.setStringList("sl", {"null", "x"});
         },
         R"({"sl":["null","x"]})"},
        {"empty list", [](CHIntent& r) { r.setIntList("il", {}); }, R"({"il":[]})"},
        {"int list",
         [](CHIntent& r) {
             r.setIntList("il", {1, -2});
         },
         R"({"il":[1,-2]})"},
        {"double list",
         [](CHIntent& r) {
             // List elements follow the same number format as single doubles: 1e7 becomes 1e+07.
             r.setDoubleList("dl", {2.5, 1e7});
         },
         R"({"dl":[2.5,1e+07]})"},
        {"bool list",
         [](CHIntent& r) {
             r.setBoolList("bl", {true, false});
         },
         R"({"bl":[true,false]})"},
        {"child without built-ins",
         [](CHIntent& r) {
             // The class name Kid does not show up in the expected text. A reader therefore has to
             // take the class of a child from somewhere else, which is the member name.
             HSharedPtr c(new CHIntent(QStringLiteral("Kid")));
             c->resetActiveRecordMembers();
             c->setLongLong("n", 1);
             r.setHIntent("c", c);
         },
         R"({"c":{"n":1}})"},
        {"child list",
         [](CHIntent& r) {
             // The same child is put in twice and is written out twice; an empty record gives {}
             // and is not skipped.
             HSharedPtr c(new CHIntent());
             r.setHIntentList("l", {c, c});
         },
         R"({"l":[{},{}]})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHIntent r;
        row.fill(r);
        EXPECT_EQ(r.toJson(), row.json);
    }
}

// Writing and reading back is not symmetric. Class name, active record state, some kinds and some
// digits are lost on the way, and the table below fixes which ones.
TEST(HIntentJson, ReadBackFollowsTheReadBackRules)
{
    CHIntent::registerClass(QStringLiteral("CJsonTestData"), HSharedPtr(new CJsonTestData()));
    CJsonTestData src;
    src.setLongLong("h_id", 12);
    src.setBool("flag", true);
    src.setLongLong("small", -7);
    // The integers sit around the 32-bit limits: 3000000000 exceeds the signed maximum 2147483647
    // but fits unsigned, 5000000000 exceeds 4294967295, and -2147483649 is one below the signed
    // minimum. All of them must come back as qlonglong.
    src.setLongLong("u32", 3000000000LL);
    src.setLongLong("big", 5000000000LL);
    src.setLongLong("negbig", -2147483649LL);
    src.setLongLong("max", std::numeric_limits<qlonglong>::max());
    src.setDouble("half", 2.5);
    src.setDouble("pi", 3.14159265);
    // Written as 1.23457e+06, so it is read back as 1234570.0. The whole double below is written
    // as 600, without point or exponent, and so returns as an integer.
    src.setDouble("million", 1234567.0);
    src.setDouble("whole", 600.0);
    src.setString("Name", QString::fromUtf8("a \"quoted\"\n/é"));
    // The comparison with NULL ignores case: NuLl is written as a bare null, which the reader
    // turns into the lower-case text "null".
    src.setString("nully", QStringLiteral("NuLl"));
    src.setStringList("items", {"x", "", "y"});
    src.setStringList("none", {});
    src.setBoolList("bools", {true, false});
    src.setIntList("noints", {});
    // One child serves as the single member and as both list entries, so the checks further down
    // can look at the same content reached by different ways.
    HSharedPtr kid(new CJsonTestData());
    kid->setLongLong("Count", 3);
    src.setHIntent("Schedule", kid);
    src.setHIntentList("Kids", {kid, kid});
    src.setHIntentList("NoKids", {});

    const HSharedPtr back = CHIntent::fromJson(src.toJson());
    ASSERT_TRUE(back);
    // The text carries no class name, so the top record is anonymous although its source class is
    // registered.
    EXPECT_EQ(back->getClassName(), QStringLiteral("anonymous"));
    EXPECT_FALSE(back->isActiveRecord());

    struct Row {
        const char* member;
        QVariant after; // invalid: absent
    };
    // h_id and created_at are built-ins that are not written, even though h_id was set to 12.
    // Lists of booleans return as lists of strings, and an empty list returns as an empty string
    // list whatever it held before, records included.
    const Row rows[] = {
        {"h_id", QVariant()},
        {"created_at", QVariant()},
        {"flag", true},
        {"small", qlonglong(-7)},
        {"u32", qlonglong(3000000000LL)},
        {"big", qlonglong(5000000000LL)},
        {"negbig", qlonglong(-2147483649LL)},
        {"max", qlonglong(std::numeric_limits<qlonglong>::max())},
        {"half", 2.5},
        {"pi", 3.14159},
        {"million", 1234570.0},
        {"whole", qlonglong(600)},
        {"Name", QString::fromUtf8("a \"quoted\"\n/é")},
        {"nully", QStringLiteral("null")},
        {"items", QStringList{"x", "", "y"}},
        {"none", QStringList{}},
        {"bools", QStringList{"true", "false"}},
        {"noints", QStringList{}},
        {"NoKids", QStringList{}},
        {"Count", qlonglong(0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.member);
        const QVariant got = member(back, row.member);
        // The kind is compared apart from the value because QVariant may convert numbers when
        // comparing; without this line an integer 600 could pass for a double 600.0.
        EXPECT_EQ(got.userType(), row.after.userType());
        EXPECT_EQ(got, row.after);
    }
    // Of the 20 rows, two stand for absent members; Schedule and Kids are present but not in the
    // table. That gives 20 - 2 + 2 = 20, and an unexpected extra member would break the count.
    EXPECT_EQ(back->getMemberNames().size(), int(std::size(rows)) - 2 + 2);

    bool ok = false;
    const HSharedPtr schedule = back->getHIntent("Schedule", ok);
    ASSERT_TRUE(schedule);
    // A child gets its class name from the member that holds it, and the entries of a list all get
    // the name of the list.
    EXPECT_EQ(schedule->getClassName(), QStringLiteral("Schedule"));
    EXPECT_EQ(member(schedule, "Count"), QVariant(qlonglong(3)));
    EXPECT_FALSE(schedule->hasMember("h_id"));
    const HIntentList kids = back->getHIntentList("Kids", ok);
    ASSERT_EQ(kids.size(), 2);
    EXPECT_EQ(kids[1]->getClassName(), QStringLiteral("Kids"));
    // The parent must be the very record that was returned, not a temporary one used while
    // reading.
    EXPECT_EQ(kids[1]->getParent(), back.data());

    // A list of numbers cannot be read back at all.
    CHIntent ints;
    ints.setIntList("il", {1});
    // Written as try and catch because the message is checked too. The ADD_FAILURE line is reached
    // only if the read returns without throwing.
    try {
        CHIntent::fromJson(ints.toJson());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Type is not convertible to string");
    }
}

// A record member holds either strings or records, so a mixed array must lose something. Here one
// string beside one object gives a string list in either order, while two objects beside one
// string give a record list; elements of the other kind are dropped.
TEST(HIntentJson, ArraysBecomeTextOrRecordListsAndNumbersFailTheRead)
{
    struct Row {
        const char* json;
        // Zero can mark failure because it is Qt's id for an unknown type and so cannot collide
        // with a real list kind.
        int kind; // 0: the read fails
        int size;
    };
    // Nulls are dropped, so [null,null] ends with size 0, while a boolean is kept as text. A
    // number or an inner array makes the whole read fail, even when it lies several levels down,
    // as the 3 in the last row does.
    const Row rows[] = {
        {R"({"a":["s",{"x":1}]})", QMetaType::QStringList, 1},
        {R"({"a":[{"x":1},"s",{}]})", HMemberType::hIntentList(), 2},
        {R"({"a":[{"x":1},"s"]})", QMetaType::QStringList, 1},
        {R"({"a":[null,null]})", QMetaType::QStringList, 0},
        {R"({"a":[]})", QMetaType::QStringList, 0},
        {R"({"a":[true,"x"]})", QMetaType::QStringList, 2},
        {R"({"a":[1,2]})", 0, 0},
        {R"({"a":["s",2.5]})", 0, 0},
        {R"({"a":[["s"]]})", 0, 0},
        {R"({"b":{"a":[{"c":[3]}]}})", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        if (row.kind == 0) {
            EXPECT_THROW(
                {
                    try {
                        CHIntent::fromJson(QString::fromUtf8(row.json));
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "Type is not convertible to string");
                        // Rethrown so that the surrounding EXPECT_THROW still sees the exception;
                        // the inner catch is there just to compare the message.
                        throw;
                    }
                },
                std::runtime_error);
            continue;
        }
        const HSharedPtr r = CHIntent::fromJson(QString::fromUtf8(row.json));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getMemberType("a"), row.kind);
        EXPECT_EQ(r->getListSize("a"), row.size);
    }
    const HSharedPtr r = CHIntent::fromJson(R"({"a":[true,"x"]})");
    bool ok = false;
    EXPECT_EQ(r->getStringList("a", ok), (QStringList{"true", "x"}));
}

TEST(HIntentJson, ReaderMapsValueKinds)
{
    // One text covers many kinds at once, and also a repeated name and a trailing // comment, both
    // of which the reader accepts.
    const HSharedPtr r = CHIntent::fromJson(QString::fromUtf8(
        R"({"n":null,"i":-2147483648,"u":4294967295,"x":18446744073709551615,"e":1e3,)"
        R"("s":"\u00e9\n","b":false,"Schedule":{"DateTime":""},"a":1,"a":2} // note)"));
    ASSERT_TRUE(r);
    EXPECT_EQ(member(r, "n"), QVariant(QStringLiteral("null")));
    // The smallest signed and the largest unsigned 32-bit value both become qlonglong, so callers
    // need not deal with narrower integer kinds.
    EXPECT_EQ(member(r, "i"), QVariant(qlonglong(-2147483648LL)));
    EXPECT_EQ(member(r, "u"), QVariant(qlonglong(4294967295LL)));
    // 18446744073709551615 is 2^64 - 1 and does not fit a qlonglong, so it falls back to a double.
    // Only the kind is checked here, as a double cannot hold the number exactly.
    EXPECT_EQ(member(r, "x").userType(), int(QMetaType::Double));
    // The exponent decides the kind: 1e3 is a double although its value is whole, whereas 600 in
    // the test above is read as an integer.
    EXPECT_EQ(member(r, "e"), QVariant(1000.0));
    EXPECT_EQ(member(r, "s"), QVariant(QString::fromUtf8("é\n")));
    EXPECT_EQ(member(r, "b"), QVariant(false));
    // For a repeated name the last value wins, here 2 over 1.
    EXPECT_EQ(member(r, "a"), QVariant(qlonglong(2)));
    bool ok = false;
    const HSharedPtr s = r->getHIntent("Schedule", ok);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getClassName(), QStringLiteral("Schedule"));
    EXPECT_EQ(s->getMemberNames(), QStringList{"DateTime"});
    EXPECT_EQ(member(s, "DateTime"), QVariant(QString("")));

    // Reading into a registered class keeps declared kinds the text cannot change.
    CHIntent::registerClass(QStringLiteral("CJsonTestData"), HSharedPtr(new CJsonTestData()));
    // Built as a Json::Value by hand so that the member name is equal to the registered class
    // name; that match is what makes the child a CJsonTestData.
    Json::Value v(Json::objectValue);
    Json::Value inner(Json::objectValue);
    inner["Count"] = "text";
    inner["Name"] = "n";
    v["CJsonTestData"] = inner;
    const HSharedPtr top = CHIntent::fromJsonObject(v);
    const HSharedPtr typed = top->getHIntent("CJsonTestData", ok);
    ASSERT_TRUE(typed);
    // Count is declared as a number, so the string "text" is not taken over and the default 0
    // remains, without an error.
    EXPECT_EQ(member(typed, "Count"), QVariant(qlonglong(0)));
    EXPECT_EQ(member(typed, "Name"), QVariant(QStringLiteral("n")));
    // The child of a registered class has its built-in id with the default -1, while the Schedule
    // child above lists DateTime as its sole member.
    EXPECT_EQ(member(typed, "h_id"), QVariant(qlonglong(-1)));
}

// A child read is handed to its parent as it is, so an object costs the same however deep it
// lies: copied into its parent at every level, an object of a chain 990 deep is copied about
// 495 times. Per object read, chains as deep as the parser goes against chains 2 deep with as
// many objects in all, through object members and through arrays of one and of two objects.
// Each child handed on names its real parent.
TEST(HIntentJson, NestedRecordsCostWhatFlatOnesCost)
{
    // open is repeated in front of the innermost object and close behind it. In the third shape
    // the second object of each array is part of close, so it follows the nested one.
    const struct {
        const char* name;
        const char* open;
        const char* close;
    } shapes[] = {
        {"objects in objects", "{\"a\":", "}"},
        {"objects in arrays of one", "{\"a\":[", "]}"},
        {"objects in arrays of two", "{\"a\":[", ",{\"v\":\"s\"}]}"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Builds chains copies of one nested chain in a single list. With the first shape,
        // document(2, 2) is {"l":[{"a":{"v":"t"}},{"a":{"v":"t"}}]}; both loops start at 1 because
        // the innermost object counts as a level.
        const auto document = [&](int depth, int chains) {
            QString chain;
            for (int i = 1; i < depth; ++i)
                chain += QLatin1String(shape.open);
            chain += QStringLiteral("{\"v\":\"t\"}");
            for (int i = 1; i < depth; ++i)
                chain += QLatin1String(shape.close);
            QStringList all;
            for (int i = 0; i < chains; ++i)
                all.append(chain);
            return QStringLiteral("{\"l\":[") + all.join(QLatin1Char(',')) + QStringLiteral("]}");
        };
        // The deepest chain the parser takes (beyond it the text is refused).
        int readable = 2, refused = 2000;
        // Bisection that keeps readable at a depth the parser took and refused at one taken as too
        // deep. The first step tries (2 + 2000) / 2 = 1001, and the loop ends when the two are
        // neighbours. A refused text shows as a null record, which makes the condition false.
        while (refused - readable > 1) {
            const int depth = (readable + refused) / 2;
            (CHIntent::fromJson(document(depth, 1)) ? readable : refused) = depth;
        }
        ASSERT_GT(readable, 300) << "the parser stops short of the depth this test is about";
        const auto perObject = [&](int depth, int chains) {
            const QString text = document(depth, chains);
            // Taken after the text is built, and the difference is formed before the checks run,
            // so that allocations of neither count as reading cost.
            const long before = zuvotest::g_allocations;
            const HSharedPtr read = CHIntent::fromJson(text);
            const long used = zuvotest::g_allocations - before;
            EXPECT_TRUE(read) << depth << " deep";
            if (read) {
                EXPECT_EQ(zuvotest::misparentedChild(*read).toStdString(), "") << depth << " deep";
            }
            // Every object starts with one brace and no string here contains any, so counting
            // braces counts objects, including the outer one and the siblings of the third shape.
            return double(used) / double(text.count(QLatin1Char('{')));
        };
        constexpr int kChains = 16;
        const double deep = perObject(readable, kChains);
        // Keeps the amount of work comparable: for a readable depth of 1000, 16 chains of 1000
        // levels stand against 8000 chains of 2, both 16000 levels. The remaining difference in
        // object count is evened out by the division in perObject.
        const double flat = perObject(2, kChains * readable / 2);
        // The factor 3 tolerates a constant extra cost per object but not one that grows with the
        // depth.
        EXPECT_LT(deep, 3 * flat) << "per object: " << deep << " in chains " << readable
                                  << " deep, " << flat << " in chains 2 deep";
    }
}

TEST(HIntentJson, EmptyAndNonRecordTextsGiveNull)
{
    // These cover empty input, cut or malformed text, valid JSON whose top is not an object, and
    // the empty object, which fromJson also answers with null.
    for (const char* text :
         {"", "{}", "null", "abc", "{\"a\":", "[1,2]", "\"s\"", "5", "true", "{\"a\":1,}"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(CHIntent::fromJson(QString::fromUtf8(text)).isNull());
    }
    // Text after a zero character is not seen by the parser.
    const HSharedPtr cut = CHIntent::fromJson(QStringLiteral("{\"a\":1}") + QChar(0) + "junk");
    ASSERT_TRUE(cut);
    // Nesting beyond the parser's limit is a rejected text, not a crash.
    EXPECT_TRUE(CHIntent::fromJson(QString(2000, '[')).isNull());

    // An empty object passed in already parsed gives an empty record, unlike the text "{}" given
    // to fromJson above. Code that moves from one entry point to the other has to expect this.
    const HSharedPtr empty = CHIntent::fromJsonObject(Json::Value(Json::objectValue));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->getClassName(), QStringLiteral("anonymous"));
    EXPECT_TRUE(empty->getMemberNames().isEmpty());
    EXPECT_TRUE(CHIntent::fromJsonValue(Json::Value(), QStringLiteral("X")).isNull());
}

// The flag tells whether the file gave any content, the returned record whether that content was a
// usable object. A caller that needs a record has to check both, since ok can be true beside a
// null result.
TEST_F(HIntentJsonFiles, LoadDistinguishesMissingEmptyAndNonJsonFiles)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    bool ok = true;
    EXPECT_TRUE(CHIntent::loadFromMetadataFile("CMissing", ok).isNull());
    EXPECT_FALSE(ok);

    zuvotest::writeFile(kVital + "CEmpty.json", "");
    // An existing file of length zero is reported like a missing one.
    EXPECT_TRUE(CHIntent::loadFromMetadataFile("CEmpty", ok).isNull());
    EXPECT_FALSE(ok);

    // In a file, {} counts as a record without members, so a stored empty record survives loading.
    zuvotest::writeFile(kVital + "CBraces.json", "{}");
    HSharedPtr r = CHIntent::loadFromMetadataFile("CBraces", ok);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->getMemberNames().isEmpty());

    zuvotest::writeFile(kVital + "CLetters.json", "abc");
    EXPECT_TRUE(CHIntent::loadFromMetadataFile("CLetters", ok).isNull());
    EXPECT_TRUE(ok);

    zuvotest::writeFile(kVital + "CArray.json", "[\"a\"]");
    EXPECT_TRUE(CHIntent::loadFromMetadataFile("CArray", ok).isNull());
    EXPECT_TRUE(ok);

    // A cut file: no record, not the part before the cut.
    zuvotest::writeFile(kVital + "CCut.json", R"({"a":1,"b":{"c":)");
    // Set to the opposite of the expected result first, so that the true checked below must come
    // from the call and not from the previous case.
    ok = false;
    EXPECT_TRUE(CHIntent::loadFromMetadataFile("CCut", ok).isNull());
    EXPECT_TRUE(ok);

    // The fixture of a namespace page as the data model keeps it.
    const QByteArray fixture = zuvotest::readFile(
        QStringLiteral(ZUVO_SOURCE_DIR "/tests/common/fixtures/hintent_page.json"));
    // Stops here if the fixture cannot be read, since an empty file would otherwise look like a
    // fault of the loader.
    ASSERT_FALSE(fixture.isEmpty());
    zuvotest::writeFile(kVital + "CZUVOSettingsData.json", fixture);
    r = CHIntent::loadFromMetadataFile("CZUVOSettingsData", ok);
    ASSERT_TRUE(r);
    EXPECT_EQ(member(r, "RequestStatus"), QVariant(QStringLiteral("Idle")));
    EXPECT_EQ(member(r, "StageRetryCount"), QVariant(qlonglong(3)));
    EXPECT_EQ(member(r, "RebootRequired"), QVariant(true));
    EXPECT_EQ(member(r, "MessageIds"), QVariant(QStringList{"ZUVO.4.6.0.Success"}));
    EXPECT_EQ(member(r, "etag"), QVariant(QStringLiteral("null")));
    const HSharedPtr schedule = r->getHIntent("Schedule", ok);
    ASSERT_TRUE(schedule);
    EXPECT_EQ(member(schedule, "DateTime"), QVariant(QString("")));
    EXPECT_EQ(r->getListSize("Components"), 2);
}

TEST_F(HIntentJsonFiles, WriteIsWholePrivateAndLogged)
{
    bool ok = true;
    HSharedPtr r(new CHIntent(QStringLiteral("CSecret")));
    r->setString("Password", QStringLiteral("p"));

    // No directory: not written, but the attempt is logged with the full path.
    CHIntent::writeToMetadataFile(r, "CSecret", ok);
    // The missing directory is not created by the write; whoever writes metadata has to make it
    // beforehand.
    EXPECT_FALSE(ok);
    EXPECT_FALSE(QFileInfo::exists(kVital));
    EXPECT_TRUE(zuvotest::readFile(kLog).contains(
        "Writing to Metadata in File: /opt/zuvo/vital/CSecret.json"));

    ASSERT_TRUE(QDir().mkpath(kVital));
    // The old content has 43 bytes and the new text 16, so a write that did not replace the whole
    // file would leave a tail. The mode 0644 set next shows that the rewrite also narrows the
    // rights to 0600.
    zuvotest::writeFile(kVital + "CSecret.json", "old content that is longer than the new one");
    ::chmod(QFile::encodeName(kVital + "CSecret.json").constData(), 0644);
    CHIntent::writeToMetadataFile(r, "CSecret", ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(zuvotest::readFile(kVital + "CSecret.json"), QByteArray(R"({"Password":"p"})"));
    struct stat st {
    };
    ASSERT_EQ(::stat("/opt/zuvo/vital/CSecret.json", &st), 0);
    // The mask 07777 includes the set-id and sticky bits, so the comparison covers more than the
    // nine access bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(QDir(kVital).entryList(QDir::Files | QDir::Hidden), QStringList{"CSecret.json"});

    bool loaded = false;
    HSharedPtr back = CHIntent::loadFromMetadataFile("CSecret", loaded);
    ASSERT_TRUE(back);
    EXPECT_EQ(member(back, "Password"), QVariant(QStringLiteral("p")));

    EXPECT_TRUE(CHIntent::removeMetadataFile("CSecret"));
    EXPECT_FALSE(QFileInfo::exists(kVital + "CSecret.json"));
    // Removing a file that is already gone counts as success, so callers may repeat the call.
    EXPECT_TRUE(CHIntent::removeMetadataFile("CSecret"));
}

// A failed write says so: no record (an unregistered class gives none) and a file that
// cannot be written each log an error line with the path; ok stays false.
TEST_F(HIntentJsonFiles, FailedWritesLogAnError)
{
    bool ok = true;
    // An unregistered class yields a null pointer, which the next call wraps and passes on as an
    // empty HSharedPtr; the write must report it and not dereference it.
    EXPECT_EQ(CHIntent::createInstance("CNeverRegistered", false), nullptr);
    CHIntent::writeToMetadataFile(HSharedPtr(CHIntent::createInstance("CNeverRegistered", false)),
                                  "CNeverRegistered", ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(zuvotest::readFile(kLog).contains("[ERROR]"));
    EXPECT_TRUE(inLog("Failed to write the metadata file /opt/zuvo/vital/CNeverRegistered.json: "
                      "no record of class CNeverRegistered"));

    // Raised again so that the false below is the result of this second write.
    ok = true;
    CHIntent::writeToMetadataFile(HSharedPtr(new CHIntent("CAny")), "CAny", ok); // no directory
    EXPECT_FALSE(ok);
    EXPECT_TRUE(inLog("Failed to write the metadata file /opt/zuvo/vital/CAny.json"));
}

// Content the reader throws on ends as no record with an error line, for callers that must
// go on; the plain load still throws, as it always did.
TEST_F(HIntentJsonFiles, TryLoadTurnsTheReadersErrorIntoNoRecord)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    // The list of numbers is valid JSON, but the reader throws on it as soon as it has to store
    // it.
    zuvotest::writeFile(kVital + "CNumbers.json", R"({"list":[1,2]})");
    bool ok = true;
    EXPECT_THROW(CHIntent::loadFromMetadataFile("CNumbers", ok), std::exception);
    // Set anew because the call above left by an exception; the false expected next then belongs
    // to tryLoadFromMetadataFile.
    ok = true;
    EXPECT_TRUE(CHIntent::tryLoadFromMetadataFile("CNumbers", ok).isNull());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(inLog("Failed to read the metadata file /opt/zuvo/vital/CNumbers.json: Type is not "
                      "convertible to string"));
    zuvotest::writeFile(kVital + "CFine.json", R"({"a":"b"})");
    EXPECT_TRUE(CHIntent::tryLoadFromMetadataFile("CFine", ok));
    EXPECT_TRUE(ok);
}

// A reader in another process, looping while this process rewrites the file, only ever sees
// one of the two complete texts.
TEST_F(HIntentJsonFiles, ReaderInAnotherProcessNeverSeesAPartialFile)
{
    ASSERT_TRUE(QDir().mkpath(kVital));
    HSharedPtr small(new CHIntent());
    small->setString("v", QStringLiteral("s"));
    HSharedPtr large(new CHIntent());
    large->setString("v", QString(20000, 'L'));
    // Both texts are prepared before the fork, so the child compares against its inherited copies
    // and need not build any record.
    const QByteArray texts[2] = {small->toJson().toUtf8(), large->toJson().toUtf8()};
    bool ok = false;
    // The file must exist before the child starts, because a failed open ends the child with code
    // 2.
    CHIntent::writeToMetadataFile(small, "CRace", ok);
    ASSERT_TRUE(ok);
    const QByteArray stop = QFile::encodeName(kVital + "stop");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Plain system calls only in the forked child.
        int reads = 0;
        // The larger text has 20008 bytes, 20000 letters and 8 of JSON around them, so a complete
        // file fits the buffer with room to spare.
        static char buf[65536];
        // The bound ends the child even if the stop file does not appear, for example after a
        // failed assertion in the parent.
        for (int i = 0; i < 2000000 && ::access(stop.constData(), F_OK) != 0; ++i) {
            // Opened anew in each round, because a descriptor kept open could go on showing a file
            // that has since been replaced.
            const int fd = ::open("/opt/zuvo/vital/CRace.json", O_RDONLY);
            if (fd < 0)
                ::_exit(2);
            ssize_t total = 0, n = 0;
            while ((n = ::read(fd, buf + total, sizeof(buf) - size_t(total))) > 0)
                total += n;
            ::close(fd);
            // Wraps the buffer without copying it, so the comparison needs no new memory for the
            // content.
            const QByteArray got = QByteArray::fromRawData(buf, int(total));
            if (got != texts[0] && got != texts[1])
                ::_exit(1);
            ++reads;
        }
        ::_exit(reads > 0 ? 0 : 3);
    }

    // The file starts with the small text and round 0 writes the large one, so each write changes
    // the content and a mixture would differ from both.
    for (int i = 0; i < 3000; ++i) {
        CHIntent::writeToMetadataFile(i % 2 ? small : large, "CRace", ok);
        ASSERT_TRUE(ok);
    }
    // Ends the child's loop; it has to come before waitpid, which would otherwise wait until the
    // child has used up its rounds.
    zuvotest::writeFile(kVital + "stop", "");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: partial file seen, 2: file missing, 3: no reads";
}
