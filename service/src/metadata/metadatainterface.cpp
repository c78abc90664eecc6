// MetadataInterface: routing of the typed reads and writes, and the forwarding operations.
#include "metadatainterface.h"

#include "globalconstants.h"
#include "jsoninterface.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"
#include "restresult.h"

#include <mutex>

// Routes property reads to the local records or the controller's cached pages, and sends property
// writes to the controller first and then into the local record. The getters choose their side
// with isControllerOnly and translate the namespace through namespaceToClassName for local calls.
// The typed setters hand a pair of lambdas to writeThrough, which owns the order of steps, the
// retry after Not Found and the marking of members as taken or ahead. A setter returns the local
// write's result, so zero does not prove that the controller took the value.
MetadataInterface::MetadataInterface(CKVRInterface* kvrInterface, JsonInterface* jsonInterface)
    : m_kvrinterface(kvrInterface), m_jsoninterface(jsonInterface)
{
}

CKVRAdapter& MetadataInterface::adapter() const
{
    // Dereferenced without a check: the pointer given to the constructor must be non-null and
    // outlive this object, as the facade does not own it.
    return m_kvrinterface->adapter();
}

QString MetadataInterface::namespaceToClassName(const QString& ns)
{
    if (ns == NS_ZUVO)
        return QStringLiteral("CZUVOData");
    if (ns == NS_SETTINGS)
        return QStringLiteral("CZUVOSettingsData");
    if (ns == NS_SYSTEM_INVENTORY)
        return QStringLiteral("CSystemInventory");
    if (ns == NS_WZ_SERVER_SETTINGS)
        return QStringLiteral("CVZData");
    // A name without a mapping is its own record class, so a caller may also pass a class name:
    // "CVZData" comes back as "CVZData".
    return ns;
}

bool MetadataInterface::isControllerOnly(const QString& ns)
{
    // Decides the side for the typed getters only. writeThrough does not ask it, so a write to one
    // of these names still goes to the controller and then to a local record under the unchanged
    // name.
    return ns == NS_UPDATE_TASK_QUEUE || ns == NS_VZ_TASK_SETTINGS || ns == NS_TASK_SETTINGS;
}

int MetadataInterface::writeOutcome(int rc, bool sent) const
{
    // With nothing sent, lastWriteOutcome would describe some earlier write, so the call's own
    // result stands. Example: rc 0 with no ETag returns 0 at once, while rc 0 with an ETag returns
    // what the adapter recorded for that write, which may be a refusal.
    if (rc != 0 || !sent)
        return rc;
    return adapter().lastWriteOutcome();
}

// ---------------------------------------------------------------------------------------------
// Typed reads

int MetadataInterface::getInt(const QString& ns, const QString& property)
{
    // The typed getters below share this shape. The ETag the controller side reports is dropped,
    // since a plain read has no use for it.
    if (isControllerOnly(ns)) {
        QString etag;
        return m_kvrinterface->getInt(ns, property, etag);
    }
    return m_jsoninterface->getInt(namespaceToClassName(ns), property);
}

QString MetadataInterface::getString(const QString& ns, const QString& property)
{
    if (isControllerOnly(ns)) {
        QString etag;
        return m_kvrinterface->getString(ns, property, etag);
    }
    return m_jsoninterface->getString(namespaceToClassName(ns), property);
}

bool MetadataInterface::getBool(const QString& ns, const QString& property)
{
    if (isControllerOnly(ns)) {
        QString etag;
        return m_kvrinterface->getBool(ns, property, etag);
    }
    return m_jsoninterface->getBool(namespaceToClassName(ns), property);
}

HSharedPtr MetadataInterface::getHIntent(const QString& ns, const QString& property)
{
    if (isControllerOnly(ns)) {
        QString etag;
        return m_kvrinterface->getHIntent(ns, property, etag);
    }
    return m_jsoninterface->getHIntent(namespaceToClassName(ns), property);
}

HIntentList MetadataInterface::getHIntentList(const QString& ns, const QString& property)
{
    if (isControllerOnly(ns)) {
        QString etag;
        return m_kvrinterface->getHIntentList(ns, property, etag);
    }
    return m_jsoninterface->getHIntentList(namespaceToClassName(ns), property);
}

bool MetadataInterface::hasProperty(const QString& ns, const QString& property)
{
    // There is no controller-only branch here, so for a name such as "tasksettings" this answers
    // about the local record although the getters read that name from the controller's page.
    return m_jsoninterface->hasProperty(namespaceToClassName(ns), property);
}

// ---------------------------------------------------------------------------------------------
// Typed writes

