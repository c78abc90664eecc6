// CConfigureCommandExecutor: one configuration task, from its pending state to its result on
// the controller.
#include "configurecommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Takes a task from its pending entry to a result recorded on the controller. processTask lets
// only a pending entry through, reports it as running and hands it to configureDevice, which
// fetches the program's pieces, joins them, checks the signature and runs the result with Python.
// These steps share the work directory and must keep that order, because the signature covers the
// joined file under its final name. m_tasks has to be loaded beforehand: setTaskResult updates the
// entry there and sends the whole list. A return of 0 means done or nothing to do, 1 means
// failure.
constexpr mode_t kWorkMode = 0700;

HSharedPtr child(const HSharedPtr& record, const QString& name)
{
    // The ok flag is dropped here and in text(), so callers judge by the returned value alone. A
    // null record gives a null result, which lets lookups be chained without a check at each
    // level.
    bool ok = false;
    return record ? record->getHIntent(name, ok) : HSharedPtr();
}

QString text(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    return record ? record->getString(name, ok) : QString();
}

bool is(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Digits of a piece key in numeric order, whatever their length.
bool numericallyBefore(const QString& a, const QString& b)
{
    const auto stripped = [](const QString& s) {
        // Leading zeros go, but the last character stays, so "000" becomes "0" and "007" becomes
        // "7". An empty string stays empty.
        int i = 0;
        while (i < s.size() - 1 && s.at(i) == QLatin1Char('0'))
            ++i;
        return s.mid(i);
    };
    const QString x = stripped(a);
    const QString y = stripped(b);
    // Without leading zeros the longer number is the larger one, so "9" comes before "10", and no
    // conversion to an integer can overflow. The empty string of a bare name sorts ahead of "0".
    if (x.size() != y.size())
        return x.size() < y.size();
    if (x != y)
        return x < y;
    // Equal numbers such as "07" and "7" fall back to the raw text, which keeps the order definite
    // for the sort.
    return a < b;
}

// An empty file of its own (0600) for the joined program; false when the name is taken.
bool appendFile(int target, const QString& source)
{
    // Copies source to the current position of target, so the order of the calls is the order of
    // the pieces in the joined file. The descriptor stays open and belongs to the caller; on
    // failure, part of a piece may already have been written.
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 16);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            return false;
        // write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // starts at offset 40000 with the remaining 25536.
        qint64 done = 0;
        while (done < chunk.size()) {
            const ssize_t n =
                ::write(target, chunk.constData() + done, size_t(chunk.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
    }
    return true;
}

} // namespace

QString CConfigureCommandExecutor::programName(const QString& type)
{
    if (is(type, "BIOS"))
        return QStringLiteral("biosActuatorZIP");
    if (is(type, "STORAGE"))
        return QStringLiteral("localStorageActuatorZIP");
    return QString();
}

QStringList CConfigureCommandExecutor::pieceKeys(const QString& listing, const QString& name)
{
    // The name is escaped and the pattern anchored at both ends, so a key with a prefix or another
    // suffix does not count as a piece. The digits may be missing, which admits the bare name.
    const QRegularExpression piece(QStringLiteral("^") + QRegularExpression::escape(name) +
                                   QStringLiteral("([0-9]*)$"));
    QStringList keys;
    QStringList digits;
    for (const QString& raw : listing.split(QLatin1Char('\n'))) {
        const QString line = raw.endsWith(QLatin1Char('\r')) ? raw.chopped(1) : raw;
        const QRegularExpressionMatch m = piece.match(line);
        if (!m.hasMatch() || keys.contains(line))
            continue;
        keys << line;
        digits << m.captured(1);
    }
    // Sorting positions instead of the keys keeps each key paired with its digits. Keys ending in
    // 10, 2 and 1 come out as 1, 2, 10, where a plain text sort would put 10 before 2.
    QList<int> order;
    for (int i = 0; i < keys.size(); ++i)
        order << i;
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return numericallyBefore(digits.at(a), digits.at(b)); });
    QStringList sorted;
    for (int i : order)
        sorted << keys.at(i);
    return sorted;
}

