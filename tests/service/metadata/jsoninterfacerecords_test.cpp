// Whole-page writes into the local copies under the synchronisation rule, the inventory, the
// sub-records of the settings and the schedule status.
#include "jsoninterface.h"

#include "cryptotestsupport.h"
#include "operatingsystemsettingsns.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace cryptotest;

namespace
{

const QString kVital = QStringLiteral("/opt/zuvo/vital/");
const QString kTools = QStringLiteral("CZUVOData");
const QString kSettings = QStringLiteral("CZUVOSettingsData");
const QString kToolsFile = QStringLiteral("/opt/zuvo/vital/CZUVOData.json");
const QString kSettingsFile = QStringLiteral("/opt/zuvo/vital/CZUVOSettingsData.json");
const QString kVZFile = QStringLiteral("/opt/zuvo/vital/CVZData.json");
const QString kInventoryFile = QStringLiteral("/opt/zuvo/vital/CSystemInventory.json");
const char* const kRefused = "The ETAG and isWriteSynced flags are not matching, invalidate the "
                             "current write operation and wait for sync";

// Text that does not parse gives an empty object and no error, so lookups then yield undefined
// values. Where a file must be left alone, the tests compare raw bytes instead.
QJsonObject fileObject(const QString& path)
{
    return QJsonDocument::fromJson(zuvotest::readFile(path)).object();
}

// Text and log both go through squeezed(), so they are compared in the same form. The count covers
// the whole log so far, which is why the loop below subtracts a count taken earlier.
int countInLog(const QString& text)
{
    return squeezed(logText()).count(squeezed(text));
}

// The setter follows the type of the variant: true goes through setBool, 120 through setLongLong,
// and any other type through setString. Only Int is recognised as a number, so a qlonglong passed
// here would be stored as text.
HSharedPtr subRecord(const QString& name, const QVariantMap& members)
{
    HSharedPtr r(new CHIntent(name));
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        if (it.value().userType() == QMetaType::Bool)
            r->setBool(it.key(), it.value().toBool());
        else if (it.value().userType() == QMetaType::Int)
            r->setLongLong(it.key(), it.value().toLongLong());
        else
            r->setString(it.key(), it.value().toString());
    }
    return r;
}

// Passes the store's check as it stands, so a refusal after altering one member can be put down to
// that member. It has no WZKORMPID, which the test of kept members relies on.
CWZToolsNS toolsPage()
{
    CWZToolsNS page;
    page.setLongLong("PollingIntervalInMinutes", 30);
    page.setString("StagingDirectory", QStringLiteral("/scratch/staging"));
    page.setString("Mode", QStringLiteral("autodeploy"));
    page.setString("OperationRequestor", QStringLiteral("WZCorlane"));
    return page;
}

CWZToolsSettingsNS settingsPage()
{
    CWZToolsSettingsNS page;
    page.setString("UriBaseline", QStringLiteral("https://depot/sp.iso"));
    page.setString("AdditionalBaseline", QStringLiteral("None"));
    page.setString("RequestStatus", QStringLiteral("Pending"));
    page.setString("OperationMode", QStringLiteral("Online"));
    // All three members are given because a page whose RebootOptions holds only Action is refused
    // with 1.
    page.setHIntent("RebootOptions", subRecord("RebootOptions", {{"Action", "Always"},
                                                                 {"DelaySeconds", 120},
                                                                 {"RebootMessage", "bye"}}));
    page.setBool("RebootAllowed", true);
    return page;
}

class LocalRecords : public ::testing::Test
{
protected:
    // The paths are absolute, so the sandbox check has to come before the directory is created. If
    // that fails, the fatal assertion keeps the test body from running.
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        startLogging();
        ASSERT_TRUE(QDir().mkpath(kVital));
    }
    JsonInterface store;
};

} // namespace

