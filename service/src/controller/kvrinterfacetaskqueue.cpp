// The controller's update task queue and the update-mode decision drawn from it.
#include "kvrconsolerules.h"

#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"
#include "messageidcode.h"

int CKVRConsoleRules::taskQueueStateFromMembers(int readResult, const CHIntent& expanded)
{
    // A failed read leaves no members: reading that as "all tasks done" would report a
    // completed queued update that never ran.
    if (readResult != 0)
        return kTaskQueueFailed;
    bool ok = false;
    const HIntentList tasks = expanded.getHIntentList(QStringLiteral("Members"), ok);
    for (const HSharedPtr& task : tasks) {
        if (!task || task->getMemberType(QStringLiteral("State")) != HMemberType::String)
            continue;
        const QString state = task->getString(QStringLiteral("State"), ok);
        if (state.compare(QStringLiteral("Pending"), Qt::CaseInsensitive) == 0)
            return VexaQueuedUpdatePending;
        if (state.compare(QStringLiteral("InProgress"), Qt::CaseInsensitive) == 0)
            return VexaQueuedUpdateInProgress;
    }
    return VexaQueuedUpdateCompleted;
}

int CKVRConsoleRules::readTaskQueue(const std::function<int()>& readCount,
                                    const std::function<int(CHIntent& expanded)>& readExpanded,
                                    int& count)
{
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
    if (queueCode == kTaskQueueFailed)
        return kTaskQueueFailed;
    int code = queueCode;
    if (code == VexaQueuedUpdateCompleted && !(lastUpdateComplete && lastUpdateComplete()))
        code = VexaQueuedUpdateRebootRequired;
    ZUVO_LOG_INFO(QStringLiteral("Vexa Task Queue contains %1 number of entries.").arg(taskCount));
    ZUVO_LOG_INFO(QStringLiteral("Vexa queued update flag is : %1.").arg(queuedUpdatesEnabled ? 1 : 0));
    ZUVO_LOG_INFO(QStringLiteral("Baseline URI empty is : %1.")
                      .arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")));
    if (queuedUpdatesEnabled) {
        if (taskCount <= 0)
            code = kNoQueuedUpdateWork;
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Vexa queued update flag is : %1 in brenmoor mode.").arg(0));
        code = kNoQueuedUpdateWork;
    }
    return code;
}

// --- CKVRInterface: the task queue read and the update-mode check ---

namespace
{
const QString kExpandedTaskQueueLink = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
}

int CKVRInterface::readTaskQueueState()
{
    return CKVRConsoleRules::readTaskQueue(
        [this] {
            QString etag;
            return getInt(NS_UPDATE_TASK_QUEUE, QStringLiteral("Members@odata.count"), etag);
        },
        [this](CHIntent& expanded) {
            HSharedPtr record;
            QString etag;
            const int rc = m_kvradapter->getJsonResource(kExpandedTaskQueueLink, record, etag);
            if (record)
                expanded = *record;
            return rc;
        },
        m_taskqueuecount);
}

int CKVRInterface::checkUpdateMode()
{
    if (!m_kvradapter->isRedfish()) {
        m_updatemode = CKVRConsoleRules::kTaskQueueNotSupported;
        return m_updatemode;
    }
    ZUVO_LOG_INFO(QStringLiteral("This system generation is Ryn10 or Higher."));
    QString etag;
    QString state;
    const bool console = m_vzpageavailable && CKVRConsoleRules::installStateOf(m_vzsettingsns, state)
                         && state.compare(QStringLiteral("Uninitialized"), Qt::CaseInsensitive) != 0;
    bool enabled = false;
    QString baseline;
    if (console) {
        enabled = getBool(NS_WZ_SERVER_SETTINGS, QStringLiteral("EnableVexaQueuedUpdates"), etag);
        baseline = getString(NS_WZ_SERVER_SETTINGS, QStringLiteral("BaselineUri"), etag);
    } else {
        enabled = getBool(NS_SETTINGS, QStringLiteral("EnableVexaQueuedUpdates"), etag);
        baseline = getString(NS_SETTINGS, QStringLiteral("UriBaseline"), etag);
    }
    const bool baselineEmpty = baseline.isEmpty() || baseline == QStringLiteral("None");
    const int queue = readTaskQueueState();
    m_updatemode = CKVRConsoleRules::updateModeFromQueue(
        queue, enabled, m_taskqueuecount, baselineEmpty, [&] {
            if (console) {
                QString now;
                return !(CKVRConsoleRules::installStateOf(m_vzsettingsns, now)
                         && now.compare(QStringLiteral("InstalledPendingReboot"), Qt::CaseInsensitive) == 0);
            }
            QString messageEtag;
            return getString(NS_SETTINGS, QStringLiteral("MessageID"), messageEtag)
                       .compare(QStringLiteral("VexaQueuedUpdateCompleted"), Qt::CaseInsensitive) == 0;
        });
    return m_updatemode;
}
