// DEPLOYFINISH in process over the controller stand-in: the post-installation initialisation and
// the installation's files, what the update mode and the request state hand on, the agent's
// inventory entry after a self-update, and the wait for the update manager on virtual time
// (the process-list stand-in says what program a process id is).
#include "installfinishcommandexecutor.h"

#include "installcommandexecutor.h"
#include "messageidcode.h"
#include "metadata/metadatatestsupport.h"
#include "servicecommandtestsupport.h"
#include "wztoolssysteminventoryns.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

using namespace metadatatest;
using namespace servicecommandtest;
using servicetest::countInLog;
using servicetest::virtualClock;

namespace
{

using Finish = CInstallFinishCommandExecutor;
// SetUp stores this path as the StagingDirectory property, and the self-update test puts the
// package file there, so property and disk agree.
const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
// Kept in lower case on purpose: the self-update test adds an inventory entry that differs from it
// by case alone.
const QString kPackage = QStringLiteral("zuvo-5.0.0.rpm");

// The application's side as the finish reaches it: imports answer per file, the rest is
// counted.
class Services : public CConfigurationBackup
{
public:
    CommandExecutorPtr backupConfiguration(bool, bool, const QString&, MetadataInterface*,
                                           bool) const override
    {
        return {};
    }
    // Records the path before answering, so a refused import is still listed. The suffix makes the
    // last flag visible: a test that expects the bare path also proves that everything was false.
    // A path without an entry in results succeeds with 0.
    int importSettingsFromBackup(bool, MetadataInterface*, CKVRAdapter*, CKVRInterface*, bool,
                                 const QString& path, bool everything) const override
    {
        imports << path + (everything ? " everything" : "");
        return results.value(path, 0);
    }
    // Stores one flag per call, so the list's length tells how often the mode command was asked
    // for and its values tell whether it was as a queued command.
    void createSetModeCommand(MetadataInterface*, CKVRAdapter*, CKVRInterface*, bool,
                              bool queued) const override
    {
        setModes << queued;
    }
    // Joins the flag and the code into one string, so a queued run with code 7 is recorded as "1
    // 7". The result is whatever the test put in queuedResult.
    int createQueuedUpdateExecutor(bool queued, MetadataInterface*, CKVRAdapter*, CKVRInterface*,
                                   bool, const QString& code) const override
    {
        queuedRuns << QString("%1 %2").arg(queued).arg(code);
        return queuedResult;
    }

    QMap<QString, int> results;
    int queuedResult = 0;
    // The overridden methods are const, so the recorders have to be mutable.
    mutable QStringList imports;
    mutable QList<bool> setModes;
    mutable QStringList queuedRuns;
};

class InstallFinishTest : public ::testing::Test
{
protected:
    // The namespaces are initialised before the first property is written through the facade. A
    // fatal failure in this method keeps the test body from running, but one inside the set helper
    // ends just that helper.
    void SetUp() override
    {
        START_KVR(m_sim);
        ASSERT_EQ(emptyTaskQueue(m_sim), "ok");
        ASSERT_EQ(m_agent.facade.initNamespaces(false), 0);
        QDir().mkpath(kStaging);
        QDir().mkpath("/usr/local/zuvo");
        set("WZZUVO", "StagingDirectory", kStaging);
        m_services = QSharedPointer<Services>::create();
    }

    // The fatal assertion returns from this helper and not from the calling test, which carries on
    // after a failed write; the streamed property name tells which write it was.
    void set(const QString& ns, const QString& p, const QString& v)
    {
        ASSERT_EQ(m_agent.facade.setString(ns, p, v), 0) << p.toStdString();
    }
    QString get(const QString& ns, const QString& p) { return m_agent.facade.getString(ns, p); }

    // Creates new counters on each call and keeps them in the fixture, so an expectation on
    // install->runs or provider->runs speaks of the latest command alone and needs no subtraction.
    // The log, in contrast, accumulates over all runs of a test.
    std::unique_ptr<Finish> make(bool initialise, const QString& code = "1", bool offline = false)
    {
        provider = QSharedPointer<CountingExecutor>::create(0);
        install = QSharedPointer<CountingExecutor>::create(0);
        verify = QSharedPointer<CountingExecutor>::create(0);
        return std::make_unique<Finish>(false, false, &m_agent.facade, &m_agent.adapter,
                                        &m_agent.kvr, CommandExecutorPtr(), CommandExecutorPtr(),
                                        verify, provider, install, code, initialise, false, offline,
                                        m_services);
    }

