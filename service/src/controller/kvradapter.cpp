// CKVRAdapter: construction, the resource path table, the lock, the REST road and the locked
// queries.
#include "kvradapter.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "nexo.h"
#include "redfishlib.h"
#include "restresult.h"
#include "stopsignals.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

QString g_lastvexaerrormsgid;

namespace
{

const QString kLockFileName = QStringLiteral("vexarest.lock");
constexpr int kAttempts = 3;
constexpr int kRetryWaitMs = 2000;

// A healthy call holds the lock over all its attempts and waits. The longest is a repository
// download, one call fetching the component in 2 KiB requests over the channel, which takes
// hours for a large one; a holder past this bound is hung or stopped.
constexpr qint64 kLockWaitLimitMs = 6LL * 60 * 60 * 1000;
constexpr int kLockPollMs = 100;
constexpr qint64 kLockReportMs = 60000;
// A stopping process waits no longer than this for another one's hold, counted from the first
// wait that sees the stop: the host's wait for a stopping service is about a minute, and the
// stop steps give the controller as long again.
constexpr qint64 kStopLockWaitMs = 15000;

std::atomic<bool> g_lockStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// Clock-seam milliseconds at which every wait gives up, once a wait has seen the stop; one
// moment for all, so the stop steps' several calls share the budget.
std::atomic<qint64> g_lockGiveUpAtMs{0};

// Whether a stop bounds the wait that has reached now; the first wait to see the stop fixes
// the moment.
bool stopEndsLockWait(qint64 now)
{
    // The service's stop, or a stop key an on-demand run recorded while it works on a request:
    // its outcome still goes to the controller, within this bound.
    if (!g_lockStopRequested.load() && CStopSignals::signal() == 0)
        return false;
    qint64 at = g_lockGiveUpAtMs.load();
    if (at == 0) {
        const qint64 mine = now + kStopLockWaitMs;
        if (g_lockGiveUpAtMs.compare_exchange_strong(at, mine)) {
            at = mine;
            ZUVO_LOG_INFO(QStringLiteral("A stop is requested: the wait for vexarest.lock ends "
                                         "in %1 seconds")
                              .arg(kStopLockWaitMs / 1000));
        }
    }
    return now >= at;
}

// The process holding the flock of the open file fd, from /proc/locks; 0 when not found.
qint64 lockHolder(int fd)
{
    struct stat st;
    QFile locks(QStringLiteral("/proc/locks"));
    if (::fstat(fd, &st) != 0 || !locks.open(QIODevice::ReadOnly))
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; waiters are marked "->".
    const QString file = QStringLiteral("%1:%2:%3")
                             .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(qulonglong(st.st_ino));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QStringList fields =
            QString::fromLatin1(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() >= 6 && fields[1] == QLatin1String("FLOCK") && fields[5] == file)
            return fields[4].toLongLong();
    }
    return 0;
}

// The exclusive lock of the file, waited for up to the bound on the clock seam, or up to the
// stop's moment once a stop is requested; a wait past a minute is logged once a minute with the
// holder. The polls themselves sleep in real time, as the holder works: a virtual clock must not
// run out the bound while a healthy call holds it.
bool takeLockFile(int fd)
{
    const qint64 start = CClock::monotonicMs();
    qint64 nextReport = kLockReportMs;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        const qint64 now = CClock::monotonicMs();
        const qint64 waited = now - start;
        if (waited >= kLockWaitLimitMs || stopEndsLockWait(now))
            return false;
        if (waited >= nextReport) {
            nextReport = (waited / kLockReportMs + 1) * kLockReportMs;
            const qint64 holder = lockHolder(fd);
            ZUVO_LOG_INFO(QStringLiteral("vexarest.lock is held by %1; waited %2 seconds")
                              .arg(holder > 0 ? QStringLiteral("process %1").arg(holder)
                                              : QStringLiteral("another process"))
                              .arg(waited / 1000));
        }
        CGlobal::sleepMs(kLockPollMs);
    }
}