QString CConfigureCommandExecutor::programNamespace(const QString& program, const QString& type,
                                                    bool& noListing)
{
    static const QRegularExpression plainWord(QStringLiteral("^[A-Za-z0-9_]+$"));
    noListing = false;
    // For BIOS, "a/tools/biosActuatorZIP" gives the namespace "tools" with a listing.
    // "tools/biosActuatorZIP" gives the same namespace but sets noListing, and a name without a
    // slash is refused.
    const QStringList pieces = program.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (pieces.size() < 2 || pieces.last() != programName(type))
        return QString();
    const QString nameSpace = pieces.at(pieces.size() - 2);
    // The namespace is later inserted into the text of a BLOB command, where a blank or a dash
    // could be read as a further option.
    if (!plainWord.match(nameSpace).hasMatch())
        return QString();
    noListing = pieces.size() <= 2;
    return nameSpace;
}

QString CConfigureCommandExecutor::exitCodeToErrorName(int exitCode, const QString& type)
{
    static const QMap<int, QString> bios{
        {1, QStringLiteral("BiosSettingFailLoadSettingsBlob")},
        {2, QStringLiteral("BiosSettingFailLoadCurrentSettings")},
        {3, QStringLiteral("BiosSettingFailApplySettings")},
        {4, QStringLiteral("BiosSettingFailValidateSettings")},
        {101, QStringLiteral("BiosSettingInternalError")},
        {201, QStringLiteral("BiosWriteResultToBlobFailed")},
    };
    static const QMap<int, QString> storage{
        {1, QStringLiteral("LssStorageSettingFailLoadSettingsBlob")},
        {2, QStringLiteral("LssFailEstablishInitialState")},
        {3, QStringLiteral("LssFailEstablishReadControllerNode")},
        {4, QStringLiteral("LssMismatchConfigurationsNotSupportedEncryption")},
        {5, QStringLiteral("LssReinitializeControllerFailed")},
        {6, QStringLiteral("LssInternalError")},
        {7, QStringLiteral("LssMultipleLogicalDrives")},
        {8, QStringLiteral("LssMismatchGuid")},
        {9, QStringLiteral("LssMismatchConfigurationsNotSupported")},
        {10, QStringLiteral("LssLogicalDriveAddFailed")},
        {11, QStringLiteral("LssSetPriorityNoneFailed")},
        {13, QStringLiteral("LssInternalErrorDuringExecution")},
        {14, QStringLiteral("LssWriteResultToBlobFailed")},
        {15, QStringLiteral("LssMismatchConfigurationsNotSupportedGeskDrivetype")},
        {111, QStringLiteral("LssSetPriorityPrimaryFailed")},
        {170, QStringLiteral("LssNoLogicalDriveResent")},
        {171, QStringLiteral("LssTamselMismatchGuid")},
        {173, QStringLiteral("LssUnableDeleteLogicalDrive")},
    };
    // The same number means different things per type: 3 is BiosSettingFailApplySettings for BIOS
    // and LssFailEstablishReadControllerNode for any other type. A code outside the table, such as
    // 137 after a kill, gets the general name.
    const QMap<int, QString>& table = is(type, "BIOS") ? bios : storage;
    return table.value(exitCode, QStringLiteral("IncorrectExitCodeForConfigure"));
}

int CConfigureCommandExecutor::processTask(int position)
{
    // A position outside the list gives a null record here and ends in the same return as an entry
    // without Properties. Neither this exit nor the next one reports a state to the controller.
    const HSharedPtr properties = child(m_tasks.value(position), QStringLiteral("Properties"));
    if (!properties) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to read Properties from TaskSettings"));
        return 1;
    }
    const HSharedPtr results = child(properties, QStringLiteral("TaskResults"));
    const HSharedPtr baseline = child(properties, QStringLiteral("BaselineSettings"));
    if (!results || !baseline) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to read TaskResults and BaselineSettings from TaskSettings"));
        return 1;
    }
    const QString state = text(results, QStringLiteral("TaskState"));
    const QString type = text(baseline, QStringLiteral("Type"));
    // An entry in any other state counts as success and is left untouched, so a task that already
    // has a result is not run again.
    if (!is(state, "Pending")) {
        printMessage(QStringLiteral("No configuration requested for %1; skipping configuration "
                                    "for %1")
                         .arg(type));
        return 0;
    }
    ZUVO_LOG_INFO(QStringLiteral("Updating Task State to Running for %1").arg(type));
    // Sent before the work starts, so the controller shows the task as running throughout. The
    // empty message ID replaces one left from an earlier result.
    setTaskResult(position, QString(), Running);
    return configureDevice(properties, position);
}

