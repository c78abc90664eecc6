// The controller connection record: its members and defaults, copying, registration by class
// name, its table and its local JSON file.
#include "zuvovexadetails.h"

#include "cryptotestsupport.h"
#include "dbconnectionpool.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace cryptotest;

namespace
{

// Holds the connection record to one table of expected member names, types and default values.
// defaults() supplies the table and expectDefaults() compares a record with it, whether that
// record was constructed, made by create() or made from its class name. The remaining tests follow
// the same members into copies, table columns and the local JSON file.
struct Member {
    const char* name;
    int type;
    QVariant value;
};

// Built on the first call and shared by reference afterwards. Its size also enters the member
// count and the JSON key count, so a member added to the class needs a row here or those checks
// fail.
const QList<Member>& defaults()
{
    static const QList<Member> members = {
        {"vexaname", HMemberType::String, QStringLiteral("localvexa")},
        {"passphrase", HMemberType::String, QString("")},
        {"username", HMemberType::String, QString("")},
        {"password", HMemberType::String, QString("")},
        {"certificatepath", HMemberType::String, QString("")},
        {"privatekeypath", HMemberType::String, QString("")},
        {"privatekeypassword", HMemberType::String, QString("")},
        {"providertype", HMemberType::LongLong, qlonglong(0)},
        {"zuvoversionDB", HMemberType::String, QStringLiteral("4.6.0.")},
        {"isread", HMemberType::Bool, false},
    };
    return members;
}

// Takes the base type, so it also serves objects that the factories return as CHIntent. The member
// count at the end, 10 + 5 = 15, catches an extra member that the loop over the table would not
// notice.
void expectDefaults(const CHIntent& record)
{
    EXPECT_EQ(record.getClassName(), QStringLiteral("CZUVOVexaDetails"));
    for (const Member& m : defaults()) {
        // Stops this helper before findMember() is dereferenced for a member that is not there.
        ASSERT_TRUE(record.hasMember(m.name)) << m.name;
        EXPECT_EQ(record.getMemberType(m.name), m.type) << m.name;
        EXPECT_EQ(*record.findMember(m.name), m.value) << m.name;
    }
    bool ok = false;
    EXPECT_TRUE(record.isActiveRecord());
    EXPECT_EQ(record.getLongLong("h_id", ok), -1);
    EXPECT_EQ(record.getLongLong("attachable_id", ok), -1);
    for (const char* s : {"attachable_type", "created_at", "update_at"})
        EXPECT_TRUE(record.getString(s, ok).isEmpty()) << s;
    // The ten members and the five built-ins, nothing else.
    EXPECT_EQ(record.getMemberNames().size(), defaults().size() + 5);
}

} // namespace

TEST(ZUVOVexaDetails, NewRecordHoldsTheDefaultsAndNoSecret)
{
    expectDefaults(CZUVOVexaDetails());
}

TEST(ZUVOVexaDetails, CloneCopiesEveryMemberAndCreateGivesDefaults)
{
    CZUVOVexaDetails record;
    // The values set here all differ from the defaults (2 against 0, true against false, 9 against
    // -1), so a clone that merely built a new record would be caught.
    record.setString("username", "enc:user");
    record.setString("passphrase", "enc:phrase");
    record.setLongLong("providertype", 2);
    record.setBool("isread", true);
    record.setLongLong("h_id", 9);

    std::unique_ptr<CHIntent> copy(record.clone());
    ASSERT_NE(dynamic_cast<CZUVOVexaDetails*>(copy.get()), nullptr);
    bool ok = false;
    EXPECT_EQ(copy->getString("username", ok), "enc:user");
    EXPECT_EQ(copy->getString("passphrase", ok), "enc:phrase");
    EXPECT_EQ(copy->getLongLong("providertype", ok), 2);
    EXPECT_TRUE(copy->getBool("isread", ok));
    EXPECT_EQ(copy->getLongLong("h_id", ok), 9);

    // Called on the changed record on purpose: none of its values may reach the new one.
    std::unique_ptr<CHIntent> fresh(record.create());
    ASSERT_NE(dynamic_cast<CZUVOVexaDetails*>(fresh.get()), nullptr);
    expectDefaults(*fresh);
}

