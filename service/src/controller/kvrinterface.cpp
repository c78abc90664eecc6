// CKVRInterface: the page cache and the typed access to single properties.
#include "kvrinterface.h"

#include "global.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "logger.h"

#include <QDateTime>

#include <mutex>
#include <stdexcept>

namespace {

const QString kZuvo = QStringLiteral("WZZUVO");
constexpr int kPageMissing = 20;
constexpr int kNotFound = 72;
constexpr int kDateTimeAttempts = 3;
constexpr int kDateTimeRetrySeconds = 10;

using Guard = std::lock_guard<std::recursive_mutex>;

} // namespace

CKVRInterface::CKVRInterface(CKVRAdapter& adapter, bool istarpon, bool isminiiso)
    : m_istarpon(istarpon)
    , m_isminiiso(isminiiso)
    , m_bindir(adapter.binDir())
    , m_settingsdefaultspath(adapter.settingsDefaultsPath())
    , m_kvradapter(&adapter)
{
}

CKVRInterface::~CKVRInterface() = default;

void CKVRInterface::fail(const QString& message)
{
    throw std::runtime_error(message.toUtf8().toStdString());
}

CHIntent* CKVRInterface::pageMember(const QString& ns)
{
    return const_cast<CHIntent*>(static_cast<const CKVRInterface*>(this)->pageMember(ns));
}

const CHIntent* CKVRInterface::pageMember(const QString& ns) const
{
    if (ns == kZuvo)
        return &m_toolsns;
    if (ns == NS_SETTINGS)
        return &m_settingsns;
    if (ns == NS_SYSTEM_INVENTORY)
        return &m_systeminventoryns;
    if (ns == NS_WZ_SERVER_SETTINGS)
        return &m_vzsettingsns;
    if (ns == NS_VZ_TASK_SETTINGS)
        return &m_vztasksettingsns;
    if (ns == NS_TASK_SETTINGS)
        return &m_tasksettingsns;
    if (ns == NS_UPDATE_TASK_QUEUE)
        return &m_taskqueuens;
    return nullptr;
}

// --- page cache ---

int CKVRInterface::failedLoad(int rc)
{
    if (rc != kNotFound)
        m_kvradapter->checkEnvironment();
    return rc;
}

int CKVRInterface::refreshPage(const QString& ns, QString& etag, bool force)
{
    Guard guard(m_kvradapter->processMutex());
    return refresh(ns, etag, force);
}

