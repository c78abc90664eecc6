// SET as the operator runs it against the controller stand-in: what the console shows, the exit
// code, the pages and local copies, the black-box record of a Mode change and a baseline URI's
// password kept out of every log. SET needs the REGISTER, DEREGISTER and settings-export
// executors; a build without them says so and the tests are skipped.
#include "e2etestsupport.h"
#include "jsonschemacheck.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <gtest/gtest.h>

using namespace e2etest;

namespace
{

// A value as JSON text, for the failure messages.
std::string shown(const QJsonValue& v)
{
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettingsPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");

// A member of a controller page as a console writes it, the local copy holding the same.
void storeMember(VexaSim& sim, const QString& page, const QString& className, const char* member,
                 const QString& value)
{
    QJsonObject onPage = pageObject(sim, page);
    onPage[member] = value;
    ASSERT_EQ(sim.control("rest.put " + page + " " +
                          QJsonDocument(onPage).toJson(QJsonDocument::Compact)),
              "ok");
    QJsonObject local = localCopy(className);
    local[member] = value;
    zuvotest::writeFile(kVitalDir + "/" + className + ".json", QJsonDocument(local).toJson());
}

bool unsupported(const RunResult& r)
{
    return r.out.contains("unsupported command");
}

} // namespace

TEST(Set, AppliesTheOptionsAndBacksUpTheSettings)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    QFile::remove(kVitalDir + "/backup_cfg.dat");
    const RunResult r =
        runAgent({"-set", "POLLINGINTERVALINMINUTES=30", "FORCE=DOWNGRADE,None", "ACTION=Always"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.startsWith("Set ForceOptions: DOWNGRADE,None\n"
                                 "Force options will take effect during next stage/deploy "
                                 "operation\n"
                                 "Set RebootAction: Always\n"
                                 "RebootOptions settings will take effect during the next "
                                 "activation operation\n\n"
                                 "Set PollingIntervalInMinutes : 30\n"))
        << r.out.toStdString();
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 30);
    EXPECT_EQ(localCopy("CZUVOData").value("PollingIntervalInMinutes").toInt(), 30);
    const QJsonObject settings = pageObject(sim, kSettingsPage);
    EXPECT_EQ(settings.value("RebootOptions").toObject().value("Action").toString(), "Always");
    EXPECT_FALSE(settings.value("InstallationOptions").toObject().value("Downgrade").toBool());
    EXPECT_EQ(localCopy("CZUVOSettingsData").value("RebootOptions").toObject().value("Action"),
              "Always");
    EXPECT_TRUE(QFileInfo::exists(kVitalDir + "/backup_cfg.dat"));
}

TEST(Set, RefusedModeFailsTheCommand)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    ASSERT_EQ(runAgent({"-set", "MODE=autodeployreboot"}).exitCode, 0);
    storeMember(sim, kSettingsPage, "CZUVOSettingsData", "RequestStatus", "InstalledPendingReboot");
    RunResult r = runAgent({"-set", "MODE=ondemand", "POLLINGINTERVALINMINUTES=45"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Mode cannot be set from autodeployreboot to ondemand in the "
                               "InstalledPendingReboot state"))
        << r.out.toStdString();
    EXPECT_EQ(pageObject(sim, kRoot).value("Mode").toString(), "autodeployreboot");
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 45);
}

TEST(Set, ModeChangeStartsTheServiceAndIsRecorded)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    const RunResult r = runAgent({"-set", "MODE=AutoStage"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.startsWith("Set Mode: AutoStage\nService will be registered and started\n"))
        << r.out.toStdString();
    EXPECT_EQ(blackboxCount(7, "ZUVO's mode of operation is changing from OnDemand to Automatic") +
                  blackboxCount(1, "ZUVO's mode of operation is changing from OnDemand to "
                                   "Automatic"),
              1);
    EXPECT_TRUE(zuvotest::readFile("/sim/log/esxcli.log").contains("daemon control start -s zuvo"));
}

