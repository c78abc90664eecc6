// CKVRInterface: the task queue read and the update-mode check.
// The rules it runs are CKVRConsoleRules.
#include "kvrinterface.h"

#include "global.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrconsolerules.h"
#include "logger.h"
#include "messageidcode.h"
#include "operatingsystemsettingsnames.h"
#include "wztoolssettingsnames.h"

namespace
{
// The $expand query asks a Redfish service to put the queue's members into the answer itself,
// where it would otherwise give only links to them.
const QString kExpandedTaskQueueLink =
    QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
}

// The rule receives two readers, one for the member count and one for the expanded queue, and
// decides itself which to call.
int CKVRInterface::readTaskQueueState()
{
    Guard guard(m_kvradapter->processMutex());
    return CKVRConsoleRules::readTaskQueue(
        [this] {
            QString etag;
            return getInt(NS_UPDATE_TASK_QUEUE, QStringLiteral("Members@odata.count"), etag);
        },
        [this](CHIntent& expanded) {
            HSharedPtr record;
            QString etag;
            const int rc = m_kvradapter->getJsonResource(kExpandedTaskQueueLink, record, etag);
            // Without a record the expanded page stays as it was passed in, and the code tells the
            // rule how the read went.
            if (record)
                expanded = *record;
            return rc;
        },
        m_taskqueuecount);
}

// Chooses between the console's settings and the agent's own, reads the task queue and keeps the
// resulting mode in m_updatemode. A controller without Redfish gets kTaskQueueNotSupported before
// any setting is read.
int CKVRInterface::checkUpdateMode()
{
    Guard guard(m_kvradapter->processMutex());
    if (!m_kvradapter->isRedfish()) {
        m_updatemode = CKVRConsoleRules::kTaskQueueNotSupported;
        return m_updatemode;
    }
    ZUVO_LOG_INFO(QStringLiteral("This system generation is Ryn10 or Higher."));
    QString etag;
    QString state;
    // The console counts only if its page is available and holds an install state other than
    // kUninitialized. The flag and the baseline are then both read from the same side, never one
    // from each.
    const bool console = m_vzpageavailable &&
                         CKVRConsoleRules::installStateOf(m_vzsettingsns, state) &&
                         state.compare(ConsoleNames::kUninitialized, Qt::CaseInsensitive) != 0;
    bool enabled = false;
    QString baseline;
    if (console) {
        enabled = getBool(NS_WZ_SERVER_SETTINGS, ConsoleNames::kEnableVexaQueuedUpdates, etag);
        baseline = getString(NS_WZ_SERVER_SETTINGS, ConsoleNames::kBaselineUri, etag);
    } else {
        enabled = getBool(NS_SETTINGS, SettingsNames::kEnableVexaQueuedUpdates, etag);
        baseline = getString(NS_SETTINGS, SettingsNames::kUriBaseline, etag);
    }
    const bool baselineEmpty = baseline.isEmpty() || baseline == SettingsNames::kNoBaseline;
    // Must run before the mode is worked out, because m_taskqueuecount is used in that call.
    const int queue = readTaskQueueState();
    m_updatemode =
        CKVRConsoleRules::updateModeFromQueue(queue, enabled, m_taskqueuecount, baselineEmpty, [&] {
            // On the console's side the answer is true unless the state is
            // kInstalledPendingReboot, so an unreadable state also gives true. On the agent's side
            // it is true only if the message id is that of VexaQueuedUpdateCompleted.
            if (console) {
                QString now;
                return !(CKVRConsoleRules::installStateOf(m_vzsettingsns, now) &&
                         now.compare(ConsoleNames::kInstalledPendingReboot, Qt::CaseInsensitive) ==
                             0);
            }
            QString messageEtag;
            return getString(NS_SETTINGS, SettingsNames::kMessageId, messageEtag)
                       .compare(CGlobal::messageIdName(VexaQueuedUpdateCompleted),
                                Qt::CaseInsensitive) == 0;
        });
    return m_updatemode;
}
