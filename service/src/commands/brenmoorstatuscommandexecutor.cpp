/*
 * Prints the status report followed by an inventory built from two controller collections. The
 * task queue pass creates one record per queued file name and counts who can apply it; the
 * repository pass then adds version, criticality and reboot need to those records. The report pass
 * only reads what the two have gathered in the member map, name list and counters. The passes
 * therefore have to run in that order, and a collection that cannot be read leaves zeros or blank
 * values instead of stopping the command.
 */
#include "brenmoorstatuscommandexecutor.h"

#include "global.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"
#include "metadatainterface.h"
#include "report.h"

#include <QSet>

// The $expand query asks the Redfish service to return the members inline, so one request replaces
// one per member.
const char* const CBrenmoorStatusCommandExecutor::kTaskQueueLink =
    "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.";
const char* const CBrenmoorStatusCommandExecutor::kRepositoryLink =
    "/redfish/v1/UpdateService/ComponentRepository/?$expand=.";

namespace
{

const QString kCount = QStringLiteral("Members@odata.count");
const QString kMembers = QStringLiteral("Members");

void printLine(const QString& label, const QString& value)
{
    CGlobal::printToConsole(CReport::formatLine(label, value), true);
}

// A null record and an unreadable member both give an empty string, so callers can print or
// compare without testing first.
QString textOf(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    const QString value = record ? record->getString(name, ok) : QString();
    return ok ? value : QString();
}

// The members of an expanded collection; empty when it cannot be read or counts none.
HIntentList readCollection(MetadataInterface* metadata, const char* link, qlonglong& count)
{
    HSharedPtr page;
    QString etag;
    // Set before the request, so a failed read also leaves the caller with 0. The number is the
    // one the controller announces, while callers loop over the returned list itself, so the two
    // need not agree.
    count = 0;
    if (metadata->kvrInterface()->adapter().getJsonResource(QLatin1String(link), page, etag) != 0 ||
        !page)
        return HIntentList();
    bool ok = false;
    count = page->getLongLong(kCount, ok);
    // An unreadable or negative number is turned into 0, which callers take as nothing to do.
    if (!ok || count <= 0) {
        count = 0;
        return HIntentList();
    }
    return page->getHIntentList(kMembers, ok);
}

} // namespace

CBrenmoorStatusCommandExecutor::CBrenmoorStatusCommandExecutor(bool serviceMode, bool quiet,
                                                               MetadataInterface* metadata,
                                                               bool tarponMode, bool serverSettings)
    : CCommandExecutor(serviceMode, quiet, metadata), m_tarponMode(tarponMode),
      m_serverSettings(serverSettings)
{
}

// Nothing refuses this command, and execute() does not ask.
bool CBrenmoorStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

// Meant for one run per object: the counters and the name list are added to and not reset, so a
// second call would show each queued item twice. The result is 0 even when neither collection
// could be read.
int CBrenmoorStatusCommandExecutor::execute()
{
    CReport report(m_metadata, QString(), false);
    report.printStatus(m_tarponMode);
    getExpandedUpdateTask();
    getExpandedComponentInfo();
    printInventoryReport();
    return 0;
}

void CBrenmoorStatusCommandExecutor::getExpandedUpdateTask()
{
    ZUVO_LOG_INFO(QStringLiteral("In CBrenmoorStatusCommandExecutor::getExpandedUpdateTask()"));
    qlonglong count = 0;
    const HIntentList entries = readCollection(m_metadata, kTaskQueueLink, count);
    if (count <= 0)
        return;
    ZUVO_LOG_INFO(QStringLiteral("Number of entries in the task queue is %1").arg(count));
    for (const HSharedPtr& entry : entries) {
        // Other queued commands are neither counted nor listed, so the number logged above can be
        // larger than m_queuedCount.
        if (!entry || textOf(entry, QStringLiteral("Command"))
                              .compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) != 0)
            continue;
        ++m_queuedCount;
        const QString fileName = textOf(entry, QStringLiteral("Filename"));
        // The list keeps the queue's order for the report; the map alone would return the names
        // sorted.
        m_fileNames << fileName;
        ZUVO_LOG_INFO(QStringLiteral("Component name is %1").arg(fileName));
        HSharedPtr component(new CHIntent());
        component->setString(QStringLiteral("State"), textOf(entry, QStringLiteral("State")));
        const QString updatableBy = QStringLiteral("UpdatableBy");
        // The member may arrive as a single string. It is made a list first so that one reading
        // serves both forms: "Bmc" becomes a list holding just "Bmc".
        if (entry->getMemberType(updatableBy) == HMemberType::String)
            entry->convertMemberToList(updatableBy);
        bool ok = false;
        const QStringList by = entry->getStringList(updatableBy, ok);
        // Stored as one text for the report, so a list of Bmc and Uefi is shown as "Bmc,Uefi".
        component->setString(updatableBy, by.join(QLatin1Char(',')));
        // Exact: the controller's words, case included.
        if (by.contains(QStringLiteral("RuntimeAgent")))
            ++m_agentUpdatable;
        // The three tests are independent. An entry naming both Uefi and Bmc raises two counters,
        // so together they can exceed m_queuedCount.
        if (by.contains(QStringLiteral("Uefi")))
            ++m_uefiUpdatable;
        if (by.contains(QStringLiteral("Bmc")))
            ++m_controllerUpdatable;
        component->setString(QStringLiteral("Name"), textOf(entry, QStringLiteral("Name")));
        // The file name is the key the repository pass matches on. If a name is queued twice, the
        // later record replaces the earlier one, while the list and m_queuedCount keep both
        // entries.
        m_components.insert(fileName, component);
    }
}