// The rule the rows spell out: a copy with an unsent change, meaning isWriteSynced is false or
// missing, refuses a page that comes with a non-null etag and returns 127. A null etag gets
// through and leaves the stored etag alone. On a synced copy an empty etag also keeps the stored
// one, and a non-empty one replaces it.
TEST_F(LocalRecords, WriteRuleRefusesAControllerPageOverAnUnsentChange)
{
    CWZToolsNS invalid = toolsPage();
    invalid.setString("Mode", QStringLiteral("auto"));
    struct Case {
        const char* name;
        const char* storedSynced; // null: the member is missing
        // QString() is null while "" is empty but not null, and the store tells them apart: over
        // an unsent change the first is written with 0, the second is refused with 127.
        QString etag;
        bool valid;
        int result;
        const char* etagAfter;
    } cases[] = {
        {"unsent change, same etag in another case", "false", "W/\"ABC\"", true, 127, nullptr},
        {"unsent change, other etag", "false", "W/\"xyz\"", true, 127, nullptr},
        {"unsent change, empty etag", "false", "", true, 127, nullptr},
        {"no flag in the file counts as unsent", nullptr, "W/\"xyz\"", false, 127, nullptr},
        {"unsent change, absent etag", "false", QString(), true, 0, "W/\"abc\""},
        {"synced, empty etag", "true", "", true, 0, "W/\"abc\""},
        {"synced, new etag", "true", "W/\"new\"", true, 0, "W/\"new\""},
        {"page failing its check", "true", "W/\"new\"", false, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null storedSynced closes the object right after the etag; "false" adds the member
        // isWriteSynced with the value false. The stored Mode is ondemand while the page says
        // autodeploy, so a write that took effect shows.
        const QByteArray stored =
            QByteArray(R"({"Mode":"ondemand","PollingIntervalInMinutes":5,"etag":"W/\"abc\"")") +
            (c.storedSynced ? QByteArray(",\"isWriteSynced\":") + c.storedSynced : "") + "}";
        zuvotest::writeFile(kToolsFile, stored);
        const int refusedBefore = countInLog(kRefused);
        const int invalidBefore = countInLog("Setting data to ZUVO failed as data is not valid");
        const int modeBefore = countInLog("Mode value auto is invalid");

        EXPECT_EQ(store.writeTools(c.valid ? toolsPage() : invalid, c.etag), c.result);
        EXPECT_EQ(countInLog(kRefused) - refusedBefore, c.result == 127 ? 1 : 0);
        EXPECT_EQ(countInLog("Setting data to ZUVO failed as data is not valid") - invalidBefore,
                  c.result == 1 ? 1 : 0);
        // The synchronisation rule is applied before the page is checked: the row without a flag
        // passes the invalid page, yet gets 127 and no line about Mode.
        if (c.result == 127) {
            EXPECT_EQ(countInLog("Mode value auto is invalid"), modeBefore) << "not validated";
        }
        if (c.result != 0) {
            EXPECT_EQ(zuvotest::readFile(kToolsFile), stored);
            continue;
        }
        const QJsonObject file = fileObject(kToolsFile);
        // This also holds for the row that started with false: taking a page with a null etag ends
        // the unsent state.
        EXPECT_EQ(file.value("isWriteSynced"), QJsonValue(true));
        EXPECT_EQ(file.value("etag").toString(), QString::fromUtf8(c.etagAfter));
        EXPECT_EQ(file.value("Mode").toString(), QStringLiteral("autodeploy"));
    }
}

TEST_F(LocalRecords, ToolsPageCopiesOnlyWhatItHoldsInSixtyFourBits)
{
    store.initTools();
    // Set after initTools so that the file holds a value for a member toolsPage() lacks. The page
    // write that follows must merge into the file, not replace it.
    ASSERT_EQ(store.setInt(kTools, "WZKORMPID", 4711, QString(), false), 0);
    CWZToolsNS page = toolsPage();
    page.setStringList("IsSelfUpdate", {"yes"}); // does not read as a bool
    page.setStringList("Capabilities", {"A", "B"});
    ASSERT_EQ(store.writeTools(page, QString()), 0);
    QJsonObject file = fileObject(kToolsFile);
    EXPECT_EQ(file.value("WZKORMPID"), QJsonValue(4711)) << "missing on the page: kept";
    EXPECT_EQ(file.value("LastBootUptime").toString(), QStringLiteral("None"));
    EXPECT_EQ(file.value("IsSelfUpdate"), QJsonValue(false));
    EXPECT_EQ(file.value("Capabilities"), QJsonValue(QJsonArray{"A", "B"}));
    EXPECT_EQ(file.value("PollingIntervalInMinutes"), QJsonValue(30));

    // 4294967301 is 2^32 + 5, so a path through 32 bits would store 5. Searching the raw text also
    // fixes the notation: plain digits without an exponent, and no space after the colon.
    page.setLongLong("WZKORMPID", 4294967301LL);
    ASSERT_EQ(store.writeTools(page, QString()), 0);
    EXPECT_EQ(zuvotest::readFile(kToolsFile).contains("\"WZKORMPID\":4294967301"), true);
}

TEST_F(LocalRecords, SettingsPageAndSubRecordsMergeMemberByMember)
{
    store.initToolsSettings();
    // One member of a sub-record changes only that member.
    ASSERT_EQ(store.setHIntent(kSettings, "RebootOptions",
                               subRecord("RebootOptions", {{"Action", "Never"}}), QString(), false),
              0);
    EXPECT_EQ(fileObject(kSettingsFile).value("RebootOptions").toObject(),
              QJsonObject({{"Action", "Never"},
                           {"DelaySeconds", 60},
                           {"RebootMessage", "Rebooting this server"}}));

    store.addAdditionalMessageID("ZUVO.4.6.0.Success", QString(), false);
    const QJsonValue messageIds = fileObject(kSettingsFile).value("AdditionalMessageIDs");

    CWZToolsSettingsNS page = settingsPage();
    HSharedPtr a = subRecord("InstallSet", {{"Name", "fw"}});
    HSharedPtr b = subRecord("InstallSet", {{"Name", "drv"}});
    page.setHIntentList("InstallSet", {a, b});
    page.setHIntent("InstallationOptions", subRecord("InstallationOptions", {{"Downgrade", true}}));
    // The file is expected to hold false after the write, so this member of a page does not reach
    // the local copy.
    page.setBool("IgnoreWarnings", true);
    // An empty list does not clear the stored one: the message ID added above must survive the
    // page write.
    page.setHIntentList("AdditionalMessageIDs", {});
    ASSERT_EQ(store.writeToolsSettings(page, QString()), 0);

    QJsonObject file = fileObject(kSettingsFile);
    const QJsonArray set = file.value("InstallSet").toArray();
    ASSERT_EQ(set.size(), 2);
    EXPECT_EQ(set.at(1).toObject().value("Name").toString(), QStringLiteral("drv"));
    // Only Downgrade was on the page; the other three come from the stored record, so a page's
    // sub-record is merged just as setHIntent merges one.
    EXPECT_EQ(file.value("InstallationOptions").toObject(), QJsonObject({{"Downgrade", true},
                                                                         {"FirmwareOnly", false},
                                                                         {"Rewrite", false},
                                                                         {"SoftwareOnly", false}}));
    EXPECT_EQ(file.value("RebootOptions").toObject(),
              QJsonObject({{"Action", "Always"}, {"DelaySeconds", 120}, {"RebootMessage", "bye"}}));
    EXPECT_EQ(file.value("IgnoreWarnings"), QJsonValue(false));
    EXPECT_EQ(file.value("AdditionalMessageIDs"), messageIds);
    EXPECT_EQ(file.value("Schedule").toObject().value("ScheduleOptions"), QJsonValue(""))
        << "no Schedule on the page: the stored one stays";

    // A whole page with that partial RebootOptions fails its check and writes nothing.
    const QByteArray before = zuvotest::readFile(kSettingsFile);
    CWZToolsSettingsNS partial = settingsPage();
    partial.setHIntent("RebootOptions", subRecord("RebootOptions", {{"Action", "Never"}}));
    // setHIntent accepted the same one-member record earlier because it merges it into the stored
    // one. The page is judged as it stands, so the stored DelaySeconds and RebootMessage do not
    // make up for the missing ones.
    EXPECT_EQ(store.writeToolsSettings(partial, QString()), 1);
    EXPECT_GE(logPos("Setting data to ZUVO settings failed as data is not valid"), 0);
    EXPECT_EQ(zuvotest::readFile(kSettingsFile), before);

    // A stored file without Schedule gets the page's.
    zuvotest::writeFile(kSettingsFile, R"({"isWriteSynced":true})");
    CWZToolsSettingsNS withSchedule = settingsPage();
    withSchedule.setHIntent("Schedule", subRecord("Schedule", {{"DateTime", "2027-01-01T02:00"},
                                                               {"Recurrence", 0},
                                                               {"ScheduleType", "Once"},
                                                               {"ScheduleStatus", "Waiting"},
                                                               {"ScheduleOptions", "x"}}));
    ASSERT_EQ(store.writeToolsSettings(withSchedule, QString()), 0);
    // The log line marks the case where there is no stored Schedule to merge into. It is no
    // failure: the write returned 0 and the five members from the page are in the file.
    EXPECT_GE(logPos("schedPtr is null"), 0);
    EXPECT_EQ(fileObject(kSettingsFile).value("Schedule").toObject().size(), 5);
}

// Callers have to tell two outcomes apart: a null pointer, as for BaselineUri or a missing file,
// and a record without members, as for InstallSet here. A returned record is named after the
// member asked for.
TEST_F(LocalRecords, SubRecordReads)
{
    store.initToolsSettings();
    store.initVZData();
    const HSharedPtr schedule = store.getHIntent(kSettings, "Schedule");
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->getClassName(), QStringLiteral("Schedule"));
    EXPECT_EQ(schedule->getMemberNames().size(), 5);
    const HSharedPtr other = store.getHIntent(kSettings, "InstallSet");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->getClassName(), QStringLiteral("InstallSet"));
    EXPECT_TRUE(other->getMemberNames().isEmpty());
    const HSharedPtr state = store.getHIntent("CVZData", "InstallState");
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->getMemberNames().isEmpty());
    EXPECT_FALSE(store.getHIntent("CVZData", "BaselineUri"));
    EXPECT_FALSE(store.getHIntent(kTools, "Schedule")) << "no file";
}

