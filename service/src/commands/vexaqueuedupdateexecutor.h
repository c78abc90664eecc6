// Carries out the updates a console or a user queued on the controller: walks the update task
// queue once, in order; installs what the agent may, hands server resets on, waits for what
// the controller installs, stops at what the firmware installs during a reboot; writes each
// item's state and result back and decides whether the server must reboot.
//
// The decisions that need no I/O (command words, schedule window, updaters, result words,
// versions, names) are static and tested as tables (vexaqueuedupdateexecutorrules.cpp).
#pragma once

#include "commandexecutor.h"
#include "hintent.h"
#include "stopsignals.h"
#include "toolrunrecord.h"

#include <QDateTime>
#include <QSharedPointer>
#include <QString>
#include <memory>

class CInstall;
class CKVRAdapter;
class CSecurityUtilityLinux;
class CVexaUpdateTask;

class CVEXAQueuedUpdateExecutor : public CCommandExecutor
{
public:
    enum Command : int {
        ApplyUpdate = 0,
        ResetServer = 1,
        ResetBmc = 2,
        HardPowerCycle = 3,
        Wait = 4,
        OtherCommand = 5
    };
    enum Schedule : int { ScheduleExpired = 93, ScheduleDue = 94, ScheduleNotDue = 95 };
    // An item the agent set to Exception.
    static constexpr int kItemException = 96;
    // Refused preconditions; an update-manager instance running (KormRunningInstanceFound).
    static constexpr int kNotAllowed = 15;
    static constexpr int kKormRunning = 50;
    // The agent's own package version, which a queued self-update must exceed.
    static constexpr const char* kAgentPackageVersion = "2023.10.00";
    // Where a run stages when the configured directory is the other platform's profile path.
    static constexpr const char* kFallbackStagingDirectory = "/opt/zuvo/tmp/stagingdirectory";
    static constexpr int kLogTailBytes = 2048;
    static constexpr int kDefaultItemTimeoutMs = 3600000;
    // Waiting for an item that others carry out.
    static constexpr int kPollMs = 30000;
    static constexpr qint64 kWaitLimitMs = 3600000;
    static constexpr qint64 kGoneLimitMs = 300000;
    static constexpr int kProgressEveryPolls = 20;
    static constexpr int kConsoleStateWaitMs = 30000;

    CVEXAQueuedUpdateExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                              CKVRAdapter* adapter, CommandExecutorPtr clearStaging,
                              CommandExecutorPtr reboot,
                              QSharedPointer<CSecurityUtilityLinux> securityUtility,
                              bool rebootAllowed, bool tarponMode, const QString& returnCodeText);
    ~CVEXAQueuedUpdateExecutor() override;

    int execute() override;
    bool isActivationPending() override;
    bool isCommandAllowed() override;

    // --- rules (vexaqueuedupdateexecutorrules.cpp) ---
    static int commandFromString(const QString& text);
    // 93 expired, 95 not due yet, 94 due; dates in ISO 8601. A date that does not read counts
    // as not due: nothing is started or written on a window the agent cannot tell.
    static int scheduleCode(const QString& startAfter, const QString& expire, const QString& now);
    static bool isUpdatableByAgent(const HSharedPtr& record);
    static bool isUpdatableByUefi(const HSharedPtr& record);
    static QString stateForResult(int resultCode);
    static QString tailOfLog(const QString& text);
    static bool isNewerVersion(const QString& available, const QString& installed);
    // The item's "result" "MessageId" (empty without one).
    static QString resultMessageId(const HSharedPtr& item);
    static bool isSuccessLikeMessageId(const QString& messageId);
    static bool requestsReboot(const QString& messageId);
    // A name the staging directory holds as one plain entry.
    static bool isPlainFileName(const QString& name);
    // An absolute path without ".." components.
    static bool isSafeConfigurationPath(const QString& path);
    static bool isConsoleRequestor(const QString& requestor);
    // "yyyyMMddhhmmss" plus the 5 s margin earlier than the boot time.
    static bool isRebootAfter(const QString& recorded, const QDateTime& bootTime);
    static int itemTimeoutMs(qint64 minutes);

    // --- the walk's operations ---
    int isWithinSchedule(const HSharedPtr& item);
    bool isSelfUpdate();
    int setTaskItemException(const HSharedPtr& item);
    int updateTaskItemResult(const HSharedPtr& item);

    // --- deployment (vexaqueuedupdateexecutordeploy.cpp) ---
    int deployComponent(const HSharedPtr& item);
    bool writeComponentConfigurationFiles(const HSharedPtr& configuration);

    // --- resets and items of others (vexaqueuedupdateexecutorreset.cpp) ---
    int processResetServer(bool fromQueueItem);
    int waitForControllerUpdate(const QString& link);
    bool isRebootPerformed();
    bool resultRequiresReboot(const HSharedPtr& item);
    bool resultIsFailure(const HSharedPtr& item);

    // The record the next PATCH carries (tests look at it).
    HSharedPtr updateRecord() const { return m_updateRecord; }
    bool cumulativeReboot() const { return m_cumulativeReboot; }
    bool cumulativeFailure() const { return m_cumulativeFailure; }
    int finalMessageId() const { return m_finalMessageId; }

private:
    // Hold: a run of an earlier process still installs the item; the walk ends at it without
    // its final decision.
    enum class Step { Continue, Next, Stop, Hold };

    HIntentList queueMembers();
    void print(const QString& text, int type = Information, int auditType = 0);
    void audit(const QString& text);
    void setResultMessage(const QString& messageId);
    // PATCH of the item with the update record; an empty record sends nothing.
    int patchItem(const QString& link);
    void writeMessageId(int code);
    void writeBootTime();
    bool readBootTime(QDateTime& bootTime);
    QString toolString(const char* name);
    QString settingsString(const char* name);

    Step pendingAgentItem(const QString& link, const HSharedPtr& item, bool& agentItemStarted,
                          int& result);
    Step pendingOtherItem(const QString& link, const HSharedPtr& item, bool& uefiStop, int& result);
    Step inProgressAgentItem(const QString& link, const HSharedPtr& item, int& result);
    // The recorded run of an earlier process lives within its own limit; one past it is ended,
    // a gone one's record removed.
    bool earlierRunLives(CToolRunRecord::Entry& run);
    // Whether the item's package or tool, started by an earlier process, still runs.
    bool isStillInstalling(const QString& link, const HSharedPtr& item);
    int askForReset();
    void finalDecision(bool uefiStop, int result);
    // A due item stopped before its tool ran to its end.
    int stoppedItem(const QString& file);

    CKVRAdapter* m_adapter;
    CommandExecutorPtr m_clearStaging;
    CommandExecutorPtr m_reboot;
    std::unique_ptr<CVexaUpdateTask> m_task;
    QString m_stagingDirectory;
    bool m_rebootAllowed;
    bool m_cumulativeReboot = false;
    bool m_cumulativeFailure = false;
    // A queue item's reset refused for a console requestor: its 113 stays the run's message.
    bool m_resetNotHonored = false;
    bool m_tarponMode;
    QString m_returnCodeText;
    std::unique_ptr<CInstall> m_installer;
    HSharedPtr m_updateRecord;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    int m_finalMessageId = 1;
    // The item being carried out, for the record of its tool's run.
    QString m_itemLink;
    CStopSignals::Window m_stopWindow;
};
