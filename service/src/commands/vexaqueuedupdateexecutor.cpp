/*
 * Walks the controller's update task queue once, in queue order, and carries out or waits for each
 * item until one of them stops the walk. execute() passes the gate, prepares the staging
 * directory, reads every item afresh and hands it to a handler chosen by its state and by who may
 * update it. The handlers collect what the controller is to be told in m_updateRecord, which
 * patchItem sends, and answer with a Step that steers the loop. Across items, m_cumulativeFailure
 * and m_cumulativeReboot carry what has happened so far. finalDecision turns both into a reboot
 * request or none and into the message id that is stored last.
 */
#include "vexaqueuedupdateexecutor.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "install.h"
#include "kvrinterface.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "restresult.h"
#include "securityutilitylinux.h"
#include "stagingpathrules.h"
#include "stopsignals.h"
#include "vexaupdatetask.h"

#include <QDir>
#include <QFileInfo>

namespace
{
const QString kTools = NS_ZUVO;
const QString kSettings = NS_SETTINGS;
// Written to an item's ResultLog when this agent starts it. A later run that finds the item still
// in progress looks for this prefix in setTaskItemException to tell its own items from those
// somebody else started.
const QString kMarker = QStringLiteral("!ZUVO!");
const QString kAdministrator = QStringLiteral("OS Administrator");
const QString kWindowsProfile =
    QStringLiteral("Windows\\System32\\config\\systemprofile\\AppData\\Local\\zuvo");

bool sameWord(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A null item gives an empty text, so the handlers can ask for a member without first testing
// whether the item was read.
QString itemText(const HSharedPtr& item, const char* name)
{
    bool ok = false;
    return item ? item->getString(QLatin1String(name), ok) : QString();
}

// Returns the caller's fallback for a null item as well as for a failed read, so an absent number
// stays distinct from a real 0. An item without "state" becomes kStateMissing, which is -1.
qint64 itemNumber(const HSharedPtr& item, const char* name, qint64 missing)
{
    bool ok = false;
    const qint64 value = item ? item->getLongLong(QLatin1String(name), ok) : 0;
    return ok ? value : missing;
}

QString flagWord(bool value)
{
    return value ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
}

QString json(const HSharedPtr& record)
{
    return record ? record->toJson() : QStringLiteral("{}");
}

// execute() uses kKormRunning both as its exit code and as the id it hands to
// setAdditionalMessage, so the two constants must stay equal.
static_assert(CVEXAQueuedUpdateExecutor::kKormRunning == KormRunningInstanceFound,
              "the update manager's refusal is its message id");

// The read result of an item that could not be read: no "state" member.
constexpr qint64 kStateMissing = -1;
} // namespace

// m_updateRecord is created here because setResultMessage and patchItem use it without a null
// check. Between items it is cleared rather than replaced.
CVEXAQueuedUpdateExecutor::CVEXAQueuedUpdateExecutor(
    bool serviceMode, bool quiet, MetadataInterface* metadata, CKVRAdapter* adapter,
    CommandExecutorPtr clearStaging, CommandExecutorPtr reboot,
    QSharedPointer<CSecurityUtilityLinux> securityUtility, bool rebootAllowed, bool tarponMode,
    const QString& returnCodeText)
    : CCommandExecutor(serviceMode, quiet, metadata), m_adapter(adapter),
      m_clearStaging(std::move(clearStaging)), m_reboot(std::move(reboot)),
      m_task(std::make_unique<CVexaUpdateTask>(adapter)), m_rebootAllowed(rebootAllowed),
      m_tarponMode(tarponMode), m_returnCodeText(returnCodeText),
      m_installer(std::make_unique<CInstall>()), m_updateRecord(new CHIntent()),
      m_securityUtility(std::move(securityUtility))
{
}

// Defaulted here and not in the class, since a std::unique_ptr to CInstall or CVexaUpdateTask
// needs the complete type at the point where it deletes the object.
CVEXAQueuedUpdateExecutor::~CVEXAQueuedUpdateExecutor() = default;

// --- helpers ---

void CVEXAQueuedUpdateExecutor::print(const QString& text, int type, int auditType)
{
    printMessage(text, true, true, type, auditType);
}

void CVEXAQueuedUpdateExecutor::audit(const QString& text)
{
    if (g_logger)
        g_logger->auditLog(text, 0, QString(), false, 3, 1);
}

// Changes the record alone; the controller learns of the message id with the next patchItem call.
// The id is nested as Result/MessageId, beside State and ResultLog.
void CVEXAQueuedUpdateExecutor::setResultMessage(const QString& messageId)
{
    HSharedPtr result(new CHIntent());
    result->setString(QStringLiteral("MessageId"), messageId);
    m_updateRecord->setHIntent(QStringLiteral("Result"), result);
}

// A return of 0 means either that the PATCH succeeded or that there was nothing to send, so it
// does not prove that the controller was told something.
int CVEXAQueuedUpdateExecutor::patchItem(const QString& link)
{
    // A step that set nothing has nothing to tell the controller; an empty PATCH would only
    // cost a request and its read-back.
    if (m_updateRecord->getMemberNames().isEmpty())
        return 0;
    return m_task->updateTaskItem(link, m_updateRecord);
}

void CVEXAQueuedUpdateExecutor::writeMessageId(int code)
{
    m_metadata->setString(kSettings, QStringLiteral("MessageID"), CGlobal::messageIdName(code));
}

// False when the boot time could not be obtained or is not a valid date. Callers then treat a
// reboot as not proven.
bool CVEXAQueuedUpdateExecutor::readBootTime(QDateTime& bootTime)
{
    return CGlobal::getHostBootTime(bootTime) && bootTime.isValid();
}

// Stores the present boot time as fourteen digits, year first and seconds last, for a later
// comparison by isRebootAfter. An unreadable boot time is stored as an empty text, which replaces
// the earlier value.
void CVEXAQueuedUpdateExecutor::writeBootTime()
{
    QDateTime boot;
    const QString text =
        readBootTime(boot) ? boot.toString(QStringLiteral("yyyyMMddhhmmss")) : QString();
    m_metadata->setString(kTools, QStringLiteral("LastBootUptime"), text);
}

QString CVEXAQueuedUpdateExecutor::toolString(const char* name)
{
    return m_metadata->getString(kTools, QLatin1String(name));
}

QString CVEXAQueuedUpdateExecutor::settingsString(const char* name)
{
    return m_metadata->getString(kSettings, QLatin1String(name));
}

HIntentList CVEXAQueuedUpdateExecutor::queueMembers()
{
    // The queue as the controller holds it now, not as an earlier read of the process left it.
    QString etag;
    // Without a controller interface the refresh is skipped, and the list comes from the page as
    // the facade holds it. The refresh result is not looked at either, so an empty list does not
    // prove that the controller's queue is empty.
    if (CKVRInterface* kvr = m_metadata->kvrInterface())
        kvr->refreshPage(NS_UPDATE_TASK_QUEUE, etag, true);
    return m_metadata->getHIntentList(NS_UPDATE_TASK_QUEUE, QStringLiteral("Members"));
}

// --- preconditions ---

bool CVEXAQueuedUpdateExecutor::isCommandAllowed()
{
    // The variable counts when its whole value parses as the integer 1; unset, empty or other text
    // leaves miniImage false.
    bool parsed = false;
    const bool miniImage = qEnvironmentVariable("VUVURIRARURE").toInt(&parsed) == 1 && parsed;
    if (miniImage)
        ZUVO_LOG_INFO(QStringLiteral("VUVURIRARURE flag is enabled\n"));
    const QString mode = settingsString("OperationMode");
    const bool offlineMode = mode == QLatin1String("Offline");
    // With miniImage set, OperationMode is not compared at all. With m_tarponMode alone the mode
    // must be "Offline", and with neither of them "Offline" is refused. So "Offline" without both
    // flags ends in the second message, and another mode with m_tarponMode alone ends in the
    // first.
    if (miniImage || m_tarponMode) {
        if (!miniImage && !offlineMode) {
            print(QStringLiteral("Deploy Command, Mode is recognised as Online but Environment "
                                 "is Offline. Command will not proceed"),
                  Error);
            return false;
        }
    } else if (offlineMode) {
        print(QStringLiteral("Deploy Command, Mode is recognised as Offline, but the Environment "
                             "is Online. Command will not proceed"),
              Error);
        return false;
    }
    if (CGlobal::isKormServiceRunning()) {
        print(QStringLiteral("An instance of KORM is already running. Deployment not allowed"));
        return false;
    }
    const QString requestor = toolString("OperationRequestor");
    const QString status = settingsString("RequestStatus");
    // An administrator's request passes at whatever RequestStatus the settings hold. For another
    // requestor the status must be one of the four words below, compared without regard to case;
    // an empty status is refused.
    if (sameWord(requestor, kAdministrator))
        return true;
    for (const char* allowed : {"Staged", "Installing", "InstalledPendingReboot", "Scheduled"})
        if (sameWord(status, QLatin1String(allowed)))
            return true;
    print(QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting "
                         "deployment until staged or installing or scheduled state is reached")
              .arg(requestor, status));
    return false;
}

