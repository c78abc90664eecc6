// CKVRInterface: the page cache and the typed access to single properties.
#include "kvrinterface.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrconsolerules.h"
#include "logger.h"
#include "messageidcode.h"
#include "restresult.h"
#include "tasksettingsnames.h"
#include "vztasksettingsnames.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

#include <mutex>
#include <stdexcept>

namespace
{

const QString& kZuvo = ZuvoNames::kNamespace;
constexpr int kDateTimeAttempts = 3;
constexpr int kDateTimeRetrySeconds = 10;

} // namespace

CKVRInterface::CKVRInterface(CKVRAdapter& adapter, bool istarpon, bool isminiiso)
    : m_istarpon(istarpon), m_isminiiso(isminiiso), m_bindir(adapter.binDir()),
      m_settingsdefaultspath(adapter.settingsDefaultsPath()), m_kvradapter(&adapter)
{
    // The table drives the generic functions: name, cached page, loaded flag, whether
    // resetNamespace may clear that flag, and the load and send functions. The pointers lead to
    // members of this object, so a memberwise copy would still work on the original's pages. The
    // task queue has no loaded flag, hence is read on each refresh, and no send function, hence
    // cannot be written through the setters.
    m_namespaces = {
        {kZuvo, &m_toolsns, &m_toolsloaded, true, &CKVRInterface::loadZuvo,
         &CKVRInterface::sendZuvo},
        {NS_SETTINGS, &m_settingsns, &m_settingsloaded, true, &CKVRInterface::loadSettings,
         &CKVRInterface::sendSettings},
        {NS_SYSTEM_INVENTORY, &m_systeminventoryns, &m_inventoryloaded, true,
         &CKVRInterface::loadInventory, &CKVRInterface::sendInventory},
        {NS_WZ_SERVER_SETTINGS, &m_vzsettingsns, &m_vzsettingsloaded, true,
         &CKVRInterface::loadConsole, &CKVRInterface::sendConsole},
        {NS_VZ_TASK_SETTINGS, &m_vztasksettingsns, &m_vzmanaged, false,
         &CKVRInterface::loadVZTaskSettings, &CKVRInterface::sendVZTaskSettings},
        {NS_TASK_SETTINGS, &m_tasksettingsns, &m_tasksettingsloaded, false,
         &CKVRInterface::loadTaskSettings, &CKVRInterface::sendTaskSettings},
        {NS_UPDATE_TASK_QUEUE, &m_taskqueuens, nullptr, false, &CKVRInterface::loadTaskQueue,
         nullptr},
    };
}

CKVRInterface::~CKVRInterface() = default;

// Leaves by exception and does not return, so the callers need no return statement after it. The
// text is carried as UTF-8.
void CKVRInterface::fail(const QString& message)
{
    throw std::runtime_error(message.toUtf8().toStdString());
}

const CKVRInterface::Namespace* CKVRInterface::findNamespace(const QString& ns) const
{
    for (const Namespace& entry : m_namespaces)
        if (entry.name == ns)
            return &entry;
    return nullptr;
}

CHIntent* CKVRInterface::pageMember(const QString& ns)
{
    const Namespace* entry = findNamespace(ns);
    return entry ? entry->page : nullptr;
}

const CHIntent* CKVRInterface::pageMember(const QString& ns) const
{
    const Namespace* entry = findNamespace(ns);
    return entry ? entry->page : nullptr;
}

// --- page cache ---

int CKVRInterface::failedLoad(int rc)
{
    // NotFound skips the environment check; after every other failure it runs before the unchanged
    // code goes back to the caller.
    if (rc != RestResult::NotFound)
        m_kvradapter->checkEnvironment();
    return rc;
}

int CKVRInterface::sentOutcome(const std::function<int()>& write)
{
    // The counter shows whether write really reached a write in the adapter. If it did not move,
    // lastWriteOutcome would still describe an earlier one and must not be taken as this result.
    const unsigned before = m_kvradapter->writeCount();
    const int rc = write();
    if (rc != 0 || m_kvradapter->writeCount() == before)
        return rc;
    return m_kvradapter->lastWriteOutcome();
}