    Output run(bool initialise, const QString& code = "1", bool offline = false)
    {
        auto finish = make(initialise, code, offline);
        // Qualified because this member function hides the namespace's run.
        return servicecommandtest::run(*finish);
    }

    // Declared before the agent, so it is destroyed after it: members go in reverse order.
    VexaSim m_sim;
    Agent m_agent;
    QSharedPointer<Services> m_services;
    QSharedPointer<CountingExecutor> provider, install, verify;
};

} // namespace

// Each row is one complete initialisation. It ends with 0 when the marker is present and no import
// failed. A file is removed after its import returns 0, and a refused import keeps both its file
// and the marker, so "backup refused" leaves the backup file and the marker but not the user file.
TEST_F(InstallFinishTest, InitialisationImportsTheInstallationsFilesAndKeepsWhatFailed)
{
    set("Settings", "RequestStatus", "Idle");
    const QString bkp = Finish::kBackupConfigFile, cfg = Finish::kUserConfigFile,
                  marker = Finish::kRecoveryFile;
    const struct {
        const char* name;
        QStringList present;
        int backupResult, userResult;
        int result;
        QStringList imported, left;
        // True also where the file was never there: the row with only the marker expects both
        // lines, so the line alone does not prove that an import took place.
        bool backupDeletedLine, userDeletedLine;
    } rows[] = {
        {"only the marker", {marker}, 0, 0, 0, {}, {}, true, true},
        {"both imported", {bkp, cfg, marker}, 0, 0, 0, {bkp, cfg}, {}, true, true},
        {"no marker", {bkp, cfg}, 0, 0, 1, {bkp, cfg}, {}, true, true},
        {"backup refused", {bkp, cfg, marker}, 1, 0, 1, {bkp, cfg}, {bkp, marker}, false, true},
        {"user refused", {bkp, cfg, marker}, 0, 1, 1, {bkp, cfg}, {cfg, marker}, true, false},
        {"both refused", {bkp, cfg, marker}, 1, 1, 1, {bkp, cfg}, {bkp, cfg, marker}, false, false},
    };
    for (const auto& row : rows) {
        // Rows with a refused import leave files behind, which would otherwise count as present in
        // the next row.
        for (const QString& f : {bkp, cfg, marker})
            QFile::remove(f);
        for (const QString& f : row.present)
            zuvotest::writeFile(f, "[Settings]\n");
        m_services->imports.clear();
        m_services->results = {{bkp, row.backupResult}, {cfg, row.userResult}};
        // The log keeps the lines of earlier rows, so each expectation compares the growth during
        // this run.
        const int backupLines = countInLog("Backup config file successfully deleted after import");
        const int userLines = countInLog("User config file successfully deleted after import");
        const int modeLines = countInLog("update mode is detected as");

        const Output out = run(true);
        EXPECT_EQ(out.result, row.result) << row.name;
        EXPECT_EQ(provider->runs, 1) << row.name;
        // The comparison is order-sensitive: the backup file comes before the user file. The rows
        // with a refused backup still list both, so the first failure does not stop the second
        // import.
        EXPECT_EQ(m_services->imports, row.imported) << row.name;
        QStringList left;
        // Collected in the same fixed order as the rows' left lists, which lets the lists be
        // compared directly.
        for (const QString& f : {bkp, cfg, marker})
            if (QFileInfo::exists(f))
                left << f;
        EXPECT_EQ(left, row.left) << row.name;
        EXPECT_EQ(countInLog("Backup config file successfully deleted after import") - backupLines,
                  row.backupDeletedLine ? 1 : 0)
            << row.name;
        EXPECT_EQ(countInLog("User config file successfully deleted after import") - userLines,
                  row.userDeletedLine ? 1 : 0)
            << row.name;
        // A failed initialisation ends the command before the update mode is asked.
        EXPECT_EQ(countInLog("update mode is detected as") - modeLines, row.result == 0 ? 1 : 0)
            << row.name;
    }
}