// --- one run ---

int CVEXAQueuedUpdateExecutor::execute()
{
    // The gate answers just yes or no, so the KORM test is repeated here to choose the exit code:
    // kKormRunning when setAdditionalMessage succeeds, 1 when it does not, and kNotAllowed for the
    // other refusals.
    if (!isCommandAllowed()) {
        if (CGlobal::isKormServiceRunning()) {
            QList<int> ids{kKormRunning};
            return setAdditionalMessage(ids) == 0 ? kKormRunning : 1;
        }
        return kNotAllowed;
    }
    m_stagingDirectory = CStagingPathRules::normalised(toolString("StagingDirectory"));
    m_metadata->setString(kTools, QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    // A staging path inside the Windows system profile is exchanged for the fallback directory,
    // and the temporary directory is moved too. This has to come before the directory is prepared
    // and cleared, so that both steps act on the path the run will use.
    if (m_stagingDirectory.contains(kWindowsProfile, Qt::CaseInsensitive)) {
        ZUVO_LOG_INFO(QStringLiteral("Current Staging directory is %1, installation might fail "
                                     "for some components.")
                          .arg(m_stagingDirectory));
        CGlobal::setTempDir(ZUVO_TEMP_DIR);
        m_stagingDirectory = QString::fromLatin1(kFallbackStagingDirectory);
        ZUVO_LOG_INFO(
            QStringLiteral("Changing the Staging directory to %1.").arg(m_stagingDirectory));
    }
    // The page's path passes the rules of every staging directory before anything lands in it.
    const bool existed = QFileInfo(m_stagingDirectory).isDir();
    // "existed" is read before this call, so a directory that comes into being here is not
    // mistaken for one with old content to clear. A refusal ends the run before the queue is
    // touched.
    if (!m_metadata->prepareStagingDirectory(m_stagingDirectory))
        return StagingDirectoryValidationFailed;
    // A package an earlier run started may still run from the staging directory.
    CToolRunRecord::Entry earlier;
    if (earlierRunLives(earlier)) {
        ZUVO_LOG_INFO(QStringLiteral("The run of %1 still lives; the staging directory is not "
                                     "cleared")
                          .arg(earlier.link));
    } else if (existed && m_clearStaging) {
        // A failed clearing ends the run with the executor's own code, before the queue is read,
        // so new packages are not mixed with leftovers of an earlier run.
        const int cleared = m_clearStaging->execute();
        if (cleared != 0) {
            ZUVO_LOG_ERROR(QStringLiteral("Clearing Staging directory failed"));
            return cleared;
        }
    }
    settingsString("RequestStatus");
    const HIntentList members = queueMembers();
    // An empty queue is a success and returns before finalDecision, so no reboot is considered and
    // the stored message id stays as it was.
    if (members.isEmpty())
        return 0;
    const QString count =
        QStringLiteral("Number of entries in the task queue is %1").arg(members.size());
    ZUVO_LOG_INFO(count);
    if (g_logger)
        g_logger->auditLog(count, 0, QString(), false, 3, 1);
    m_finalMessageId = VexaQueuedUpdateInProgress;

    int result = 0;
    // Set once an agent item has run through. pendingAgentItem uses it to write the deployment
    // mode, and the in-progress message of an administrator's run, for the first such item and not
    // again.
    bool agentItemStarted = false;
    // Remembers that the host was found to have rebooted, so later completed items that wanted a
    // reboot need no further check.
    bool rebootSeen = false;
    bool uefiStop = false;
    for (const HSharedPtr& member : members) {
        // A stop signal ends the walk before the next item; what was started has its outcome.
        if (CStopSignals::signal() != 0) {
            ZUVO_LOG_ERROR(QStringLiteral("The agent received %1; further processing of the "
                                          "Vexa queue is skipped")
                               .arg(CStopSignals::signalText(CStopSignals::signal())));
            break;
        }
        const QString link = itemText(member, "@odata.id");
        HSharedPtr item;
        // A failed read is logged here and does not end the pass by itself. If the item then has
        // no state, it falls into the last branch below, where NotFound is told apart from other
        // failures.
        const int read = m_task->parseTask(link, item);
        if (read != 0)
            ZUVO_LOG_ERROR(QStringLiteral("Querying %1 Failed with %2").arg(link).arg(read));
        ZUVO_LOG_INFO(QStringLiteral("Querying %1").arg(link));
        ZUVO_LOG_DEBUG(QStringLiteral("Content : %1").arg(json(item)));
        // Each item's PATCH carries only what its own steps set.
        m_updateRecord->clear();

        const bool agent = isUpdatableByAgent(item);
        const qint64 state = itemNumber(item, "state", kStateMissing);
        const int timeoutMs = itemTimeoutMs(itemNumber(item, "executiontimeoutminutes", 0));
        ZUVO_LOG_INFO(QStringLiteral("Component Execution Timeout is %1 seconds.").arg(timeoutMs));
        // Set before the item is dispatched, because the limit serves more than packages: a Wait
        // command is capped by it as well.
        m_installer->setTimeLimit(timeoutMs);

        // Stop is the default, so a branch that sets no step, such as the one for an expired item,
        // ends the walk. Continue logs the two flags and goes on, Next goes on without logging,
        // Stop leads to finalDecision, and Hold leaves execute() without it.
        Step step = Step::Stop;
        if (state == CVexaUpdateTask::Pending && agent) {
            step = pendingAgentItem(link, item, agentItemStarted, result);
        } else if (state == CVexaUpdateTask::Pending) {
            step = pendingOtherItem(link, item, uefiStop, result);
        } else if (state == CVexaUpdateTask::InProgress && !agent) {
            print(QStringLiteral("Wait for the component %1 to be updated")
                      .arg(itemText(item, "Filename")));
            // The value 1 stops the walk; with another result the following items get their turn.
            // The result also becomes the exit code unless a later item replaces it.
            result = waitForControllerUpdate(link);
            step = result == 1 ? Step::Stop : Step::Continue;
        } else if (state == CVexaUpdateTask::InProgress) {
            step = inProgressAgentItem(link, item, result);
        } else if (state == CVexaUpdateTask::Complete) {
            // A completed item can still call for a reboot, unless an earlier failure has ruled
            // one out. Example: two completed items both require a reboot and the host has already
            // rebooted. The first sets m_cumulativeReboot, isRebootPerformed answers true, and the
            // flag is cleared with rebootSeen set. The second sets the flag again and has it
            // cleared through rebootSeen without another check.
            if (m_cumulativeFailure) {
                m_cumulativeReboot = false;
            } else {
                if (!m_cumulativeReboot)
                    m_cumulativeReboot = resultRequiresReboot(item);
                if (m_cumulativeReboot) {
                    if (rebootSeen) {
                        m_cumulativeReboot = false;
                    } else {
                        rebootSeen = isRebootPerformed();
                        if (rebootSeen)
                            m_cumulativeReboot = false;
                    }
                }
            }
            step = Step::Next;
        } else {
            // Everything that is not pending, in progress or complete counts as a failure,
            // including an item without a state. The flags are set before the cases are told
            // apart, so an item answered with NotFound, although it is waited for and may let the
            // walk go on, still leaves the run marked as failed.
            m_cumulativeFailure = true;
            m_cumulativeReboot = false;
            const QString word = CVexaUpdateTask::stateToString(int(state));
            if (state == CVexaUpdateTask::Expired || state == CVexaUpdateTask::Exception) {
                ZUVO_LOG_INFO(
                    QStringLiteral("Component state is %1 : further processing of the Vexa "
                                   "queue is skipped")
                        .arg(word));
            } else if (read == RestResult::NotFound && !link.isEmpty()) {
                print(QStringLiteral("Wait for the component %1 to be updated")
                          .arg(itemText(item, "Filename")));
                result = waitForControllerUpdate(link);
                step = result == 1 ? Step::Stop : Step::Continue;
            } else {
                ZUVO_LOG_INFO(QStringLiteral("Component state %1 is unknown : further "
                                             "processing of the Vexa queue is skipped")
                                  .arg(word));
            }
        }
        if (step == Step::Continue) {
            ZUVO_LOG_INFO(
                QStringLiteral("Cumulative Reboot  : %1").arg(flagWord(m_cumulativeReboot)));
            ZUVO_LOG_INFO(
                QStringLiteral("Cumulative Failure : %1").arg(flagWord(m_cumulativeFailure)));
        }
        // Leaves without finalDecision: while a package of an earlier run is still installing,
        // neither a reboot may be requested nor a final message id written.
        if (step == Step::Hold)
            return 1;
        if (step == Step::Stop)
            break;
    }
    // Reached by each walk that was not held, also one ended by a stop signal. askForReset then
    // makes sure that no reboot follows the signal.
    finalDecision(uefiStop, result);
    // What a stop signal cut short did not happen.
    return result == 0 && CStopSignals::signal() != 0 ? 1 : result;
}

// Runs one pending item of this agent: schedule, PATCH to "InProgress", the command, then a second
// PATCH with the outcome. If the first PATCH fails, the command is not started, because a later
// run relies on that state and its marker to recognise an interrupted item. "result" receives the
// command's outcome and is left alone when the item stops before its command.
CVEXAQueuedUpdateExecutor::Step CVEXAQueuedUpdateExecutor::pendingAgentItem(const QString& link,
                                                                            const HSharedPtr& item,
                                                                            bool& agentItemStarted,
                                                                            int& result)
{
    const int schedule = isWithinSchedule(item);
    // The agent owns this item, so it writes "Expired" itself. A failed PATCH is logged and
    // changes nothing else, as the walk stops here either way.
    if (schedule == ScheduleExpired) {
        m_cumulativeReboot = false;
        m_updateRecord->clear();
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Expired"));
        m_updateRecord->setString(QStringLiteral("ResultLog"), kMarker);
        print(QStringLiteral("Component schedule expired for component %1, skip polling")
                  .arg(itemText(item, "Filename")),
              Error, 7);
        ZUVO_LOG_ERROR(QStringLiteral("Component state to be set to %1").arg("Expired"));
        const int patched = patchItem(link);
        if (patched != 0)
            ZUVO_LOG_ERROR(
                QStringLiteral("Updating task queue item failed with return code %1").arg(patched));
        return Step::Stop;
    }
    // Nothing is sent, so the item stays pending for a later run. The walk stops rather than
    // skipping ahead, which keeps the items behind it from overtaking it.
    if (schedule == ScheduleNotDue) {
        m_cumulativeReboot = false;
        ZUVO_LOG_INFO(QStringLiteral("Component state is %1 : updatable by agent but component "
                                     "schedule is not reached, skip polling")
                          .arg("Pending"));
        return Step::Stop;
    }

    if (!agentItemStarted) {
        m_metadata->setString(kSettings, QStringLiteral("InstallOrStageOccurredViaMode"),
                              CGlobal::messageIdName(m_serviceMode
                                                         ? DeployedInAutoVexaQueuedMode
                                                         : DeployedInOnDemandVexaQueuedMode));
        // Other requestors get no in-progress message at this point; for them the id is written
        // once, at the end of finalDecision.
        if (sameWord(toolString("OperationRequestor"), kAdministrator)) {
            m_finalMessageId = VexaQueuedUpdateInProgress;
            writeMessageId(m_finalMessageId);
        }
    }
    m_updateRecord->clear();
    // From the PATCH that says the agent works on the item, a stop signal is recorded and the
    // item ends with its outcome.
    m_stopWindow.open();
    m_itemLink = link;
    ZUVO_LOG_INFO(QStringLiteral("Component state set to %2").arg("InProgress"));
    // The record is not cleared after this PATCH. The steps below overwrite State and add a
    // Result, while the marker stays in ResultLog unless a step replaces it, so the outcome PATCH
    // still carries it.
    m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("InProgress"));
    m_updateRecord->setString(QStringLiteral("ResultLog"), kMarker);
    ZUVO_LOG_INFO(QStringLiteral("Querying %1").arg(link));
    ZUVO_LOG_INFO(QStringLiteral("Content : %1").arg(json(m_updateRecord)));
    const int started = patchItem(link);
    if (started != 0) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Updating task queue item failed with return code %1").arg(started));
        return Step::Stop;
    }
    const QString word = itemText(item, "command");
    const int command = commandFromString(word);
    ZUVO_LOG_INFO(QStringLiteral("Executing command %1").arg(word));
    switch (command) {
    case ResetServer:
        print(QStringLiteral("Processing Reset server request and overriding present ZUVO "
                             "settings"),
              Information, 7);
        // Sent before the reset, because a reboot that starts may end the agent before the PATCH
        // after the switch. When the reset does not come about, that second PATCH corrects the
        // state.
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Complete"));
        patchItem(link);
        result = processResetServer(true);
        // A reset refused or not carried out is no success, whatever the reason; the reboot
        // executor answers a requested reboot with its message id. "Complete" was only the
        // word before the reset: a failed item ends "Exception", as a failed package does.
        if (result == 0 || result == Success) {
            setResultMessage(QStringLiteral("Success"));
        } else {
            m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
            setResultMessage(QStringLiteral("UpdateFailed"));
        }
        break;
    case ApplyUpdate:
        result = deployComponent(item);
        break;
    case Wait: {
        const QString seconds = itemText(item, "waittimeseconds");
        print(QStringLiteral("Processing wait request, waiting for %1 number of seconds")
                  .arg(seconds),
              Information, 7);
        bool ok = false;
        const qint64 wanted = seconds.trimmed().toLongLong(&ok);
        // A wait lasts at most the item's own time-out.
        const qint64 waitMs =
            ok && wanted > 0 ? qMin<qint64>(wanted * 1000, m_installer->timeLimit()) : 0;
        // Examples with a limit of 60000 ms: "5" waits 5000 ms and "120" waits 60000 ms. "0", "-3"
        // and text that is no number wait 0 ms, and the item still completes. The cast to int
        // holds because the value is capped by a limit that was itself set from an int.
        CClock::sleepMs(int(waitMs));
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Complete"));
        m_updateRecord->setString(QStringLiteral("ResultLog"), kMarker);
        setResultMessage(QStringLiteral("Success"));
        result = 0;
        break;
    }
    default:
        // A command word without an implementation fails the item as not applicable. The
        // kItemException result then stops the queue below.
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        m_updateRecord->setString(QStringLiteral("ResultLog"), kMarker);
        setResultMessage(QStringLiteral("UpdateNotApplicable"));
        print(QStringLiteral("Command is %1 : command execution is not implemented").arg(word),
              Error, 7);
        result = kItemException;
        break;
    }
    // The outcome has to reach the controller before the next item starts. If this PATCH fails,
    // the walk stops even when the command itself succeeded, and the payload is logged so that the
    // lost outcome can be read there.
    const int patched = patchItem(link);
    if (patched != 0) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Updating task queue item failed with return code %1").arg(patched));
        ZUVO_LOG_ERROR(QStringLiteral("Task URI : %1").arg(link));
        ZUVO_LOG_ERROR(QStringLiteral("Pay Load : %1").arg(json(m_updateRecord)));
        return Step::Stop;
    }
    // Of the non-zero results, kItemException is the one that marks the run as failed and stops
    // the queue at this point. Other values stay in "result" and go on to the checks below.
    if (result == kItemException) {
        ZUVO_LOG_ERROR(QStringLiteral(
            "Component state is Exception, further processing of the Vexa queue is skipped"));
        m_cumulativeFailure = true;
        return Step::Stop;
    }
    agentItemStarted = true;
    // Nothing is processed behind a reset, whether it was honoured or refused. The flags are
    // logged here because the loop logs them for Continue alone.
    if (command == ResetServer) {
        ZUVO_LOG_INFO(QStringLiteral("Cumulative Reboot  : %1").arg(flagWord(m_cumulativeReboot)));
        ZUVO_LOG_INFO(QStringLiteral("Cumulative Failure : %1").arg(flagWord(m_cumulativeFailure)));
        return Step::Stop;
    }
    return Step::Continue;
}