template <typename Controller, typename Local>
int MetadataInterface::writeThrough(const QString& ns, const QString& property, const char* failure,
                                    Controller controller, Local local)
{
    // Filled through the reference given to the controller lambda. Besides being the page's tag,
    // its being non-empty is the sign that a write really went out.
    QString etag = QString::fromLatin1("");
    // One complete try, kept as a lambda because it may run twice. The lock is taken inside it, so
    // this method does not hold it during the re-initialisation between the tries.
    const auto attempt = [&]() {
        // Held across the write and the look at its own answer: the progress thread writes
        // through the same adapter.
        std::lock_guard<std::recursive_mutex> guard(adapter().processMutex());
        // The page is loaded first, so an ETag after the write comes from the write's
        // read-back: an unchanged value sends nothing and leaves it empty.
        QString scratch;
        m_kvrinterface->refreshPage(ns, scratch, false);
        const int rc = controller(etag);
        return writeOutcome(rc, !etag.isEmpty());
    };
    int rc = attempt();
    if (rc == RestResult::NotFound) {
        // The result is not looked at: if the registration failed, the second try reports its own
        // error and takes the failure path below.
        initNamespaces(true);
        // The cache already holds the value the failed write stored: without a reload the
        // retry would find it unchanged and send nothing.
        m_kvrinterface->resetNamespace(ns);
        // The last try. A second Not Found is handled like any other refusal.
        rc = attempt();
    }
    const QString className = namespaceToClassName(ns);
    // These two records track unsent changes member by member. CVZData has only one flag for the
    // whole record, so it takes other branches on success and on failure.
    const bool listsAhead =
        className == QLatin1String("CZUVOData") || className == QLatin1String("CZUVOSettingsData");
    if (rc == 0) {
        // A record without sync bookkeeping has no unsent members to protect, so it takes the new
        // ETag and counts as synced at once.
        if (!isSyncedClass(className))
            return local(className, etag, true);
        // Only CVZData gets here. The synced argument is false because one property reaching the
        // controller says nothing about the rest of the record.
        if (!listsAhead)
            return local(className, etagForRecord(className, etag), false);
        // The write's ETag is the page's with members the record never took (a console's
        // change since the record's read): stored, a conditional write from the record would
        // pass and put the record's older values back. The record keeps the ETag it took.
        const int written = local(className, QString::fromLatin1(""), false);
        // The member is on the controller now: it no longer waits.
        if (written == 0)
            m_jsoninterface->markTaken(className, {property});
        // If the local write failed, the member was not marked as taken, and the caller sees that
        // failure although the controller holds the value.
        return written;
    }
    // Reached for every non-zero outcome, including a write that the adapter's record shows as
    // refused. The value is still kept locally. Example: the controller refuses a settings member
    // and the local write succeeds, so the cached page is dropped, the member is marked ahead and
    // the caller gets 0.
    ZUVO_LOG_ERROR(QString::fromLatin1(failure).arg(ns));
    // Neither the cache nor the local copy may claim what the controller did not take: the
    // member is ahead now, and the next pull publishes it instead of taking the page's.
    m_kvrinterface->resetNamespace(ns);
    const int written = local(className, QString::fromLatin1(""), false);
    if (listsAhead)
        m_jsoninterface->markAhead(className, {property});
    else if (isSyncedClass(className))
        m_jsoninterface->setBool(className, QStringLiteral("isWriteSynced"), false,
                                 QString::fromLatin1(""), false);
    return written;
}

bool MetadataInterface::isSyncedClass(const QString& className)
{
    // writeThrough relies on this list before it touches "isWriteSynced", so a class added here
    // must have that member in its record.
    return className == QLatin1String("CZUVOData") ||
           className == QLatin1String("CZUVOSettingsData") || className == QLatin1String("CVZData");
}

QString MetadataInterface::etagForRecord(const QString& className, const QString& etag)
{
    // An out-of-step record gets an empty ETag, because the new one would present its unsent
    // values as matching the controller's page.
    if (m_jsoninterface->getBool(className, QStringLiteral("isWriteSynced")))
        return etag;
    return QString::fromLatin1("");
}

int MetadataInterface::setString(const QString& ns, const QString& property, const QString& value)
{
    // Both lambdas capture by reference, which is sound because writeThrough runs them before it
    // returns. The controller lambda may run twice, the local one runs once. The %1 in the message
    // takes the namespace.
    return writeThrough(
        ns, property, "Unable to perform set string in KVR for %1",
        [&](QString& etag) { return m_kvrinterface->setString(ns, property, value, etag); },
        [&](const QString& cls, const QString& etag, bool synced) {
            return m_jsoninterface->setString(cls, property, value, etag, synced);
        });
}

int MetadataInterface::setInt(const QString& ns, const QString& property, int value)
{
    return writeThrough(
        ns, property, "Unable to perform set integer in KVR for %1",
        [&](QString& etag) { return m_kvrinterface->setInt(ns, property, value, etag); },
        [&](const QString& cls, const QString& etag, bool synced) {
            return m_jsoninterface->setInt(cls, property, value, etag, synced);
        });
}

