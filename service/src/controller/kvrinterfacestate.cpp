// CKVRInterface: publication to the console page; the rules it runs are CKVRConsoleRules.
#include "kvrinterface.h"

#include "global.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrconsolerules.h"
#include "logger.h"
#include "messageidcode.h"
#include "operatingsystemsettingsnames.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"
#include "wztoolssysteminventorynames.h"

namespace
{
// File names of the failed dependency components of the local inventory copy.
QStringList failedDependencyFiles()
{
    // An inventory that can't be loaded, or has no component inventory, gives an empty list, which
    // syncDeployResultToVZ takes as no failed dependency.
    QStringList files;
    bool ok = false;
    HSharedPtr inventory =
        CHIntent::tryLoadFromMetadataFile(QStringLiteral("CSystemInventory"), ok);
    if (!ok || !inventory || !inventory->hasMember(InventoryNames::kComponentInventory))
        return files;
    for (const HSharedPtr& c :
         inventory->getHIntentList(InventoryNames::kFailedDependencyComponents, ok)) {
        // Null entries and entries without a file name are left out, so the list can be shorter
        // than the number of failed components.
        bool named = false;
        const QString name =
            c ? c->getString(QStringLiteral("ComponentFileName"), named) : QString();
        if (named)
            files << name;
    }
    return files;
}
} // namespace

// Both agent pages are refreshed first, since the request status and the requestor are read from
// their cached copies. A requestor that is not the console ends the call with 0 and nothing
// published. Otherwise the console page is read anew and compared with the cached one, and that
// comparison selects what is published and which code is returned.
int CKVRInterface::syncToolsToVZ(QString& etag, bool queuedMode, bool putWhole)
{
    Guard guard(m_kvradapter->processMutex());
    refreshPage(NS_SETTINGS, etag, false);
    bool ok = false;
    const QString rs = m_settingsns.getString(SettingsNames::kRequestStatus, ok);
    refreshPage(ZuvoNames::kNamespace, etag, false);
    const QString requestor = m_toolsns.getString(ZuvoNames::kOperationRequestor, ok);
    if (!ok || !CKVRConsoleRules::isConsoleRequestor(requestor)) {
        ZUVO_LOG_INFO(
            QStringLiteral("Operation requestor is not VZ; skipping update to VZ namespace"));
        return 0;
    }
    // The new read goes into a local object so that m_vzsettingsns keeps the earlier copy. The
    // comparison needs both, and reading into the member would leave nothing to compare.
    COperatingSystemSettingsNS fresh;
    if (m_kvradapter->getBaselineSettingsPage(fresh, etag) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to read OS Settings name space"));
        return 1;
    }
    if (isVZStatePending(fresh, m_vzsettingsns) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("State mismatch in VZ detected"));
        // An empty answer means this request status has no failed counterpart, and the agent's own
        // settings are then left alone.
        const QString failed = CKVRConsoleRules::failedRequestState(rs);
        if (!failed.isEmpty()) {
            const int rc = setString(NS_SETTINGS, SettingsNames::kRequestStatus, failed, etag);
            if (rc == 0)
                ZUVO_LOG(CLogger::Info,
                         QStringLiteral("Successfully set the requestStatus in ZUVO settings to %1")
                             .arg(failed),
                         7);
            // Tried even when the status write above failed. Its own failure only leaves out the
            // log line, while a failed status write ends the call before anything is published.
            if (setString(NS_SETTINGS, SettingsNames::kUpdateSubOperationAllowed,
                          SettingsNames::kIgnore, etag) == 0)
                ZUVO_LOG(
                    CLogger::Info,
                    QStringLiteral(
                        "Successfully set the Update sub Operation allowed in ZUVO settings to %1")
                        .arg(SettingsNames::kIgnore),
                    7);
            if (rc != 0)
                return rc;
        }
        // The caller learns of the mismatch from StateChangedInServerSettings, whatever this
        // publication returned.
        syncDeployResultToVZ(fresh, false, putWhole);
        return StateChangedInServerSettings;
    }
    ZUVO_LOG_INFO(QStringLiteral("No state mismatch in VZ"));
    // Queued work publishes only a message id and a time; other work publishes the full result.
    // The 0 returned afterwards says that the states matched, not that the publication was
    // accepted.
    if (isQueuedUpdatePending() || queuedMode)
        syncInstallStateToVZ(fresh);
    else
        syncDeployResultToVZ(fresh, false, putWhole);
    return 0;
}

// Sends an InstallState with a message id and a timestamp but no state. It returns 1 without
// writing when the gate refuses the page or the agent's settings hold no message id.
int CKVRInterface::syncInstallStateToVZ(const CHIntent& freshConsolePage)
{
    Guard guard(m_kvradapter->processMutex());
    if (!getInstallState(freshConsolePage, m_vzsettingsns)) {
        ZUVO_LOG_WARN(QStringLiteral(
            "State in VZ name space is pending/uninitialized; skipping update to VZ\n"));
        return 1;
    }
    if (!m_vzsettingsns.hasMember(ConsoleNames::kInstallState))
        ZUVO_LOG_INFO(QStringLiteral("InstallState is NUll\n"));
    bool ok = false;
    const QString messageId = m_settingsns.getString(SettingsNames::kMessageId, ok);
    if (!ok)
        return 1;
    QString etag;
    HSharedPtr published(new CHIntent());
    published->setString(ConsoleNames::kMessageId, messageId);
    published->setString(ConsoleNames::kInstalledStateTimestamp, getCurrentVexaDateTime(etag));
    return setHIntent(NS_WZ_SERVER_SETTINGS, ConsoleNames::kInstallState, published, etag);
}