// Handles a pending item that something other than this agent applies. The method sends no PATCH
// for it; it waits, stops for a reboot or passes on.
CVEXAQueuedUpdateExecutor::Step CVEXAQueuedUpdateExecutor::pendingOtherItem(const QString& link,
                                                                            const HSharedPtr& item,
                                                                            bool& uefiStop,
                                                                            int& result)
{
    const int schedule = isWithinSchedule(item);
    // Unlike an expired item of the agent, this one does not stop the walk, and its state is left
    // to its owner.
    if (schedule == ScheduleExpired)
        return Step::Continue;
    if (schedule == ScheduleNotDue) {
        m_cumulativeReboot = false;
        return Step::Stop;
    }
    const QString fileName = itemText(item, "Filename");
    // The reboot belongs to somebody else. The present boot time is stored so that
    // isActivationPending can later tell whether that reboot has come, and m_cumulativeReboot is
    // cleared so that this item does not make the agent request one.
    if (commandFromString(itemText(item, "command")) == ResetServer) {
        m_finalMessageId = VexaQueuedUpdateRebootRequired;
        writeBootTime();
        m_cumulativeReboot = false;
        print(QStringLiteral("There is a Reboot action to be performed but not owned by ZUVO"));
        print(QStringLiteral(
            "ZUVO is not performing the reboot, user needs to wait till the system is rebooted"));
        return Step::Stop;
    }
    // Such an item is applied during a restart, so what follows it has to wait. uefiStop tells
    // finalDecision to ask for the reboot even when an earlier item failed.
    if (isUpdatableByUefi(item)) {
        print(QStringLiteral("Updating the component %1 requires reboot").arg(fileName));
        m_finalMessageId = VexaQueuedUpdateRebootRequired;
        m_cumulativeReboot = true;
        uefiStop = true;
        return Step::Stop;
    }
    print(QStringLiteral("Wait for the component %1 to be updated").arg(fileName));
    result = waitForControllerUpdate(link);
    return result == 1 ? Step::Stop : Step::Continue;
}