// getScheduleState returns the code last passed in, not one read from the file: it answers 3
// before the settings are initialised, and 9 although the file says Idle. The stored text is
// derived from the code, 3 giving Missed and 9 giving Idle.
TEST_F(LocalRecords, ScheduleStatusFollowsTheCode)
{
    store.setScheduleStatus(3);
    EXPECT_EQ(store.getScheduleState(), 3);
    EXPECT_GE(logPos("Schedule is null in ZUVO settings unable to set status = Missed."), 0);
    EXPECT_TRUE(store.getScheduledDateTime().isNull());
    EXPECT_EQ(countInLog("Schedule time read from DB"), 0);

    store.initToolsSettings();
    store.setScheduleStatus(3);
    EXPECT_EQ(fileObject(kSettingsFile).value("Schedule").toObject().value("ScheduleStatus"),
              QJsonValue("Missed"));
    EXPECT_GE(logPos("Schedule status set = Missed. retCode=0"), 0);
    store.setScheduleStatus(9);
    EXPECT_EQ(store.getScheduleState(), 9);
    EXPECT_EQ(fileObject(kSettingsFile).value("Schedule").toObject().value("ScheduleStatus"),
              QJsonValue("Idle"));
    // A status change does not count as an unsent change; if it did, the next controller page with
    // an etag would be refused with 127.
    EXPECT_EQ(fileObject(kSettingsFile).value("isWriteSynced"), QJsonValue(true));

    ASSERT_EQ(store.setHIntent(kSettings, "Schedule",
                               subRecord("Schedule", {{"DateTime", "2027-01-01T02:00"}}), QString(),
                               false),
              0);
    EXPECT_EQ(store.getScheduledDateTime(), QStringLiteral("2027-01-01T02:00"));
    EXPECT_GE(logPos("Schedule time read from DB = 2027-01-01T02:00."), 0);
}

