// The update manager's log gathering: its "gatherlogs.sh" (or the agent's own script of that
// name) packs the logs into one archive, which gets the operation's name as prefix.
#pragma once

#include <QString>

class CKORMLogGather
{
public:
    // The staged tool in the directory is of build 800 or later.
    static bool isBuild800OrLater(const QString& directory);
    // Keeps this many archives in the agent's logs directory.
    static constexpr int kKeptArchives = 6;

    // Runs the script and prefixes the archive it names; archivePath gets the archive's
    // absolute path. With moveToLogs the prefixed archive goes into "logs" of the temporary
    // directory, where only the newest archives stay.
    static bool gatherlogs(const QString& prefix, bool preferToolScript, bool moveToLogs,
                           const QString& toolDirectory, QString& archivePath, bool agentLogs,
                           bool passDebugLogDir);
    // Removes the oldest archives of the logs directory until kKeptArchives remain.
    static void pruneArchives(const QString& logsDirectory);
};
