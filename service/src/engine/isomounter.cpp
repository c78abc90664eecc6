/*
 * Gets a virtual medium in front of the host by comparing the host's state before and after the
 * controller inserts the image. New mount paths are taken first; if none of them serves, the new
 * CD-ROM devices are searched for the virtual DVD and that one is mounted at the fixed point. Once
 * the image is inserted, each failing path ejects it again, while success leaves it inserted until
 * dismount. A separate release works from the host's listing and the controller's answer alone,
 * since a new object knows nothing of an interrupted run. The USB lookups read the same mount
 * listing, filtered by text.
 */
#include "isomounter.h"

#include "clock.h"
#include "global.h"
#include "kvradapter.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

// Compared as a whole string with paths from the mount listing, which are split at blanks, so it
// must hold no blank. It must also be the directory CGlobal::mountVirtualMedia uses, as that call
// is given only the device.
const QString CIsoMounter::kFixedMountPoint = QStringLiteral("/media/wzzuvovmediaiso");

namespace
{

// Waits are cut into slices so that queued events are handled while the host settles.
constexpr int kEventSliceMs = 100;

// The image without its login, to tell whether the controller holds the baseline: a password
// may hold "/" (then the login ends at the last "@"), and a controller may give the login back
// in a masked form of its own, without the password's ":".
QString withoutLogin(QString uri)
{
    // Works on its own copy, so the caller's URI keeps its login.
    CGlobal::maskUriCredentials(uri);
    const int start = uri.indexOf(QLatin1String("://"));
    if (start < 0)
        return uri;
    const int host = start + 3;
    if (uri.mid(host).startsWith(PASSWORD_MASK))
        return uri.left(host) + uri.mid(host + PASSWORD_MASK.size());
    const int slash = uri.indexOf(QLatin1Char('/'), host);
    const int at = uri.lastIndexOf(QLatin1Char('@'), slash < 0 ? -1 : slash - 1);
    return at >= host ? uri.left(host) + uri.mid(at + 1) : uri;
}

} // namespace

CIsoMounter::CIsoMounter(CKVRAdapter* adapter) : m_kvrAdapter(adapter) {}

// Ejecting is the caller's decision: the medium stays inserted for the dismount.
CIsoMounter::~CIsoMounter() = default;

// Takes the third field of each line: "/dev/sr0 on /media/cd type iso9660 (ro)" gives "/media/cd".
// The filter is looked for in the whole line, not just the device. An empty result with true means
// that no line fitted.
bool CIsoMounter::readMountListing(QStringList& paths, const QString& filter)
{
    QByteArray output, error;
    if (!CGlobal::runProcessMerged(QString(), QStringLiteral("mount"), QStringList(), output, error,
                                   kListingLimitMs))
        return false;
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    static const QRegularExpression lineBreak(QStringLiteral("[\r\n]"));
    const QStringList lines = QString::fromLocal8Bit(output).split(lineBreak, Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        if (!filter.isEmpty() && !line.contains(filter))
            continue;
        // device, "on", mount path, "type", file system, options
        const QStringList fields = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        if (fields.size() < 3)
            continue;
        if (!fields[2].isEmpty())
            paths.append(fields[2]);
    }
    return true;
}

// Appends without clearing, so count equals the list's size only when the list came in empty. A
// failed listing leaves count at 0 and the list unchanged.
void CIsoMounter::listMountPoints(int& count, QStringList& paths)
{
    count = 0;
    QStringList listed;
    if (!readMountListing(listed, QString())) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to execute mount command"));
        return;
    }
    for (const QString& path : listed) {
        ZUVO_LOG_INFO(QString("Inserting mountPath=%1").arg(path));
        paths.append(path);
        ++count;
    }
}

bool CIsoMounter::holdsBaseline(const QString& path)
{
    return QFileInfo(path + QStringLiteral("/packages")).exists() ||
           QFileInfo(path + QStringLiteral("/wz/swpackages")).exists();
}

// Drops the eject's own result, so that the caller still gets the reason for which the mount
// failed.
int CIsoMounter::eject(const QString& mediaType, int result)
{
    m_kvrAdapter->unmountVirtualMedia(mediaType);
    return result;
}

