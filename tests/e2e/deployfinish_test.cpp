// DEPLOYFINISH through the real program against the stand-ins: the agent's initialisation from
// the files its installation left in "/usr/local/zuvo/" (settings exported by the agent
// itself, imported back), and the finish of a deploy whose update manager outlived the process
// that started it: a live stand-in tool (a copy of sleep under the update manager's name) is
// waited for, another program's process id is refused.
#include "e2etestsupport.h"
#include "kormtool.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>

using namespace e2etest;

namespace
{

const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettingsPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kInventoryPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/systeminventory/");
const QString kConsolePage =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");
const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
const QString kBackupFile = QStringLiteral("/usr/local/zuvo/zuvo_cfg_bkp.dat");
const QString kUserFile = QStringLiteral("/usr/local/zuvo/zuvo_cfg.dat");
const QString kRecoveryFile = QStringLiteral("/usr/local/zuvo/zuvo_recovery.dat");
const QString kToolCopy = QStringLiteral("/var/tmp/finish/x64/korm_bin_x64");

QJsonObject page(VexaSim& sim, const QString& path)
{
    return jsonObject(sim.control("rest.get " + path).toUtf8());
}

// The page and its local copy both changed, as the process that started the deploy left them.
void seed(VexaSim& sim, const QString& path, const QString& className, const QJsonObject& change)
{
    QJsonObject remote = page(sim, path);
    QJsonObject local = jsonObject(zuvotest::readFile(kVitalDir + "/" + className + ".json"));
    for (auto it = change.begin(); it != change.end(); ++it) {
        remote[it.key()] = it.value();
        local[it.key()] = it.value();
    }
    ASSERT_EQ(sim.control("rest.put " + path + " " +
                          QJsonDocument(remote).toJson(QJsonDocument::Compact)),
              "ok");
    zuvotest::writeFile(kVitalDir + "/" + className + ".json", QJsonDocument(local).toJson());
}

RunResult finish()
{
    return runAgent({"-deployfinish"}, std::chrono::milliseconds(120000));
}

// A program left running for the test's length; it does not outlive the test.
struct Program {
    qint64 pid = 0;
    bool start(const QString& path, const QStringList& arguments)
    {
        return QProcess::startDetached(path, arguments, QString(), &pid);
    }
    ~Program()
    {
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
    }
};

// The process list the ps stand-in shows.
void processes(const QString& table)
{
    zuvotest::writeFile(zuvotest::simDir() + "/state/ps/processes", table.toUtf8());
}

// A registered on-demand agent with its local copies.
#define START_FINISH_E2E(sim)                                                                      \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        /* The console's page and an empty task queue spare every run the adapter's retries. */    \
        ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH " + kConsolePage + " {}"), "ok");      \
        ASSERT_EQ(sim.control("taskqueue.set"), "ok");                                             \
        const RunResult first_ = runAgent({"-isselfupdate"});                                      \
        ASSERT_TRUE(QFileInfo::exists(kVitalDir + "/CZUVOData.json")) << first_.out.toStdString(); \
        seed(sim, kRoot, "CZUVOData", {{"Mode", "ondemand"}});                                     \
        QDir().mkpath("/usr/local/zuvo");                                                          \
    } while (0)

} // namespace

