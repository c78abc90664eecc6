// The namespace records: the four top-level defaults as local files against hand-written
// fixtures, the registered classes with their tables, the unregistered settings sub-records,
// and sub-records owned by their records.
#include "namespacerecords.h"

#include "componentinventory.h"
#include "cryptotestsupport.h"
#include "dbconnectionpool.h"
#include "globalconstants.h"
#include "systeminventory.h"
#include "vzdata.h"
#include "zuvodata.h"
#include "zuvosettingsdata.h"
#include "zuvovexadetails.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <typeinfo>

namespace
{

using Factory = std::function<CHIntent*()>;

struct TopLevel {
    const char* className;
    Factory make;
};

const TopLevel kTopLevel[] = {
    {"CZUVOData", [] { return new CZUVOData(); }},
    {"CZUVOSettingsData", [] { return new CZUVOSettingsData(); }},
    {"CVZData", [] { return new CVZData(); }},
    {"CSystemInventory", [] { return new CSystemInventory(); }},
};

QJsonObject fixture(const QString& name)
{
    return QJsonDocument::fromJson(zuvotest::readFile(QStringLiteral(ZUVO_SOURCE_DIR) +
                                                      "/tests/service/fixtures/" + name + ".json"))
        .object();
}

// The member kind that a fixture's JSON value stands for (every number in the tables is an
// integer, every empty list a list of records).
int kindOf(const QJsonValue& v)
{
    if (v.isBool())
        return HMemberType::Bool;
    if (v.isDouble())
        return HMemberType::LongLong;
    if (v.isString())
        return HMemberType::String;
    if (v.isObject())
        return HMemberType::hIntent();
    return v.toArray().isEmpty() ? HMemberType::hIntentList() : HMemberType::StringList;
}

void expectKindsOf(const CHIntent& record, const QJsonObject& json, const QString& path)
{
    for (auto it = json.begin(); it != json.end(); ++it) {
        const QString where = path + it.key();
        EXPECT_EQ(record.getMemberType(it.key()), kindOf(it.value())) << where.toStdString();
        if (it.value().isObject()) {
            bool ok = false;
            const HSharedPtr child = record.getHIntent(it.key(), ok);
            ASSERT_TRUE(child) << where.toStdString();
            expectKindsOf(*child, it.value().toObject(), where + ".");
        }
    }
}

QStringList tablesIn(const QString& path)
{
    sqlite3* db = nullptr;
    QStringList names;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return names;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    names.sort();
    return names;
}

// Restores the platform flag a case changes.
struct PlatformFlag {
    const bool saved = g_supportedPlatform;
    ~PlatformFlag() { g_supportedPlatform = saved; }
};

// Members compare as JSON: the record keeps no order of its members.
QJsonObject jsonOf(const CHIntent& record)
{
    return QJsonDocument::fromJson(record.toJson().toUtf8()).object();
}

} // namespace

