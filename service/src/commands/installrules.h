// The deploy's decisions over plain values: which request states a deploy runs in, what the
// console's sub-operation words allow, when the stage runs first, and the message id of a
// deploy that waits for its reboot.
#pragma once

#include <QString>
#include <QStringList>

class CInstallRules
{
public:
    // Pending, Staged, Scheduled; InstalledPendingReboot only for a deploy with reboot.
    static bool isStateDeployable(const QString& state, bool deployWithReboot);
    // 0 allowed, else the message id of the refusal (82 or 83) written with the unchanged state.
    static int subOperationRefusal(const QString& mode, const QString& allowed);
    // Pending, or Scheduled with the full id of RetryStageAtScheduleTime among the ids.
    static bool needsStage(const QString& state, const QStringList& additionalIds,
                           const QString& retryStageFullId);
    // The stage results a deploy goes on after.
    static bool isStageResultUsable(int result);
    // Step 7: the console let the deploy run.
    static bool isDeployAllowed(const QString& allowed);
    // A deploy needing a reboot: 83 when an automatic deploy may not reboot by itself, else 34.
    static int pendingRebootMessageId(const QString& mode, const QString& allowed);
    // Registering for the verification after the reboot.
    static bool registersForAutoVerify(const QString& mode, const QString& verify,
                                       const QString& state);
};
