// HELP, VERSION, START and STOP through the installed program: what the operator reads, the
// exit code, and what the host's daemon control and the controller see.
#include "e2etestsupport.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2etest;

namespace
{

const QString kInstalled = QStringLiteral("/opt/zuvo/bin/zuvo");
const QString kScript = QStringLiteral("/opt/zuvo/bin/zuvod.sh");
const QString kNotice =
    QStringLiteral("Command-line interface of the server update agent. Copyright (c) 2026 the "
                   "zuvo developers.");

// The program where the host has it, beside its data: the daemon control starts that one.
void installAgent()
{
    QFile::remove(kInstalled);
    ASSERT_TRUE(QFile::copy(agentPath(), kInstalled));
    QFile::setPermissions(kInstalled, QFile::permissions(kInstalled) | QFile::ExeOwner);
}

RunResult runInstalled(const QStringList& arguments)
{
    return zuvotest::run(kInstalled, arguments, std::chrono::milliseconds(120000));
}

QStringList lines(const RunResult& r)
{
    return QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
}

qint64 pidInFile()
{
    bool ok = false;
    const qint64 pid = zuvotest::readFile(kPidFile).trimmed().toLongLong(&ok);
    return ok ? pid : -1;
}

// A pid that no process holds: a child that has ended and been reaped.
qint64 deadPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The RequestStatus START and STOP look at, on the controller's settings page and in the local
// copy, which the pull before a command refreshes from it.
void storeState(VexaSim& sim, const QString& requestStatus)
{
    const QString page = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
    QJsonObject settings = jsonObject(sim.control("rest.get " + page).toUtf8());
    ASSERT_FALSE(settings.isEmpty()) << "the agent's settings page";
    settings["RequestStatus"] = requestStatus;
    ASSERT_EQ(
        sim.control("rest.put " + page + " " +
                    QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact))),
        "ok");
    const QString local = kVitalDir + "/CZUVOSettingsData.json";
    QJsonObject copy = jsonObject(zuvotest::readFile(local));
    copy["RequestStatus"] = requestStatus;
    zuvotest::writeFile(local, QJsonDocument(copy).toJson());
}

// A registered agent in automatic Mode, as the installation leaves it: the service's first
// step registers it with the controller; the task queue is empty, so the update-mode decision
// before a command has nothing to wait for.
void registerAgent(VexaSim& sim)
{
    ASSERT_EQ(sim.control("taskqueue.set"), "ok");
    QJsonObject tools = jsonObject(zuvotest::readFile("/opt/zuvo/data/ZUVO_Ryn10.json"));
    tools["Mode"] = "AutoDeploy";
    zuvotest::writeFile(kVitalDir + "/CZUVOData.json", QJsonDocument(tools).toJson());
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start(kInstalled, {"/svc"});
    ASSERT_TRUE(service.waitForStarted(10000));
    const bool registered =
        zuvotest::waitFor([] { return logHas("zuvoservice", "VEXA registration successful"); },
                          std::chrono::milliseconds(60000));
    ::kill(pid_t(service.processId()), SIGTERM);
    ASSERT_TRUE(service.waitForFinished(30000));
    ASSERT_TRUE(registered) << agentLog("zuvoservice").right(3000).toStdString();
    QFile::remove(kPidFile);
}
} // namespace

