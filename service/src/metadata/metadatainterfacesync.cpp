// MetadataInterface: namespace initialisation, the pull of the controller pages into the local
// copies, whole-namespace writes, the console mirror and the ETag bookkeeping.
#include "metadatainterface.h"

#include "global.h"
#include "globalconstants.h"
#include "jsoninterface.h"
#include "kvradapter.h"
#include "kvrconsolerules.h"
#include "kvrinterface.h"
#include "logger.h"
#include "restresult.h"
#include "stagingpathrules.h"
#include "wztoolsnames.h"

#include <QDir>

#include <exception>
#include <mutex>

namespace
{

const QString kToolsClass = QStringLiteral("CZUVOData");
const QString kSettingsClass = QStringLiteral("CZUVOSettingsData");
const QString kVZClass = QStringLiteral("CVZData");
const QString kEtag = QStringLiteral("etag");
const QString kWriteSynced = QStringLiteral("isWriteSynced");
const QString kToolsDefaults = QStringLiteral("../data/ZUVO_Ryn10.json");

// The controller keeps its own ETag; a published page carries neither member.
void removeSyncMembers(CHIntent& page)
{
    page.removeMember(kEtag);
    page.removeMember(kWriteSynced);
}

// Held across a write and the look at its own answer: the progress thread writes through the
// same adapter.
using WriteGuard = std::lock_guard<std::recursive_mutex>;

// The local records keep no "@odata." members; a page republished from them takes those of
// its defaults file, or the controller would hold a page without its type.
void addPageMetadata(CHIntent& page, const QString& defaultsPath)
{
    CHIntent defaults;
    if (MetadataInterface::readSchemaFile(defaultsPath, defaults) != 0)
        return;
    for (const QString& name : defaults.getMemberNames()) {
        bool ok = false;
        const QString value = defaults.getString(name, ok);
        if (ok && name.startsWith(QLatin1String("@odata.")) && !page.hasMember(name))
            page.setString(name, value);
    }
}

QString noEtag()
{
    return QString::fromLatin1("");
}

// The console mirror PATCHes the settings page's "Schedule" with every member of the agent's
// schedule object, and the controller refuses a member its page lacks: a settings page the
// agent PUTs holds them all. The local records and the defaults keep the five they have.
void completeSchedule(CHIntent& settings)
{
    bool ok = false;
    HSharedPtr schedule = settings.getHIntent(QStringLiteral("Schedule"), ok);
    if (!ok || !schedule)
        schedule = HSharedPtr(new CHIntent(QStringLiteral("Schedule")));
    CHIntent full;
    CKVRConsoleRules::fillScheduleObject(full, QString(), QString(), 1);
    bool added = false;
    for (const QString& name : full.getMemberNames()) {
        if (schedule->hasMember(name))
            continue;
        added = true;
        if (full.getMemberType(name) == HMemberType::LongLong)
            schedule->setLongLong(name, full.getLongLong(name, ok));
        else
            schedule->setString(name, full.getString(name, ok));
    }
    if (added)
        settings.setHIntent(QStringLiteral("Schedule"), schedule, true);
}

// The pages the local records publish.
void readLocalTools(const JsonInterface& json, const QString& binDir, CWZToolsNS& page)
{
    json.readTools(page);
    removeSyncMembers(page);
    addPageMetadata(page, QDir(binDir).filePath(kToolsDefaults));
}

void readLocalSettings(const JsonInterface& json, const QString& defaultsPath,
                       CWZToolsSettingsNS& page)
{
    json.readToolsSettings(page);
    removeSyncMembers(page);
    addPageMetadata(page, defaultsPath);
    completeSchedule(page);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Initialisation

int MetadataInterface::readSchemaFile(const QString& path, CHIntent& page)
{
    QString text;
    if (!CGlobal::readTextFile(text, path))
        return 1;
    HSharedPtr record;
    try {
        record = CHIntent::fromJson(text);
    } catch (const std::exception&) {
        return 1;
    }
    if (!record || record->getMemberNames().isEmpty())
        return 1;
    page = *record;
    return 0;
}

int MetadataInterface::initNamespaces(bool force)
{
    CWZToolsNS tools;
    CWZToolsSettingsNS settings;
    CWZToolsSystemInventoryNS inventory;

    const QString binDir = adapter().binDir();
    const QString settingsPath = QDir(binDir).filePath(adapter().settingsDefaultsPath());
    bool hasText = false;
    if (CHIntent::loadFromMetadataFile(kToolsClass, hasText)) {
        readLocalTools(*m_jsoninterface, binDir, tools);
        CWZToolsNS created(tools);
        CKVRAdapter::completeZuvoPage(created);
        // A local record the controller would refuse as its page is kept aside like
        // unreadable text: the defaults stand in for it, and the local copy then takes the
        // controller's page.
        if (created.validate() || !m_jsoninterface->setAsideInvalidRecord(kToolsClass)) {
            readLocalSettings(*m_jsoninterface, settingsPath, settings);
            const bool settingsAside = !settings.validate() &&
                                       m_jsoninterface->hasToolsRecord(kSettingsClass) &&
                                       m_jsoninterface->setAsideInvalidRecord(kSettingsClass);
            if (settingsAside) {
                settings = CWZToolsSettingsNS();
                readSchemaFile(settingsPath, settings);
                completeSchedule(settings);
            }
            m_jsoninterface->readSystemInventory(inventory);
            const int rc = adapter().registerWithController(tools, settings, inventory, force);
            QString etag = noEtag();
            if (settingsAside && m_kvrinterface->getSettingsPage(settings, etag, true) == 0)
                m_jsoninterface->writeToolsSettings(settings, etag);
            return rc;
        }
    }

    int result = 1;
    const QString toolsPath = QDir(binDir).filePath(kToolsDefaults);
    ZUVO_LOG_INFO(QStringLiteral("wzzuvoschemafile: %1").arg(toolsPath));
    if (readSchemaFile(toolsPath, tools) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to read initial values from %1").arg(toolsPath));
    } else {
        ZUVO_LOG_INFO(QStringLiteral("wzzuvosettingsschemafiles: %1").arg(settingsPath));
        if (readSchemaFile(settingsPath, settings) != 0) {
            ZUVO_LOG_INFO(
                QStringLiteral("Failed to read initial values from %1").arg(settingsPath));
        } else {
            completeSchedule(settings);
            result = adapter().registerWithController(tools, settings, inventory, force);
        }
    }

    // The local copies start from what the controller holds; a page that could not be read
    // is not written, the cache would only give an older one.
    QString etag = noEtag();
    if (m_kvrinterface->getZuvoPage(tools, etag, true) == 0)
        m_jsoninterface->writeTools(tools, etag);
    etag = noEtag();
    if (m_kvrinterface->getSettingsPage(settings, etag, true) == 0)
        m_jsoninterface->writeToolsSettings(settings, etag);
    m_jsoninterface->writeSystemInventory(CWZToolsSystemInventoryNS());
    return result;
}

QString MetadataInterface::getWZZUVOProviderType(QString& etag)
{
    ZUVO_LOG_INFO(QStringLiteral("Inside getWZZUVOProviderType"));
    QString type;
    const int rc = m_kvrinterface->getProviderType(type, etag);
    ZUVO_LOG_INFO(QStringLiteral("RetCode: %1").arg(rc));
    if (rc == RestResult::NotFound) {
        initNamespaces(true);
        m_kvrinterface->getProviderType(type, etag);
    }
    return type;
}

// ---------------------------------------------------------------------------------------------
// Pull

namespace
{

const QString kPullPrefix = QStringLiteral("In SyncFromKVRToDB(): ");

void logNotRead(const QString& label)
{
    ZUVO_LOG_ERROR(kPullPrefix +
                   QStringLiteral("Unable to read %1 NS, sync operation failed").arg(label));
}

void logWritten(const QString& label, int rc)
{
    if (rc == JsonInterface::Written)
        ZUVO_LOG_INFO(kPullPrefix + QStringLiteral("Sync of %1 NS is successful").arg(label));
    else
        ZUVO_LOG_ERROR(kPullPrefix +
                       QStringLiteral("Unable to write %1 NS, DB operation failed").arg(label));
}

} // namespace

template <typename Page, typename Read, typename Write>
bool MetadataInterface::pullToolPage(const QString& label, const QString& className, Read read,
                                     Write write)
{
    Page page;
    QString etag = noEtag();
    const int readResult = withNotFoundRetry([&] {
        etag = noEtag();
        return read(page, etag);
    });
    // A failed read leaves the cache's page in the object, an empty one in a process that has
    // read nothing yet: it says nothing about either side, so nothing changes.
    if (readResult != 0 && etag.isEmpty()) {
        logNotRead(label);
        return false;
    }
    if (readResult != 0 || !page.validate()) {
        // Read, and it fails the page checks: the local copy goes over it.
        logNotRead(label);
        m_jsoninterface->setBool(className, kWriteSynced, false, QString(), false);
        return true;
    }
    const int rc = write(page, etag);
    // Refused: the local copy holds a change the controller does not have yet.
    if (rc == JsonInterface::NotSynced)
        return true;
    logWritten(label, rc);
    return false;
}

template <typename Page, typename Read, typename Write, typename Local, typename Put>
void MetadataInterface::publishToolPage(const QString& label, const QString& className, Read read,
                                        Write write, Local local, Put put)
{
    Page page;
    local(page);
    if (!page.validate()) {
        // Sent, the controller would refuse it and the registration's undo would take the
        // provider away: the record is kept aside like unreadable text instead.
        ZUVO_LOG_ERROR(kPullPrefix + QStringLiteral("The local %1 NS fails the page checks, the "
                                                    "controller's page is taken")
                                         .arg(label));
        if (!m_jsoninterface->setAsideInvalidRecord(className))
            return;
    } else {
        QString etag = noEtag();
        const int rc = withNotFoundRetry([&] {
            etag = noEtag();
            const WriteGuard guard(adapter().processMutex());
            return writeOutcome(put(Page(page), etag), true);
        });
        if (rc != 0) {
            ZUVO_LOG_ERROR(kPullPrefix + QStringLiteral("Unable to publish the local %1 NS "
                                                        "(result %2), the local change waits "
                                                        "for the next sync")
                                             .arg(label)
                                             .arg(rc));
            return;
        }
        // Only the record that reached the controller is in step; another still ahead stays so.
        m_jsoninterface->setBool(className, kWriteSynced, true, noEtag(), false);
    }
    QString etag = noEtag();
    // The controller holds the local record now: a page not read again changes nothing.
    if (read(page, etag) != 0 || !page.validate()) {
        logNotRead(label);
        return;
    }
    logWritten(label, write(page, etag));
}

int MetadataInterface::syncFromKVRToDB(bool tools, bool console)
{
    ZUVO_LOG_INFO(QStringLiteral("Inside syncFromKVRToDB"));
    if (tools) {
        const QString toolsLabel = QStringLiteral("WZTOOLS");
        const QString settingsLabel = QStringLiteral("WZTOOLS SETTINGS");
        const auto readTools = [this](CWZToolsNS& page, QString& etag) {
            return m_kvrinterface->getZuvoPage(page, etag, true);
        };
        const auto writeTools = [this](const CWZToolsNS& page, const QString& etag) {
            // A console writes the path as it likes; it is kept in the one spelling the staging
            // rules judge.
            CWZToolsNS normalised(page);
            bool ok = false;
            const QString staging = page.getString(ZuvoNames::kStagingDirectory, ok);
            if (ok)
                normalised.setString(ZuvoNames::kStagingDirectory,
                                     CStagingPathRules::normalised(staging));
            return m_jsoninterface->writeTools(normalised, etag);
        };
        const auto readSettings = [this](CWZToolsSettingsNS& page, QString& etag) {
            return m_kvrinterface->getSettingsPage(page, etag, true);
        };
        const auto writeSettings = [this](const CWZToolsSettingsNS& page, const QString& etag) {
            return m_jsoninterface->writeToolsSettings(page, etag);
        };
        // Both pages are pulled before either record goes out: a console's change to the page
        // of a record in step is taken, never published over.
        const bool toolsAhead =
            pullToolPage<CWZToolsNS>(toolsLabel, kToolsClass, readTools, writeTools);
        const bool settingsAhead = pullToolPage<CWZToolsSettingsNS>(settingsLabel, kSettingsClass,
                                                                    readSettings, writeSettings);
        if (toolsAhead) {
            publishToolPage<CWZToolsNS>(
                toolsLabel, kToolsClass, readTools, writeTools,
                [this](CWZToolsNS& page) {
                    readLocalTools(*m_jsoninterface, adapter().binDir(), page);
                },
                [this](const CWZToolsNS& page, QString& etag) {
                    return m_kvrinterface->writeZuvoPage(page, etag);
                });
        }
        if (settingsAhead) {
            publishToolPage<CWZToolsSettingsNS>(
                settingsLabel, kSettingsClass, readSettings, writeSettings,
                [this](CWZToolsSettingsNS& page) {
                    readLocalSettings(
                        *m_jsoninterface,
                        QDir(adapter().binDir()).filePath(adapter().settingsDefaultsPath()), page);
                },
                [this](const CWZToolsSettingsNS& page, QString& etag) {
                    return m_kvrinterface->writeSettingsPage(page, etag);
                });
        }
    }
    if (console)
        pullConsolePage();
    CWZToolsSystemInventoryNS inventory;
    QString etag = noEtag();
    const int rc = withNotFoundRetry(
        [&] { return m_kvrinterface->getSystemInventory(inventory, etag, true); });
    if (rc == 0)
        m_jsoninterface->writeSystemInventory(inventory);
    return rc;
}

void MetadataInterface::pullConsolePage()
{
    COperatingSystemSettingsNS page;
    QString etag = noEtag();
    m_kvrinterface->getCorlanePage(page, etag, true);
    if (etag.isEmpty()) {
        ZUVO_LOG_ERROR(
            QStringLiteral("In SyncFromKVRToDB(): Unable to read VZ NS, sync operation failed"));
        return;
    }
    // The console's page is the console's own: the agent never republishes it, so a local
    // copy marked out of step has nothing to keep and takes the page.
    int rc = m_jsoninterface->writeVZData(page, etag);
    if (rc == JsonInterface::NotSynced &&
        m_jsoninterface->setBool(kVZClass, kWriteSynced, true, noEtag(), false) == 0)
        rc = m_jsoninterface->writeVZData(page, etag);
    if (rc == JsonInterface::Written)
        ZUVO_LOG_INFO(QStringLiteral("In SyncFromKVRToDB(): Sync of VZ NS is successful"));
    else
        ZUVO_LOG_ERROR(
            QStringLiteral("In SyncFromKVRToDB(): Unable to write VZ NS, DB operation failed"));
}

int MetadataInterface::syncFromKVR(bool tools, bool console, bool taskQueue, bool requestor)
{
    ZUVO_LOG_INFO(QStringLiteral("Inside syncFromKVR"));
    QString etag = noEtag();
    const int rc = m_kvrinterface->setOperationRequestor(false, false, taskQueue, requestor, etag);
    if (tools || console)
        return syncFromKVRToDB(tools, console);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Console mirror

int MetadataInterface::syncToolsToVZ(bool queuedMode, bool putWhole)
{
    QString etag = noEtag();
    const int rc = m_kvrinterface->syncToolsToVZ(etag, queuedMode, putWhole);
    if (rc != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to sync WZ Tools to VZ in Brenmoor mode in KVR"));
    COperatingSystemSettingsNS console;
    etag = noEtag();
    m_kvrinterface->getCorlanePage(console, etag, true);
    if (!etag.isEmpty())
        m_jsoninterface->writeVZData(console, etag);
    CWZToolsSettingsNS settings;
    etag = noEtag();
    if (m_kvrinterface->getSettingsPage(settings, etag, true) == 0)
        m_jsoninterface->writeToolsSettings(settings, etag);
    return rc;
}

int MetadataInterface::syncVZToTools(bool stateCheck)
{
    QString etag = noEtag();
    const int rc = m_kvrinterface->syncVZToTools(etag, stateCheck);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to sync VZ to WZ Tools in KVR"));
        return rc;
    }
    CWZToolsNS tools;
    etag = noEtag();
    if (m_kvrinterface->getZuvoPage(tools, etag, true) == 0)
        m_jsoninterface->writeTools(tools, etag);
    CWZToolsSettingsNS settings;
    etag = noEtag();
    if (m_kvrinterface->getSettingsPage(settings, etag, true) == 0)
        m_jsoninterface->writeToolsSettings(settings, etag);
    m_jsoninterface->setScheduleStatus(m_kvrinterface->getScheduleStatus());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Whole-namespace writes

int MetadataInterface::setTools(CWZToolsNS& page)
{
    // A local copy that did not take the page must not be passed over by the controller's.
    const int written = m_jsoninterface->writeTools(CWZToolsNS(page), QString());
    if (written != JsonInterface::Written) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to write the local copy %1").arg(kToolsClass));
        return written;
    }
    removeSyncMembers(page);
    addPageMetadata(page, QDir(adapter().binDir()).filePath(kToolsDefaults));
    QString etag = noEtag();
    const int rc = withNotFoundRetry([&] {
        etag = noEtag();
        const WriteGuard guard(adapter().processMutex());
        return writeOutcome(m_kvrinterface->writeZuvoPage(CWZToolsNS(page), etag), true);
    });
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to set WZ Tools in KVR"));
        return m_jsoninterface->setBool(kToolsClass, kWriteSynced, false, noEtag(), false);
    }
    updateEtagInDB(kToolsClass, etag);
    return 0;
}

int MetadataInterface::setToolsSettings(CWZToolsSettingsNS& page)
{
    // A local copy that did not take the page must not be passed over by the controller's.
    const int written = m_jsoninterface->writeToolsSettings(CWZToolsSettingsNS(page), QString());
    if (written != JsonInterface::Written) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to write the local copy %1").arg(kSettingsClass));
        return written;
    }
    removeSyncMembers(page);
    addPageMetadata(page, QDir(adapter().binDir()).filePath(adapter().settingsDefaultsPath()));
    completeSchedule(page);
    QString etag = noEtag();
    const int rc = withNotFoundRetry([&] {
        etag = noEtag();
        const WriteGuard guard(adapter().processMutex());
        return writeOutcome(m_kvrinterface->writeSettingsPage(CWZToolsSettingsNS(page), etag),
                            true);
    });
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to set WZ Tools Settings in KVR"));
        return m_jsoninterface->setBool(kSettingsClass, kWriteSynced, false, noEtag(), false);
    }
    updateEtagInDB(kSettingsClass, etag);
    return 0;
}

