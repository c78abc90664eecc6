// Who asked for the current update: the console while it drives the server, the
// administrator otherwise.
#include "kvrconsolerules.h"

#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"

CKVRConsoleRules::RequestorAction
CKVRConsoleRules::requestorAction(bool consolePageAvailable, const QString& requestor,
                                  const CHIntent& consolePage)
{
    // Both of the console's spellings name the console as requestor.
    const bool console = isConsoleRequestor(requestor);
    if (!consolePageAvailable && console)
        return SetAdministrator;
    bool ok = false;
    HSharedPtr installState = consolePage.getHIntent(QStringLiteral("InstallState"), ok);
    if (!ok || !installState) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to read from wzserversettings"));
        return KeepRequestor;
    }
    bool queued = consolePage.getBool(QStringLiteral("EnableVexaQueuedUpdates"), ok);
    if (!ok)
        queued = false;
    const QString state = installState->getString(QStringLiteral("State"), ok);
    ZUVO_LOG_INFO(QStringLiteral("state is  %1").arg(state));
    if (state.compare(QStringLiteral("Pending"), Qt::CaseInsensitive) == 0)
        return SetConsole;
    if (state.compare(QStringLiteral("Uninitialized"), Qt::CaseInsensitive) == 0)
        return console ? SetAdministratorAndReset : KeepRequestor;
    return queued ? SetConsole : KeepRequestor;
}

// --- CKVRInterface: the requestor, the request reset and the task-settings copy ---

namespace
{
const QString kZuvoNs = QStringLiteral("WZZUVO");
const QString kRequestor = QStringLiteral("OperationRequestor");
} // namespace

int CKVRInterface::checkOperationRequestor(QString& etag)
{
    const QString requestor = getString(kZuvoNs, kRequestor, etag);
    const bool available = getCorlaneSettingsPage();
    switch (CKVRConsoleRules::requestorAction(available, requestor, m_vzsettingsns)) {
    case CKVRConsoleRules::SetConsole:
        return setString(kZuvoNs, kRequestor, QStringLiteral("WZCorlane"), etag);
    case CKVRConsoleRules::SetAdministrator:
        return setString(kZuvoNs, kRequestor, QStringLiteral("OS Administrator"), etag);
    case CKVRConsoleRules::SetAdministratorAndReset: {
        const int rc = setString(kZuvoNs, kRequestor, QStringLiteral("OS Administrator"), etag);
        resetRequestStatus(etag);
        return rc;
    }
    case CKVRConsoleRules::KeepRequestor:
        break;
    }
    return 0;
}

int CKVRInterface::setOperationRequestor(bool reloadToolPages, bool reloadConsolePage,
                                         bool reloadTaskQueue, bool updateRequestor, QString& etag)
{
    int result = 0;
    if (reloadToolPages) {
        for (const QString& ns : {kZuvoNs, NS_SETTINGS}) {
            resetNamespace(ns);
            const int rc = refreshPage(ns, etag, false);
            if (rc != 0)
                return rc;
        }
        if (m_istarpon) {
            result = m_kvradapter->getTaskSettingsPage(m_tasksettingsns, etag);
            if (result != 0 && result != 20)
                return result;
        }
    }
    if (reloadConsolePage) {
        resetNamespace(NS_WZ_SERVER_SETTINGS);
        const int rc = refreshPage(NS_WZ_SERVER_SETTINGS, etag, false);
        if (rc != 0)
            return rc;
        if (m_istarpon) {
            result = m_kvradapter->getVZTaskSettingsPage(m_vztasksettingsns, etag);
            if (result != 0 && result != 20)
                return result;
        }
    }
    if (reloadTaskQueue)
        result = m_kvradapter->getTaskQueuePage(m_taskqueuens, etag);
    if (updateRequestor) {
        if (checkOperationRequestor(etag) == 0)
            ZUVO_LOG_INFO(QStringLiteral("Successfully set the Operation Requestor to %1")
                              .arg(getString(kZuvoNs, kRequestor, etag)));
        else
            ZUVO_LOG_ERROR(QStringLiteral("Failed to set the operation requestor"));
        setLastOperationTime(etag);
    }
    return result;
}

bool CKVRInterface::getCorlaneSettingsPage()
{
    QString etag;
    refreshPage(NS_WZ_SERVER_SETTINGS, etag, false);
    return m_vzpageavailable;
}

int CKVRInterface::resetRequestStatus(QString& etag)
{
    setString(NS_SETTINGS, QStringLiteral("RequestStatus"), QStringLiteral("Idle"), etag);
    setString(NS_SETTINGS, QStringLiteral("MessageID"), QString(), etag);
    setHIntentList(NS_SETTINGS, QStringLiteral("AdditionalMessageIDs"), HIntentList(), etag);
    setString(NS_SETTINGS, QStringLiteral("UriBaseline"), QStringLiteral("None"), etag);
    return setString(NS_SETTINGS, QStringLiteral("UriBaselineVersion"), QString(), etag);
}

int CKVRInterface::syncTaskSettings(int taskIndex)
{
    QString etag;
    CTaskSettingsNS tasks;
    const int read = getTaskSettings(tasks, etag);
    bool ok = false;
    const HIntentList list = tasks.getHIntentList(QStringLiteral("TaskSettings"), ok);
    if (!ok || taskIndex < 0 || taskIndex >= list.size()) {
        ZUVO_LOG_ERROR(QStringLiteral("Nothing to sync"));
        return read;
    }
    return setHIntentList(NS_VZ_TASK_SETTINGS, QStringLiteral("TaskSettings"), list, etag);
}
