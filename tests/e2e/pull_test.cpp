// The pull of the agent's pages as the commands run it against the controller stand-in: a
// command that cannot read a page changes nothing, a record ahead goes out as its own page over
// that page alone, and a local copy that cannot stand as its page is kept aside, never
// published. What counts is what the controller holds afterwards.
#include "e2etestsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace e2etest;
using namespace e2etest::pages;

namespace
{

// A value as JSON text, for the failure messages.
std::string shown(const QJsonValue& v)
{
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

const QString kProviders = QStringLiteral("/redfish/v1/Providers/");
const QString kConsoleBaseline = QStringLiteral("http://depot.example/console.iso");

// A console's change of a page: the whole page with the members changed.
void consoleSets(VexaSim& sim, const QString& path, const QJsonObject& changes)
{
    QJsonObject page = pageObject(sim, path);
    for (auto it = changes.begin(); it != changes.end(); ++it)
        page[it.key()] = it.value();
    ASSERT_EQ(
        sim.control("rest.put " + path + " " + QJsonDocument(page).toJson(QJsonDocument::Compact)),
        "ok");
}

// Requests whose path starts with the prefix.
int countRequests(const QString& method, const QString& prefix)
{
    int n = 0;
    for (const QString& line : servicetest::restRequests())
        n += line.startsWith(method + QLatin1Char(' ') + prefix) ? 1 : 0;
    return n;
}

// The console's changes of the settings page are all on the controller.
void expectConsoleSettings(VexaSim& sim)
{
    const QJsonObject settings = pageObject(sim, kSettingsPage);
    EXPECT_EQ(settings.value("StageRetryCount").toInt(), 7);
    EXPECT_EQ(settings.value("UriBaseline").toString(), kConsoleBaseline);
}

} // namespace

// The command's process has read no page yet: a read of the tool page that fails leaves both
// pages as the console wrote them.
TEST(Pull, ANewProcessThatCannotReadAPageChangesNothing)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    consoleSets(sim, kRoot, {{"PollingIntervalInMinutes", 30}});
    consoleSets(sim, kSettingsPage, {{"StageRetryCount", 7}, {"UriBaseline", kConsoleBaseline}});
    ASSERT_EQ(sim.control("rest.fault GET " + kRoot + " 500 18"), "ok");
    const int registered = countRequests("POST", kProviders);

