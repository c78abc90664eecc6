// The recover executor in process over the controller stand-in and the host's process list:
// every request state it finds, with the schedule, the service and the update manager that
// decide the repair, and the deploy finish that completes an interrupted self-update (a
// counting stand-in here).
#include "recovercommandexecutor.h"

#include "global.h"
#include "messageidcode.h"
#include "metadata/metadatatestsupport.h"
#include "metadatafilelock.h"
#include "servicecommandtestsupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace metadatatest;
using servicecommandtest::CountingExecutor;
using servicetest::countInLog;

namespace
{

const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
const QString kDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");
const QString kNewReport = QStringLiteral("/var/log/korm/localhost/KORM_InstallDetails.xml");
const QString kOldReport = QStringLiteral("/var/wz/log/localhost/WZKORM_InstallDetails.xml");
const char kInit[] = "1 /sbin/init\n";
const char kService[] = "1 /sbin/init\n77 /opt/zuvo/bin/zuvo /svc\n";
const char kUpdateManager[] = "1 /sbin/init\n812 /opt/korm/korm_service_x64\n";
// The update-manager programs a deploy runs itself, in either layout.
const char kUpdateManagerProgram[] =
    "1 /sbin/init\n913 /opt/zuvo/tmp/stagingdirectory/x64/korm_bin_x64 -inputfileenc f\n";
const char kOldUpdateManagerProgram[] =
    "1 /sbin/init\n914 /opt/zuvo/tmp/stagingdirectory/x64/wzkorm_bin_x64 -inputfileenc f\n";
constexpr int kWaits = CRecoverCommandExecutor::kRecoveryWaits;
// Left by the request before: a write of the executor replaces it.
const char kEarlierId[] = "Earlier";

class RecoverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(m_sim);
        ASSERT_EQ(emptyTaskQueue(m_sim), "ok");
        ASSERT_EQ(m_agent.facade.initNamespaces(false), 0);
        QDir().mkpath(kStaging);
        ASSERT_EQ(m_agent.facade.setString("WZZUVO", "StagingDirectory", kStaging), 0);
    }

    QString get(const char* ns, const char* p) { return m_agent.facade.getString(ns, p); }

    // The non-empty additional message ids of the local copy.
    QStringList additionalIds()
    {
        QStringList out;
        for (const HSharedPtr& r :
             m_agent.facade.getHIntentList("Settings", "AdditionalMessageIDs")) {
            bool ok = false;
            const QString id = r ? r->getString("MessageID", ok) : QString();
            if (!id.isEmpty())
                out << id;
        }
        return out;
    }

    void schedule(int state, const char* option)
    {
        HSharedPtr s = m_agent.facade.getHIntent("Settings", "Schedule");
        ASSERT_TRUE(s);
        s->setString("ScheduleOptions", option);
        ASSERT_EQ(m_agent.facade.setHIntent("Settings", "Schedule", s), 0);
        m_agent.facade.setScheduleStatus(state);
    }

    // The build marker of the update manager's layout in the staging directory.
    static void layout(bool newLayout)
    {
        for (const QString& name : QDir(kStaging).entryList({"*korm*_b*.txt"}, QDir::Files))
            QFile::remove(kStaging + "/" + name);
        zuvotest::writeFile(kStaging + (newLayout ? "/korm812_b1.txt" : "/korm760_b1.txt"), "");
    }

    VexaSim m_sim;
    Agent m_agent;
};

} // namespace