// The mode command is expected when three conditions meet: mode autostage and service state
// disabled, both in any case, and not offline. The last three rows each break one of them, and
// initialisation still ends with 0.
TEST_F(InstallFinishTest, InitialisationSetsAutostageOnlyForAnAgentWhoseServiceIsDisabled)
{
    set("Settings", "RequestStatus", "Idle");
    const struct {
        const char* mode;
        const char* service;
        bool offline;
        bool setMode;
    } rows[] = {
        {"autostage", "Disabled", false, true}, {"AutoStage", "disabled", false, true},
        {"autostage", "Running", false, false}, {"ondemand", "Disabled", false, false},
        {"autostage", "Disabled", true, false},
    };
    for (const auto& row : rows) {
        // A successful initialisation removes the marker, and without it the next row would end
        // with 1, so it is written again each time.
        zuvotest::writeFile(Finish::kRecoveryFile, "");
        set("WZZUVO", "Mode", row.mode);
        set("WZZUVO", "ServiceState", row.service);
        m_services->setModes.clear();
        EXPECT_EQ(run(true, "1", row.offline).result, 0) << row.mode << row.service;
        // Run as the controller-queued internal command.
        EXPECT_EQ(m_services->setModes, row.setMode ? QList<bool>{true} : QList<bool>{})
            << row.mode << " " << row.service << " " << row.offline;
    }
    // The offline row has the same mode and service state as the first row but adds no second
    // line, so the offline check comes before this message.
    EXPECT_EQ(countInLog("Current Mode is autostage current service state is Disabled"), 1);
    EXPECT_EQ(countInLog("Mode is offline or system is not Ryn10 or above"), 1);
}

// An InProgress task together with the enabled queued updates takes precedence over the Installing
// state. The finish hands its code on and returns the queued update's result as its own.
TEST_F(InstallFinishTest, QueuedUpdateInProgressIsFinishedByTheQueuedUpdateAlone)
{
    ASSERT_EQ(m_sim.control("taskqueue.set Completed InProgress Pending"), "ok");
    ASSERT_EQ(m_agent.facade.setBool("Settings", "EnableVexaQueuedUpdates", true), 0);
    set("Settings", "RequestStatus", "Installing");
    ASSERT_EQ(m_agent.facade.setInt("WZZUVO", "WZKORMPID", 4242), 0);
    // A non-zero result shows that it is passed through and not replaced.
    m_services->queuedResult = 34;
    EXPECT_EQ(run(false, "7").result, 34);
    EXPECT_EQ(m_services->queuedRuns, QStringList{"1 7"});
    // The id and the state would become 0 and InstallFailed if the wait and the post-deploy ran,
    // so their old values show that this path was not entered.
    EXPECT_EQ(m_agent.facade.getInt("WZZUVO", "WZKORMPID"), 4242);
    EXPECT_EQ(get("Settings", "RequestStatus"), "Installing");
}

// A pending self-update has no effect in Idle, and Staged has none once the self-update is
// Completed: the self-update path needs Staged and InProgress together. Idle and Activated end
// with 0, Staged and scheduled with 1.
TEST_F(InstallFinishTest, OtherStatesEndWithoutChangingAnything)
{
    const struct {
        const char* state;
        const char* selfUpdate;
        int result;
    } rows[] = {
        {"Idle", "InProgress", 0},
        {"Activated", "None", 0},
        {"Staged", "Completed", 1},
        {"scheduled", "None", 1},
    };
    for (const auto& row : rows) {
        set("Settings", "RequestStatus", row.state);
        set("WZZUVO", "SelfUpdateStatus", row.selfUpdate);
        const Output out = run(false);
        EXPECT_EQ(out.result, row.result) << row.state;
        EXPECT_EQ(out.printed, "") << row.state;
        EXPECT_EQ(get("WZZUVO", "SelfUpdateStatus"), row.selfUpdate) << row.state;
        EXPECT_EQ(install->runs, 0) << row.state;
    }
}