int CKVRInterface::refresh(const QString& ns, QString& etag, bool force)
{
    if (ns == kZuvo) {
        if (m_toolsloaded && !force)
            return 0;
        int rc = m_kvradapter->getZuvoPage(m_toolsns, etag);
        if (rc == kPageMissing)
            rc = m_kvradapter->createZuvoPage(m_toolsns, etag);
        if (rc != 0)
            return failedLoad(rc);
        m_toolsloaded = true;
        return 0;
    }
    if (ns == NS_SETTINGS) {
        if (m_settingsloaded && !force)
            return 0;
        int rc = m_kvradapter->getSettingsPage(m_settingsns, etag);
        if (rc == kPageMissing)
            rc = m_kvradapter->createSettingsPage(m_settingsns, etag);
        if (rc != 0)
            return failedLoad(rc);
        m_settingsloaded = true;
        return 0;
    }
    if (ns == NS_TASK_SETTINGS) {
        if (m_tasksettingsloaded && !force)
            return 0;
        readVZTaskSettings();
        const int rc = m_kvradapter->getTaskSettingsPage(m_tasksettingsns, etag);
        if (rc != 0)
            return failedLoad(rc);
        m_tasksettingsloaded = true;
        return 0;
    }
    if (ns == NS_SYSTEM_INVENTORY) {
        if (m_inventoryloaded && !force)
            return 0;
        int rc = m_kvradapter->getSystemInventoryPage(m_systeminventoryns, etag);
        if (rc == kPageMissing)
            rc = m_kvradapter->createSystemInventoryPage(m_systeminventoryns, etag);
        if (rc != 0)
            return failedLoad(rc);
        m_inventoryloaded = true;
        return 0;
    }
    if (ns == NS_WZ_SERVER_SETTINGS) {
        if (m_vzsettingsloaded && !force)
            return 0;
        if (m_isminiiso) {
            ZUVO_LOG(CLogger::Info, QStringLiteral(" In miniiso, VZ sync stopped"), 7);
            if (m_kvradapter->isManagedByFerrow())
                ZUVO_LOG(CLogger::Info, QStringLiteral(" External Manager is FRW , VZ sync stopped"), 7);
            m_vzsettingsloaded = false;
            m_vzpageavailable = false;
            return 0;
        }
        if (m_kvradapter->isManagedByFerrow()) {
            ZUVO_LOG(CLogger::Info, QStringLiteral(" External Manager is FRW , VZ sync stopped"), 7);
            m_vzsettingsloaded = false;
            m_vzpageavailable = false;
            return 0;
        }
        const int rc = m_kvradapter->getBaselineSettingsPage(m_vzsettingsns, etag);
        m_vzsettingsloaded = true;
        m_vzpageavailable = rc == 0;
        return rc;
    }
    if (ns == NS_VZ_TASK_SETTINGS) {
        if (m_vzmanaged && !force)
            return 0;
        if (m_isminiiso || m_kvradapter->isManagedByFerrow())
            m_vzmanaged = false;
        else if (m_kvradapter->isManagedByCorlane())
            m_vzmanaged = true;
        return 0;
    }
    if (ns == NS_UPDATE_TASK_QUEUE) {
        if (!m_kvradapter->isRedfish())
            return 0;
        return m_kvradapter->getTaskQueuePage(m_taskqueuens, etag);
    }
    return 0;
}

void CKVRInterface::resetNamespace(const QString& ns)
{
    Guard guard(m_kvradapter->processMutex());
    if (ns == kZuvo) {
        m_toolsloaded = false;
    } else if (ns == NS_SETTINGS) {
        m_settingsloaded = false;
    } else if (ns == NS_SYSTEM_INVENTORY) {
        m_inventoryloaded = false;
    } else if (ns == NS_WZ_SERVER_SETTINGS) {
        m_vzsettingsloaded = false;
        m_vzpageavailable = false;
    }
}

CHIntent CKVRInterface::getPageObject(const QString& ns) const
{
    Guard guard(m_kvradapter->processMutex());
    const CHIntent* page = pageMember(ns);
    return page ? CHIntent(*page) : CHIntent();
}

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
ZUVO_PAGE_GETTER(getCorlanePage, COperatingSystemSettingsNS, NS_WZ_SERVER_SETTINGS, m_vzsettingsns, force)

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
    refresh(NS_SYSTEM_INVENTORY, etag, force);
    if (!m_inventoryloaded)
        return 1;
    out = m_systeminventoryns;
    ZUVO_LOG_INFO(QStringLiteral("Reading from the System Inventory KVR"));
    if (g_logger)
        g_logger->flushAuditLog();
    return 0;
}

int CKVRInterface::writeZuvoPage(const CWZToolsNS& page, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    m_toolsns = page;
    return m_kvradapter->putZuvoPage(m_toolsns, etag);
}

int CKVRInterface::writeSettingsPage(const CWZToolsSettingsNS& page, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    m_settingsns = page;
    return m_kvradapter->putSettingsPage(m_settingsns, etag);
}

int CKVRInterface::setSystemInventory(const CWZToolsSystemInventoryNS& page, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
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
    m_systeminventoryns = CWZToolsSystemInventoryNS();
    QString etag;
    return m_kvradapter->putSystemInventoryPage(m_systeminventoryns, etag);
}

// --- typed reads ---

const CHIntent* CKVRInterface::checkedMember(const QString& ns, const QString& property, int type,
                                             QString& etag, bool& loaded)
{
    loaded = refresh(ns, etag, false) == 0;
    if (!loaded)
        return nullptr;
    if (property.isEmpty())
        fail(QStringLiteral("Field %1 is missing while reading from Vexa").arg(property));
    const CHIntent* page = pageMember(ns);
    if (!page || page->getMemberType(property) != type)
        fail(QStringLiteral("Type mismatch when reading field %1 from Vexa").arg(property));
    return page;
}

