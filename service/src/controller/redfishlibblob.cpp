// BLOB store commands of CRedfishLib: a small command-line language over a channel of its own.
#include "redfishlib.h"

#include "blobstore.h"
#include "bytebuffer.h"
#include "logger.h"
#include "nexo.h"
#include "zarkcommands.h"

#include <QFile>
#include <QStringList>

namespace
{

// These are matched as whole phrases, trailing space included, so the order of the words matters:
// "--list --namespace ns1" is a list command, "--namespace ns1 --list" is none. Letter case does
// not matter.
const QString kList = QStringLiteral("--list --namespace ");
const QString kDelete = QStringLiteral("--delete --key ");
const QString kRead = QStringLiteral("--read --key ");
const QString kWrite = QStringLiteral("--write --key ");

bool has(const QString& text, const QString& part)
{
    return text.contains(part, Qt::CaseInsensitive);
}

// Shared by blobList() and blobDelete() for results other than kOk. Only the last branch logs the
// number, since the first two are named by their text.
void logStoreError(uint32_t result, const QString& nameSpace)
{
    if (result == Vexa::BLOB::kInvalidArgument) {
        ZUVO_LOG_ERROR(QStringLiteral("Invalid namespace: %1").arg(nameSpace));
    } else if (result == Vexa::BLOB::kFailed) {
        ZUVO_LOG_ERROR(QStringLiteral("ZARK error during BLOB operation"));
    } else {
        ZUVO_LOG_ERROR(QStringLiteral("Can't list namespace: %1").arg(nameSpace));
        ZUVO_LOG_ERROR(QStringLiteral("BLOB Store error code = %1").arg(result));
    }
}

} // namespace

// Runs one command on a local channel, so m_channel and the login session are not used. The result
// starts at 1 and each failure falls through to the common close and terminate at the end, which
// keeps the module calls paired.
int CRedfishLib::executeBlobOperation(const QString& command, QByteArray& output)
{
    NexoInitialize(nullptr);
    Vexa::Channel holder;
    int rc = 1;
    // The channel is opened, closed and opened again, and only the second open is judged. If the
    // first one yields no handle, the close is skipped and the second is still tried; if the close
    // fails, the second is not tried.
    holder.Open(0);
    bool opened = true;
    if (holder.handle != nullptr && holder.Close() != 0)
        opened = false;
    if (opened) {
        holder.Open(0);
        opened = holder.lastError == 0 && holder.handle != nullptr;
    }
    // The command is looked at only after the channel exists and the controller has answered a
    // ping. The first phrase found wins, in the order list, delete, read, write. The helpers
    // return true on failure, which becomes 1 here.
    if (!opened) {
        ZUVO_LOG_ERROR(QStringLiteral("Can't create channel for."));
    } else if (NexoPing(holder.handle) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Can't communicate with Vexa."));
    } else if (has(command, kList)) {
        rc = blobList(&holder, command, output) ? 1 : 0;
    } else if (has(command, kDelete)) {
        rc = blobDelete(&holder, command) ? 1 : 0;
    } else if (has(command, kRead)) {
        rc = blobRead(&holder, command) ? 1 : 0;
    } else if (has(command, kWrite)) {
        // The remembered key is a member because it has to outlast this call and its channel, up
        // to the next write.
        rc = blobWrite(&holder, command, &m_failedblobkey) ? 1 : 0;
    } else {
        ZUVO_LOG_ERROR(
            QStringLiteral("%1 is not a valid Blob operation, could not perform.").arg(command));
    }
    holder.Close();
    NexoTerminate();
    return rc;
}

// Splits at single spaces, so a value cannot contain one. "--write --key k1 --namespace ns1 -f
// /tmp/a" gives the key k1, the namespace ns1 and the file /tmp/a. An option that is the last word
// has no value and is ignored, which leaves its field empty.
bool CRedfishLib::parseBlobCommand(const QString& command, QString& nameSpace, QString& key,
                                   QString& file)
{
    // Cleared first, so that a missing option cannot be hidden by a value from the caller.
    nameSpace.clear();
    key.clear();
    file.clear();
    const QStringList words = command.split(QLatin1Char(' '));
    const int n = words.size();
    int i = 0;
    while (i < n) {
        // Moves on to the value and stays there; the single step at the end of the loop then
        // passes it.
        if (has(words.at(i), QStringLiteral("-key")) && i + 1 < n) {
            ++i;
            key = words.at(i);
        }
        if (has(words.at(i), QStringLiteral("-namespace")) && i + 1 < n) {
            ++i;
            nameSpace = words.at(i);
        }
        // Here the index still stands on the option, so two steps are needed to pass the option
        // and its value.
        if (has(words.at(i), QStringLiteral("-f")) && i + 1 < n) {
            file = words.at(i + 1);
            i += 2;
        } else {
            ++i;
        }
    }
    // A namespace is needed by each command. Listing needs nothing more, deleting needs a key as
    // well, and the last alternative, used by read and write, needs both key and file.
    if (nameSpace.isEmpty())
        return false;
    return has(command, kList) || (!key.isEmpty() && has(command, kDelete)) ||
           (!key.isEmpty() && !file.isEmpty());
}