// Settles an item of this agent that was already in progress when this run read it. Each command
// fills m_updateRecord or leaves it empty, and the common PATCH below sends what is there. A
// failure of that PATCH is logged but does not stop the walk.
CVEXAQueuedUpdateExecutor::Step
CVEXAQueuedUpdateExecutor::inProgressAgentItem(const QString& link, const HSharedPtr& item,
                                               int& result)
{
    const QString word = itemText(item, "command");
    ZUVO_LOG_INFO(QStringLiteral("Command is %1").arg(word));
    bool failedHere = false;
    switch (commandFromString(word)) {
    case ResetServer: {
        QDateTime boot;
        if (readBootTime(boot) && isRebootAfter(toolString("LastBootUptime"), boot)) {
            m_updateRecord->clear();
            m_updateRecord->setString(QStringLiteral("ResultLog"), kMarker);
            setResultMessage(QStringLiteral("Success"));
        }
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Complete"));
        break;
    }
    case ApplyUpdate:
        if (isSelfUpdate()) {
            ZUVO_LOG_INFO(QStringLiteral("Component state is %1 : updatable by agent, self "
                                         "update mode")
                              .arg("InProgress"));
            result = updateTaskItemResult(item);
        } else {
            ZUVO_LOG_INFO(QStringLiteral("Component state is %1 : updatable by agent, needs "
                                         "recovery")
                              .arg("InProgress"));
            // Must come before setTaskItemException, which would report the package as failed
            // while its process is still at work.
            if (isStillInstalling(link, item))
                return Step::Hold;
            // Two outcomes are possible: kItemException with a filled record, or 1 with an empty
            // one for an item this agent did not start. In the second case patchItem sends nothing
            // and the walk continues.
            result = setTaskItemException(item);
            failedHere = result == kItemException;
        }
        break;
    case Wait:
        print(QStringLiteral("Wait for the Wait task to be completed"));
        result = waitForControllerUpdate(link);
        break;
    default: {
        m_updateRecord->setString(QStringLiteral("ResultLog"), kMarker);
        m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        setResultMessage(QStringLiteral("UpdateNotApplicable"));
        const QString text =
            QStringLiteral("Command is %1 : command execution is not implemented").arg(word);
        ZUVO_LOG(CLogger::Info, text, 7);
        result = kItemException;
        break;
    }
    }
    const int patched = patchItem(link);
    if (patched != 0)
        ZUVO_LOG_ERROR(
            QStringLiteral("Updating task queue item failed with return code %1").arg(patched));
    // This agent's item failed now: what follows it in the queue waited for it.
    if (failedHere) {
        ZUVO_LOG_ERROR(QStringLiteral(
            "Component state is Exception, further processing of the Vexa queue is skipped"));
        m_cumulativeFailure = true;
        return Step::Stop;
    }
    return Step::Continue;
}