TEST_F(RecoverTest, EachFoundStateIsRepairedOrLeftAsTheRecoveryTableSays)
{
    const struct Row {
        const char* name;
        const char* state;
        bool service;          // built by the service
        const char* processes; // null: the process list cannot be read
        int scheduleState;     // 1: none pending
        const char* option;
        bool selfUpdate;
        const char* report; // install-details report present: "new" or "old" place
        bool newLayout;
        int result;
        const char* stateAfter; // null: unchanged, nothing written
        const char* additional; // expected among the additional ids, or null for none
        bool dismounted;
        bool finished;
        bool selfUpdateAfter;
    } rows[] = {
        {"staged", "Staged", false, kInit, 1, "", false, nullptr, true, 28, nullptr, nullptr, false,
         false, false},
        {"scheduled", "Scheduled", false, kInit, 1, "", false, nullptr, true, 28, nullptr, nullptr,
         false, false, false},
        {"idle", "Idle", true, kInit, 1, "", false, nullptr, true, 28, nullptr, nullptr, false,
         false, false},
        {"on demand while the service runs", "Staging", false, kService, 1, "", false, nullptr,
         true, 28, nullptr, nullptr, false, false, false},
        {"installing, on demand, service runs", "Installing", false, kService, 1, "", true, nullptr,
         true, 28, nullptr, nullptr, false, false, true},
        {"the service does not look for itself", "Installing", true, kService, 1, "", false,
         nullptr, true, 58, "InstallFailed", nullptr, false, false, false},
        {"staging in lower case", "staging", false, kInit, 1, "", false, nullptr, true, 57,
         "StageFailed", nullptr, false, false, false},
        {"schedule in progress", "Staging", true, kInit, 7, "StageImmediatelyAndRetryAtDeployTime",
         false, nullptr, true, 57, "StageFailed", nullptr, false, false, false},
        {"waiting schedule staged at once", "Staging", true, kInit, 4, "StageImmediately", false,
         nullptr, true, 57, "ScheduleFailed", "ZUVO.4.6.0.ScheduleMissed", false, false, false},
        {"waiting schedule retried", "Staging", true, kInit, 5,
         "StageImmediatelyAndRetryAtDeployTime", false, nullptr, true, 57, "Scheduled",
         "ZUVO.4.6.0.RetryStageAtScheduleTime", true, false, false},
        {"installing, update manager runs, no self-update", "Installing", true, kUpdateManager, 1,
         "", false, nullptr, true, kWaits, nullptr, nullptr, false, false, false},
        {"installing, the deploy's update manager runs", "Installing", true, kUpdateManagerProgram,
         1, "", false, nullptr, true, kWaits, nullptr, nullptr, false, false, false},
        {"installing, the process list cannot be read", "Installing", true, nullptr, 1, "", false,
         nullptr, true, kWaits, nullptr, nullptr, false, false, false},
        {"staging, the stage's update manager runs", "Staging", true, kUpdateManagerProgram, 1, "",
         false, nullptr, true, kWaits, nullptr, nullptr, false, false, false},
        {"installing, the old layout's update manager runs", "Installing", false,
         kOldUpdateManagerProgram, 1, "", false, nullptr, true, kWaits, nullptr, nullptr, false,
         false, false},
        {"self-update, the deploy's update manager runs", "Installing", true, kUpdateManagerProgram,
         1, "", true, nullptr, true, kWaits, nullptr, nullptr, false, false, true},
        {"self-update with its report", "Installing", true, kInit, 1, "", true, "new", true, 28,
         nullptr, nullptr, false, true, true},
        {"self-update, update manager runs", "Installing", true, kUpdateManager, 1, "", true,
         nullptr, true, kWaits, nullptr, nullptr, false, false, true},
        {"self-update, report of the other layout", "Installing", true, kInit, 1, "", true, "new",
         false, 58, "InstallFailed", nullptr, false, false, false},
        {"self-update without report or update manager", "installing", false, kInit, 1, "", true,
         nullptr, true, 58, "InstallFailed", nullptr, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No processes: the plain listing fails.
        zuvotest::setSimState("ps", "processes", row.processes ? row.processes : kInit);
        zuvotest::setSimState("ps", "mode", row.processes ? "" : "plainfail");
        schedule(row.scheduleState, row.option);
        layout(row.newLayout);
        QFile::remove(kNewReport);
        QFile::remove(kOldReport);
        if (row.report)
            zuvotest::writeFile(QString(row.report) == "new" ? kNewReport : kOldReport, "<x/>");
        ASSERT_EQ(m_agent.facade.setBool("WZZUVO", "IsSelfUpdate", row.selfUpdate), 0);
        ASSERT_EQ(m_agent.facade.setString("Settings", "RequestStatus", row.state), 0);
        ASSERT_EQ(m_agent.facade.setString("Settings", "MessageID", kEarlierId), 0);
        m_agent.facade.setHIntentList("Settings", "AdditionalMessageIDs", HIntentList());
        const int requestsBefore = int(servicetest::restRequests().size());

        QSharedPointer<CountingExecutor> finish = QSharedPointer<CountingExecutor>::create(7);
        CRecoverCommandExecutor recover(row.service, false, &m_agent.facade, &m_agent.adapter,
                                        finish);
        EXPECT_TRUE(recover.isCommandAllowed());
        const servicecommandtest::Output out = servicecommandtest::run(recover);

        EXPECT_EQ(out.result, row.result);
        EXPECT_EQ(out.printed, "");
        EXPECT_EQ(get("Settings", "RequestStatus"), row.stateAfter ? row.stateAfter : row.state);
        const int expectedId =
            row.result == 57 ? int(RecoveryStageFailed) : int(RecoveryDeployFailed);
        EXPECT_EQ(get("Settings", "MessageID"),
                  row.stateAfter ? CGlobal::messageIdName(expectedId) : QString(kEarlierId));
        const QStringList ids = additionalIds();
        if (row.additional) {
            EXPECT_TRUE(ids.contains(row.additional)) << ids.join(' ').toStdString();
        } else if (!row.stateAfter) {
            EXPECT_TRUE(ids.isEmpty()) << ids.join(' ').toStdString();
        }
        EXPECT_EQ(countRequests(requestsBefore, "PATCH", kDvd) > 0, row.dismounted);
        EXPECT_EQ(finish->runs, row.finished ? 1 : 0);
        EXPECT_EQ(m_agent.facade.getBool("WZZUVO", "IsSelfUpdate"), row.selfUpdateAfter);
        // The schedule's own state is the schedule executor's.
        EXPECT_EQ(m_agent.facade.getScheduleState(), row.scheduleState);
    }
    EXPECT_EQ(countInLog("Successfully recovered from staging; state set to StageFailed"), 2);
    EXPECT_EQ(countInLog("Successfully recovered from installing; state set to InstallFailed"), 3);
    EXPECT_EQ(countInLog("KORM_InstallDetails.xml exists; running deploy finish as part of "
                         "recovery"),
              1);
    EXPECT_EQ(countInLog("KORM is running; recovery waits"), 6);
    EXPECT_EQ(countInLog("The process list could not be read; recovery waits"), 1);
}

// A stage killed between its mount and its dismount: the recovery ejects the baseline it left
// inserted (also when the controller gives it back with the login masked) and unmounts the
// agent's own mount point, but leaves a medium holding any other image.
TEST_F(RecoverTest, TheInterruptedStagesImageIsReleasedAndNoOtherMedium)
{
    const QString fixed = QStringLiteral("/media/wzzuvovmediaiso");
    const struct Row {
        const char* name;
        const char* baseline;
        const char* inserted; // null: the DVD holds nothing
        bool mountedAtFixedPoint;
        bool ejected;
    } rows[] = {
        {"the baseline, mounted by the host", "http://depot/sp.iso", "http://depot/sp.iso", false,
         true},
        {"the baseline at the own mount point", "http://depot/sp.iso", "http://depot/sp.iso", true,
         true},
        {"the baseline given back masked", "http://op:Pw-1@depot/sp.iso",
         "http://(redacted)@depot/sp.iso", false, true},
        {"another image", "http://depot/sp.iso", "http://depot/other.iso", true, false},
        {"nothing inserted", "http://depot/sp.iso", nullptr, false, false},
    };
    zuvotest::setSimState("ps", "processes", kInit);
    schedule(1, "");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QString etag;
        if (row.inserted)
            ASSERT_EQ(m_agent.adapter.mountVirtualMedia(row.inserted, "DVD", etag), 0);
        else
            ASSERT_EQ(m_agent.adapter.unmountVirtualMedia("DVD"), 0);
        QDir().mkpath(fixed);
        zuvotest::setSimState("mount", "mounted",
                              row.mountedAtFixedPoint ? "/dev/sr0 /media/wzzuvovmediaiso\n" : "");
        const int umounts = zuvotest::simCalls("umount").size();
        ASSERT_EQ(m_agent.facade.setString("Settings", "UriBaseline", row.baseline), 0);
        ASSERT_EQ(m_agent.facade.setString("Settings", "RequestStatus", "Staging"), 0);
        const int requestsBefore = int(servicetest::restRequests().size());

        CRecoverCommandExecutor recover(false, false, &m_agent.facade, &m_agent.adapter, nullptr);
        EXPECT_EQ(servicecommandtest::run(recover).result, 57);
        EXPECT_EQ(get("Settings", "RequestStatus"), "StageFailed");
        EXPECT_EQ(countRequests(requestsBefore, "PATCH", kDvd) > 0, row.ejected);
        QString held;
        ASSERT_EQ(m_agent.adapter.getVirtualMediaImage("DVD", held), 0);
        EXPECT_EQ(held.toStdString(), row.ejected || !row.inserted ? "" : row.inserted);
        const QStringList calls = zuvotest::simCalls("umount").mid(umounts);
        EXPECT_EQ(calls.join(' ').toStdString(),
                  row.mountedAtFixedPoint ? fixed.toStdString() : "");
        EXPECT_FALSE(zuvotest::readFile(zuvotest::simDir() + "/state/mount/mounted")
                         .contains(fixed.toUtf8()));
    }
}

