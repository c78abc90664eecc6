// The log archive's upload into the controller's BLOB store, against the stand-in's store:
// what a reader of namespace "tmp" finds afterwards.
#include "kvrconsolerules.h"

#include "globalconstants.h"
#include "redfishlib.h"
#include "servicetestsupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace servicetest;

namespace
{

// A staging directory with a blank in its name: it must never reach a command text.
const QString kStage = QStringLiteral("/var/tmp/Stage Dir");

// Builds bytes that tell their own place. The i * 7 part repeats after 256 bytes; adding i / 251
// shifts it, so chunks joined in the wrong order do not compare equal. Byte 15280, the first of
// the second chunk, is (106960 + 60) & 0xff = 12, where byte 0 is 0.
QByteArray archiveOf(int size)
{
    QByteArray a(size, '\0');
    for (int i = 0; i < size; ++i)
        a[i] = char((i * 7 + i / 251) & 0xff);
    return a;
}

// Stands between the upload and the store, keeps the list of commands sent and can refuse some of
// them. It holds the client by reference, so the client must outlive it.
struct Store {
    explicit Store(CRedfishLib& l) : lib(l) {}
    CRedfishLib& lib;
    QStringList commands;
    QString failOn; // commands starting with this fail without reaching the store

    // The returned function keeps the this pointer, so the Store must outlive it. A command is
    // recorded before the failure test, so refused commands are in the list too.
    CKVRConsoleRules::BlobRunner runner()
    {
        return [this](const QString& command, QString& response) {
            commands << command;
            // An empty prefix matches any text: without the isEmpty test, a Store with no failOn
            // would refuse every command.
            if (!failOn.isEmpty() && command.startsWith(failOn))
                return 1;
            QByteArray out;
            QString etag;
            const int rc = lib.executeRedfishCall("wzgooey", command, "", out, etag);
            response = QString::fromUtf8(out);
            return rc;
        };
    }

    // The key's content, or null when it cannot be read.
    QByteArray read(const QString& key)
    {
        // A file left by an earlier read must not pass for the content of this key.
        QFile::remove("/var/tmp/readback");
        QByteArray out;
        QString etag;
        if (lib.executeRedfishCall("wzgooey",
                                   "--read --key " + key + " --namespace tmp -f /var/tmp/readback",
                                   "", out, etag) != 0)
            return QByteArray();
        return zuvotest::readFile("/var/tmp/readback");
    }

    // Joins chunks 0 to count - 1 in order, as a reader would after taking the count key. A chunk
    // that cannot be read adds nothing, so a gap shows as a result shorter than the data.
    QByteArray joined(int count)
    {
        QByteArray all;
        for (int i = 0; i < count; ++i)
            all += read("FWU_WZKORMDETAILLOG_CHUNK" + QString::number(i));
        return all;
    }
};

// Writes to the same path at each call, so a new archive replaces the one before. A finished
// upload removes the file, which is why the tests write it again for the next one.
QString writeArchive(const QByteArray& data)
{
    QDir().mkpath(kStage);
    const QString path = kStage + "/zuvo_logs.zip";
    zuvotest::writeFile(path, data);
    return path;
}

} // namespace

TEST(LogUpload, ChunkCounts)
{
    // The counts follow size / 15280 + 1, so an exact multiple gets one more chunk: 45840 is 3 *
    // 15280 and counts 4.
    const struct {
        qint64 size;
        int count;
    } cases[] = {{1, 1}, {15279, 1}, {15280, 2}, {40000, 3}, {45840, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(CKVRConsoleRules::chunkCount(c.size), c.count) << c.size;
}

TEST(LogUpload, ArchiveJoinsBackFromTheStore)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    Store store{lib};
    // 40000 bytes make two full chunks of 15280 and a last one of 9440.
    const QByteArray data = archiveOf(40000);
    const QString archive = writeArchive(data);

    EXPECT_EQ(CKVRConsoleRules::uploadLogArchive(archive, ZUVO_TEMP_DIR, store.runner()), 0);
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_NCHUNKS"), QByteArray("3"));
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_CHUNK0").size(), 15280);
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_CHUNK1").size(), 15280);
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_CHUNK2").size(), 9440);
    EXPECT_EQ(store.joined(3), data);
    EXPECT_EQ(countInLog("The Number of chunks to be written is 3"), 1);
    EXPECT_EQ(countInLog("Written the number of chunks 3 to FWU_WZKORMDETAILLOG_NCHUNKS"), 1);
    EXPECT_EQ(
        countInLog("The Logs have been correctly written onto the blob. Gatherlogs successful."),
        1);
    EXPECT_FALSE(QFile::exists(archive)) << "the archive goes once uploaded";
    EXPECT_TRUE(QDir(ZUVO_TEMP_DIR)
                    .entryList(QDir::Files)
                    .filter(QRegExp("^(chunknumber|logchunk)"))
                    .isEmpty())
        << "the private chunk files are removed";
    EXPECT_FALSE(QFile::exists("/tmp/chunknumber"));
    for (const QString& c : store.commands)
        EXPECT_FALSE(c.contains(kStage)) << c.toStdString();

    // A second upload replaces the first: the store refuses to create an existing key.
    store.commands.clear();
    // Hex text differs from the first archive's bytes, so an old chunk left in place would show.
    // 20000 bytes make one chunk of 15280 and one of 4720, so the count must drop from 3 to 2.
    const QByteArray second = archiveOf(20000).toHex().left(20000);
    EXPECT_EQ(
        CKVRConsoleRules::uploadLogArchive(writeArchive(second), ZUVO_TEMP_DIR, store.runner()), 0);
    EXPECT_TRUE(
        store.commands.contains("--delete --key FWU_WZKORMDETAILLOG_NCHUNKS --namespace tmp"));
    EXPECT_TRUE(
        store.commands.contains("--delete --key FWU_WZKORMDETAILLOG_CHUNK0 --namespace tmp"));
    EXPECT_TRUE(
        store.commands.contains("--delete --key FWU_WZKORMDETAILLOG_CHUNK1 --namespace tmp"));
    // The count is 1 after two uploads, because the first one found no such key to delete.
    EXPECT_EQ(countInLog("Deleted FWU_WZKORMDETAILLOG_NCHUNKS, return code=0"), 1)
        << "listed, so deleted first";
    EXPECT_EQ(countInLog("Deleted FWU_WZKORMDETAILLOG_CHUNK1, return code=0"), 1);
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_NCHUNKS"), QByteArray("2"));
    EXPECT_EQ(store.joined(2), second);
}

TEST(LogUpload, SmallAndExactArchives)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    Store store{lib};

    const QByteArray small = archiveOf(15279);
    EXPECT_EQ(
        CKVRConsoleRules::uploadLogArchive(writeArchive(small), ZUVO_TEMP_DIR, store.runner()), 0);
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_NCHUNKS"), QByteArray("1"));
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_CHUNK0"), small);

    // 15280 / 15280 + 1 gives two chunks, the second with no bytes left to read. That read is
    // logged as failed, yet the upload returns 0 and CHUNK0 holds the whole archive.
    const QByteArray exact = archiveOf(15280);
    EXPECT_EQ(
        CKVRConsoleRules::uploadLogArchive(writeArchive(exact), ZUVO_TEMP_DIR, store.runner()), 0);
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_NCHUNKS"), QByteArray("2"));
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_CHUNK0"), exact);
    EXPECT_EQ(countInLog("Reading from original file failed"), 1) << "the last chunk is empty";
}