// More than a question: a run past its limit is ended and the record of a finished one is removed,
// so a second call may find nothing left. True is returned for a living run within its limit, and
// "run" then describes it.
bool CVEXAQueuedUpdateExecutor::earlierRunLives(CToolRunRecord::Entry& run)
{
    switch (CToolRunRecord::look(run)) {
    case CToolRunRecord::State::Alive:
        return true;
    case CToolRunRecord::State::PastLimit:
        // Ended as the runner ends a run at its limit; its item then fails as one that timed out.
        ZUVO_LOG_INFO(QString("Timeout occurred = %1 \n").arg(run.limitMs));
        CToolRunRecord::endRun(run);
        break;
    case CToolRunRecord::State::Gone:
        CToolRunRecord::remove();
        break;
    case CToolRunRecord::State::None:
        break;
    }
    return false;
}

bool CVEXAQueuedUpdateExecutor::isStillInstalling(const QString& link, const HSharedPtr& item)
{
    CToolRunRecord::Entry run;
    // The link must match, because a living run of another item says nothing about this one. If
    // the record names item A and item B is found in progress, B is not held and goes on to be
    // settled by the caller.
    if (!earlierRunLives(run) || run.link != link)
        return false;
    print(QStringLiteral("Component %1 is still being installed by an earlier run; try again later")
              .arg(itemText(item, "Filename")),
          Error);
    return true;
}

