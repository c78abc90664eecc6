// CKVRInterface: the requestor, the request reset and the task-settings copy.
// The rules it runs are CKVRConsoleRules.
#include "kvrinterface.h"

#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrconsolerules.h"
#include "logger.h"
#include "restresult.h"
#include "tasksettingsnames.h"
#include "vztasksettingsnames.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

namespace
{
const QString kZuvoNs = ZuvoNames::kNamespace;
const QString kRequestor = ZuvoNames::kOperationRequestor;
} // namespace

// The stored requestor is read before the console page is refreshed, and requestorAction then
// picks one of four actions from the page's availability, the stored value and m_vzsettingsns. The
// return value is 0 when the requestor is kept, otherwise the code of the requestor write.
int CKVRInterface::checkOperationRequestor(QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const QString requestor = getString(kZuvoNs, kRequestor, etag);
    const bool available = getCorlaneSettingsPage();
    switch (CKVRConsoleRules::requestorAction(available, requestor, m_vzsettingsns)) {
    case CKVRConsoleRules::SetConsole:
        return setString(kZuvoNs, kRequestor, ZuvoNames::kRequestorConsole, etag);
    case CKVRConsoleRules::SetAdministrator:
        return setString(kZuvoNs, kRequestor, ZuvoNames::kRequestorAdministrator, etag);
    case CKVRConsoleRules::SetAdministratorAndReset: {
        // The reset runs whether or not this write went through, and the caller gets the code of
        // the write alone.
        const int rc = setString(kZuvoNs, kRequestor, ZuvoNames::kRequestorAdministrator, etag);
        resetRequestStatus(etag);
        return rc;
    }
    case CKVRConsoleRules::KeepRequestor:
        break;
    }
    return 0;
}

// The reloads run in a fixed order: tool pages, console page, task queue, then the requestor. A
// failure in either of the first two returns at once, so the requestor and the operation time are
// left as they were.
int CKVRInterface::setOperationRequestor(bool reloadToolPages, bool reloadConsolePage,
                                         bool reloadTaskQueue, bool updateRequestor, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    int result = 0;
    if (reloadToolPages) {
        for (const QString& ns : {kZuvoNs, NS_SETTINGS}) {
            resetNamespace(ns);
            const int rc = refreshPage(ns, etag, false);
            if (rc != 0)
                return rc;
        }
        if (m_istarpon) {
            // NoContent passes the check as well as Ok. It stays in result, so it is what the
            // method returns unless a later read overwrites it.
            result = m_kvradapter->getTaskSettingsPage(m_tasksettingsns, etag);
            if (result != RestResult::Ok && result != RestResult::NoContent)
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
            if (result != RestResult::Ok && result != RestResult::NoContent)
                return result;
        }
    }
    // A failed queue read does not hold back the requestor update below, but its code is still
    // returned.
    if (reloadTaskQueue)
        result = m_kvradapter->getTaskQueuePage(m_taskqueuens, etag);
    // The outcome of the requestor check is only logged and does not touch result. The operation
    // time is set in both cases.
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

// The answer is m_vzpageavailable, not the code of refreshPage, and the etag of this read stays
// local.
bool CKVRInterface::getCorlaneSettingsPage()
{
    Guard guard(m_kvradapter->processMutex());
    QString etag;
    refreshPage(NS_WZ_SERVER_SETTINGS, etag, false);
    return m_vzpageavailable;
}

// Returns the code of the first refused write, or 0 when none was refused. If the writes of
// kMessageId and kUriBaseline fail with 5 and 7, the result is 5 and refused, when given, holds
// both names in that order.
int CKVRInterface::resetRequestStatus(QString& etag, QStringList* refused)
{
    Guard guard(m_kvradapter->processMutex());
    // Every member is tried: one the controller refused says nothing about the next.
    int result = 0;
    const auto reset = [&](const QString& name, const std::function<int()>& write) {
        const int rc = sentOutcome(write);
        if (rc == 0)
            return;
        if (result == 0)
            result = rc;
        if (refused)
            *refused << name;
    };
    using namespace SettingsNames;
    reset(kRequestStatus, [&] { return setString(NS_SETTINGS, kRequestStatus, kIdle, etag); });
    reset(kMessageId, [&] { return setString(NS_SETTINGS, kMessageId, QString(), etag); });
    reset(kAdditionalMessageIds,
          [&] { return setHIntentList(NS_SETTINGS, kAdditionalMessageIds, HIntentList(), etag); });
    // The marker kNoBaseline is stored here, not an empty string; checkUpdateMode counts both as
    // no baseline.
    reset(kUriBaseline, [&] { return setString(NS_SETTINGS, kUriBaseline, kNoBaseline, etag); });
    reset(kUriBaselineVersion,
          [&] { return setString(NS_SETTINGS, kUriBaselineVersion, QString(), etag); });
    return result;
}

// The index only decides whether there is something to copy; the whole list is written, not one
// entry. With three tasks, index 2 copies all three, while -1 or 3 ends with the code of the read.
int CKVRInterface::syncTaskSettings(int taskIndex)
{
    Guard guard(m_kvradapter->processMutex());
    QString etag;
    CTaskSettingsNS tasks;
    const int read = getTaskSettings(tasks, etag);
    bool ok = false;
    const HIntentList list = tasks.getHIntentList(TaskSettingsNames::kTaskSettings, ok);
    if (!ok || taskIndex < 0 || taskIndex >= list.size()) {
        ZUVO_LOG_ERROR(QStringLiteral("Nothing to sync"));
        return read;
    }
    return setHIntentList(NS_VZ_TASK_SETTINGS, VZTaskSettingsNames::kTaskSettings, list, etag);
}
