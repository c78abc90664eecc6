// The service at work: its first automode step, the polling period with silent ticks in
// between, the orderly stop during a step, survival of errors inside a tick, what the decided
// update mode makes it do, and the provider migration after an agent upgrade.
#include "e2etestsupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

using namespace e2etest;

namespace
{

using std::chrono::milliseconds;

const QString kComponentLog = QStringLiteral("/var/dlv/Component.log");
const QString kToolsPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettingsPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kConsolePage =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");
const QString kProviderDelete = QStringLiteral("DELETE /redfish/v1/Providers/ZUVO-PROVIDER/");
const QString kUnsupported =
    QStringLiteral("Failed to initialize command execution object; unsupported command");
// The first step registers the agent and pulls every page: tens of requests.
constexpr milliseconds kFirstStepLimit(90000);

// A local copy made from the shipped schema file with the given members changed, marked as
// in step with the controller.
void seed(const QString& schema, const QString& className, const QJsonObject& changes)
{
    QJsonObject record = jsonObject(zuvotest::readFile("/opt/zuvo/data/" + schema));
    for (auto it = changes.begin(); it != changes.end(); ++it)
        record[it.key()] = it.value();
    record["isWriteSynced"] = true;
    zuvotest::writeFile(kVitalDir + "/" + className + ".json", QJsonDocument(record).toJson());
}

void seedTools(const QJsonObject& changes)
{
    seed("ZUVO_Ryn10.json", "CZUVOData", changes);
}

void seedSettings(const QJsonObject& changes)
{
    seed("ZUVOSettings.json", "CZUVOSettingsData", changes);
}

int countInLog(const QString& text)
{
    return agentLog("zuvoservice").count(cryptotest::squeezed(text));
}

bool waitForLog(const QString& text, milliseconds limit, int count = 1)
{
    return zuvotest::waitFor([&] { return countInLog(text) >= count; }, limit);
}

// The end of the raw log, for a failure's message.
std::string logTail(const QString& base, int lines = 80)
{
    QStringList all;
    const QDir dir(kLogDir);
    for (const QString& name : dir.entryList({base + "_*.log"}, QDir::Files, QDir::Name))
        all += QString::fromUtf8(zuvotest::readFile(dir.filePath(name))).split('\n');
    all.removeAll(QString());
    return all.mid(qMax(0, int(all.size()) - lines)).join('\n').toStdString();
}

QJsonObject page(VexaSim& sim, const QString& path)
{
    return jsonObject(sim.control("rest.get " + path).toUtf8());
}

// Modification times of the local copies.
QStringList localCopies()
{
    QStringList out;
    const QDir dir(kVitalDir);
    for (const QFileInfo& fi : dir.entryInfoList({"*.json"}, QDir::Files, QDir::Name))
        out << fi.fileName() + "@" + fi.lastModified().toString(Qt::ISODateWithMs);
    return out;
}

using Service = host::Service;

void stopInOrder(Service& service)
{
    service.terminate();
    ASSERT_TRUE(service.waitForEnd(120000));
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(kPidFile));
}

} // namespace

TEST(Automode, FirstStepAtStartAndTheLocalRecordsComeBack)
{
    VexaSim sim;
    START_E2E(sim);
    seedTools({{"PollingIntervalInMinutes", 60}});
    sim.control("taskqueue.set");
    // A pid file left by a process that is gone.
    QProcess gone;
    gone.start("true", QStringList());
    ASSERT_TRUE(gone.waitForFinished(10000));
    zuvotest::writeFile(kPidFile, QByteArray::number(gone.processId()));
    QDir().mkpath("/var/dlv");
    zuvotest::writeFile(kComponentLog, QByteArray(1048576, 'x'));

    Service service(agentPath());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitForLog("PollingIntervalInMinutes=60 minutes", kFirstStepLimit));
    for (const char* text :
         {"Service started", "Starting polling loop", "Running automode on service start",
          "OS and Vexa details:", "OS Name: VOrodu ESXi", "Mode of update is detected as 84."})
        EXPECT_TRUE(logHas("zuvoservice", text)) << text;
    EXPECT_EQ(host::servicePid(), service.pid());
    EXPECT_EQ(page(sim, kToolsPage).value("ServiceState").toString(), "Running");
    EXPECT_FALSE(QFileInfo::exists(kComponentLog)) << "1,048,576 bytes are too many";

    // The next tick puts the settings record back from the schema file.
    const QString recreated =
        QStringLiteral("The ZUVO Settings DB has been initialized with default Schema values");
    const int before = countInLog(recreated);
    QFile::remove(kVitalDir + "/CZUVOSettingsData.json");
    EXPECT_TRUE(waitForLog(recreated, milliseconds(30000), before + 1));
    EXPECT_EQ(jsonObject(zuvotest::readFile(kVitalDir + "/CZUVOSettingsData.json"))
                  .value("UriBaseline")
                  .toString(),
              "None");
    EXPECT_TRUE(service.running());

    stopInOrder(service);
    EXPECT_EQ(countInLog("Service stopped"), 1);
    EXPECT_EQ(page(sim, kToolsPage).value("ServiceState").toString(), "Stopped");
}