    const RunResult r = runAgent({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(countRequests("POST", kProviders), registered);
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 30);
    expectConsoleSettings(sim);
    EXPECT_EQ(localCopy("CZUVOSettingsData").value("StageRetryCount").toInt(), 7);
}

struct AheadRow {
    const char* name;
    bool setRefused;
    int consoleInterval;
    int published;
};

class PullOfARecordAhead : public ::testing::TestWithParam<AheadRow>
{
};

// Only the tool record is ahead of its page (a SET the controller refused, or a tool page that
// fails its checks): the tool page gets the local record, the settings page keeps the
// console's change.
TEST_P(PullOfARecordAhead, OnlyThatRecordIsPublished)
{
    const AheadRow& row = GetParam();
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    if (row.setRefused) {
        ASSERT_EQ(sim.control("rest.fault PUT " + kRoot + " 500 3"), "ok");
        const RunResult set = runAgent({"-set", "POLLINGINTERVALINMINUTES=40"});
        ASSERT_EQ(set.exitCode, 0) << set.out.toStdString();
        ASSERT_EQ(localCopy("CZUVOData").value("PollingIntervalInMinutes").toInt(), 40);
        ASSERT_FALSE(localCopy("CZUVOData").value("isWriteSynced").toBool());
    } else {
        consoleSets(sim, kRoot, {{"PollingIntervalInMinutes", row.consoleInterval}});
    }
    consoleSets(sim, kSettingsPage, {{"StageRetryCount", 7}, {"UriBaseline", kConsoleBaseline}});

    const RunResult r = runAgent({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), row.published);
    expectConsoleSettings(sim);
    const QJsonObject tools = localCopy("CZUVOData");
    EXPECT_EQ(tools.value("PollingIntervalInMinutes").toInt(), row.published);
    EXPECT_TRUE(tools.value("isWriteSynced").toBool());
    EXPECT_EQ(localCopy("CZUVOSettingsData").value("StageRetryCount").toInt(), 7);
}

INSTANTIATE_TEST_SUITE_P(Pull, PullOfARecordAhead,
                         ::testing::Values(AheadRow{"SetRefused", true, -1, 40},
                                           AheadRow{"ConsoleIntervalOutOfRange", false, 0, 5}),
                         [](const ::testing::TestParamInfo<AheadRow>& info) {
                             return std::string(info.param.name);
                         });

struct BrokenCopy {
    const char* name;
    const char* className;
    const char* text;
};

class PullOfABrokenCopy : public ::testing::TestWithParam<BrokenCopy>
{
};

// A local copy that parses but fails its page's checks is kept aside and takes the
// controller's page; the provider and its pages stay, command after command.
TEST_P(PullOfABrokenCopy, IsSetAsideAndNothingIsDeregistered)
{
    const BrokenCopy& row = GetParam();
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    const QString path = kVitalDir + "/" + row.className + ".json";
    zuvotest::writeFile(path, row.text);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const RunResult r = runAgent({"-status"});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains("Deploy:7")) << r.out.toStdString();
        EXPECT_EQ(countRequests("DELETE", kProviders), 0);
        EXPECT_EQ(pageObject(sim, kRoot).value("Mode").toString(), "ondemand");
        EXPECT_EQ(pageObject(sim, kSettingsPage).value("RequestStatus").toString(), "Idle");
        EXPECT_FALSE(pageObject(sim, kProviders).value("Members").toArray().isEmpty());
    }
    EXPECT_EQ(zuvotest::readFile(path + ".corrupt"), QByteArray(row.text));
    EXPECT_TRUE(logHas("zuvo", "The file " + path +
                                   " does not pass its page's checks; it was moved to " + path +
                                   ".corrupt"));
    EXPECT_TRUE(localCopy(row.className).value("isWriteSynced").toBool());
    EXPECT_EQ(localCopy("CZUVOData").value("Mode").toString(), "ondemand");
    EXPECT_EQ(localCopy("CZUVOSettingsData").value("RequestStatus").toString(), "Idle");
}

INSTANTIATE_TEST_SUITE_P(
    Pull, PullOfABrokenCopy,
    ::testing::Values(BrokenCopy{"SettingsMembersMissing", "CZUVOSettingsData",
                                 R"({"RequestStatus":"Idle"})"},
                      BrokenCopy{"SettingsMembersOfAnotherType", "CZUVOSettingsData",
                                 R"({"RebootOptions":5,"Schedule":"x","RequestStatus":7})"},
                      BrokenCopy{"ToolsMembersOfAnotherType", "CZUVOData",
                                 R"({"Mode":5,"PollingIntervalInMinutes":"x"})"}),
    [](const ::testing::TestParamInfo<BrokenCopy>& info) { return std::string(info.param.name); });

