// CReport: the inventory report, from a copy of the system-inventory namespace. Mode 0 shows
// the staging results, mode 1 the deployment results as well.
#include "report.h"

#include "logger.h"
#include "metadatainterface.h"

namespace
{

// These names serve three ends at once: the property looked up in the metadata, the member in the
// report's own copy, and the label printed in front of the value. Changing one changes both the
// lookup and the printed text.
const QString kInventory = QStringLiteral("CSystemInventory");
const QString kSettings = QStringLiteral("CZUVOSettingsData");

const QString kIsInstallerSuccess = QStringLiteral("IsInstallerSuccess");
const QString kNodeStatus = QStringLiteral("NodeStatus");
const QString kHasFailedDependencies = QStringLiteral("HasFailedDependencies");
const QString kHasOmittedComponents = QStringLiteral("HasOmittedComponents");
const QString kRebootRequiredAfterDeploy = QStringLiteral("RebootRequiredAfterDeploy");
const QString kComponentCount = QStringLiteral("ComponentCount");
const QString kSoftwareCount = QStringLiteral("SoftwareAndDriverComponentCount");
const QString kFirmwareCount = QStringLiteral("FirmwareComponentCount");
const QString kComponentInventory = QStringLiteral("ComponentInventory");
const QString kFailedDependencyComponents = QStringLiteral("FailedDependencyComponents");

const QString kFileName = QStringLiteral("ComponentFileName");
const QString kName = QStringLiteral("ComponentName");
const QString kType = QStringLiteral("ComponentType");
const QString kDeploymentResult = QStringLiteral("DeploymentResult");
const QString kInstalledVersion = QStringLiteral("InstalledVersion");
const QString kPreviousVersion = QStringLiteral("PreviousInstalledVersion");
const QString kRebootRequired = QStringLiteral("RebootRequired");
const QString kVersionInBaseline = QStringLiteral("VersionInBaseline");
const QString kReason = QStringLiteral("ReasonForFailedDependency");

const QString kDashes = QStringLiteral("--------------------");
const QString kLongRule =
    QStringLiteral("-----------------------------------------------------------------------");
const QString kTitle = QStringLiteral("[ INVENTORY REPORT ]");
const QString kStagingTitle =
    QStringLiteral("[ INVENTORY REPORT ] <The report is based on the staging results alone>");

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// Gives an empty text for a null record and for a failed read alike. Where a missing field and an
// empty one must be told apart, ask hasMember first.
QString textOf(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    const QString value = record ? record->getString(name, ok) : QString();
    return ok ? value : QString();
}

} // namespace

// Starts m_inventory afresh and copies just the fields that exist, so that printInventoryReport
// can decide with hasMember what to show. The result is true as soon as a flag, the node status or
// the component count was found; a field that is present with the value false or 0 still counts as
// found.
bool CReport::readSystemInventory(int mode)
{
    m_inventory = HSharedPtr(new CHIntent());
    const auto present = [this](const QString& name) {
        if (m_metadata->hasProperty(kInventory, name))
            return true;
        ZUVO_LOG_INFO(
            QStringLiteral("Field %1 does not exist in %2 namespace").arg(name, kInventory));
        return false;
    };
    // Stores the flag as "Yes" or "No" text because the printing side reads it back with
    // getString. The return value tells whether the field was present, not what it holds.
    const auto copyFlag = [&](const QString& name) {
        if (!present(name))
            return false;
        m_inventory->setString(name, yesNo(m_metadata->getBool(kInventory, name)));
        return true;
    };

    bool any = false;
    if (mode == 1) {
        any |= copyFlag(kIsInstallerSuccess);
        if (present(kNodeStatus)) {
            m_inventory->setString(kNodeStatus, m_metadata->getString(kInventory, kNodeStatus));
            any = true;
        }
    }
    // Presence and value are both needed here, so the flag is read a second time for its value.
    const bool hasFailed =
        copyFlag(kHasFailedDependencies) && m_metadata->getBool(kInventory, kHasFailedDependencies);
    // hasFailed is false for a flag that is present but false, so presence is taken from the copy
    // instead: HasFailedDependencies = false gives hasFailed = false, yet any becomes true.
    any |= m_inventory->hasMember(kHasFailedDependencies);
    // The |= evaluates its right side even when any is already true. Written with ||, the first
    // field found would keep the later ones from being copied.
    any |= copyFlag(kHasOmittedComponents);
    any |= copyFlag(kRebootRequiredAfterDeploy);

    bool counted = false;
    if (present(kComponentCount)) {
        counted = true;
        const qlonglong count = m_metadata->getInt(kInventory, kComponentCount);
        m_inventory->setLongLong(kComponentCount, count);
        // With a count of 0 the partial counts and the component list are not even looked up, but
        // counted stays true and the report shows the 0.
        if (count > 0) {
            for (const QString& name : {kSoftwareCount, kFirmwareCount})
                if (present(name))
                    m_inventory->setLongLong(name, m_metadata->getInt(kInventory, name));
            if (present(kComponentInventory))
                m_inventory->setHIntentList(
                    kComponentInventory,
                    m_metadata->getHIntentList(kInventory, kComponentInventory));
        }
    }
    if (hasFailed && present(kFailedDependencyComponents))
        m_inventory->setHIntentList(
            kFailedDependencyComponents,
            m_metadata->getHIntentList(kInventory, kFailedDependencyComponents));
    return counted || any;
}