int CKVRInterface::getInt(const QString& ns, const QString& property, QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    bool loaded = false;
    const CHIntent* page = checkedMember(ns, property, HMemberType::LongLong, etag, loaded);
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
    const HSharedPtr child = page->getHIntent(property, ok);
    if (!ok || !child)
        return HSharedPtr();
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
    for (const HSharedPtr& child : page->getHIntentList(property, ok))
        out.append(child ? HSharedPtr(child->clone()) : HSharedPtr());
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
    return page && page->hasMember(property);
}

// --- typed writes ---

int CKVRInterface::sendProperty(const QString& ns, const QString& property, PatchKind kind,
                                QString& etag)
{
    if (ns == kZuvo)
        return m_kvradapter->patchZuvoProperty(m_toolsns, property, kind, etag);
    if (ns == NS_SETTINGS)
        return m_kvradapter->patchSettingsProperty(m_settingsns, property, kind, etag);
    if (ns == NS_WZ_SERVER_SETTINGS)
        return m_kvradapter->patchBaselineSettingsProperty(m_vzsettingsns, property, kind, etag);
    if (ns == NS_TASK_SETTINGS)
        return m_kvradapter->patchTaskSettingsProperty(m_tasksettingsns, property, kind, etag);
    if (ns == NS_SYSTEM_INVENTORY)
        return m_kvradapter->putSystemInventoryPage(m_systeminventoryns, etag);
    if (ns == NS_VZ_TASK_SETTINGS)
        return m_kvradapter->patchVZTaskSettingsPage(m_vztasksettingsns, etag);
    return 0;
}

namespace {

// Pages a property write changes; the task queue and unknown names are not written.
bool isWritable(const QString& ns)
{
    return ns == kZuvo || ns == NS_SETTINGS || ns == NS_WZ_SERVER_SETTINGS || ns == NS_TASK_SETTINGS
           || ns == NS_SYSTEM_INVENTORY || ns == NS_VZ_TASK_SETTINGS;
}

} // namespace

template <typename Same, typename Store>
int CKVRInterface::setScalar(const QString& ns, const QString& property, PatchKind kind,
                             QString& etag, Same same, Store store)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = refresh(ns, etag, false);
    if (rc != 0)
        return rc;
    CHIntent* page = pageMember(ns);
    if (!page || !isWritable(ns))
        return 0;
    if (same(page))
        return 0;
    store(page);
    return sendProperty(ns, property, kind, etag);
}

int CKVRInterface::setString(const QString& ns, const QString& property, const QString& value,
                             QString& etag)
{
    return setScalar(
        ns, property, KindText, etag,
        [&](CHIntent* page) { bool ok = false; return page->getString(property, ok) == value; },
        [&](CHIntent* page) { page->setString(property, value); });
}

int CKVRInterface::setInt(const QString& ns, const QString& property, int value, QString& etag)
{
    return setScalar(
        ns, property, KindInt, etag,
        [&](CHIntent* page) {
            bool ok = false;
            return static_cast<int>(page->getLongLong(property, ok)) == value;
        },
        [&](CHIntent* page) { page->setLongLong(property, value); });
}

int CKVRInterface::setNumber(const QString& ns, const QString& property, double value, QString& etag)
{
    return setScalar(
        ns, property, KindDouble, etag,
        [&](CHIntent* page) { bool ok = false; return page->getDouble(property, ok) == value; },
        [&](CHIntent* page) { page->setDouble(property, value); });
}

int CKVRInterface::setBool(const QString& ns, const QString& property, bool value, QString& etag)
{
    return setScalar(
        ns, property, KindBool, etag,
        [&](CHIntent* page) { bool ok = false; return page->getBool(property, ok) == value; },
        [&](CHIntent* page) { page->setBool(property, value); });
}