// With code 1 the entry's old installed version moves to PreviousInstalledVersion and the baseline
// version becomes the installed one: 2.1.0 and 2.2.0 in the first row. An empty old version is
// recorded as NotInstalled. With code 0, or one that is no number, the previous version stays
// 2.0.0, the installed one is emptied and the result is Failed.
TEST_F(InstallFinishTest, SelfUpdateIsRecordedInTheAgentsEntryAndTheDeployRunsAgainOnDemand)
{
    const struct {
        const char* code;
        const char* installedBefore;
        const char* previous;
        const char* installed;
        const char* result;
    } rows[] = {
        {"1", "2.1.0", "2.1.0", "2.2.0", "Success"},
        {"1", "", "NotInstalled", "2.2.0", "Success"},
        {"0", "2.1.0", "2.0.0", "", "Failed"},
        {"x", "2.1.0", "2.0.0", "", "Failed"},
    };
    // Everything is seeded again for each row because a run completes the self-update status,
    // clears the flag and deletes the package.
    for (const auto& row : rows) {
        set("Settings", "RequestStatus", "Staged");
        set("WZZUVO", "SelfUpdateStatus", "InProgress");
        ASSERT_EQ(m_agent.facade.setBool("WZZUVO", "IsSelfUpdate", true), 0);
        set("WZZUVO", "ZUVOCompName", kPackage);
        set("WZZUVO", "Mode", "ondemand");
        zuvotest::writeFile(kStaging + "/" + kPackage, "package");
        HIntentList records;
        // The second name differs from the package by case and the third is unrelated; both
        // entries must come through unchanged.
        const QStringList files{kPackage, "ZUVO-5.0.0.RPM", "a.rpm"};
        for (const QString& file : files) {
            HSharedPtr r(new CHIntent());
            r->setString("ComponentFileName", file);
            r->setString("InstalledVersion", file == kPackage ? row.installedBefore : "1.0");
            r->setString("VersionInBaseline", file == kPackage ? "2.2.0" : "1.1");
            r->setString("PreviousInstalledVersion", file == kPackage ? "2.0.0" : "0.9");
            r->setString("DeploymentResult", "NotDeployed");
            records << r;
        }
        CWZToolsSystemInventoryNS inventory;
        inventory.setHIntentList("ComponentInventory", records, true);
        ASSERT_EQ(m_agent.facade.setSystemInventory(inventory), 0);
        const int failedLines = countInLog("ZUVO installation failed");

        // The same for a successful and a failed self-update: the outcome shows in the inventory
        // entry and the log, not in the command's result.
        EXPECT_EQ(run(false, row.code).result, 1) << row.code;
        EXPECT_EQ(install->runs, 1) << row.code;
        EXPECT_EQ(get("WZZUVO", "SelfUpdateStatus"), "Completed");
        EXPECT_FALSE(m_agent.facade.getBool("WZZUVO", "IsSelfUpdate"));
        // The staged package is removed after a failed installation too.
        EXPECT_FALSE(QFileInfo::exists(kStaging + "/" + kPackage)) << row.code;
        EXPECT_EQ(countInLog("ZUVO installation failed") - failedLines,
                  QString(row.result) == "Failed" ? 1 : 0);

        CHIntent after;
        ASSERT_EQ(m_agent.facade.getSystemInventory(after), 0);
        bool ok = false;
        const HIntentList entries = after.getHIntentList("ComponentInventory", ok);
        ASSERT_EQ(entries.size(), 3);
        auto text = [&](int i, const char* p) { return entries[i]->getString(p, ok); };
        EXPECT_EQ(text(0, "ComponentFileName"), kPackage);
        EXPECT_EQ(text(0, "PreviousInstalledVersion"), row.previous) << row.code;
        EXPECT_EQ(text(0, "InstalledVersion"), row.installed) << row.code;
        EXPECT_EQ(text(0, "DeploymentResult"), row.result) << row.code;
        // Only a case-sensitive match is the agent's entry.
        for (int i : {1, 2}) {
            EXPECT_EQ(text(i, "InstalledVersion"), "1.0") << row.code << i;
            EXPECT_EQ(text(i, "DeploymentResult"), "NotDeployed") << row.code << i;
        }
    }
}