// Passwords as operators type them, unencoded; a URI without user info is shown whole.
TEST(Set, BaselineUriPasswordStaysOutOfLogsAndConsole)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    const struct {
        QString uri;
        QString shown;
        QString password;
    } cases[] = {
        {"https://u:Pw7q@h/b.iso", "https://<********>h/b.iso", "Pw7q"},
        {"https://u:Pa/5s?w#rd@h/b.iso", "https://<********>h/b.iso", "Pa/5s?w#rd"},
        {"https://u:Qa@b:c9#d@h/b.iso", "https://<********>h/b.iso", "Qa@b:c9#d"},
        // A token with a tab: the tab is part of it, not the end of the user info.
        {"https://tok1234ab\t@depot/b.iso", "https://<********>depot/b.iso", "tok1234ab\t"},
        {"https://depot/bundles/esx@7.0.iso", "https://depot/bundles/esx@7.0.iso", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases)); // the URI itself would leak
        const RunResult r = runAgent({"-set", "BASELINEURI=" + c.uri});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.out.startsWith(("Set Baseline URI: " + c.shown + "\n").toUtf8()))
            << r.out.toStdString();
        EXPECT_EQ(pageObject(sim, kSettingsPage).value("UriBaseline").toString(), c.uri);
        if (c.password.isEmpty())
            continue;
        EXPECT_FALSE(r.out.contains(c.password.toUtf8()));
        EXPECT_FALSE(logHas("zuvo", c.password));
        EXPECT_FALSE(zuvotest::readFile(zuvotest::simDir() + "/log/syslog.log")
                         .contains(c.password.toUtf8()));
    }
    // The end scan looks for the URIs' passwords (arguments) in every log and output.
}

// While SET waits for the controller, its command line shows the URI without its user info
// and the controller's password without its value, also when SET's options share one
// argument; the URI stored is the one given.
TEST(Set, TheCommandLineHoldsNoBaselineUriPassword)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    const QString uri = "https://u:Lq/9#k@h/b.iso";
    const QString tabbed = "https://Lq9tok\t@h/b.iso";
    const QByteArray hiddenUri = "BASELINEURI=https://" + QByteArray(8, '*') + "@h/b.iso";
    const struct {
        const char* form;
        QString uri;
        QString argument;
        QByteArray hidden; // the argument as /proc shows it
    } cases[] = {
        {"the URI alone", uri, "BASELINEURI=" + uri, hiddenUri},
        {"one argument for every option", uri,
         "BASELINEURI=" + uri + " VEXAUSERNAME=zuvo VEXAPASSWORD=zuvo-pass",
         hiddenUri + " VEXAUSERNAME=zuvo VEXAPASSWORD=" + QByteArray(9, '*')},
        {"a token with a tab", tabbed, "BASELINEURI=" + tabbed,
         "BASELINEURI=https://" + QByteArray(7, '*') + "@h/b.iso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        ASSERT_EQ(sim.control("rest.delay 300 10"), "ok");
        QProcess agent;
        agent.setProcessChannelMode(QProcess::ForwardedChannels);
        agent.start(agentPath(), {"-set", c.argument});
        ASSERT_TRUE(agent.waitForStarted(10000));
        const QString proc = QString("/proc/%1/cmdline").arg(agent.processId());
        // Sampled once the agent talks to the controller: well past its entry point.
        const QString restLog = VexaSim::stateDir() + "/rest.log";
        const int before = zuvotest::readFile(restLog).size();
        QList<QByteArray> samples;
        for (int i = 0; i < 3000 && !agent.waitForFinished(20); ++i) {
            const QByteArray cmdline = zuvotest::readFile(proc);
            if (!cmdline.isEmpty() && zuvotest::readFile(restLog).size() > before)
                samples << cmdline;
        }
        ASSERT_EQ(agent.exitCode(), 0);
        ASSERT_GE(samples.size(), 10);
        for (const QByteArray& cmdline : samples) {
            EXPECT_FALSE(cmdline.contains("Lq/9#k") || cmdline.contains("Lq9tok") ||
                         cmdline.contains("zuvo-pass"))
                << QString::fromLatin1(cmdline).replace(QChar('\0'), ' ').toStdString();
        }
        EXPECT_TRUE(samples.last().contains(c.hidden + '\0'))
            << QString::fromLatin1(samples.last()).replace(QChar('\0'), ' ').toStdString();
        EXPECT_EQ(pageObject(sim, kSettingsPage).value("UriBaseline").toString(), c.uri);
    }
}

