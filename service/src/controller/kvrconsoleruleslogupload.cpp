// Upload of the update manager's log archive into the controller's BLOB store, namespace
// "tmp": the chunks under "FWU_WZKORMDETAILLOG_CHUNK<i>" and their count under
// "FWU_WZKORMDETAILLOG_NCHUNKS". The BLOB write takes its data from a file, so every chunk
// passes through a private file of the work directory; the archive's own path never goes
// into a command text.
#include "kvrconsolerules.h"

#include "globalconstants.h"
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
const QString kCountKey = QStringLiteral("FWU_WZKORMDETAILLOG_NCHUNKS");
const QString kChunkKey = QStringLiteral("FWU_WZKORMDETAILLOG_CHUNK");

// A new file that nobody else can have prepared: mkstemp creates it exclusively (an existing
// name or a planted symlink makes it pick another), mode 0600.
int createPrivateFile(const QString& dir, const QString& stem, QString& path)
{
    if (!QDir().mkpath(dir))
        return -1;
    QByteArray templ = QFile::encodeName(dir + QLatin1Char('/') + stem + QStringLiteral(".XXXXXX"));
    // mkstemp writes the name it chose over the six X characters, so templ must be a writable
    // buffer and path can be taken from it afterwards. On failure path keeps its old value.
    const int fd = ::mkstemp(templ.data());
    if (fd >= 0)
        path = QFile::decodeName(templ);
    return fd;
}

// Loops because write may take fewer bytes than asked: data and size move on by what was taken
// until nothing is left. A size of 0 succeeds at once, which is how an empty last chunk becomes an
// empty file.
bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        // A signal that interrupts the call before a byte was written is no error; the same range
        // is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes taken counts as failure too, otherwise the loop could spin without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// A private file holding data, closed; false (and nothing left behind) on failure.
bool writePrivateFile(const QString& dir, const QString& stem, const char* data, qint64 size,
                      QString& path)
{
    const int fd = createPrivateFile(dir, stem, path);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, data, size);
    // close comes first in the test so that the descriptor is released even after a failed write;
    // its own error counts because some file systems report a write failure only there.
    if (::close(fd) != 0 || !ok) {
        QFile::remove(path);
        return false;
    }
    return true;
}

QString writeCommand(const QString& key, const QString& file)
{
    // The two-argument arg fills both places in one pass, so a percent sign in the file path is
    // not taken for a placeholder.
    return QStringLiteral("--write --key %1 --namespace tmp -f %2").arg(key, file);
}

// The delete's return code is only logged: the caller goes on to its write and judges by that
// result. existingKeys is the listing taken at the start of the upload and is not updated here.
void deleteIfListed(const QString& key, const QStringList& existingKeys,
                    const CKVRConsoleRules::BlobRunner& run, bool countKey)
{
    if (!existingKeys.contains(key, Qt::CaseInsensitive))
        return;
    QString response;
    const int rc = run(QStringLiteral("--delete --key %1 --namespace tmp").arg(key), response);
    if (countKey)
        ZUVO_LOG_INFO(
            QStringLiteral("Deleted FWU_WZKORMDETAILLOG_NCHUNKS, return code=%1").arg(rc));
    else
        ZUVO_LOG_INFO(QStringLiteral("Deleted %1, return code=%2").arg(key).arg(rc));
}
} // namespace

// Whole chunks plus one: 40000 bytes give 40000 / 15280 = 2, so 3 chunks of 15280, 15280 and 9440
// bytes; 30560 bytes also give 3, the last one empty. writeLogChunks relies on this count to reach
// the end of the archive.
int CKVRConsoleRules::chunkCount(qint64 archiveSize)
{
    // The count always leaves room for one more chunk, empty when the size is a multiple.
    return int(qint32(archiveSize) / qint32(kChunkSize)) + 1;
}

// Resets just the count; chunk keys already written stay in the store. It returns nothing, so
// callers keep their own failure code whatever happens here.
void CKVRConsoleRules::revertLogChunks(const QString& workDir, const BlobRunner& run)
{
    QString path;
    if (!writePrivateFile(workDir, QStringLiteral("chunknumber"), "0", 1, path))
        return;
    ZUVO_LOG_INFO(QStringLiteral("The absolute file path for the chunk size file is %1")
                      .arg(QFileInfo(path).absoluteFilePath()));
    QString response;
    // The store does not create a key that exists, and the count was usually written already.
    const int deleted =
        run(QStringLiteral("--delete --key %1 --namespace tmp").arg(kCountKey), response);
    ZUVO_LOG_INFO(
        QStringLiteral("Deleted FWU_WZKORMDETAILLOG_NCHUNKS, return code=%1").arg(deleted));
    if (run(writeCommand(kCountKey, QFileInfo(path).absoluteFilePath()), response) != 0)
        ZUVO_LOG_ERROR(QStringLiteral(
            "Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data"));
    else
        ZUVO_LOG_INFO(QStringLiteral("Successfully reverted the content from Blob data."));
    QFile::remove(path);
}

