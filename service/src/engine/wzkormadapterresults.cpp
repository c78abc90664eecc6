// Deploy and activation results carried into the system inventory, and the tool's own error
// code from its execution details.
#include "wzkormadapter.h"

#include "global.h"
#include "kormgranularupdate.h"
#include "logger.h"
#include "wzkormmetadata.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <climits>

namespace
{

// Carries what the tool reports after a run back into the system inventory and extracts the tool's
// own error code. Deploy results come from the install details file: one overload finds and loads
// it, the other maps the node's return code and then either merges the component results into the
// staged records or builds records from the results alone. updateActivationResults works on the
// DeploymentResult texts stored there, changing those that wait for a reboot to Success. The
// execution details reader uses the newest matching log file, and removeExecutionDetailsFiles
// deletes such files.
QString orNotInstalled(const QString& version)
{
    return version.isEmpty() ? QStringLiteral("NotInstalled") : version;
}

// The same outcome comes in two spellings, a code word and a full sentence, and both have to count
// as waiting for a reboot.
bool isRebootPending(const QString& result)
{
    return result.compare(QLatin1String("SuccessRebootRequired"), Qt::CaseInsensitive) == 0 ||
           result.compare(QLatin1String("Success, reboot required to activate new version"),
                          Qt::CaseInsensitive) == 0;
}

} // namespace

int CWZKORMAdapter::updateDeployResults(CHIntent& inventory)
{
    trace("updateDeployResults");
    const QString path = getInstallDetailsPath(m_newToolLayout);
    if (!QFileInfo(path).exists()) {
        ZUVO_LOG_INFO(QStringLiteral("The %1 file does not exists.\n").arg(path));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("Reading the report xml file %1\n").arg(path));
    return updateDeployResults(CHIntent::loadFromXmlFile(path), path, inventory);
}

int CWZKORMAdapter::updateDeployResults(const HSharedPtr& details, const QString& path,
                                        CHIntent& inventory)
{
    if (!details) {
        ZUVO_LOG_INFO(QStringLiteral("Error in reading the file %1\n").arg(path));
        return 1;
    }
    inventory.setBool(QStringLiteral("IsInstallerSuccess"),
                      reportFlag(details, "IsInstallerSuccess"));
    inventory.setBool(QStringLiteral("HasOmittedComponents"),
                      reportFlag(details, "HasOmittedComponents"));
    bool ok = false;
    const qlonglong node = details->getLongLong(QStringLiteral("NodeReturnCode"), ok);
    // A code outside the int range becomes INT_MIN, because a plain cast would wrap: 4294967296
    // would turn into 0 and be taken for a different code.
    const int nodeCode = node >= INT_MIN && node <= INT_MAX ? int(node) : INT_MIN;
    const int result = validateCommandResponse(nodeCode);
    inventory.setBool(QStringLiteral("RebootRequiredAfterDeploy"),
                      result == RunSuccessRebootRequired);
    inventory.setString(QStringLiteral("NodeStatus"), convertToKVRNodeStatus(nodeCode));
    // This count from the file lasts only if ComponentResults is missing; otherwise the sum at the
    // end of the method replaces it.
    inventory.setLongLong(QStringLiteral("ComponentCount"),
                          details->getLongLong(QStringLiteral("ComponentCount"), ok));

    const HSharedPtr section = reportChild(details, "ComponentResults");
    if (!section) {
        ZUVO_LOG_INFO(QStringLiteral("ComponentResults section is empty in file %1").arg(path));
        return result;
    }
    const HIntentList results = reportChildren(section, "Component");
    if (results.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("No components found in %1\n").arg(path));
    } else {
        // Merging needs the ComponentInventory that is already in the inventory, while rebuilding
        // needs the results alone. Without metadata, direct is false and the requestor empty, so
        // the merge is taken.
        const bool direct =
            m_metadata && m_metadata->getBool(NS_SETTINGS, QStringLiteral("DirectDeploy"));
        const QString requestor =
            m_metadata ? m_metadata->getString(NS_ZUVO, QStringLiteral("OperationRequestor"))
                       : QString();
        if (!direct &&
            requestor.compare(QLatin1String("Vexa Sondrel Pack"), Qt::CaseInsensitive) != 0) {
            mergeDeployResults(results, inventory);
        } else {
            rebuildInventoryFromResults(results, inventory);
            inventory.setBool(QStringLiteral("HasFailedDependencies"),
                              reportFlag(details, "HasFailedDependencies"));
            inventory.setLongLong(QStringLiteral("FirmwareComponentCount"), 0);
            inventory.setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), 0);
        }
    }
    const qlonglong firmware = inventory.getLongLong(QStringLiteral("FirmwareComponentCount"), ok);
    // The first count is settled before ok is reused for the second read. A missing count adds 0,
    // so 2 firmware items and 3 software or driver items give 5.
    const qlonglong firmwareCount = ok ? firmware : 0;
    const qlonglong software =
        inventory.getLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), ok);
    inventory.setLongLong(QStringLiteral("ComponentCount"), firmwareCount + (ok ? software : 0));
    return result;
}

