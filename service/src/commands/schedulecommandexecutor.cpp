/*
 * Carries out a scheduled update as a state machine whose state is kept in the metadata, so each
 * call of execute takes one step and a later call goes on from what was stored. execute reads the
 * controller's time into m_vexaDateTime, checks the mode and the scheduled time, and passes
 * control to the handler for the stored state. The handlers compare the two times, run the stage
 * or deploy executor and store the next state. All time checks rest on m_vexaDateTime, which
 * therefore has to be set before them and read again after a long step.
 */
#include "schedulecommandexecutor.h"

#include "global.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"

namespace
{
// Together with KormRunningInstanceFound this is the result isRefusal looks for.
constexpr int kNotAllowed = 15;
// Returned while the schedule waits, but also when it was missed, had an invalid time or was
// abandoned. The stored schedule state tells these apart; the return value does not.
constexpr int kWaitingResult = 1;
const QString kScheduleFailed = QStringLiteral("ScheduleFailed");
const char kMissedByMode[] = "Unable to honor the schedule request, it can happen if service is "
                             "not running or the mode is not AutoDeploy/AutoDeployReboot at the "
                             "schedule time.";
const char kOverridden[] = "Unable to honor the schedule request as onDemand stage/deploy was "
                           "executed.";

bool equals(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// Gives an invalid QDateTime for text that is not ISO 8601, so callers check isValid. A text
// without a UTC offset is taken as local time, which matters when just one of two compared texts
// carries an offset.
QDateTime parse(const QString& text)
{
    return QDateTime::fromString(text.trimmed(), Qt::ISODate);
}
} // namespace

CScheduleCommandExecutor::CScheduleCommandExecutor(bool serviceMode, bool quiet,
                                                   MetadataInterface* metadata,
                                                   CommandExecutorPtr stageExecutor,
                                                   CommandExecutorPtr deployExecutor)
    : CCommandExecutor(serviceMode, quiet, metadata), m_stageExecutor(stageExecutor),
      m_deployExecutor(deployExecutor)
{
}

CScheduleCommandExecutor::~CScheduleCommandExecutor() = default;

// --- rules ---

bool CScheduleCommandExecutor::isValidDateTime(const QString& text)
{
    return parse(text).isValid();
}

// Positive minutes lie ahead, negative ones have passed. From 10:00:00 to 10:05:30 is 330 s,
// giving 5; from 10:00:00 to 09:57:30 is -150 s, giving -2. The result is false just for an
// unreadable controller time, and minutes is then left untouched.
bool CScheduleCommandExecutor::minutesBetween(const QString& controllerTime,
                                              const QString& scheduledTime, int& minutes)
{
    const QDateTime now = parse(controllerTime);
    if (!now.isValid())
        return false;
    const QDateTime scheduled = parse(scheduledTime);
    // Integer division truncates toward zero: 59 s ahead is 0 minutes, in the window.
    minutes = scheduled.isValid() ? int(now.secsTo(scheduled) / 60) : 0;
    return true;
}

// 1 and above waits, 0 down to and including -kWindowMinutes is in the window, and anything lower
// is missed. As the minutes were truncated toward zero, the window closes one full minute after
// kWindowMinutes have passed.
CScheduleCommandExecutor::Window CScheduleCommandExecutor::windowOf(int minutes)
{
    if (minutes > 0)
        return Waiting;
    return minutes >= -kWindowMinutes ? InWindow : Missed;
}

bool CScheduleCommandExecutor::isSupportedMode(const QString& mode)
{
    return equals(mode, "autodeploy") || equals(mode, "autodeployreboot");
}

// A refusal means the executor would not start now, not that the update failed. The handlers keep
// the schedule alive on it, so that a later call can try again.
bool CScheduleCommandExecutor::isRefusal(int result)
{
    return result == kNotAllowed || result == KormRunningInstanceFound;
}

// --- reads and checks ---

bool CScheduleCommandExecutor::isCommandAllowed()
{
    const QString status = m_metadata->getString(NS_SETTINGS, QStringLiteral("RequestStatus"));
    if (equals(status, "Pending") || equals(status, "Scheduled") || equals(status, "Staged"))
        return true;
    ZUVO_LOG_INFO(
        QStringLiteral("Command is not allowed when the request status is %1.").arg(status));
    return false;
}

// Leaves the schedule state alone; the caller decides from the result what comes next. Without a
// stage executor the result is 1 and is treated like any other.
int CScheduleCommandExecutor::scheduleStage()
{
    ZUVO_LOG_INFO(QStringLiteral("Performing schedule stage."));
    const int result = m_stageExecutor ? m_stageExecutor->execute() : 1;
    ZUVO_LOG_INFO(QStringLiteral("Schedule stage completed with return code : %1.")
                      .arg(CGlobal::messageIdName(result)));
    return result;
}

// Does not touch the schedule state either. The handlers store DeployInProgress before calling it
// and the closing state afterwards.
int CScheduleCommandExecutor::scheduleDeploy()
{
    ZUVO_LOG_INFO(QStringLiteral("Performing schedule deploy."));
    const int result = m_deployExecutor ? m_deployExecutor->execute() : 1;
    ZUVO_LOG_INFO(QStringLiteral("Schedule deploy completed with return code %1.")
                      .arg(CGlobal::messageIdName(result)));
    return result;
}

// Measures against the stored m_vexaDateTime, not against a fresh reading. When that time cannot
// be read, isScheduleTimeReached and isScheduleMissed both return false, so the schedule neither
// starts nor fails and waits for a later call.
bool CScheduleCommandExecutor::minutesUntilSchedule(int& minutes)
{
    if (minutesBetween(m_vexaDateTime, m_metadata->getScheduledDateTime(), minutes))
        return true;
    ZUVO_LOG_INFO(
        QStringLiteral("Vexa DateTime [%1] is not valid at this moment.").arg(m_vexaDateTime));
    return false;
}

// False covers three cases: still waiting, already missed and no readable time. Handlers that must
// know about a missed schedule ask isScheduleMissed as well.
bool CScheduleCommandExecutor::isScheduleTimeReached()
{
    int minutes = 0;
    if (!minutesUntilSchedule(minutes))
        return false;
    switch (windowOf(minutes)) {
    case Waiting:
        ZUVO_LOG_INFO(
            QStringLiteral("Waiting .... %1 minutes left for schedule time.").arg(minutes));
        return false;
    case InWindow:
        ZUVO_LOG_INFO(QStringLiteral("Schedule time arrived with %1 minutes difference in "
                                     "scheduled time.")
                          .arg(minutes));
        return true;
    case Missed:
        break;
    }
    return false;
}

bool CScheduleCommandExecutor::isScheduleMissed()
{
    int minutes = 0;
    if (!minutesUntilSchedule(minutes) || windowOf(minutes) != Missed)
        return false;
    ZUVO_LOG_INFO(QStringLiteral("Scheduled time passed by %1 minutes.").arg(qAbs(minutes)));
    return true;
}

bool CScheduleCommandExecutor::isModeSupportedForSchedule()
{
    return isSupportedMode(m_metadata->getString(NS_ZUVO, QStringLiteral("Mode")));
}

bool CScheduleCommandExecutor::isBaselineUriChanged()
{
    QString agent = m_metadata->getString(NS_SETTINGS, QStringLiteral("UriBaseline"));
    QString console = m_metadata->getString(NS_WZ_SERVER_SETTINGS, QStringLiteral("BaselineUri"));
    // The comparison comes before the masking, so it sees the full URIs, and a difference in the
    // credentials alone counts as a change. The masking alters just the local copies, for the log
    // line below.
    if (agent.compare(console, Qt::CaseInsensitive) == 0)
        return false;
    CGlobal::maskUriCredentials(console);
    CGlobal::maskUriCredentials(agent);
    ZUVO_LOG_INFO(
        QStringLiteral("Baseline URI has been changed from %1 to %2 in onDemand command/mode.")
            .arg(console, agent));
    return true;
}

// Tells whether something other than the schedule has moved the update on, judged by the console's
// install state. A missing state counts as overridden, and "Pending" as not overridden whatever
// the URIs say. "Staged" with equal URIs gives false, "Staged" with a changed URI gives true, and
// a state outside the list, such as "Installing", gives true.
bool CScheduleCommandExecutor::isScheduleOverridden()
{
    const COperatingSystemSettingsNS console = m_metadata->readVZDataFromDB();
    bool ok = false;
    const HSharedPtr installState = console.getHIntent(QStringLiteral("InstallState"), ok);
    if (!ok || !installState)
        return true;
    // The console's own words, letter case included.
    const QString state = installState->getString(QStringLiteral("State"), ok);
    if (state == QLatin1String("Pending"))
        return false;
    if (isBaselineUriChanged())
        return true;
    for (const char* waiting : {"Scheduled", "Staged", "Staging", "StageFailed"})
        if (state == QLatin1String(waiting))
            return false;
    return true;
}

// --- endings ---

int CScheduleCommandExecutor::setScheduleFailed(const QString& state, int code, int messageId,
                                                QList<int> additionalIds,
                                                QList<QStringList> arguments)
{
    // The schedule's own status is stored separately from the request's state and message, which
    // go through setStateAndMessage.
    m_metadata->setScheduleStatus(code);
    return setStateAndMessage(state, messageId, additionalIds, false, arguments, QString());
}

// Ends the schedule for good: CouldNotHonor has no case of its own in execute, so later calls find
// nothing to do. The request state is set to ScheduleFailed along with it.
int CScheduleCommandExecutor::failMissed(const char* reason)
{
    ZUVO_LOG_ERROR(QString::fromLatin1(reason));
    setScheduleFailed(kScheduleFailed, CouldNotHonor, ScheduleMissed, {ScheduleMissed}, {});
    return kWaitingResult;
}

int CScheduleCommandExecutor::failInvalidTime()
{
    const QString text = m_metadata->getScheduledDateTime();
    ZUVO_LOG_INFO(QStringLiteral("Schedule time is not valid, can not accept the request."));
    // The text that could not be parsed is passed on as the message's argument, so the user sees
    // what was entered.
    setScheduleFailed(kScheduleFailed, CouldNotHonor, InvalidScheduleTime, {InvalidScheduleTime},
                      {QStringList{text}});
    return kWaitingResult;
}

// Gives up the schedule but, unlike failMissed, does not set the request to ScheduleFailed. It is
// used where the request has moved on by another route, whose state should not be overwritten.
void CScheduleCommandExecutor::abandon()
{
    m_metadata->setScheduleStatus(CouldNotHonor);
    QList<int> ids{ScheduleMissed};
    setAdditionalMessage(ids);
}

// The result is passed through unexamined; IsSelfUpdate alone decides the state. Completed thus
// means that the schedule has been carried out, not that the deploy succeeded.
int CScheduleCommandExecutor::finishDeploy(int result)
{
    if (m_metadata->getBool(NS_ZUVO, QStringLiteral("IsSelfUpdate"))) {
        // The agent's own package is being installed: a later call finds it completed.
        ZUVO_LOG_INFO(QStringLiteral("This is self update case, deploy is in progress."));
        m_metadata->setScheduleStatus(DeployInProgress);
    } else {
        m_metadata->setScheduleStatus(Completed);
    }
    return result;
}

// --- the states ---

int CScheduleCommandExecutor::execute()
{
    // Has to come before the mode check, since isScheduleMissed already measures against this
    // value.
    m_vexaDateTime = m_metadata->getCurrentVexaDateTime();
    const int state = m_metadata->getScheduleState();
    ZUVO_LOG_INFO(QStringLiteral("Schedule current State = %1.")
                      .arg(MetadataInterface::scheduleStateToString(state)));
    ZUVO_LOG_INFO(QStringLiteral("Schedule Option = %1.").arg(m_metadata->getScheduleOptions()));
    const QString status = m_metadata->getString(NS_SETTINGS, QStringLiteral("RequestStatus"));
    const QString selfUpdate = m_metadata->getString(NS_ZUVO, QStringLiteral("SelfUpdateStatus"));

    // An unsupported mode does not discard the schedule while its time is still to come or in the
    // window: just a note is added and the stored state stays. If the mode is changed in time, a
    // later call carries on normally.
    if (!isModeSupportedForSchedule()) {
        if (isScheduleMissed()) {
            setScheduleFailed(kScheduleFailed, CouldNotHonor, ScheduleMissed, {ScheduleMissed}, {});
            ZUVO_LOG_ERROR(QString::fromLatin1(kMissedByMode));
        } else {
            QList<int> ids{UnsupportedModeForSchedule};
            setAdditionalMessage(ids);
            ZUVO_LOG_INFO(QStringLiteral("Cannot process schedule request at this moment as the "
                                         "current mode is not supported for schedule."));
        }
        return 0;
    }

    switch (state) {
    case Pending:
    case WaitingForStageAndDeploy:
    case WaitingForRetryStageAndDeploy:
    case WaitingForDeploy:
        // A time that does not parse would count as 0 minutes, in the window: never deploy on it.
        if (!isValidDateTime(m_metadata->getScheduledDateTime()))
            return failInvalidTime();
        if (state == Pending)
            return handlePendingSchedule();
        if (state == WaitingForDeploy)
            return handleDeployAtScheduleTime();
        // Left are the two stage-and-deploy waits. They differ in how they came about, by option
        // or after a failed early stage, but are handled alike.
        return handleStageAlongWithDeploy();
    case DeployInProgress:
        // Both conditions are needed: the agent has finished replacing itself, and the request is
        // back at Staged, ready for a deploy. Until then the call returns 0 and leaves the state
        // for the next one.
        if (equals(selfUpdate, "Completed") && equals(status, "Staged")) {
            ZUVO_LOG_INFO(QStringLiteral("Self update completed."));
            const int result = scheduleDeploy();
            // Stored directly and not through finishDeploy, which would set DeployInProgress again
            // if IsSelfUpdate is still true, and the deploy could then be repeated.
            m_metadata->setScheduleStatus(Completed);
            return result;
        }
        ZUVO_LOG_INFO(QStringLiteral("Scheduled deploy in progress."));
        return 0;
    default:
        ZUVO_LOG_INFO(QStringLiteral("Nothing to do... Schedule request completed or discarded."));
        return 0;
    }
}

// Takes the first step of a schedule. The two "immediately" options stage now and deploy at the
// scheduled time; with any other option nothing runs until that time.
int CScheduleCommandExecutor::handlePendingSchedule()
{
    const QString option = m_metadata->getScheduleOptions();
    if (isScheduleMissed()) {
        return failMissed("Unable to honor the schedule request, it can happen if schedule time "
                          "selected is already passed.");
    }
    const bool retry = equals(option, "StageImmediatelyAndRetryAtDeployTime");
    if (retry || equals(option, "StageImmediately")) {
        const int result = scheduleStage();
        if (result == Success) {
            // The stage step can leave the request Activated, in which case no deploy is left to
            // wait for.
            if (equals(m_metadata->getString(NS_SETTINGS, QStringLiteral("RequestStatus")),
                       "Activated")) {
                m_metadata->setScheduleStatus(Completed);
                return Success;
            }
            // Staging can take long, so the time is read again. If it began 20 minutes ahead and
            // took 30, the old reading would still say 20 minutes to go, while the new one gives
            // -10.
            m_vexaDateTime = m_metadata->getCurrentVexaDateTime();
            int minutes = 0;
            // Without a readable time the deploy is put off to a later call. From 0 downward it
            // follows at once in this call.
            if (!minutesUntilSchedule(minutes) || minutes > 0) {
                m_metadata->setScheduleStatus(WaitingForDeploy);
                return Success;
            }
            // Stored before the deploy begins, so that a call coming after an interruption finds a
            // deploy under way and does not stage again.
            m_metadata->setScheduleStatus(DeployInProgress);
            return finishDeploy(scheduleDeploy());
        }
        // The state stays Pending, so the next call goes through the staging again from the start.
        if (isRefusal(result)) {
            ZUVO_LOG_INFO(QStringLiteral("Deploy not permitted at this moment."));
            return result;
        }
        // With the retry option a failed stage is not final: the schedule waits for its time and
        // then goes through handleStageAlongWithDeploy.
        if (retry) {
            m_metadata->setScheduleStatus(WaitingForRetryStageAndDeploy);
            return result;
        }
        // The stage's result serves as the message id too, so the request shows why staging
        // failed.
        setScheduleFailed(kScheduleFailed, CouldNotHonor, result, {result}, {});
        ZUVO_LOG_INFO(QStringLiteral("Could not honor the schedule as schedule stage failed."));
        return result;
    }
    // The waiting state is stored first, so that it stands if the time has not come. If the window
    // is already open, the deploy follows in the same call.
    m_metadata->setScheduleStatus(WaitingForStageAndDeploy);
    if (!isScheduleTimeReached())
        return kWaitingResult;
    m_metadata->setScheduleStatus(DeployInProgress);
    return finishDeploy(scheduleDeploy());
}

// Used when nothing has been staged ahead successfully. scheduleStage is not called here; at the
// scheduled time the deploy executor alone is run.
int CScheduleCommandExecutor::handleStageAlongWithDeploy()
{
    if (isScheduleTimeReached()) {
        if (!isCommandAllowed()) {
            ZUVO_LOG_ERROR(
                QStringLiteral("Unable to honor the schedule request as deploy not "
                               "allowed in the state %1")
                    .arg(m_metadata->getString(NS_SETTINGS, QStringLiteral("RequestStatus"))));
            abandon();
            return kWaitingResult;
        }
        m_metadata->setScheduleStatus(DeployInProgress);
        const int result = scheduleDeploy();
        if (isRefusal(result)) {
            ZUVO_LOG_INFO(QStringLiteral("Stage/Deploy not permitted at this moment."));
            // Takes back DeployInProgress, which would otherwise make later calls believe a deploy
            // is running. They try again while the window is open, and after that the schedule
            // counts as missed.
            m_metadata->setScheduleStatus(WaitingForStageAndDeploy);
            return result;
        }
        return finishDeploy(result);
    }
    // Checked before the missed test: a schedule that was overridden and is also past its window
    // is then abandoned, and the request does not get ScheduleFailed.
    if (isScheduleOverridden()) {
        ZUVO_LOG_ERROR(QString::fromLatin1(kOverridden));
        abandon();
        return kWaitingResult;
    }
    if (isScheduleMissed())
        return failMissed(kMissedByMode);
    return kWaitingResult;
}

// Used once the components are staged, so just the deploy is left. The order of the checks is the
// same as in handleStageAlongWithDeploy: time reached, overridden, missed.
int CScheduleCommandExecutor::handleDeployAtScheduleTime()
{
    if (isScheduleTimeReached()) {
        if (!isCommandAllowed()) {
            abandon();
            return kWaitingResult;
        }
        const QString requestor =
            m_metadata->getString(NS_ZUVO, QStringLiteral("OperationRequestor"));
        // What was staged belongs to the earlier baseline, so a changed URI ends the schedule. For
        // WZCorlane the URIs are not compared at this point.
        if (!equals(requestor, "WZCorlane") && isBaselineUriChanged()) {
            return failMissed("Unable to honor the schedule request, baseline URI has been "
                              "changed.");
        }
        m_metadata->setScheduleStatus(DeployInProgress);
        const int result = scheduleDeploy();
        if (isRefusal(result)) {
            ZUVO_LOG_INFO(QStringLiteral("Deploy not permitted at this moment."));
            // Goes back to waiting for the deploy alone, so the next try does not repeat the
            // staging.
            m_metadata->setScheduleStatus(WaitingForDeploy);
            return result;
        }
        return finishDeploy(result);
    }
    // Also reached when the controller's time could not be read. The override test does not need
    // it and still works, while the missed test below then returns false.
    if (isScheduleOverridden()) {
        ZUVO_LOG_ERROR(QString::fromLatin1(kOverridden));
        abandon();
        return kWaitingResult;
    }
    if (isScheduleMissed())
        return failMissed(kMissedByMode);
    return kWaitingResult;
}