// Appends one entry per line, each ended by a line feed, so entries a and b add four bytes. An
// empty namespace list adds nothing and is still a success.
bool CRedfishLib::blobList(Vexa::Channel* holder, const QString& command, QByteArray& output)
{
    QString nameSpace, key, file;
    if (!parseBlobCommand(command, nameSpace, key, file))
        return true;
    ByteBuffer list;
    const QByteArray ns = nameSpace.toUtf8();
    const uint32_t result = Vexa::BLOB::List(holder, ns.constData(), &list);
    if (result != Vexa::BLOB::kOk) {
        // The list is released on the error path too, so both ways out leave nothing allocated.
        Vexa::BLOB::ReleaseList(&list);
        logStoreError(result, nameSpace);
        return true;
    }
    const size_t count = Vexa::BLOB::ListCount(list);
    for (size_t i = 0; i < count; ++i) {
        output.append(Vexa::BLOB::ListEntry(list, i));
        output.append('\n');
    }
    Vexa::BLOB::ReleaseList(&list);
    return false;
}

// Needs a namespace and a key; without them it returns before the store is called.
bool CRedfishLib::blobDelete(Vexa::Channel* holder, const QString& command)
{
    QString nameSpace, key, file;
    if (!parseBlobCommand(command, nameSpace, key, file))
        return true;
    const QByteArray ns = nameSpace.toUtf8();
    const QByteArray k = key.toUtf8();
    const uint32_t result = Vexa::BLOB::Delete(holder, ns.constData(), k.constData(), nullptr);
    if (result != Vexa::BLOB::kOk) {
        logStoreError(result, nameSpace);
        return true;
    }
    ZUVO_LOG_INFO(QStringLiteral("Name %1 deleted from %2").arg(key, nameSpace));
    return false;
}

// Copies the value of one key into a local file. The file is opened only after the store has
// delivered the value, so a failed read leaves an existing file unchanged.
bool CRedfishLib::blobRead(Vexa::Channel* holder, const QString& command)
{
    QString nameSpace, key, file;
    if (!parseBlobCommand(command, nameSpace, key, file)) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Cannot read from the blob, one of the argument value is empty"));
        return true;
    }
    const QByteArray ns = nameSpace.toUtf8();
    const QByteArray k = key.toUtf8();
    ByteBuffer data;
    const uint32_t result =
        Vexa::BLOB::Read(holder, ns.constData(), k.constData(), &data, nullptr, nullptr);
    if (result != Vexa::BLOB::kOk) {
        ZUVO_LOG_ERROR(
            QStringLiteral("BLOB Read failed for %1, error code = %2").arg(key).arg(result));
        return true;
    }
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to write to file"));
        return true;
    }
    const qint64 n = static_cast<qint64>(data.length);
    // An empty value skips the write and succeeds with an empty file. Otherwise the full length
    // must be written; a shorter count is a failure.
    const bool written = n == 0 || out.write(reinterpret_cast<const char*>(data.data), n) == n;
    out.close();
    if (!written) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to write to file"));
        return true;
    }
    return false;
}

// Storing takes two steps, creating the key and then writing its data, and either can fail by
// itself. Only a failure of the second is remembered in createdKey, so a key that was there before
// is not removed by a retry.
bool CRedfishLib::blobWrite(Vexa::Channel* holder, const QString& command, QString* createdKey)
{
    QString nameSpace, key, file;
    if (!parseBlobCommand(command, nameSpace, key, file))
        return true;
    const QByteArray ns = nameSpace.toUtf8();
    const QByteArray k = key.toUtf8();
    // Namespace and key together identify the entry: a failed ns1/k1 does not cause the removal of
    // ns2/k1.
    const QString id = nameSpace + QLatin1Char('/') + key;
    if (createdKey && *createdKey == id) {
        // The failed attempt created the key: the store creates no key that exists, so the
        // retry would fail at its create for good.
        const uint32_t removed = Vexa::BLOB::Delete(holder, ns.constData(), k.constData(), nullptr);
        ZUVO_LOG_INFO(
            QStringLiteral("Removed %1 left by the failed write, result %2").arg(key).arg(removed));
        // Forgotten whatever the delete returned; if the key is still there, the create below
        // reports it.
        createdKey->clear();
    }
    uint32_t result = Vexa::BLOB::Create(holder, ns.constData(), k.constData(), nullptr, nullptr);
    if (result != Vexa::BLOB::kOk) {
        ZUVO_LOG_ERROR(
            QStringLiteral("BLOB Create failed for %1, error code = %2").arg(key).arg(result));
        // Nothing is remembered here, because this call did not create the key.
        return true;
    }
    QByteArray data;
    QFile in(file);
    if (in.open(QIODevice::ReadOnly))
        data = in.readAll();
    result = Vexa::BLOB::Write(holder, ns.constData(), k.constData(), data.constData(),
                               static_cast<size_t>(data.size()), nullptr, nullptr);
    if (result != Vexa::BLOB::kOk) {
        ZUVO_LOG_ERROR(
            QStringLiteral("BLOB Write failed for %1, error code = %2").arg(key).arg(result));
        // With the id kept, the next write of ns1/k1 deletes the leftover, creates the key anew
        // and writes again. Callers that pass no pointer go without this.
        if (createdKey)
            *createdKey = id;
        return true;
    }
    return false;
}
