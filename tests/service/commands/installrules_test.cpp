// The deploy's decisions over plain values, one table each.
#include "installrules.h"

#include <gtest/gtest.h>

// States are compared without regard to case. The reboot flag admits InstalledPendingReboot and
// nothing else: Idle and StageFailed stay refused with it, and an empty state is refused too.
TEST(InstallRules, StatesADeployRunsIn)
{
    const struct {
        const char* state;
        bool withReboot;
        bool allowed;
    } rows[] = {{"Pending", false, true},
                {"staged", false, true},
                {"SCHEDULED", false, true},
                {"InstalledPendingReboot", false, false},
                {"installedpendingreboot", true, true},
                {"Idle", true, false},
                {"Installing", false, false},
                {"StageFailed", true, false},
                {"", false, false}};
    for (const auto& r : rows)
        EXPECT_EQ(CInstallRules::isStateDeployable(r.state, r.withReboot), r.allowed)
            << r.state << " " << r.withReboot;
}

// 0 means no refusal; other values are message ids. The word Stage is enough for autodeploy but
// refused with 83 for autostage, and ondemand passes even without a word.
TEST(InstallRules, ConsoleWordsAndTheMode)
{
    const struct {
        const char* mode;
        const char* allowed;
        int refusal;
    } rows[] = {{"ondemand", "", 0},
                {"OnDemand", "Stage", 0},
                {"autodeploy", "", 82},
                {"autodeploy", "Reboot", 82},
                {"autodeploy", "IGNORE", 0},
                {"autodeploy", "Stage", 0},
                {"autostage", "Stage", 83},
                {"autostage", "Deploy", 83},
                {"AutoDeployReboot", "deploy", 0}};
    for (const auto& r : rows)
        EXPECT_EQ(CInstallRules::subOperationRefusal(r.mode, r.allowed), r.refusal)
            << r.mode << " / " << r.allowed;
}

// Pending needs a stage even without any result. Staged does not, even with the retry entry
// present, while Scheduled depends on finding that entry, in any case.
TEST(InstallRules, StageFirstAndItsResults)
{
    const QString retry = "ZUVO.4.6.0.RetryStageAtScheduleTime";
    EXPECT_TRUE(CInstallRules::needsStage("pending", {}, retry));
    EXPECT_FALSE(CInstallRules::needsStage("Staged", {retry}, retry));
    EXPECT_FALSE(CInstallRules::needsStage("Scheduled", {"ZUVO.4.6.0.Success"}, retry));
    EXPECT_TRUE(
        CInstallRules::needsStage("Scheduled", {"zuvo.4.6.0.retrystageatscheduletime"}, retry));
    // Usable results are these particular values, not zero: 0 is among the failed ones below.
    for (int usable : {34, 2, 3, 4})
        EXPECT_TRUE(CInstallRules::isStageResultUsable(usable)) << usable;
    for (int failed : {0, 1, 5, 15, 80})
        EXPECT_FALSE(CInstallRules::isStageResultUsable(failed)) << failed;
}

// Covers three separate decisions: whether the allowed words include a deploy, which message a
// pending reboot gets, and whether the run is registered for auto-verify.
TEST(InstallRules, AfterTheRun)
{
    EXPECT_TRUE(CInstallRules::isDeployAllowed("ignore"));
    // The word may stand in a comma-separated list.
    EXPECT_TRUE(CInstallRules::isDeployAllowed("Stage,Deploy"));
    EXPECT_FALSE(CInstallRules::isDeployAllowed("Stage"));
    // Only "autodeploy" itself waits for a higher mode; autodeployreboot may reboot.
    EXPECT_EQ(CInstallRules::pendingRebootMessageId("AutoDeploy", "Reboot"), 83);
    EXPECT_EQ(CInstallRules::pendingRebootMessageId("autodeployreboot", "reboot"), 34);
    EXPECT_EQ(CInstallRules::pendingRebootMessageId("autodeploy", "Deploy"), 34);
    // Registration needs all three: mode ondemand, the autoVerify word in any case, and a suitable
    // state. Each refusal below breaks exactly one of them.
    EXPECT_TRUE(CInstallRules::registersForAutoVerify("OnDemand", "autoverify", "Activating"));
    EXPECT_TRUE(
        CInstallRules::registersForAutoVerify("ondemand", "autoVerify", "InstalledPendingReboot"));
    // This word contains autoVerify, so a substring search would accept it by mistake.
    EXPECT_FALSE(CInstallRules::registersForAutoVerify("ondemand", "noAutoVerify",
                                                       "InstalledPendingReboot"));
    EXPECT_FALSE(CInstallRules::registersForAutoVerify("autodeploy", "autoVerify",
                                                       "InstalledPendingReboot"));
    EXPECT_FALSE(CInstallRules::registersForAutoVerify("ondemand", "autoVerify", "InstallFailed"));
}