// Every reboot that finalDecision wants goes through here, so the stop-signal check sits in one
// place. The returned code is logged by the callers and does not alter the run's exit code.
int CVEXAQueuedUpdateExecutor::askForReset()
{
    // After a stop signal no reboot starts: the operator stopped the run.
    if (CStopSignals::signal() != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("The reboot is not asked: the agent received %1")
                           .arg(CStopSignals::signalText(CStopSignals::signal())));
        return RebootError;
    }
    return processResetServer(false);
}

// Chooses the ending by rank: a UEFI item comes before a failure, a failure before a component's
// reboot, and that before an administrator's standing reboot option. Each branch sets
// m_finalMessageId, and it is written once at the end. "result" serves just to recognise a run
// that ended with kItemException.
void CVEXAQueuedUpdateExecutor::finalDecision(bool uefiStop, int result)
{
    // The local copy is brought up to date first, since the branches below read settings from it.
    // The second step is taken only if the read from the controller succeeded.
    if (m_metadata->syncFromKVR(true, true, true, true) == 0)
        m_metadata->syncVZToTools(true);
    if (uefiStop) {
        if (m_rebootAllowed)
            print(QStringLiteral("There is a Component exists in the Vexa Repository which will "
                                 "be deployed by UEFI after a reboot."));
        // An earlier failure is dropped here, as the queue cannot go on before the UEFI item had
        // its reboot.
        m_cumulativeFailure = false;
        m_cumulativeReboot = true;
        m_finalMessageId = VexaQueuedUpdateRebootRequired;
        const int reset = askForReset();
        ZUVO_LOG_INFO(QStringLiteral("The reboot action return code [%1]").arg(reset));
    } else if (m_cumulativeFailure) {
        m_finalMessageId = VexaQueuedUpdateCompleted;
        // Has to run before m_cumulativeReboot is cleared. The failure cancels the reboot that
        // earlier items needed, but the boot time is kept so that a later reboot can be
        // recognised.
        if (result == kItemException && m_cumulativeReboot)
            writeBootTime();
        m_cumulativeReboot = false;
    } else if (m_cumulativeReboot) {
        // A reboot that has already taken place satisfies the need, so the run ends as completed
        // instead of restarting the host again.
        if (isRebootPerformed()) {
            m_cumulativeReboot = false;
            m_finalMessageId = VexaQueuedUpdateCompleted;
        } else {
            m_finalMessageId = VexaQueuedUpdateRebootRequired;
            const int reset = askForReset();
            ZUVO_LOG_INFO(QStringLiteral("The reboot action return code [%1]").arg(reset));
        }
    } else {
        const QString requestor = toolString("OperationRequestor");
        bool ok = false;
        const HSharedPtr options =
            m_metadata->getHIntent(kSettings, QStringLiteral("RebootOptions"));
        const QString action =
            options ? options->getString(QStringLiteral("Action"), ok) : QString();
        // No component needs a reboot here, yet an administrator may have asked for one in any
        // case. The requestor is compared without regard to case, while "Always" must match
        // exactly. Null options give an empty action and so no reboot.
        if (sameWord(requestor, kAdministrator) && action == QLatin1String("Always") &&
            !isRebootPerformed()) {
            m_finalMessageId = VexaQueuedUpdateRebootRequired;
            m_cumulativeReboot = true;
            const int reset = askForReset();
            ZUVO_LOG_INFO(QStringLiteral("The reboot action return code [%1]").arg(reset));
        } else {
            m_finalMessageId = VexaQueuedUpdateCompleted;
        }
    }
    // A console that asked for the reset learns why no reboot came.
    if (m_resetNotHonored)
        m_finalMessageId = RebootCouldNotBeHonored;
    // Replaces the in-progress id that pendingAgentItem may have stored for an administrator's
    // run.
    writeMessageId(m_finalMessageId);
}