// Replaces ComponentInventory with one record per result. What the results call ComponentName is
// stored as the file name, and ComponentDescription becomes the component's name, so the fields
// shift on the way in.
void CWZKORMAdapter::rebuildInventoryFromResults(const HIntentList& results, CHIntent& inventory)
{
    HIntentList records;
    QStringList failed;
    for (const HSharedPtr& r : results) {
        HSharedPtr record(new CHIntent());
        const QString name = reportText(r, "ComponentName");
        record->setString(QStringLiteral("ComponentFileName"), name);
        record->setString(QStringLiteral("ComponentName"), reportText(r, "ComponentDescription"));
        record->setString(QStringLiteral("InstalledVersion"),
                          orNotInstalled(reportText(r, "InstalledVersion")));
        record->setString(QStringLiteral("PreviousInstalledVersion"),
                          orNotInstalled(reportText(r, "PreviousVersion")));
        const bool success = reportFlag(r, "IsComponentSuccess");
        if (!success)
            failed << name;
        ZUVO_LOG_INFO(QStringLiteral("Component %1 IsComponentSuccess flag is %2")
                          .arg(name)
                          .arg(success ? 1 : 0));
        bool ok = false;
        // getLongLong sets ok during the call, so the test on ok has to stand to the right of it;
        // a missing code gives No.
        const bool reboot = r->getLongLong(QStringLiteral("ResultCode"), ok) == 1 && ok;
        record->setString(QStringLiteral("RebootRequired"),
                          reboot ? QStringLiteral("Yes") : QStringLiteral("No"));
        record->setString(QStringLiteral("DeploymentResult"), reportText(r, "ComponentReturnCode"));
        // Filled with empty text so that these records have the same two fields as those from
        // buildComponentInventory.
        record->setString(QStringLiteral("ComponentType"), QStringLiteral(""));
        record->setString(QStringLiteral("VersionInBaseline"), QStringLiteral(""));
        records << record;
    }
    inventory.setHIntentList(QStringLiteral("ComponentInventory"), records, true);
    if (!failed.isEmpty())
        inventory.setStringList(QStringLiteral("FailedComponents"), failed);
}

// Updates the staged records in place, keeping fields that the results do not supply, such as
// ComponentType and VersionInBaseline. Results without a staged record are not added. A missing or
// empty ComponentInventory returns 1 and changes nothing.
int CWZKORMAdapter::mergeDeployResults(const HIntentList& results, CHIntent& inventory)
{
    // Keyed by the results' ComponentName, which is matched against the staged ComponentFileName
    // with case respected. If a name occurs twice, the last result wins.
    QHash<QString, HSharedPtr> byName;
    for (const HSharedPtr& r : results)
        byName.insert(reportText(r, "ComponentName"), r);
    bool ok = false;
    const HIntentList records = inventory.getHIntentList(QStringLiteral("ComponentInventory"), ok);
    if (!ok || records.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }
    HIntentList merged;
    QStringList failed;
    for (const HSharedPtr& record : records) {
        const QString file = reportText(record, "ComponentFileName");
        const HSharedPtr r = byName.value(file);
        if (!r) {
            const QString own = m_metadata
                                    ? m_metadata->getString(NS_ZUVO, QStringLiteral("ZUVOCompName"))
                                    : QString();
            // The program's own component is left unmarked when the tool has no result for it. The
            // test for an empty own name matters, since an empty file name would compare equal to
            // it and escape the mark.
            if (file.compare(own, Qt::CaseInsensitive) != 0 || own.isEmpty())
                record->setString(QStringLiteral("DeploymentResult"),
                                  QStringLiteral("ComponentNotSelectedForDeploy"));
        } else {
            record->setString(QStringLiteral("PreviousInstalledVersion"),
                              orNotInstalled(reportText(r, "PreviousVersion")));
            record->setString(QStringLiteral("InstalledVersion"),
                              orNotInstalled(reportText(r, "InstalledVersion")));
            const bool success = reportFlag(r, "IsComponentSuccess");
            if (!success)
                failed << file;
            ZUVO_LOG_INFO(QStringLiteral("Component %1 IsComponentSuccess flag is %2")
                              .arg(file)
                              .arg(success ? 1 : 0));
            record->setString(QStringLiteral("DeploymentResult"),
                              reportText(r, "ComponentReturnCode"));
            for (const char* name : {"ComponentSize", "ComponentInstallTimeInSecs",
                                     "ComponentStartTime", "ComponentEndTime"})
                record->setString(QLatin1String(name), reportText(r, name));
        }
        // Unmatched records are added too, so the merged list keeps the staged number and order.
        merged << record;
    }
    inventory.setHIntentList(QStringLiteral("ComponentInventory"), merged, true);
    if (!failed.isEmpty())
        inventory.setStringList(QStringLiteral("FailedComponents"), failed);
    return 0;
}