TEST(DeployFinishE2E, InitialisationImportsTheInstallationsSettingsAndRemovesItsFiles)
{
    VexaSim sim;
    START_FINISH_E2E(sim);
    // What the installation keeps of the settings before: the agent's own export.
    ASSERT_EQ(runAgent({"-set", "POLLINGINTERVALINMINUTES=30"}).exitCode, 0);
    ASSERT_EQ(runAgent({"-exportconfig", kBackupFile}).exitCode, 0);
    zuvotest::writeFile(kUserFile, "[<SAVELOGS>]\nfalse\n");
    ASSERT_EQ(runAgent({"-set", "POLLINGINTERVALINMINUTES=45", "SAVELOGS=true"}).exitCode, 0);
    ASSERT_EQ(page(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 45);
    zuvotest::writeFile(kRecoveryFile, "");

    RunResult r = finish();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(logHas("zuvo", "Backup config file successfully deleted after import"))
        << agentLog("zuvo").right(3000).toStdString();
    EXPECT_TRUE(logHas("zuvo", "User config file successfully deleted after import"));
    EXPECT_TRUE(logHas("zuvo", "Recovery file successfully deleted after initialisation"));
    for (const QString& f : {kBackupFile, kUserFile, kRecoveryFile})
        EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
    EXPECT_EQ(page(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 30);
    EXPECT_EQ(page(sim, kSettingsPage).value("SaveLogs").toBool(), false);

    // Without the marker the initialisation is not pending: it fails first.
    r = finish();
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(kRecoveryFile));
}

TEST(DeployFinishE2E, WaitsForTheUpdateManagerThenFinishesTheDeploy)
{
    VexaSim sim;
    START_FINISH_E2E(sim);
    ASSERT_TRUE(zuvotest::KormTool::layout(kStaging, true));
    const QString start =
        QDateTime::currentDateTime().addSecs(-60).toString(QStringLiteral("yyyyMMddhhmmss"));
    seed(sim, kRoot, "CZUVOData",
         {{"StagingDirectory", kStaging}, {"IsSelfUpdate", true}, {"Verify", "noAutoVerify"}});
    seed(sim, kSettingsPage, "CZUVOSettingsData",
         {{"RequestStatus", "Installing"}, {"WaitTimeInSeconds", 0}});
    seed(sim, kInventoryPage, "CSystemInventory", {{"DeployStartTime", start}});
    // The update manager's report of this deploy: a reboot is needed.
    zuvotest::writeFile(
        "/var/log/korm/localhost/KORM_InstallDetails.xml",
        "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><HasOmittedComponents>false"
        "</HasOmittedComponents><ComponentCount>0</ComponentCount><NodeReturnCode>1"
        "</NodeReturnCode><ComponentResults></ComponentResults></InstallDetails>");

    // A process id that another program holds now.
    Program other;
    ASSERT_TRUE(other.start("/usr/bin/sleep", {"60"}));
    processes(QString("1 /sbin/init\n%1 /usr/bin/sleep 60\n").arg(other.pid));
    seed(sim, kRoot, "CZUVOData", {{"WZKORMPID", int(other.pid)}});
    zuvotest::writeFile(kRecoveryFile, "");
    RunResult r = finish();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Invalid KORM pid found")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Deployment in progress"));
    EXPECT_EQ(page(sim, kRoot).value("WZKORMPID").toInt(), 0);
    EXPECT_EQ(page(sim, kSettingsPage).value("RequestStatus").toString(), "Installing");

    // The update manager itself, alive for 15 s.
    QDir().mkpath(QFileInfo(kToolCopy).path());
    QFile::remove(kToolCopy);
    ASSERT_TRUE(QFile::copy("/usr/bin/sleep", kToolCopy));
    ASSERT_TRUE(QFile::setPermissions(kToolCopy, QFile::permissions("/usr/bin/sleep")));
    Program tool;
    ASSERT_TRUE(tool.start(kToolCopy, {"15"}));
    processes(QString("1 /sbin/init\n%1 %2 15\n").arg(tool.pid).arg(kToolCopy));
    seed(sim, kRoot, "CZUVOData", {{"WZKORMPID", int(tool.pid)}, {"IsSelfUpdate", true}});
    zuvotest::writeFile(kRecoveryFile, "");
    r = finish();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Deployment in progress....")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Deployment successful"));
    EXPECT_TRUE(r.out.contains("Reboot required"));
    EXPECT_TRUE(logHas("zuvo", "KORM process finished"));
    EXPECT_FALSE(host::alive(tool.pid));
    const QJsonObject tools = page(sim, kRoot);
    EXPECT_EQ(tools.value("WZKORMPID").toInt(), 0);
    EXPECT_EQ(tools.value("IsSelfUpdate").toBool(), false);
    EXPECT_EQ(page(sim, kSettingsPage).value("RequestStatus").toString(), "InstalledPendingReboot");
}
