// Publication of the agent's request state to the console page.
#include "kvrconsolerules.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"

namespace
{
bool sameAny(const QString& a, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (a.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

constexpr int kAdditionalMessageSlots = 10;
} // namespace

QString CKVRConsoleRules::failedRequestState(const QString& requestState)
{
    if (sameAny(requestState, {"Staging", "Staged"}))
        return QStringLiteral("StageFailed");
    if (sameAny(requestState, {"Installing", "InstalledPendingReboot"}))
        return QStringLiteral("InstallFailed");
    if (sameAny(requestState, {"Activating", "Activated"}))
        return QStringLiteral("ActivateFailed");
    return QString();
}

HIntentList CKVRConsoleRules::additionalMessageList(const QString& messageId,
                                                    const QString& arguments, bool split)
{
    HIntentList list;
    HSharedPtr first(new CHIntent());
    first->setString(QStringLiteral("MessageID"), messageId);
    if (!arguments.isEmpty())
        first->setStringList(QStringLiteral("MessageArgs"),
                             split ? arguments.split(QLatin1Char(','), Qt::KeepEmptyParts)
                                   : QStringList{arguments});
    list.append(first);
    // The console shows a fixed number of message slots: the rest are cleared.
    for (int i = 1; i < kAdditionalMessageSlots; ++i) {
        HSharedPtr empty(new CHIntent());
        empty->setString(QStringLiteral("MessageID"), QString());
        list.append(empty);
    }
    return list;
}

// --- CKVRInterface: publication to the console page ---

namespace
{
const QString kBaselineLink =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");

// File names of the failed dependency components of the local inventory copy.
QStringList failedDependencyFiles()
{
    QStringList files;
    bool ok = false;
    HSharedPtr inventory = CHIntent::tryLoadFromMetadataFile(QStringLiteral("CSystemInventory"), ok);
    if (!ok || !inventory || !inventory->hasMember(QStringLiteral("ComponentInventory")))
        return files;
    for (const HSharedPtr& c : inventory->getHIntentList(QStringLiteral("FailedDependencyComponents"), ok)) {
        bool named = false;
        const QString name = c ? c->getString(QStringLiteral("ComponentFileName"), named) : QString();
        if (named)
            files << name;
    }
    return files;
}
} // namespace

int CKVRInterface::syncToolsToVZ(QString& etag, bool queuedMode, bool putWhole)
{
    refreshPage(NS_SETTINGS, etag, false);
    bool ok = false;
    const QString rs = m_settingsns.getString(QStringLiteral("RequestStatus"), ok);
    refreshPage(QStringLiteral("WZZUVO"), etag, false);
    const QString requestor = m_toolsns.getString(QStringLiteral("OperationRequestor"), ok);
    if (!ok || !CKVRConsoleRules::isConsoleRequestor(requestor)) {
        ZUVO_LOG_INFO(QStringLiteral("Operation requestor is not VZ; skipping update to VZ namespace"));
        return 0;
    }
    COperatingSystemSettingsNS fresh;
    if (m_kvradapter->getBaselineSettingsPage(fresh, etag) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to read OS Settings name space"));
        return 1;
    }
    if (isVZStatePending(fresh, m_vzsettingsns) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("State mismatch in VZ detected"));
        const QString failed = CKVRConsoleRules::failedRequestState(rs);
        if (!failed.isEmpty()) {
            const int rc = setString(NS_SETTINGS, QStringLiteral("RequestStatus"), failed, etag);
            if (rc == 0)
                ZUVO_LOG(CLogger::Info,
                         QStringLiteral("Successfully set the requestStatus in ZUVO settings to %1").arg(failed), 7);
            if (setString(NS_SETTINGS, QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"), etag) == 0)
                ZUVO_LOG(CLogger::Info,
                         QStringLiteral("Successfully set the Update sub Operation allowed in ZUVO settings to %1")
                             .arg(QStringLiteral("Ignore")),
                         7);
            if (rc != 0)
                return rc;
        }
        syncDeployResultToVZ(fresh, false, putWhole);
        return 17;
    }
    ZUVO_LOG_INFO(QStringLiteral("No state mismatch in VZ"));
    if (isQueuedUpdatePending() || queuedMode)
        syncInstallStateToVZ(fresh);
    else
        syncDeployResultToVZ(fresh, false, putWhole);
    return 0;
}

int CKVRInterface::syncInstallStateToVZ(const CHIntent& freshConsolePage)
{
    if (!getInstallState(freshConsolePage, m_vzsettingsns)) {
        ZUVO_LOG_WARN(QStringLiteral("State in VZ name space is pending/uninitialized; skipping update to VZ\n"));
        return 1;
    }
    if (!m_vzsettingsns.hasMember(QStringLiteral("InstallState")))
        ZUVO_LOG_INFO(QStringLiteral("InstallState is NUll\n"));
    bool ok = false;
    const QString messageId = m_settingsns.getString(QStringLiteral("MessageID"), ok);
    if (!ok)
        return 1;
    QString etag;
    HSharedPtr published(new CHIntent());
    published->setString(QStringLiteral("MessageID"), messageId);
    published->setString(QStringLiteral("InstalledStateTimestamp"), getCurrentVexaDateTime(etag));
    return setHIntent(NS_WZ_SERVER_SETTINGS, QStringLiteral("InstallState"), published, etag);
}

int CKVRInterface::syncDeployResultToVZ(const CHIntent& freshConsolePage, bool force, bool putWhole)
{
    const QStringList failedFiles = failedDependencyFiles();
    if (!force && !getInstallState(freshConsolePage, m_vzsettingsns)) {
        ZUVO_LOG_INFO(QStringLiteral("State in VZ name space is pending/uninitialized; skipping update to VZ\n"));
        return 1;
    }
    bool ok = false;
    HSharedPtr cached = m_vzsettingsns.getHIntent(QStringLiteral("InstallState"), ok);
    if (!ok || !cached) {
        cached.reset();
        ZUVO_LOG_INFO(QStringLiteral("InstallState is NUll\n"));
    }
    const QString messageId = m_settingsns.getString(QStringLiteral("MessageID"), ok);
    if (!ok)
        return 1;
    const QString rs = m_settingsns.getString(QStringLiteral("RequestStatus"), ok);
    HIntentList messages = m_settingsns.getHIntentList(QStringLiteral("AdditionalMessageIDs"), ok);
    const QString via = m_settingsns.getString(QStringLiteral("InstallOrStageOccurredViaMode"), ok);
    const bool withMessages = cached && cached->hasMember(QStringLiteral("AdditionalMessageIDs"));
    const bool failedDependency = !failedFiles.isEmpty()
                                  && rs.compare(QStringLiteral("Activated"), Qt::CaseInsensitive) == 0
                                  && withMessages;
    HSharedPtr published(new CHIntent());
    published->setString(QStringLiteral("State"), failedDependency ? QStringLiteral("InstallFailed") : rs);
    published->setString(QStringLiteral("MessageID"),
                         failedDependency ? QStringLiteral("FailedDependencyComponent") : messageId);
    if (withMessages) {
        if (failedDependency) {
            HSharedPtr entry(new CHIntent());
            entry->setString(QStringLiteral("MessageID"), QStringLiteral("FailedDependencyComponent"));
            entry->setStringList(QStringLiteral("MessageArgs"), failedFiles);
            messages.append(entry);
        }
        published->setHIntentList(QStringLiteral("AdditionalMessageIDs"), messages);
    }
    if (cached && cached->hasMember(QStringLiteral("InstallOrStageOccurredViaMode")))
        published->setString(QStringLiteral("InstallOrStageOccurredViaMode"), via);
    QString etag;
    published->setString(QStringLiteral("InstalledStateTimestamp"), getCurrentVexaDateTime(etag));
    if (!putWhole)
        return setHIntent(NS_WZ_SERVER_SETTINGS, QStringLiteral("InstallState"), published, etag);
    HSharedPtr page;
    const int got = m_kvradapter->getJsonResource(kBaselineLink, page, etag);
    // Only the console's own page is written back whole: a failed read would replace it with
    // one the agent made up.
    if (got != 0 || !page)
        return got != 0 ? got : 1;
    page->removeMember(QStringLiteral("InstallState"));
    page->setHIntent(QStringLiteral("InstallState"), published);
    return m_kvradapter->putResource(*page, kBaselineLink, etag);
}

int CKVRInterface::syncMessagesToVZ(const QString& messageId, const QString& arguments, bool split)
{
    const HIntentList list = CKVRConsoleRules::additionalMessageList(messageId, arguments, split);
    syncRequestorToVZ(false);
    ZUVO_LOG_INFO(QStringLiteral("Additional Messsage id is = %1").arg(messageId));
    QString etag;
    int rc = setHIntentList(NS_SETTINGS, QStringLiteral("AdditionalMessageIDs"), list, etag);
    if (rc != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to set additional message\n"));
        return rc;
    }
    rc = syncToolsToVZ(etag, false, true);
    if (rc != 0)
        ZUVO_LOG_INFO(QStringLiteral("Failed to sync data from ZUVO namespace to VZ namespace\n"));
    return rc;
}