// Passwords as operators type them, for the controller and in the baseline URI, through SET on
// a controller that needs its credentials (SET takes no blank in a value): stored and used, and
// the end scan (outputs, logs, syslog, the stand-ins' files, the agent's command lines and
// environments sampled while it ran) finds neither.
TEST(Set, PasswordsAsOperatorsTypeThemAreUsedAndAppearNowhere)
{
    const QString vexaPassword = "Zq/4?t#u@v:w";
    const QString uri = "https://op:Bq/5?r#s@t:u@depot/b.iso";
    VexaSim sim;
    START_E2E_WITH(sim, (QStringList{"set zark.security 4", "set rest.password " + vexaPassword}));
    e2etest::host::ServiceReaper reaper;
    e2etest::host::installAgent();
    e2etest::host::installServiceScript();
    RunResult r = runAgent({"-set", "VEXAUSERNAME=zuvo", "VEXAPASSWORD=" + vexaPassword});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Successfully saved Vexa credentials")) << r.out.toStdString();
    // As START_ONDEMAND_AGENT: the first runs register the pages and set the on-demand Mode.
    ASSERT_EQ(runAgent({"-version"}).exitCode, 0);
    if (unsupported(runAgent({"-set", "MODE=ondemand"})))
        GTEST_SKIP() << "this build has no REGISTER, DEREGISTER or EXPORTCONFIG executor";
    ASSERT_EQ(pageObject(sim, kRoot).value("Mode").toString(), "ondemand");

    // A long step: the command line is sampled while the controller is slow to answer.
    ASSERT_EQ(sim.control("rest.delay 200 10"), "ok");
    r = runAgent(
        {"-set", "BASELINEURI=" + uri, "VEXAUSERNAME=zuvo", "VEXAPASSWORD=" + vexaPassword});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Set Baseline URI: https://<********>depot/b.iso\n"))
        << r.out.toStdString();
    EXPECT_EQ(pageObject(sim, kSettingsPage).value("UriBaseline").toString(), uri);
}

// On the command line a setter that could not do what its option asked fails the command; the
// other options of the same line are written all the same.
TEST(Set, AFailedStagingDirectoryFailsTheCommand)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    QDir().mkpath("/var/tmp/set-full");
    zuvotest::writeFile("/var/tmp/set-full/x", "x");
    const struct {
        const char* target;
        const char* printed;
    } cases[] = {
        {"\\\\server\\share",
         "Failed to set StagingDirectory: Target directory cannot be a UNC path"},
        {"/var/tmp/set-missing/stage",
         "Failed to set StagingDirectory: Target directory could not be created"},
        {"/var/tmp/set-full", "Failed to set StagingDirectory: Target directory is not empty"},
        {"/etc/zuvo-stage", "Failed to set StagingDirectory: Target directory is not allowed"},
    };
    const QString before = pageObject(sim, kRoot).value("StagingDirectory").toString();
    int interval = 40;
    for (const auto& c : cases) {
        ++interval;
        const RunResult r = runAgent({"-set", QStringLiteral("STAGINGDIRECTORY=") + c.target,
                                      QStringLiteral("POLLINGINTERVALINMINUTES=%1").arg(interval)});
        EXPECT_EQ(r.exitCode, 1) << c.target;
        EXPECT_TRUE(r.out.contains(c.printed)) << c.target << "\n" << r.out.toStdString();
        EXPECT_EQ(pageObject(sim, kRoot).value("StagingDirectory").toString(), before) << c.target;
        EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), interval)
            << c.target;
    }
}