// --- item operations ---

int CVEXAQueuedUpdateExecutor::isWithinSchedule(const HSharedPtr& item)
{
    // Callers test for ScheduleExpired and ScheduleNotDue; another code lets the item proceed.
    return scheduleCode(itemText(item, "StartAfter"), itemText(item, "Expire"),
                        m_metadata->getCurrentVexaDateTime());
}

bool CVEXAQueuedUpdateExecutor::isSelfUpdate()
{
    return m_metadata->getBool(kTools, QStringLiteral("IsSelfUpdate"));
}

// Prepares the failure record of an interrupted item without sending it; inProgressAgentItem does
// that. The marker is looked for at the start of the trimmed log in either case, so " !zuvo! text"
// matches while "text !ZUVO!" does not. A null item or an empty log counts as not started by this
// agent.
int CVEXAQueuedUpdateExecutor::setTaskItemException(const HSharedPtr& item)
{
    m_updateRecord->clear();
    if (!itemText(item, "resultlog").trimmed().startsWith(kMarker, Qt::CaseInsensitive))
        return 1; // not started by this agent
    m_updateRecord->setString(QStringLiteral("State"), QStringLiteral("Exception"));
    setResultMessage(QStringLiteral("UpdateFailed"));
    return kItemException;
}

// Completes an item whose package was the agent itself: the outcome arrives as the text given to
// the constructor. " 7 " is read as 7, while an empty text or one that is no number counts as 0.
// The code decides the state alone; the method itself returns 0.
int CVEXAQueuedUpdateExecutor::updateTaskItemResult(const HSharedPtr& item)
{
    m_updateRecord->clear();
    bool ok = false;
    int code = m_returnCodeText.trimmed().toInt(&ok);
    if (!ok)
        code = 0;
    const QString state = stateForResult(code);
    // Read once and used twice: its tail goes to the controller, and the whole text is written to
    // the component's own log.
    const QString log = CInstall::readComponentLog();
    m_updateRecord->setString(QStringLiteral("State"), state);
    m_updateRecord->setString(QStringLiteral("ResultLog"), tailOfLog(log));
    setResultMessage(QStringLiteral("Success"));
    // Cleared so that a later item found in progress is treated as an interrupted one and does not
    // take the self-update path with this run's return code.
    m_metadata->setBool(kTools, QStringLiteral("IsSelfUpdate"), false);
    m_metadata->setInt(kTools, QStringLiteral("WZKORMPID"), 0);
    const QString fileName = itemText(item, "Filename");
    if (CInstall::writeComponentLog(fileName, log) == 1)
        ZUVO_LOG_INFO(QStringLiteral("Writing compont log failed for component %1").arg(fileName));
    // From here on the stored setting replaces the value given to the constructor, and
    // finalDecision later sees it.
    m_rebootAllowed = m_metadata->getBool(kSettings, QStringLiteral("RebootAllowed"));
    return 0;
}

