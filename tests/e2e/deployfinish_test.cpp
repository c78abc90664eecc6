// DEPLOYFINISH through the real program against the stand-ins: the agent's initialisation from
// the files its installation left in "/usr/local/zuvo/" (settings exported by the agent
// itself, imported back), and the finish of a deploy whose update manager outlived the process
// that started it: a live stand-in tool (a copy of sleep under the update manager's name) is
// waited for, and another program's holding its process id means that it has ended.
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

using deployworld::kStaging;
using pages::kConsolePage;
using pages::kInventoryPage;
using pages::kRoot;
using pages::kSettingsPage;
const QString kBackupFile = QStringLiteral("/usr/local/zuvo/zuvo_cfg_bkp.dat");
const QString kUserFile = QStringLiteral("/usr/local/zuvo/zuvo_cfg.dat");
const QString kRecoveryFile = QStringLiteral("/usr/local/zuvo/zuvo_recovery.dat");
const QString kToolCopy = QStringLiteral("/var/tmp/finish/x64/korm_bin_x64");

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

// A registered on-demand agent with its local copies.
#define START_FINISH_E2E(sim)                                                                      \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        /* The console's page and an empty task queue spare every run the adapter's retries. */    \
        ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH " + kConsolePage + " {}"), "ok");      \
        ASSERT_EQ(sim.control("taskqueue.set"), "ok");                                             \
        const RunResult first_ = runAgent({"-isselfupdate"});                                      \
        ASSERT_TRUE(QFileInfo::exists(kVitalDir + "/CZUVOData.json")) << first_.out.toStdString(); \
        seedPageAndCopy(sim, kRoot, "CZUVOData", {{"Mode", "ondemand"}});                          \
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
    ASSERT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 45);
    zuvotest::writeFile(kRecoveryFile, "");

    RunResult r = finish();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(logHas("zuvo", "Backup config file successfully deleted after import"))
        << agentLog("zuvo").right(3000).toStdString();
    EXPECT_TRUE(logHas("zuvo", "User config file successfully deleted after import"));
    EXPECT_TRUE(logHas("zuvo", "Recovery file successfully deleted after initialisation"));
    for (const QString& f : {kBackupFile, kUserFile, kRecoveryFile})
        EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 30);
    EXPECT_EQ(pageObject(sim, kSettingsPage).value("SaveLogs").toBool(), false);

    // Without the marker the initialisation is not pending: it fails first.
    r = finish();
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(kRecoveryFile));
}

TEST(DeployFinishE2E, WaitsForTheUpdateManagerThenFinishesTheDeploy)
{
    VexaSim sim;
    START_FINISH_E2E(sim);
    ASSERT_TRUE(deployworld::signedToolLayout(kStaging, true));
    const QString start =
        QDateTime::currentDateTime().addSecs(-60).toString(QStringLiteral("yyyyMMddhhmmss"));
    seedPageAndCopy(
        sim, kRoot, "CZUVOData",
        {{"StagingDirectory", kStaging}, {"IsSelfUpdate", true}, {"Verify", "noAutoVerify"}});
    seedPageAndCopy(sim, kSettingsPage, "CZUVOSettingsData",
                    {{"RequestStatus", "Installing"}, {"WaitTimeInSeconds", 0}});
    seedPageAndCopy(sim, kInventoryPage, "CSystemInventory", {{"DeployStartTime", start}});
    // The update manager's report of this deploy: a reboot is needed.
    const auto writeReport = [] {
        zuvotest::writeFile("/var/log/korm/localhost/KORM_InstallDetails.xml",
                            "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
                            "<HasOmittedComponents>false</HasOmittedComponents><ComponentCount>0"
                            "</ComponentCount><NodeReturnCode>1</NodeReturnCode>"
                            "<ComponentResults></ComponentResults></InstallDetails>");
    };
    writeReport();

    // A process id that another program holds now: the update manager has ended, and its
    // report decides.
    Program other;
    ASSERT_TRUE(other.start("/usr/bin/sleep", {"60"}));
    zuvotest::setSimState("ps", "processes",
                          QString("1 /sbin/init\n%1 /usr/bin/sleep 60\n").arg(other.pid).toUtf8());
    seedPageAndCopy(sim, kRoot, "CZUVOData", {{"WZKORMPID", int(other.pid)}});
    zuvotest::writeFile(kRecoveryFile, "");
    RunResult r = finish();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Invalid KORM pid found")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Deployment in progress"));
    EXPECT_TRUE(r.out.contains("Deployment successful")) << r.out.toStdString();
    EXPECT_EQ(pageObject(sim, kRoot).value("WZKORMPID").toInt(), 0);
    EXPECT_EQ(pageObject(sim, kSettingsPage).value("RequestStatus").toString(),
              "InstalledPendingReboot");
    EXPECT_TRUE(host::alive(other.pid));

    seedPageAndCopy(sim, kSettingsPage, "CZUVOSettingsData", {{"RequestStatus", "Installing"}});
    seedPageAndCopy(sim, kInventoryPage, "CSystemInventory", {{"DeployStartTime", start}});
    writeReport();

    // The update manager itself, alive for 15 s.
    QDir().mkpath(QFileInfo(kToolCopy).path());
    QFile::remove(kToolCopy);
    ASSERT_TRUE(QFile::copy("/usr/bin/sleep", kToolCopy));
    ASSERT_TRUE(QFile::setPermissions(kToolCopy, QFile::permissions("/usr/bin/sleep")));
    Program tool;
    ASSERT_TRUE(tool.start(kToolCopy, {"15"}));
    zuvotest::setSimState(
        "ps", "processes",
        QString("1 /sbin/init\n%1 %2 15\n").arg(tool.pid).arg(kToolCopy).toUtf8());
    seedPageAndCopy(sim, kRoot, "CZUVOData",
                    {{"WZKORMPID", int(tool.pid)}, {"IsSelfUpdate", true}});
    zuvotest::writeFile(kRecoveryFile, "");
    r = finish();
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Deployment in progress....")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Deployment successful"));
    EXPECT_TRUE(r.out.contains("Reboot required"));
    EXPECT_TRUE(logHas("zuvo", "KORM process finished"));
    EXPECT_FALSE(host::alive(tool.pid));
    const QJsonObject tools = pageObject(sim, kRoot);
    EXPECT_EQ(tools.value("WZKORMPID").toInt(), 0);
    EXPECT_EQ(tools.value("IsSelfUpdate").toBool(), false);
    EXPECT_EQ(pageObject(sim, kSettingsPage).value("RequestStatus").toString(),
              "InstalledPendingReboot");
}
