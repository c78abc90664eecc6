// Makes an image named by a URI available as a host directory: the controller inserts it as
// virtual media, and either the host mounts it by itself or the mounter finds the controller's
// virtual DVD-ROM among the new CD-ROM devices and mounts it at a fixed point. Also finds the
// mount directories of USB devices, as which the host sees the controller's virtual floppy.
#pragma once

#include <QString>
#include <QStringList>

class CKVRAdapter;

class CIsoMounter
{
public:
    static const QString kFixedMountPoint;
    static constexpr int kControllerWaitMs = 15000;
    static constexpr int kOwnMountWaitMs = 5000;
    static constexpr int kListingLimitMs = 300000;
    static constexpr int kBusy = 29;

    // adapter: the process's controller adapter, not owned.
    explicit CIsoMounter(CKVRAdapter* adapter);
    ~CIsoMounter();
    CIsoMounter(const CIsoMounter&) = delete;
    CIsoMounter& operator=(const CIsoMounter&) = delete;

    // 0 with mountPaths holding the new paths (the one holding the baseline among them) or the
    // fixed mount point last; 29 when the controller's virtual media is busy; 1 otherwise.
    int mount(const QString& imageUri, QStringList& mountPaths, const QString& mediaType);
    // Unmounts the fixed point when this object ever mounted there, then ejects; the eject's
    // result.
    int dismount(const QString& mediaType);
    // What a run killed between its mount and its dismount left: the fixed mount point is
    // unmounted when the host lists it, and the medium ejected when the controller's device of
    // the type still holds imageUri (credentials aside). A medium holding any other image is
    // not ours and stays. 0 when nothing was left or everything was released.
    int releaseLeftImage(const QString& imageUri, const QString& mediaType);
    // Appends the mount paths of the host's listing; count is the number appended.
    void listMountPoints(int& count, QStringList& paths);

    // The mount paths of USB devices separated by blanks; empty when there is none.
    static QString findFloppyDevicePath();
    // False when no USB device is mounted; otherwise mountPath is the first USB mount directory
    // holding a file matching the filters, or empty when none does.
    static bool listUsbMountPoints(QString& mountPath, const QStringList& nameFilters);
    static QString findFirstMatchingDirectory(const QStringList& directories,
                                              const QStringList& nameFilters);

    bool mountedAtFixedPoint() const { return m_mountedAtFixedPoint; }

private:
    // Mount paths (third blank-separated field) of the host's listing lines holding filter;
    // every line when filter is empty. False when "mount" could not be run.
    static bool readMountListing(QStringList& paths, const QString& filter);
    static bool holdsBaseline(const QString& path);
    int eject(const QString& mediaType, int result);

    CKVRAdapter* m_kvrAdapter;
    int m_driveCountBeforeMount = 0;
    int m_driveCountAfterMount = 0;
    QStringList m_drivesBeforeMount;
    QStringList m_drivesAfterMount;
    bool m_mountedAtFixedPoint = false;
};