// BaselineUri is required: the page is refused with 1 without it and taken with 0 once it is set.
// No initVZData call comes first, so the write itself has to leave a file that also holds an
// InstallState object.
TEST_F(LocalRecords, ConsolePageNeedsBaselineUriAndAddsApplianceUri)
{
    COperatingSystemSettingsNS page;
    page.setString("ApplianceUri", QStringLiteral("https://console"));
    page.setString("InstallType", QStringLiteral("Manual"));
    EXPECT_EQ(store.writeVZData(page, QString()), 1);
    EXPECT_GE(logPos("Setting data to VZ failed as data is not valid"), 0);

    page.setString("BaselineUri", QStringLiteral("https://depot/b.iso"));
    ASSERT_EQ(store.writeVZData(page, QStringLiteral("W/\"7\"")), 0);
    const QJsonObject file = fileObject(kVZFile);
    EXPECT_EQ(file.value("ApplianceUri").toString(), QStringLiteral("https://console"));
    EXPECT_EQ(file.value("BaselineUri").toString(), QStringLiteral("https://depot/b.iso"));
    EXPECT_EQ(file.value("etag").toString(), QStringLiteral("W/\"7\""));
    EXPECT_TRUE(file.value("InstallState").isObject()) << "not on the page: the stored one stays";
}