// Either property is enough: the mode itself, or the mode under which the deploy was started, both
// compared without regard to case. The second and third rows run again although the mode is
// autodeploy. The self-update is marked Completed in all four.
TEST_F(InstallFinishTest, DeployRunsAgainOnlyForAnOnDemandDeploy)
{
    const struct {
        const char* mode;
        const char* via;
        int runs;
    } rows[] = {
        {"OnDemand", "StagedInAutoMode", 1},
        {"autodeploy", "DeployedInOnDemandMode", 1},
        {"autodeploy", "deployedinondemandvexaqueuedmode", 1},
        {"autodeploy", "StagedInAutoMode", 0},
    };
    for (const auto& row : rows) {
        set("Settings", "RequestStatus", "Staged");
        set("Settings", "InstallOrStageOccurredViaMode", row.via);
        set("WZZUVO", "SelfUpdateStatus", "InProgress");
        set("WZZUVO", "Mode", row.mode);
        const int lines = countInLog("Mode is not ondemand; so exiting");
        EXPECT_EQ(run(false).result, 1) << row.via;
        EXPECT_EQ(install->runs, row.runs) << row.mode << " " << row.via;
        // The line and the second deploy exclude each other: 1 - runs gives 0 lines when it ran
        // and 1 when it did not.
        EXPECT_EQ(countInLog("Mode is not ondemand; so exiting") - lines, 1 - row.runs);
        EXPECT_EQ(get("WZZUVO", "SelfUpdateStatus"), "Completed");
    }
}

// An id of 0 or below is refused on its value, without a wait. Both the id and the self-update
// flag are cleared, while the request state keeps its value and spelling.
TEST_F(InstallFinishTest, AProcessIdThatIsNoRunningUpdateManagerIsInvalid)
{
    const struct {
        const char* name;
        qint64 pid;
    } rows[] = {
        {"none", 0},
        {"negative", -3},
    };
    for (const auto& row : rows) {
        set("Settings", "RequestStatus", "installing");
        ASSERT_EQ(m_agent.facade.setBool("WZZUVO", "IsSelfUpdate", true), 0);
        ASSERT_EQ(m_agent.facade.setInt("WZZUVO", "WZKORMPID", int(row.pid)), 0);
        // The list is readable and holds an unrelated process, so the message cannot stem from a
        // failed listing.
        zuvotest::setSimState("ps", "processes", "1 /sbin/init\n");
        const Output out = run(false);
        EXPECT_EQ(out.result, 1) << row.name;
        EXPECT_EQ(out.printed, "Invalid KORM pid found\n") << row.name;
        EXPECT_EQ(m_agent.facade.getInt("WZZUVO", "WZKORMPID"), 0) << row.name;
        EXPECT_FALSE(m_agent.facade.getBool("WZZUVO", "IsSelfUpdate")) << row.name;
        EXPECT_EQ(get("Settings", "RequestStatus"), "installing") << "no post-deploy";
    }
    EXPECT_EQ(countInLog("Waiting for KORM to exit"), 0);
}

// The test's own process id is certain to be alive, so a probe of the id alone would report a
// running update manager. The program listed for that id has to decide.
TEST_F(InstallFinishTest, AProcessIdReusedByAnotherProgramMeansTheUpdateManagerEnded)
{
    const qint64 self = ::getpid();
    const struct {
        const char* name;
        QString table;
    } rows[] = {
        {"another program", QString("1 /sbin/init\n%1 /usr/sbin/sshd -D\n").arg(self)},
        {"listed under another id",
         QString("%1 /usr/sbin/sshd\n%2 /opt/x64/korm_bin_x64\n").arg(self).arg(self + 1)},
    };
    // Counts the rows so far, as the log accumulates: one finished line is due after the first row
    // and two after the second.
    int finished = 0;
    for (const auto& row : rows) {
        set("Settings", "RequestStatus", "Installing");
        ASSERT_EQ(m_agent.facade.setInt("WZZUVO", "WZKORMPID", int(self)), 0);
        zuvotest::setSimState("ps", "processes", row.table.toUtf8());
        const Output out = run(false);
        EXPECT_EQ(out.printed.find("Invalid KORM pid found"), std::string::npos) << row.name;
        EXPECT_EQ(countInLog("KORM process finished"), ++finished) << row.name;
        // The post-deploy's own outcome: no report of the update manager to read.
        EXPECT_EQ(out.result, WZKORMDeploymentFailed) << row.name;
        EXPECT_EQ(get("Settings", "RequestStatus"), "InstallFailed") << row.name;
        EXPECT_EQ(m_agent.facade.getInt("WZZUVO", "WZKORMPID"), 0) << row.name;
    }
    // Neither row waited: the program is checked before the first sleep.
    EXPECT_EQ(countInLog("Waiting for KORM to exit"), 0);
}