// Both listings and the drive query before the insertion are the reference for what is new; taken
// later, they could already include the medium.
int CIsoMounter::mount(const QString& imageUri, QStringList& mountPaths, const QString& mediaType)
{
    m_driveCountBeforeMount = 0;
    m_driveCountAfterMount = 0;
    m_drivesBeforeMount.clear();
    m_drivesAfterMount.clear();
    mountPaths.clear();

    listMountPoints(m_driveCountBeforeMount, m_drivesBeforeMount);
    ZUVO_LOG_INFO(QString("driveCountBeforeMount=%1").arg(m_driveCountBeforeMount));
    QStringList devicesBefore;
    CGlobal::listCdromDrives(devicesBefore);

    QString etag;
    const int inserted = m_kvrAdapter->mountVirtualMedia(imageUri, mediaType, etag);
    // Neither this return nor the next one ejects, because this call has inserted nothing.
    if (inserted == kBusy) {
        ZUVO_LOG_ERROR(QStringLiteral("Vexa Virtual Media is busy\n"));
        return kBusy;
    }
    if (inserted != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Failed to mount iso\n"));
        return 1;
    }

    ZUVO_LOG_INFO(QStringLiteral("Waiting 15s for the OS to detect the mounted device"));
    CClock::sleepWithEventsMs(kControllerWaitMs, kEventSliceMs);
    ZUVO_LOG_INFO(QStringLiteral("ISO Mounted successfully\n"));

    listMountPoints(m_driveCountAfterMount, m_drivesAfterMount);
    ZUVO_LOG_INFO(QString("driveCountAfterMount=%1").arg(m_driveCountAfterMount));

    // A higher count is only the trigger; the new paths are found by comparing names. With 12
    // paths before and 13 after, the one not in the first list is taken.
    if (m_driveCountBeforeMount < m_driveCountAfterMount) {
        for (int i = 0; i < m_driveCountAfterMount; ++i) {
            const QString& path = m_drivesAfterMount[i];
            ZUVO_LOG_INFO(QString("Checking whether %1 is there in drivesBeforeMount").arg(path));
            if (m_drivesBeforeMount.contains(path)) {
                ZUVO_LOG_INFO(QStringLiteral("It was present before mount"));
            } else {
                ZUVO_LOG_INFO(QStringLiteral("Found a new path"));
                mountPaths.append(path);
            }
        }
        if (mountPaths.isEmpty()) {
            ZUVO_LOG_INFO(QStringLiteral("Error in getting drive letter\n"));
        } else {
            // A floppy holds signatures and keys, never a baseline: its new mount is the medium.
            if (mediaType.compare(QLatin1String("Floppy"), Qt::CaseInsensitive) == 0)
                return 0;
            // One path with the baseline is enough, and mountPaths then keeps the other new ones
            // too. If none has it, they also stay in the list while the device search goes on.
            for (const QString& path : mountPaths) {
                if (holdsBaseline(path))
                    return 0;
            }
        }
    }

    ZUVO_LOG_INFO(QStringLiteral("No new mount points found, checking whether any new Virtual "
                                 "DVD-ROM device is created\n"));
    QStringList devices;
    CGlobal::listCdromDrives(devices);
    // What remains are the drives that appeared since the insertion, so a physical drive present
    // before is not considered.
    for (const QString& old : devicesBefore)
        devices.removeAll(old);
    if (devices.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("No new Virtual DVD-ROM devices are created"));
        return eject(mediaType, 1);
    }

    QString devicePath;
    for (const QString& name : devices) {
        // The call may change its argument, hence the copy: name stays as listed for the log line
        // below.
        QString device = name;
        if (CGlobal::findVexaVirtualDvd(device) == 0) {
            devicePath = device;
            break;
        }
        ZUVO_LOG_INFO(QString("Device %1 is not an Vexa virtual device\n").arg(name));
    }
    // The controller holds the image: leaving it inserted would keep its media busy.
    if (devicePath.isEmpty())
        return eject(mediaType, 1);

    // A non-zero result is handed on unchanged as the result of mount.
    const int mounted = CGlobal::mountVirtualMedia(devicePath);
    if (mounted != 0)
        return eject(mediaType, mounted);

    CClock::sleepWithEventsMs(kOwnMountWaitMs, kEventSliceMs);
    listMountPoints(m_driveCountAfterMount, m_drivesAfterMount);
    // The host's listing decides, not the 0 returned by the mount call.
    if (!m_drivesAfterMount.contains(kFixedMountPoint)) {
        ZUVO_LOG_INFO(QString("Error while mounting the Vexa virtual device %1 at %2\n")
                          .arg(devicePath, kFixedMountPoint));
        return eject(mediaType, 1);
    }
    ZUVO_LOG_INFO(QString("Mounted %1 at %2 successfully").arg(devicePath, kFixedMountPoint));
    mountPaths.append(kFixedMountPoint);
    // Nothing resets this, not even another mount, so every later dismount of this object unmounts
    // the fixed point as well.
    m_mountedAtFixedPoint = true;
    return 0;
}

