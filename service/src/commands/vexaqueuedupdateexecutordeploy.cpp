// A due ApplyUpdate item the agent carries out: the repository component copied into the
// staging directory, checked, its parameters and configuration file prepared, installed, and
// the outcome left in the update record.
#include "vexaqueuedupdateexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "install.h"
#include "logger.h"
#include "metadatainterface.h"
#include "stagingpathrules.h"
#include "stopsignals.h"
#include "toolrunrecord.h"
#include "vexaupdatetask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace
{
// Compared as a part of the component's name and without regard to case, so a name with more words
// around it still counts as the agent.
const QString kAgentName = QStringLiteral("Kelvane Tools");

// Missing values are not told apart from read ones: the ok flag stays here, and callers judge the
// text alone. A null record reads as an empty string.
QString text(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(name), ok) : QString();
}

// The item's end after a stop signal, in its log and on the console.
QString stopLine(const QString& file)
{
    return QStringLiteral("The agent received %1; component %2 was not installed to its end")
        .arg(CStopSignals::signalText(CStopSignals::signal()), file);
}

// simplified() folds runs of white space into one blank first, so a name with two blanks or a line
// break between the words still matches.
bool isAgentComponent(const QString& name)
{
    return name.simplified().contains(kAgentName, Qt::CaseInsensitive);
}

// Standard Base64 of a JSON document; the bytes up to the first NUL are the text.
HSharedPtr decodeConfiguration(const QString& encoded)
{
    // By default fromBase64() skips characters outside the alphabet instead of failing, so damaged
    // input shows only when the JSON is parsed.
    QByteArray bytes = QByteArray::fromBase64(encoded.toLatin1());
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    // A parse error becomes a null record, which the caller logs; the item itself goes on.
    try {
        return CHIntent::fromJson(QString::fromUtf8(bytes));
    } catch (const std::exception&) {
        return HSharedPtr();
    }
}
} // namespace

