// The console's scheduled stage and deploy: one call reads the schedule state the facade holds,
// the schedule's date-time and option and the controller's date-time, then stages, deploys,
// keeps waiting or gives the schedule up, and writes the new schedule state. No command word
// runs it; the factory builds it for its internal index.
#pragma once

#include "commandexecutor.h"

#include <QDateTime>
#include <QStringList>

class CScheduleCommandExecutor : public CCommandExecutor
{
public:
    // Schedule state codes of the facade.
    enum ScheduleState : int {
        Idle = 1,
        Pending = 2,
        CouldNotHonor = 3,
        WaitingForStageAndDeploy = 4,
        WaitingForRetryStageAndDeploy = 5,
        WaitingForDeploy = 6,
        DeployInProgress = 7,
        Completed = 8,
    };
    // Where the controller's time lies against the scheduled one.
    enum Window { Waiting, InWindow, Missed };
    // The window reaches this many whole minutes past the scheduled time.
    static constexpr int kWindowMinutes = 15;

    CScheduleCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                             CommandExecutorPtr stageExecutor, CommandExecutorPtr deployExecutor);
    ~CScheduleCommandExecutor() override;

    int execute() override;
    // RequestStatus "Pending", "Scheduled" or "Staged".
    bool isCommandAllowed() override;

    // --- the rules, on plain values ---
    // Whole minutes from now to the scheduled time, truncated toward zero; false when the
    // controller's time is not a valid ISO 8601 date-time (an invalid scheduled time gives 0).
    static bool minutesBetween(const QString& controllerTime, const QString& scheduledTime,
                               int& minutes);
    static Window windowOf(int minutes);
    static bool isValidDateTime(const QString& text);
    // "autodeploy" and "autodeployreboot", any letter case.
    static bool isSupportedMode(const QString& mode);
    // 15 (the gate) and 50 (the update manager is running): not now, try again later.
    static bool isRefusal(int result);

private:
    int scheduleStage();
    int scheduleDeploy();
    bool minutesUntilSchedule(int& minutes);
    bool isScheduleTimeReached();
    bool isScheduleMissed();
    bool isModeSupportedForSchedule();
    bool isBaselineUriChanged();
    bool isScheduleOverridden();
    int setScheduleFailed(const QString& state, int code, int messageId, QList<int> additionalIds,
                          QList<QStringList> arguments);
    // The deploy's result, the schedule state set to 8, or 7 again on a self-update.
    int finishDeploy(int result);
    int failInvalidTime();
    int failMissed(const char* reason);
    // Schedule state 3 with the additional id 64; RequestStatus and MessageID stay.
    void abandon();

    int handlePendingSchedule();
    int handleStageAlongWithDeploy();
    int handleDeployAtScheduleTime();

    CommandExecutorPtr m_stageExecutor;
    CommandExecutorPtr m_deployExecutor;
    QString m_vexaDateTime;
};