int CKVRInterface::refreshPage(const QString& ns, QString& etag, bool force)
{
    Guard guard(m_kvradapter->processMutex());
    return refresh(ns, etag, force);
}

// The unlocked core of the cache: callers take the lock first. A page marked loaded is answered
// without a controller call, leaving etag as it was passed in; an unknown namespace also gives Ok.
int CKVRInterface::refresh(const QString& ns, QString& etag, bool force)
{
    const Namespace* entry = findNamespace(ns);
    if (!entry)
        return RestResult::Ok;
    if (entry->loaded && *entry->loaded && !force)
        return RestResult::Ok;
    return (this->*entry->load)(etag);
}

int CKVRInterface::loadZuvo(QString& etag)
{
    int rc = m_kvradapter->getZuvoPage(m_toolsns, etag);
    // NoContent means the controller has no page yet, so one is created and cached in the same
    // step.
    if (rc == RestResult::NoContent)
        rc = m_kvradapter->createZuvoPage(m_toolsns, etag);
    // A page that fails its checks is what the controller holds: cached as read (a property
    // write changes one member of it); the pull sets the refused members right.
    if (rc != RestResult::Ok && rc != RestResult::PageFailsChecks)
        return failedLoad(rc);
    // Set on success only. A first load that fails is therefore tried again by the next refresh,
    // while a failed forced load leaves an earlier true in place.
    m_toolsloaded = true;
    return RestResult::Ok;
}

int CKVRInterface::loadSettings(QString& etag)
{
    int rc = m_kvradapter->getSettingsPage(m_settingsns, etag);
    if (rc == RestResult::NoContent)
        rc = m_kvradapter->createSettingsPage(m_settingsns, etag);
    // A page that fails its checks is what the controller holds: cached as read (a property
    // write changes one member of it); the pull sets the refused members right.
    if (rc != RestResult::Ok && rc != RestResult::PageFailsChecks)
        return failedLoad(rc);
    m_settingsloaded = true;
    return RestResult::Ok;
}

int CKVRInterface::loadTaskSettings(QString& etag)
{
    // Writes the console's tasks into the task settings page first, so the read below picks them
    // up. It refreshes only the console's task namespace, so the two loads do not call each other
    // in a circle; its result does not stop the read.
    readVZTaskSettings();
    const int rc = m_kvradapter->getTaskSettingsPage(m_tasksettingsns, etag);
    if (rc != RestResult::Ok)
        return failedLoad(rc);
    m_tasksettingsloaded = true;
    return RestResult::Ok;
}

int CKVRInterface::loadInventory(QString& etag)
{
    int rc = m_kvradapter->getSystemInventoryPage(m_systeminventoryns, etag);
    if (rc == RestResult::NoContent)
        rc = m_kvradapter->createSystemInventoryPage(m_systeminventoryns, etag);
    if (rc != RestResult::Ok)
        return failedLoad(rc);
    m_inventoryloaded = true;
    return RestResult::Ok;
}

int CKVRInterface::loadConsole(QString& etag)
{
    // In both stopped cases the answer is Ok with both flags cleared: callers go on without a
    // console page, and the next refresh asks again.
    if (m_isminiiso) {
        ZUVO_LOG(CLogger::Info, QStringLiteral(" In miniiso, VZ sync stopped"), 7);
        if (m_kvradapter->isManagedByFerrow())
            ZUVO_LOG(CLogger::Info, QStringLiteral(" External Manager is FRW , VZ sync stopped"),
                     7);
        m_vzsettingsloaded = false;
        m_vzpageavailable = false;
        return RestResult::Ok;
    }
    if (m_kvradapter->isManagedByFerrow()) {
        ZUVO_LOG(CLogger::Info, QStringLiteral(" External Manager is FRW , VZ sync stopped"), 7);
        m_vzsettingsloaded = false;
        m_vzpageavailable = false;
        return RestResult::Ok;
    }
    const int rc = m_kvradapter->getBaselineSettingsPage(m_vzsettingsns, etag);
    // Marked as loaded even after a failed read, so later unforced refreshes answer Ok without
    // asking the controller; m_vzpageavailable is what tells whether the page was obtained.
    m_vzsettingsloaded = true;
    m_vzpageavailable = rc == RestResult::Ok;
    return rc;
}