// Leaves the outcome in m_updateRecord and sends nothing itself, so the record must exist before
// the call, and m_itemLink must name the item. Returns kItemException for a refused or failed
// item, 0 for an agent package that is already up to date, otherwise the installer's result. The
// exceptions before the install also set m_cumulativeFailure; after it the failure shows in the
// returned code and the "State".
int CVEXAQueuedUpdateExecutor::deployComponent(const HSharedPtr& item)
{
    bool ok = false;
    const HSharedPtr component =
        item ? item->getHIntent(QStringLiteral("component"), ok) : HSharedPtr();
    // A null item never reaches getHIntent(), so ok is still false here and the one test covers a
    // missing item as well as a missing component.
    if (!ok || !component) {
        ZUVO_LOG_ERROR(QStringLiteral("%1 entry is NULL").arg("component"));
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        setResultMessage(QStringLiteral("UpdateBadParameter"));
        m_cumulativeFailure = true;
        return kItemException;
    }
    ZUVO_LOG_INFO(QStringLiteral("Component Content  : %1").arg(component->toJson()));
    if (!isUpdatableByAgent(component)) {
        ZUVO_LOG_INFO(QStringLiteral("Component state is set to %1, Component not to be updated "
                                     "by Agent")
                          .arg("Exception"));
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        setResultMessage(QStringLiteral("UpdateBadParameter"));
        m_cumulativeFailure = true;
        return kItemException;
    }
    const QString staging = m_stagingDirectory;
    const QString file = text(component, "filename");
    const QString parameters = text(component, "executionparameters");
    // The name becomes a path in the staging directory: only one plain entry may be written.
    if (!isPlainFileName(file)) {
        print(QStringLiteral("Component file name [%1] is not a plain file name").arg(file), Error,
              7);
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        setResultMessage(QStringLiteral("UpdateBadParameter"));
        m_cumulativeFailure = true;
        return kItemException;
    }
    // A stop signal seen here ends the item before anything is written into the staging directory;
    // the same question is asked again just before the install, since the download can take long.
    if (CStopSignals::signal() != 0)
        return stoppedItem(file);
    print(QStringLiteral("Downloading component %1 to staging directory").arg(file), Information,
          7);
    // absoluteFilePath() returns an absolute name unchanged, so it is the plain name check above
    // that keeps this path inside the staging directory.
    const QString target = QDir(staging).absoluteFilePath(file);
    // Stays false when the staging directory cannot be opened and when downloadComponent() returns
    // anything but 0, so both cases end in the one failure branch below.
    bool downloaded = false;
    // Judged again where root writes into it.
    QString refusal;
    if (!CStagingPathRules::open(staging, refusal).isOpen()) {
        if (!refusal.isEmpty())
            ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 cannot be used: %2")
                               .arg(CStagingPathRules::printable(staging), refusal));
        print(QStringLiteral("Component %1 could not be downloaded as staging directory %2 does "
                             "not exist.")
                  .arg(file, staging),
              Information, 7);
    } else {
        downloaded = m_task->downloadComponent(file, target) == 0;
    }
    if (!downloaded) {
        print(QStringLiteral("Downloading component %1 to staging directory failed").arg(file),
              Error);
        ZUVO_LOG_INFO(QStringLiteral("Component state is set to %1, Component download failed")
                          .arg("Exception"));
        // A partial file must not stay behind under the package's name. If it cannot be removed,
        // that is only logged, because the item ends as an exception either way.
        if (QFileInfo::exists(target) && !QFile::remove(target))
            ZUVO_LOG_INFO(
                QStringLiteral("Failed to delete partially downloaded file %1").arg(target));
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        m_cumulativeFailure = true;
        setResultMessage(QStringLiteral("UpdateRepositoryUnavailable"));
        return kItemException;
    }
    print(QStringLiteral("Downloading component %1 to staging directory successful").arg(file));

    // A package for another platform, such as cp0123.exe, ends here with its own message,
    // UpdateInvalidOS, so that the queue does not show it as a repository failure.
    if (!file.contains(QLatin1String(".zip"))) {
        print(QStringLiteral("The component is not a VORODU component : %1").arg(file), Error);
        audit(QStringLiteral("%1 does not apply to VORODU").arg(file));
        m_cumulativeFailure = true;
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        setResultMessage(QStringLiteral("UpdateInvalidOS"));
        return kItemException;
    }

    const QString name = text(component, "name");
    // The agent's own package is installed only if it is newer than kAgentPackageVersion. An equal
    // version, 2023.10.00 against 2023.10.00, ends as Complete with AlreadyUpToDate and returns 0,
    // without touching the failure or reboot flags.
    if (isAgentComponent(name)) {
        ZUVO_LOG_INFO(QStringLiteral("Self Update is detected"));
        const QString available = text(component, "version").simplified();
        const QString installed = QString::fromLatin1(kAgentPackageVersion);
        ZUVO_LOG_INFO(QStringLiteral("Available version is %1 and Installed version is %2.")
                          .arg(available, installed));
        if (isNewerVersion(available, installed)) {
            // Raised before the install starts; the end of this method lowers it again if the
            // install returns kItemException.
            m_metadata->setBool(NS_ZUVO, QStringLiteral("IsSelfUpdate"), true);
        } else {
            const QString message =
                QStringLiteral("Component (%1) is already up to date. skipping the update")
                    .arg(file);
            m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Complete"));
            m_updateRecord->setString(QStringLiteral("ResultLog"), message);
            setResultMessage(QStringLiteral("AlreadyUpToDate"));
            ZUVO_LOG_INFO(QStringLiteral("Component state to be set to %1").arg("Complete"));
            ZUVO_LOG_INFO(QStringLiteral("Component results set to %1").arg("AlreadyUpToDate"));
            print(message);
            if (g_logger)
                g_logger->auditLog(message, 101, QStringLiteral("Application Log"), false, 3, 1);
            return 0;
        }
    }

    // Stays empty without parameters: splitting an empty string would give a list with one empty
    // entry, which the installer would get as an argument.
    QStringList list;
    if (parameters.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Execution Parameters is empty"));
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Execution Parameters is [%1]").arg(parameters));
        // Splits at each single blank and knows no quotes. Two blanks in a row leave an empty
        // entry: "-a", two blanks and "-b" give three entries.
        list = parameters.split(QLatin1Char(' '));
    }
    // From here to deploy() ok tells whether "sizebytes" was read, so nothing in between may reuse
    // it. An unread size is passed on as 0.
    const qint64 size = component->getLongLong(QStringLiteral("sizebytes"), ok);
    ZUVO_LOG_INFO(QStringLiteral("component size is [%1]").arg(ok ? size : 0));

    const QString configuration = text(component, "configuration");
    if (configuration.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("Component configuration is empty"));
    } else {
        // No problem with the configuration stops the item: data that does not decode, a type
        // other than File and a file that cannot be written are logged, and the package is
        // installed without it.
        const HSharedPtr document = decodeConfiguration(configuration);
        if (!document) {
            ZUVO_LOG_ERROR(
                QStringLiteral("Component configuration data can not be converted to JSON data"));
        } else if (text(document, "Type").compare(QLatin1String("File"), Qt::CaseInsensitive) ==
                   0) {
            if (!writeComponentConfigurationFiles(document))
                ZUVO_LOG_ERROR(QStringLiteral("Component Configuration file generation failed."));
        } else {
            ZUVO_LOG_ERROR(
                QStringLiteral("Only file variable type is supported for component configuration"));
        }
    }

    // Last point at which a stop signal keeps the package from starting; after this the signal
    // shows only in the result of deploy().
    if (CStopSignals::signal() != 0)
        return stoppedItem(file);
    print(QStringLiteral("Deploying component (%1) with parameters (%2)")
              .arg(file, list.join(QLatin1Char(' '))),
          Information, 7);
    QString logText;
    QString messageId;
    int result = 0;
    {
        // A later process asks this record whether the package still runs.
        CToolRunRecord::Scope record(m_itemLink);
        // The braces tie the run's record to this one call, so it does not cover the bookkeeping
        // that follows.
        result = m_installer->deploy(staging, file, list, logText, messageId, ok ? size : 0);
    }
    const QString state = stateForResult(result);
    // A package stopped by the agent's stop signal says so at the end of its log.
    if (result == kItemException && CStopSignals::signal() != 0) {
        logText += QStringLiteral("\n") + stopLine(file);
        print(stopLine(file), Error, 7);
    }
    m_updateRecord->setString(QStringLiteral("State"), state);
    // The queue item gets only the end of the log, while writeComponentLog() below gets all of it.
    // The stop line is appended last, before this cut, so that it is part of what the item shows.
    m_updateRecord->setString(QStringLiteral("ResultLog"), tailOfLog(logText));
    setResultMessage(messageId);
    ZUVO_LOG_INFO(QStringLiteral("Component state to be set to %1").arg(state));
    ZUVO_LOG_INFO(QStringLiteral("Component results set to %1").arg(messageId));
    if (CInstall::writeComponentLog(file, logText) == 1)
        ZUVO_LOG_WARN(QStringLiteral("Writing component log failed for component %1").arg(file));
    // Only raised here, never lowered: one item that asks for a reboot is enough, whatever later
    // items in this method report.
    if (!m_cumulativeReboot && requestsReboot(messageId))
        m_cumulativeReboot = true;
    const QString completed =
        QStringLiteral("Component (%1) deployment completed with (%2)").arg(file, messageId);
    print(completed, Information, 7);
    audit(completed);
    // The flag was raised for a self-update that has now failed, so it must not outlive this item.
    if (result == kItemException && isAgentComponent(name)) {
        ZUVO_LOG_INFO(QStringLiteral("Setting isselfupdate flag to false as ZUVO component went "
                                     "into exception state"));
        m_metadata->setBool(NS_ZUVO, QStringLiteral("IsSelfUpdate"), false);
    }
    return result;
}

