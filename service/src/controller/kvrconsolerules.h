// The decisions behind CKVRInterface's console synchronisation, task queue, deploy schedule and
// log upload, kept apart from the page cache and the controller calls: each takes what was
// read and answers what to do, so the rules can be checked without a controller.
#pragma once

#include "hintent.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

class CKVRConsoleRules
{
public:
    // --- console-page vocabularies and checks ---
    // The install-state names the console page may carry, in the console's order.
    static const QStringList& installStateNames();
    static bool isInstallStateName(const QString& name);
    // Schedule-deploy state code → name / status text; codes outside 1..8 are "Idle".
    static QString scheduleStateName(int code);
    static QString scheduleStatusText(int code);
    // True when the console page holds a member or value the agent does not understand
    // (logged); false when every member is accepted, an empty page included.
    static bool rejectsConsolePage(const CHIntent& page);
    // Whether the console page may take the install state of page.
    static bool installStateGate(const CHIntent& page, const CHIntent& consolePage);
    // 0 same state (or a controller-queued update pending), -1 unreadable, else non-zero.
    static int compareInstallStates(const CHIntent& page, const CHIntent& consolePage,
                                    bool queuedUpdatePending);
    // Sets the four option booleans of target from the console page's install type and flags;
    // downgradeRewrite: the cached console page carries both "Downgrade" and "Rewrite".
    static void installTypeFlags(const CHIntent& consolePage, bool downgradeRewrite,
                                 CHIntent& target);
    // The non-empty "MessageID" texts of the objects, in order.
    static QStringList messageIds(const HIntentList& messages);
    // The console's spellings of itself as operation requestor.
    static bool isConsoleRequestor(const QString& requestor);
    // The install state text of a page's "InstallState" object; false when unreadable.
    static bool installStateOf(const CHIntent& page, QString& state);

    // --- task queue and update mode ---
    static constexpr int kTaskQueueFailed = 1;
    static constexpr int kNoQueuedUpdateWork = 84;
    static constexpr int kTaskQueueNotSupported = 85;
    // The queue code from the expanded collection: 86 first active task pending, 88 running,
    // 89 none active. A read that did not succeed cannot decide: 1.
    static int taskQueueStateFromMembers(int readResult, const CHIntent& expanded);
    // The whole read: the count first (kept in count), the expanded collection only when the
    // queue holds tasks; 0 for an empty queue.
    static int readTaskQueue(const std::function<int()>& readCount,
                             const std::function<int(CHIntent& expanded)>& readExpanded,
                             int& count);
    // The update-mode code from the queue code (1, 86, 88, 89 or 0 for an empty queue), the
    // queued-updates setting and the count; lastUpdateComplete tells 89 from 87.
    // The decision's log lines are written here (not for 1). lastUpdateComplete is asked only
    // for 89.
    static int updateModeFromQueue(int queueCode, bool queuedUpdatesEnabled, int taskCount,
                                   bool baselineEmpty,
                                   const std::function<bool()>& lastUpdateComplete);

    // --- deploy schedule ---
    static constexpr int kScheduleUnchanged = 0;
    struct ScheduleInputs {
        QString state;                    // the console's install state
        QString via;                      // InstallOrStageOccurredViaMode
        QStringList ids;                  // full message ids of AdditionalMessageIDs
        QString option;                   // ScheduleOptions
        QDateTime when;                   // the deploy time (invalid when unparsable)
        std::function<QString()> now;     // controller time, read only where a rule needs it
        std::function<bool()> selfUpdate; // read only where a rule needs it
    };
    // The code to set, or kScheduleUnchanged.
    static int scheduleTransition(const ScheduleInputs& in);
    // Fills the agent's "Schedule" object; dateTime/option empty when there is no schedule.
    static void fillScheduleObject(CHIntent& schedule, const QString& dateTime,
                                   const QString& option, int state);

    // --- console settings synchronisation ---
    struct TakeOverInputs {
        bool stateChange = false;
        bool redfish = true;
        bool tarpon = false;
        QString consoleState; // V
        QString agentState;   // the agent's RequestStatus
        QString installType;
        bool installTypeRead = true;
        bool queuedFlagPresent = false;
        bool queuedFlag = false;
    };
    enum TakeOver { ScheduleOnly, TakeOverRequest };
    // The gates before a take-over (logged as they refuse); writeQueuedFlag is set when the
    // console's EnableVexaQueuedUpdates is to be copied.
    static TakeOver takeOverDecision(const TakeOverInputs& in, bool& writeQueuedFlag);
    // "None" for an absent, empty or "null" baseline link.
    static QString baselineUriForRequest(const QString& consoleUri, bool present);

    // --- agent state publication ---
    // The request state written when the console changed its state under a running request;
    // empty when nothing is written.
    static QString failedRequestState(const QString& requestState);
    // The ten-object AdditionalMessageIDs list with one new message first.
    static HIntentList additionalMessageList(const QString& messageId, const QString& arguments,
                                             bool split);

    // --- operation requestor ---
    enum RequestorAction { KeepRequestor, SetConsole, SetAdministrator, SetAdministratorAndReset };
    static RequestorAction requestorAction(bool consolePageAvailable, const QString& requestor,
                                           const CHIntent& consolePage);

    // --- detail-log upload ---
    static constexpr qint64 kChunkSize = 15280;
    static int chunkCount(qint64 archiveSize);
    // One BLOB command text → 0 or 1; the list command's key names come back one a line.
    using BlobRunner = std::function<int(const QString& command, QString& response)>;
    // Uploads the archive's chunks and count into the "tmp" namespace through run, using
    // private files in workDir. 0, 1 (count write failed), 61 (no archive), 62 (count file),
    // 63 (chunks). The archive is deleted, except after a failed count write.
    static int uploadLogArchive(const QString& archivePath, const QString& workDir,
                                const BlobRunner& run);
    // Writes every chunk; 0 when all were written, 1 otherwise (the count reverted).
    static int writeLogChunks(int count, const QString& workDir, const QString& archivePath,
                              const QStringList& existingKeys, const BlobRunner& run);
    // Sets the count key back to 0.
    static void revertLogChunks(const QString& workDir, const BlobRunner& run);
};