bool sameWord(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isWrite(const QString& operation)
{
    return sameWord(operation, REDFISH_OP_RAWPATCH) || sameWord(operation, REDFISH_OP_RAWPUT) ||
           sameWord(operation, REDFISH_OP_RAWPOST);
}

bool endsAttempts(int rc)
{
    return rc == RestResult::Ok || rc == RestResult::NoContent || rc == RestResult::Unauthorized ||
           rc == RestResult::DriverMissing || rc == RestResult::AccessDenied;
}

// The link of the member a POST to the collection link creates: the body's "@odata.id", or
// the collection and the body's "Id". Empty when the body names neither.
QString createdLink(const QString& link, const QString& body)
{
    HSharedPtr record;
    try {
        record = CHIntent::fromJson(body);
    } catch (const std::exception&) {
        return QString();
    }
    if (!record)
        return QString();
    bool ok = false;
    const QString self = record->getString(QStringLiteral("@odata.id"), ok);
    if (ok && !self.isEmpty())
        return self;
    const QString id = record->getString(QStringLiteral("Id"), ok);
    if (!ok || id.isEmpty() || id.contains(QLatin1Char('/')))
        return QString();
    return link.endsWith(QLatin1Char('/')) ? link + id + QLatin1Char('/')
                                           : link + QLatin1Char('/') + id;
}

// Clear text of a scrambled member; null when it cannot be revealed.
QString reveal(const QString& scrambled)
{
    const QByteArray bytes = scrambled.toUtf8();
    char* clear = CGlobal::unscrambleText(bytes.constData());
    if (clear == nullptr)
        return QString();
    const QString text = QString::fromUtf8(clear);
    std::memset(clear, 0, std::strlen(clear));
    std::free(clear);
    return text;
}

QString scramble(const QString& clear)
{
    QByteArray bytes = clear.toUtf8();
    char* scrambled = CGlobal::scrambleText(bytes.constData());
    bytes.fill('\0');
    if (scrambled == nullptr)
        return QString();
    const QString text = QString::fromLatin1(scrambled);
    std::free(scrambled);
    return text;
}

} // namespace

CKVRAdapter::CKVRAdapter(const QString& appDir, bool tarpon, bool redfish) : m_bindir(appDir)
{
    m_bindir = QStringLiteral("/opt/zuvo/bin");
    m_istarpon = tarpon;
    m_isredfish = redfish;
    m_vexarestpath = VEXAREST_PATH;
    m_vexarestdir = VEXAREST_DIR;
    m_lockfd = -1;
    m_aeskeyfile = QStringLiteral("/opt/zuvo/vital/zuvo_aes");
    m_vexasessionid.clear();
    createLockFile();
    fillPathTable();
}

CKVRAdapter::~CKVRAdapter()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_crypto.reset();
    m_redfishlib.reset();
    m_redfishlibready = false;
    closeLockFile();
}

void CKVRAdapter::createLockFile()
{
    const QDir temp = g_tempDir;
    QString path;
    if (temp.exists())
        path = temp.filePath(kLockFileName);
    else
        ZUVO_LOG_ERROR(QStringLiteral("Unable to get temp path"));
    const QByteArray file = path.toUtf8();
    // Close-on-exec: a child that inherited the descriptor would keep the lock alive.
    m_lockfd = path.isEmpty()
                   ? -1
                   : ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (m_lockfd < 0) {
        m_lockfd = -1;
        ZUVO_LOG_ERROR(QStringLiteral("Unable to create %1 file").arg(path));
    }
}

void CKVRAdapter::closeLockFile()
{
    if (m_lockfd != -1) {
        ::close(m_lockfd);
        m_lockfd = -1;
    }
}

