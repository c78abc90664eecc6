// The update manager's copy from the image into the staging directory and the free-space
// checks of every copy of a staging run.
#include "stagecommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"
#include "stagerules.h"

#include <QFileInfo>

namespace
{

// A missing path or a directory counts as 0 bytes, so it adds nothing to the sums below and does
// not fail the space check.
quint64 sizeOf(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() ? quint64(info.size()) : 0;
}

} // namespace

// Returns true when the copy may go ahead. The out parameter required is written only on refusal,
// so a caller must not read it after true. With 500,000,000 bytes of matching files the need is 2
// * 500,000,000 + 1,000,000,000 = 2,000,000,000 bytes.
bool CStageCommandExecutor::checkDiskSpaceForUpdateManager(const QString& sourceDir,
                                                           const QStringList& filters,
                                                           const QString& stagingDir,
                                                           quint64& required)
{
    quint64 freeBytes = 0;
    // Unreadable free space ends the check with true before any file is measured. That is why
    // hasRoom further down is always told that the free space is known.
    if (!CGlobal::getFreeDiskSpace(stagingDir, freeBytes))
        return true;
    qint64 size = 0;
    CGlobal::sumFileSizes(sourceDir, filters, size);
    // The sum is signed. Without the clamp a negative value would turn into a huge unsigned one
    // and refuse the copy.
    const quint64 needed = CStageRules::updateManagerBytesRequired(quint64(qMax<qint64>(0, size)));
    if (CStageRules::hasRoom(needed, true, freeBytes))
        return true;
    required = needed;
    ZUVO_LOG_INFO(
        QStringLiteral("Available disk space is less than required space to copy KORM\n"));
    return false;
}

// Measures just the named files and applies the component formula, which has no fixed margin: 300
// MB of files need 600 MB free, and exactly 600 MB is enough. As above, required is set only when
// the answer is false.
bool CStageCommandExecutor::checkDiskSpaceForComponents(const QString& sourceDir,
                                                        const QStringList& fileNames,
                                                        const QString& stagingDir,
                                                        quint64& required)
{
    quint64 freeBytes = 0;
    if (!CGlobal::getFreeDiskSpace(stagingDir, freeBytes))
        return true;
    quint64 size = 0;
    for (const QString& name : fileNames) {
        // The name is joined to sourceDir, so one holding a separator or ".." is passed over and
        // its size is not counted.
        if (CStageRules::isPlainName(name))
            size += sizeOf(sourceDir + QLatin1Char('/') + name);
    }
    const quint64 needed = CStageRules::componentBytesRequired(size);
    if (CStageRules::hasRoom(needed, true, freeBytes))
        return true;
    required = needed;
    ZUVO_LOG_INFO(QStringLiteral("Insufficient available disk space to copy the components; "
                                 "Staging Failed"));
    return false;
}

// The same test for component records, with file names taken from componentFile. It has no out
// parameter, so the caller learns of the refusal but not the number of bytes needed.
bool CStageCommandExecutor::checkDiskSpaceForFileList(const QString& sourceDir,
                                                      const HIntentList& components,
                                                      const QString& stagingDir)
{
    quint64 freeBytes = 0;
    if (!CGlobal::getFreeDiskSpace(stagingDir, freeBytes))
        return true;
    quint64 size = 0;
    for (const HSharedPtr& record : components) {
        const QString name = componentFile(record);
        // Records that yield no file name are skipped; an empty name would otherwise point at
        // sourceDir itself.
        if (!name.isEmpty())
            size += sizeOf(sourceDir + QLatin1Char('/') + name);
    }
    if (CStageRules::hasRoom(CStageRules::componentBytesRequired(size), true, freeBytes))
        return true;
    ZUVO_LOG_INFO(QStringLiteral("Insufficient available disk space to copy the components; "
                                 "Staging Failed"));
    return false;
}

