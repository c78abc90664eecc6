// The configuration backup as the executors of later layers reach it: the factory, which alone
// builds executors, hands one of these to an executor that must back up the settings itself.
#pragma once

#include "commandexecutor.h"

#include <QString>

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

    // Where a backup of that name is written and read: "backup_cfg.dat" is the SET backup in
    // the vital directory; other relative names lie under the agent's temporary directory (not
    // the process's current directory, which the operator chooses); absolute names stay.
    static QString filePath(const QString& fileName);
};