// Reads no page: it settles who manages the server, and m_vzmanaged doubles as this namespace's
// loaded flag. While it is false the question is put again on each refresh. The page itself is
// filled by seedPage or setVZTaskSettings.
int CKVRInterface::loadVZTaskSettings(QString& /*etag*/)
{
    // When neither manager is reported, m_vzmanaged keeps its earlier value.
    if (m_isminiiso || m_kvradapter->isManagedByFerrow())
        m_vzmanaged = false;
    else if (m_kvradapter->isManagedByCorlane())
        m_vzmanaged = true;
    return RestResult::Ok;
}

int CKVRInterface::loadTaskQueue(QString& etag)
{
    // The queue page is read only under Redfish; otherwise the cached page stays as it is and the
    // answer is Ok.
    if (!m_kvradapter->isRedfish())
        return RestResult::Ok;
    return m_kvradapter->getTaskQueuePage(m_taskqueuens, etag);
}

void CKVRInterface::resetNamespace(const QString& ns)
{
    Guard guard(m_kvradapter->processMutex());
    const Namespace* entry = findNamespace(ns);
    // The resettable test also protects the dereference below: the rows marked resettable are ones
    // that have a loaded flag, and the task queue's null pointer is kept out. A new row must keep
    // that pairing.
    if (!entry || !entry->resettable)
        return;
    *entry->loaded = false;
    // Availability goes with the flag, so the console page does not count as available between the
    // reset and the next load.
    if (ns == NS_WZ_SERVER_SETTINGS)
        m_vzpageavailable = false;
}

bool CKVRInterface::seedPage(const QString& ns, const CHIntent& page)
{
    Guard guard(m_kvradapter->processMutex());
    // Replaces the cached contents but not the loaded flag: if the namespace is not marked loaded,
    // the next refresh runs its load function, which may overwrite the seeded page.
    CHIntent* cached = pageMember(ns);
    if (!cached)
        return false;
    *cached = page;
    return true;
}

// Like the getters that follow, it reports what was last stored and makes no controller call; the
// lock keeps it from reading in the middle of a change.
int CKVRInterface::getScheduleStatus() const
{
    Guard guard(m_kvradapter->processMutex());
    return m_scheduledeploystate;
}

int CKVRInterface::getUpdateModeCode() const
{
    Guard guard(m_kvradapter->processMutex());
    return m_updatemode;
}

bool CKVRInterface::hasVexaTaskQueueEntries() const
{
    Guard guard(m_kvradapter->processMutex());
    return m_taskqueuecount > 0;
}

bool CKVRInterface::isQueuedUpdatePending() const
{
    Guard guard(m_kvradapter->processMutex());
    // A range test over consecutive codes: 86, 87, 88 and 89 count as pending, so a completed or
    // reboot-waiting queue does too, while 84, 85 and 1 do not.
    return m_updatemode >= VexaQueuedUpdatePending && m_updatemode <= VexaQueuedUpdateCompleted;
}

CHIntent CKVRInterface::getPageObject(const QString& ns) const
{
    Guard guard(m_kvradapter->processMutex());
    const CHIntent* page = pageMember(ns);
    // Handed out by value; an unknown namespace gives an empty page rather than an error.
    return page ? CHIntent(*page) : CHIntent();
}

// Refresh and copy happen under one lock, so out and rc belong together. out is filled even when
// the refresh failed, with whatever the cache holds, so callers must look at the return code
// before using it.
#define ZUVO_PAGE_GETTER(function, type, ns, member, forced)                                       \
    int CKVRInterface::function(type& out, QString& etag, bool force)                              \
    {                                                                                              \
        Guard guard(m_kvradapter->processMutex());                                                 \
        const int rc = refresh((ns), etag, (forced));                                              \
        out = member;                                                                              \
        return rc;                                                                                 \
    }