void CBrenmoorStatusCommandExecutor::getExpandedComponentInfo()
{
    ZUVO_LOG_INFO(QStringLiteral("In CBrenmoorStatusCommandExecutor::getExpandedComponentInfo()"));
    qlonglong count = 0;
    const HIntentList entries = readCollection(m_metadata, kRepositoryLink, count);
    // Leaving here also skips the check for unmatched names at the end, so an unreadable
    // repository logs no error for each component.
    if (count <= 0)
        return;
    ZUVO_LOG_INFO(QStringLiteral("Number of entries in the component repository is %1").arg(count));
    QSet<QString> matched;
    for (const HSharedPtr& entry : entries) {
        const QString fileName = textOf(entry, QStringLiteral("Filename"));
        ZUVO_LOG_INFO(QStringLiteral("Component name is %1").arg(fileName));
        // Gives a null pointer for a repository item that is not queued, and that item is skipped.
        // Otherwise the pointer shares the record held by the map, so the values set below reach
        // the report.
        const HSharedPtr component = m_components.value(fileName);
        if (!component)
            continue;
        matched.insert(fileName);
        component->setString(QStringLiteral("Version"), textOf(entry, QStringLiteral("Version")));
        component->setString(QStringLiteral("Criticality"),
                             textOf(entry, QStringLiteral("Criticality")));
        const bool immediately =
            textOf(entry, QStringLiteral("Activates"))
                .compare(QLatin1String("Immediately"), Qt::CaseInsensitive) == 0;
        // From here on the field holds the reboot need, not the controller's word: "Immediately"
        // becomes "no", and anything else, a missing value included, becomes "yes".
        component->setString(QStringLiteral("Activates"),
                             immediately ? QStringLiteral("no") : QStringLiteral("yes"));
        // One component that does not activate immediately is enough, and later ones cannot take
        // the flag back. Queued names without a repository entry do not affect it.
        if (m_rebootRequired == 0 && !immediately)
            m_rebootRequired = 1;
    }
    // Looks from the queue's side: a queued name the loop above never met keeps empty version,
    // criticality and reboot fields.
    for (auto it = m_components.constBegin(); it != m_components.constEnd(); ++it)
        if (!matched.contains(it.key()))
            ZUVO_LOG_ERROR(QStringLiteral("The component mentioned in the update queue is not "
                                          "present in the component repository"));
}

void CBrenmoorStatusCommandExecutor::printInventoryReport()
{
    const QString dashes = QStringLiteral("--------------------");
    CGlobal::printToConsole(QStringLiteral("\n%1").arg(dashes), true);
    CGlobal::printToConsole(QStringLiteral("[ INVENTORY REPORT ]"), true);
    CGlobal::printToConsole(QStringLiteral("%1\n").arg(dashes), true);
    printLine(QStringLiteral("ComponentCountInVexaTaskQueue"), QString::number(m_queuedCount));
    printLine(QStringLiteral("ZUVOUpdateableComponents"), QString::number(m_agentUpdatable));
    printLine(QStringLiteral("UEFIUpdateableComponents"), QString::number(m_uefiUpdatable));
    printLine(QStringLiteral("VexaUpdateableComponents"), QString::number(m_controllerUpdatable));
    printLine(QStringLiteral("RebootRequiredAfterDeploy"),
              m_rebootRequired ? QStringLiteral("yes") : QStringLiteral("no"));
    int number = 0;
    // Follows the queue order, and a name queued twice is printed twice from the same record.
    for (const QString& fileName : m_fileNames) {
        CGlobal::printToConsole(QStringLiteral("\nComponent %1)\n").arg(++number), true);
        const HSharedPtr component = m_components.value(fileName);
        printLine(QStringLiteral("ComponentFileName"), fileName);
        printLine(QStringLiteral("ComponentName"), textOf(component, QStringLiteral("Name")));
        // Prints the yes or no worked out in the repository pass; it is blank when the component
        // had no entry there.
        printLine(QStringLiteral("RebootRequired"), textOf(component, QStringLiteral("Activates")));
        printLine(QStringLiteral("VersionInVexaTaskQueue"),
                  textOf(component, QStringLiteral("Version")));
        printLine(QStringLiteral("State"), textOf(component, QStringLiteral("State")));
        printLine(QStringLiteral("Criticality"), textOf(component, QStringLiteral("Criticality")));
        printLine(QStringLiteral("UpdatableBy"), textOf(component, QStringLiteral("UpdatableBy")));
    }
}
