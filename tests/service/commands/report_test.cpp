// The status report over seeded local copies and the controller stand-in: the summary an
// operator reads, the file the deploy writes, the schedule texts, the message lookup and the
// choice of the inventory report.
#include "report.h"

#include "global.h"
#include "reporttestsupport.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <sys/stat.h>

using namespace reporttest;
using servicetest::countInLog;

namespace
{

const char* const kStaging = "/opt/zuvo/tmp/stagingdirectory";

class ReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(sim);
        ASSERT_EQ(agent.facade.initNamespaces(false), 0);
        QDir().mkpath(kStaging);
        seed("CZUVOData", json(R"({"StagingDirectory":"/opt/zuvo/tmp/stagingdirectory",
                                   "Mode":"onDemand"})"));
        seed("CSystemInventory", Json::Value(Json::objectValue), Json::Value(Json::objectValue));
    }
    std::string report(bool tarpon = false)
    {
        return captured([&] {
            CReport r(&agent.facade, QString(), false);
            r.printStatus(tarpon);
        });
    }

    VexaSim sim;
    Agent agent;
};

} // namespace

TEST(ReportText, PlaceholdersAreFilledInOnePass)
{
    const struct {
        const char* text;
        QStringList arguments;
        const char* expected;
    } rows[] = {
        {"Component %1 failed: %2.", {"a.zip", "no space"}, "Component a.zip failed: no space."},
        // An argument's own placeholder stays as it is.
        {"%1 then %2", {"x%2y", "z"}, "x%2y then z"},
        {"%2 before %1", {"first", "second"}, "second before first"},
        {"%1 and %1 again", {"a"}, "a and a again"},
        {"%1 and %2", {"only"}, "only and %2"},
        {"no placeholder", {"ignored"}, "no placeholder"},
        {"%1", {}, "%1"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CReport::fillPlaceholders(r.text, r.arguments).toStdString(), r.expected)
            << r.text;
}

TEST(ReportText, LinesAreFilledAndControlCharactersShown)
{
    EXPECT_EQ(CReport::formatLine("Task Status", "Deploy:Idle").toStdString(),
              "Task Status.............................: Deploy:Idle" + std::string(29, ' '));
    const QString longValue(50, QLatin1Char('v'));
    EXPECT_EQ(CReport::formatLine("L", longValue),
              QString("L").leftJustified(40, '.') + ": " + longValue);
    EXPECT_EQ(CReport::formatLine("Name", "a\x1b[2Jb\tc\nd%1").trimmed().toStdString(),
              "Name....................................: a?[2Jb?c?d%1");
}

TEST(ReportText, ScheduleStatusByTheMinutes)
{
    const QString at = QStringLiteral("2026-12-27T10:00:00Z");
    const struct {
        const char* now;
        const char* status;
        const char* expected;
    } rows[] = {
        {"2026-12-27T09:58:59Z", "Waiting", "Waiting (1 minutes remaining until deployment)"},
        {"2026-12-27T09:59:30Z", "Waiting",
         "Waiting (0 minutes have passed since the scheduled time, schedule will be executed in "
         "next polling interval)"},
        {"2026-12-27T10:15:00Z", "Waiting",
         "Waiting (15 minutes have passed since the scheduled time, schedule will be executed in "
         "next polling interval)"},
        {"2026-12-27T10:16:00Z", "Waiting",
         "Missed (More than 15 minutes have passed since the scheduled time, schedule could not "
         "be honored)"},
        {"2026-12-27T08:00:00+00:00", "Waiting",
         "Waiting (120 minutes remaining until deployment)"},
        {"not a time", "Waiting",
         "Waiting (0 minutes have passed since the scheduled time, schedule will be executed in "
         "next polling interval)"},
        {"2026-12-27T11:00:00Z", "Scheduled", "Scheduled"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CReport::decorateScheduleStatus(r.status, at, r.now).toStdString(), r.expected)
            << r.now;
}

TEST_F(ReportTest, SummaryOfAConsoleManagedStagedRequest)
{
    seed("CZUVOData", json(R"({"OperationRequestor":"WZCorlane", "Mode":"AutoStage",
                               "StagingDirectory":"/opt/zuvo/tmp/stagingdirectory"})"));
    seed("CVZData",
         json(R"({"ApplianceUri":"https://corlane.example/", "InstallType":"FirmwareOnly"})"));
    seed("CZUVOSettingsData",
         json(R"({"RequestStatus":"Staged", "UriBaseline":"http://u:Pw7q@depot.example/b.iso",
                  "UriBaselineVersion":"2026.12", "EnableVexaQueuedUpdates":false,
                  "InstallationOptions":{"Downgrade":false,"Rewrite":true},
                  "OptionalComponents":{"DKM":true,"SNMP":false,"WBEM":true}})"));
    const std::string out = report();
    const std::string expected =
        line("System Update Manager", "WZE Corlane") + "\n" +
        line("Update Manager URL", "https://corlane.example/") + "\n" +
        line("Deploy Type", "FirmwareOnly") + "\n" +
        line("Task Status", "Bios:N/A; LocalStorage:N/A; Deploy:Staged") + "\n" +
        line("Staging Directory", kStaging) + "\n" +
        line("Baseline URI", "http://<********>depot.example/b.iso") + "\n" +
        line("Baseline Version", "2026.12") + "\n" + line("Mode of Operation", "AutoStage") + "\n" +
        line("Polling Interval In Minutes", "5") + "\n" + line("Force Deploy", "Yes") + "\n" +
        line("Optional Components", "DKM,WBEM") + "\n" + line("EnableVexaQueuedUpdates", "false") +
        "\n" +
        line("User Action Needed",
             "Execute \"deploy\" or \"deployreboot\" command to deploy the components") +
        "\n" + line("Vexa Security Mode", "Production") + "\n" +
        line("Vexa CAC Smartcard Authentication", "Off") + "\n" +
        line("Vexa CAC Strict Mode", "Off") + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.find("Pw7q"), std::string::npos);
    EXPECT_EQ(countInLog("Pw7q"), 0);
    EXPECT_EQ(countInLog("State = Staged Update Manager = WZCorlane"), 1);
    // Report lines are not logged.
    EXPECT_EQ(countInLog("Baseline Version........"), 0);

    // The deploy's results file holds the same bytes; the console gets nothing.
    const QString path = QStringLiteral("/opt/zuvo/tmp/zuvo_deploy_results.txt");
    const std::string printed = captured([&] {
        CReport r(&agent.facade, path, true);
        r.printStatus(false);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(zuvotest::readFile(path).toStdString(), expected);

    // A file that cannot be opened: one error line, nothing printed, nothing written.
    const QString bad = QStringLiteral("/opt/zuvo/no/such/dir/results.txt");
    const std::string none = captured([&] {
        CReport r(&agent.facade, bad, true);
        r.printStatus(false);
    });
    EXPECT_EQ(none, "");
    EXPECT_FALSE(QFileInfo::exists(bad));
    EXPECT_EQ(countInLog("Failed to open " + bad + " for writing"), 1);
}

TEST_F(ReportTest, OptionsAndConsoleDowngradeRewrite)
{
    seed("CZUVOSettingsData",
         json(R"({"RequestStatus":"Idle", "InstallationOptions":{"Downgrade":true,"Rewrite":false},
                  "OptionalComponents":{"DKM":false,"SNMP":false,"WBEM":false}})"));
    std::string out = report();
    EXPECT_NE(out.find(line("Force Deploy", "Yes")), std::string::npos) << out;
    EXPECT_NE(out.find(line("Optional Components", "None")), std::string::npos) << out;
    EXPECT_EQ(out.find("Downgrade"), std::string::npos) << out;

    // The console's page holds both members: the options show as they are, no force.
    putResource(sim, kConsolePage,
                json(R"({"InstallState":{"State":"Idle"},"Downgrade":false,"Rewrite":false,
                         "ApplianceUri":"","InstallType":""})"),
                kvrtest::kConsolePageRules);
    Agent fresh;
    out = captured([&] {
        CReport r(&fresh.facade, QString(), false);
        r.printStatus(false);
    });
    EXPECT_NE(out.find(line("Force Deploy", "No") + "\n" + line("Downgrade", "Yes") + "\n" +
                       line("Rewrite", "No") + "\n"),
              std::string::npos)
        << out;
}

TEST_F(ReportTest, WaitingScheduleShowsTheControllerTime)
{
    putResource(sim, "/redfish/v1/Managers/1/DateTime/",
                json(R"({"@odata.id":"/redfish/v1/Managers/1/DateTime/",
                         "DateTime":"2026-12-27T09:58:59+00:00"})"));
    seed("CZUVOSettingsData",
         json(R"({"RequestStatus":"Scheduled", "Schedule":{"DateTime":"2026-12-27T10:00:00Z",
                  "ScheduleStatus":"Waiting"}})"));
    const std::string out = report();
    EXPECT_NE(out.find(line("Scheduled Status", "Waiting (1 minutes remaining until deployment)") +
                       "\n" +
                       line("Scheduled Time in UTC",
                            "2026-12-27T10:00:00Z(+15 minutes window to execute the schedule)") +
                       "\n" + line("Current Vexa Time in UTC", "2026-12-27T09:58:59+00:00") + "\n"),
              std::string::npos)
        << out;

    // No schedule: no schedule lines, the information line.
    seed("CZUVOSettingsData", json(R"({"RequestStatus":"Idle", "Schedule":null})"));
    EXPECT_EQ(report().find("Scheduled"), std::string::npos);
    EXPECT_EQ(countInLog("Schedule is null"), 1);
}

TEST_F(ReportTest, RequestStateChoosesTheInventoryReport)
{
    seed("CSystemInventory",
         json(R"({"IsInstallerSuccess":true, "NodeStatus":"Updated", "HasFailedDependencies":false,
                  "HasOmittedComponents":false, "RebootRequiredAfterDeploy":true,
                  "ComponentCount":0})"),
         Json::Value(Json::objectValue));
    QString retry;
    CGlobal::fullMessageId(71, retry);
    const struct {
        const char* status;
        bool retryAtSchedule;
        int mode; // -1 none
    } rows[] = {
        {"Staged", false, 0},
        {"Installing", false, 0},
        {"Scheduled", false, 0},
        {"Scheduled", true, -1},
        {"Activated", false, 1},
        {"InstallFailed", false, 1},
        {"InstalledPendingReboot", false, 1},
        {"", false, 1},
        {"Idle", false, -1},
        {"Pending", false, -1},
        {"Staging", false, -1},
        {"StageFailed", false, -1},
        {"ScheduleFailed", false, -1},
    };
    for (const auto& r : rows) {
        Json::Value settings(Json::objectValue);
        settings["RequestStatus"] = r.status;
        settings["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
        if (r.retryAtSchedule)
            settings["AdditionalMessageIDs"][0]["MessageID"] = retry.toLower().toStdString();
        seed("CZUVOSettingsData", settings);
        const std::string out = report();
        EXPECT_EQ(out.find("[ INVENTORY REPORT ]") != std::string::npos, r.mode >= 0)
            << r.status << "\n"
            << out;
        EXPECT_EQ(out.find("NodeStatus") != std::string::npos, r.mode == 1) << r.status;
    }

    // Nothing in the namespace: no report whatever the state.
    seed("CSystemInventory", Json::Value(Json::objectValue), Json::Value(Json::objectValue));
    seed("CZUVOSettingsData", json(R"({"RequestStatus":"Activated"})"));
    EXPECT_EQ(report().find("INVENTORY"), std::string::npos);
}

TEST_F(ReportTest, RegistryLookupJoinsMessageAndResolution)
{
    zuvotest::writeFile(QString(kStaging) + "/KORMRegistryEN.json",
                        R"({"Messages":{
        "A":{"Message":"Message A. ","Resolution":"Do this."},
        "B":{"Message":"Message B.","Resolution":"NONE"},
        "C":{"Message":"Message C."}}})");
    CReport r(&agent.facade, QString(), false);
    const struct {
        const char* name;
        bool includeMessage;
        const char* expected;
    } rows[] = {
        {"A", true, "Message A. Do this."}, {"A", false, "Do this."},
        {"B", true, "Message B."},          {"B", false, "NONE"},
        {"C", true, "Message C."},          {"Missing", true, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(r.lookupMessage(row.name, row.includeMessage, true).toStdString(), row.expected)
            << row.name;
    EXPECT_EQ(
        countInLog(
            QString("File %1/KORMRegistryEN.json does not contain Missing code").arg(kStaging)),
        1);

    // The agent's registry beside the program: the queued-update codes have their texts.
    for (const char* name : {"VexaQueuedUpdatePending", "VexaQueuedUpdateRebootRequired",
                             "VexaQueuedUpdateInProgress", "VexaQueuedUpdateCompleted",
                             "LegacyAndVexaQueuedUpdatesRequested", "VexaQueuedUpdateDisabled"}) {
        const QString text = r.lookupMessage(name, false, false);
        EXPECT_FALSE(text.isEmpty()) << name;
        EXPECT_NE(text.compare("None", Qt::CaseInsensitive), 0) << name;
        EXPECT_NE(text, "None.") << name;
    }

    QFile::remove(QString(kStaging) + "/KORMRegistryEN.json");
    EXPECT_EQ(r.lookupMessage("A", true, true), QString());
    EXPECT_EQ(
        countInLog(
            QString("Reading Contents from file %1/KORMRegistryEN.json failed").arg(kStaging)),
        1);
    zuvotest::writeFile(QString(kStaging) + "/KORMRegistryEN.json", "{\"Other\":{}}");
    EXPECT_EQ(r.lookupMessage("A", true, true), QString());
    EXPECT_EQ(countInLog(QString("File %1/KORMRegistryEN.json does not contain 'Messages' section")
                             .arg(kStaging)),
              1);
    // A number inside an array, which the JSON reader throws on.
    zuvotest::writeFile(QString(kStaging) + "/KORMRegistryEN.json",
                        R"({"Messages":{"A":{"Message":"Message A."}},"Codes":[1]})");
    EXPECT_EQ(r.lookupMessage("A", true, true), QString());
    EXPECT_EQ(countInLog(QString("Could not convert JSON content from %1/KORMRegistryEN.json to "
                                 "HIntent")
                             .arg(kStaging)),
              1);
    // The staged catalogue's words reach the operator as the update manager's: not from a
    // staging directory others can write.
    ASSERT_EQ(::chmod(kStaging, 0777), 0);
    zuvotest::writeFile(QString(kStaging) + "/KORMRegistryEN.json",
                        R"({"Messages":{"A":{"Message":"Message A."}}})");
    EXPECT_EQ(r.lookupMessage("A", true, true), QString());
    EXPECT_EQ(countInLog(QString("Reading Contents from file %1/KORMRegistryEN.json failed it is "
                                 "writable by group or others")
                             .arg(kStaging)),
              1);
    ASSERT_EQ(::chmod(kStaging, 0700), 0);
}

TEST_F(ReportTest, CurrentOperationFromTheFirstMessageId)
{
    zuvotest::writeFile(QString(kStaging) + "/KORMRegistryEN.json",
                        R"({"Messages":{"ComponentDeploymentInProgress":
        {"Message":"Deploying %1 (%2 of %3).","Resolution":"None"}}})");
    seed("CZUVOSettingsData",
         json(R"({"RequestStatus":"Installing", "EnableVexaQueuedUpdates":false,
                  "AdditionalMessageIDs":[{"MessageID":"KORM.1.0.ComponentDeploymentInProgress",
                  "MessageArgs":["x","y","fw\u001b]0;.zip","2","5"]},{"MessageID":""}]})"));
    std::string out = report();
    EXPECT_NE(out.find(line("Current Operation Status", "Deploying fw?]0;.zip (2 of 5).")),
              std::string::npos)
        << out;

    // Success, or the queued updates enabled: no such line.
    seed("CZUVOSettingsData",
         json(R"({"RequestStatus":"Installing", "EnableVexaQueuedUpdates":false,
                  "AdditionalMessageIDs":[{"MessageID":"ZUVO.4.6.0.Success"}]})"));
    EXPECT_EQ(report().find("Current Operation Status"), std::string::npos);
}

// The report prints a registry entry's message and resolution as they stand: every entry has
// a resolution an operator can act on or exactly "None", and as many placeholders as it
// declares arguments.
TEST(ReportText, RegistryEntriesFitTheReport)
{
    for (const char* file : {"ZUVORegistryEN.json", "ZUVORegistryJP.json"}) {
        QFile in(QStringLiteral(ZUVO_SOURCE_DIR "/data/src/") + file);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << file;
        const Json::Value messages = parse(in.readAll())["Messages"];
        ASSERT_FALSE(messages.empty()) << file;
        static const QRegularExpression placeholder(QStringLiteral("%(\\d+)"));
        for (const std::string& name : messages.getMemberNames()) {
            const Json::Value& entry = messages[name];
            const QString resolution = QString::fromStdString(entry["Resolution"].asString());
            EXPECT_FALSE(resolution.isEmpty()) << file << " " << name;
            if (resolution.compare("None", Qt::CaseInsensitive) != 0) {
                EXPECT_FALSE(resolution.startsWith("None", Qt::CaseInsensitive))
                    << file << " " << name;
            }
            QSet<int> numbers;
            auto it = placeholder.globalMatch(QString::fromStdString(entry["Message"].asString()) +
                                              resolution);
            while (it.hasNext())
                numbers.insert(it.next().captured(1).toInt());
            EXPECT_EQ(numbers.size(), entry["NumberOfArgs"].asInt()) << file << " " << name;
            EXPECT_EQ(int(entry["ParamTypes"].size()), entry["NumberOfArgs"].asInt())
                << file << " " << name;
        }
    }
}