int MetadataInterface::setSystemInventory(const CWZToolsSystemInventoryNS& page)
{
    m_jsoninterface->writeSystemInventory(page);
    const int rc = withNotFoundRetry([&] {
        QString etag = noEtag();
        const WriteGuard guard(adapter().processMutex());
        return writeOutcome(
            m_kvrinterface->setSystemInventory(CWZToolsSystemInventoryNS(page), etag), true);
    });
    if (rc != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to set WZ Tools System Inventory in KVR"));
    return rc;
}

void MetadataInterface::updateEtagInDB(const QString& className, const QString& etag)
{
    if (etag.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("The ETAG value is Empty, not updated on DB"));
        return;
    }
    const QString stored = m_jsoninterface->getString(className, kEtag);
    if (stored.compare(etag, Qt::CaseInsensitive) == 0) {
        ZUVO_LOG_INFO(QStringLiteral("The ETAG value has not changed, not updated on DB"));
        return;
    }
    m_jsoninterface->setBool(className, kWriteSynced, true, noEtag(), false);
    m_jsoninterface->setString(className, kEtag, etag, noEtag(), false);
}

int MetadataInterface::addAdditionalMessageID(const QString& messageId, const QString& arguments,
                                              bool split)
{
    m_jsoninterface->addAdditionalMessageID(messageId, arguments, split);
    return withNotFoundRetry(
        [&] { return m_kvrinterface->syncMessagesToVZ(messageId, arguments, split); });
}

int MetadataInterface::resetRequestStatus()
{
    QString etag = noEtag();
    if (m_kvrinterface->resetRequestStatus(etag) != 0)
        m_jsoninterface->setBool(kSettingsClass, kWriteSynced, false, noEtag(), false);
    return m_jsoninterface->resetRequestStatus();
}

int MetadataInterface::clearSystemInventory()
{
    const int rc = m_kvrinterface->clearSystemInventory();
    if (rc != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to clear System Inventory in KVR"));
    return m_jsoninterface->resetSystemInventory() ? 0 : 1;
}