// The host lets go of the file system before the medium is ejected from under it. The result of
// the unmount is not looked at.
int CIsoMounter::dismount(const QString& mediaType)
{
    if (m_mountedAtFixedPoint)
        CGlobal::unmountVirtualMedia(kFixedMountPoint);
    return m_kvrAdapter->unmountVirtualMedia(mediaType);
}

int CIsoMounter::releaseLeftImage(const QString& imageUri, const QString& mediaType)
{
    int result = 0;
    QStringList listed;
    // The listing is asked instead of m_mountedAtFixedPoint, which is false in an object that has
    // not mounted there itself.
    if (readMountListing(listed, QString()) && listed.contains(kFixedMountPoint)) {
        ZUVO_LOG_INFO(QString("Unmounting %1 left by an interrupted run").arg(kFixedMountPoint));
        // A failed unmount is remembered, but the eject below is still tried.
        if (!CGlobal::unmountVirtualMedia(kFixedMountPoint))
            result = 1;
    }
    QString held;
    // Without an image to compare, or without an answer from the controller, nothing is ejected
    // and only the outcome of the unmount counts.
    if (imageUri.isEmpty() || m_kvrAdapter->getVirtualMediaImage(mediaType, held) != 0 ||
        held.isEmpty())
        return result;
    // A controller may give the image back with its credentials masked.
    CGlobal::maskUriCredentials(held);
    if (withoutLogin(held) != withoutLogin(imageUri)) {
        ZUVO_LOG_INFO(QString("Virtual media holds %1, not the baseline: left inserted").arg(held));
        return result;
    }
    ZUVO_LOG_INFO(QString("Ejecting %1 left inserted by an interrupted run").arg(held));
    // Gives 0 only when the eject worked and no unmount failed before it.
    return m_kvrAdapter->unmountVirtualMedia(mediaType) == 0 ? result : 1;
}

// Returns mount directories, not device names. A failed listing and a host without USB mounts both
// give an empty string; only the log tells them apart.
QString CIsoMounter::findFloppyDevicePath()
{
    ZUVO_LOG_INFO(QStringLiteral("Determining the mounted floppy device location"));
    QStringList paths;
    // The listing is read and filtered here: no shell line, no shared file in the working
    // directory.
    if (!readMountListing(paths, QStringLiteral("usb"))) {
        ZUVO_LOG_ERROR(QStringLiteral("Mount Command error, the floppy device path could not be "
                                      "found. Configure Staging will fail."));
        return QString();
    }
    // Blanks can separate the paths because readMountListing splits at blanks, so no path contains
    // one; listUsbMountPoints relies on this when it splits the text again.
    return paths.join(QLatin1Char(' '));
}

bool CIsoMounter::listUsbMountPoints(QString& mountPath, const QStringList& nameFilters)
{
    mountPath.clear();
    const QString found = findFloppyDevicePath().trimmed();
    if (found.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("No mount points available for usb"));
        return false;
    }
    ZUVO_LOG_INFO(QString("Available mount points for usb are %1").arg(found));
    const QStringList paths = found.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    mountPath = findFirstMatchingDirectory(paths, nameFilters);
    return true;
}

// The order of the list decides when several directories match. With no filters, any file that
// QDir lists is a match.
QString CIsoMounter::findFirstMatchingDirectory(const QStringList& directories,
                                                const QStringList& nameFilters)
{
    for (const QString& dir : directories) {
        // QDir takes an empty path as the current directory, which would then be searched.
        if (dir.isEmpty())
            continue;
        if (!QDir(dir).entryList(nameFilters, QDir::Files | QDir::NoDotAndDotDot).isEmpty())
            return dir;
    }
    return QString();
}