TEST_F(InstallFinishTest, AnUnreadableProcessListKeepsTheLiveIdAsTheUpdateManager)
{
    // A live id and a list that cannot be read: waited for up to the (offline, one hour) limit,
    // said once.
    const qint64 self = ::getpid();
    zuvotest::setSimState("ps", "mode", "fail");
    set("Settings", "RequestStatus", "Installing");
    ASSERT_EQ(m_agent.facade.setInt("WZZUVO", "WZKORMPID", int(self)), 0);
    const Output out = run(false, "1", true);
    zuvotest::setSimState("ps", "mode", "listing");
    // One line for every ten seconds of the one-hour limit: 3600 / 10 = 360.
    EXPECT_EQ(countInLog("Waiting for KORM to exit"), 360);
    EXPECT_EQ(countInLog("The process list could not be read"), 1);
    EXPECT_EQ(out.result, WZKORMDeploymentFailed);
    // Reaching the limit is not reported as an end of the process.
    EXPECT_EQ(countInLog("KORM process finished"), 0);

    // The text itself decides whether a listing was read. Empty output and an error message are
    // rejected, while a header without any process below it is accepted.
    EXPECT_FALSE(Finish::isProcessList(""));
    EXPECT_FALSE(Finish::isProcessList("ps: no such option\n"));
    EXPECT_TRUE(Finish::isProcessList("    PID TTY          TIME CMD\n"));
}

TEST_F(InstallFinishTest, TheUpdateManagerIsPolledUntilItEndsThenThePostDeployRuns)
{
    QProcess tool;
    tool.start("sleep", {"300"});
    ASSERT_TRUE(tool.waitForStarted());
    const qint64 pid = tool.processId();
    // This table stays the same after the kill, so the end has to be noticed from the id being
    // gone and not from the list.
    zuvotest::setSimState(
        "ps", "processes",
        QString("1 /sbin/init\n%1 %2/x64/korm_bin_x64 -s\n").arg(pid).arg(kStaging).toUtf8());
    set("Settings", "RequestStatus", "Installing");
    ASSERT_EQ(m_agent.facade.setInt("WZZUVO", "WZKORMPID", int(pid)), 0);
    // The old installation's staging directory gets its lock lifted.
    QDir().mkpath(Finish::kOldStagingDirectory);

    // The tool ends during the third poll: the first probe and two more have listed it.
    const int listedBefore = zuvotest::simCalls("ps").size();
    auto finish = make(false);
    // Runs at each sleep on the virtual clock, that is, between two polls. The state check makes
    // the kill happen once, even if more sleeps follow.
    virtualClock().onSleep = [&](int) {
        if (zuvotest::simCalls("ps").size() - listedBefore >= 3 &&
            tool.state() != QProcess::NotRunning) {
            // Waiting reaps the child. Killed but not reaped, it would remain a zombie whose id
            // still answers a probe.
            tool.kill();
            tool.waitForFinished();
        }
    };
    const Output out = servicecommandtest::run(*finish);
    // The hook captures local variables by reference, so it must be gone before they are.
    virtualClock().onSleep = nullptr;

    // rfind from position 0 tests for a prefix. The six dots are the three of the message and one
    // for each of the three polls.
    EXPECT_EQ(out.printed.rfind("Deployment in progress......\n", 0), 0u) << out.printed;
    EXPECT_EQ(countInLog("Waiting for KORM to exit"), 3);
    EXPECT_EQ(countInLog("KORM process finished"), 1);
    // The option -i takes the immutable attribute away and -R does so for the whole tree.
    // Comparing the complete list also proves a single call.
    EXPECT_EQ(zuvotest::simCalls("chattr"), QStringList{"-R -i " + Finish::kOldStagingDirectory});
    EXPECT_EQ(countInLog("wzzuvo staging directory lock successfully removed"), 1);
    // The post-deploy's own outcome: no report of the update manager to read.
    EXPECT_EQ(out.result, WZKORMDeploymentFailed);
    EXPECT_EQ(get("Settings", "RequestStatus"), "InstallFailed");
    EXPECT_EQ(m_agent.facade.getInt("WZZUVO", "WZKORMPID"), 0);

    // One that has ended already: no progress, no wait.
    set("Settings", "RequestStatus", "Installing");
    // The id of the child already reaped, which the list still names as the update manager.
    ASSERT_EQ(m_agent.facade.setInt("WZZUVO", "WZKORMPID", int(pid)), 0);
    // Without the directory there is no lock to lift, which gives the other of the two log lines.
    QDir(Finish::kOldStagingDirectory).removeRecursively();
    const Output ended = run(false);
    EXPECT_EQ(ended.printed.find("Deployment in progress"), std::string::npos) << ended.printed;
    // Still the three lines of the first run, so the second one added none.
    EXPECT_EQ(countInLog("Waiting for KORM to exit"), 3);
    EXPECT_EQ(countInLog("Old staging directory is not present"), 1);
    EXPECT_EQ(get("Settings", "RequestStatus"), "InstallFailed");
}