// Between due steps a tick reads local files only: no log line, no request, no rewrite.
TEST(Automode, IntervalOfTwoMinutesRunsTheStepAgainAndTheTicksBetweenAreSilent)
{
    VexaSim sim;
    START_E2E(sim);
    seedTools({{"PollingIntervalInMinutes", 2}});
    sim.control("taskqueue.set");
    // A managed server: every step mirrors the console's page into the agent's settings.
    pages::seedConsolePage(sim);
    QDir().mkpath("/var/dlv");

    Service service(agentPath());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitForLog("PollingIntervalInMinutes=2 minutes", kFirstStepLimit));
    QElapsedTimer sinceFirstStep;
    sinceFirstStep.start();
    QThread::sleep(3);
    const QString log = agentLog("zuvoservice");
    const int requests = servicetest::restLog().size();
    const QStringList copies = localCopies();
    zuvotest::writeFile(kComponentLog, QByteArray(1048575, 'x'));

    QThread::sleep(95);
    EXPECT_EQ(agentLog("zuvoservice"), log);
    EXPECT_EQ(servicetest::restLog().size(), requests)
        << servicetest::restLog().mid(requests).join('\n').toStdString();
    EXPECT_EQ(localCopies(), copies);

    ASSERT_TRUE(waitForLog("Polling interval reached", milliseconds(60000)));
    const qint64 due = sinceFirstStep.elapsed();
    EXPECT_GE(due, 115000);
    EXPECT_LE(due, 140000);
    EXPECT_TRUE(waitForLog("Running automode", milliseconds(5000), 2));
    ASSERT_TRUE(waitForLog("Mode of update is detected as 84.", kFirstStepLimit, 2));
    EXPECT_EQ(QFileInfo(kComponentLog).size(), 1048575) << "1,048,575 bytes stay";

    // A third step: none of the agent's writes over the three was refused.
    ASSERT_TRUE(waitForLog("Running automode", milliseconds(150000), 3));
    ASSERT_TRUE(waitForLog("Mode of update is detected as 84.", kFirstStepLimit, 3));
    const QRegularExpression refused(QStringLiteral("^(PUT|PATCH|POST|DELETE) .* 4[0-9][0-9]$"));
    EXPECT_TRUE(servicetest::restLog().filter(refused).isEmpty())
        << servicetest::restLog().filter(refused).join('\n').toStdString();

    stopInOrder(service);
}

TEST(Automode, StopDuringAStepEndsAfterTheStepAndASecondSignalChangesNothing)
{
    VexaSim sim;
    START_E2E(sim);
    seedTools({{"PollingIntervalInMinutes", 60}});
    sim.control("taskqueue.set");
    // A slow controller: the first step takes tens of seconds.
    sim.control("rest.delay 1000 30");

    Service service(agentPath());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitForLog("Running automode on service start", milliseconds(30000)));
    service.terminate();
    QThread::msleep(500);
    service.terminate();
    EXPECT_FALSE(logHas("zuvoservice", "Service stopped"));
    ASSERT_TRUE(service.waitForEnd(150000));
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(kPidFile));

    // The step ran to its end, then the tick's entry, then the stop.
    const QString log = agentLog("zuvoservice");
    const int decided = log.indexOf(cryptotest::squeezed("Mode of update is detected as 84."));
    const int tickEnd = log.indexOf(cryptotest::squeezed("PollingIntervalInMinutes=60 minutes"));
    const int stopped = log.indexOf(cryptotest::squeezed("Service stopped"));
    ASSERT_GE(decided, 0);
    EXPECT_LT(decided, tickEnd);
    EXPECT_LT(tickEnd, stopped);
    EXPECT_EQ(countInLog("Service stopped"), 1);
    EXPECT_EQ(countInLog("Running automode"), 1);
}

