// The provider migration at start-up (an older agent's registration replaced, the settings
// brought back from a backup) and the internal commands it and the deploy commands run: the SET
// back to automatic staging, the import of a backup, the install-time restore and the queued
// update executor.
#include "wztoolsapplication.h"

#include "clock.h"
#include "command.h"
#include "commandexecutorfactory.h"
#include "global.h"
#include "importconfigcommandexecutor.h"
#include "logger.h"
#include "wztoolsnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Moves the controller's registration and the local settings over to the running version. Under a
// lock file it compares the provider type with the build's version, deregisters a provider that
// does not match, resets the local namespaces and imports the settings from a backup file. The
// helpers that run internal commands share one pattern: build the parameter records by hand, get
// an executor from a factory and run it before returning. A non-zero result from the migration
// does not have to mean failure, since it also says that nothing had to be migrated.
const QString kCurrentVersion = ZUVO_VERSION;
const QString kSelfUpdateBackup = QStringLiteral("backup_cfg_selfupdate.dat");
const QString kOldProviderBackup = QStringLiteral("backup_cfg.dat");
const QString kVitalBackup = QStringLiteral("/opt/zuvo/vital/backup_cfg.dat");
const QString kInstallingBackup = QStringLiteral("../config/backup_cfg_installing.dat");
// Its own lock: the adapter takes "vexarest.lock" per REST operation, and the migration spans
// many of them.
const QString kMigrationLock = QStringLiteral("providermigration.lock");
// A migration is a deregistration, a registration and an import: minutes at worst.
constexpr int kMigrationLockWaitMs = 300000;
constexpr int kLockPollMs = 100;

// Two empty strings count as equal, so etags missing on both sides do not look like a difference.
bool same(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString tempFile(const QString& name)
{
    return QDir(ZUVO_TEMP_DIR).filePath(name);
}

// Builds one entry of the list that the command factory takes, with the same three fields whether
// or not there is a value.
HSharedPtr parameter(const QString& name, const QString& value, int index)
{
    HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
    p->setString(QStringLiteral("parameter_name"), name);
    p->setString(QStringLiteral("parameter_value"), value);
    p->setLongLong(QStringLiteral("parameter_index"), index);
    return p;
}

// Exclusive flock on the migration's lock file, held for the scope; waits through the clock
// seam up to its bound.
class CMigrationLock
{
public:
    // Failure is not thrown or returned: the caller has to ask locked() before relying on the
    // lock.
    CMigrationLock()
    {
        // O_CREAT makes the file but not its directory, so the directory has to exist first.
        QDir().mkpath(ZUVO_TEMP_DIR);
        const QByteArray path = QFile::encodeName(tempFile(kMigrationLock));
        // No link following: root must not create or lock a file a link points at.
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        struct stat st {
        };
        // The check is made on the open descriptor, not on the path, so it describes the very file
        // that gets locked. Anything but a regular file is given up.
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            release();
            return;
        }
        const qint64 deadline = CClock::deadlineMs(kMigrationLockWaitMs);
        for (;;) {
            // LOCK_NB keeps the wait bounded; a blocking flock could outlast the deadline. With a
            // poll each 100 ms and a limit of 300000 ms, that is about 3000 tries at most.
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_locked = true;
                return;
            }
            // Only a lock held elsewhere or an interrupting signal is worth another try. The
            // deadline is looked at after an attempt, so at least one attempt is made.
            if ((errno != EWOULDBLOCK && errno != EINTR) || CClock::monotonicMs() >= deadline)
                break;
            CClock::sleepMs(kLockPollMs);
        }
        release();
    }
    ~CMigrationLock() { release(); }
    // A copy would close the same descriptor a second time, so copying is ruled out.
    CMigrationLock(const CMigrationLock&) = delete;
    CMigrationLock& operator=(const CMigrationLock&) = delete;
    bool locked() const { return m_locked; }