// Calls the static wait directly, without building a command. 21600 seconds are slept in full
// without a message; 21601 is cut to 21600 and logged.
TEST_F(InstallFinishTest, TheWaitForTheConsoleEndsAtTheDeployLimit)
{
    // The last value is the largest number of whole seconds whose milliseconds still fit a signed
    // 32-bit integer: 2147483 * 1000 = 2147483000.
    const struct {
        int seconds;
        qint64 sleptMs;
        int capped;
    } rows[] = {{0, 0, 0},
                {30, 30000, 0},
                {21600, 21600000, 0},
                {21601, 21600000, 1},
                {2147483, 21600000, 1}};
    int cappedLines = 0;
    for (const auto& row : rows) {
        ASSERT_EQ(m_agent.facade.setInt("Settings", "WaitTimeInSeconds", row.seconds), 0);
        const qint64 slept = virtualClock().sleptMs();
        CInstallCommandExecutor::waitForInventoryRead(&m_agent.kvr);
        EXPECT_EQ(virtualClock().sleptMs() - slept, row.sleptMs) << row.seconds;
        // Adds up the capped rows to match the accumulating log: 0, 0, 0, 1, 2.
        cappedLines += row.capped;
        EXPECT_EQ(countInLog("is above the deploy limit; waiting 21600 seconds"), cappedLines)
            << row.seconds;
    }
}

// The test's own process plays an update manager that never ends, so the limit alone can stop the
// polling.
TEST_F(InstallFinishTest, AnUpdateManagerStillRunningAtTheLimitTimesTheDeployOut)
{
    // The offline limit, one hour, keeps the polls few.
    const qint64 self = ::getpid();
    // Listed outside the staging directory, and still taken for the update manager.
    zuvotest::setSimState("ps", "processes",
                          QString("%1 /tmp/WZKORM/x64/korm_bin_x64\n").arg(self).toUtf8());
    set("Settings", "RequestStatus", "Installing");
    ASSERT_EQ(m_agent.facade.setInt("WZZUVO", "WZKORMPID", int(self)), 0);
    const Output out = run(false, "1", true);
    EXPECT_EQ(countInLog("Waiting for KORM to exit"), 360);
    EXPECT_EQ(out.result, WZKORMDeploymentFailed);
    // One dot per poll follows the message's own three, all on one line that ends when the wait
    // does.
    EXPECT_NE(out.printed.find("Deployment in progress..." + std::string(360, '.') + "\n"),
              std::string::npos);
    EXPECT_NE(out.printed.find("KORM process is still running after 6 hour; timeout happened"),
              std::string::npos);
    EXPECT_EQ(get("Settings", "RequestStatus"), "InstallFailed");
    EXPECT_EQ(get("Settings", "MessageID"), "WZKORMDeploymentFailed");
    EXPECT_EQ(countInLog("KORM process finished"), 0);
    // The stored id is cleared although the process is still alive, so a later finish does not
    // wait for it again.
    EXPECT_EQ(m_agent.facade.getInt("WZZUVO", "WZKORMPID"), 0);
}