void CKVRAdapter::fillPathTable()
{
    static const char* const kSchemaNamesRedfish[kSchemaCount] = {
        "ZUVO.v4_6_0.json/", "ZUVOSettings.v4_6_0.json/", "ZUVOTaskSettings.v4_6_0.json/",
        "ZUVOSystemInventory.v4_6_0.json/"};
    if (m_isredfish) {
        m_providerslink = QStringLiteral("/redfish/v1/Providers/");
        m_managerslink = QStringLiteral("/redfish/v1/Managers/");
        m_registrylinken =
            QStringLiteral("/redfish/v1/registrystore/registries/en/zuvoreg.v4_6_0.zuvoreg/");
        m_registrylinkjp =
            QStringLiteral("/redfish/v1/registrystore/registries/jp/zuvoreg.v4_6_0.zuvoreg/");
        for (int i = 0; i < kSchemaCount; ++i) {
            m_schemalinksen[i] = QStringLiteral("/redfish/v1/schemastore/en/") +
                                 QLatin1String(kSchemaNamesRedfish[i]);
            m_schemalinksjp[i] = QStringLiteral("/redfish/v1/schemastore/jp/") +
                                 QLatin1String(kSchemaNamesRedfish[i]);
        }
        m_datetimelink = QStringLiteral("/redfish/v1/Managers/1/DateTime/");
        m_zuvonslink = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
        m_serversettingsnslink = QStringLiteral("/redfish/v1/systems/1/wzserversettings/");
        m_providerfile = QStringLiteral("../data/ZUVOProvider_Ryn10.json");
        m_registryfileen = QStringLiteral("../data/ZUVORegistryEN_Redfish_zipped.json_gz");
        m_registryfilejp = QStringLiteral("../data/ZUVORegistryJP_Redfish_zipped.json_gz");
        m_schemafiles[0] = QStringLiteral("../data/ZUVOSchema_Redfish_zipped.json_gz");
        m_schemafiles[1] = QStringLiteral("../data/ZUVOSettingsSchema_Redfish_zipped.json_gz");
        m_schemafiles[2] = QStringLiteral("../data/ZUVOTasksettings_Redfish_zipped.json_gz");
        m_schemafiles[3] =
            QStringLiteral("../data/ZUVOSystemInventorySchema_Redfish_zipped.json_gz");
        m_settingsdefaultspath = QStringLiteral("../data/ZUVOSettings_Ryn10.json");
        m_oemkey = QStringLiteral("Wze");
        return;
    }
    m_providerslink = QStringLiteral("/rest/v1/Providers");
    m_managerslink = QStringLiteral("/rest/v1/Managers");
    m_registrylinken = QStringLiteral("/rest/v1/registrystore/registries/en/zuvoreg.4.6.0");
    m_registrylinkjp = QStringLiteral("/rest/v1/registrystore/registries/jp/zuvoreg.4.6.0");
    static const char* const kSchemaLegacy[kSchemaCount] = {
        "/rest/v1/schemastore/%1/zuvo.4.6.0", "/rest/v1/schemastore/%1/zuvosettings.4.6.0",
        // The task-settings schema keeps the Redfish prefix and its mixed-case name.
        "/redfish/v1/schemastore/%1/ZUVOTaskSettings.4.6.0",
        "/rest/v1/schemastore/%1/zuvosysteminventory.4.6.0"};
    for (int i = 0; i < kSchemaCount; ++i) {
        m_schemalinksen[i] = QString::fromLatin1(kSchemaLegacy[i]).arg(QStringLiteral("en"));
        m_schemalinksjp[i] = QString::fromLatin1(kSchemaLegacy[i]).arg(QStringLiteral("jp"));
    }
    m_datetimelink = QStringLiteral("/rest/v1/Managers/1/DateTime");
    m_zuvonslink = QStringLiteral("/rest/v1/systems/1/wzzuvo");
    m_serversettingsnslink = QStringLiteral("/rest/v1/systems/1/wzserversettings");
    m_providerfile = QStringLiteral("../data/ZUVOProvider.json");
    m_registryfileen = QStringLiteral("../data/ZUVORegistryEN_Legacy_zipped.json.gz");
    m_registryfilejp = QStringLiteral("../data/ZUVORegistryJP_Legacy_zipped.json.gz");
    m_schemafiles[0] = QStringLiteral("../data/ZUVOSchema_Legacy_zipped.json.gz");
    m_schemafiles[1] = QStringLiteral("../data/ZUVOSettingsSchema_Legacy_zipped.json.gz");
    m_schemafiles[2] = QStringLiteral("../data/ZUVOTasksettings_Legacy_zipped.json.gz");
    m_schemafiles[3] = QStringLiteral("../data/ZUVOSystemInventorySchema_Legacy_zipped.json.gz");
    m_settingsdefaultspath = QStringLiteral("../data/ZUVOSettings.json");
    m_oemkey = QStringLiteral("Wz");
}

// --- lock ---

int CKVRAdapter::lock()
{
    if (m_lockfd == -1)
        return 1;
    m_mutex.lock();
    if (m_lockdepth == 0 && !takeLockFile(m_lockfd)) {
        m_mutex.unlock();
        return 1;
    }
    ++m_lockdepth;
    return 0;
}

int CKVRAdapter::unlock()
{
    if (m_lockfd == -1)
        return 1;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (m_lockdepth == 0)
        return ::flock(m_lockfd, LOCK_UN) == 0 ? 0 : 1;
    int rc = 0;
    if (m_lockdepth == 1)
        rc = ::flock(m_lockfd, LOCK_UN) == 0 ? 0 : 1;
    --m_lockdepth;
    m_mutex.unlock(); // the hold taken by lock()
    return rc;
}

// --- credentials in memory and the client ---

void CKVRAdapter::createRedfishLib(const QString& username, const QString& password)
{
    m_redfishlib.reset();
    m_redfishlib.reset(new CRedfishLib(username, password, m_isredfish, m_certificatepath,
                                       m_privatekeypath, m_privatekeypassword));
    m_redfishlibready = true;
}

