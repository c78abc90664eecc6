// The combined report of a stage or verify run and the staged system inventory built from it.
#include "wzkormadapter.h"

#include "global.h"
#include "logger.h"
#include "messageidcode.h"
#include "peervalues.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <sys/stat.h>

namespace
{

// Turns the tool's combined report into the list of components to install and then into the staged
// system inventory. parseCombinedReport locates and loads the report, drops the program's own
// component where it must not be rewritten, and leaves its findings in m_needsInstall, the
// dependency flags and the failure lists. getInventoryResults reads those members, so the parse
// has to come first, and it fills the inventory with the help of buildComponentInventory.
// compareComponents takes the file names from such an inventory and looks for them in the staging
// directory. The small report readers accept null records, which lets lookups be chained.
constexpr int kAuditCollect = 7;
const QString kOfflineReportDir = QStringLiteral("/tmp/WZKORM/localhost/");
const QString kOwnComponent = QStringLiteral("Kelvane Tools");

// The parser compares a failure reason with this whole sentence, so it must match the report's
// wording exactly apart from case, including the missing space after "component.".
QString signatureFailureSentence()
{
    return QStringLiteral(
               "Signature validation failed on this component.Please download it from ") +
           QLatin1String(peer::kKormSignatureDownloadSite) + QStringLiteral(" again");
}

// The fallback lies in world-writable "/tmp": only a real directory of root's, at each step.
bool isRootDirectory(const QString& path)
{
    // lstat describes a symbolic link itself instead of its target, so a link fails the directory
    // test even when it points to a directory owned by root.
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == 0;
}

} // namespace

// A null record, a missing value and a null string all come back as an empty, non-null string.
// Code that must tell a missing value from an empty one has to read the record directly, as
// buildComponentInventory does for the file name.
QString CWZKORMAdapter::reportText(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    const QString value = record ? record->getString(QLatin1String(name), ok) : QString();
    return value.isNull() ? QStringLiteral("") : value;
}

bool CWZKORMAdapter::reportFlag(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record && record->getBool(QLatin1String(name), ok) && ok;
}

// Passing null through lets the path from the report down to needs_install be walked step by step
// with one null check at the end.
HSharedPtr CWZKORMAdapter::reportChild(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record ? record->getHIntent(QLatin1String(name), ok) : HSharedPtr();
}

HIntentList CWZKORMAdapter::reportChildren(const HSharedPtr& record, const char* name)
{
    if (!record)
        return HIntentList();
    bool ok = false;
    HIntentList list = record->getHIntentList(QLatin1String(name), ok);
    if (ok)
        return list;
    // A name that cannot be read as a list is tried as a single child and wrapped, so callers loop
    // the same way over one component or many.
    const HSharedPtr one = record->getHIntent(QLatin1String(name), ok);
    return ok && one ? HIntentList{one} : HIntentList();
}

