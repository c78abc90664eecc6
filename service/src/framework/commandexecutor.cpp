/*
 * Publishes how a command is going: to the console and log for the operator, and to the settings
 * namespace for the controller. A state change runs through setStateAndMessage, which clears the
 * previous ids, writes message and state, releases the request gate, adds detail records where
 * there are some and syncs last, so that the sync carries the finished set. Progress ids and plain
 * id updates take shorter paths that leave the state alone. The metadata pointer is used without a
 * null check and must be valid before any publishing call.
 */
#include "commandexecutor.h"

#include "global.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "requestgatelock.h"

#include <stdexcept>

namespace
{
const QString kTools = QStringLiteral("WZZUVO");
const QString kSettings = QStringLiteral("Settings");
const QString kInventory = QStringLiteral("SystemInventory");
const QString kUpdateSubOperationAllowed = QStringLiteral("UpdateSubOperationAllowed");
const QString kAdditionalMessageIds = QStringLiteral("AdditionalMessageIDs");

// Ignores case, so "activated" takes the same branches as "Activated"; the plain == comparisons in
// setStateAndMessage do not.
bool isOneOf(const QString& state, std::initializer_list<const char*> states)
{
    for (const char* s : states)
        if (state.compare(QLatin1String(s), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// MessageID is set even when it is empty, which is how a padding record is made. MessageArgs is
// left out altogether when there are no arguments.
HSharedPtr additionalMessage(const QString& messageId, const QStringList& arguments = {})
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("MessageID"), messageId);
    if (!arguments.isEmpty())
        record->setStringList(QStringLiteral("MessageArgs"), arguments);
    return record;
}
} // namespace

CCommandExecutor::CCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata)
    : m_serviceMode(serviceMode), m_quiet(quiet), m_metadata(metadata)
{
}

CCommandExecutor::~CCommandExecutor() = default;

// The base ignores the value; an executor that depends on it has to override this slot.
void CCommandExecutor::setOverrideFlag(bool) {}

void CCommandExecutor::setParameterList(QList<HSharedPtr>) {}

QStringList CCommandExecutor::failedOptions() const
{
    return QStringList();
}

QStringList CCommandExecutor::settingsWritten() const
{
    return QStringList();
}

void CCommandExecutor::setIsRebootAllowedFlag(bool) {}

bool CCommandExecutor::isActivationPending()
{
    return false;
}

bool CCommandExecutor::isCommandAllowed()
{
    throw std::runtime_error("isCommandAllowed() is not implemented");
}

void CCommandExecutor::printMessage(const QString& message, bool simplify, bool newline, int type,
                                    int auditType)
{
    if (message.isEmpty())
        return;
    // The simplified text is also what gets logged: "a  b\n" is printed and logged as "a b", so a
    // message whose layout matters has to pass simplify as false.
    const QString text = simplify ? message.simplified() : message;
    if (!m_serviceMode && !m_quiet)
        CGlobal::printToConsole(text, newline);
    // Only Information passes the caller's auditType on; errors and warnings are logged with 0
    // whatever was given.
    switch (type) {
    case Information:
        ZUVO_LOG(CLogger::Info, text, auditType);
        break;
    case Error:
        ZUVO_LOG(CLogger::Error, text, 0);
        break;
    case Warning:
        ZUVO_LOG(CLogger::Warn, text, 0);
        break;
    default:
        break;
    }
}

const QString& CCommandExecutor::inventoryNotPublished()
{
    static const QString text =
        QStringLiteral("The inventory results could not be published to the controller yet; "
                       "they will be sent at the next synchronisation");
    return text;
}

int CCommandExecutor::writeInventory(MetadataInterface& metadata,
                                     const CWZToolsSystemInventoryNS& page)
{
    // The result goes back unchanged, so the caller still sees every failed write although the
    // operator is told of the first one only.
    const int rc = metadata.setSystemInventory(page);
    if (rc != 0)
        tellInventoryNotPublished();
    return rc;
}

void CCommandExecutor::tellInventoryNotPublished()
{
    // The flag belongs to the object and nothing resets it, so an executor that is run twice stays
    // silent the second time.
    if (m_inventoryToldUnpublished)
        return;
    m_inventoryToldUnpublished = true;
    printMessage(inventoryNotPublished(), true, true, Warning);
}

int CCommandExecutor::setStateAndMessage(const QString& state, int resultCode)
{
    // These lists are throwaways: a failed-dependency id added on the way is still published, but
    // the caller of this overload never sees it.
    QList<int> ids;
    QList<QStringList> args;
    return setStateAndMessage(state, resultCode, ids, false, args, QString());
}