ZUVO_PAGE_GETTER(getZuvoPage, CWZToolsNS, kZuvo, m_toolsns, force)
ZUVO_PAGE_GETTER(getSettingsPage, CWZToolsSettingsNS, NS_SETTINGS, m_settingsns, force)
ZUVO_PAGE_GETTER(getCorlanePage, COperatingSystemSettingsNS, NS_WZ_SERVER_SETTINGS, m_vzsettingsns,
                 force)

#undef ZUVO_PAGE_GETTER

int CKVRInterface::getVZTaskSettings(CVZTaskSettingsNS& out, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = refresh(NS_VZ_TASK_SETTINGS, etag, false);
    out = m_vztasksettingsns;
    return rc;
}

int CKVRInterface::getTaskSettings(CTaskSettingsNS& out, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = refresh(NS_TASK_SETTINGS, etag, false);
    out = m_tasksettingsns;
    return rc;
}

int CKVRInterface::getSystemInventory(CWZToolsSystemInventoryNS& out, QString& etag, bool force)
{
    Guard guard(m_kvradapter->processMutex());
    // The refresh code is dropped and the loaded flag decides: a page cached earlier is still
    // delivered when a forced refresh fails. Without one the answer is 1 and out is untouched.
    refresh(NS_SYSTEM_INVENTORY, etag, force);
    if (!m_inventoryloaded)
        return 1;
    out = m_systeminventoryns;
    ZUVO_LOG_INFO(QStringLiteral("Reading from the System Inventory KVR"));
    if (g_logger)
        g_logger->flushAuditLog();
    return 0;
}

// The cache holds the page only once the controller took it.
int CKVRInterface::writeZuvoPage(const CWZToolsNS& page, QString& etag, const QString& ifMatch)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = m_kvradapter->putZuvoPage(page, etag, ifMatch);
    // Both the call and the recorded write outcome must be Ok. Otherwise the flag is cleared, so
    // the next refresh reads the controller's page again; the cache keeps its old contents and the
    // caller still gets rc.
    m_toolsloaded = rc == RestResult::Ok && m_kvradapter->lastWriteOutcome() == RestResult::Ok;
    if (m_toolsloaded)
        m_toolsns = page;
    return rc;
}

int CKVRInterface::writeSettingsPage(const CWZToolsSettingsNS& page, QString& etag,
                                     const QString& ifMatch)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = m_kvradapter->putSettingsPage(page, etag, ifMatch);
    m_settingsloaded = rc == RestResult::Ok && m_kvradapter->lastWriteOutcome() == RestResult::Ok;
    if (m_settingsloaded)
        m_settingsns = page;
    return rc;
}

int CKVRInterface::setSystemInventory(const CWZToolsSystemInventoryNS& page, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    // Unlike the two writers above, the cache takes the page before the controller does, and the
    // loaded flag is left alone.
    m_systeminventoryns = page;
    return m_kvradapter->putSystemInventoryPage(m_systeminventoryns, etag);
}

int CKVRInterface::setVZTaskSettings(const CVZTaskSettingsNS& page, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    m_vztasksettingsns = page;
    return m_kvradapter->patchVZTaskSettingsPage(m_vztasksettingsns, etag);
}

int CKVRInterface::writeTaskSettingsPage(const CTaskSettingsNS& page, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    m_tasksettingsns = page;
    return m_kvradapter->putTaskSettingsPage(m_tasksettingsns, etag);
}

int CKVRInterface::clearSystemInventory()
{
    Guard guard(m_kvradapter->processMutex());
    // Clearing means writing a default-constructed page over the stored one, not deleting the
    // resource.
    m_systeminventoryns = CWZToolsSystemInventoryNS();
    QString etag;
    return m_kvradapter->putSystemInventoryPage(m_systeminventoryns, etag);
}

// --- typed reads ---

