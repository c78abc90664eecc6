/*
 * Prints the deployment status in one of three views and changes no settings. Without the
 * server-settings option a report object does the work; with it, the controller's security state
 * selects either the full view, built from console data, or a short view for the other states. The
 * full view combines the install state, the installation options and the task page, which it loads
 * into the metadata's cache before reading the task list. Its exit code tells whether anything is
 * pending, while the other two views return 0.
 */
#include "statuscommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "isomounter.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"
#include "metadatainterface.h"
#include "report.h"

#include <stdexcept>

namespace
{

bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

void printLine(const QString& label, const QString& value)
{
    CGlobal::printToConsole(CReport::formatLine(label, value), true);
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// A null record, a missing member and a failed read all give null. Lookups can therefore be nested
// without checks in between: a task without Properties simply yields null for BaselineSettings.
HSharedPtr child(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    const HSharedPtr value = record ? record->getHIntent(name, ok) : HSharedPtr();
    return ok ? value : HSharedPtr();
}

// A missing text reads as empty, which the summary later shows as N/A for the BIOS and storage
// states.
QString textOf(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    const QString value = record ? record->getString(name, ok) : QString();
    return ok ? value : QString();
}

} // namespace

CStatusCommandExecutor::CStatusCommandExecutor(bool serviceMode, bool quiet,
                                               MetadataInterface* metadata, bool tarponMode,
                                               bool serverSettings)
    : CCommandExecutor(serviceMode, quiet, metadata), m_tarponMode(tarponMode),
      m_serverSettings(serverSettings)
{
}

bool CStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

int CStatusCommandExecutor::execute()
{
    // This view needs no security state, so the adapter is not asked for it here.
    if (!m_serverSettings) {
        CReport report(m_metadata, QString(), false);
        report.printStatus(m_tarponMode);
        return 0;
    }
    // A state that cannot be read counts as Production: the full view then answers.
    QString state = QStringLiteral("Production");
    m_metadata->kvrInterface()->adapter().getSecurityState(state);
    if (same(state, "Production"))
        return printServerSettingsStatus();
    printOfflineTaskStatus();
    return 0;
}

// Outside Production the deploy state is inferred from USB media instead of console data: an
// installset.json on a mount point means Pending, and its absence means Uninitialized.
void CStatusCommandExecutor::printOfflineTaskStatus()
{
    QString found;
    // Both conditions are needed: the listing must succeed and must also have filled in a mount
    // point.
    const bool onUsb =
        CIsoMounter::listUsbMountPoints(found, QStringList{QStringLiteral("installset.json")}) &&
        !found.isEmpty();
    const QString deploy = onUsb ? QStringLiteral("Pending") : QStringLiteral("Uninitialized");
    printLine(QStringLiteral("Task Status"),
              QStringLiteral("Bios:NA; LocalStorage:NA; Deploy:") + deploy);
    printLine(QStringLiteral("Vexa Security Mode"), QStringLiteral("High Security"));
}

// Returns 0 when the deploy, storage or BIOS state is Pending, and 1 otherwise, after printing the
// same lines in both cases. Callers should therefore read 1 as "nothing pending", not as "no
// output".
int CStatusCommandExecutor::printServerSettingsStatus()
{
    const COperatingSystemSettingsNS console = m_metadata->readVZDataFromDB();
    const bool downgradeRewrite = m_metadata->kvrInterface()->getDowngradeRewrite();
    bool ok = false;
    const HSharedPtr installState = console.getHIntent(QStringLiteral("InstallState"), ok);
    // Without an install state the view ends before its first line and still returns 0; only the
    // log tells why.
    if (!ok || !installState) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to read InstallState from wzserversettings namespace"));
        return 0;
    }
    QString deploy = textOf(installState, QStringLiteral("State"));
    QString baselineUri = console.getString(QStringLiteral("BaselineUri"), ok);
    // The trailing ok is evaluated after getBool has set it, so a value that could not be read
    // counts as false.
    bool force = console.getBool(QStringLiteral("ForceInstall"), ok) && ok;
    const QString appliance = console.getString(QStringLiteral("ApplianceUri"), ok);
    const QString installType = console.getString(QStringLiteral("InstallType"), ok);

    bool downgrade = false;
    bool rewrite = false;
    // The settings' sub-records always read as a record: ask whether it is there.
    const QString settings = QStringLiteral("CZUVOSettingsData");
    const QString optionsName = QStringLiteral("InstallationOptions");
    const HSharedPtr options = m_metadata->hasProperty(settings, optionsName)
                                   ? m_metadata->getHIntent(settings, optionsName)
                                   : HSharedPtr();
    if (options) {
        const bool optionRewrite = options->getBool(QStringLiteral("Rewrite"), ok) && ok;
        const bool optionDowngrade = options->getBool(QStringLiteral("Downgrade"), ok) && ok;
        // With separate downgrade and rewrite support, the two options are shown on their own
        // lines and force is cleared. Otherwise either option folds into force: Rewrite alone
        // prints "Force Deploy: Yes" and no Rewrite line.
        if (downgradeRewrite) {
            force = false;
            downgrade = optionDowngrade;
            rewrite = optionRewrite;
        } else if (optionRewrite || optionDowngrade) {
            force = true;
        }
    }