int CKVRInterface::setHIntent(const QString& ns, const QString& property, const HSharedPtr& value,
                              QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const int rc = refresh(ns, etag, false);
    if (rc != 0)
        return rc;
    CHIntent* page = pageMember(ns);
    if (!page || !isWritable(ns))
        return 0;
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
    CHIntent* page = pageMember(ns);
    if (!page || !isWritable(ns))
        return 0;
    // The page's empty array loaded as an empty text list, which a record list must replace;
    // a member the list cannot replace is not sent as if it had been written.
    bool ok = false;
    if (page->getMemberType(property) == HMemberType::StringList &&
        page->getStringList(property, ok).isEmpty())
        page->removeMember(property);
    if (!page->setHIntentList(property, value, true))
        return 1;
    return sendProperty(ns, property, KindObjectList, etag);
}

// --- other operations ---

int CKVRInterface::getOperationMode(QString& out)
{
    Guard guard(m_kvradapter->processMutex());
    QString etag;
    const int rc = refresh(NS_SETTINGS, etag, false);
    bool ok = false;
    out = m_settingsns.getString(QStringLiteral("OperationMode"), ok);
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
    out = m_toolsns.getString(m_kvradapter->isRedfish() ? QStringLiteral("@odata.type") : QStringLiteral("Type"), ok);
    if (!ok)
        out = QString();
    return rc;
}

int CKVRInterface::setLastOperationTime(QString& etag)
{
    Guard guard(m_kvradapter->processMutex());
    const QString now = QDateTime::currentDateTime().toUTC().toString(Qt::ISODate);
    const int rc = setString(kZuvo, QStringLiteral("LastOperationTime"), now, etag);
    if (rc != 0)
        ZUVO_LOG_WARN(QStringLiteral("Setting Last Operation Time is failed"));
    else
        ZUVO_LOG_INFO(QStringLiteral("Last Operation Time is set to %1").arg(now));
    return rc;
}

QString CKVRInterface::getCurrentVexaDateTime(QString& etag)
{
    for (int attempt = 1; attempt <= kDateTimeAttempts; ++attempt) {
        QString text;
        {
            Guard guard(m_kvradapter->processMutex());
            text = m_kvradapter->getVexaDateTime(etag);
        }
        if (!text.isEmpty()) {
            ZUVO_LOG_INFO(QStringLiteral("Successfully retrieved the Vexa DateTime, Current Vexa DateTime = %1.").arg(text));
            return text;
        }
        if (attempt == kDateTimeAttempts) {
            ZUVO_LOG_ERROR(QStringLiteral("Try # %1 was unsuccessful to get the current Vexa DateTime, unable get the current Vexa DateTime after 3 attempts.").arg(attempt));
            break;
        }
        ZUVO_LOG_INFO(QStringLiteral("Try # %1 was unsuccessful to get the current Vexa DateTime, will retry after %2 seconds again.")
                          .arg(attempt)
                          .arg(kDateTimeRetrySeconds));
        // The wait is outside the lock: the other thread may use the controller meanwhile.
        CGlobal::sleepMs(kDateTimeRetrySeconds * 1000);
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
    if (!console.validate()) {
        ZUVO_LOG_WARN(QStringLiteral("Invalid data found in wzserversetting/tasksettings"));
        return rc;
    }
    bool ok = false;
    const HIntentList tasks = console.getHIntentList(QStringLiteral("TaskSettings"), ok);
    if (!ok) {
        ZUVO_LOG_WARN(QStringLiteral("Unable to read TaskSettings from wzserversetting/tasksettings"));
        return rc;
    }
    CTaskSettingsNS page;
    page.setHIntentList(QStringLiteral("TaskSettings"), tasks, true);
    return writeTaskSettingsPage(page, etag);
}

int CKVRInterface::getFirmwareVersion(int& generation, float& version, const QString& text,
                                      bool noChannel)
{
    return m_kvradapter->getFirmwareVersion(generation, version, text, noChannel);
}

bool CKVRInterface::isManagedByFerrow()
{
    return m_kvradapter->isManagedByFerrow();
}

bool CKVRInterface::isManagedByCorlane()
{
    return m_kvradapter->isManagedByCorlane();
}