// Prints from the copy made by readSystemInventory, which has to run first and with the same mode.
// Just the title and the DirectDeploy setting are read from the metadata again.
void CReport::printInventoryReport(int mode)
{
    // The title depends on whether the installer's result exists, not on mode or on the result's
    // value: a failed installation gets the plain title too.
    const bool installer = m_metadata->hasProperty(kInventory, kIsInstallerSuccess);
    const QString& rule = installer ? kDashes : kLongRule;
    writeLine(QStringLiteral("\n%1").arg(rule));
    writeLine(installer ? kTitle : kStagingTitle);
    writeLine(QStringLiteral("%1\n").arg(rule));

    bool ok = false;
    const auto line = [this](const QString& name) {
        bool found = false;
        writeLabelValue(name, m_inventory->getString(name, found), false);
    };
    // Prints the number and also hands it back, since count, software and firmware decide further
    // down which lists appear.
    const auto number = [this](const QString& name, qlonglong& value) {
        bool found = false;
        value = m_inventory->getLongLong(name, found);
        writeLabelValue(name, QString::number(value), false);
    };

    qlonglong count = 0;
    if (m_inventory->hasMember(kComponentCount))
        number(kComponentCount, count);
    for (const QString& name : {kHasFailedDependencies, kHasOmittedComponents})
        if (m_inventory->hasMember(name))
            line(name);
    if (mode == 1)
        for (const QString& name : {kIsInstallerSuccess, kNodeStatus})
            if (m_inventory->hasMember(name))
                line(name);
    if (m_inventory->hasMember(kRebootRequiredAfterDeploy))
        line(kRebootRequiredAfterDeploy);
    // A missing ComponentCount leaves count at 0 and ends the report here, just as a stored 0
    // does.
    if (count <= 0)
        return;

    qlonglong software = 0;
    qlonglong firmware = 0;
    // For a direct deploy the components are not split by type, so the partial counts are left out
    // and a single list follows.
    if (!m_metadata->getBool(kSettings, QStringLiteral("DirectDeploy"))) {
        if (m_inventory->hasMember(kSoftwareCount))
            number(kSoftwareCount, software);
        if (m_inventory->hasMember(kFirmwareCount))
            number(kFirmwareCount, firmware);
    }

    if (m_inventory->hasMember(kComponentInventory)) {
        const HIntentList components = m_inventory->getHIntentList(kComponentInventory, ok);
        if (m_metadata->getBool(kSettings, QStringLiteral("DirectDeploy"))) {
            printComponentList(QStringLiteral("Components"), components, mode);
        } else {
            HIntentList softwareAndDrivers;
            HIntentList firmwareList;
            splitComponentsByType(components, softwareAndDrivers, firmwareList);
            // The stored counts decide on the headings, not the sizes of the split lists. With 3
            // software components and a firmware count of 0 or none, the firmware heading does not
            // appear.
            if (software > 0)
                printComponentList(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"),
                                   softwareAndDrivers, mode);
            if (firmware > 0)
                printComponentList(QStringLiteral("FIRMWARE COMPONENTS"), firmwareList, mode);
        }
    }

    const HIntentList failed = m_inventory->getHIntentList(kFailedDependencyComponents, ok);
    if (!ok || failed.isEmpty())
        return;
    writeLine(QStringLiteral("\n%1\n").arg(QStringLiteral("FAILED DEPENDENCY COMPONENTS")));
    // The underscore keeps this counter apart from the lambda named number in the same scope.
    int number_ = 0;
    for (const HSharedPtr& record : failed) {
        // The counter goes up before the null check, so a null record keeps its place: of three
        // records with the second one null, the headings 1, 2 and 3 appear, with nothing under 2.
        writeLine(QStringLiteral("Component %1)\n").arg(++number_));
        if (!record)
            continue;
        for (const QString& name : {kFileName, kName, kVersionInBaseline})
            if (record->hasMember(name))
                writeLabelValue(name, textOf(record, name), false);
        if (record->hasMember(kReason)) {
            writeLabelValue(
                kReason,
                QStringLiteral("Following components or libraries are not installed on the system"),
                false);
            const QString blank(30, QLatin1Char(' '));
            // The reason is a comma-separated list, and each part gets its own line under a blank
            // label. "a,b" gives two lines; parts are not trimmed, and an empty reason still gives
            // one line with an empty value.
            for (const QString& part : textOf(record, kReason).split(QLatin1Char(',')))
                writeLabelValue(blank, part, false);
        }
    }
}

