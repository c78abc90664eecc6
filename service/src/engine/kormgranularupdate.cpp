#include "kormgranularupdate.h"

#include "clock.h"
#include "logger.h"
#include "wzkormmetadata.h"

#include <QDir>
#include <QFileInfo>

const QString CKormGranularUpdate::kLogDirectory = QStringLiteral("/var/log/korm");
const QString CKormGranularUpdate::kFilePattern = QStringLiteral("KORM_Execution_Details*.xml");

namespace
{

const QString kCompleted = QStringLiteral("DeploymentCompleted");
const QString kInProgress = QStringLiteral("ComponentDeploymentInProgress");

// A child record; false for a missing member and for one of another kind (a list, a text).
HSharedPtr child(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    const HSharedPtr value = record->getHIntent(name, ok);
    return ok ? value : HSharedPtr();
}

bool text(const HSharedPtr& record, const QString& name, QString& value)
{
    bool ok = false;
    value = record->getString(name, ok);
    return ok;
}

} // namespace

CKormGranularUpdate::CKormGranularUpdate(const QStringList& existingFiles,
                                         CWZKORMMetadata* metadata)
    : QThread(nullptr), m_existingFiles(existingFiles), m_metadata(metadata)
{
}

CKormGranularUpdate::~CKormGranularUpdate()
{
    // The owner joins the thread before it destroys it; this only covers an early return,
    // as destroying a running QThread ends the process.
    stop();
    wait();
}

void CKormGranularUpdate::stop()
{
    if (m_stopRequested.exchange(true))
        return;
    ZUVO_LOG_INFO(QStringLiteral("Stopped File Watcher"));
}

bool CKormGranularUpdate::isStopped() const
{
    return m_stopRequested.load();
}

int CKormGranularUpdate::passes() const
{
    return m_passes.load();
}

QString CKormGranularUpdate::findExecutionDetails()
{
    const QFileInfoList files =
        QDir(kLogDirectory).entryInfoList({kFilePattern}, QDir::Files, QDir::Time);
    if (files.isEmpty())
        return QString();
    const QString path = files.first().absoluteFilePath();
    if (QFileInfo::exists(path))
        ZUVO_LOG_INFO(QStringLiteral("KORM_Execution_Details xml %1 exists.\n").arg(path));
    return path;
}

void CKormGranularUpdate::run()
{
    // A file left from an earlier run is read only once the tool rewrites it.
    QDateTime lastRead = CClock::nowUtc();
    for (;;) {
        if (m_stopRequested.load()) {
            // A run shorter than one period has not been looked at yet.
            if (m_watchedFile.isEmpty())
                m_watchedFile = findExecutionDetails();
            readIfChanged(lastRead);
            ++m_passes;
            break;
        }
        const qint64 end = CClock::deadlineMs(kPollMs);
        for (qint64 left = kPollMs; left > 0 && !m_stopRequested.load();
             left = end - CClock::monotonicMs())
            CClock::sleepMs(int(qMin<qint64>(left, kSliceMs)));
        if (m_stopRequested.load())
            continue;
        if (!m_watchedFile.isEmpty()) {
            readIfChanged(lastRead);
        } else {
            // The owner lists bare names, so a full path matches no entry: the newest file is
            // taken at once and its modification time keeps an old one from being read.
            const QString newest = findExecutionDetails();
            if (!m_existingFiles.contains(newest))
                m_watchedFile = newest;
        }
        ++m_passes;
    }
    ZUVO_LOG_INFO(QStringLiteral("File watcher ended"));
}

void CKormGranularUpdate::readIfChanged(QDateTime& lastRead)
{
    if (m_watchedFile.isEmpty())
        return;
    const QFileInfo info(m_watchedFile);
    if (!info.exists())
        return;
    const QDateTime modified = info.lastModified().toUTC();
    if (modified <= lastRead)
        return;
    lastRead = modified;
    readStatusFile();
}

void CKormGranularUpdate::readStatusFile()
{
    readStatus(CHIntent::loadFromXmlFile(m_watchedFile));
}

void CKormGranularUpdate::readStatus(const HSharedPtr& root)
{
    if (!root) {
        ZUVO_LOG_INFO(QStringLiteral("Error in reading the file %1\n").arg(m_watchedFile));
        return;
    }
    if (!readNodeStatus(root))
        readBaselineStatus(root);
    root->clear();
}

bool CKormGranularUpdate::readNodeStatus(const HSharedPtr& root)
{
    const HSharedPtr results = child(root, QStringLiteral("noderesults"));
    const HSharedPtr node = results ? child(results, QStringLiteral("node")) : HSharedPtr();
    QString code;
    if (!node || !text(node, QStringLiteral("status_code"), code))
        return false;
    QString args;
    const bool hasArgs = text(node, QStringLiteral("status_args"), args);
    if (code == m_lastNodeStatus && (!hasArgs || args == m_lastNodeArgs))
        return false;

    m_lastNodeStatus = code;
    ZUVO_LOG(CLogger::Info,
             QStringLiteral("KORM Granular status update Node Status Code is  %1\n").arg(code), 7);
    if (!hasArgs) {
        record(code, QString(), false);
        return true;
    }
    if (code.contains(kCompleted)) {
        if (args == m_lastNodeArgs)
            return true;
        QStringList segments = code.split(QLatin1Char('.'));
        segments.last() = kInProgress;
        code = segments.join(QLatin1Char('.'));
        m_lastNodeStatus = code;
    }
    m_lastNodeArgs = args;
    record(code, args, true);
    ZUVO_LOG(CLogger::Info,
             QStringLiteral("KORM Granular status update Node Args are is  %1\n").arg(args), 7);
    return true;
}

bool CKormGranularUpdate::readBaselineStatus(const HSharedPtr& root)
{
    const HSharedPtr results = child(root, QStringLiteral("baselineresults"));
    const HSharedPtr baseline = results ? child(results, QStringLiteral("baseline")) : HSharedPtr();
    QString code;
    if (!baseline || !text(baseline, QStringLiteral("status_code"), code))
        return false;
    if (code == m_lastBaselineStatus)
        return false;
    m_lastBaselineStatus = code;
    record(code, QString(), false);
    ZUVO_LOG(CLogger::Info,
             QStringLiteral("KORM Granular status update Baseline Status Code is  %1\n").arg(code),
             7);
    return true;
}

void CKormGranularUpdate::record(const QString& code, const QString& args, bool hasArgs)
{
    // The outcome is not looked at: the code is remembered, so it is not sent twice.
    if (m_metadata)
        m_metadata->addAdditionalMessageID(code, args, hasArgs);
}