    printLine(QStringLiteral("Update Manager URL"), appliance);
    printLine(QStringLiteral("Deploy Type"), installType);

    // Only the requestor sync fills the cached console task page, and this view runs without
    // it: read the page now. A missing "TaskSettings" throws; the runner's handler reports it.
    CHIntent taskPage;
    QString etag;
    const QString taskSettings = QStringLiteral("TaskSettings");
    // A failed read is not fatal: seeding is skipped and the loop below works with what the
    // metadata already holds.
    if (m_metadata->kvrInterface()->adapter().getVZTaskSettingsPage(taskPage, etag) == 0) {
        // A page without the list is the console's fault; the command ends on it, with what
        // it printed so far.
        if (taskPage.getMemberType(taskSettings) != HMemberType::hIntentList() &&
            taskPage.getMemberType(taskSettings) != HMemberType::StringList)
            throw std::runtime_error(QStringLiteral("Unable to read %1 from %2 name space")
                                         .arg(taskSettings, NS_VZ_TASK_SETTINGS)
                                         .toStdString());
        // Must come before the loop, because getHIntentList reads the page through the metadata
        // and not from taskPage.
        m_metadata->kvrInterface()->seedPage(NS_VZ_TASK_SETTINGS, taskPage);
    }
    QString bios;
    QString storage;
    for (const HSharedPtr& task :
         m_metadata->getHIntentList(QStringLiteral("vztasksettings"), taskSettings)) {
        const HSharedPtr properties = child(task, QStringLiteral("Properties"));
        const HSharedPtr baseline = child(properties, QStringLiteral("BaselineSettings"));
        const HSharedPtr results = child(properties, QStringLiteral("TaskResults"));
        // Tasks without baseline settings, results or a type are skipped. A missing type has to be
        // excluded here, since textOf would turn it into an empty text.
        if (!baseline || !results || !baseline->hasMember(QStringLiteral("Type")))
            continue;
        const QString type = textOf(baseline, QStringLiteral("Type"));
        // If several tasks share a type, the last one in the list determines the state shown.
        if (same(type, "BIOS"))
            bios = textOf(results, QStringLiteral("TaskState"));
        else if (same(type, "STORAGE"))
            storage = textOf(results, QStringLiteral("TaskState"));
    }
    // On a Redfish adapter, Staged and Installing are shown as Pending. The change happens before
    // the summary is built and also reaches the final check, so such a deployment returns 0.
    if (m_metadata->kvrInterface()->adapter().isRedfish() &&
        (same(deploy, "Staged") || same(deploy, "Installing")))
        deploy = QStringLiteral("Pending");
    // With BIOS "Pending", no storage task and deploy "Staged" on a non-Redfish adapter, the line
    // reads "Bios:Pending; LocalStorage:N/A; Deploy:Staged".
    const QString summary =
        (bios.isEmpty() ? QStringLiteral("Bios:N/A; ") : QStringLiteral("Bios:%1; ").arg(bios)) +
        (storage.isEmpty() ? QStringLiteral("LocalStorage:N/A; ")
                           : QStringLiteral("LocalStorage:%1; ").arg(storage)) +
        QStringLiteral("Deploy:") + deploy;
    printLine(QStringLiteral("Task Status"), summary);

    // Masks the text in place, so it has to run before the line is printed, or user name and
    // password would reach the console.
    CGlobal::maskUriCredentials(baselineUri);
    printLine(QStringLiteral("Baseline URI"), baselineUri);
    printLine(QStringLiteral("Force Deploy"), yesNo(force && !downgradeRewrite));
    // These two lines replace the force setting, so they are left out when it is still set or when
    // the separate options are not supported.
    if (!force && downgradeRewrite) {
        printLine(QStringLiteral("Downgrade"), yesNo(downgrade));
        printLine(QStringLiteral("Rewrite"), yesNo(rewrite));
    }
    printLine(QStringLiteral("Vexa Security Mode"), QStringLiteral("Production"));

    // One pending part is enough for success. The deploy value compared here is the one already
    // adjusted for Redfish.
    if (same(deploy, "Pending") || same(storage, "Pending") || same(bios, "Pending"))
        return 0;
    ZUVO_LOG_ERROR(
        QStringLiteral("Cannot proceed offline update wit Deploy: %1, LocalStorage: %2, Bios: %3")
            .arg(deploy, storage, bios));
    return 1;
}