const CHIntent* CKVRInterface::checkedMember(const QString& ns, const QString& property, int type,
                                             QString& etag, bool& loaded)
{
    // Two kinds of failure are kept apart: a page that cannot be loaded is reported through
    // loaded, and the typed getters then return their default, while an empty property name or a
    // wrong member type throws.
    loaded = refresh(ns, etag, false) == 0;
    if (!loaded)
        return nullptr;
    if (property.isEmpty())
        fail(QStringLiteral("Field %1 is missing while reading from Vexa").arg(property));
    const CHIntent* page = pageMember(ns);
    // The type must match exactly: asking getInt for a member held as Double throws rather than
    // converting.
    if (!page || page->getMemberType(property) != type)
        fail(QStringLiteral("Type mismatch when reading field %1 from Vexa").arg(property));
    return page;
}

int CKVRInterface::getInt(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    bool loaded = false;
    const CHIntent* page = checkedMember(ns, property, HMemberType::LongLong, etag, loaded);
    // A failed load gives 0, which looks the same to the caller as a stored 0; the other typed
    // getters do likewise with their defaults.
    if (!loaded)
        return 0;
    bool ok = false;
    const qlonglong value = page->getLongLong(property, ok);
    if (!ok)
        fail(QStringLiteral("Unable to read %1 from %2 name space").arg(property, ns));
    return static_cast<int>(value);
}

QString CKVRInterface::getString(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    bool loaded = false;
    const CHIntent* page = checkedMember(ns, property, HMemberType::String, etag, loaded);
    if (!loaded)
        return QString();
    bool ok = false;
    const QString value = page->getString(property, ok);
    if (!ok)
        fail(QStringLiteral("Unable to read %1 from %2 name space").arg(property, ns));
    return value;
}

double CKVRInterface::getNumber(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    bool loaded = false;
    const CHIntent* page = checkedMember(ns, property, HMemberType::Double, etag, loaded);
    if (!loaded)
        return 0.0;
    bool ok = false;
    const double value = page->getDouble(property, ok);
    if (!ok)
        fail(QStringLiteral("Unable to read %1 from %2 name space").arg(property, ns));
    return value;
}

bool CKVRInterface::getBool(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    bool loaded = false;
    const CHIntent* page = checkedMember(ns, property, HMemberType::Bool, etag, loaded);
    if (!loaded)
        return false;
    bool ok = false;
    const bool value = page->getBool(property, ok);
    if (!ok)
        fail(QStringLiteral("Unable to read %1 from %2 name space").arg(property, ns));
    return value;
}

HSharedPtr CKVRInterface::getHIntent(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    if (refresh(ns, etag, false) != 0)
        return HSharedPtr();
    const CHIntent* page = pageMember(ns);
    if (!page)
        return HSharedPtr();
    bool ok = false;
    // Object and list reads do not throw: an absent or unreadable member gives a null pointer or
    // an empty list.
    const HSharedPtr child = page->getHIntent(property, ok);
    if (!ok || !child)
        return HSharedPtr();
    // A clone, so the caller may keep or change the object after the lock is released without
    // touching the cache.
    return HSharedPtr(child->clone());
}

HIntentList CKVRInterface::getHIntentList(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    HIntentList out;
    if (refresh(ns, etag, false) != 0)
        return out;
    const CHIntent* page = pageMember(ns);
    if (!page)
        return out;
    bool ok = false;
    // Null entries are kept as null, so positions in the result match those on the page.
    for (const HSharedPtr& child : page->getHIntentList(property, ok))
        out.append(child ? HSharedPtr(child->clone()) : HSharedPtr());
    // ok is set by the call in the loop header; if the read failed, whatever was gathered is
    // dropped.
    return ok ? out : HIntentList();
}

QStringList CKVRInterface::getStringList(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    if (refresh(ns, etag, false) != 0)
        return QStringList();
    const CHIntent* page = pageMember(ns);
    if (!page)
        return QStringList();
    bool ok = false;
    const QStringList list = page->getStringList(property, ok);
    return ok ? list : QStringList();
}