private:
    // Runs from the failing paths of the constructor and again from the destructor; resetting both
    // fields makes the second call do nothing. The lock file stays on disk, because deleting it
    // could let two processes hold locks on different files of the same name.
    void release()
    {
        if (m_fd >= 0) {
            if (m_locked)
                ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
        m_fd = -1;
        m_locked = false;
    }

    int m_fd = -1;
    bool m_locked = false;
};

// The path is relative to the application directory: with /a/bin it is
// /a/bin/../config/backup_cfg_installing.dat, which the file system resolves to /a/config.
QString installingBackupPath()
{
    return g_appDir.absolutePath() + QLatin1Char('/') + kInstallingBackup;
}

} // namespace

// Returns 1 when the lock is not obtained, when the provider type cannot be read and when the
// registration is already current. Otherwise the result is that of the failed deregistration or of
// the import.
int CWZTOOLSApplication::migrateProvider(bool serviceMode)
{
    // Held for the whole migration, and the provider type is read under it: a second process
    // then sees the new registration instead of removing it.
    const CMigrationLock lock;
    if (!lock.locked()) {
        ZUVO_LOG_ERROR(QStringLiteral("Could not take the provider migration lock %1")
                           .arg(tempFile(kMigrationLock)));
        return 1;
    }
    return migrateProviderLocked(serviceMode);
}

// Must run with the migration lock held, which migrateProvider sees to.
int CWZTOOLSApplication::migrateProviderLocked(bool serviceMode)
{
    // The local records first: a controller without the agent's pages answers the provider
    // read by a registration, which publishes them.
    initialiseDatabase();
    QString controllerEtag;
    const QString providerType = metadata.getWZZUVOProviderType(controllerEtag);
    const QString localEtag =
        metadata.getString(QStringLiteral("CZUVOData"), QStringLiteral("etag"));
    const bool offline = same(metadata.getOperationMode(), QStringLiteral("Offline"));

    // A sync needs an etag on at least one side and a difference between the two: "a1" against an
    // empty local etag syncs, "A1" against "a1" does not. An offline agent outside tarpon mode
    // skips it.
    if (!(!m_tarponMode && offline) && (!controllerEtag.isEmpty() || !localEtag.isEmpty()) &&
        !same(controllerEtag, localEtag))
        metadata.syncFromKVR(true, true, true, true);

    // An unreadable type must stop here, as it would otherwise pass for a foreign version and have
    // the provider deregistered.
    if (providerType.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Could not read provider type from VEXA"));
        return 1;
    }
    // The type may spell the version either way, so a build "2.5.0" is also looked for as "2_5_0".
    // Both tests are substring searches, since the type may carry other text around the version.
    const QString underscored =
        QString(kCurrentVersion).replace(QLatin1Char('.'), QLatin1Char('_'));
    ZUVO_LOG_INFO(QStringLiteral("The provider type from KVR is %1 and the wzzuvoversion is %2")
                      .arg(providerType, underscored));
    if (providerType.contains(kCurrentVersion) || providerType.contains(underscored)) {
        if (!m_tarponMode && offline)
            metadata.initNamespaces(true);
        return 1;
    }

    // The flag and the backup have to come before the deregistration and the resets below, which
    // replace the state they read.
    const bool selfUpdate = metadata.getBool(NS_ZUVO, ZuvoNames::kIsSelfUpdate);
    ZUVO_LOG_INFO(QStringLiteral("Self Update flag on KVR is %1").arg(selfUpdate ? 1 : 0));
    if (selfUpdate) {
        const CommandExecutorPtr backup = CCommandExecutorFactory::backupConfiguration(
            serviceMode, true, kSelfUpdateBackup, &metadata, true);
        if (backup)
            backup->execute();
    }

    ZUVO_LOG_INFO(QStringLiteral("Provider Migration: Removing ZUVO external provider"));
    // Read now because NS_ZUVO is reset further down, while the choice of backup still needs the
    // old version.
    const QString oldVersion = metadata.getString(NS_ZUVO, ZuvoNames::kServiceVersion);
    QString etag;
    // On failure the local namespaces are left as they were, so a later call finds the same
    // mismatch and tries again.
    const int removed = kvrAdapter.deregisterProvider(etag);
    if (removed != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to remove the ZUVO external Provider"));
        return removed;
    }
    ZUVO_LOG_INFO(QStringLiteral("Successfully removed ZUVO external Provider"));
    metadata.resetNamespace(NS_ZUVO);
    metadata.resetNamespace(NS_SETTINGS);
    metadata.resetNamespace(NS_SYSTEM_INVENTORY);
    ZUVO_LOG_INFO(QStringLiteral("Importing settings from backup"));
    // The namespaces are set up again before the import, so that the backup's values land on top
    // of the initial ones.
    metadata.initNamespaces(true);

    const QString selfUpdateBackup = tempFile(kSelfUpdateBackup);
    // The presence of the file decides here, not the flag read earlier.
    if (QFileInfo::exists(selfUpdateBackup)) {
        const int result =
            importSettingsFromBackup(serviceMode, &metadata, &kvrAdapter, &kvrInterface,
                                     m_tarponMode, selfUpdateBackup, false);
        // Cleared after the import, because the backup itself may bring the flag back as "true".
        // This happens whether or not the import succeeded.
        metadata.setBool(NS_ZUVO, ZuvoNames::kIsSelfUpdate, false);
        return result;
    }
    // The vital backup is the default; the one in the temporary directory replaces it only for an
    // old version below 2.5 and only if it exists.
    QString source = kVitalBackup;
    if (isProviderVersionBelow250(oldVersion)) {
        ZUVO_LOG_INFO(QStringLiteral("Provider version is lower than 250"));
        if (QFileInfo::exists(tempFile(kOldProviderBackup)))
            source = tempFile(kOldProviderBackup);
    }
    return importSettingsFromBackup(serviceMode, &metadata, &kvrAdapter, &kvrInterface,
                                    m_tarponMode, source, false);
}