// An error inside the step and in every tick's self-update test: logged, and the service goes
// on to its next due step.
TEST(Automode, SurvivesErrorsInTheStepAndInTheTicksReads)
{
    VexaSim sim;
    START_E2E(sim);
    seedTools({{"PollingIntervalInMinutes", 2},
               {"SelfUpdateStatus", "None"},
               {"IsSelfUpdate", true},
               {"OperationRequestor", "OS Administrator"}});
    sim.control("rest.put allow=GET /redfish/v1/UpdateService/UpdateTaskQueue "
                R"({"@odata.id":"/redfish/v1/UpdateService/UpdateTaskQueue/","Members":[]})");

    Service service(agentPath());
    ASSERT_TRUE(service.start());
    const QString error =
        "Application error: Type mismatch when reading field Members@odata.count from Vexa";
    ASSERT_TRUE(waitForLog("PollingIntervalInMinutes=2 minutes", kFirstStepLimit));
    EXPECT_TRUE(waitForLog(error, milliseconds(30000), 2)) << logTail("zuvoservice", 200);
    EXPECT_TRUE(service.running());
    EXPECT_EQ(host::servicePid(), service.pid());

    ASSERT_TRUE(waitForLog("Running automode", milliseconds(160000), 2));
    EXPECT_TRUE(service.running());
    EXPECT_EQ(host::servicePid(), service.pid());
    stopInOrder(service);
}

TEST(Automode, QueuedUpdateRefusedForAConsoleRequestThatIsNotStaged)
{
    VexaSim sim;
    START_E2E(sim);
    seedTools({{"PollingIntervalInMinutes", 60},
               {"Mode", "autodeploy"},
               {"OperationRequestor", "WZCorlane"}});
    seedSettings({{"RequestStatus", "Idle"}, {"EnableVexaQueuedUpdates", true}});
    // The console's request with queued updates on: it is the requestor.
    ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH " + kConsolePage +
                          R"( {"InstallState":{"State":"Idle","MessageID":"",)"
                          R"("AdditionalMessageIDs":[],"InstalledStateTimestamp":""},)"
                          R"("EnableVexaQueuedUpdates":true,"BaselineUri":"null",)"
                          R"("InstallType":"FirmwareOnly","ForceInstall":false})"),
              "ok");
    sim.control("taskqueue.set Pending");

    Service service(agentPath());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitForLog("PollingIntervalInMinutes=60 minutes", kFirstStepLimit));
    EXPECT_TRUE(logHas("zuvoservice", "Mode of update is detected as 86."));
    EXPECT_TRUE(logHas("zuvoservice", "Operation Requestor is WZCorlane and Request state is "
                                      "Idle, not starting deployment"))
        << logTail("zuvoservice", 300);
    EXPECT_FALSE(logHas("zuvoservice", "Performing deployment"));
    EXPECT_FALSE(logHas("zuvoservice", kUnsupported)) << "no executor is asked for";

    // A pid file that names another live process by the time this service stops is not its
    // own to delete.
    const QByteArray other = QByteArray::number(qint64(::getpid()));
    zuvotest::writeFile(kPidFile, other);
    service.terminate();
    ASSERT_TRUE(service.waitForEnd(120000));
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_EQ(zuvotest::readFile(kPidFile), other);
    EXPECT_TRUE(logHas("zuvoservice", "Service stopped"));
}