TEST(OnDemandCommands, HelpAndVersionAnswerAtOnceWithoutTheController)
{
    VexaSim sim;
    START_E2E(sim);
    installAgent();
    const QString helpText =
        QString::fromUtf8(zuvotest::readFile(QStringLiteral("/opt/zuvo/data/OnDemandHelp.txt")));
    ASSERT_FALSE(helpText.isEmpty());
    const struct {
        QStringList arguments;
        bool helpFile;
        QStringList out;
        int exitCode;
    } cases[] = {
        {{"-VERSION"}, true, {kNotice, "Integrated Kelvane Tools version 4.6.0."}, 0},
        {{"/version", "SHORT"}, true, {"4.6.0."}, 0},
        {{"-version", "long"},
         true,
         {"Command or parameter(s) is invalid or out-of-range. Use zuvo /help to get available "
          "commands and syntax."},
         1},
        {{"-?"}, true, QStringList{kNotice} + helpText.split('\n', Qt::SkipEmptyParts), 0},
        {{"/help"}, false, {kNotice, "Failed to read the ../data/OnDemandHelp.txt content"}, 1},
    };
    for (const auto& c : cases) {
        const std::string label = c.arguments.join(' ').toStdString();
        if (!c.helpFile)
            QFile::remove(QStringLiteral("/opt/zuvo/data/OnDemandHelp.txt"));
        const RunResult r = runInstalled(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << label;
        EXPECT_EQ(lines(r), c.out) << label << "\n" << r.out.toStdString();
    }
    EXPECT_TRUE(servicetest::restLog().isEmpty())
        << servicetest::restLog().join('\n').toStdString();
}

// The service's whole round through the daemon control: a stale pid file counts for nothing,
// START brings the service up and waits for it, STOP takes it down and waits for it.
TEST(OnDemandCommands, StartAndStopDriveTheServiceThroughTheDaemonControl)
{
    VexaSim sim;
    START_E2E(sim);
    installAgent();
    registerAgent(sim);
    zuvotest::writeFile(kScript, "#!/bin/sh\n");
    storeState(sim, "Idle");
    zuvotest::writeFile(kPidFile, QByteArray::number(deadPid()) + "\n");

    RunResult r = runInstalled({"-stop"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r).value(lines(r).size() - 1), "ZUVO is not running as a service")
        << r.out.toStdString();
    EXPECT_TRUE(zuvotest::simCalls("esxcli-daemon").isEmpty());

    r = runInstalled({"-start"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r), QStringList{"ZUVO Service started successfully"}) << r.out.toStdString();
    EXPECT_EQ(zuvotest::simCalls("esxcli-daemon"),
              QStringList{"/opt/zuvo/bin daemon control start -s zuvo"});
    const qint64 servicePid = pidInFile();
    EXPECT_GT(servicePid, 0);
    EXPECT_EQ(::kill(pid_t(servicePid), 0), 0) << "the new pid file names a live service";

    r = runInstalled({"/START"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r), QStringList{"ZUVO Service is already running"}) << r.out.toStdString();

    r = runInstalled({"-stop"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r), (QStringList{"ZUVO Service accepted the stop request successfully",
                                     "ZUVO Service is running; stopping it",
                                     "ZUVO Service stopped successfully"}))
        << r.out.toStdString();
    EXPECT_EQ(zuvotest::simCalls("esxcli-daemon"),
              (QStringList{"/opt/zuvo/bin daemon control start -s zuvo",
                           "/opt/zuvo/bin daemon control stop -s zuvo"}));
    EXPECT_FALSE(QFileInfo::exists(kPidFile));
    const QJsonObject page =
        jsonObject(sim.control("rest.get /redfish/v1/systems/1/wzzuvo/").toUtf8());
    EXPECT_EQ(page.value("ServiceState").toString(), "Stopped");
}

TEST(OnDemandCommands, StartRefusesAnUnregisteredServiceAndADeployInProgress)
{
    VexaSim sim;
    START_E2E(sim);
    installAgent();
    registerAgent(sim);
    storeState(sim, "Idle");
    RunResult r = runInstalled({"-start"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lines(r).value(lines(r).size() - 1),
              "Failed to get details of ZUVO Service; ZUVO may not be registered as a service")
        << r.out.toStdString();

    zuvotest::writeFile(kScript, "#!/bin/sh\n");
    storeState(sim, "Staging");
    r = runInstalled({"-start"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lines(r).value(lines(r).size() - 1),
              "Current deploy status is Staging. start command is not allowed")
        << r.out.toStdString();
    EXPECT_TRUE(zuvotest::simCalls("esxcli-daemon").isEmpty());
}