bool CKVRInterface::getCorlaneSettings(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    if (refresh(ns, etag, false) != 0)
        return false;
    const CHIntent* page = pageMember(ns);
    // Answers whether the member is present; its value is not looked at.
    return page && page->hasMember(property);
}

// --- typed writes ---

int CKVRInterface::sendProperty(const QString& ns, const QString& property, PatchKind kind,
                                QString& etag)
{
    const Namespace* entry = findNamespace(ns);
    // Ok here means that there was nothing to send, as for the task queue or an unknown namespace.
    if (!entry || !entry->send)
        return RestResult::Ok;
    return (this->*entry->send)(property, kind, etag);
}

int CKVRInterface::sendZuvo(const QString& property, PatchKind kind, QString& etag)
{
    // The adapter takes the value from the cached page, so the setters must store it there before
    // calling a send function.
    return m_kvradapter->patchZuvoProperty(m_toolsns, property, kind, etag);
}

int CKVRInterface::sendSettings(const QString& property, PatchKind kind, QString& etag)
{
    return m_kvradapter->patchSettingsProperty(m_settingsns, property, kind, etag);
}

int CKVRInterface::sendConsole(const QString& property, PatchKind kind, QString& etag)
{
    return m_kvradapter->patchBaselineSettingsProperty(m_vzsettingsns, property, kind, etag);
}

int CKVRInterface::sendTaskSettings(const QString& property, PatchKind kind, QString& etag)
{
    return m_kvradapter->patchTaskSettingsProperty(m_tasksettingsns, property, kind, etag);
}

// The inventory and the console's task settings go as whole pages.
int CKVRInterface::sendInventory(const QString& /*property*/, PatchKind /*kind*/, QString& etag)
{
    return m_kvradapter->putSystemInventoryPage(m_systeminventoryns, etag);
}

int CKVRInterface::sendVZTaskSettings(const QString& /*property*/, PatchKind /*kind*/,
                                      QString& etag)
{
    return m_kvradapter->patchVZTaskSettingsPage(m_vztasksettingsns, etag);
}

// The common path of the scalar setters: same compares the cached value with the new one, store
// puts it into the page. An unknown namespace or one without a send function gives Ok with nothing
// stored or sent.
template <typename Same, typename Store>
int CKVRInterface::setScalar(const QString& ns, const QString& property, PatchKind kind,
                             QString& etag, Same same, Store store)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = refresh(ns, etag, false);
    if (rc != 0)
        return rc;
    const Namespace* entry = findNamespace(ns);
    if (!entry || !entry->send)
        return RestResult::Ok;
    CHIntent* page = entry->page;
    // An unchanged value costs no write: the answer is 0 and etag is not renewed by a patch.
    if (same(page))
        return 0;
    store(page);
    return sendProperty(ns, property, kind, etag);
}

int CKVRInterface::setString(const QString& ns, const QString& property, const QString& value,
                             QString& etag)
{
    // setScalar takes the same lock again on this thread, so processMutex has to be recursive;
    // setLastOperationTime adds one more level through here.
    Guard guard(m_kvradapter->processMutex());
    return setScalar(
        ns, property, KindText, etag,
        [&](CHIntent* page) {
            bool ok = false;
            return page->getString(property, ok) == value;
        },
        [&](CHIntent* page) { page->setString(property, value); });
}

int CKVRInterface::setInt(const QString& ns, const QString& property, int value, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    return setScalar(
        ns, property, KindInt, etag,
        [&](CHIntent* page) {
            bool ok = false;
            return static_cast<int>(page->getLongLong(property, ok)) == value;
        },
        [&](CHIntent* page) { page->setLongLong(property, value); });
}

int CKVRInterface::setNumber(const QString& ns, const QString& property, double value,
                             QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    return setScalar(
        ns, property, KindDouble, etag,
        [&](CHIntent* page) {
            bool ok = false;
            // Exact comparison: a value that differs by a rounding step counts as changed and is
            // sent.
            return page->getDouble(property, ok) == value;
        },
        [&](CHIntent* page) { page->setDouble(property, value); });
}