// Compares numerically: "2.4.1-7" gives 2, 4 and 1 and is below, "2.5.0" and "10.1" are not.
// Missing or non-numeric fields count as 0, so an empty version is below as well. The third field
// is only logged.
bool CWZTOOLSApplication::isProviderVersionBelow250(const QString& version)
{
    const QStringList fields = version.split(QLatin1Char('.'));
    const int major = fields.value(0).toInt();
    const int minor = fields.value(1).toInt();
    const int sub = fields.value(2).section(QLatin1Char('-'), 0, 0).toInt();
    ZUVO_LOG_INFO(
        QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(sub));
    return major < 2 || (major == 2 && minor < 5);
}

// Builds the command from the text "mode=autostage" and takes the parameters from its record. The
// caller gets no result, neither for a missing executor nor for a failed run.
void CWZTOOLSApplication::createSetModeCommand(MetadataInterface* metadata, CKVRAdapter* adapter,
                                               CKVRInterface* kvrInterface, bool tarponMode,
                                               bool vexaQueuedMode)
{
    CCommand command(CCommand::Set, QStringLiteral("SET"), QStringLiteral("mode=autostage"),
                     metadata);
    command.validateParameters();
    const HSharedPtr record = command.commandIntent();
    bool ok = false;
    // A record without a command name is treated as no command, and nothing is run.
    if (!record || record->getString(QStringLiteral("command_name"), ok).isEmpty())
        return;
    ZUVO_LOG_INFO(QStringLiteral("command object is created successfully \n"));
    HIntentList parameters;
    const HSharedPtr holder = record->getHIntent(QStringLiteral("parameters"), ok);
    if (holder)
        parameters = holder->getHIntentList(QStringLiteral("parameter"), ok);
    CCommandExecutorFactory factory(metadata, adapter, kvrInterface, false, tarponMode, false,
                                    vexaQueuedMode);
    CommandExecutorPtr executor;
    if (factory.create(CCommand::Set, parameters, executor, false) && executor)
        executor->execute();
}