TEST(Automode, CompletedQueuedUpdateResetsTheRebootOptions)
{
    VexaSim sim;
    START_E2E(sim);
    seedTools({{"PollingIntervalInMinutes", 60}, {"LastBootUptime", "20261226120000"}});
    seedSettings(
        {{"EnableVexaQueuedUpdates", true},
         {"MessageID", "VexaQueuedUpdateCompleted"},
         {"RebootOptions",
          QJsonObject{{"Action", "Always"}, {"DelaySeconds", 300}, {"RebootMessage", "Later"}}}});
    sim.control("taskqueue.set Completed");

    Service service(agentPath());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitForLog("PollingIntervalInMinutes=60 minutes", kFirstStepLimit));
    EXPECT_TRUE(logHas("zuvoservice", "Mode of update is detected as 89."))
        << logTail("zuvoservice", 300);
    const QJsonObject options = page(sim, kSettingsPage).value("RebootOptions").toObject();
    EXPECT_EQ(options.value("Action").toString(), "IfNeeded");
    EXPECT_EQ(options.value("DelaySeconds").toInt(), 60);
    EXPECT_EQ(options.value("RebootMessage").toString(), "Rebooting this server");
    EXPECT_EQ(page(sim, kToolsPage).value("LastBootUptime").toString(), "None");
    stopInOrder(service);
}

// An older agent's registration on the controller: removed, the namespaces registered afresh
// and the old agent's backup imported (the import is the factory's to build).
TEST(Migration, OldProviderIsReplacedOnceEvenByTwoProcessesAtOnce)
{
    VexaSim sim;
    START_E2E(sim);
    seedTools({{"PollingIntervalInMinutes", 60}});
    sim.control("taskqueue.set");

    // A current registration: nothing to migrate.
    RunResult r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1);
    int from = servicetest::restLog().size();
    ASSERT_TRUE(page(sim, kToolsPage).value("@odata.type").toString().contains("v4_6_0"))
        << sim.control("rest.get " + kToolsPage).toStdString() << logTail("zuvo", 100);
    r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(logHas("zuvo", "Provider Migration"));
    EXPECT_TRUE(servicetest::restLog().filter(kProviderDelete).isEmpty())
        << "the first registration publishes the pages at once";

    const auto oldProvider = [&] {
        QJsonObject tools = page(sim, kToolsPage);
        tools["@odata.type"] = "#ZUVO.v2_4_0.ZUVO";
        tools["ServiceVersion"] = "2.4.0";
        ASSERT_EQ(
            sim.control("rest.put " + kToolsPage + " " +
                        QString::fromUtf8(QJsonDocument(tools).toJson(QJsonDocument::Compact))),
            "ok");
    };
    oldProvider();
    zuvotest::writeFile(kLogDir + "/backup_cfg.dat", "backup of an older agent");
    from = servicetest::restLog().size();

    Service service(agentPath());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitForLog("PollingIntervalInMinutes=60 minutes", kFirstStepLimit));
    for (const char* text :
         {"Provider Migration: Removing ZUVO external provider",
          "Provider version is lower than 250", "Successfully removed ZUVO external Provider"})
        EXPECT_TRUE(logHas("zuvoservice", text)) << text;
    // The old agent's backup goes to the settings import (which refuses this one's text).
    EXPECT_TRUE(logHas("zuvoservice", "Importing from config file " + kLogDir + "/backup_cfg.dat"))
        << logTail("zuvoservice", 60);
    QStringList requests = servicetest::restRequests().mid(from);
    const int removed = requests.indexOf(QRegularExpression("^" + kProviderDelete + " 20\\d$"));
    ASSERT_GE(removed, 0) << requests.join('\n').toStdString();
    EXPECT_GE(requests.indexOf(QRegularExpression("^POST /redfish/v1/Providers/ 20\\d$"), removed),
              0);
    EXPECT_TRUE(page(sim, kToolsPage).value("@odata.type").toString().contains("v4_6_0"));
    stopInOrder(service);

    // Two on-demand processes at once: one migrates, the other finds the new registration.
    oldProvider();
    from = servicetest::restLog().size();
    QProcess first;
    QProcess second;
    first.start(agentPath(), {"-stage"});
    second.start(agentPath(), {"-stage"});
    ASSERT_TRUE(first.waitForFinished(180000));
    ASSERT_TRUE(second.waitForFinished(180000));
    zuvotest::recordConsole("first STAGE",
                            first.readAllStandardOutput() + first.readAllStandardError());
    zuvotest::recordConsole("second STAGE",
                            second.readAllStandardOutput() + second.readAllStandardError());
    requests = servicetest::restRequests().mid(from);
    EXPECT_EQ(requests.filter(QRegularExpression("^" + kProviderDelete)).size(), 1)
        << requests.join('\n').toStdString();
}