// Builds a new InstallState from the agent's cached settings and the failed components of the
// inventory. The cached console page decides which optional members go in. With force only the
// gate is skipped; a missing message id still ends the call with 1.
int CKVRInterface::syncDeployResultToVZ(const CHIntent& freshConsolePage, bool force, bool putWhole)
{
    Guard guard(m_kvradapter->processMutex());
    const QStringList failedFiles = failedDependencyFiles();
    if (!force && !getInstallState(freshConsolePage, m_vzsettingsns)) {
        ZUVO_LOG_INFO(QStringLiteral(
            "State in VZ name space is pending/uninitialized; skipping update to VZ\n"));
        return 1;
    }
    bool ok = false;
    HSharedPtr cached = m_vzsettingsns.getHIntent(ConsoleNames::kInstallState, ok);
    // No cached InstallState is not an error: the new one is then published without the optional
    // members.
    if (!ok || !cached) {
        cached.reset();
        ZUVO_LOG_INFO(QStringLiteral("InstallState is NUll\n"));
    }
    const QString messageId = m_settingsns.getString(SettingsNames::kMessageId, ok);
    if (!ok)
        return 1;
    const QString rs = m_settingsns.getString(SettingsNames::kRequestStatus, ok);
    HIntentList messages = m_settingsns.getHIntentList(SettingsNames::kAdditionalMessageIds, ok);
    const QString via = m_settingsns.getString(SettingsNames::kInstallOrStageOccurredViaMode, ok);
    // The list is published only if the console's own InstallState already has that member; the
    // install mode further down follows the same rule.
    const bool withMessages = cached && cached->hasMember(ConsoleNames::kAdditionalMessageIds);
    // Three things must hold together: a failed file, the status kActivated in any letter case,
    // and a message list on the console's side. With one failed file but another status, the
    // status and message id go out unchanged.
    const bool failedDependency = !failedFiles.isEmpty() &&
                                  rs.compare(SettingsNames::kActivated, Qt::CaseInsensitive) == 0 &&
                                  withMessages;
    HSharedPtr published(new CHIntent());
    published->setString(ConsoleNames::kState,
                         failedDependency ? ConsoleNames::kInstallFailed : rs);
    published->setString(ConsoleNames::kMessageId,
                         failedDependency ? CGlobal::messageIdName(FailedDependencyComponent)
                                          : messageId);
    if (withMessages) {
        if (failedDependency) {
            // The entry is added behind the agent's own messages. Files a.exe and b.exe give one
            // entry whose single argument is "a.exe,b.exe".
            HSharedPtr entry(new CHIntent());
            entry->setString(ConsoleNames::kMessageId,
                             CGlobal::messageIdName(FailedDependencyComponent));
            // The message takes the names as its one argument.
            entry->setStringList(ConsoleNames::kMessageArgs,
                                 QStringList(failedFiles.join(QLatin1Char(','))));
            messages.append(entry);
        }
        published->setHIntentList(ConsoleNames::kAdditionalMessageIds, messages);
    }
    if (cached && cached->hasMember(ConsoleNames::kInstallOrStageOccurredViaMode))
        published->setString(ConsoleNames::kInstallOrStageOccurredViaMode, via);
    QString etag;
    published->setString(ConsoleNames::kInstalledStateTimestamp, getCurrentVexaDateTime(etag));
    if (!putWhole)
        return setHIntent(NS_WZ_SERVER_SETTINGS, ConsoleNames::kInstallState, published, etag);
    // The old InstallState is taken out before the new one goes in, so that none of its members is
    // carried over into the rewritten page.
    return rewriteConsolePage([&](CHIntent& page) {
        page.removeMember(ConsoleNames::kInstallState);
        page.setHIntent(ConsoleNames::kInstallState, published);
        return true;
    });
}

// Replaces the agent's additional messages and then publishes them. A failed write of the list
// returns early, so the console is not sent the old messages as if they were the new ones.
int CKVRInterface::syncMessagesToVZ(const QString& messageId, const QString& arguments, bool split)
{
    Guard guard(m_kvradapter->processMutex());
    const HIntentList list = CKVRConsoleRules::additionalMessageList(messageId, arguments, split);
    // With false only the agent's progress ids are cleared and the console page is not rewritten
    // here. It must come before the write below, or it would clear the new list.
    syncRequestorToVZ(false);
    ZUVO_LOG_INFO(QStringLiteral("Additional Messsage id is = %1").arg(messageId));
    QString etag;
    int rc = setHIntentList(NS_SETTINGS, SettingsNames::kAdditionalMessageIds, list, etag);
    if (rc != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to set additional message\n"));
        return rc;
    }
    // Asks for the whole page to be written. The code goes back to the caller as it is,
    // StateChangedInServerSettings included.
    rc = syncToolsToVZ(etag, false, true);
    if (rc != 0)
        ZUVO_LOG_INFO(QStringLiteral("Failed to sync data from ZUVO namespace to VZ namespace\n"));
    return rc;
}