int MetadataInterface::setBool(const QString& ns, const QString& property, bool value)
{
    return writeThrough(
        ns, property, "Unable to perform set bool in KVR for %1",
        [&](QString& etag) { return m_kvrinterface->setBool(ns, property, value, etag); },
        [&](const QString& cls, const QString& etag, bool synced) {
            return m_jsoninterface->setBool(cls, property, value, etag, synced);
        });
}

int MetadataInterface::setHIntent(const QString& ns, const QString& property,
                                  const HSharedPtr& value)
{
    // The same shared object goes to the controller side and then to the local side, so neither
    // call may rely on having it to itself.
    return writeThrough(
        ns, property, "Unable to perform set hintent in KVR for %1",
        [&](QString& etag) { return m_kvrinterface->setHIntent(ns, property, value, etag); },
        [&](const QString& cls, const QString& etag, bool synced) {
            return m_jsoninterface->setHIntent(cls, property, value, etag, synced);
        });
}

int MetadataInterface::setHIntentList(const QString& ns, const QString& property,
                                      const HIntentList& value)
{
    return writeThrough(
        ns, property, "Unable to perform set hintentlist in KVR for %1",
        [&](QString& etag) { return m_kvrinterface->setHIntentList(ns, property, value, etag); },
        [&](const QString& cls, const QString& etag, bool synced) {
            return m_jsoninterface->setHIntentList(cls, property, value, etag, synced);
        });
}

// ---------------------------------------------------------------------------------------------
// Reads and forwarding

QStringList MetadataInterface::getMessageIDs(const HIntentList& messages)
{
    // Order and duplicates are kept, but entries that are null, lack the member or hold an empty
    // id are dropped. Example: null, "A", "" and "A" give "A", "A", so positions in the result do
    // not match positions in the input.
    QStringList ids;
    for (const HSharedPtr& message : messages) {
        if (!message)
            continue;
        bool ok = false;
        const QString id = message->getString(QStringLiteral("MessageID"), ok);
        if (ok && !id.isEmpty())
            ids << id;
    }
    return ids;
}

int MetadataInterface::getSystemInventory(CHIntent& record)
{
    // Reads the local record only. The controller's page gets there through a pull, not through
    // this call.
    return m_jsoninterface->readSystemInventory(record);
}

CWZToolsNS MetadataInterface::readToolsFromDB()
{
    // The page is returned without a result code, so a caller learns that a member is missing from
    // the ok flag of its getter, as validateStagingPath does.
    CWZToolsNS page;
    m_jsoninterface->readTools(page);
    return page;
}

CWZToolsSettingsNS MetadataInterface::readToolsSettingsFromDB()
{
    CWZToolsSettingsNS page;
    m_jsoninterface->readToolsSettings(page);
    return page;
}

COperatingSystemSettingsNS MetadataInterface::readVZDataFromDB()
{
    COperatingSystemSettingsNS page;
    m_jsoninterface->readVZData(page);
    return page;
}

void MetadataInterface::resetNamespace(const QString& ns)
{
    // The two stores use different keys: the local one goes by record class, the page cache by the
    // namespace name itself.
    m_jsoninterface->resetClass(namespaceToClassName(ns));
    m_kvrinterface->resetNamespace(ns);
}

QString MetadataInterface::getOperationMode()
{
    QString mode;
    m_kvrinterface->getOperationMode(mode);
    ZUVO_LOG_INFO(QStringLiteral("operation mode: %1").arg(mode));
    return mode;
}

int MetadataInterface::readVZTaskSettings()
{
    return m_kvrinterface->readVZTaskSettings();
}

int MetadataInterface::readVZBaselineSettings()
{
    // Callers see just two values: a true answer becomes 1 and a false one 0.
    return m_kvrinterface->readVZBaselineSettings() ? 1 : 0;
}

int MetadataInterface::gatherOfflineLogs(const QString& directory, const QString& tag)
{
    return m_kvrinterface->gatherOfflineLogs(directory, tag);
}

int MetadataInterface::getFirmwareVersion(int& generation, float& version, bool noChannel)
{
    const QString scratch;
    return m_kvrinterface->getFirmwareVersion(generation, version, scratch, noChannel);
}

bool MetadataInterface::isManagedByFerrow()
{
    return m_kvrinterface->isManagedByFerrow();
}

int MetadataInterface::checkMinimumFirmware()
{
    const QString scratch;
    return adapter().checkMinimumFirmware(scratch);
}

void MetadataInterface::setControllerCredentials(const QString& username, const QString& password)
{
    // The credential calls go straight to the adapter, past the page cache and the local records.
    adapter().setCredentials(username, password);
}

int MetadataInterface::saveControllerCredentials(const QString& username, const QString& password)
{
    return adapter().saveCredentials(username, password);
}

int MetadataInterface::reloadControllerCredentials()
{
    return adapter().reloadCredentials();
}

int MetadataInterface::removeControllerCredentials()
{
    return adapter().clearCredentialsInDB();
}