int CConfigureCommandExecutor::fail(int position, const QString& name)
{
    // Sends the failure name and returns 1, so that callers can report and leave in one statement.
    printMessage(name);
    setTaskResult(position, name, Failed);
    return 1;
}

bool CConfigureCommandExecutor::prepareWorkDirectory()
{
    // cleanPath also drops a trailing slash. With the slash, lstat would follow a link at this
    // place and report its target instead of the link itself.
    const QString w = QDir::cleanPath(workDirectory());
    if (!CGlobal::makePath(QDir::root(), QFileInfo(w).path()))
        return false;
    const QByteArray native = QFile::encodeName(w);
    struct stat st;
    if (::lstat(native.constData(), &st) == 0) {
        // Emptied per task; a link is removed as a link, never followed.
        const bool removed =
            S_ISDIR(st.st_mode) ? CGlobal::removeDirectory(w) : ::unlink(native.constData()) == 0;
        if (!removed)
            return false;
    }
    // mkdir fails when the name exists, so anything that appeared since the removal stops the task
    // instead of being reused. The final check then requires a real directory owned by the
    // effective user.
    if (::mkdir(native.constData(), kWorkMode) != 0)
        return false;
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

int CConfigureCommandExecutor::configureDevice(const HSharedPtr& properties, int position)
{
    const HSharedPtr baseline = child(properties, QStringLiteral("BaselineSettings"));
    if (!baseline)
        return 1;
    const QString program = text(baseline, QStringLiteral("ProgramName"));
    const QString type = text(baseline, QStringLiteral("Type"));
    // Every type other than STORAGE is handled as BIOS from here on. A task of an unknown type
    // therefore passes only if its ProgramName ends in the BIOS program's name.
    const QString typeName =
        is(type, "STORAGE") ? QStringLiteral("STORAGE") : QStringLiteral("BIOS");
    const QString file = programName(typeName);
    bool noListing = false;
    const QString nameSpace = programNamespace(program, typeName, noListing);
    if (nameSpace.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("The program name [%1] of the %2 task is not accepted")
                           .arg(program, typeName));
        return fail(position, QStringLiteral("InvalidConfigureScript"));
    }
    const QString w = workDirectory();
    if (!prepareWorkDirectory()) {
        ZUVO_LOG_ERROR(QStringLiteral("The work directory %1 could not be prepared").arg(w));
        return fail(position, QStringLiteral("ScriptReadFromBlobFailed"));
    }
    const QString log = childLogFile(typeName);
    // A fresh private log for this task's children.
    QFile::remove(log);
    // O_EXCL accepts only a newly created file. A failure here does not end the task, since
    // runChild opens the log itself and creates it if needed.
    const int logFd = ::open(QFile::encodeName(log).constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (logFd >= 0)
        ::close(logFd);

    // The listing stays empty when noListing is set or the command fails. No piece is found then,
    // and aggregateChunks turns the empty list into ScriptReadFromBlobFailed.
    QString listing;
    if (!noListing) {
        QString response;
        QString etag;
        if (m_adapter->performOperation(REDFISH_OP_WZGOOEY,
                                        QStringLiteral("--list --namespace %1").arg(nameSpace),
                                        response, etag, CHIntent()) == 0)
            listing = response;
    }
    QStringList paths;
    bool readFailed = false;
    for (const QString& key : pieceKeys(listing, file)) {
        const QString path = copyFromBlob(key, nameSpace, w);
        if (path.isEmpty()) {
            // One missing piece ends the task before anything is joined, as a program with a gap
            // is of no use.
            readFailed = true;
            break;
        }
        paths << path;
    }
    if (readFailed || aggregateChunks(typeName, w, paths))
        return fail(position, QStringLiteral("ScriptReadFromBlobFailed"));
    // This has to stand between joining and running: it checks the very file that Python is given
    // below.
    if (verifyGpgSignature(w, file, log))
        return fail(position, QStringLiteral("SignatureValidationFailed"));

    const QString target = w + file;
    ZUVO_LOG_INFO(QStringLiteral("Running command %1 %2").arg(QStringLiteral("python"), target));
    const ChildRun run = runChild(w, QStringLiteral("python"), {target}, log, m_pythonLimitMs);
    // A run stopped at its limit has started but not ended, so it is reported like one that never
    // started. The default limit of 4500000 ms is 75 minutes.
    if (!run.started || !run.ended) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to run configure script"));
        return fail(position, QStringLiteral("UnableToRunScript"));
    }
    ZUVO_LOG_INFO(QStringLiteral("The exitCode for the configure process is %1").arg(run.exitCode));
    // For STORAGE, 16 counts as success too, which is why the storage table has no entry for it.
    // For BIOS the same code ends as IncorrectExitCodeForConfigure.
    if (run.exitCode == 0 || (run.exitCode == 16 && typeName == QLatin1String("STORAGE"))) {
        setTaskResult(position, QStringLiteral("Success"), Activated);
        return 0;
    }
    return fail(position, exitCodeToErrorName(run.exitCode, typeName));
}

