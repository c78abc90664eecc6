// STATUS's console-settings view over the seeded console record, the console's pages on the
// stand-in and its security state: the lines an offline installer reads and its answer.
#include "statuscommandexecutor.h"

#include "reporttestsupport.h"

using namespace reporttest;
using servicetest::countInLog;

namespace
{

const QString kTaskPage = QStringLiteral("/redfish/v1/systems/1/wzserversettings/tasksettings/");

Json::Value task(const char* type, const char* state)
{
    Json::Value t;
    t["Properties"]["BaselineSettings"]["Type"] = type;
    t["Properties"]["TaskResults"]["TaskState"] = state;
    return t;
}

struct Output {
    int result;
    std::string printed;
};

Output run(MetadataInterface& facade, bool serverSettings)
{
    Output out{0, ""};
    out.printed = captured([&] {
        CStatusCommandExecutor status(false, false, &facade, false, serverSettings);
        out.result = status.execute();
    });
    return out;
}

std::string summary(const char* value)
{
    return line("Task Status", value);
}

} // namespace

TEST(StatusCommandExecutor, ConsoleSettingsAnswerWhetherAnOfflineUpdateIsPending)
{
    VexaSim sim;
    START_KVR(sim);
    {
        Agent agent;
        ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    }
    const struct {
        const char* name;
        bool redfish;
        const char* state;
        Json::Value tasks;
        const char* summary;
        int result;
    } rows[] = {
        {"staged on redfish", true, "Staged", Json::Value(Json::arrayValue),
         "Bios:N/A; LocalStorage:N/A; Deploy:Pending", 0},
        {"installing on redfish", true, "installing", Json::Value(Json::arrayValue),
         "Bios:N/A; LocalStorage:N/A; Deploy:Pending", 0},
        {"staged on legacy", false, "Staged", Json::Value(Json::arrayValue),
         "Bios:N/A; LocalStorage:N/A; Deploy:Staged", 1},
        {"idle", true, "Idle", Json::Value(Json::arrayValue),
         "Bios:N/A; LocalStorage:N/A; Deploy:Idle", 1},
        {"bios pending in lower case", true, "Idle",
         [] {
             Json::Value l(Json::arrayValue);
             l.append(task("bios", "Complete"));
             l.append(task("STORAGE", "Failed"));
             l.append(task("Bios", "pending"));
             l.append(Json::Value(Json::objectValue)); // malformed: skipped
             return l;
         }(),
         "Bios:pending; LocalStorage:Failed; Deploy:Idle", 0},
    };
    for (const auto& r : rows) {
        Json::Value console = fixture("CVZData");
        console["InstallState"]["State"] = r.state;
        console["BaselineUri"] = "https://admin:Pw7q@depot.example/b.iso";
        console["ApplianceUri"] = "https://corlane.example/";
        console["InstallType"] = "FirmwareOnlyOffline";
        seed("CVZData", console);
        Json::Value page;
        page["TaskSettings"] = r.tasks;
        putResource(sim, kTaskPage, page, kvrtest::kConsolePageRules);
        Agent agent(r.redfish);
        const Output out = run(agent.facade, true);
        EXPECT_EQ(out.result, r.result) << r.name;
        EXPECT_EQ(out.printed, line("Update Manager URL", "https://corlane.example/") + "\n" +
                                   line("Deploy Type", "FirmwareOnlyOffline") + "\n" +
                                   summary(r.summary) + "\n" +
                                   line("Baseline URI", "https://<********>depot.example/b.iso") +
                                   "\n" + line("Force Deploy", "No") + "\n" +
                                   line("Vexa Security Mode", "Production") + "\n")
            << r.name;
    }
    EXPECT_EQ(countInLog("Cannot proceed offline update wit Deploy: Idle, LocalStorage: , Bios: "),
              1);
    EXPECT_EQ(countInLog("Pw7q"), 0);
}