// Returns 0 once the report has been loaded, even if nothing needs installing; needsInstallEmpty
// tells that case apart. A report that is absent, ambiguous or unreadable returns 1 and leaves
// needsInstallEmpty unwritten.
int CWZKORMAdapter::parseCombinedReport(HIntentList& components, bool& ownComponentFound,
                                        QString& ownComponentFile, bool& needsInstallEmpty,
                                        bool verifyMode)
{
    const QString pattern = m_newToolLayout ? QStringLiteral("KORM_Combined_Report*.xml")
                                            : QStringLiteral("WZKORM_Combined_Report*.xml");
    components.clear();
    QDir dir(m_updateManagerDir);
    QStringList found = dir.entryList({pattern}, QDir::Files);
    if (m_offlineMode && found.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("The combined report xml file was not found in default path "
                                     "checking in /tmp/WZKORM/localhost path as well"));
        if (isRootDirectory(QStringLiteral("/tmp/WZKORM")) &&
            isRootDirectory(QStringLiteral("/tmp/WZKORM/localhost"))) {
            // dir is switched together with found, since the absolute path of the report is built
            // from dir further down.
            dir = QDir(kOfflineReportDir);
            found = dir.entryList({pattern}, QDir::Files);
        } else {
            ZUVO_LOG_WARN(QStringLiteral(
                "/tmp/WZKORM/localhost is not a directory owned by root; it is not read"));
        }
    }
    // Nothing here tells which of several reports belongs to the current run, so two matches end
    // the parse instead of one being picked.
    if (found.size() > 1) {
        ZUVO_LOG_ERROR(QStringLiteral("There are multiple reports found, Staging will fail."));
        return 1;
    }
    if (found.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("The combined report xml file does not exists in %1\n")
                          .arg(m_updateManagerDir));
        return 1;
    }
    const QString path = dir.absoluteFilePath(found.first());
    if (!QFileInfo(path).exists()) {
        ZUVO_LOG_INFO(QStringLiteral("The combined report xml file does not exist"));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("Reading the report xml file %1").arg(path));
    const HSharedPtr report = CHIntent::loadFromXmlFile(path);
    if (!report) {
        ZUVO_LOG_INFO(QStringLiteral("Error in reading the mapping file %1").arg(path));
        return 1;
    }

    const HSharedPtr applied = reportChild(report, "updatetobeappliedreport");
    const HSharedPtr system = reportChild(applied, "system");
    const HSharedPtr needs = reportChild(system, "needs_install");
    if (!needs) {
        needsInstallEmpty = true;
        ZUVO_LOG_INFO(
            QStringLiteral("needs to install components is empty in the combined report"));
        return 0;
    }
    needsInstallEmpty = false;
    m_needsInstall = reportChildren(needs, "component");
    // Runs before the emptiness test and the copy to components, so a dropped own component
    // appears in neither list, and a report holding nothing else counts as having no components.
    skipOwnComponent(m_needsInstall);
    if (m_needsInstall.isEmpty()) {
        ZUVO_LOG_INFO(
            QStringLiteral("There are no needs install components in the combined report"));
    } else {
        // The two lists hold pointers to the same records, so types filled in below are seen
        // through components as well.
        components = m_needsInstall;
        if (!verifyMode) {
            QHash<QString, QString> types;
            const HSharedPtr inventory = reportChild(report, "inventoryreport");
            if (!inventory)
                ZUVO_LOG_INFO(QStringLiteral("There are no components in inventory report"));
            for (const HSharedPtr& c : reportChildren(inventory, "component")) {
                const QString file = reportText(c, "filename");
                const QString type = reportText(c, "typeofcomponent");
                // Types are keyed by file name, and a repeated name keeps the last type read.
                // Entries lacking either value are left out, so they cannot blank a type the
                // component already has.
                if (!file.isEmpty() && !type.isEmpty())
                    types.insert(file, type);
            }
            for (const HSharedPtr& c : m_needsInstall) {
                const QString file = reportText(c, "filename");
                if (types.contains(file))
                    c->setString(QStringLiteral("typeofcomponent"), types.value(file));
                // Only the first matching component is recorded; a caller that passes the flag in
                // as true keeps its own file name.
                if (!ownComponentFound &&
                    reportText(c, "name").contains(kOwnComponent, Qt::CaseInsensitive)) {
                    ownComponentFound = true;
                    ownComponentFile = file;
                }
            }
        } else {
            filterVerifyComponents(needsInstallEmpty);
        }
    }

    m_hasFailedDependencies = reportFlag(system, "has_failed_dependencies");
    m_hasOmittedComponents = reportFlag(system, "has_omitted_components");
    if (m_hasFailedDependencies) {
        const HSharedPtr failed =
            reportChild(reportChild(report, "faileddependencyreport"), "system");
        if (!failed) {
            ZUVO_LOG_INFO(QStringLiteral(
                              "Failed to read failed dependency components from report xml file %1")
                              .arg(path));
        } else {
            const HIntentList list = reportChildren(failed, "component");
            ZUVO_LOG_INFO(QStringLiteral("Reading %1 number of failed dependency components")
                              .arg(list.size()));
            const QString sentence = signatureFailureSentence();
            for (const HSharedPtr& c : list) {
                HSharedPtr record(new CHIntent());
                record->setString(QStringLiteral("ComponentFileName"), reportText(c, "filename"));
                record->setString(QStringLiteral("ComponentName"), reportText(c, "name"));
                record->setString(QStringLiteral("VersionInBaseline"), reportText(c, "version"));
                const QString reason =
                    reportText(reportChild(c, "failed_dependencies_list"), "failed_dependency");
                record->setString(QStringLiteral("ReasonForFailedDependency"), reason);
                m_failedDependencies << record;
                // The same record goes into both lists, so a signature failure is also reported as
                // a failed dependency. getInventoryResults turns a non-empty m_signatureFailures
                // into an error.
                if (reason.compare(sentence, Qt::CaseInsensitive) == 0)
                    m_signatureFailures << record;
            }
        }
    }
    return 0;
}