// Unlike the tools and settings pages, the inventory is not merged on writing. Reading does merge:
// members from the file are copied into the target, and NodeStatus, which only the target has,
// stays.
TEST_F(LocalRecords, InventoryIsReplacedWholeAndReadBackWithBothFailureFlags)
{
    CHIntent inventory(QStringLiteral("CWZToolsSystemInventoryNS"));
    inventory.setHIntentList("ComponentInventory",
                             {subRecord("ComponentInventory", {{"Name", "a"}}),
                              subRecord("ComponentInventory", {{"Name", "b"}})});
    inventory.setBool("HasFailedDependencies", true);
    inventory.setBool("hasFailedDependency", false);
    inventory.setLongLong("ComponentCount", 2);
    ASSERT_EQ(store.writeSystemInventory(inventory), 0);
    const QJsonObject file = fileObject(kInventoryFile);
    EXPECT_FALSE(file.contains("NodeStatus")) << "the defaults' members are gone";
    EXPECT_EQ(file.value("HasFailedDependencies"), QJsonValue(true));

    CHIntent target(QStringLiteral("target"));
    target.setString("NodeStatus", QStringLiteral("kept"));
    ASSERT_EQ(store.readSystemInventory(target), 0);
    bool ok = false;
    EXPECT_TRUE(target.getBool("HasFailedDependencies", ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(target.getHIntentList("ComponentInventory", ok).size(), 2);
    EXPECT_EQ(target.getLongLong("ComponentCount", ok), 2);
    EXPECT_EQ(target.getString("NodeStatus", ok), QStringLiteral("kept"));

    // Without ComponentInventory: 1 and the record as it was.
    zuvotest::writeFile(kInventoryFile, R"({"NodeStatus":"x","HasFailedDependencies":false})");
    // Neither NodeStatus x nor the false flag may show up in the target, so the missing
    // ComponentInventory has to be noticed before those members are copied.
    EXPECT_EQ(store.readSystemInventory(target), 1);
    EXPECT_TRUE(target.getBool("HasFailedDependencies", ok));
    EXPECT_EQ(target.getString("NodeStatus", ok), QStringLiteral("kept"));
}
