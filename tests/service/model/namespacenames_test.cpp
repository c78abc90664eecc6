// The page property names and state words the agent spells, checked against the schemas the
// agent registers for its pages: a name that is not in the schema is a page the controller
// and the console read differently from the agent.
#include "operatingsystemsettingsnames.h"
#include "tasksettingsnames.h"
#include "vexataskqueuenames.h"
#include "vztasksettingsnames.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"
#include "wztoolssysteminventorynames.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace
{

// The main definition of a schema file of data/src.
QJsonObject definition(const QString& file)
{
    // ZUVO_SOURCE_DIR is a string macro joined to the literal when compiling, so the schemas are
    // read from the source tree and not from an installed copy.
    QFile in(QStringLiteral(ZUVO_SOURCE_DIR "/data/src/") + file);
    // A file that cannot be read gives an empty object, not an error; the caller notices it when
    // the properties it looks for are absent.
    if (!in.open(QIODevice::ReadOnly))
        return QJsonObject();
    const QJsonObject schema = QJsonDocument::fromJson(in.readAll()).object();
    // The reference is a path whose last part is the definition's name: for "#/definitions/X",
    // section('/', -1) gives "X". An unknown name again ends in an empty object.
    const QString ref = schema.value("$ref").toString();
    return schema.value("definitions").toObject().value(ref.section('/', -1)).toObject();
}

// One schema file with what the agent spells for it. A property belongs in words only if its
// schema entry has an enum or a pattern; one with free text is listed in properties alone.
struct Page {
    QString schema;
    QStringList properties;
    // property → the words of its enum (or its pattern) the agent spells
    QList<QPair<QString, QStringList>> words;
};

// The property takes the word: listed in its enum, or matched whole by its pattern.
bool takesWord(const QJsonObject& property, const QString& word)
{
    // An enum decides alone, even if a pattern is present too, and the comparison is
    // case-sensitive.
    if (property.contains("enum"))
        return property.value("enum").toArray().contains(word);
    // Without the anchors a match anywhere in the word would do: the pattern "Idle|Staged" would
    // accept "NotIdle". anchoredPattern also groups the alternatives, so both anchors hold for
    // each of them.
    const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(property.value("pattern").toString()));
    // A property without a pattern gives an empty expression, which matches the empty word; asking
    // for the key first refuses that case.
    return property.contains("pattern") && pattern.match(word).hasMatch();
}

} // namespace

// The check runs one way: each name and word listed here must be in the schema, but a schema
// property missing from the list goes unreported. A new constant is therefore covered only once it
// is added to its page's row.
TEST(NamespaceNames, PropertiesAndWordsAreThoseOfTheSchemas)
{
    const Page pages[] = {
        {"ZUVOSchema.json",
         {ZuvoNames::kOdataType, ZuvoNames::kOperationRequestor, ZuvoNames::kLastOperationTime,
          ZuvoNames::kIsSelfUpdate, ZuvoNames::kStagingDirectory, ZuvoNames::kServiceVersion,
          ZuvoNames::kMode},
         {{ZuvoNames::kOperationRequestor,
           {ZuvoNames::kRequestorConsole, ZuvoNames::kRequestorAdministrator}},
          {ZuvoNames::kMode, {ZuvoNames::kModeOnDemand}}}},
        {"ZUVOSettingsSchema.json",
         {SettingsNames::kRequestStatus, SettingsNames::kMessageId,
          SettingsNames::kAdditionalMessageIds, SettingsNames::kInstallOrStageOccurredViaMode,
          SettingsNames::kUriBaseline, SettingsNames::kUriBaselineVersion,
          SettingsNames::kIgnoreWarnings, SettingsNames::kOperationMode,
          SettingsNames::kEnableVexaQueuedUpdates, SettingsNames::kWaitTimeInSeconds,
          SettingsNames::kUpdateSubOperationAllowed, SettingsNames::kInstallationOptions,
          SettingsNames::kSchedule},
         {{SettingsNames::kRequestStatus,
           {SettingsNames::kIdle, SettingsNames::kStageFailed, SettingsNames::kInstallFailed,
            SettingsNames::kActivateFailed, SettingsNames::kActivated,
            // The console's install-state words the agent copies into its request state.
            ConsoleNames::kPending, ConsoleNames::kStaging, ConsoleNames::kStaged,
            ConsoleNames::kScheduled, ConsoleNames::kScheduleFailed, ConsoleNames::kInstalling,
            ConsoleNames::kInstalledPendingReboot}},
          {SettingsNames::kOperationMode, {SettingsNames::kOnline, SettingsNames::kOffline}},
          {SettingsNames::kUpdateSubOperationAllowed, {SettingsNames::kIgnore}}}},
        {"ZUVOSystemInventorySchema.json",
         {InventoryNames::kComponentInventory, InventoryNames::kFailedDependencyComponents},
         {}},
        {"ZUVOTaskSettingsSchema.json", {TaskSettingsNames::kTaskSettings}, {}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.schema.toStdString());
        const QJsonObject properties = definition(page.schema).value("properties").toObject();
        // Stops at a schema that is unreadable or has no properties, which would otherwise fail
        // once for each name and hide the real cause.
        ASSERT_FALSE(properties.isEmpty());
        for (const QString& name : page.properties)
            EXPECT_TRUE(properties.contains(name)) << name.toStdString();
        for (const auto& entry : page.words) {
            // A property missing from the schema gives an empty object here, and takesWord then
            // refuses each of its words, so a wrong name shows up in both loops.
            const QJsonObject property = properties.value(entry.first).toObject();
            for (const QString& word : entry.second)
                EXPECT_TRUE(takesWord(property, word))
                    << entry.first.toStdString() << ": " << word.toStdString();
        }
    }
}

