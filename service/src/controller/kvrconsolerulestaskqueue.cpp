// The controller's update task queue and the update-mode decision drawn from it.
#include "kvrconsolerules.h"

#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"
#include "operatingsystemsettingsnames.h"
#include "vexataskqueuenames.h"

// The list order decides, not the kind of activity: a finished task followed by a running and a
// pending one gives 88, the pending one is not reached.
int CKVRConsoleRules::taskQueueStateFromMembers(int readResult, const CHIntent& expanded)
{
    // A failed read leaves no members: reading that as "all tasks done" would report a
    // completed queued update that never ran.
    if (readResult != 0)
        return kTaskQueueFailed;
    bool ok = false;
    const HIntentList tasks = expanded.getHIntentList(TaskQueueNames::kMembers, ok);
    for (const HSharedPtr& task : tasks) {
        // An entry that is null or whose state is not text is passed over, as if it were not
        // active.
        if (!task || task->getMemberType(TaskQueueNames::kState) != HMemberType::String)
            continue;
        const QString state = task->getString(TaskQueueNames::kState, ok);
        if (state.compare(TaskQueueNames::kPending, Qt::CaseInsensitive) == 0)
            return VexaQueuedUpdatePending;
        if (state.compare(TaskQueueNames::kInProgress, Qt::CaseInsensitive) == 0)
            return VexaQueuedUpdateInProgress;
    }
    return VexaQueuedUpdateCompleted;
}

int CKVRConsoleRules::readTaskQueue(const std::function<int()>& readCount,
                                    const std::function<int(CHIntent& expanded)>& readExpanded,
                                    int& count)
{
    // count is the caller's and keeps what was read, even a negative value; zero and below both
    // skip the expanded read.
    count = readCount();
    if (count <= 0)
        return 0;
    CHIntent expanded;
    const int rc = readExpanded(expanded);
    return taskQueueStateFromMembers(rc, expanded);
}

int CKVRConsoleRules::updateModeFromQueue(int queueCode, bool queuedUpdatesEnabled, int taskCount,
                                          bool baselineEmpty,
                                          const std::function<bool()>& lastUpdateComplete)
{
    // Nothing can be decided without a queue reading, so neither the setting nor
    // lastUpdateComplete is looked at.
    if (queueCode == kTaskQueueFailed)
        return kTaskQueueFailed;
    int code = queueCode;
    // 89 stands only when the callback confirms it; a missing callback counts as not confirmed and
    // gives 87.
    if (code == VexaQueuedUpdateCompleted && !(lastUpdateComplete && lastUpdateComplete()))
        code = VexaQueuedUpdateRebootRequired;
    ZUVO_LOG_INFO(QStringLiteral("Vexa Task Queue contains %1 number of entries.").arg(taskCount));
    ZUVO_LOG_INFO(
        QStringLiteral("Vexa queued update flag is : %1.").arg(queuedUpdatesEnabled ? 1 : 0));
    ZUVO_LOG_INFO(QStringLiteral("Baseline URI empty is : %1.")
                      .arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")));
    // The setting and the count override the queue code: with the setting off a running task, 88,
    // still gives 84, and so does the 0 of an empty queue with the setting on.
    if (queuedUpdatesEnabled) {
        if (taskCount <= 0)
            code = kNoQueuedUpdateWork;
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Vexa queued update flag is : %1 in brenmoor mode.").arg(0));
        code = kNoQueuedUpdateWork;
    }
    return code;
}