int CCommandExecutor::setStateAndMessage(const QString& state, int resultCode,
                                         QList<int>& additionalIds,
                                         bool keepActivatedFromDependencyCheck,
                                         QList<QStringList>& messageArgs,
                                         const QString& updateManagerMessageId)
{
    ZUVO_LOG_INFO(QStringLiteral("retCode=%1").arg(resultCode));
    const QString name = CGlobal::messageIdName(resultCode);
    ZUVO_LOG_INFO(QStringLiteral("messageID=%1").arg(name));
    ZUVO_LOG_INFO(QStringLiteral("AdditionalMessageID count=%1").arg(additionalIds.size()));

    // The controller keeps the previous request's ids until they are cleared.
    m_metadata->syncRequestorToVZ(false);

    if (isOneOf(state, {"Activated", "InstallFailed", "StageFailed", "ScheduleFailed",
                        "ActivateFailed"})) {
        const QString ignore = QStringLiteral("Ignore");
        if (m_metadata->setString(kSettings, kUpdateSubOperationAllowed, ignore) == 0)
            ZUVO_LOG_INFO(
                QStringLiteral("Update sub operation allowed successfully set to %1").arg(ignore));
    }

    if (isOneOf(state, {"ScheduleFailed"}) && resultCode == ScheduleMissed) {
        const QString mode = m_metadata->getString(kTools, QStringLiteral("Mode"));
        if (mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive)) {
            const QString allowed = m_metadata->getString(kSettings, kUpdateSubOperationAllowed);
            const auto is = [](const QString& a, const char* b) {
                return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
            };
            if ((is(mode, "autodeploy") && is(allowed, "Stage")) ||
                (is(mode, "autodeployreboot") &&
                 (is(allowed, "Stage") || is(allowed, "StageDeploy")))) {
                additionalIds.append(WaitingForUpdateManagerInstruction);
                ZUVO_LOG_WARN(QStringLiteral("Schedule is missed due to %1")
                                  .arg(CGlobal::messageIdName(WaitingForUpdateManagerInstruction)));
            }
        }
    }

    // A code without a name ends here with RequestStatus and MessageID untouched, though the steps
    // above have already taken effect.
    if (name.isEmpty())
        return resultCode;

    // The message is written first and || stops at the first failure, so a failed MessageID write
    // leaves RequestStatus as it was.
    if (m_metadata->setString(kSettings, QStringLiteral("MessageID"), name) != 0 ||
        m_metadata->setString(kSettings, QStringLiteral("RequestStatus"), state) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to set state & message\n"));
        return resultCode;
    }
    // Released only after both members are written, so whoever gets the gate next finds a message
    // and state that belong together. The early returns above do not release it.
    CRequestGateLock::release();
    ZUVO_LOG(CLogger::Info, QStringLiteral("State successfully set to %1").arg(state), 7);
    ZUVO_LOG(CLogger::Info, QStringLiteral("MessageID successfully set to %1").arg(name), 7);

    // The check may append to both lists, so it has to run before the records are built from them.
    // The caller's flag exempts Activated only; the two failure states and the pending reboot are
    // checked regardless.
    if (isOneOf(state, {"InstallFailed", "InstalledPendingReboot", "ActivateFailed"}) ||
        (isOneOf(state, {"Activated"}) && !keepActivatedFromDependencyCheck))
        checkFailedDependencies(additionalIds, messageArgs);

    if (!additionalIds.isEmpty() || !updateManagerMessageId.isEmpty()) {
        m_metadata->setHIntentList(
            kSettings, kAdditionalMessageIds,
            buildAdditionalMessage(additionalIds, messageArgs, updateManagerMessageId));
        ZUVO_LOG_INFO(
            QStringLiteral("RetCode for messageArgs for additional message id is %1").arg(name));
    }

    // Zero means that the state says nothing about the mode, and the member then keeps its earlier
    // value. For example, Installing in service mode records DeployedInAutoMode, while
    // InstallFailed writes nothing.
    int via = 0;
    if (state == QLatin1String("Staging"))
        via = m_serviceMode ? StagedInAutoMode : StagedInOnDemandMode;
    else if (state == QLatin1String("Installing") || state == QLatin1String("Activated"))
        via = m_serviceMode ? DeployedInAutoMode : DeployedInOnDemandMode;
    if (via != 0)
        m_metadata->setString(kSettings, QStringLiteral("InstallOrStageOccurredViaMode"),
                              CGlobal::messageIdName(via));

    // From here on the result is that of the sync, not resultCode: a failure state that was
    // published and synced returns 0.
    return syncToConsole();
}