// Another process holds the settings record's lock past the writer's wait: the state write
// fails, and the self-update mark stays for a later recovery.
TEST_F(RecoverTest, FailedStateWriteEndsTheRunAndKeepsTheSelfUpdateMark)
{
    zuvotest::setSimState("ps", "processes", kInit);
    layout(true);
    QFile::remove(kNewReport);
    ASSERT_EQ(m_agent.facade.setBool("WZZUVO", "IsSelfUpdate", true), 0);
    ASSERT_EQ(m_agent.facade.setString("Settings", "RequestStatus", "Installing"), 0);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(
            QFile::encodeName(CMetadataFileLock::lockFilePath("CZUVOSettingsData")).constData(),
            O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            _exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const int logged =
        countInLog("Successfully recovered from installing; state set to InstallFailed");

    QSharedPointer<CountingExecutor> finish = QSharedPointer<CountingExecutor>::create(0);
    CRecoverCommandExecutor recover(true, false, &m_agent.facade, &m_agent.adapter, finish);
    const int result = recover.execute();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    // The failed write's own result: the id it could not record.
    EXPECT_EQ(result, int(RecoveryDeployFailed));
    EXPECT_EQ(countInLog("Failed to set state & message"), 1);
    EXPECT_EQ(countInLog("Successfully recovered from installing; state set to InstallFailed"),
              logged);
    EXPECT_TRUE(m_agent.facade.getBool("WZZUVO", "IsSelfUpdate"));
    EXPECT_EQ(finish->runs, 0);
}
