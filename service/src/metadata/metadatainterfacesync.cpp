// MetadataInterface: namespace initialisation, the pull of the controller pages into the local
// copies, whole-namespace writes, the console mirror and the ETag bookkeeping.
//
// The tool and settings pages are written whole only conditionally: the page as the controller
// holds it (just read, or the local record at the ETag it was taken at) with the local members
// ahead on top, under that ETag; a page changed since is read again. A local record is ahead
// before the write and in step only once the controller took it.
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
#include "systeminventory.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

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
const QString kMembersAhead = QStringLiteral("membersAhead");
const QString kToolsDefaults = QStringLiteral("../data/ZUVO_Ryn10.json");
// Sends of one conditional whole-page write: a page that keeps changing is left to a later pull.
constexpr int kWriteRounds = 3;

// The controller keeps its own ETag; a published page carries none of the local bookkeeping.
void removeSyncMembers(CHIntent& page)
{
    page.removeMember(kEtag);
    page.removeMember(kWriteSynced);
    page.removeMember(kMembersAhead);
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

bool MetadataInterface::isPublishableTools(const CHIntent& record)
{
    CWZToolsNS page;
    page = record;
    removeSyncMembers(page);
    CKVRAdapter::completeZuvoPage(page);
    return page.validate();
}

bool MetadataInterface::readPublishedSettings(const QString& defaultsPath,
                                              CWZToolsSettingsNS& settings)
{
    // A local record the controller would refuse as its page is kept aside like unreadable
    // text: the defaults stand in for it, and the local copy then takes the controller's page.
    const bool aside =
        m_jsoninterface->setAsideInvalidRecord(kSettingsClass, [](const CHIntent& record) {
            CWZToolsSettingsNS page;
            page = record;
            removeSyncMembers(page);
            return !page.validate();
        }) == JsonInterface::Judged::SetAside;
    settings = CWZToolsSettingsNS();
    if (aside || !m_jsoninterface->hasToolsRecord(kSettingsClass)) {
        readSchemaFile(defaultsPath, settings);
        completeSchedule(settings);
    } else {
        readLocalSettings(*m_jsoninterface, defaultsPath, settings);
    }
    return aside;
}

int MetadataInterface::initNamespaces(bool force)
{
    CWZToolsNS tools;
    CWZToolsSettingsNS settings;
    CWZToolsSystemInventoryNS inventory;

    const QString binDir = adapter().binDir();
    const QString settingsPath = QDir(binDir).filePath(adapter().settingsDefaultsPath());
    // A local tool record the controller would refuse as its page is kept aside like
    // unreadable text: the defaults stand in for it.
    m_jsoninterface->setAsideInvalidRecord(
        kToolsClass, [](const CHIntent& record) { return !isPublishableTools(record); });
    // A tool copy set aside in this process is no first start: its Mode is unknown, so the
    // pages made in its place keep the agent on demand, with the settings it had.
    const bool toolsAside = m_jsoninterface->isToolsRecordSetAside();
    bool hasText = false;
    if (!toolsAside && CHIntent::loadFromMetadataFile(kToolsClass, hasText)) {
        readLocalTools(*m_jsoninterface, binDir, tools);
        const bool settingsAside = readPublishedSettings(settingsPath, settings);
        m_jsoninterface->readWholeSystemInventory(inventory);
        const int rc = adapter().registerWithController(tools, settings, inventory, force);
        QString etag = noEtag();
        if (settingsAside && m_kvrinterface->getSettingsPage(settings, etag, true) == 0)
            m_jsoninterface->writeToolsSettings(settings, etag);
        return rc;
    }

    // The inventory is the agent's alone and does not depend on the tool copy: a local one is
    // what the controller gets where it holds none.
    const bool localInventory = m_jsoninterface->readWholeSystemInventory(inventory);
    // Only a page the controller does not hold is made from the defaults.
    CWZToolsNS held;
    QString heldEtag = noEtag();
    const bool toolsReplaced = toolsAside && m_kvrinterface->getZuvoPage(held, heldEtag, true) != 0;
    int result = 1;
    const QString toolsPath = QDir(binDir).filePath(kToolsDefaults);
    ZUVO_LOG_INFO(QStringLiteral("wzzuvoschemafile: %1").arg(toolsPath));
    if (readSchemaFile(toolsPath, tools) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to read initial values from %1").arg(toolsPath));
    } else {
        if (toolsAside)
            tools.setString(ZuvoNames::kMode, ZuvoNames::kModeOnDemand);
        ZUVO_LOG_INFO(QStringLiteral("wzzuvosettingsschemafiles: %1").arg(settingsPath));
        bool settingsRead = true;
        if (toolsAside) {
            readPublishedSettings(settingsPath, settings);
        } else if (readSchemaFile(settingsPath, settings) == 0) {
            completeSchedule(settings);
        } else {
            ZUVO_LOG_INFO(
                QStringLiteral("Failed to read initial values from %1").arg(settingsPath));
            settingsRead = false;
        }
        if (settingsRead)
            result = adapter().registerWithController(tools, settings, inventory, force);
    }

    // The local copies start from what the controller holds; a page that could not be read
    // is not written, the cache would only give an older one.
    QString etag = noEtag();
    if (m_kvrinterface->getZuvoPage(tools, etag, true) == 0)
        m_jsoninterface->writeTools(tools, etag);
    etag = noEtag();
    if (m_kvrinterface->getSettingsPage(settings, etag, true) == 0)
        m_jsoninterface->writeToolsSettings(settings, etag);
    if (!localInventory)
        m_jsoninterface->writeSystemInventory(CWZToolsSystemInventoryNS());
    if (toolsReplaced && result == 0)
        m_jsoninterface->markToolsRecordReplaced();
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

MetadataInterface::WholePage MetadataInterface::toolsPage()
{
    WholePage page;
    page.label = QStringLiteral("WZTOOLS");
    page.className = kToolsClass;
    page.read = [this](CHIntent& out, QString& etag) {
        CWZToolsNS read;
        const int rc = m_kvrinterface->getZuvoPage(read, etag, true);
        out = read;
        return rc;
    };
    page.refused = [](const CHIntent& in) {
        CWZToolsNS typed;
        typed = in;
        return typed.invalidMembers();
    };
    page.put = [this](const CHIntent& in, QString& etag, const QString& ifMatch) {
        CWZToolsNS typed;
        typed = in;
        return m_kvrinterface->writeZuvoPage(typed, etag, ifMatch);
    };
    page.local = [this](CHIntent& out) {
        CWZToolsNS record;
        m_jsoninterface->readTools(record);
        out = record;
    };
    page.complete = [this](CHIntent& out) {
        addPageMetadata(out, QDir(adapter().binDir()).filePath(kToolsDefaults));
    };
    // A console writes the path as it likes; it is kept in the one spelling the staging rules
    // judge.
    page.normalise = [](CHIntent& out) {
        bool ok = false;
        const QString staging = out.getString(ZuvoNames::kStagingDirectory, ok);
        if (ok)
            out.setString(ZuvoNames::kStagingDirectory, CStagingPathRules::normalised(staging));
    };
    return page;
}

MetadataInterface::WholePage MetadataInterface::settingsPage()
{
    WholePage page;
    page.label = QStringLiteral("WZTOOLS SETTINGS");
    page.className = kSettingsClass;
    page.read = [this](CHIntent& out, QString& etag) {
        CWZToolsSettingsNS read;
        const int rc = m_kvrinterface->getSettingsPage(read, etag, true);
        out = read;
        return rc;
    };
    page.refused = [](const CHIntent& in) {
        CWZToolsSettingsNS typed;
        typed = in;
        return typed.invalidMembers();
    };
    page.put = [this](const CHIntent& in, QString& etag, const QString& ifMatch) {
        CWZToolsSettingsNS typed;
        typed = in;
        return m_kvrinterface->writeSettingsPage(typed, etag, ifMatch);
    };
    page.local = [this](CHIntent& out) {
        CWZToolsSettingsNS record;
        m_jsoninterface->readToolsSettings(record);
        out = record;
    };
    page.complete = [this](CHIntent& out) {
        addPageMetadata(out, QDir(adapter().binDir()).filePath(adapter().settingsDefaultsPath()));
        completeSchedule(out);
    };
    page.normalise = [](CHIntent&) {};
    return page;
}

MetadataInterface::PulledPage MetadataInterface::pullPage(const WholePage& page)
{
    PulledPage pulled;
    QString etag = noEtag();
    const int rc = withNotFoundRetry([&] {
        etag = noEtag();
        return page.read(pulled.page, etag);
    });
    // A failed read leaves the cache's page in the object, an empty one in a process that has
    // read nothing yet: it says nothing about either side, so nothing changes.
    if (rc != RestResult::Ok) {
        logNotRead(page.label);
        return pulled;
    }
    pulled.read = true;
    pulled.etag = etag;
    // A record ahead that could not stand as its page is kept aside like unreadable text: sent,
    // the controller would refuse it; the local copy takes the controller's page instead.
    const JsonInterface::Judged judged =
        m_jsoninterface->setAsideInvalidRecord(page.className, [&](const CHIntent& record) {
            return !m_jsoninterface->membersAhead(page.className).isEmpty() &&
                   !page.refused(record).isEmpty();
        });
    if (judged == JsonInterface::Judged::Failed)
        return pulled;
    if (judged == JsonInterface::Judged::SetAside)
        ZUVO_LOG_ERROR(kPullPrefix + QStringLiteral("The local %1 NS fails the page checks, the "
                                                    "controller's page is taken")
                                         .arg(page.label));
    // A member the agent refuses keeps its local value and goes back to the controller.
    const QStringList refused = page.refused(pulled.page);
    if (!refused.isEmpty())
        ZUVO_LOG_INFO(kPullPrefix + QStringLiteral("The %1 NS members %2 fail their checks, the "
                                                   "local values are kept")
                                        .arg(page.label, refused.join(QStringLiteral(", "))));
    CHIntent taken(pulled.page);
    page.normalise(taken);
    const int written =
        m_jsoninterface->takePage(page.className, taken, etag, QStringList(), refused);
    const QStringList ahead = m_jsoninterface->membersAhead(page.className);
    if (written != JsonInterface::Written || ahead.isEmpty())
        logWritten(page.label, written);
    else
        ZUVO_LOG_INFO(kPullPrefix + QStringLiteral("%1 NS taken but for the local members ahead: "
                                                   "%2")
                                        .arg(page.label, ahead.join(QStringLiteral(", "))));
    return pulled;
}

int MetadataInterface::publishPage(const WholePage& page, PulledPage pulled)
{
    for (int round = 1; round <= kWriteRounds; ++round) {
        const QStringList ahead = m_jsoninterface->membersAhead(page.className);
        if (ahead.isEmpty())
            return 0;
        CHIntent local;
        page.local(local);
        CHIntent body(pulled.page);
        for (const QString& name : ahead)
            JsonInterface::copyMember(local, body, name);
        removeSyncMembers(body);
        page.complete(body);
        QString etag = noEtag();
        QString written;
        const int rc = withNotFoundRetry([&] {
            etag = noEtag();
            const WriteGuard guard(adapter().processMutex());
            const int outcome = writeOutcome(page.put(body, etag, pulled.etag), true);
            written = adapter().lastWriteEtag();
            return outcome;
        });
        if (rc == 0) {
            // In step for what the write carried, whether or not its answer had an ETag.
            m_jsoninterface->takePage(page.className, body, written, ahead, QStringList());
            return 0;
        }
        if (rc != RestResult::PreconditionFailed) {
            ZUVO_LOG_ERROR(kPullPrefix + QStringLiteral("Unable to publish the local %1 NS "
                                                        "(result %2), the local change waits "
                                                        "for the next sync")
                                             .arg(page.label)
                                             .arg(rc));
            return rc;
        }
        ZUVO_LOG_INFO(QStringLiteral("The %1 page changed since it was read (round %2), it is "
                                     "read again")
                          .arg(page.label)
                          .arg(round));
        pulled = pullPage(page);
        if (!pulled.read)
            return rc;
    }
    ZUVO_LOG_ERROR(QStringLiteral("The %1 page kept changing, the local change waits for the "
                                  "next sync")
                       .arg(page.label));
    return RestResult::PreconditionFailed;
}

int MetadataInterface::writeWholePage(const WholePage& page, CHIntent& changed,
                                      const QStringList& members, const char* failure)
{
    removeSyncMembers(changed);
    const int written = m_jsoninterface->writeAhead(page.className, changed, members);
    if (written != JsonInterface::Written) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to write the local copy %1").arg(page.className));
        return written;
    }
    // The local record at the ETag it was taken at, or read first when it has none.
    PulledPage start;
    start.etag = m_jsoninterface->getString(page.className, kEtag);
    if (start.etag.isEmpty()) {
        start = pullPage(page);
    } else {
        start.read = true;
        page.local(start.page);
    }
    if (!start.read || publishPage(page, start) != 0)
        ZUVO_LOG_ERROR(QString::fromLatin1(failure));
    return 0;
}

int MetadataInterface::syncFromKVRToDB(bool tools, bool console)
{
    ZUVO_LOG_INFO(QStringLiteral("Inside syncFromKVRToDB"));
    if (tools) {
        const WholePage pages[] = {toolsPage(), settingsPage()};
        // Both pages are taken before either record goes out.
        const PulledPage pulled[] = {pullPage(pages[0]), pullPage(pages[1])};
        for (int i = 0; i < 2; ++i) {
            if (pulled[i].read && !m_jsoninterface->membersAhead(pages[i].className).isEmpty() &&
                publishPage(pages[i], pulled[i]) == 0)
                logWritten(pages[i].label, JsonInterface::Written);
        }
    }
    if (console)
        pullConsolePage();
    CWZToolsSystemInventoryNS inventory;
    QString etag = noEtag();
    const int rc = withNotFoundRetry(
        [&] { return m_kvrinterface->getSystemInventory(inventory, etag, true); });
    // An inventory ahead goes out instead of being overwritten by the older page.
    if (rc == 0 && m_jsoninterface->writeSystemInventory(inventory) == JsonInterface::NotSynced)
        publishInventory();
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

int MetadataInterface::setTools(CWZToolsNS& page, const QStringList& members)
{
    return writeWholePage(toolsPage(), page, members, "Unable to set WZ Tools in KVR");
}

int MetadataInterface::setToolsSettings(CWZToolsSettingsNS& page, const QStringList& members)
{
    return writeWholePage(settingsPage(), page, members, "Unable to set WZ Tools Settings in KVR");
}

QStringList MetadataInterface::changedMembers(const CHIntent& before, const CHIntent& after)
{
    QStringList names = before.getMemberNames();
    for (const QString& name : after.getMemberNames())
        if (!names.contains(name))
            names << name;
    QStringList changed;
    for (const QString& name : names) {
        if (CHIntent::isBuiltInMember(name) || name == kEtag || name == kWriteSynced ||
            name == kMembersAhead)
            continue;
        if (!JsonInterface::holdsMember(before, after, name) ||
            !JsonInterface::holdsMember(after, before, name))
            changed << name;
    }
    return changed;
}

int MetadataInterface::setSystemInventory(const CWZToolsSystemInventoryNS& page)
{
    // Ahead before it is sent, in step only once the controller took it: a write refused or
    // cut short is published by a later pull.
    const CKVRAdapter::RestLock held(adapter());
    if (m_jsoninterface->writeSystemInventory(page, true) != JsonInterface::Written)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to write the local copy CSystemInventory"));
    const int rc = sendInventory(page, page);
    if (rc != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to set WZ Tools System Inventory in KVR"));
    return rc;
}

namespace
{
std::function<void()> s_beforeInventoryPut;
} // namespace

void MetadataInterface::setBeforeInventoryPut(std::function<void()> hook)
{
    s_beforeInventoryPut = std::move(hook);
}

int MetadataInterface::sendInventory(const CHIntent& local, const CWZToolsSystemInventoryNS& page)
{
    if (s_beforeInventoryPut)
        s_beforeInventoryPut();
    const int rc = withNotFoundRetry([&] {
        QString etag = noEtag();
        const WriteGuard guard(adapter().processMutex());
        return writeOutcome(
            m_kvrinterface->setSystemInventory(CWZToolsSystemInventoryNS(page), etag), true);
    });
    if (rc == 0)
        m_jsoninterface->markSystemInventoryTaken(local);
    return rc;
}

void MetadataInterface::publishInventory()
{
    const CKVRAdapter::RestLock held(adapter());
    CHIntent local;
    m_jsoninterface->readWholeSystemInventory(local);
    CWZToolsSystemInventoryNS page;
    local.copyMembersTo(HSharedPtr(&page, [](CHIntent*) {}));
    const int rc = sendInventory(local, page);
    if (rc == 0)
        ZUVO_LOG_INFO(kPullPrefix + QStringLiteral("The local SystemInventory NS is published"));
    else
        ZUVO_LOG_ERROR(kPullPrefix + QStringLiteral("Unable to publish the local SystemInventory "
                                                    "NS (result %1), it waits for the next sync")
                                         .arg(rc));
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
    // Only what the controller did not take waits for the next pull; the rest is on the page.
    QStringList refused;
    m_kvrinterface->resetRequestStatus(etag, &refused);
    if (!refused.isEmpty())
        m_jsoninterface->markAhead(kSettingsClass, refused);
    return m_jsoninterface->resetRequestStatus();
}

int MetadataInterface::syncRequestorToVZ(bool console)
{
    const int rc = m_kvrinterface->syncRequestorToVZ(console);
    const QString& member = SettingsNames::kAdditionalMessageIds;
    m_jsoninterface->setHIntentList(kSettingsClass, member, HIntentList(), noEtag(), false);
    if (rc != 0)
        m_jsoninterface->markAhead(kSettingsClass, {member});
    return rc;
}

int MetadataInterface::clearSystemInventory()
{
    // The local copy starts again from the record's defaults, the page from its links.
    const CKVRAdapter::RestLock held(adapter());
    const CSystemInventory cleared;
    if (m_jsoninterface->writeSystemInventory(cleared, true) != JsonInterface::Written)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to write the local copy CSystemInventory"));
    const int rc = sendInventory(cleared, CWZToolsSystemInventoryNS());
    if (rc != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to clear System Inventory in KVR"));
    return rc;
}