// Tells whether a deployment still waits for a reboot. If the update mode already says so, the
// boot times decide; otherwise the queue is searched for a UEFI item whose turn has come.
bool CVEXAQueuedUpdateExecutor::isActivationPending()
{
    QDateTime boot;
    const QString recorded = toolString("LastBootUptime");
    const int mode = m_metadata->checkUpdateMode();
    ZUVO_LOG_INFO(QStringLiteral("Mode of update is detected as %1.").arg(mode));
    if (mode == VexaQueuedUpdateRebootRequired) {
        if (readBootTime(boot) && isRebootAfter(recorded, boot)) {
            print(QStringLiteral("Reboot detected. Use -verify command to move the state to "
                                 "activated"),
                  Information, 7);
            return false;
        }
        // Also the answer when the boot time cannot be read: without proof of a reboot the
        // activation stays pending.
        return true;
    }
    const HIntentList members = queueMembers();
    bool first = true;
    qint64 previousState = kStateMissing;
    for (const HSharedPtr& member : members) {
        HSharedPtr item;
        const bool wasFirst = first;
        first = false;
        // A failed read skips the item only if it brought no state. A skipped item leaves
        // previousState alone but uses up the first place, so a pending UEFI item right behind an
        // unreadable first one does not match.
        if (m_task->parseTask(itemText(member, "@odata.id"), item) != 0 &&
            !item->hasMember(QStringLiteral("state")))
            continue;
        const qint64 state = itemNumber(item, "state", kStateMissing);
        // The item must be next in line. Complete, Complete, Pending gives true at the third item,
        // and a pending one at the head gives true at once. Complete, InProgress, Pending gives no
        // match, because the item before the pending one is unfinished.
        if (state == CVexaUpdateTask::Pending && isUpdatableByUefi(item) &&
            (wasFirst || previousState == CVexaUpdateTask::Complete))
            return true;
        previousState = state;
    }
    print(QStringLiteral("Current deploy status is %1. Activation cannot be performed.")
              .arg(settingsString("RequestStatus")));
    return false;
}