int CWZKORMAdapter::updateActivationResults(CHIntent& inventory, bool markAll)
{
    trace("updateActivationResults");
    inventory.setString(QStringLiteral("NodeStatus"), QStringLiteral("Success"));
    bool ok = false;
    const HIntentList records = inventory.getHIntentList(QStringLiteral("ComponentInventory"), ok);
    if (!ok || records.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to read ComponentInventory from systeminventory"));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("Component Inventory is getting updated after activation\n"));
    int changed = 0;
    // markAll or offline mode converts every pending record; otherwise a component named in
    // m_needsInstallNames stays pending. Of two pending records with one named there, the first
    // way changes 2 and the second 1.
    const bool all = markAll || m_offlineMode;
    for (const HSharedPtr& record : records) {
        if (!isRebootPending(reportText(record, "DeploymentResult")))
            continue;
        if (!all && m_needsInstallNames.contains(reportText(record, "ComponentFileName")))
            continue;
        record->setString(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
        ++changed;
    }
    const bool written =
        inventory.setHIntentList(QStringLiteral("ComponentInventory"), records, true);
    // The two modes succeed differently: the selective one needs just the write to work, the other
    // at least one changed record, so a second pass over already converted records returns 1.
    if (!all)
        return written ? 0 : 1;
    return changed > 0 ? 0 : 1;
}

QString CWZKORMAdapter::readExecutionDetailsErrors()
{
    // QDir::Time puts the newest file first, so files.first() is the latest execution details log.
    const QFileInfoList files =
        QDir(CKormGranularUpdate::kLogDirectory)
            .entryInfoList({CKormGranularUpdate::kFilePattern}, QDir::Files, QDir::Time);
    if (files.isEmpty())
        return QString();
    const QString path = files.first().absoluteFilePath();
    if (!QFileInfo(path).exists()) {
        ZUVO_LOG_INFO(QStringLiteral("KORM_Execution_Details xml file does not exists.\n"));
        return QString();
    }
    ZUVO_LOG_INFO(QStringLiteral("KORM_Execution_Details xml %1 exists.\n").arg(path));
    return readExecutionDetailsErrors(CHIntent::loadFromXmlFile(path), path);
}

// Returns an error code or an empty string. The empty string covers an unreadable file and a
// missing element as well as no error, so a caller cannot tell these apart from it.
QString CWZKORMAdapter::readExecutionDetailsErrors(const HSharedPtr& details, const QString& path)
{
    if (!details) {
        ZUVO_LOG_WARN(
            QStringLiteral("Error in reading the file or the file  %1 is not xml formatted file.\n")
                .arg(path));
        return QString();
    }
    // A startup error is reported outside the node results, so its code is returned without
    // looking at the nodes.
    if (reportFlag(details, "startuperror")) {
        const HSharedPtr report = reportChild(details, "errorreport");
        if (!report) {
            ZUVO_LOG_INFO(
                QStringLiteral("<errorreport> element does not exist in file %1").arg(path));
            return QString();
        }
        return reportText(report, "errorcode");
    }
    const HSharedPtr nodes = reportChild(details, "noderesults");
    if (!nodes) {
        ZUVO_LOG_INFO(QStringLiteral("<noderesults> element does not exist in file %1").arg(path));
        return QString();
    }
    QString result;
    for (const HSharedPtr& node : reportChildren(nodes, "node")) {
        if (reportText(node, "name").compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            continue;
        const HSharedPtr error = reportChild(node, "error");
        if (!error) {
            ZUVO_LOG_INFO(
                QStringLiteral("<error> element does not exist in file %1 for localhost node.")
                    .arg(path));
            continue;
        }
        // The loop goes on after a hit, so if localhost occurs more than once the last entry with
        // an error element decides.
        result = reportText(error, "code");
    }
    return result;
}

// Failure to delete one file does not stop the loop; the rest are still tried and 1 is returned at
// the end. A file left behind could be picked up by readExecutionDetailsErrors if no newer one is
// written.
int CWZKORMAdapter::removeExecutionDetailsFiles()
{
    int result = 0;
    const QDir dir(CKormGranularUpdate::kLogDirectory);
    for (const QString& name :
         dir.entryList({CKormGranularUpdate::kFilePattern}, QDir::Files | QDir::System))
        if (!CGlobal::deleteFile(dir.absoluteFilePath(name)))
            result = 1;
    return result;
}
