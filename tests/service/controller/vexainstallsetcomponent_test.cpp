// The install-set component record: its members, the activation and criticality codes, and the
// load of a component-repository resource from the controller stand-in's REST engine.
#include "vexainstallsetcomponent.h"

#include "dbconnectionpool.h"
#include "kvrtestsupport.h"
#include "namespacerecords.h"

#include <QJsonDocument>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

using namespace kvrtest;

namespace
{

// The trailing slash is part of the path, and the load has to copy it unchanged into the uri
// member. The calls without an adapter or without a target use the same path.
const QString kComponent = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/7/");

struct Member {
    const char* name;
    int type;
    QVariant value;
};

// The list also gives the expected member count, so a member added to the record needs a row here
// or the size check fails. It is built on the first call and lives until the program ends, which
// keeps the returned reference valid.
const QList<Member>& defaults()
{
    // qlonglong(0) gives the variant the 64-bit type of a LongLong member, where a plain 0 would
    // make it an int.
    static const QList<Member> members = {
        {"id", HMemberType::String, QString("")},
        {"name", HMemberType::String, QString("")},
        {"filename", HMemberType::String, QString("")},
        {"sequence_name", HMemberType::String, QString("")},
        {"waittime", HMemberType::LongLong, qlonglong(0)},
        {"action", HMemberType::LongLong, qlonglong(0)},
        {"version", HMemberType::String, QString("")},
        {"installed_version", HMemberType::String, QString("")},
        {"locked", HMemberType::Bool, false},
        {"type", HMemberType::String, QString("")},
        {"criticality", HMemberType::LongLong, qlonglong(0)},
        {"updatableby", HMemberType::StringList, QStringList()},
        {"size", HMemberType::LongLong, qlonglong(0)},
        {"activates", HMemberType::LongLong, qlonglong(0)},
        {"deviceGUID", HMemberType::String, QString("")},
        {"targetGUIDs", HMemberType::StringList, QStringList()},
        {"uri", HMemberType::String, QString("")},
    };
    return members;
}

// Reads the database file through its own read-only handle, so a missing file is not created by
// the look-up. A file that cannot be opened and a query that cannot be prepared also give false,
// so a false answer means something only beside a table that is found.
bool tableExists(const char* name)
{
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2("/opt/zuvo/vital/zuvo.pdb", &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1,
                               &st, nullptr) == SQLITE_OK) {
            // SQLITE_STATIC makes SQLite use the caller's string without a copy; name has to stay
            // valid until the statement is finalized.
            sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
            found = sqlite3_step(st) == SQLITE_ROW;
        }
        // The statement goes before the connection, because sqlite3_close refuses to close while a
        // statement is open. After a failed prepare st is null, and finalizing null does nothing.
        sqlite3_finalize(st);
    }
    // Stands outside the if because sqlite3_open_v2 usually hands back a handle even when it
    // fails, and that handle must be closed too.
    sqlite3_close(db);
    return found;
}

} // namespace

// Equal counts plus the presence of each listed name prove that the record has no further member.
TEST(VEXAInstallSetComponent, NewRecordHasItsSeventeenMembersOnly)
{
    const CVEXAInstallSetComponent record;
    EXPECT_EQ(record.getClassName(), "CVEXAInstallSetComponent");
    EXPECT_EQ(record.getMemberNames().size(), defaults().size());
    for (const Member& m : defaults()) {
        // Must be an ASSERT: findMember's result is dereferenced two checks further on.
        ASSERT_TRUE(record.hasMember(m.name)) << m.name;
        EXPECT_EQ(record.getMemberType(m.name), m.type) << m.name;
        EXPECT_EQ(*record.findMember(m.name), m.value) << m.name;
    }
    EXPECT_FALSE(record.hasMember("h_id"));
    EXPECT_FALSE(record.isActiveRecord());
    EXPECT_EQ(record.adapter(), nullptr);

    // A clone keeps the adapter; a created record has none.
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // Declared before the records that refer to it, so it is destroyed after them.
    CKVRAdapter adapter(QString(), false, true);
    const CVEXAInstallSetComponent bound(&adapter);
    std::unique_ptr<CHIntent> copy(bound.clone());
    // The dynamic_cast proves the type first; the static_cast on the next line relies on it.
    ASSERT_NE(dynamic_cast<CVEXAInstallSetComponent*>(copy.get()), nullptr);
    EXPECT_EQ(static_cast<CVEXAInstallSetComponent*>(copy.get())->adapter(), &adapter);
    std::unique_ptr<CHIntent> fresh(bound.create());
    ASSERT_NE(dynamic_cast<CVEXAInstallSetComponent*>(fresh.get()), nullptr);
    EXPECT_EQ(static_cast<CVEXAInstallSetComponent*>(fresh.get())->adapter(), nullptr);
}