// Looks for the first component carrying the program's name and decides on that one alone. It
// stays if its version is newer than the running one, or equal to it while isSelfUpdateAvailable
// accepts the file; otherwise it is removed.
void CWZKORMAdapter::skipOwnComponent(HIntentList& components)
{
    for (int i = 0; i < components.size(); ++i) {
        const HSharedPtr& c = components[i];
        if (!reportText(c, "name").contains(kOwnComponent, Qt::CaseInsensitive))
            continue;
        const QString version = reportText(c, "version");
        const QString file = reportText(c, "filename");
        if (CGlobal::isNewerThanCurrentVersion(version))
            return;
        if (CGlobal::isCurrentVersion(version) &&
            CGlobal::isSelfUpdateAvailable(m_sourceDir + QLatin1Char('/') + file))
            return;
        // file was copied out earlier because c refers into the list and is no longer valid after
        // the removal. Returning at once also avoids walking on with shifted indexes.
        components.removeAt(i);
        ZUVO_LOG(
            CLogger::Info,
            QStringLiteral("Skipping ZUVO component[%1] to block rewrite to lower build number")
                .arg(file),
            kAuditCollect);
        return;
    }
}

// Both counters are reset here but rebootRequired is only ever raised, so the caller has to pass
// it in as false. On a false return, out and the counters hold what was gathered before the
// component without a file name.
bool CWZKORMAdapter::buildComponentInventory(const HIntentList& components, HIntentList& out,
                                             int& softwareAndDriverCount, int& firmwareCount,
                                             bool& rebootRequired)
{
    softwareAndDriverCount = 0;
    firmwareCount = 0;
    for (const HSharedPtr& c : components) {
        bool ok = false;
        HSharedPtr record(new CHIntent());
        const QString file = c->getString(QStringLiteral("filename"), ok);
        // A component without its file name cannot be deployed or checked later; the other
        // values may be missing.
        if (!ok) {
            ZUVO_LOG_ERROR(QStringLiteral("Component %1 of the combined report has no file name")
                               .arg(reportText(c, "name")));
            return false;
        }
        record->setString(QStringLiteral("ComponentFileName"), file);
        record->setString(QStringLiteral("ComponentName"), reportText(c, "name"));
        const QString type = reportText(c, "typeofcomponent");
        // Other types are counted in neither total: three drivers, two firmware items and one
        // untyped component give 3 and 2 for six records.
        if (type.compare(QLatin1String("Software"), Qt::CaseInsensitive) == 0 ||
            type.compare(QLatin1String("Driver"), Qt::CaseInsensitive) == 0)
            ++softwareAndDriverCount;
        else if (type.compare(QLatin1String("Firmware"), Qt::CaseInsensitive) == 0)
            ++firmwareCount;
        record->setString(QStringLiteral("ComponentType"),
                          type.isNull() ? QStringLiteral("") : type);
        record->setString(QStringLiteral("VersionInBaseline"), reportText(c, "version"));
        const QString installed = reportText(c, "installedversion");
        record->setString(QStringLiteral("InstalledVersion"),
                          installed.isEmpty() ? QStringLiteral("NotInstalled") : installed);
        const QString reboot = reportText(c, "reboot_required");
        // One component answering Yes or Required is enough for the whole run; the record below
        // still keeps the report's own wording.
        if (!rebootRequired &&
            (reboot.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0 ||
             reboot.compare(QLatin1String("Required"), Qt::CaseInsensitive) == 0))
            rebootRequired = true;
        record->setString(QStringLiteral("RebootRequired"), reboot);
        out << record;
    }
    return true;
}