// The names checked here lie one level deeper, inside InstallationOptions and Schedule, where the
// test above does not look: it checks the two objects by their own names only.
TEST(NamespaceNames, MembersOfTheSettingsObjectsAreThoseOfTheSchema)
{
    const QJsonObject properties =
        definition("ZUVOSettingsSchema.json").value("properties").toObject();
    // Steps from a settings object to the properties declared inside it. An object the schema
    // lacks gives an empty result, so each lookup in it fails.
    auto members = [&](const QString& object) {
        return properties.value(object).toObject().value("properties").toObject();
    };
    const QJsonObject options = members(SettingsNames::kInstallationOptions);
    for (const QString& name : {SettingsNames::kOptionDowngrade, SettingsNames::kOptionFirmwareOnly,
                                SettingsNames::kOptionRewrite, SettingsNames::kOptionSoftwareOnly})
        EXPECT_TRUE(options.contains(name)) << name.toStdString();
    const QJsonObject schedule = members(SettingsNames::kSchedule);
    for (const QString& name :
         {SettingsNames::kScheduleDateTime, SettingsNames::kScheduleOptions,
          SettingsNames::kScheduleStatus, SettingsNames::kScheduleType, SettingsNames::kRecurrence})
        EXPECT_TRUE(schedule.contains(name)) << name.toStdString();
    // The console's schedule options are copied into the agent's Schedule as they are.
    const QJsonArray scheduleOptions =
        schedule.value(SettingsNames::kScheduleOptions).toObject().value("enum").toArray();
    // These are the console's constants, checked against the agent's schema: a word that is copied
    // unchanged has to be valid on the side that receives it.
    for (const QString& word :
         {ConsoleNames::kStageAlongWithDeploy, ConsoleNames::kStageImmediately,
          ConsoleNames::kStageImmediatelyAndRetryAtDeployTime})
        EXPECT_TRUE(scheduleOptions.contains(word)) << word.toStdString();
    // Copying without translation works only while both sides spell the member names alike.
    EXPECT_EQ(ConsoleNames::kDateTime, SettingsNames::kScheduleDateTime);
    EXPECT_EQ(ConsoleNames::kScheduleOptions, SettingsNames::kScheduleOptions);
}

// The names are compared with literals because a test against the constants themselves would
// follow any change to them. Case counts: "tasksettings" and "updatetaskqueue" are all lower case,
// "WzServerSettings" is not.
TEST(NamespaceNames, NamespaceNamesAreTheSharedOnes)
{
    EXPECT_EQ(ZuvoNames::kNamespace, "WZZUVO");
    EXPECT_EQ(SettingsNames::kNamespace, "Settings");
    EXPECT_EQ(InventoryNames::kNamespace, "SystemInventory");
    EXPECT_EQ(TaskSettingsNames::kNamespace, "tasksettings");
    EXPECT_EQ(ConsoleNames::kNamespace, "WzServerSettings");
    EXPECT_EQ(VZTaskSettingsNames::kNamespace, "vztasksettings");
    EXPECT_EQ(TaskQueueNames::kNamespace, "updatetaskqueue");
    // The console page's members that the agent's settings page shares carry the same names.
    EXPECT_EQ(ConsoleNames::kMessageId, SettingsNames::kMessageId);
    EXPECT_EQ(ConsoleNames::kAdditionalMessageIds, SettingsNames::kAdditionalMessageIds);
    EXPECT_EQ(ConsoleNames::kInstallOrStageOccurredViaMode,
              SettingsNames::kInstallOrStageOccurredViaMode);
    EXPECT_EQ(ConsoleNames::kUpdateSubOperationAllowed, SettingsNames::kUpdateSubOperationAllowed);
}