// Each text goes through both look-ups, so an activation word must give criticality 0 and the
// reverse. Letter case is ignored but spaces are not: "afterREBOOT" gives 2, "After Reboot" gives
// 0.
TEST(VEXAInstallSetComponent, CodesAndTexts)
{
    struct Case {
        const char* text;
        qlonglong activates;
        qlonglong criticality;
    };
    const Case cases[] = {
        {"Immediately", 1, 0},
        {"afterREBOOT", 2, 0},
        {"AfterReboot", 2, 0},
        {"AfterDeviceReset", 3, 0},
        {"afterhardpowercycle", 4, 0},
        {"After Reboot", 0, 0},
        {"", 0, 0},
        {"optional", 0, 1},
        {"Recommended", 0, 2},
        {"CRITICAL", 0, 3},
        {"Urgent", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CVEXAInstallSetComponent::activatesFromText(c.text), c.activates);
        EXPECT_EQ(CVEXAInstallSetComponent::criticalityFromText(c.text), c.criticality);
    }
    // The index is the code, and the last entry is the first code past the table: 5 gives
    // "unknown" again. Code 2 always comes back as "AfterReboot", whatever letter case it was read
    // from.
    const QStringList activation = {"unknown",          "Immediately",         "AfterReboot",
                                    "AfterDeviceReset", "AfterHardPowerCycle", "unknown"};
    for (int code = 0; code < activation.size(); ++code)
        EXPECT_EQ(CVEXAInstallSetComponent::activatesToText(code), activation[code]) << code;
    const QStringList criticality = {"unknown", "Optional", "Recommended", "Critical", "unknown"};
    for (int code = 0; code < criticality.size(); ++code)
        EXPECT_EQ(CVEXAInstallSetComponent::criticalityToText(code), criticality[code]) << code;
    EXPECT_EQ(CVEXAInstallSetComponent::activatesToText(-1), "unknown");
}

TEST(VEXAInstallSetComponent, LoadsARepositoryResource)
{
    VexaSim sim;
    START_KVR(sim);
    // Several fields change on the way in: Id "7" becomes "C7", "bmc" becomes "VEXA" and
    // "RuntimeAgent" becomes "KORM/ZUVO", while "Other" passes as it is. ComponentType, SizeBytes,
    // DeviceClass and Targets fill type, size, deviceGUID and targetGUIDs.
    ASSERT_EQ(sim.control("rest.put " + kComponent + " {\"@odata.id\":\"" + kComponent +
                          "\",\"Id\":\"7\",\"Name\":\"BIOS\",\"Filename\":\"bios.fwpkg\","
                          "\"Version\":\"2.10\",\"Locked\":false,\"ComponentType\":\"Firmware\","
                          "\"Activates\":\"afterREBOOT\",\"Criticality\":\"Critical\","
                          "\"UpdatableBy\":[\"bmc\",\"RuntimeAgent\",\"Other\"],"
                          "\"SizeBytes\":5000000000,\"DeviceClass\":\"dev-guid\","
                          "\"Targets\":[\"t1\",\"t2\"]}"),
              "ok");
    CKVRAdapter adapter(QString(), false, true);
    // The loader only supplies the adapter; the values go into the target, so the loader can be
    // const.
    const CVEXAInstallSetComponent loader(&adapter);

    HSharedPtr target(new CVEXAInstallSetComponent());
    // sequence_name has no field in the resource and has to survive the load. locked starts as
    // true so that the false from the resource shows as a change.
    target->setString("sequence_name", "kept");
    target->setBool("locked", true);
    loader.loadFromRepository(kComponent, target);
    bool ok = false;
    EXPECT_EQ(target->getString("id", ok), "C7");
    EXPECT_EQ(target->getString("name", ok), "BIOS");
    EXPECT_EQ(target->getString("filename", ok), "bios.fwpkg");
    EXPECT_EQ(target->getString("version", ok), "2.10");
    EXPECT_FALSE(target->getBool("locked", ok)) << "taken whatever its value";
    EXPECT_EQ(target->getString("type", ok), "Firmware");
    EXPECT_EQ(target->getString("uri", ok), kComponent);
    EXPECT_EQ(target->getLongLong("activates", ok), 2);
    EXPECT_EQ(target->getLongLong("criticality", ok), 3);
    EXPECT_EQ(target->getStringList("updatableby", ok),
              QStringList({"VEXA", "KORM/ZUVO", "Other"}));
    EXPECT_EQ(target->getMemberType("size"), HMemberType::LongLong);
    // The value does not fit in 32 bits; cut to that width it would read 705032704.
    EXPECT_EQ(target->getLongLong("size", ok), Q_INT64_C(5000000000));
    EXPECT_EQ(target->getString("deviceGUID", ok), "dev-guid");
    EXPECT_EQ(target->getStringList("targetGUIDs", ok), QStringList({"t1", "t2"}));
    EXPECT_EQ(target->getString("sequence_name", ok), "kept");

    // Fields that are absent or empty leave the members as they were; a word outside the
    // table gives code 0.
    const QString sparse = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/8/");
    // The same target is loaded again, so a kept member shows its value from the first load. There
    // is no @odata.id here, and uri therefore still names the first resource.
    ASSERT_EQ(sim.control("rest.put " + sparse +
                          " {\"Id\":\"\",\"Name\":\"\",\"UpdatableBy\":[],"
                          "\"Criticality\":\"Urgent\",\"Targets\":[]}"),
              "ok");
    loader.loadFromRepository(sparse, target);
    EXPECT_EQ(target->getString("id", ok), "C7");
    EXPECT_EQ(target->getString("name", ok), "BIOS");
    EXPECT_EQ(target->getString("uri", ok), kComponent);
    EXPECT_EQ(target->getStringList("updatableby", ok),
              QStringList({"VEXA", "KORM/ZUVO", "Other"}));
    EXPECT_EQ(target->getStringList("targetGUIDs", ok), QStringList({"t1", "t2"}));
    // Unlike an empty field, an unknown word is written: the 3 from "Critical" is replaced by 0.
    EXPECT_EQ(target->getLongLong("criticality", ok), 0);
    EXPECT_EQ(target->getLongLong("size", ok), Q_INT64_C(5000000000));
}