int CWZKORMAdapter::getInventoryResults(CHIntent& inventory)
{
    trace("getInventoryResults");
    // With nothing to install, only a ComponentCount of 0 is written and the other fields stay as
    // they were in the inventory.
    if (m_needsInstall.isEmpty()) {
        inventory.setLongLong(QStringLiteral("ComponentCount"), 0);
        return 0;
    }
    HIntentList records;
    int softwareAndDriver = 0;
    int firmware = 0;
    bool reboot = false;
    // An inventory that cannot be built fails the stage rather than staging without one.
    if (!buildComponentInventory(HIntentList(m_needsInstall), records, softwareAndDriver, firmware,
                                 reboot))
        return CompSecurityVerficationFailed;
    inventory.setBool(QStringLiteral("HasFailedDependencies"), m_hasFailedDependencies);
    inventory.setBool(QStringLiteral("HasOmittedComponents"), m_hasOmittedComponents);
    inventory.setString(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
    inventory.setBool(QStringLiteral("RebootRequiredAfterDeploy"), reboot);
    inventory.setLongLong(QStringLiteral("ComponentCount"), m_needsInstall.size());
    inventory.setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), softwareAndDriver);
    inventory.setLongLong(QStringLiteral("FirmwareComponentCount"), firmware);
    inventory.setHIntentList(QStringLiteral("ComponentInventory"), records, true);
    if (m_hasFailedDependencies)
        inventory.setHIntentList(QStringLiteral("FailedDependencyComponents"), m_failedDependencies,
                                 true);
    // The inventory is filled in before the error is returned, so the caller can still read which
    // components failed the signature check.
    if (!m_signatureFailures.isEmpty()) {
        inventory.setHIntentList(QStringLiteral("FailedDependencyVerificationFailedComponents"),
                                 m_signatureFailures, true);
        return CompSecurityVerficationFailed;
    }
    return 0;
}

int CWZKORMAdapter::compareComponents(const CHIntent& inventory, const QStringList& exclusions)
{
    trace("compareComponents");
    bool ok = false;
    const HIntentList records = inventory.getHIntentList(QStringLiteral("ComponentInventory"), ok);
    if (!ok || records.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("Getting component names from the system inventory"));
    const QStringList entries =
        QDir(m_updateManagerDir)
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    for (const HSharedPtr& r : records) {
        const QString name = reportText(r, "ComponentFileName");
        ZUVO_LOG_INFO(QStringLiteral("component names :%1\n").arg(name));
        // Exclusions are tested first, which lets an excluded component be absent from the
        // directory. The first other missing file ends the check with 1.
        if (exclusions.contains(name, Qt::CaseInsensitive)) {
            ZUVO_LOG_INFO(
                QStringLiteral("Skipping component since it is present in exclusion list\n"));
            continue;
        }
        if (!entries.contains(name, Qt::CaseInsensitive)) {
            ZUVO_LOG_INFO(
                QStringLiteral("one or more components are missing in staging directory\n"));
            return 1;
        }
    }
    ZUVO_LOG_INFO(QStringLiteral("all the components are present in staging directory\n"));
    return 0;
}