QString CConfigureCommandExecutor::copyFromBlob(const QString& key, const QString& nameSpace,
                                                const QString& directory)
{
    if (key.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return QString();
    }
    const QString path = directory + key;
    QString response;
    QString etag;
    const int rc = m_adapter->performOperation(
        REDFISH_OP_WZGOOEY,
        QStringLiteral("--read --key %1 --namespace %2 -f %3").arg(key, nameSpace, path), response,
        etag, CHIntent());
    // The return code alone is not enough: the piece must also be there as a file. An empty string
    // tells the caller that the copy failed.
    if (rc != 0 || !QFileInfo(path).isFile()) {
        ZUVO_LOG_ERROR(QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return QString();
    }
    return path;
}

bool CConfigureCommandExecutor::aggregateChunks(const QString& type, const QString& directory,
                                                const QStringList& paths)
{
    const QString target = directory + programName(type);
    if (paths.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Copy from Blob failed. No matching file found in staging "
                                      "path"));
        return true;
    }
    if (paths.size() == 1) {
        ZUVO_LOG_INFO(
            QStringLiteral("Aggregation of files not needed. Only a single file present"));
        // The lone piece is the program, under the name the signature names.
        if (paths.first() == target)
            return false;
        // A lone piece such as biosActuatorZIP1 becomes biosActuatorZIP, the name the signature
        // check looks for. QFile::rename does not overwrite, so an existing target counts as
        // failure.
        return !QFile::rename(paths.first(), target);
    }
    // O_EXCL requires that the target does not exist yet. If the bare name is itself among several
    // pieces, its copy already occupies the target and the joining fails.
    const int fd = ::open(QFile::encodeName(target).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (const QString& piece : paths) {
        if (!ok)
            break;
        ok = piece != target && appendFile(fd, piece);
    }
    // close can report a write error that write did not, so its result counts. The descriptor is
    // closed on failure as well.
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok) {
        ZUVO_LOG_ERROR(QStringLiteral("Aggregation of chunks failed for %1. Configure operation "
                                      "will fail")
                           .arg(programName(type)));
        return true;
    }
    ZUVO_LOG_INFO(QStringLiteral("Aggregation of files done. File created in staging directory"));
    return false;
}

void CConfigureCommandExecutor::setTaskResult(int position, const QString& messageId, int state)
{
    // An invalid position changes no entry, but the list is still sent below.
    if (position >= 0 && position < m_tasks.size()) {
        const HSharedPtr results = child(child(m_tasks.at(position), QStringLiteral("Properties")),
                                         QStringLiteral("TaskResults"));
        if (results) {
            results->setString(QStringLiteral("MessageID"), messageId);
            results->setString(QStringLiteral("TaskState"),
                               state == Activated ? QStringLiteral("Activated")
                               : state == Running ? QStringLiteral("Running")
                                                  : QStringLiteral("Failed"));
        }
    }
    QString etag;
    // The complete list is written back, not just the changed entry. Only the branch without
    // server settings follows up with syncTaskSettings, after the list has been set.
    if (m_serverSettings) {
        m_kvrInterface->setHIntentList(NS_VZ_TASK_SETTINGS, QStringLiteral("TaskSettings"), m_tasks,
                                       etag);
    } else {
        m_kvrInterface->setHIntentList(NS_TASK_SETTINGS, QStringLiteral("TaskSettings"), m_tasks,
                                       etag);
        m_kvrInterface->syncTaskSettings(position);
    }
}
