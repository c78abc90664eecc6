// The update manager's log gathering: its "gatherlogs.sh" (or the agent's own script of that
// name) packs the logs into one archive, which gets the operation's name as prefix.
#pragma once

#include <QString>

class CKORMLogGather
{
public:
    // The staged tool in the directory is of build 800 or later.
    static bool isBuild800OrLater(const QString& directory);
    // Runs the script and prefixes the archive it names; archivePath gets the archive's
    // absolute path. moveToLogs is not supported here and must be false.
    static bool gatherlogs(const QString& prefix, bool preferToolScript, bool moveToLogs,
                           const QString& toolDirectory, QString& archivePath, bool agentLogs,
                           bool passDebugLogDir);
};