int CKVRInterface::setBool(const QString& ns, const QString& property, bool value, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    return setScalar(
        ns, property, KindBool, etag,
        [&](CHIntent* page) {
            bool ok = false;
            return page->getBool(property, ok) == value;
        },
        [&](CHIntent* page) { page->setBool(property, value); });
}

int CKVRInterface::setHIntent(const QString& ns, const QString& property, const HSharedPtr& value,
                              QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = refresh(ns, etag, false);
    if (rc != 0)
        return rc;
    const Namespace* entry = findNamespace(ns);
    if (!entry || !entry->send)
        return RestResult::Ok;
    CHIntent* page = entry->page;
    // No comparison with the cached object takes place, so each call sends a patch even when
    // nothing changed.
    page->setHIntent(property, value, true);
    return sendProperty(ns, property, KindObject, etag);
}

int CKVRInterface::setHIntentList(const QString& ns, const QString& property,
                                  const HIntentList& value, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = refresh(ns, etag, false);
    if (rc != 0)
        return rc;
    const Namespace* entry = findNamespace(ns);
    if (!entry || !entry->send)
        return RestResult::Ok;
    CHIntent* page = entry->page;
    // The page's empty array loaded as an empty text list, which a record list must replace;
    // a member the list cannot replace is not sent as if it had been written.
    bool ok = false;
    if (page->getMemberType(property) == HMemberType::StringList &&
        page->getStringList(property, ok).isEmpty())
        page->removeMember(property);
    if (!page->setHIntentList(property, value, true))
        return RestResult::Failed;
    return sendProperty(ns, property, KindObjectList, etag);
}

// Read, change, replace on the controller's own page. It goes past the cache, so m_vzsettingsns
// shows the new contents only after another load. change may run twice, each time on a freshly
// read page, and so must work from the page it is given alone.
int CKVRInterface::rewriteConsolePage(const std::function<bool(CHIntent& page)>& change)
{
    static const QString kLink =
        QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");
    constexpr int kRounds = 2;
    for (int round = 1; round <= kRounds; ++round) {
        HSharedPtr page;
        QString etag;
        const int got = m_kvradapter->getJsonResource(kLink, page, etag);
        // Only the console's own page is written back whole: a failed read would replace it
        // with one the agent made up.
        if (got != RestResult::Ok || !page)
            return got != RestResult::Ok ? got : int(RestResult::Failed);
        // change answers false when nothing needs writing, which is a success.
        if (!change(*page))
            return RestResult::Ok;
        // The etag of this round's read makes the replace conditional: if the page changed in
        // between, the write is refused and the second round starts from the new contents. Other
        // results, good or bad, end the loop at once.
        const int rc = m_kvradapter->replaceResource(*page, kLink, etag);
        if (m_kvradapter->lastWriteResult() != RestResult::PreconditionFailed)
            return rc;
        ZUVO_LOG_INFO(QStringLiteral("The console page %1 changed since it was read, try %2")
                          .arg(kLink)
                          .arg(round));
    }
    ZUVO_LOG_ERROR(
        QStringLiteral("The console page %1 kept changing, it is not written").arg(kLink));
    return RestResult::PreconditionFailed;
}

// --- other operations ---

int CKVRInterface::getOperationMode(QString& out)
{
    Guard guard(m_kvradapter->processMutex());
    QString etag;
    const int rc = refresh(NS_SETTINGS, etag, false);
    bool ok = false;
    // Taken from the cache even when the refresh failed; rc tells which it was.
    out = m_settingsns.getString(SettingsNames::kOperationMode, ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("operationMode is empty"));
        out = QString();
    }
    return rc;
}

int CKVRInterface::getProviderType(QString& out, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = refresh(kZuvo, etag, false);
    bool ok = false;
    out = m_toolsns.getString(
        m_kvradapter->isRedfish() ? ZuvoNames::kOdataType : ZuvoNames::kLegacyType, ok);
    if (!ok)
        out = QString();
    return rc;
}

