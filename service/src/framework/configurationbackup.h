// The configuration backup as the executors of later layers reach it: the factory, which alone
// builds executors, hands one of these to an executor that must back up or import the settings
// itself. It also carries the two other application-level runs the deploy finish makes (an
// internal SET, the controller-queued update), which commands cannot reach on their own.
#pragma once

#include "commandexecutor.h"

#include <QString>

class CKVRAdapter;
class CKVRInterface;
class MetadataInterface;

class CConfigurationBackup
{
public:
    virtual ~CConfigurationBackup() = default;

    // A silent export-config executor that writes the settings file named by fileName, built
    // but not run.
    virtual CommandExecutorPtr backupConfiguration(bool serviceMode, bool suppressSelfUpdateItems,
                                                   const QString& fileName,
                                                   MetadataInterface* metadata,
                                                   bool fullExport) const = 0;

    // Imports the settings from the deploy's installing backup when the controller lost the
    // agent's page, and deletes the backup; 1 when nothing was imported, else the import's
    // result.
    virtual int restoreInstallingBackup(bool serviceMode, MetadataInterface* metadata,
                                        CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                        bool tarponMode) const
    {
        (void)serviceMode, (void)metadata, (void)adapter, (void)kvrInterface, (void)tarponMode;
        return 1;
    }

    // Imports a settings file (the export-config format) as the program's own restore; 0 when
    // the import succeeded.
    virtual int importSettingsFromBackup(bool serviceMode, MetadataInterface* metadata,
                                         CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                         bool tarponMode, const QString& path,
                                         bool importEverything) const
    {
        (void)serviceMode, (void)metadata, (void)adapter, (void)kvrInterface, (void)tarponMode;
        (void)path, (void)importEverything;
        return 1;
    }

    // Runs the internal SET with "mode=autostage"; its outcome is not looked at.
    virtual void createSetModeCommand(MetadataInterface* metadata, CKVRAdapter* adapter,
                                      CKVRInterface* kvrInterface, bool tarponMode,
                                      bool vexaQueuedMode) const
    {
        (void)metadata, (void)adapter, (void)kvrInterface, (void)tarponMode, (void)vexaQueuedMode;
    }

    // Runs the controller-queued update executor with the return code; its result, 1 when it
    // could not be made.
    virtual int createQueuedUpdateExecutor(bool vexaQueuedMode, MetadataInterface* metadata,
                                           CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                           bool tarponMode, const QString& returnCode) const
    {
        (void)vexaQueuedMode, (void)metadata, (void)adapter, (void)kvrInterface, (void)tarponMode;
        (void)returnCode;
        return 1;
    }

    // Where a backup of that name is written and read: "backup_cfg.dat" is the SET backup in
    // the vital directory; other relative names lie under the agent's temporary directory (not
    // the process's current directory, which the operator chooses); absolute names stay.
    static QString filePath(const QString& fileName);
};