void CCommandExecutor::checkFailedDependencies(QList<int>& additionalIds,
                                               QList<QStringList>& messageArgs)
{
    // Without the inventory flag both lists stay as they came in.
    if (!m_metadata->getBool(kInventory, QStringLiteral("HasFailedDependencies")))
        return;
    additionalIds.append(FailedDependencyComponent);
    QStringList names;
    for (const HSharedPtr& record :
         m_metadata->getHIntentList(kInventory, QStringLiteral("FailedDependencyComponents"))) {
        if (!record)
            continue;
        // A record without a readable name is skipped: of two records where only one names a.exe,
        // the argument becomes "a.exe".
        bool ok = false;
        const QString name = record->getString(QStringLiteral("ComponentFileName"), ok);
        if (ok)
            names.append(name);
    }
    // One argument, as the message declares, even when no name could be read.
    messageArgs.append(QStringList(names.join(QLatin1Char(','))));
}

// A request changed in the meantime is shown to the operator, any other failure is only logged.
// Both codes go back to the caller; nothing is retried or rolled back here.
int CCommandExecutor::syncToConsole()
{
    const int rc = m_metadata->syncToolsToVZ(false, false);
    if (rc == StateChangedInServerSettings)
        printMessage(
            QStringLiteral(
                "Operation request was changed unexpectedly while processing previous request"),
            true, true, Error, 0);
    else if (rc != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Failed to sync data from ZUVO namespace to VZ namespace\n"));
    return rc;
}

// Arguments are matched to ids by position, so messageArgs.at(i) has to belong to
// additionalIds.at(i). An id that takes no arguments needs an empty list in its place if a later
// id has some.
HIntentList CCommandExecutor::buildAdditionalMessage(QList<int> additionalIds,
                                                     QList<QStringList> messageArgs,
                                                     const QString& updateManagerMessageId)
{
    HIntentList list;
    if (!g_lastvexaerrormsgid.isEmpty())
        list.append(additionalMessage(g_lastvexaerrormsgid));
    if (!updateManagerMessageId.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("KORMadditionalMessageID = %1").arg(updateManagerMessageId));
        list.append(additionalMessage(updateManagerMessageId));
    }
    // The bound is the size of the list, not the number of ids, because up to two records may
    // already be in it. With both of those present, eight places remain: of nine ids, the one at
    // position 8 is dropped without a log line. With three ids and no leading records, seven empty
    // records follow.
    for (int i = 0; list.size() < kAdditionalMessageCount; ++i) {
        if (i < additionalIds.size()) {
            QString id;
            CGlobal::fullMessageId(additionalIds.at(i), id);
            ZUVO_LOG_INFO(QStringLiteral("additionalMessageID = %1").arg(id));
            list.append(
                additionalMessage(id, i < messageArgs.size() ? messageArgs.at(i) : QStringList()));
        } else {
            list.append(additionalMessage(QString()));
        }
    }
    return list;
}

void CCommandExecutor::setGranularStatus(int messageId, const QString& argument,
                                         bool splitArguments)
{
    ZUVO_LOG_INFO(
        QStringLiteral("Clearing previous Additional Message ID's from ZUVO Settings \n"));
    // Clearing has to come before the add; the other way round it would take the new id away
    // again.
    m_metadata->syncRequestorToVZ(false);
    QString id;
    CGlobal::fullMessageId(messageId, id);
    const int rc = m_metadata->addAdditionalMessageID(id, argument, splitArguments);
    ZUVO_LOG(CLogger::Info, QStringLiteral("Granular status update  is : %1").arg(id), 7);
    if (!argument.isEmpty())
        ZUVO_LOG(CLogger::Info, QStringLiteral("Granular status Args are : %1").arg(argument), 7);
    // The method returns nothing, so a failed write shows in the log only and the running command
    // carries on.
    if (rc != 0)
        ZUVO_LOG_INFO(QStringLiteral("Unable to set granular message \n"));
}

int CCommandExecutor::setAdditionalMessage(QList<int>& additionalIds)
{
    // Returns before any write, so the records already published stay in place. Otherwise the ids
    // go out without arguments, and the result is that of the sync.
    if (additionalIds.isEmpty())
        return 1;
    if (m_metadata->setHIntentList(kSettings, kAdditionalMessageIds,
                                   buildAdditionalMessage(additionalIds, {}, QString())) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to set additional message\n"));
        return 1;
    }
    return syncToConsole();
}