void CKVRAdapter::ensureRedfishLib()
{
    if (m_redfishlibready && m_redfishlib)
        return;
    QString username, password;
    getCredentials(username, password);
    createRedfishLib(username, password);
    password.fill(QLatin1Char('\0'));
}

void CKVRAdapter::setCredentials(const QString& username, const QString& password)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_username = scramble(username);
    m_password = scramble(password);
    if (m_redfishlib)
        m_redfishlib->setCredentials(username, password);
    else
        createRedfishLib(username, password);
    m_redfishlibready = true;
}

void CKVRAdapter::setCertificate(const QString& certificatePath, const QString& privateKeyPath,
                                 const QString& privateKeyPassword)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_certificatepath = certificatePath;
    m_privatekeypath = privateKeyPath;
    m_privatekeypassword = privateKeyPassword;
    if (m_redfishlib) {
        m_redfishlib->setVexaCertificate(certificatePath, privateKeyPath, privateKeyPassword);
    } else {
        QString username, password;
        getCredentials(username, password);
        createRedfishLib(username, password);
        password.fill(QLatin1Char('\0'));
    }
    m_redfishlibready = true;
}

void CKVRAdapter::getCredentials(QString& username, QString& password) const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    username = reveal(m_username);
    password = reveal(m_password);
}

void CKVRAdapter::resetCredentials()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_username.clear();
    m_password.clear();
    m_redfishlibready = false;
    m_crypto.reset();
    m_redfishlib.reset();
}

void CKVRAdapter::stopRequested()
{
    g_lockStopRequested.store(true);
}

void CKVRAdapter::giveUpOnControllerAfter(int ms)
{
    NexoGiveUpAfter(ms);
}

// --- REST road ---

int CKVRAdapter::attemptRestCall(const QString& operation, const QString& link, QString& response,
                                 const QString& body, QString& etag, const QString& ifMatch)
{
    QByteArray out = response.toUtf8();
    const int rc = m_redfishlib->executeRedfishCall(operation, link, body, out, etag, 0, ifMatch);
    response = QString::fromUtf8(out);
    if (isWrite(operation)) {
        m_lastwriteresult = rc;
        m_lastwritestatus = m_redfishlib->lastHttpStatus();
        m_lastwriteresponse = response;
        m_lastwriteetag = etag;
    }
    return rc;
}

bool CKVRAdapter::createdResourceAnswers(const QString& link, const QString& body)
{
    const QString created = createdLink(link, body);
    if (created.isEmpty())
        return false;
    QString scratchEtag;
    QByteArray probe;
    if (m_redfishlib->executeRedfishCall(REDFISH_OP_RAWGET, created, QString(), probe, scratchEtag,
                                         0) != RestResult::Ok)
        return false;
    ZUVO_LOG_INFO(
        QStringLiteral("The resource %1 answers after the failed POST, it is not sent again")
            .arg(created));
    return true;
}

int CKVRAdapter::executeRestCall(const QString& operation, const QString& link, QString& response,
                                 const QString& body, QString& etag, const QString& ifMatch)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const bool write = isWrite(operation);
    const bool post = sameWord(operation, REDFISH_OP_RAWPOST);
    if (write) {
        // A write that is never sent must not report the outcome of an earlier one.
        ++m_writecount;
        m_lastwriteresult = RestResult::Failed;
        m_lastwritestatus = 0;
        m_lastwriteresponse.clear();
        m_lastwriteetag.clear();
    }
    int rc = RestResult::Failed;
    {
        RestLock restLock(*this);
        if (!restLock.held()) {
            ZUVO_LOG_ERROR(QStringLiteral("Unable to lock vexarest.lock"));
        } else {
            ensureRedfishLib();
            bool settled = false;
            for (int attempt = 1; attempt <= kAttempts; ++attempt) {
                rc = attemptRestCall(operation, link, response, body, etag, ifMatch);
                // A 412 to a conditional write stays a 412: the page changed, a retry of the
                // same ETag cannot succeed.
                if (endsAttempts(rc) ||
                    (!ifMatch.isEmpty() && rc == RestResult::PreconditionFailed)) {
                    settled = true;
                    break;
                }
                ZUVO_LOG_ERROR(
                    QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n")
                        .arg(attempt));
                CClock::sleepMs(kRetryWaitMs);
                // A POST is not idempotent: one that failed without a clear answer may still
                // have created its resource, and sending it again would create a second one.
                // The collection it went to always answers, so the check asks for the member.
                if (post && attempt < kAttempts && createdResourceAnswers(link, body)) {
                    m_lastwriteresult = RestResult::Ok;
                    settled = true;
                    break;
                }
            }
            if (!settled && rc == RestResult::NotFound)
                return RestResult::NotFound;
        }
    }
    if (write) {
        if (!RestResult::writeSucceeded(rc))
            ZUVO_LOG_ERROR(
                QStringLiteral("REST %1 of %2 failed with result %3, checking it with a read-back")
                    .arg(operation, link)
                    .arg(rc));
        return executeRestCall(REDFISH_OP_RAWGET, link, response, body, etag);
    }
    return rc;
}

