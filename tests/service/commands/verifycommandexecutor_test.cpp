// VERIFY in process over the stand-ins (controller, update manager, esxcli): the gate, the new
// layout's verify pass that names components not in effect, a missing update-manager file, the
// deploy's own verification, and the removal of the auto-verification service of an on-demand
// agent through the real service manager and DEREGISTER (its 60 s wait on virtual time).
#include "verifycommandexecutor.h"

#include "deregistercommandexecutor.h"
#include "engine/kormtestsupport.h"
#include "kormtool.h"
#include "messageidcode.h"
#include "metadata/metadatatestsupport.h"
#include "servicecommandtestsupport.h"
#include "wztoolslinuxservicemanager.h"
#include "wztoolssysteminventoryns.h"

#include <QDir>
#include <QProcess>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace metadatatest;
using namespace servicecommandtest;
using zuvotest::KormTool;

namespace
{

const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
const char kTimeFormat[] = "yyyyMMddhhmmss";

class VerifyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The update manager's input file is encrypted.
        REQUIRE_CRYPTO_LOADED();
        START_KVR(m_sim);
        ASSERT_EQ(emptyTaskQueue(m_sim), "ok");
        ASSERT_EQ(m_agent.facade.initNamespaces(false), 0);
        QDir().mkpath(kStaging);
        set("WZZUVO", "StagingDirectory", kStaging);
        set("WZZUVO", "Mode", "ondemand");
        set("WZZUVO", "Verify", "autoVerify");
        set("Settings", "RequestStatus", "InstalledPendingReboot");
        m_manager = QSharedPointer<ScriptedManager>::create(QList<int>{NotRegistered});
    }

    void set(const QString& ns, const QString& p, const QString& v)
    {
        ASSERT_EQ(m_agent.facade.setString(ns, p, v), 0) << p.toStdString();
    }
    QString get(const QString& ns, const QString& p) { return m_agent.facade.getString(ns, p); }

    // Deployed components waiting for the reboot, each staged.
    void deployed(const QStringList& files)
    {
        HIntentList records;
        for (const QString& file : files) {
            zuvotest::writeFile(kStaging + "/" + file, "package");
            HSharedPtr r(new CHIntent());
            r->setString("ComponentFileName", file);
            r->setString("DeploymentResult", "SuccessRebootRequired");
            records << r;
        }
        CWZToolsSystemInventoryNS inventory;
        inventory.setHIntentList("ComponentInventory", records, true);
        ASSERT_EQ(m_agent.facade.setSystemInventory(inventory), 0);
    }

    Output run(bool skipRebootDetection, bool force, CommandExecutorPtr deregister = {},
               CWZToolsServiceManagerSharedPtr manager = {})
    {
        CVerifyCommandExecutor verify(false, false, &m_agent.facade, deregister,
                                      manager ? manager : m_manager, m_security,
                                      skipRebootDetection, force, [this] {
                                          ++m_livenessAsked;
                                          return m_runAlive;
                                      });
        return servicecommandtest::run(verify);
    }

    // The non-empty additional message ids of the local copy, "id" or "id|arg,arg".
    QStringList additionalIds()
    {
        QStringList out;
        for (const HSharedPtr& r :
             m_agent.facade.getHIntentList("Settings", "AdditionalMessageIDs")) {
            bool ok = false;
            const QString id = r->getString("MessageID", ok);
            if (id.isEmpty())
                continue;
            const QStringList args = r->getStringList("MessageArgs", ok);
            out << (args.isEmpty() ? id : id + "|" + args.join(','));
        }
        return out;
    }

    VexaSim m_sim;
    Agent m_agent;
    QSharedPointer<ScriptedManager> m_manager;
    QSharedPointer<FakeSecurity> m_security = QSharedPointer<FakeSecurity>::create();
    // What the liveness check of a "verifying" mark's run answers, and how often it was asked.
    bool m_runAlive = true;
    int m_livenessAsked = 0;
};

} // namespace