// The local file of each fresh record is exactly its fixture: keys letter for letter, nested
// defaults, empty lists, no built-in member at any depth; and a private file.
TEST(NamespaceRecords, DefaultFilesAreTheirFixtures)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir().mkpath("/opt/zuvo/vital");
    for (const TopLevel& t : kTopLevel) {
        SCOPED_TRACE(t.className);
        const HSharedPtr record(t.make());
        bool ok = false;
        CHIntent::writeToMetadataFile(record, t.className, ok);
        ASSERT_TRUE(ok);
        const QString path = CHIntent::metadataFilePath(t.className);
        EXPECT_EQ(path, QString("/opt/zuvo/vital/%1.json").arg(t.className));
        struct stat st {
        };
        ASSERT_EQ(::stat(path.toUtf8().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        QJsonParseError error{};
        const QJsonDocument written = QJsonDocument::fromJson(zuvotest::readFile(path), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        const QJsonObject expected = fixture(t.className);
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_EQ(written.object(), expected) << written.toJson().toStdString();
        expectKindsOf(*record, expected, QString());
    }
}

TEST(NamespaceRecords, ModeFollowsTheSupportedPlatformFlag)
{
    PlatformFlag restore;
    for (const auto& [flag, mode] : {std::pair{true, "autostage"}, std::pair{false, "ondemand"}}) {
        g_supportedPlatform = flag;
        bool ok = false;
        EXPECT_EQ(CZUVOData().getString("Mode", ok), mode) << flag;
    }
}

// Each registered class has a table in a fresh database, and nothing else does: not the three
// settings sub-records, not the page classes.
TEST(NamespaceRecords, RegisteredClassesGetTheirTables)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    registerNamespaceRecordClasses();
    CZUVOVexaDetails::registerPrototype();
    ASSERT_EQ(CGlobal::initDatabase(), 0);
    CDBConnectionPool::instance().reset();

    QStringList expected = {"CZUVOData",
                            "CZUVOSettingsData",
                            "CVZData",
                            "CSystemInventory",
                            "CFailedDependencyComponents",
                            "CComponentInventory",
                            "CVZInstallState",
                            "CZUVOSchedule",
                            "CVZInstallSchedule",
                            "CZUVOVexaDetails"};
    // Each class's table comes with the table of its child links.
    for (const QString& name : QStringList(expected))
        expected << name + "_polymorphic";
    expected.sort();
    QStringList tables = tablesIn("/opt/zuvo/vital/zuvo.pdb");
    // SQLite's own bookkeeping tables are not the agent's.
    tables = tables.filter(QRegularExpression("^(?!sqlite_)"));
    EXPECT_EQ(tables.join(' ').toStdString(), expected.join(' ').toStdString());
    for (const char* name :
         {"CZUVOOptionalComponents", "CZUVORebootOptions", "CZUVOInstallationOptions"})
        EXPECT_FALSE(CHIntent::isClassRegistered(name)) << name;

    // A second registration of a name leaves the first prototype in place.
    const HSharedPtr first = CHIntent::getRegisteredPrototype("CComponentInventory");
    ASSERT_TRUE(first);
    CHIntent::registerClass("CComponentInventory", HSharedPtr(new CComponentInventory()));
    registerNamespaceRecordClasses();
    EXPECT_EQ(CHIntent::getRegisteredPrototype("CComponentInventory"), first);
}

// By name: a registered class gives its own defaults; an unregistered settings sub-record is a
// plain record of that name (or none where generic records are refused).
TEST(NamespaceRecords, CreationByClassName)
{
    registerNamespaceRecordClasses();
    for (const char* name :
         {"CZUVOOptionalComponents", "CZUVORebootOptions", "CZUVOInstallationOptions"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<CHIntent> plain(CHIntent::createInstance(name, true));
        ASSERT_TRUE(plain);
        EXPECT_EQ(typeid(*plain), typeid(CHIntent));
        EXPECT_EQ(plain->getClassName(), name);
        EXPECT_TRUE(plain->getMemberNames().isEmpty());
        EXPECT_EQ(CHIntent::createInstance(name, false), nullptr);
    }
    std::unique_ptr<CHIntent> reboot(CHIntent::createInstance("CZUVORebootOptions", true));
    EXPECT_FALSE(reboot->hasMember("Action"));

    std::unique_ptr<CHIntent> schedule(CHIntent::createInstance("CZUVOSchedule", false));
    ASSERT_TRUE(schedule);
    for (const char* member :
         {"DateTime", "Recurrence", "ScheduleType", "ScheduleStatus", "ScheduleOptions"})
        EXPECT_TRUE(schedule->hasMember(member)) << member;
    EXPECT_TRUE(schedule->isActiveRecord());

    for (const TopLevel& t : kTopLevel) {
        std::unique_ptr<CHIntent> made(CHIntent::createInstance(t.className, false));
        ASSERT_TRUE(made) << t.className;
        std::unique_ptr<CHIntent> direct(t.make());
        EXPECT_EQ(typeid(*made), typeid(*direct)) << t.className;
        EXPECT_EQ(jsonOf(*made), jsonOf(*direct)) << t.className;
    }
}

// Every sub-record is the record's own: parent link to it, a new identity, and copies that do
// not reach back into the source.
TEST(NamespaceRecords, SubRecordsBelongToTheirRecord)
{
    struct Case {
        const char* member;
        Factory make;
    };
    const Case cases[] = {
        {"InstallationOptions", [] { return new CZUVOSettingsData(); }},
        {"OptionalComponents", [] { return new CZUVOSettingsData(); }},
        {"RebootOptions", [] { return new CZUVOSettingsData(); }},
        {"Schedule", [] { return new CZUVOSettingsData(); }},
        {"InstallState", [] { return new CVZData(); }},
        {"InstallSchedule", [] { return new CVZData(); }},
        {"FailedDependencyComponents", [] { return new CSystemInventory(); }},
        {"ComponentInventory", [] { return new CSystemInventory(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        std::unique_ptr<CHIntent> record(c.make());
        std::unique_ptr<CHIntent> other(c.make());
        bool ok = false;
        const HSharedPtr child = record->getHIntent(c.member, ok);
        ASSERT_TRUE(ok && child);
        EXPECT_EQ(child->getParent(), record.get());
        EXPECT_EQ(child->getLongLong("h_id", ok), -1);
        EXPECT_TRUE(ok);
        EXPECT_NE(child, other->getHIntent(c.member, ok));

        const QJsonObject before = jsonOf(*record);
        std::unique_ptr<CHIntent> copy(record->clone());
        EXPECT_EQ(typeid(*copy), typeid(*record));
        const HSharedPtr copied = copy->getHIntent(c.member, ok);
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->getParent(), copy.get());
        copied->setString("Probe", "changed");
        copy->setString("etag", "changed");
        EXPECT_EQ(jsonOf(*record), before);
        EXPECT_EQ(jsonOf(*other), before);
    }
}

// The inventory keeps its declared lower-case flag and gains the deploy's flag beside it when
// that is first stored; both survive the local file.
TEST(NamespaceRecords, InventoryCarriesBothFailedDependencyKeys)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir().mkpath("/opt/zuvo/vital");
    const HSharedPtr inventory(new CSystemInventory());
    EXPECT_FALSE(inventory->hasMember("HasFailedDependencies"));
    ASSERT_TRUE(inventory->setBool("HasFailedDependencies", true));
    bool ok = false;
    CHIntent::writeToMetadataFile(inventory, "CSystemInventory", ok);
    ASSERT_TRUE(ok);
    const HSharedPtr loaded = CHIntent::loadFromMetadataFile("CSystemInventory", ok);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->getBool("HasFailedDependencies", ok));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(loaded->getBool("hasFailedDependency", ok));
    EXPECT_TRUE(ok);

    // The declared single sub-record is not a list: a list read of it yields nothing.
    EXPECT_TRUE(inventory->getHIntentList("ComponentInventory", ok).isEmpty());
    EXPECT_FALSE(ok);
}