int CKVRAdapter::lastWriteOutcome() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return RestResult::writeSucceeded(m_lastwriteresult) ? int(RestResult::Ok) : m_lastwriteresult;
}

// --- locked queries ---

int CKVRAdapter::checkTPMModule()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    RestLock restLock(*this);
    if (!restLock.held()) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to lock vexarest.lock"));
        return RestResult::Failed;
    }
    return CRedfishLib::checkTPMModule();
}

int CKVRAdapter::getFirmwareVersion(int& generation, float& version, const QString& /*text*/,
                                    bool noChannel)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    RestLock restLock(*this);
    if (!restLock.held()) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to lock vexarest.lock"));
        return RestResult::Failed;
    }
    bool failed;
    if (noChannel) {
        failed = CRedfishLib::getFirmwareVersionNoChannel(generation, version);
    } else {
        ensureRedfishLib();
        failed = m_redfishlib->getFirmwareVersion(generation, version);
    }
    return failed ? RestResult::Failed : RestResult::Ok;
}

int CKVRAdapter::checkMinimumFirmware(const QString& text)
{
    int generation = 0;
    float version = 0.0f;
    const int rc = getFirmwareVersion(generation, version, text, false);
    if (rc != 0)
        return rc;
    if (generation > 4)
        return RestResult::Ok;
    if (generation == 4)
        return version < 2.3f ? RestResult::FirmwareTooOld : RestResult::Ok;
    return RestResult::FirmwareTooOld;
}

int CKVRAdapter::getSecurityState(QString& state)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    RestLock restLock(*this);
    if (!restLock.held()) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to lock vexarest.lock"));
        return RestResult::Failed;
    }
    ensureRedfishLib();
    return m_redfishlib->getSecurityState(state) ? RestResult::Failed : RestResult::Ok;
}

int CKVRAdapter::putCompressedFile(const QString& operation, const QString& link,
                                   const QString& /*unused*/, const char* data, int size)
{
    ZUVO_LOG_INFO(QStringLiteral("Performing %1 onto %2").arg(operation, link));
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    RestLock restLock(*this);
    if (!restLock.held()) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to lock vexarest.lock"));
        return RestResult::Failed;
    }
    ensureRedfishLib();
    return m_redfishlib->rawPutCompressed(link, data, size, m_isredfish);
}

int CKVRAdapter::downloadComponent(const QString& source, const QString& destination,
                                   bool /*testDouble*/)
{
    ZUVO_LOG_INFO(QStringLiteral("Performing component download from %1 to path %2")
                      .arg(source, destination));
    QString response, etag;
    return executeRestCall(VEXAREST_DOWNLOADCOMP, source, response, destination, etag);
}

bool CKVRAdapter::buildPropertyPatch(const CHIntent& source, CHIntent& target, const QString& name,
                                     int type)
{
    bool ok = false;
    switch (type) {
    case 0:
        return target.setBool(name, source.getBool(name, ok));
    case 1:
        return target.setLongLong(name, static_cast<int>(source.getLongLong(name, ok)));
    case 2:
        return target.setDouble(name, source.getDouble(name, ok));
    case 3:
        return target.setString(name, source.getString(name, ok));
    case 4:
        return target.setLongLong(name, source.getLongLong(name, ok));
    case 5:
        return target.setHIntent(name, source.getHIntent(name, ok));
    case 6:
        return target.setHIntentList(name, source.getHIntentList(name, ok));
    default:
        return false;
    }
}

int CKVRAdapter::getHIntentFromJSONFile(const QString& path, CHIntent& record)
{
    ZUVO_LOG_INFO(QStringLiteral("inside getHIntentFromJSONFile"));
    QString text;
    if (!CGlobal::readTextFile(text, path))
        return 1;
    HSharedPtr parsed;
    try {
        parsed = CHIntent::fromJson(text);
    } catch (const std::exception&) {
        return 1;
    }
    if (!parsed)
        return 1;
    record = *parsed;
    return 0;
}