// A directory named with a trailing slash is the directory itself: taken as the new staging
// directory, and removed as the previous one after a move.
TEST(Set, AStagingDirectoryEndingInASlashIsTakenAndLaterRemoved)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    RunResult r = runAgent({"-set", "STAGINGDIRECTORY=/var/tmp/set-a/"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Set StagingDirectory: /var/tmp/set-a\n")) << r.out.toStdString();
    EXPECT_EQ(pageObject(sim, kRoot).value("StagingDirectory").toString(), "/var/tmp/set-a");
    EXPECT_TRUE(QFileInfo(QStringLiteral("/var/tmp/set-a")).isDir());

    // Stored with its slash, as a console may write it.
    storeMember(sim, kRoot, "CZUVOData", "StagingDirectory", "/var/tmp/set-a/");
    r = runAgent({"-set", "STAGINGDIRECTORY=/var/tmp/set-b"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Previous staging directory /var/tmp/set-a deleted"))
        << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/var/tmp/set-a")));
    EXPECT_EQ(pageObject(sim, kRoot).value("StagingDirectory").toString(), "/var/tmp/set-b");
}

namespace
{

struct UnreadPageRow {
    const char* name;
    QString page;
    QString className;
    QJsonObject console; // the console's change of the page
    int faults;          // failed GETs of the page: they outlast the command's own pull
    QStringList command;
    QByteArray file;    // the settings file an import reads
    const char* member; // what the command sets
    QJsonValue value;
    const char* printed;
};

const QString kUnreadFile = QStringLiteral("/var/tmp/unread/settings.dat");

class WriteOverAnUnreadPage : public ::testing::TestWithParam<UnreadPageRow>
{
};

} // namespace

// A command that could not read a page in its own process writes what it changed over the page
// as the controller holds it, under the ETag its copy was taken at: the console's change made
// meanwhile stays, and the next run puts the command's member on the page beside it.
TEST_P(WriteOverAnUnreadPage, KeepsTheConsolesChange)
{
    const UnreadPageRow& row = GetParam();
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    if (!row.file.isEmpty()) {
        QDir().mkpath("/var/tmp/unread");
        zuvotest::writeFile(kUnreadFile, row.file);
    }
    QJsonObject page = pageObject(sim, row.page);
    for (auto it = row.console.begin(); it != row.console.end(); ++it)
        page[it.key()] = it.value();
    ASSERT_EQ(sim.control("rest.put " + row.page + " " +
                          QJsonDocument(page).toJson(QJsonDocument::Compact)),
              "ok");
    ASSERT_EQ(sim.control(QString("rest.fault GET %1 500 %2").arg(row.page).arg(row.faults)), "ok");

    const RunResult r = runAgent(row.command, std::chrono::milliseconds(240000));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(row.printed)) << r.out.toStdString();
    EXPECT_EQ(shown(localCopy(row.className).value(row.member)), shown(row.value));
    for (auto it = row.console.begin(); it != row.console.end(); ++it)
        EXPECT_EQ(shown(pageObject(sim, row.page).value(it.key())), shown(it.value()))
            << it.key().toStdString();

    ASSERT_EQ(sim.control("rest.fault clear"), "ok");
    const RunResult next = runAgent({"-status"});
    EXPECT_EQ(next.exitCode, 0) << next.out.toStdString();
    for (const QJsonObject& held : {pageObject(sim, row.page), localCopy(row.className)}) {
        EXPECT_EQ(shown(held.value(row.member)), shown(row.value));
        for (auto it = row.console.begin(); it != row.console.end(); ++it)
            EXPECT_EQ(shown(held.value(it.key())), shown(it.value())) << it.key().toStdString();
    }
    EXPECT_TRUE(localCopy(row.className).value("isWriteSynced").toBool());
}

INSTANTIATE_TEST_SUITE_P(
    Set, WriteOverAnUnreadPage,
    ::testing::Values(
        UnreadPageRow{"SetSettings", kSettingsPage, "CZUVOSettingsData",
                      QJsonObject{{"StageRetryCount", 7},
                                  {"UriBaseline", "http://depot.example/console.iso"}},
                      18, QStringList{"-set", "SAVELOGS=true"}, QByteArray(), "SaveLogs", true,
                      "Set SaveLogs: True"},
        UnreadPageRow{"ImportSettings", kSettingsPage, "CZUVOSettingsData",
                      QJsonObject{{"StageRetryCount", 7},
                                  {"UriBaseline", "http://depot.example/console.iso"}},
                      18, QStringList{"-importconfig", kUnreadFile}, "[<SAVELOGS>]\ntrue\n",
                      "SaveLogs", true, "imported successfully"},
        UnreadPageRow{"SetTools", kRoot, "CZUVOData", QJsonObject{{"PollingIntervalInMinutes", 30}},
                      30, QStringList{"-set", "STAGINGDIRECTORY=/var/tmp/unread-x"}, QByteArray(),
                      "StagingDirectory", "/var/tmp/unread-x",
                      "Set StagingDirectory: /var/tmp/unread-x"},
        UnreadPageRow{
            "ImportTools", kRoot, "CZUVOData", QJsonObject{{"PollingIntervalInMinutes", 30}}, 30,
            QStringList{"-importconfig", kUnreadFile}, "[<STAGINGDIRECTORY>]\n/var/tmp/unread-x\n",
            "StagingDirectory", "/var/tmp/unread-x", "imported successfully"}),
    [](const ::testing::TestParamInfo<UnreadPageRow>& info) {
        return std::string(info.param.name);
    });

namespace
{

struct KilledSetRow {
    const char* name;
    bool taken;        // killed after the controller took the PUT, before the copy's mark
    const char* stall; // the stand-in's control that holds the SET in that window
};

class KilledSet : public ::testing::TestWithParam<KilledSetRow>
{
};

} // namespace

// A SET killed before the controller took its PUT, or after it took it and before the copy was
// marked in step, loses nothing: its copy is ahead of the page, and the next run publishes it
// beside a console's change of another member made meanwhile.
TEST_P(KilledSet, IsPublishedByTheNextRun)
{
    const KilledSetRow& row = GetParam();
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    ASSERT_EQ(sim.control(row.stall), "ok");
    const deployworld::KilledRun set =
        deployworld::runUntil({"-set", "POLLINGINTERVALINMINUTES=40"}, [&] {
            const QJsonObject copy = localCopy("CZUVOData");
            const bool onPage =
                pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt() == 40;
            return copy.value("PollingIntervalInMinutes").toInt() == 40 &&
                   !copy.value("isWriteSynced").toBool() && onPage == row.taken;
        });
    ASSERT_TRUE(set.killed) << set.out.toStdString();
    EXPECT_FALSE(localCopy("CZUVOData").value("isWriteSynced").toBool());
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), row.taken ? 40 : 5);

    ASSERT_EQ(sim.control("rest.fault clear"), "ok");
    ASSERT_EQ(sim.control("rest.delay 0 0"), "ok");
    QJsonObject page = pageObject(sim, kRoot);
    page["StagingDirectory"] = "/var/tmp/console-stage";
    ASSERT_EQ(
        sim.control("rest.put " + kRoot + " " + QJsonDocument(page).toJson(QJsonDocument::Compact)),
        "ok");
    const RunResult r = runAgent({"-status"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    for (const QJsonObject& held : {pageObject(sim, kRoot), localCopy("CZUVOData")}) {
        EXPECT_EQ(held.value("PollingIntervalInMinutes").toInt(), 40);
        EXPECT_EQ(held.value("StagingDirectory").toString(), "/var/tmp/console-stage");
    }
    EXPECT_TRUE(localCopy("CZUVOData").value("isWriteSynced").toBool());
}

INSTANTIATE_TEST_SUITE_P(
    Set, KilledSet,
    ::testing::Values(
        KilledSetRow{"BeforeItsWriteWasTaken", false,
                     "rest.fault PUT /redfish/v1/systems/1/wzzuvo/ 500 3"},
        // Every answer held back: the page has the value well before the SET looks at it.
        KilledSetRow{"AfterItsWriteWasTaken", true, "rest.delay 400 1000"}),
    [](const ::testing::TestParamInfo<KilledSetRow>& info) {
        return std::string(info.param.name);
    });

// Every operator's option in every spelling SET takes leaves pages that the schemas the agent
// registers accept: a console that checks its writes against them is never told a value the
// agent itself wrote is wrong.
TEST(Set, EverySpellingOfEveryOptionLeavesPagesTheSchemasTake)
{
    VexaSim sim;
    START_ONDEMAND_AGENT(sim);
    // A baseline URI makes the request Pending, where the queued-updates flag is refused: both
    // come last.
    const QStringList runs[] = {
        {"pollingintervalinminutes=30", "mode=ondemand", "force=downgrade,rewrite",
         "ignorewarnings=true", "optionalcomponents=snmp,dkm", "action=always", "rebootmessage=bye",
         "rebootdelay=120", "savelogs=false", "stageretrycount=3", "tpmbypassflag=false",
         "installstageoccurredmode=stagedinondemandmode", "rebootallowed=yes",
         "enablevexaqueuedupdates=false", "stagingdirectory=/var/tmp/spell-a"},
        {"POLLINGINTERVALINMINUTES=1440", "MODE=ONDEMAND", "FORCE=FIRMWARE", "IGNOREWARNINGS=FALSE",
         "OPTIONALCOMPONENTS=NONE", "ACTION=NEVER", "REBOOTDELAY=3600", "SAVELOGS=TRUE",
         "STAGERETRYCOUNT=10", "TPMBYPASSFLAG=TRUE",
         "INSTALLSTAGEOCCURREDMODE=DEPLOYEDINONDEMANDMODE", "REBOOTALLOWED=NO",
         "ENABLEVEXAQUEUEDUPDATES=TRUE"},
        {"Mode=OnDemand", "Force=Software", "OptionalComponents=Wbem", "Action=Yes",
         "RebootAllowed=True", "PollingIntervalInMinutes=2", "RebootDelay=60",
         "EnableVexaQueuedUpdates=False"},
        {"FORCE=ALL", "ACTION=no", "REBOOTALLOWED=False", "INSTALLSTAGEOCCURREDMODE=None"},
        {"FORCE=None", "ACTION=IfNeeded", "StageRetryCount=0", "BASELINEURI=none"},
        {"ACTION=IFNEEDED", "BASELINEURI=HTTPS://depot.example/b.ISO"},
        {"BASELINEURI=NoNe"},
    };
    const struct {
        QString schema;
        QString page;
    } schemas[] = {{"ZUVOSchema.json", kRoot}, {"ZUVOSettingsSchema.json", kSettingsPage}};
    for (const QStringList& run : runs) {
        SCOPED_TRACE(run.join(' ').toStdString());
        const RunResult r = runAgent(QStringList{"-set"} + run);
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
        // The option took: the page holds the action as spelled.
        for (const QString& option : run) {
            if (option.startsWith("action=", Qt::CaseInsensitive)) {
                EXPECT_EQ(pageObject(sim, kSettingsPage)
                              .value("RebootOptions")
                              .toObject()
                              .value("Action")
                              .toString(),
                          option.section('=', 1));
            }
        }
        QStringList refused;
        for (const auto& s : schemas)
            refused += zuvotest::schemaRefusals(
                zuvotest::readFile(QStringLiteral(ZUVO_SOURCE_DIR "/data/src/") + s.schema),
                pages::parse(sim.control("rest.get " + s.page).toUtf8()), s.schema.toStdString());
        EXPECT_TRUE(refused.isEmpty()) << refused.join('\n').toStdString();
    }
}