TEST(LogUpload, FailuresRevertTheCount)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    Store store{lib};

    // A chunk that fails: the count says 0, so a reader takes no chunk.
    store.failOn = "--write --key FWU_WZKORMDETAILLOG_CHUNK1 ";
    // CHUNK0 goes through and CHUNK1 is refused. The blank that ends failOn keeps the prefix from
    // matching a longer number such as CHUNK10. Writes of the count key still pass, which the
    // revert to 0 needs.
    QString archive = writeArchive(archiveOf(40000));
    EXPECT_EQ(CKVRConsoleRules::uploadLogArchive(archive, ZUVO_TEMP_DIR, store.runner()), 63);
    EXPECT_EQ(store.read("FWU_WZKORMDETAILLOG_NCHUNKS"), QByteArray("0"));
    EXPECT_EQ(countInLog("The write operation numbered 1 has failed. Reverting changes, Gatherlogs "
                         "operation failed"),
              1);
    EXPECT_EQ(countInLog("Successfully reverted the content from Blob data."), 1);
    EXPECT_EQ(
        countInLog(
            "Writing of gatherlogs to Blob failed. Gatherlogs will not have correct details."),
        1);
    EXPECT_FALSE(QFile::exists(archive));

    // The count key cannot be written: 1, the archive stays.
    store.failOn = "--write --key FWU_WZKORMDETAILLOG_NCHUNKS ";
    // The prefix matches a later write of the count key too, so setting it back to 0 cannot
    // succeed either; hence the log line expected below.
    archive = writeArchive(archiveOf(100));
    EXPECT_EQ(CKVRConsoleRules::uploadLogArchive(archive, ZUVO_TEMP_DIR, store.runner()), 1);
    EXPECT_EQ(
        countInLog(
            "Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data"),
        1);
    EXPECT_TRUE(QFile::exists(archive));

    // No archive, or an empty one: 61 and nothing sent.
    store.failOn.clear();
    // Emptied once for the three uploads that follow. The list would otherwise still hold the
    // commands of the failed uploads, and both isEmpty checks rest on it.
    store.commands.clear();
    EXPECT_EQ(
        CKVRConsoleRules::uploadLogArchive(kStage + "/missing.zip", ZUVO_TEMP_DIR, store.runner()),
        61);
    EXPECT_EQ(CKVRConsoleRules::uploadLogArchive(writeArchive(QByteArray()), ZUVO_TEMP_DIR,
                                                 store.runner()),
              61);
    EXPECT_TRUE(store.commands.isEmpty());
    EXPECT_EQ(
        countInLog(
            "The gatherlogs were not correctly zipped. There will not be any logs in the blob."),
        2);

    // The private files cannot be made: 62.
    zuvotest::writeFile("/var/tmp/notadir", "x");
    // A plain file in the place of the directory keeps any file from being made below it, whatever
    // rights the test runs with.
    EXPECT_EQ(CKVRConsoleRules::uploadLogArchive(writeArchive(archiveOf(10)), "/var/tmp/notadir",
                                                 store.runner()),
              62);
    // The private files are made before the first command, so when that fails the keys of an
    // earlier upload stay as they were.
    EXPECT_TRUE(store.commands.isEmpty());
}