// A link the controller answers with 404, and a record without an adapter, change nothing;
// the latter sends no request at all.
TEST(VEXAInstallSetComponent, UnreadableResourceLeavesTheTarget)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    HSharedPtr target(new CVEXAInstallSetComponent());
    target->setString("id", "C3");
    target->setLongLong("size", 42);
    const QByteArray before = target->toJson().toUtf8();

    const int from = requestCount();
    CVEXAInstallSetComponent(&adapter).loadFromRepository(
        QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/404/"), target);
    // The 404 shows that a request really went out; without it an unchanged target would prove
    // nothing. The space in " 404" keeps the filter from matching the "/404/" in the path itself.
    EXPECT_TRUE(requestsFrom(from).filter(" 404").size() >= 1)
        << requestsFrom(from).join("\n").toStdString();
    // Parsed documents are compared, so the order of keys and the spacing of the text do not
    // matter.
    EXPECT_EQ(QJsonDocument::fromJson(target->toJson().toUtf8()), QJsonDocument::fromJson(before));

    const int quiet = requestCount();
    CVEXAInstallSetComponent().loadFromRepository(kComponent, target);
    EXPECT_EQ(QJsonDocument::fromJson(target->toJson().toUtf8()), QJsonDocument::fromJson(before));
    EXPECT_EQ(requestCount(), quiet);
    // A null target has no result to compare; the check is that the call returns.
    CVEXAInstallSetComponent(&adapter).loadFromRepository(kComponent, HSharedPtr());
}

// Registered by name, yet a plain record: the database makes no table for it beside the
// namespace records' tables.
TEST(VEXAInstallSetComponent, RegisteredWithoutATable)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // Classes are registered before initDatabase, so the record is already known when the tables
    // are made. In the other order its missing table would show nothing.
    registerNamespaceRecordClasses();
    ASSERT_TRUE(CVEXAInstallSetComponent::registerPrototype());
    ASSERT_TRUE(CHIntent::isClassRegistered("CVEXAInstallSetComponent"));
    std::unique_ptr<CHIntent> made(CHIntent::createInstance("CVEXAInstallSetComponent", false));
    ASSERT_NE(dynamic_cast<CVEXAInstallSetComponent*>(made.get()), nullptr);

    ASSERT_EQ(CGlobal::initDatabase(), 0);
    CDBConnectionPool::instance().reset();
    // Proves that the file can be read and holds tables, which gives the two false answers below
    // their meaning.
    EXPECT_TRUE(tableExists("CZUVOData"));
    EXPECT_FALSE(tableExists("CVEXAInstallSetComponent"));
    EXPECT_FALSE(tableExists("CVEXAInstallSetComponent_polymorphic"));
}
