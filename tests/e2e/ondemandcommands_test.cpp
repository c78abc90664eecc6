// HELP, VERSION, START and STOP through the installed program: what the operator reads, the
// exit code, and what the host's daemon control and the controller see.
#include "e2etestsupport.h"

#include <QProcess>
#include <gtest/gtest.h>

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

// The stored Mode and RequestStatus START and STOP look at.
void storeState(const QString& mode, const QString& requestStatus)
{
    zuvotest::writeFile(kVitalDir + "/CZUVOData.json",
                        QStringLiteral(R"({"Mode":"%1","IsSelfUpdate":false})").arg(mode).toUtf8());
    zuvotest::writeFile(kVitalDir + "/CZUVOSettingsData.json",
                        QStringLiteral(R"({"RequestStatus":"%1"})").arg(requestStatus).toUtf8());
}

// The agent's tool page as a registered agent leaves it on the controller, in automatic Mode.
void publishToolPage(VexaSim& sim)
{
    QJsonObject page =
        jsonObject(zuvotest::readFile(QStringLiteral("/opt/zuvo/data/ZUVO_Ryn10.json")));
    page.insert("Mode", "AutoDeploy");
    ASSERT_EQ(sim.control("rest.put /redfish/v1/systems/1/wzzuvo/ " +
                          QString::fromUtf8(QJsonDocument(page).toJson(QJsonDocument::Compact))),
              "ok");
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
    zuvotest::writeFile(kScript, "#!/bin/sh\n");
    storeState("AutoDeploy", "Idle");
    publishToolPage(sim);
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
    storeState("AutoDeploy", "Idle");
    RunResult r = runInstalled({"-start"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lines(r), QStringList{"Failed to get details of ZUVO Service; ZUVO may not be "
                                    "registered as a service"})
        << r.out.toStdString();

    zuvotest::writeFile(kScript, "#!/bin/sh\n");
    storeState("AutoDeploy", "Staging");
    r = runInstalled({"-start"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lines(r), QStringList{"Current deploy status is Staging. start command is not "
                                    "allowed"})
        << r.out.toStdString();
    EXPECT_TRUE(zuvotest::simCalls("esxcli-daemon").isEmpty());
}