int CKVRConsoleRules::writeLogChunks(int count, const QString& workDir, const QString& archivePath,
                                     const QStringList& existingKeys, const BlobRunner& run)
{
    if (count <= 0) {
        ZUVO_LOG_ERROR(QStringLiteral(
            "Number of chunks is Zero. Gatherlogs will not be written onto the blob"));
        return 1;
    }
    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly))
        return 1;
    QByteArray buffer(int(kChunkSize), '\0');
    // Logs, reverts the count and hands back 1, so a failing step can leave the loop with a single
    // return.
    auto fail = [&](int i) {
        if (count == 1)
            ZUVO_LOG_ERROR(QStringLiteral(
                "The write operation has failed. Reverting changes, Gatherlogs operation failed"));
        else
            ZUVO_LOG_ERROR(QStringLiteral("The write operation numbered %1 has failed. Reverting "
                                          "changes, Gatherlogs operation failed")
                               .arg(i));
        revertLogChunks(workDir, run);
        return 1;
    };
    for (int i = 0; i < count; ++i) {
        qint64 got = 0;
        // The offset is computed in 64 bits from the chunk number, so chunk 2 starts at byte 30560
        // however much the earlier reads returned.
        if (archive.seek(qint64(i) * kChunkSize))
            got = archive.read(buffer.data(), kChunkSize);
        // For 30560 bytes chunk 2 starts at the end and reads 0 bytes; it is still written as an
        // empty chunk so that the stored keys match the count of 3.
        if (got <= 0) {
            got = 0;
            ZUVO_LOG_INFO(QStringLiteral("Reading from original file failed"));
        } else {
            ZUVO_LOG_INFO(QStringLiteral("Read %1 bytes from original file").arg(got));
        }
        // A chunk that cannot be staged fails the upload: a gap would corrupt the archive.
        QString chunkFile;
        if (!writePrivateFile(workDir, QStringLiteral("logchunk"), buffer.constData(), got,
                              chunkFile))
            return fail(i);
        const QString key = kChunkKey + QString::number(i);
        deleteIfListed(key, existingKeys, run, false);
        QString response;
        const int rc = run(writeCommand(key, chunkFile), response);
        // Removed before the result is looked at, so neither outcome leaves a staged chunk behind.
        QFile::remove(chunkFile);
        if (rc != 0)
            return fail(i);
        ZUVO_LOG_INFO(
            QStringLiteral("The Write operation numbered %1 is successful to blob").arg(i));
    }
    return 0;
}

int CKVRConsoleRules::uploadLogArchive(const QString& archivePath, const QString& workDir,
                                       const BlobRunner& run)
{
    const QFileInfo info(archivePath);
    const qint64 size = info.exists() ? info.size() : 0;
    if (size <= 0) {
        ZUVO_LOG_ERROR(QStringLiteral(
            "The gatherlogs were not correctly zipped. There will not be any logs in the blob."));
        QFile::remove(archivePath);
        return 61;
    }
    const int count = chunkCount(size);
    ZUVO_LOG_INFO(QStringLiteral("The Number of chunks to be written is %1").arg(count));

    QString countFile;
    // The count is staged before the store is touched, so a failure here leaves the earlier
    // upload's keys as they were.
    const QByteArray countText = QByteArray::number(count);
    if (!writePrivateFile(workDir, QStringLiteral("chunknumber"), countText.constData(),
                          countText.size(), countFile)) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Unable to create %1 file. There will not be any logs in the blob.")
                .arg(workDir + QStringLiteral("/chunknumber")));
        QFile::remove(archivePath);
        return 62;
    }

    QStringList existingKeys;
    QString listing;
    // When the listing fails existingKeys stays empty: nothing is deleted beforehand and the
    // writes are tried all the same.
    if (run(QStringLiteral("--list --namespace tmp"), listing) == 0)
        existingKeys = listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    deleteIfListed(kCountKey, existingKeys, run, true);

    QString response;
    if (run(writeCommand(kCountKey, QFileInfo(countFile).absoluteFilePath()), response) != 0) {
        QFile::remove(countFile);
        revertLogChunks(workDir, run);
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("Written the number of chunks %1 to FWU_WZKORMDETAILLOG_NCHUNKS")
                      .arg(count));

    int result = 0;
    if (writeLogChunks(count, workDir, archivePath, existingKeys, run) == 0) {
        ZUVO_LOG_INFO(QStringLiteral(
            "The Logs have been correctly written onto the blob. Gatherlogs successful."));
    } else {
        ZUVO_LOG_ERROR(QStringLiteral(
            "Writing of gatherlogs to Blob failed. Gatherlogs will not have correct details."));
        result = 63;
    }
    QFile::remove(countFile);
    QFile::remove(archivePath);
    return result;
}