// Broken settings copies in turn, command after command: each is kept aside under a name of its
// own (the first as ".corrupt", the later ones numbered), none replaced, and the console's
// settings stay on the page.
TEST(Pull, BrokenCopiesInTurnAreAllKept)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    consoleSets(sim, kSettingsPage, {{"StageRetryCount", 7}, {"UriBaseline", kConsoleBaseline}});
    const QString path = kVitalDir + "/CZUVOSettingsData.json";
    const struct {
        const char* text;
        const char* reason;
        const char* keptAs;
    } copies[] = {
        {R"({"RequestStatus":"Idle"})", "does not pass its page's checks", ".corrupt"},
        {R"({"RebootOptions":5,"Schedule":"x","RequestStatus":7})",
         "does not pass its page's checks", ".2.corrupt"},
        {R"({"RequestStatus":"Idl)", "could not be read", ".3.corrupt"},
    };
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy.keptAs);
        zuvotest::writeFile(path, copy.text);
        const RunResult r = runAgent({"-status"});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        EXPECT_TRUE(logHas("zuvo", "The file " + path + " " + copy.reason + "; it was moved to " +
                                       path + copy.keptAs));
        expectConsoleSettings(sim);
        EXPECT_EQ(localCopy("CZUVOSettingsData").value("StageRetryCount").toInt(), 7);
    }
    for (const auto& copy : copies) {
        EXPECT_EQ(zuvotest::readFile(path + copy.keptAs), QByteArray(copy.text)) << copy.keptAs;
        struct stat st {
        };
        ASSERT_EQ(::stat(QFile::encodeName(path + copy.keptAs).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << copy.keptAs;
    }
}

namespace
{

struct RefusedMemberRow {
    const char* name;
    QString page;
    QString className;
    QJsonObject taken;   // a console's write the agent takes
    QJsonObject changed; // the console's next write: valid members and the refused one
    const char* refused;
};

class PullOfAPageWithARefusedMember : public ::testing::TestWithParam<RefusedMemberRow>
{
};

} // namespace

// A console's write of a page with one member the agent refuses: the valid members stay on the
// page and come into the local copy, the refused one goes back to the local value, and the check
// is logged, not put to the operator as an invalid option of theirs.
TEST_P(PullOfAPageWithARefusedMember, KeepsTheValidMembersAndSetsTheRefusedOneBack)
{
    const RefusedMemberRow& row = GetParam();
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    consoleSets(sim, row.page, row.taken);
    RunResult r = runAgent({"-status"});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    for (auto it = row.taken.begin(); it != row.taken.end(); ++it)
        ASSERT_EQ(shown(localCopy(row.className).value(it.key())), shown(it.value()));

    consoleSets(sim, row.page, row.changed);
    const int logged = zuvotest::readFile(VexaSim::stateDir() + "/rest.log").size();
    r = runAgent({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Invalid options")) << r.out.toStdString();
    for (const QJsonObject& held : {pageObject(sim, row.page), localCopy(row.className)}) {
        for (auto it = row.changed.begin(); it != row.changed.end(); ++it) {
            const QJsonValue expected =
                it.key() == row.refused ? row.taken.value(row.refused) : it.value();
            EXPECT_EQ(shown(held.value(it.key())), shown(expected)) << it.key().toStdString();
        }
    }
    EXPECT_TRUE(localCopy(row.className).value("isWriteSynced").toBool());
    // The page went back under the ETag it was read at.
    const QList<QByteArray> lines =
        zuvotest::readFile(VexaSim::stateDir() + "/rest.log").mid(logged).split('\n');
    int conditional = 0;
    for (const QByteArray& line : lines)
        conditional +=
            line.startsWith(("PUT " + row.page + " 200 ").toUtf8()) && line.contains("If-Match");
    EXPECT_EQ(conditional, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pull, PullOfAPageWithARefusedMember,
    ::testing::Values(
        RefusedMemberRow{"FtpBaseline", kSettingsPage, "CZUVOSettingsData",
                         QJsonObject{{"SaveLogs", false},
                                     {"StageRetryCount", 7},
                                     {"UriBaseline", "http://depot.example/other.iso"}},
                         QJsonObject{{"SaveLogs", true},
                                     {"StageRetryCount", 5},
                                     {"UriBaseline", "ftp://depot.example/other.iso"}},
                         "UriBaseline"},
        RefusedMemberRow{
            "EmptyBaseline", kSettingsPage, "CZUVOSettingsData",
            QJsonObject{{"SaveLogs", false},
                        {"StageRetryCount", 7},
                        {"UriBaseline", "http://depot.example/other.iso"}},
            QJsonObject{{"SaveLogs", true}, {"StageRetryCount", 5}, {"UriBaseline", ""}},
            "UriBaseline"},
        RefusedMemberRow{"EmptyStagingDirectory", kRoot, "CZUVOData",
                         QJsonObject{{"PollingIntervalInMinutes", 30},
                                     {"StagingDirectory", "/var/tmp/console-stage"}},
                         QJsonObject{{"PollingIntervalInMinutes", 45}, {"StagingDirectory", ""}},
                         "StagingDirectory"}),
    [](const ::testing::TestParamInfo<RefusedMemberRow>& info) {
        return std::string(info.param.name);
    });

namespace
{

struct LostPagesRow {
    const char* name;
    const char* toolsText; // the local tool copy; null: no local copy at all
    bool setAside;         // the copy is set aside, the pages made for it on demand
    bool killed;           // the first run is killed once the copy is set aside
};

void PrintTo(const LostPagesRow& row, std::ostream* os)
{
    *os << row.name;
}

class LostPagesWithALocalToolCopy : public ::testing::TestWithParam<LostPagesRow>
{
};

const char* const kFailsItsChecks = R"({"Mode":5,"PollingIntervalInMinutes":"x"})";
const char* const kUnreadable = R"({"Mode":"ondem)";

const QByteArray kSetAsideTold =
    "The local tool settings could not be read and were set aside; Mode is set to OnDemand";

} // namespace

// The controller lost the agent's pages. A local tool copy that cannot stand (it does not parse,
// or fails the page's checks) leaves the Mode unknown: the pages made in its place keep the
// agent on demand with its settings copy as it was, no service is started, and the operator is
// told. A run cut short after the set-aside leaves a copy on demand that the next run
// publishes. Only a first registration, without any local copy, takes the defaults files.
TEST_P(LostPagesWithALocalToolCopy, KeepTheAgentOnDemandWhenTheCopyIsSetAside)
{
    const LostPagesRow& row = GetParam();
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    consoleSets(sim, kSettingsPage, {{"StageRetryCount", 7}, {"UriBaseline", kConsoleBaseline}});
    ASSERT_EQ(runAgent({"-status"}).exitCode, 0);
    ASSERT_EQ(localCopy("CZUVOSettingsData").value("StageRetryCount").toInt(), 7);
    const QString tools = kVitalDir + "/CZUVOData.json";
    if (row.toolsText) {
        zuvotest::writeFile(tools, row.toolsText);
    } else {
        for (const char* name : {"CZUVOData", "CZUVOSettingsData", "CSystemInventory"})
            QFile::remove(kVitalDir + "/" + name + ".json");
    }
    ASSERT_EQ(sim.control("kvr.forget"), "ok");
    if (row.killed) {
        // Slow requests hold the registration after the set-aside long enough to cut it there.
        ASSERT_EQ(sim.control("rest.delay 1500 1000"), "ok");
        const deployworld::KilledRun cut = deployworld::runUntil(
            {"-status"}, [&] { return QFileInfo::exists(tools + ".corrupt"); });
        ASSERT_TRUE(cut.killed) << cut.out.toStdString();
        ASSERT_EQ(sim.control("rest.delay 0"), "ok");
    }

    const RunResult r = runAgent({"-status"});
    // The run cut short told nobody. It left the broken copy in place (the next run sets it
    // aside and tells) or the on-demand copy that stands in (the next is silent); never none.
    const bool told = row.setAside && (!row.killed || r.out.contains(kSetAsideTold));
    EXPECT_EQ(r.exitCode, told ? 1 : 0) << r.out.toStdString();
    EXPECT_EQ(r.out.contains(kSetAsideTold), told) << r.out.toStdString();
    const char* mode = row.setAside ? "ondemand" : "autostage";
    EXPECT_EQ(pageObject(sim, kRoot).value("Mode").toString(), mode);
    EXPECT_EQ(localCopy("CZUVOData").value("Mode").toString(), mode);
    if (!row.setAside)
        return;
    EXPECT_FALSE(r.out.contains("ZUVO Service started successfully")) << r.out.toStdString();
    EXPECT_EQ(zuvotest::readFile(tools + ".corrupt"), QByteArray(row.toolsText));
    expectConsoleSettings(sim);
    EXPECT_EQ(localCopy("CZUVOSettingsData").value("StageRetryCount").toInt(), 7);

    // Told once: the next command runs on the pages as they are now.
    const RunResult next = runAgent({"-status"});
    EXPECT_EQ(next.exitCode, 0) << next.out.toStdString();
    EXPECT_FALSE(next.out.contains(kSetAsideTold));
    EXPECT_FALSE(next.out.contains("ZUVO Service started successfully"));
    EXPECT_EQ(pageObject(sim, kRoot).value("Mode").toString(), "ondemand");
}

INSTANTIATE_TEST_SUITE_P(
    Pull, LostPagesWithALocalToolCopy,
    ::testing::Values(LostPagesRow{"FailsItsChecks", kFailsItsChecks, true, false},
                      LostPagesRow{"Unreadable", kUnreadable, true, false},
                      LostPagesRow{"FailsItsChecksKilledAfterSetAside", kFailsItsChecks, true,
                                   true},
                      LostPagesRow{"UnreadableKilledAfterSetAside", kUnreadable, true, true},
                      LostPagesRow{"NoLocalCopy", nullptr, false, false}),
    [](const ::testing::TestParamInfo<LostPagesRow>& info) {
        return std::string(info.param.name);
    });