// Returns 0 on success. A failure of the first two copies gives a bare 1 with no stage result
// recorded here, so the caller has to deal with it; a failure of the rest tools gives the value of
// setStageResult, which has already recorded StageFailed.
int CStageCommandExecutor::copyUpdateManagerFiles(const QString& sourceDir,
                                                  const QString& stagingDir, bool newLayout,
                                                  const QStringList& programs,
                                                  const QStringList& restTools)
{
    printMessage(QStringLiteral("Copying KORM files to %1...").arg(stagingDir), true, true,
                 Information, 0);
    setGranularStatus(CopyingRequiredFiles, QString(), true);
    const int limit = CStageRules::kCopyLimitMs;
    // The top-level programs come first and the x64 ones second, with the same name list. If
    // either copy fails, the later steps are not tried.
    if (!CGlobal::copyDirectory(sourceDir, stagingDir, programs, false, true, false, {}, limit))
        return 1;
    if (!CGlobal::copyDirectory(sourceDir + QStringLiteral("/x64"),
                                stagingDir + QStringLiteral("/x64"), programs, false, true, false,
                                {}, limit))
        return 1;
    ZUVO_LOG_INFO(QStringLiteral("Elapsed time = %1").arg(g_stageClock.elapsed()));
    // Signature files land directly in the staging directory, not in a matching subfolder. The
    // outcome of this copy is not checked, so staging goes on without them.
    CGlobal::copyDirectory(sourceDir + QStringLiteral("/assets/signature"), stagingDir,
                           signatureFiles(), false, false, false, {}, 0);

    int result = 0;
    if (newLayout) {
        if (!CGlobal::copyDirectory(sourceDir + QStringLiteral("/x64/rest"),
                                    stagingDir + QStringLiteral("/x64/rest"), restTools, true, true,
                                    false, {}, limit)) {
            ZUVO_LOG_ERROR(QStringLiteral("Copying vexarest files to staging directory failed"));
            // The code is kept instead of returned, so the catalogue below is still tried after
            // this failure. It is FileCopyError when the record was written, or the error of that
            // write.
            result = setStageResult(QStringLiteral("StageFailed"),
                                    QStringLiteral("vexarest files could not be copied to staging "
                                                   "directory; Staging Failed"),
                                    FileCopyError, false, CStageRules::kNoDetail, {}, QString());
        }
    }
    // The sequence copied the catalogue already when the image has it; this is its second try.
    const QString catalogue = stagingDir + QStringLiteral("/KORMRegistryEN.json");
    // An existing catalogue is left alone. A failed copy is only logged and does not change the
    // result.
    if (!QFileInfo(catalogue).exists() &&
        !CGlobal::copyFileWithRetry(sourceDir + QStringLiteral("/assets/KORMRegistryEN.json"),
                                    catalogue, false))
        ZUVO_LOG_ERROR(
            QStringLiteral("Copying KORM message catalogue to staging directory failed"));
    return result;
}

// Follows the same return convention as copyUpdateManagerFiles: 1 when the data files fail, with
// nothing recorded, and the setStageResult value when the driver folder fails.
int CStageCommandExecutor::copyRemainingUpdateManagerFiles(const QString& sourceDir,
                                                           const QString& stagingDir,
                                                           bool newLayout, const QStringList& data)
{
    ZUVO_LOG_INFO(QStringLiteral("Copying remaining KORM files to %1\n").arg(stagingDir));
    const int limit = CStageRules::kCopyLimitMs;
    if (!CGlobal::copyDirectory(sourceDir, stagingDir, data, false, true, false, {}, limit))
        return 1;
    // Only the new layout has the driver folder to copy, so the old one is finished after the data
    // files.
    if (!newLayout)
        return 0;
    if (CGlobal::copyDirectory(sourceDir + QStringLiteral("/x64/nexodriver"),
                               stagingDir + QStringLiteral("/x64/nexodriver"), {}, true, true,
                               false, {}, limit))
        return 0;
    ZUVO_LOG_ERROR(QStringLiteral("Copying nexo driver files to staging directory failed"));
    return setStageResult(QStringLiteral("StageFailed"),
                          QStringLiteral("nexo drivers could not be copied to staging directory; "
                                         "Staging Failed"),
                          FileCopyError, false, CStageRules::kNoDetail, {}, QString());
}