// Returns the executor's own result, or 1 when there is no executor. With importEverything an
// extra marker is added to the parameters.
int CWZTOOLSApplication::importSettingsFromBackup(bool serviceMode, MetadataInterface* metadata,
                                                  CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                                  bool tarponMode, const QString& backupPath,
                                                  bool importEverything)
{
    CCommandExecutorFactory factory(metadata, adapter, kvrInterface, serviceMode, tarponMode, true,
                                    false);
    // The restore marker lets a self-update's backup keep its ISSELFUPDATE "true".
    HIntentList parameters{parameter(QStringLiteral("FILENAME"), backupPath, 0),
                           parameter(CImportConfigCommandExecutor::kProgramRestore, QString(), 1)};
    if (importEverything) {
        HSharedPtr everything(new CHIntent(QStringLiteral("parameter")));
        // This parameter counts by its presence and therefore carries no value.
        everything->setString(QStringLiteral("parameter_name"), QStringLiteral("importeverything"));
        everything->setLongLong(QStringLiteral("parameter_index"), 1);
        parameters << everything;
    }
    CommandExecutorPtr executor;
    if (!factory.create(CCommand::ImportConfig, parameters, executor, false) || !executor) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to create import command executor object"));
        ZUVO_LOG_INFO(QStringLiteral("Unable to import settings from backup"));
        return 1;
    }
    const int result = executor->execute();
    if (result == 0)
        ZUVO_LOG_INFO(QStringLiteral("Imported settings from backup successfully"));
    else
        ZUVO_LOG_INFO(QStringLiteral("Unable to import settings from backup"));
    return result;
}

// Despite its name it also runs the executor and returns its result. A 1 can come from either
// step; the log tells which.
int CWZTOOLSApplication::createQueuedUpdateExecutor(bool vexaQueuedMode,
                                                    MetadataInterface* metadata,
                                                    CKVRAdapter* adapter,
                                                    CKVRInterface* kvrInterface, bool tarponMode,
                                                    const QString& returnCode)
{
    const HIntentList parameters{parameter(QStringLiteral("zuvoreturncode"), returnCode, 0)};
    CCommandExecutorFactory factory(metadata, adapter, kvrInterface, false, tarponMode, false,
                                    vexaQueuedMode);
    CommandExecutorPtr executor;
    if (!factory.create(CCommand::VexaQueuedUpdate, parameters, executor, false) || !executor) {
        ZUVO_LOG_INFO(QStringLiteral("vexaqueuedupdate command executor object creation failed"));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("vexaqueuedupdate object creation successful"));
    return executor->execute();
}

// Lets the command preparation skip its look at the process list when there is no backup to
// protect.
bool CWZTOOLSApplication::installingBackupExists()
{
    return QFileInfo::exists(installingBackupPath());
}

// Uses the backup up, so the caller must first make sure that no running deploy still needs it.
// Returns 1 when there is no file or when nothing was imported.
int CWZTOOLSApplication::restoreInstallingBackup(bool serviceMode, MetadataInterface* metadata,
                                                 CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                                 bool tarponMode)
{
    const QString path = installingBackupPath();
    if (!QFileInfo::exists(path))
        return 1;
    int result = 1;
    QString etag;
    // A namespace page on the controller means its settings are still there, and the backup must
    // not overwrite them.
    if (!adapter->isNamespacePagePresent(etag))
        result = importSettingsFromBackup(serviceMode, metadata, adapter, kvrInterface, tarponMode,
                                          path, true);
    // Removed whether it was imported, failed to import or was not needed, so a later command
    // cannot bring back outdated settings.
    CGlobal::deleteFile(path);
    return result;
}
