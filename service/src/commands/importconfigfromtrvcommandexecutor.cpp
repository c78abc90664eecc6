/*
 * Imports settings from the baseline image during a self-update. execute inserts the image as
 * virtual media, finds the configuration directory among the packages on it, and passes the file
 * to the reader and the applyThroughSet of CImportConfigCommandExecutor. A guard ejects the image
 * on each way out after a successful mount. A missing or refused file still returns 0, while mount
 * errors and SET's result go back to the caller.
 */
#include "importconfigfromtrvcommandexecutor.h"

#include "globalconstants.h"
#include "importconfigcommandexecutor.h"
#include "isomounter.h"
#include "logger.h"
#include "metadatainterface.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

#include <QDir>
#include <QFileInfo>

namespace
{

// Mount and dismount must name the same media type, so both take it from here.
const QString kMediaType = QStringLiteral("DVD");

// Ejects the image whichever way the run ends once it was inserted.
class MountedImage
{
public:
    explicit MountedImage(CIsoMounter& mounter) : m_mounter(mounter) {}
    ~MountedImage()
    {
        ZUVO_LOG_INFO(QStringLiteral("Dismounting ISO\n"));
        // A failed eject can only be logged: the destructor runs after the command's result has
        // been settled.
        if (m_mounter.dismount(kMediaType) != 0)
            ZUVO_LOG_INFO(QStringLiteral("Dismounting ISO failed\n"));
    }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

private:
    CIsoMounter& m_mounter;
};

} // namespace

// The wildcard leaves just the part after "1.0.1-" open: "wzzuvo-1.0.1-7.linux.x86_64_conf"
// matches, a directory for 1.0.2 does not.
const QString CImportConfigFromTRVCommandExecutor::kConfigDirectoryPattern =
    QStringLiteral("wzzuvo-1.0.1-*.linux.x86_64_conf");
const QString CImportConfigFromTRVCommandExecutor::kConfigFileName = QStringLiteral("zuvo_cfg.dat");

CImportConfigFromTRVCommandExecutor::CImportConfigFromTRVCommandExecutor(
    bool serviceMode, bool quiet, MetadataInterface* metadata, CKVRAdapter* adapter,
    CKVRInterface* kvrInterface, const QList<HSharedPtr>& parameters,
    CommandExecutorPtr setExecutor)
    : CCommandExecutor(serviceMode, quiet, metadata), m_kvrAdapter(adapter),
      m_kvrInterface(kvrInterface), m_parameters(parameters), m_setExecutor(setExecutor)
{
}

// Narrower than the rule of CImportConfigCommandExecutor: both the self-update flag and the status
// "Installing", in any letter case, are required.
bool CImportConfigFromTRVCommandExecutor::isCommandAllowed()
{
    const QString status = m_metadata->getString(NS_SETTINGS, SettingsNames::kRequestStatus);
    const bool selfUpdate = m_metadata->getBool(NS_ZUVO, ZuvoNames::kIsSelfUpdate);
    if (selfUpdate && status.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0)
        return true;
    printMessage(QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed")
                     .arg(status),
                 true, true, Information, 0);
    return false;
}

// Mount paths are tried in order, with both layouts tested on one before the next. For "/a" and
// "/b", "/a/wz/swpackages" therefore wins over "/b/packages". Returns an empty string when none
// has either directory.
QString CImportConfigFromTRVCommandExecutor::findPackageDirectory(const QStringList& mountPaths)
{
    for (const QString& mountPath : mountPaths) {
        const QString packages = mountPath + QStringLiteral("/packages");
        if (QFileInfo(packages).isDir())
            return packages;
        const QString swpackages = mountPath + QStringLiteral("/wz/swpackages");
        if (QFileInfo(swpackages).isDir())
            return swpackages;
    }
    return QString();
}

QString CImportConfigFromTRVCommandExecutor::findConfigFile(const QString& packageDirectory)
{
    // No package directory: nothing to search (an empty path would name the working directory).
    if (packageDirectory.isEmpty())
        return QString();
    // The listing is unsorted, so if several directories match, the one used is whichever the file
    // system returns first.
    const QStringList names = QDir(packageDirectory)
                                  .entryList(QStringList{kConfigDirectoryPattern},
                                             QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    if (names.isEmpty())
        return QString();
    // Only the directory is known to exist at this point; execute checks for the file itself.
    return packageDirectory + QLatin1Char('/') + names.first() + QLatin1Char('/') + kConfigFileName;
}

int CImportConfigFromTRVCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    printMessage(QStringLiteral("Importing configuration settings"), true, true, Information, 0);

    const QString image = m_metadata->getString(NS_SETTINGS, SettingsNames::kUriBaseline);
    CIsoMounter mounter(m_kvrAdapter);
    QStringList mountPaths;
    const int mounted = mounter.mount(image, mountPaths, kMediaType);
    // The busy code is returned unchanged, so a caller can tell it from other mount errors. The
    // guard does not exist yet, so media this run did not insert is not ejected.
    if (mounted == CIsoMounter::kBusy) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to mount TRV because Vexa virtual media is busy"));
        return mounted;
    }
    if (mounted != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to mount TRV"));
        return mounted;
    }

    // Declared after mounter and so destroyed before it, which keeps the guard's reference valid
    // while it dismounts. The image stays mounted until the file has been read and applied.
    const MountedImage guard(mounter);
    const QString path = findConfigFile(findPackageDirectory(mountPaths));
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        printMessage(QStringLiteral("Config file %1 does not exist in TRV").arg(path), true, true,
                     Error, 0);
        // An image without a config file does not fail the command, although the message is
        // printed as an error.
        return 0;
    }
    QList<HSharedPtr> records;
    // The value check's own message reaches the console although this command's do not.
    if (!CImportConfigCommandExecutor::parseConfigFile(path, records, false)) {
        printMessage(QStringLiteral("Error while reading config file %1").arg(path), true, true,
                     Error, 0);
        return 0;
    }
    // An ISSELFUPDATE record is left in the list, since this command runs only while a self-update
    // is in progress.
    const int result =
        CImportConfigCommandExecutor::applyThroughSet(*m_setExecutor, m_metadata, records);
    if (result == 0)
        printMessage(QStringLiteral("Configuration settings imported successfully and will take "
                                    "effect during stage/deploy operation"),
                     true, true, Information, 0);
    else
        printMessage(QStringLiteral("Failed to import configuration settings"), true, true, Error,
                     0);
    return result;
}
