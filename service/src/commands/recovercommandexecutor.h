// The repair of a request state that a stage or a deploy left behind when the agent stopped in
// the middle of it: "Staging" becomes "StageFailed" (or a schedule that waits again, or a failed
// schedule), "Installing" becomes "InstallFailed", except in a self-update of the agent, which
// the deploy finish completes or the running update manager still owns. It has no command
// word: the factory builds it for the internal recovery index.
#pragma once

#include "commandexecutor.h"

#include <QDateTime>

class CKVRAdapter;

class CRecoverCommandExecutor : public CCommandExecutor
{
public:
    // adapter: the process's controller adapter, not owned (for the DVD's dismount and the
    // release of an image an interrupted stage left inserted).
    // installFinish: the deploy finish that completes an interrupted self-update.
    CRecoverCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                            CKVRAdapter* adapter, CommandExecutorPtr installFinish);
    ~CRecoverCommandExecutor() override;

    // 57 a stage repaired, 58 a deploy marked failed, 28 nothing repaired, kRecoveryWaits
    // nothing decided yet, else the failed state write's result.
    int execute() override;
    // The interrupted run's update manager is alive, or the process list cannot tell: the
    // request is left as it is, and the caller asks again later.
    static constexpr int kRecoveryWaits = 29;
    bool isCommandAllowed() override;

private:
    int recoverStaging();
    int recoverInstalling(bool selfUpdate);
    // True (logged) while an update manager lives or may, within the interrupted run's own limit
    // from its start.
    bool waitsForUpdateManager(bool staging);
    // The inventory's "DeployStartTime"; invalid without one.
    QDateTime deployStart();
    bool hasReportOfThisDeploy();

    CKVRAdapter* m_kvrAdapter;
    CommandExecutorPtr m_installFinishExecutor;
    // Skips the DVD's dismount when a schedule's stage is retried. Nothing sets it yet.
    bool m_skipDismount = false;
};