TEST_F(VerifyTest, GateRefusesDoneOrRunningVerificationsAndOtherStates)
{
    const struct {
        const char* verify;
        const char* status;
        const char* printed;
    } rows[] = {
        {"NOVERIFY", "InstalledPendingReboot",
         "Verify command is not allowed as verification is already performed\n"},
        {"Verifying", "Activating",
         "Verify command is not allowed when verification is in progress\n"},
        {"autoVerify", "Staged",
         "Current deploy status is Staged. Verify command is not allowed\n"},
    };
    for (const auto& row : rows) {
        set("WZZUVO", "Verify", row.verify);
        set("Settings", "RequestStatus", row.status);
        const Output out = run(false, false);
        EXPECT_EQ(out.result, 15) << row.verify;
        EXPECT_EQ(out.printed, row.printed) << row.verify;
        EXPECT_EQ(get("Settings", "RequestStatus"), row.status);
        EXPECT_EQ(get("WZZUVO", "Verify"), row.verify);
    }
}

// A mark whose run has ended (killed) is taken up again; the value it hid is lost, so the
// no-reboot ending writes the field's default back, never the mark.
TEST_F(VerifyTest, MarkOfAnEndedRunIsTakenUpAgain)
{
    const qint64 boot = QDateTime::currentSecsSinceEpoch() - 3600;
    zuvotest::setSimState("esxcli", "boottime", QByteArray::number(boot));
    set("WZZUVO", "LastBootUptime",
        QDateTime::fromSecsSinceEpoch(boot).toString(QLatin1String(kTimeFormat)));
    set("WZZUVO", "Verify", "verifying");
    m_runAlive = false;
    const Output out = run(false, false);
    EXPECT_EQ(m_livenessAsked, 1);
    EXPECT_EQ(out.result, CVerifyCommandExecutor::kNoRebootResult);
    EXPECT_EQ(out.printed,
              "Requires reboot to activate some of the components. Use -activate command to "
              "reboot\n");
    EXPECT_EQ(get("WZZUVO", "Verify"), "autoVerify");
    EXPECT_EQ(get("Settings", "RequestStatus"), "InstalledPendingReboot");
}

