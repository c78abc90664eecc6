// VERIFY and the verification step of a deploy or a recovery: decides whether the host has
// rebooted since the deploy, checks that the update manager and the deployed components are
// still staged, runs the update manager's verify pass where its layout has one, and records
// "Activated" or "ActivateFailed". An on-demand agent's auto-verification service is stopped
// and deregistered on the way.
#pragma once

#include "commandexecutor.h"
#include "metadatainterface.h"
#include "stagingpathrules.h"
#include "wztoolsservicemanager.h"

#include <QDateTime>
#include <functional>

class CSecurityUtility;
class CWZKORMAdapter;

class CVerifyCommandExecutor : public CCommandExecutor
{
public:
    // What one comparison of the recorded and the present boot time shows.
    enum RebootFinding { RebootDetected, NoReboot, DetectionFailed };
    // The result when no reboot has happened yet: the command did not verify.
    static constexpr int kNoRebootResult = 1;

    // Whether the update manager of the run that wrote a "verifying" mark may still live; true
    // also when that cannot be told. The agent process of a run holds the run lock.
    using RunMayLive = std::function<bool()>;

    // Throws std::runtime_error for a null facade, service manager or liveness check. The
    // security utility checks the staged update manager before each of its runs (none: it
    // never runs).
    CVerifyCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                           CommandExecutorPtr deregisterExecutor,
                           CWZToolsServiceManagerSharedPtr serviceManager,
                           QSharedPointer<CSecurityUtility> securityUtility,
                           bool skipRebootDetection, bool forceFlag, RunMayLive runMayLive);
    ~CVerifyCommandExecutor() override;

    // 34 verified (or activated before, nothing to remove), 15 refused, 74 or 76 activation
    // failed, 81 reboot detection failed, 1 no reboot yet, a failed state write's result, or
    // the deregistration's result after an earlier activation.
    int execute() override;
    bool isCommandAllowed() override;

    // An unset time counts as the earliest; 5 s of slack on either side.
    static RebootFinding compareBootTimes(const QDateTime& recorded, const QDateTime& bootTime);

private:
    int forcedPath(const QString& keptVerify);
    int noRebootEnding(RebootFinding finding, const QString& keptVerify);
    int verificationRun(bool& newLayout);
    // "ActivateFailed" for a verification a stop signal ended.
    int stoppedVerification();
    int activate(CWZKORMAdapter& adapter);
    void flushAudit();
    // The run lock, held from the gate to the end of the run: a "verifying" mark whose lock is
    // free was left by a process that has ended, and two runs never pass the gate together.
    enum class RunLock { Taken, Busy, Unavailable };
    RunLock takeRunLock();
    void releaseRunLock();
    // Right before each update-manager run: the staging directory judged again, then the
    // tool's files against their signed hash list; 0 when it may run, else the outcome.
    int checkBeforeUpdateManagerRun();

    // The executor's own copy: it shares the controller access and the local files.
    MetadataInterface m_facade;
    CommandExecutorPtr m_deregisterExecutor;
    CWZToolsServiceManagerSharedPtr m_serviceManager;
    QSharedPointer<CSecurityUtility> m_securityUtility;
    RunMayLive m_runMayLive;
    bool m_skipRebootDetection;
    bool m_forceflag;
    QString m_stagingDirectory;
    CDirectoryDescriptor m_staging;
    // Why the staging directory could not be opened; empty when it was missing.
    QString m_stagingRefusal;
    int m_runLockFd = -1;
};
