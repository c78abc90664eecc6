// MetadataInterface: the schedule-deploy state, the staging directory's check and repair, and
// the controller-queued update mode.
#include "metadatainterface.h"

#include "global.h"
#include "globalconstants.h"
#include "jsoninterface.h"
#include "kvrinterface.h"
#include "logger.h"
#include "messageidcode.h"
#include "stagingpathrules.h"
#include "wztoolssettingsnames.h"

#include <QDir>

namespace
{

// Keeps the deploy schedule's state, checks and creates the staging directory, and answers
// questions about the update mode. A new schedule code is stored locally, sent to the controller
// and then marked as taken or ahead, while schedule reads come mostly from the local record. For
// the staging directory, validateStagingPath reads and judges the stored path, and
// updateStagingPathValidity creates the directory if it may and publishes a flag and a message id
// through the typed setters. The update mode questions go to the controller interface.
constexpr int kUpdateModeUnreadable = 1;
const QString kSettingsClass = QStringLiteral("CZUVOSettingsData");
const QString kStagingValid = QStringLiteral("IsStagingPathValid");
const QString kMessageId = QStringLiteral("MessageID");

// The return value says whether the rules allow the path, and exists says whether it could be
// opened. An allowed path that is merely missing therefore gives true with exists false, which is
// the case the callers answer by creating it.
bool isUsableStagingDirectory(const QString& path, bool& exists)
{
    // Judged by path, then opened and judged again by descriptor: an ancestor swapped in
    // between is seen as what it has become.
    QString refusal;
    // The opened handle is a temporary, so exists describes this moment only and may be outdated
    // by the time a caller uses it.
    exists = CStagingPathRules::open(path, refusal).isOpen();
    if (refusal.isEmpty())
        return true;
    ZUVO_LOG_ERROR(QStringLiteral("Staging dir path %1 cannot be used: %2")
                       .arg(CStagingPathRules::printable(path), refusal));
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Schedule

void MetadataInterface::setScheduleStatus(int code)
{
    // Stored locally before the controller is asked, so a re-registration during the retry, which
    // can build its settings page from the local record, starts from the new code.
    m_jsoninterface->setScheduleStatus(code);
    QString etag = QString::fromLatin1("");
    const int rc = withNotFoundRetry([&] {
        // Cleared for each try, so a tag left by a failed first call is not carried into the
        // second.
        etag = QString::fromLatin1("");
        return m_kvrinterface->setScheduleStatus(code, etag);
    });
    // As a property write: the record keeps the ETag it took, and the schedule waits for the
    // next pull when the controller did not take it.
    if (rc == 0)
        m_jsoninterface->markTaken(kSettingsClass, {SettingsNames::kSchedule});
    else
        m_jsoninterface->markAhead(kSettingsClass, {SettingsNames::kSchedule});
}

int MetadataInterface::getScheduleState()
{
    // Answered from the local record, so a code the controller has not taken yet is already
    // visible here.
    return m_jsoninterface->getScheduleState();
}

bool MetadataInterface::isSchedulePending()
{
    return m_jsoninterface->isSchedulePending();
}

QString MetadataInterface::scheduleStateToString(int code)
{
    // Codes outside 2 to 8 all read as "Idle", so the text cannot tell an idle schedule from an
    // unknown code. Example: 5 gives "WaitingForRetryStageAndDeploy", while 1 and 9 both give
    // "Idle".
    switch (code) {
    case 2:
        return QStringLiteral("Pending");
    case 3:
        return QStringLiteral("CouldNotHonor");
    case 4:
        return QStringLiteral("WaitingForStageAndDeploy");
    case 5:
        return QStringLiteral("WaitingForRetryStageAndDeploy");
    case 6:
        return QStringLiteral("WaitingForDeploy");
    case 7:
        return QStringLiteral("ScheduleDeployInProgress");
    case 8:
        return QStringLiteral("Completed");
    default:
        return QStringLiteral("Idle");
    }
}

QString MetadataInterface::getScheduleStatusText()
{
    return m_jsoninterface->scheduleStatusText();
}

QString MetadataInterface::getScheduleOptions()
{
    return m_jsoninterface->getScheduleOptions();
}

QString MetadataInterface::getScheduledDateTime()
{
    const QString dateTime = m_jsoninterface->getScheduledDateTime();
    // An empty text counts as a failed read: it is logged and the caller gets an empty string, not
    // an error code.
    if (!dateTime.isEmpty())
        return dateTime;
    ZUVO_LOG_ERROR(QStringLiteral("Unable to read scheduled date-time from DB"));
    return QString::fromLatin1("");
}

QString MetadataInterface::getCurrentVexaDateTime()
{
    QString etag;
    const QString now = m_kvrinterface->getCurrentVexaDateTime(etag);
    if (!now.isEmpty())
        return now;
    ZUVO_LOG_ERROR(QStringLiteral("Unable to query current Vexa time from DB"));
    return QString::fromLatin1("");
}

// ---------------------------------------------------------------------------------------------
// Staging directory

bool MetadataInterface::validateStagingPath(QString& path)
{
    // There are three outcomes. True with path set means allowed and present, false with path set
    // means allowed but missing, and false with path untouched means unreadable, not absolute or
    // refused. The argument is not cleared here, so a caller must pass it in empty to tell the
    // last two apart.
    const CWZToolsNS tools = readToolsFromDB();
    bool ok = false;
    const QString stored =
        CStagingPathRules::normalised(tools.getString(QStringLiteral("StagingDirectory"), ok));
    if (!ok) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Staging dir path from wzzuvo namespace could not be fetched"));
        return false;
    }
    const QString shown = CStagingPathRules::printable(stored);
    const QString absolute = QDir(stored).absolutePath();
    ZUVO_LOG_INFO(QStringLiteral(" Staging dir path is %1 and absolute path of staging dir is %2")
                      .arg(shown, CStagingPathRules::printable(absolute)));
    // QDir resolves a relative path against the working directory, so the two texts differ for
    // one. Example: "staging" under /opt becomes "/opt/staging" and is refused. An empty value
    // also fails, because QDir takes it as the current directory.
    if (absolute != stored) {
        ZUVO_LOG_ERROR(QStringLiteral("Staging dir path %1 is not an absolute path").arg(shown));
        return false;
    }
    bool exists = false;
    if (!isUsableStagingDirectory(stored, exists))
        return false;
    // Set before the existence test, so that updateStagingPathValidity learns which missing
    // directory it may create.
    path = stored;
    if (exists)
        return true;
    ZUVO_LOG_INFO(QStringLiteral("Staging dir path %1 does not exist").arg(shown));
    return false;
}

bool MetadataInterface::createStagingDirectory(const QString& given)
{
    // Every missing part is made below the directory judged before it, never by path: under
    // a shared directory such as /tmp someone may take a name first, and then it must pass
    // the rules as found.
    QString refusal;
    if (CStagingPathRules::make(given, refusal).isOpen())
        return true;
    ZUVO_LOG_ERROR(QStringLiteral("Staging dir path %1 cannot be created: %2")
                       .arg(CStagingPathRules::printable(given), refusal));
    return false;
}

bool MetadataInterface::prepareStagingDirectory(const QString& given)
{
    const QString path = CStagingPathRules::normalised(given);
    bool exists = false;
    if (!isUsableStagingDirectory(path, exists))
        return false;
    // Creation is tried only when the allowed directory is missing. Unlike
    // updateStagingPathValidity, this publishes no flag or message id.
    if (exists || createStagingDirectory(path))
        return true;
    ZUVO_LOG_ERROR(QStringLiteral("Creation of staging dir %1 failed")
                       .arg(CStagingPathRules::printable(path)));
    return false;
}

void MetadataInterface::updateStagingPathValidity()
{
    // Must start empty: still empty after a failed check, it means there is no path that may be
    // created.
    QString path = QString::fromLatin1("");
    if (!validateStagingPath(path)) {
        bool created = false;
        if (path.isEmpty() || path.startsWith(QLatin1Char('\\')))
            ZUVO_LOG_ERROR(QStringLiteral("Staging dir path %1 is not valid")
                               .arg(CStagingPathRules::printable(path)));
        else if (createStagingDirectory(path))
            created = true;
        else
            ZUVO_LOG_ERROR(QStringLiteral("Creation of staging dir %1 failed")
                               .arg(CStagingPathRules::printable(path)));
        // The message id and the false flag are written together, and their results are not
        // checked. A later successful run sets the flag to true and clears the id again.
        if (!created) {
            setString(NS_SETTINGS, kMessageId,
                      CGlobal::messageIdName(StagingDirectoryValidationFailed));
            setBool(NS_ZUVO, kStagingValid, false);
            return;
        }
    }
    // The setter returns the local write's result, so a refusal by the controller alone does not
    // stop here; the flag then waits as a member ahead.
    if (setBool(NS_ZUVO, kStagingValid, true) != 0) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Failed to update the staging dir path validity flag in KVR"));
        return;
    }
    // Only this check's own message is cleared. Another id on the settings page belongs to
    // something else and stays, and with no match the && skips the write altogether.
    const QString id = getString(NS_SETTINGS, kMessageId);
    if (id.compare(CGlobal::messageIdName(StagingDirectoryValidationFailed), Qt::CaseInsensitive) ==
            0 &&
        setString(NS_SETTINGS, kMessageId, QString::fromLatin1("")) != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Failed to update the messageid field in KVR"));
}

// ---------------------------------------------------------------------------------------------
// Update mode

int MetadataInterface::checkUpdateMode()
{
    const int mode = m_kvrinterface->checkUpdateMode();
    // The unreadable code is logged but still returned, so callers must handle it apart from the
    // real modes.
    if (mode == kUpdateModeUnreadable)
        ZUVO_LOG_ERROR(QStringLiteral("Unable to check update mode from KVR"));
    return mode;
}

int MetadataInterface::getUpdateModeCode()
{
    // Unlike the schedule getters, this and the next two questions bypass the local records.
    return m_kvrinterface->getUpdateModeCode();
}

bool MetadataInterface::isVexaQueuedUpdateMode()
{
    return m_kvrinterface->isQueuedUpdatePending();
}

bool MetadataInterface::hasVexaTaskQueueEntries()
{
    return m_kvrinterface->hasVexaTaskQueueEntries();
}