// Used before the download and before the install. The stop line serves as the whole "ResultLog",
// as there is no installer output yet, and the item counts as failed for the run.
int CVEXAQueuedUpdateExecutor::stoppedItem(const QString& file)
{
    const QString line = stopLine(file);
    m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
    m_updateRecord->setString(QStringLiteral("ResultLog"), line);
    setResultMessage(QStringLiteral("UpdateFailed"));
    m_cumulativeFailure = true;
    print(line, Error, 7);
    return kItemException;
}

// Replaces whatever file is at the path and returns true only once all bytes are written. An empty
// "Content" gives an empty file and still counts as success.
bool CVEXAQueuedUpdateExecutor::writeComponentConfigurationFiles(const HSharedPtr& configuration)
{
    if (!configuration)
        return false;
    const QString fileName = text(configuration, "FileName");
    const QString content = text(configuration, "Content");
    // The controller names the path: only an absolute one that stays where it says.
    if (!isSafeConfigurationPath(fileName)) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Component configuration file name [%1] is not an absolute path")
                .arg(fileName));
        return false;
    }
    // exists() follows links and is false for one whose target is gone; isSymLink() catches that
    // case, which would otherwise make the exclusive open below fail.
    const QFileInfo info(fileName);
    // A link at the name is removed itself, never followed.
    if (info.exists() || info.isSymLink())
        QFile::remove(fileName);
    if (!QDir(info.absolutePath()).exists() && !CGlobal::makePath(QDir(), info.absolutePath())) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to create directory for generating component "
                                      "configuration files %1")
                           .arg(fileName));
        return false;
    }
    const QByteArray path = QFile::encodeName(fileName);
    // O_EXCL makes the open fail if the removal above did not work or something new has appeared
    // at the name, so an existing file is never written into. Mode 0600 keeps the content readable
    // by the owner alone.
    const int fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    QFile file;
    // The file object owns the descriptor only after a successful open(); until then it has to be
    // closed by hand, or it would leak.
    if (fd < 0 ||
        !file.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        ZUVO_LOG_ERROR(QStringLiteral("Unable to open component configuration file for edit %1.")
                           .arg(fileName));
        return false;
    }
    const QByteArray bytes = content.toUtf8();
    // write() may only fill a buffer, so flush() is needed for a full disk to show here and not go
    // unnoticed in close().
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to open component configuration file for edit %1.")
                           .arg(fileName));
        return false;
    }
    audit(QStringLiteral("Component configuration file %1 is written").arg(fileName));
    return true;
}
