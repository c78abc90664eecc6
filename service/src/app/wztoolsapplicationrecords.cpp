// The local records the service and the commands need, created from the shipped schema files
// when missing, and the boxed entry with the controller's and the hypervisor's details.
#include "wztoolsapplication.h"

#include "global.h"
#include "logger.h"
#include "wztoolsnames.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"

#include <QDir>

namespace
{

const QString kToolsClass = QStringLiteral("CZUVOData");
const QString kSettingsClass = QStringLiteral("CZUVOSettingsData");
const QString kInventoryClass = QStringLiteral("CSystemInventory");
const QString kToolsSchema = QStringLiteral("../data/ZUVO_Ryn10.json");
const QString kSettingsSchema = QStringLiteral("../data/ZUVOSettings.json");
const QString kDefaultsFailed =
    QStringLiteral("Failed to initialize DB with default Schema values");
constexpr int kBoxWidth = 100;

bool isPresent(const QString& className)
{
    bool hasText = false;
    return bool(CHIntent::tryLoadFromMetadataFile(className, hasText));
}

QString schemaPath(const QString& relative)
{
    return QDir::cleanPath(g_appDir.absoluteFilePath(relative));
}

// One segment of the box: filled to 99 characters, never cut, closed by "|". The log writer's
// wrapping at 100 characters puts each on its own line.
QString segment(const QString& label, const QString& value)
{
    return QStringLiteral("|          %1: %2").arg(label, value).leftJustified(kBoxWidth - 1) +
           QLatin1Char('|');
}

// The store writes a page over a record of its class; a file deleted while the process runs
// gets the class's own record first. A page the store would refuse, or could not write over
// that record, leaves the file absent, so the next call tries again.
template <typename Page, typename Init, typename Write>
int writeDefaults(JsonInterface& store, const QString& className, const Page& page, Init init,
                  Write write)
{
    if (!page.validate())
        return 1;
    init();
    const int rc = write();
    if (rc != 0)
        store.resetClass(className);
    return rc;
}

} // namespace

int CWZTOOLSApplication::loadSchemaDefaults(const QString& path, CHIntent& page)
{
    return MetadataInterface::readSchemaFile(path, page);
}

void CWZTOOLSApplication::initialiseDatabase()
{
    initialiseDatabase(jsonInterface);
}

void CWZTOOLSApplication::initialiseDatabase(JsonInterface& store)
{
    if (!isPresent(kToolsClass)) {
        CWZToolsNS tools;
        if (loadSchemaDefaults(schemaPath(kToolsSchema), tools) == 0) {
            tools.setString(QStringLiteral("StagingDirectory"),
                            g_tempDir.absoluteFilePath(QStringLiteral("stagingdirectory")));
            // A copy that could not be read leaves its Mode unknown: the agent stays on demand
            // rather than start acting on its own.
            const auto init = [&] {
                store.initTools();
                if (store.isToolsRecordSetAside())
                    tools.setString(ZuvoNames::kMode, ZuvoNames::kModeOnDemand);
            };
            if (writeDefaults(store, kToolsClass, tools, init,
                              [&] { return store.writeTools(tools, QString()); }) != 0)
                ZUVO_LOG_ERROR(kDefaultsFailed);
            else
                ZUVO_LOG_INFO(QStringLiteral("The ZUVO DB has been initialized with default Schema "
                                             "values"));
        }
    }

    if (!isPresent(kSettingsClass)) {
        CWZToolsSettingsNS settings;
        if (loadSchemaDefaults(schemaPath(kSettingsSchema), settings) != 0) {
            ZUVO_LOG_INFO(QStringLiteral("Could not get the HIntent content from schema file"));
        } else {
            if (writeDefaults(
                    store, kSettingsClass, settings, [&store] { store.initToolsSettings(); },
                    [&] { return store.writeToolsSettings(settings, QString()); }) != 0)
                ZUVO_LOG_ERROR(kDefaultsFailed);
            else
                ZUVO_LOG_INFO(QStringLiteral("The ZUVO Settings DB has been initialized with "
                                             "default Schema values"));
        }
    }

    if (!isPresent(kInventoryClass)) {
        ZUVO_LOG_INFO(QStringLiteral("initializing System Inventory Db"));
        store.initSystemInventory();
    }
}

void CWZTOOLSApplication::printSystemDetails()
{
    const QString dashes(kBoxWidth, QLatin1Char('-'));
    QString text = QStringLiteral("OS and Vexa details:\n") + dashes + QLatin1Char('\n');

    int generation = 0;
    float version = 0;
    const bool controller =
        kvrAdapter.getFirmwareVersion(generation, version, QString(), false) == 0;
    if (controller) {
        text += segment(QStringLiteral("VEXA Type"), QStringLiteral("Vexa%1").arg(generation));
        text +=
            segment(QStringLiteral("Firmware Version"), QString::number(double(version), 'f', 2));
    }
    QString osName;
    QString osVersion;
    const bool os = CGlobal::getEsxiVersion(osName, osVersion);
    if (os) {
        text += segment(QStringLiteral("OS Name"), osName);
        text += segment(QStringLiteral("OS Version"), osVersion);
    }
    if (!controller && !os)
        return;
    text += dashes;
    ZUVO_LOG_INFO(text);
}