// A run holds its lock from the gate to its end: while another run holds it, VERIFY is refused
// whatever the mark reads (both may have read it before either wrote).
TEST_F(VerifyTest, RunInProgressRefusesWhateverTheMarkReads)
{
    const auto lockOfARun = [] {
        const int fd = ::open("/opt/zuvo/tmp/verify.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const qint64 boot = QDateTime::currentSecsSinceEpoch() - 3600;
    zuvotest::setSimState("esxcli", "boottime", QByteArray::number(boot));
    set("WZZUVO", "LastBootUptime",
        QDateTime::fromSecsSinceEpoch(boot).toString(QLatin1String(kTimeFormat)));
    m_runAlive = false;
    const int held = lockOfARun();
    ASSERT_GE(held, 0);
    for (const char* verify : {"autoVerify", "verifying"}) {
        set("WZZUVO", "Verify", verify);
        const Output out = run(false, false);
        EXPECT_EQ(out.result, 15) << verify;
        EXPECT_EQ(out.printed, "Verify command is not allowed when verification is in progress\n")
            << verify;
        EXPECT_EQ(get("WZZUVO", "Verify"), verify);
    }
    ::close(held);
    // The mark is then one of a run that has ended.
    const Output out = run(false, false);
    EXPECT_EQ(m_livenessAsked, 1);
    EXPECT_EQ(out.result, CVerifyCommandExecutor::kNoRebootResult) << out.printed;
}

TEST_F(VerifyTest, VerifyPassNamingComponentsFailsTheActivationWithTheirNames)
{
    ASSERT_TRUE(KormTool::layout(kStaging, true));
    deployed({"a", "b"});
    KormTool::setState(
        "reportdir/KORM_Combined_Report_1.xml",
        kormtest::combinedReport(kormtest::component("a", "A") + kormtest::component("b", "B")));
    // The deploy's own verification: no reboot detection, LastBootUptime ends empty.
    set("WZZUVO", "LastBootUptime", "20260101000000");
    Output out = run(true, false);
    EXPECT_EQ(out.result, ActivationFailed);
    EXPECT_EQ(out.printed, "Verification failed\n");
    EXPECT_EQ(get("Settings", "RequestStatus"), "ActivateFailed");
    EXPECT_EQ(get("Settings", "MessageID"), "ActivationFailed");
    EXPECT_TRUE(additionalIds().contains("ZUVO.4.6.0.ActivationFailedDetail|a,b"))
        << additionalIds().join(' ').toStdString();
    EXPECT_EQ(get("WZZUVO", "Verify"), "noVerify");
    EXPECT_EQ(get("WZZUVO", "LastBootUptime"), "");
    EXPECT_TRUE(zuvotest::simCalls("esxcli").filter("uptime").isEmpty());

    // The same pass with nothing left to install activates.
    KormTool::setState("reportdir/KORM_Combined_Report_1.xml", kormtest::combinedReport(QString()));
    set("WZZUVO", "Verify", "autoVerify");
    set("Settings", "RequestStatus", "InstalledPendingReboot");
    out = run(true, false);
    EXPECT_EQ(out.result, Success);
    EXPECT_EQ(out.printed, "Verification successful\n");
    EXPECT_EQ(get("Settings", "RequestStatus"), "Activated");
    CHIntent inventory;
    ASSERT_EQ(m_agent.facade.getSystemInventory(inventory), 0);
    bool ok = false;
    for (const HSharedPtr& r : inventory.getHIntentList("ComponentInventory", ok))
        EXPECT_EQ(r->getString("DeploymentResult", ok), "Success");
}

TEST_F(VerifyTest, MissingUpdateManagerFileFailsAsMissingFiles)
{
    ASSERT_TRUE(KormTool::layout(kStaging, true, {"gatherlogs.sh"}));
    deployed({"a"});
    const Output out = run(true, false);
    EXPECT_EQ(out.result, ActivationFailedDueToMissingFiles);
    EXPECT_EQ(get("Settings", "RequestStatus"), "ActivateFailed");
    EXPECT_EQ(get("Settings", "MessageID"), "ActivationFailedDueToMissingFiles");
    EXPECT_EQ(get("WZZUVO", "Verify"), "noVerify");

    // A component gone from the staging directory counts the same.
    ASSERT_TRUE(KormTool::layout(kStaging, true));
    QFile::remove(kStaging + "/a");
    set("WZZUVO", "Verify", "autoVerify");
    set("Settings", "RequestStatus", "InstalledPendingReboot");
    EXPECT_EQ(run(true, false).result, ActivationFailedDueToMissingFiles);
}

// The update manager runs only from the staging directory as judged, its files checked against
// their signed hash list right before each of its runs: a directory the rules refuse or files
// that fail the check fail the activation, say why, and nothing of the directory runs.
TEST_F(VerifyTest, TheUpdateManagerRunsOnlyFromTheJudgedDirectoryAfterItsCheck)
{
    ASSERT_TRUE(KormTool::layout(kStaging, true));
    deployed({"a"});
    KormTool::setState("reportdir/KORM_Combined_Report_1.xml", kormtest::combinedReport(QString()));
    const QString kormLog = zuvotest::simDir() + "/log/korm.log";
    const struct {
        const char* name;
        mode_t mode;
        int tool; // the hash check's answer
        int result;
        const char* printed;
        QStringList additional;
        int checks; // hash checks made
    } rows[] = {
        {"checked before each run", 0700, 0, Success, "Verification successful\n", {}, 2},
        {"files that fail their check",
         0700,
         1,
         KORMSecurityVerficationFailed,
         "Signature verification of KORM files failed; Verification failed\n",
         {},
         1},
        {"a directory others can write",
         0777,
         0,
         StagingDirectoryValidationFailed,
         "Staging directory validation failed: it is writable by group or others; Verification "
         "failed\n",
         {"ZUVO.4.6.0.StagingDirectoryValidationFailedDetail|" + kStaging},
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(::chmod(QFile::encodeName(kStaging).constData(), r.mode), 0);
        QFile::remove(kormLog);
        m_security->tool = r.tool;
        m_security->toolCalls = 0;
        set("WZZUVO", "Verify", "autoVerify");
        set("Settings", "RequestStatus", "InstalledPendingReboot");
        const Output out = run(true, false);
        EXPECT_EQ(out.result, r.result);
        EXPECT_EQ(out.printed, r.printed);
        EXPECT_EQ(m_security->toolCalls, r.checks);
        const bool ran = r.result == Success;
        EXPECT_EQ(get("Settings", "RequestStatus"), ran ? "Activated" : "ActivateFailed");
        if (!ran) {
            EXPECT_EQ(get("Settings", "MessageID"), CGlobal::messageIdName(r.result));
            EXPECT_TRUE(KormTool::values("args").isEmpty()) << "nothing of it ran";
        }
        for (const QString& id : r.additional)
            EXPECT_TRUE(additionalIds().contains(id)) << additionalIds().join(' ').toStdString();
    }
    ASSERT_EQ(::chmod(QFile::encodeName(kStaging).constData(), 0700), 0);
}

TEST_F(VerifyTest, ActivatedOnDemandAgentStopsAndDeregistersItsRunningService)
{
    set("Settings", "RequestStatus", "Activated");
    // The service as the pid file shows it: a live process the host's daemon control ends.
    QDir().mkpath("/opt/zuvo/bin");
    zuvotest::writeFile("/opt/zuvo/bin/zuvod.sh", "#!/bin/sh\nexit 0\n");
    qint64 pid = 0;
    ASSERT_TRUE(QProcess::startDetached("sleep", {"300"}, QString(), &pid));
    // Whatever the test's end, the stand-in service does not outlive it.
    const std::unique_ptr<void, std::function<void(void*)>> reaper(
        reinterpret_cast<void*>(1), [pid](void*) { ::kill(pid_t(pid), SIGKILL); });
    zuvotest::writeFile(CWZToolsLinuxServiceManager::kPidFile, QByteArray::number(pid));
    auto manager = QSharedPointer<CWZToolsLinuxServiceManager>::create(&m_agent.kvr);
    ASSERT_EQ(manager->isServiceRequestPending(), Running);
    auto stop = QSharedPointer<CountingExecutor>::create(0);
    CommandExecutorPtr deregister(new CDeregisterCommandExecutor(
        false, false, manager, stop, &m_agent.adapter, &m_agent.facade, false, false));

    const qint64 before = servicetest::virtualClock().elapsedMs();
    const Output out = run(false, false, deregister, manager);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Stopping and deregistering the service used for autoverification\n"
                           "Service deregistration successful\n");
    EXPECT_GE(servicetest::virtualClock().elapsedMs() - before, 60000);
    EXPECT_TRUE(zuvotest::waitFor(
        [] { return zuvotest::simCalls("esxcli").contains("daemon control stop -s zuvo"); },
        std::chrono::milliseconds(30000)));
    ASSERT_TRUE(zuvotest::waitFor([&] { return ::kill(pid_t(pid), 0) != 0; },
                                  std::chrono::milliseconds(30000)));
    EXPECT_EQ(manager->isServiceRequestPending(), NotRunning);
    EXPECT_EQ(get("Settings", "RequestStatus"), "Activated");

    // No service registered any more: nothing to remove, a plain success.
    QFile::remove("/opt/zuvo/bin/zuvod.sh");
    const Output again = run(false, false, deregister, manager);
    EXPECT_EQ(again.result, Success);
    EXPECT_EQ(again.printed, "");
}

TEST(VerifyRules, BootTimesWithFiveSecondsOfSlack)
{
    const QDateTime boot(QDate(2026, 3, 1), QTime(12, 0, 0));
    const struct {
        const char* name;
        QDateTime recorded;
        QDateTime boot;
        CVerifyCommandExecutor::RebootFinding finding;
    } rows[] = {
        {"6 s before", boot.addSecs(-6), boot, CVerifyCommandExecutor::RebootDetected},
        {"5 s before", boot.addSecs(-5), boot, CVerifyCommandExecutor::NoReboot},
        {"3 s before", boot.addSecs(-3), boot, CVerifyCommandExecutor::NoReboot},
        {"5 s after", boot.addSecs(5), boot, CVerifyCommandExecutor::NoReboot},
        {"6 s after", boot.addSecs(6), boot, CVerifyCommandExecutor::DetectionFailed},
        {"never recorded", QDateTime(), boot, CVerifyCommandExecutor::RebootDetected},
        {"boot time unknown", boot, QDateTime(), CVerifyCommandExecutor::DetectionFailed},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CVerifyCommandExecutor::compareBootTimes(row.recorded, row.boot), row.finding)
            << row.name;
    EXPECT_FALSE(QDateTime::fromString("None", kTimeFormat).isValid());
}