int CKVRInterface::setLastOperationTime(QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const QString now = CClock::nowUtc().toString(Qt::ISODate);
    // ISO text without fractions: a second call within the same second finds the value unchanged
    // and returns 0 without sending.
    const int rc = setString(kZuvo, ZuvoNames::kLastOperationTime, now, etag);
    if (rc != 0)
        ZUVO_LOG_WARN(QStringLiteral("Setting Last Operation Time is failed"));
    else
        ZUVO_LOG_INFO(QStringLiteral("Last Operation Time is set to %1").arg(now));
    return rc;
}

QString CKVRInterface::getCurrentVexaDateTime(QString& etag)
{
    // Three attempts with a wait after the first two, so up to 20 s of waiting pass before the
    // empty text is returned. The caller should not hold the lock, or it stays taken during the
    // waits.
    for (int attempt = 1; attempt <= kDateTimeAttempts; ++attempt) {
        QString text;
        {
            Guard guard(m_kvradapter->processMutex());
            text = m_kvradapter->getVexaDateTime(etag);
        }
        if (!text.isEmpty()) {
            ZUVO_LOG_INFO(
                QStringLiteral(
                    "Successfully retrieved the Vexa DateTime, Current Vexa DateTime = %1.")
                    .arg(text));
            return text;
        }
        if (attempt == kDateTimeAttempts) {
            ZUVO_LOG_ERROR(
                QStringLiteral("Try # %1 was unsuccessful to get the current Vexa DateTime, unable "
                               "get the current Vexa DateTime after 3 attempts.")
                    .arg(attempt));
            break;
        }
        ZUVO_LOG_INFO(QStringLiteral("Try # %1 was unsuccessful to get the current Vexa DateTime, "
                                     "will retry after %2 seconds again.")
                          .arg(attempt)
                          .arg(kDateTimeRetrySeconds));
        // The wait is outside the lock: the other thread may use the controller meanwhile.
        CClock::sleepMs(kDateTimeRetrySeconds * 1000);
    }
    return QString();
}

int CKVRInterface::readVZTaskSettings()
{
    Guard guard(m_kvradapter->processMutex());
    CVZTaskSettingsNS console;
    QString etag;
    const int rc = refresh(NS_VZ_TASK_SETTINGS, etag, false);
    console = m_vztasksettingsns;
    // Invalid or unreadable tasks leave the task settings page unwritten; the caller gets the
    // refresh code, which may be Ok.
    if (!console.validate()) {
        ZUVO_LOG_WARN(QStringLiteral("Invalid data found in wzserversetting/tasksettings"));
        return rc;
    }
    bool ok = false;
    const HIntentList tasks = console.getHIntentList(VZTaskSettingsNames::kTaskSettings, ok);
    if (!ok) {
        ZUVO_LOG_WARN(
            QStringLiteral("Unable to read TaskSettings from wzserversetting/tasksettings"));
        return rc;
    }
    // Built from nothing but the console's tasks, so it replaces the earlier task settings page as
    // a whole, in the cache and on the controller.
    CTaskSettingsNS page;
    page.setHIntentList(TaskSettingsNames::kTaskSettings, tasks, true);
    return writeTaskSettingsPage(page, etag);
}

int CKVRInterface::getFirmwareVersion(int& generation, float& version, const QString& text,
                                      bool noChannel)
{
    Guard guard(m_kvradapter->processMutex());
    return m_kvradapter->getFirmwareVersion(generation, version, text, noChannel);
}

// Forwarded under the lock, since callers on other threads share the adapter; the answer is not
// cached here.
bool CKVRInterface::isManagedByFerrow()
{
    Guard guard(m_kvradapter->processMutex());
    return m_kvradapter->isManagedByFerrow();
}

bool CKVRInterface::isManagedByCorlane()
{
    Guard guard(m_kvradapter->processMutex());
    return m_kvradapter->isManagedByCorlane();
}