TEST(StatusCommandExecutor, ForceDowngradeAndRewrite)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    putResource(sim, kTaskPage, json(R"({"TaskSettings":[]})"), kvrtest::kConsolePageRules);
    const Json::Value withBoth = json(R"({"InstallState":{"State":"Pending"},"Downgrade":true,
                                          "Rewrite":true})");
    const Json::Value without = json(R"({"InstallState":{"State":"Pending"}})");
    const struct {
        const char* name;
        Json::Value page;
        Json::Value options; // null: no InstallationOptions
        bool forceInstall;
        const char* lines;
    } rows[] = {
        {"console has both, downgrade set", withBoth, json(R"({"Downgrade":true,"Rewrite":false})"),
         true, "No|Yes|No"},
        {"console lacks them, rewrite set", without, json(R"({"Downgrade":false,"Rewrite":true})"),
         false, "Yes"},
        {"no options, force", withBoth, Json::Value(), true, "No"},
        {"no options, no force", withBoth, Json::Value(), false, "No|No|No"},
    };
    for (const auto& r : rows) {
        putResource(sim, kConsolePage, r.page, kvrtest::kConsolePageRules);
        Json::Value console = fixture("CVZData");
        console["InstallState"]["State"] = "Pending";
        console["ForceInstall"] = r.forceInstall;
        seed("CVZData", console);
        Json::Value settings = fixture("CZUVOSettingsData");
        if (r.options.isNull())
            settings.removeMember("InstallationOptions");
        else
            settings["InstallationOptions"] = r.options;
        seed("CZUVOSettingsData", Json::Value(Json::objectValue), settings);
        Agent fresh;
        const Output out = run(fresh.facade, true);
        EXPECT_EQ(out.result, 0) << r.name;
        const QStringList values = QString(r.lines).split('|');
        std::string expected = line("Force Deploy", values.value(0).toUtf8().constData()) + "\n";
        if (values.size() == 3)
            expected += line("Downgrade", values.value(1).toUtf8().constData()) + "\n" +
                        line("Rewrite", values.value(2).toUtf8().constData()) + "\n";
        EXPECT_NE(out.printed.find(expected + line("Vexa Security Mode", "Production")),
                  std::string::npos)
            << r.name << "\n"
            << out.printed;
    }
}

TEST(StatusCommandExecutor, UnreadableInstallStatePrintsNothing)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    seed("CVZData", json(R"({"BaselineUri":""})"), Json::Value(Json::objectValue));
    const Output out = run(agent.facade, true);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "");
    EXPECT_EQ(countInLog("Unable to read InstallState from wzserversettings namespace"), 1);
}

TEST(StatusCommandExecutor, HighSecurityViewLooksForTheInstallSetOnUsb)
{
    VexaSim sim;
    START_KVR(sim, "set zark.security 5");
    Agent agent;
    const std::string tail = line("Vexa Security Mode", "High Security") + "\n";
    Output out = run(agent.facade, true);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, summary("Bios:NA; LocalStorage:NA; Deploy:Uninitialized") + "\n" + tail);
    EXPECT_EQ(countInLog("No mount points available for usb"), 1);

    zuvotest::setSimState("mount", "mounted", "/dev/sdb /media/usb1\n");
    QDir().mkpath("/media/usb1");
    zuvotest::writeFile("/media/usb1/installset.json", "{}");
    out = run(agent.facade, true);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, summary("Bios:NA; LocalStorage:NA; Deploy:Pending") + "\n" + tail);
}

TEST(StatusCommandExecutor, ConsoleTaskPageWithoutTaskSettingsEndsTheCommand)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    Json::Value console = fixture("CVZData");
    console["InstallState"]["State"] = "Staged";
    console["ApplianceUri"] = "https://corlane.example/";
    seed("CVZData", console);
    putResource(sim, kTaskPage, json(R"({"Other":[]})"), kvrtest::kConsolePageRules);
    std::string error;
    const std::string printed = captured([&] {
        CStatusCommandExecutor status(false, false, &agent.facade, false, true);
        try {
            status.execute();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    EXPECT_NE(error.find("TaskSettings"), std::string::npos) << error;
    // What was printed before stays printed.
    EXPECT_EQ(printed, line("Update Manager URL", "https://corlane.example/") + "\n" +
                           line("Deploy Type", "") + "\n");
}
