// The reboot executor's rules on plain values (the exact reboot-option words, the confirming
// answer, the boot-time slack) and its gate in process over the controller and esxcli
// stand-ins: the console's permission words in the automatic modes, the queued
// administrator's decision, the reset-server-task override; no reboot is requested here.
#include "rebootcommandexecutor.h"

#include "messageidcode.h"
#include "metadata/metadatatestsupport.h"
#include "servicecommandtestsupport.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace metadatatest;

// The three rules differ in strictness: option words must match exactly, a confirmation is
// searched for loosely, and boot times are compared with a tolerance.
TEST(RebootRules, OptionWordsAnswersAndBootTimes)
{
    for (const char* action : {"Always", "IfNeeded", "Yes", "No"})
        EXPECT_TRUE(CRebootCommandExecutor::isAutomaticRebootAction(action)) << action;
    // Two of these are valid words in the wrong case, which is enough to reject them.
    for (const char* action : {"always", "Never", "", "IFNEEDED"})
        EXPECT_FALSE(CRebootCommandExecutor::isAutomaticRebootAction(action)) << action;

    // The answer passes if it contains yes anywhere, in any case; a lone y or a split word does
    // not.
    for (const char* answer : {"yes", "YES", "Yes please", "oh yes"})
        EXPECT_TRUE(CRebootCommandExecutor::isConfirmation(answer)) << answer;
    for (const char* answer : {"y", "no", "", "ye s"})
        EXPECT_FALSE(CRebootCommandExecutor::isConfirmation(answer)) << answer;

    const QDateTime boot(QDate(2026, 3, 1), QTime(12, 0, 0));
    // The recorded time comes first, the current one second. Five seconds of difference are
    // tolerated, and the sixth counts as a reboot.
    EXPECT_FALSE(CRebootCommandExecutor::isRebootDetected(boot.addSecs(-5), boot));
    EXPECT_TRUE(CRebootCommandExecutor::isRebootDetected(boot.addSecs(-6), boot));
    // A missing recorded time counts as a reboot, whereas a missing current time does not.
    EXPECT_TRUE(CRebootCommandExecutor::isRebootDetected(QDateTime(), boot));
    EXPECT_FALSE(CRebootCommandExecutor::isRebootDetected(boot, QDateTime()));
}

// Runs the gate alone, once per row. Without the queue, the state must be InstalledPendingReboot,
// and in the automatic modes the allowed words must fit as well; a refusal over the words leaves a
// message id.
TEST(RebootGate, PermissionWordsQueuedAdministratorAndOverride)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(emptyTaskQueue(sim), "ok");
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    const qint64 boot = QDateTime::currentSecsSinceEpoch() - 3600;
    zuvotest::setSimState("esxcli", "boottime", QByteArray::number(boot));
    const QString recorded = QDateTime::fromSecsSinceEpoch(boot).toString("yyyyMMddhhmmss");

    const struct {
        const char* name;
        const char* status;
        const char* mode;
        const char* allowed;
        const char* requestor;
        // For the queued administrator, matched in any case, the reboot-allowed flag decides
        // instead of the state: both such rows are Staged, and one passes.
        bool queued;
        bool rebootAllowed;
        bool allowedResult;
        const char* messageId; // after; the earlier "Success" when unchanged
    } rows[] = {
        {"autodeploy with Reboot", "InstalledPendingReboot", "autodeploy", "Reboot", "x", false,
         true, false, "HigherZUVOModeIsNeeded"},
        {"autodeployreboot with Deploy", "installedpendingreboot", "autodeployreboot", "Deploy",
         "x", false, true, false, "WaitingForUpdateManagerInstruction"},
        {"autodeployreboot with Reboot", "InstalledPendingReboot", "autodeployreboot", "Reboot",
         "x", false, true, true, "Success"},
        {"Ignore skips the words", "InstalledPendingReboot", "autodeploy", "Ignore", "x", false,
         true, true, "Success"},
        {"ondemand", "InstalledPendingReboot", "ondemand", "", "x", false, true, true, "Success"},
        {"other state", "Staged", "ondemand", "", "x", false, true, false, "Success"},
        {"queued administrator, nothing pending", "Staged", "ondemand", "", "OS Administrator",
         true, false, false, "Success"},
        {"queued administrator, pending", "Staged", "ondemand", "", "os administrator", true, true,
         true, "Success"},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", row.status), 0);
        // Seeded in each row, so that a Success afterwards means the gate wrote no message.
        ASSERT_EQ(agent.facade.setString("Settings", "MessageID", "Success"), 0);
        ASSERT_EQ(agent.facade.setString("Settings", "UpdateSubOperationAllowed", row.allowed), 0);
        ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", row.mode), 0);
        ASSERT_EQ(agent.facade.setString("WZZUVO", "OperationRequestor", row.requestor), 0);
        ASSERT_EQ(agent.facade.setString("WZZUVO", "LastBootUptime", recorded), 0);
        CRebootCommandExecutor reboot(false, true, &agent.facade, false, row.queued);
        // Set to true in the non-queued rows, which shows that the flag alone does not get a
        // Staged request through.
        reboot.setIsRebootAllowedFlag(row.rebootAllowed);
        EXPECT_EQ(reboot.isCommandAllowed(), row.allowedResult) << row.name;
        EXPECT_EQ(agent.facade.getString("Settings", "MessageID"), row.messageId) << row.name;
        // The gate must leave the state as it was, including its spelling.
        EXPECT_EQ(agent.facade.getString("Settings", "RequestStatus"), row.status) << row.name;
    }

    // The reset-server-task mode passes in any state.
    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Idle"), 0);
    // Idle offers no pending reboot, so it is the override that lets this one pass.
    CRebootCommandExecutor reset(true, true, &agent.facade, false, true);
    reset.setOverrideFlag(true);
    EXPECT_TRUE(reset.isCommandAllowed());
    EXPECT_EQ(servicetest::countInLog("Overriding the present ZUVO settings to perform reboot "
                                      "action due to reset server task"),
              1);
}
