// CKVRInterface: the upload after a failed offline stage or a TARPON start-up error.
// The rules it runs are CKVRConsoleRules.
#include "kvrinterface.h"

#include "globalconstants.h"
#include "kormloggather.h"
#include "kvradapter.h"
#include "kvrconsolerules.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
CKVRConsoleRules::BlobRunner blobRunner(CKVRAdapter* adapter)
{
    return [adapter](const QString& command, QString& response) {
        QString etag;
        return adapter->performOperation(REDFISH_OP_WZGOOEY, command, response, etag, CHIntent());
    };
}
} // namespace

int CKVRInterface::gatherOfflineLogs(const QString& directory, const QString& tag)
{
    ZUVO_LOG_INFO(
        QStringLiteral("Started Generation of Gatherlogs for Offline : gatherOfflineLogs()\n"));
    const bool newBuild = CKORMLogGather::isBuild800OrLater(directory);
    QString archive;
    if (!CKORMLogGather::gatherlogs(tag, false, false, directory, archive, true, newBuild)) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to gatherlogs"));
        return 1;
    }
    return CKVRConsoleRules::uploadLogArchive(archive, ZUVO_TEMP_DIR, blobRunner(m_kvradapter));
}

int CKVRInterface::writeLogChunks(int count, const QString& directory, const QString& archivePath,
                                  const QStringList& existingKeys)
{
    // The chunks pass through private files of the agent's own directory, not the staging
    // directory the console named.
    (void)directory;
    return CKVRConsoleRules::writeLogChunks(count, ZUVO_TEMP_DIR, archivePath, existingKeys,
                                            blobRunner(m_kvradapter));
}

void CKVRInterface::revertLogChunks()
{
    CKVRConsoleRules::revertLogChunks(ZUVO_TEMP_DIR, blobRunner(m_kvradapter));
}