// Registered before main (this program references the class, so its object file is linked);
// the explicit call changes nothing afterwards.
TEST(ZUVOVexaDetails, RegisteredByClassNameAtStart)
{
    // Must come before the explicit call below, which would otherwise hide a registration that had
    // not happened at start.
    ASSERT_TRUE(CHIntent::isClassRegistered("CZUVOVexaDetails"));
    EXPECT_TRUE(CZUVOVexaDetails::registerPrototype());
    std::unique_ptr<CHIntent> made(CHIntent::createInstance("CZUVOVexaDetails", false));
    ASSERT_NE(made, nullptr);
    ASSERT_NE(dynamic_cast<CZUVOVexaDetails*>(made.get()), nullptr);
    expectDefaults(*made);
}

TEST(ZUVOVexaDetails, DatabaseInitialisationCreatesItsTable)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    ASSERT_EQ(CGlobal::initDatabase(), 0);
    CDBConnectionPool::instance().reset();

    sqlite3* db = nullptr;
    // A separate read-only handle shows the columns as they are stored in the file, without going
    // through the record classes.
    ASSERT_EQ(sqlite3_open_v2("/opt/zuvo/vital/zuvo.pdb", &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // For a table that does not exist this query succeeds with no rows, so a missing table shows
    // up in the column checks and not here.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('CZUVOVexaDetails')", -1,
                                 &st, nullptr),
              SQLITE_OK);
    QStringList columns;
    while (sqlite3_step(st) == SQLITE_ROW)
        columns << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // The statement has to be finalized first; sqlite3_close() refuses to close a connection that
    // still has one open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    // A column is named after its member and type: providertype, a LongLong, becomes
    // providertype_h_LONGLONG. Further columns are allowed, as only the presence of these is
    // checked.
    for (const char* c :
         {"vexaname_h_STRING", "passphrase_h_STRING", "username_h_STRING", "password_h_STRING",
          "certificatepath_h_STRING", "privatekeypath_h_STRING", "privatekeypassword_h_STRING",
          "providertype_h_LONGLONG", "zuvoversionDB_h_STRING", "isread_h_BOOL", "h_id_h_LONGLONG"})
        EXPECT_TRUE(columns.contains(c)) << c << " in " << columns.join(",").toStdString();
}

// The local copy: the members by name, without the built-ins, read back with their values.
TEST(ZUVOVexaDetails, LocalFileHoldsTheMembersWithoutBuiltIns)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    QDir().mkpath("/opt/zuvo/vital");
    HSharedPtr record(new CZUVOVexaDetails());
    record->setString("password", "enc:secret");
    record->setLongLong("providertype", 3);
    bool ok = false;
    // The name passed here becomes the file name, CZUVOVexaDetails.json, and the same name loads
    // the record again below.
    CHIntent::writeToMetadataFile(record, "CZUVOVexaDetails", ok);
    ASSERT_TRUE(ok);

    const QJsonObject json =
        QJsonDocument::fromJson(zuvotest::readFile("/opt/zuvo/vital/CZUVOVexaDetails.json"))
            .object();
    EXPECT_EQ(json.size(), defaults().size()) << json.keys().join(",").toStdString();
    EXPECT_EQ(json.value("vexaname").toString(), "localvexa");
    EXPECT_EQ(json.value("password").toString(), "enc:secret");
    EXPECT_EQ(json.value("providertype").toInt(), 3);
    // The fallback of true makes a missing or non-boolean value fail, where a plain toBool() would
    // give the expected false.
    EXPECT_EQ(json.value("isread").toBool(true), false);
    EXPECT_EQ(json.value("zuvoversionDB").toString(), "4.6.0.");
    EXPECT_FALSE(json.contains("h_id"));

    const HSharedPtr loaded = CHIntent::loadFromMetadataFile("CZUVOVexaDetails", ok);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getString("password", ok), "enc:secret");
    EXPECT_EQ(loaded->getLongLong("providertype", ok), 3);
}