// Mode 1 adds the deployment result and the previous version. Numbering starts at 1 for each list,
// and a null record uses up a number here as well.
void CReport::printComponentList(const QString& title, const HIntentList& components, int mode)
{
    writeLine(QStringLiteral("\n%1").arg(title));
    int number = 0;
    for (const HSharedPtr& record : components) {
        writeLine(QStringLiteral("\nComponent %1)\n").arg(++number));
        if (!record)
            continue;
        const auto field = [&](const QString& name) {
            if (record->hasMember(name))
                writeLabelValue(name, textOf(record, name), false);
        };
        field(kFileName);
        field(kName);
        if (mode == 1)
            field(kDeploymentResult);
        field(kInstalledVersion);
        if (mode == 1)
            field(kPreviousVersion);
        // Tested for content, not for presence, because the records made by splitComponentsByType
        // hold this member even when the source had none.
        if (!textOf(record, kVersionInBaseline).isEmpty())
            field(kVersionInBaseline);
        field(kRebootRequired);
    }
}

// Appends to the two lists without clearing them, so the caller passes them in empty. Types are
// compared without regard to case; a record of another type, or a null one, is logged and left
// out, so the results hold no null records.
void CReport::splitComponentsByType(const HIntentList& components, HIntentList& softwareAndDrivers,
                                    HIntentList& firmware)
{
    for (const HSharedPtr& record : components) {
        const QString type = textOf(record, kType);
        HIntentList* target = nullptr;
        if (type.compare(QLatin1String("software"), Qt::CaseInsensitive) == 0 ||
            type.compare(QLatin1String("driver"), Qt::CaseInsensitive) == 0)
            target = &softwareAndDrivers;
        else if (type.compare(QLatin1String("firmware"), Qt::CaseInsensitive) == 0)
            target = &firmware;
        if (!target) {
            ZUVO_LOG_INFO(QStringLiteral("Component %1 is not Software or Driver or Firmware")
                              .arg(textOf(record, kFileName)));
            continue;
        }
        // A fresh record is filled, so the source list stays as it was. Each of the seven fields
        // is set, a missing one as empty text, which means hasMember is true for all of them when
        // the list is printed.
        HSharedPtr copy(new CHIntent());
        for (const QString& name : {kFileName, kName, kDeploymentResult, kInstalledVersion,
                                    kPreviousVersion, kRebootRequired, kVersionInBaseline})
            copy->setString(name, textOf(record, name));
        target->append(copy);
    }
}
