// ACTIVATE and the reboot step of a deploy or a controller-queued reset: the one executor that
// restarts the host. It checks the request state and the reboot options, asks an on-demand
// user where required, records "Activating" and asks the host for a reboot after 10 seconds;
// it does not wait for the restart.
#pragma once

#include "commandexecutor.h"

#include <QDateTime>
#include <QStringList>

class CRebootCommandExecutor : public CCommandExecutor
{
public:
    // The host is always asked to reboot after this many seconds.
    static constexpr int kRebootDelaySeconds = 10;

    CRebootCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                           bool promptBeforeReboot, bool queuedUpdateMode);
    ~CRebootCommandExecutor() override;

    // 34 reboot accepted; 1 refused, manual reboot or not confirmed; 56 reboot failed; a failed
    // state write's result.
    int execute() override;
    void setOverrideFlag(bool value) override;
    void setIsRebootAllowedFlag(bool value) override;
    bool isCommandAllowed() override;

    // The granular status, then the reboot with the fixed delay (delaySeconds is not used).
    bool requestReboot(const QString& message, qint64 delaySeconds);
    // True when the host accepted the reboot.
    bool rebootSystem(const QString& reason, int delaySeconds);

    // A reboot happened since the deploy when the host's boot time lies more than 5 s after the
    // recorded one; an unset time counts as the earliest.
    static bool isRebootDetected(const QDateTime& recorded, const QDateTime& bootTime);
    // The exact words the reboot options must hold for an automatic reboot.
    static bool isAutomaticRebootAction(const QString& action);
    // An answer containing "yes" in any letter case confirms.
    static bool isConfirmation(const QString& answer);

private:
    void audit(const QString& text, bool flush);
    void checkMaintenanceMode(const QString& stagingDirectory);
    QString readAnswer();

    bool m_promptBeforeReboot;
    bool m_queuedUpdateMode;
    bool m_isRebootAllowed = true;
    bool m_overrideFlag = false;
};
