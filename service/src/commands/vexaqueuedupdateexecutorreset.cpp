// What the agent does not install itself: server resets handed to the reboot executor, items
// the controller carries out waited for, and whether the host rebooted since a reboot was
// asked for.
#include "vexaqueuedupdateexecutor.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "restresult.h"
#include "vexaupdatetask.h"

namespace
{
// The null case matters to the wait below, which prints the item's file name even if no read of
// the item ever succeeded.
QString text(const HSharedPtr& record, const char* name)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(name), ok) : QString();
}
} // namespace

// Returns 1 when the reset is not handed on, otherwise the reboot executor's own code. A reset
// that comes as a queue item skips the check of m_rebootAllowed and sets the executor's override
// flag; any other needs the permission. Both must pass the check of a console requestor's state.
int CVEXAQueuedUpdateExecutor::processResetServer(bool fromQueueItem)
{
    QDateTime boot;
    const bool known = readBootTime(boot);
    const QString bootText = known ? boot.toString(QStringLiteral("yyyyMMddhhmmss")) : QString();
    // Written before any decision, and empty when the boot time is unknown. isRebootPerformed()
    // takes an empty value as no reboot asked for, so an old time left in place cannot be mistaken
    // for this request.
    m_metadata->setString(NS_ZUVO, QStringLiteral("LastBootUptime"), bootText);
    if (!known) {
        print(QStringLiteral("Reset server request is not processed by ZUVO as server uptime is "
                             "empty or cannot be read"));
        return 1;
    }
    if (!fromQueueItem && !m_rebootAllowed) {
        m_finalMessageId = VexaQueuedUpdateRebootRequired;
        writeMessageId(m_finalMessageId);
        writeBootTime();
        print(QStringLiteral("Reset server request is not processed by ZUVO"));
        print(QStringLiteral("Set the zuvo service mode to autodeployreboot using command zuvo "
                             "-set mode=autodeployreboot or issue zuvo -deployreboot ondemand "
                             "command"));
        return 1;
    }
    const QString requestor = toolString("OperationRequestor");
    if (isConsoleRequestor(requestor)) {
        // For a console requestor the server may go down only in the state InstalledPendingReboot.
        // Any other state gets one wait of 30 seconds and one more look, not a loop.
        QString status = settingsString("RequestStatus");
        if (status.compare(QLatin1String("InstalledPendingReboot"), Qt::CaseInsensitive) != 0) {
            const QString waiting =
                QStringLiteral("Current state is %1, ZUVO will Wait for 30 seconds for the state "
                               "to be moved to InstalledPendingReboot by Corlane.")
                    .arg(status);
            print(waiting, Error);
            audit(waiting);
            CClock::sleepMs(kConsoleStateWaitMs);
            // The syncs have to come before the second read of "RequestStatus", which is meant to
            // see what changed during the wait.
            m_metadata->syncFromKVR(true, true, true, true);
            m_metadata->syncVZToTools(true);
            status = settingsString("RequestStatus");
        }
        if (status.compare(QLatin1String("InstalledPendingReboot"), Qt::CaseInsensitive) == 0) {
            const QString going = QStringLiteral("Operation requestor is %1 and state is %2 "
                                                 "continue processing reset server request")
                                      .arg(requestor, status);
            print(going);
            audit(going);
            if (fromQueueItem)
                m_reboot->setOverrideFlag(true);
            return m_reboot->execute();
        }
        const QString refused = QStringLiteral("Operation requestor is %1 and state is %2, could "
                                               "not honor the reset server request")
                                    .arg(requestor, status);
        print(refused);
        print(QStringLiteral("Manually reboot the server or set the zuvo service mode to "
                             "autodeployreboot using command zuvo -set mode=autodeployreboot or "
                             "issue zuvo -deployreboot ondemand command once the state is "
                             "changed to InstalledPendingReboot by Corlane"));
        audit(refused);
        // The status is handed back as it was read; only the message tells that the reset was
        // refused.
        setStateAndMessage(status, RebootCouldNotBeHonored);
        if (fromQueueItem)
            m_resetNotHonored = true;
        return 1;
    }
    print(QStringLiteral("Processing reset server request"));
    m_finalMessageId = VexaQueuedUpdateRebootRequired;
    // Written before the reboot executor is called, because the host may go down before the call
    // returns.
    writeMessageId(m_finalMessageId);
    if (fromQueueItem)
        m_reboot->setOverrideFlag(true);
    return m_reboot->execute();
}

// Blocks the walk, reading the item at once and then every 30 seconds. Returns 0 when the item has
// reached an end state, even a failed one, with the outcome in the cumulative flags; returns 1
// when the time runs out, with the flags unchanged.
int CVEXAQueuedUpdateExecutor::waitForControllerUpdate(const QString& link)
{
    const qint64 start = CClock::monotonicMs();
    qint64 limit = kWaitLimitMs;
    int polls = 1;
    int state = 0;
    bool goneSeen = false;
    int read = 0;
    HSharedPtr item;
    for (;;) {
        HSharedPtr fresh;
        read = m_task->parseTask(link, fresh);
        if (read == 0) {
            item = fresh;
            bool ok = false;
            const qint64 s = item->getLongLong(QStringLiteral("state"), ok);
            state = ok ? int(s) : 0;
            // An item that can be read again after a 404 gets back the full hour, still counted
            // from the start of the wait.
            limit = kWaitLimitMs;
        } else if (read == RestResult::NotFound && !goneSeen) {
            // The limit is measured from the start, so the time already spent is added: a first
            // 404 after 600000 ms gives 900000 ms, five more minutes. Later 404s do not push it
            // further. Other read errors leave the limit alone and are simply tried again.
            limit = CClock::monotonicMs() - start + kGoneLimitMs;
            goneSeen = true;
        }
        if (state >= CVexaUpdateTask::Complete && state <= CVexaUpdateTask::Exception + 1) {
            print(QStringLiteral("Component [%1] deployment completed").arg(text(item, "Filename")),
                  Error);
            // Once an earlier item has failed, this item's result can change neither flag.
            if (m_cumulativeFailure)
                return 0;
            if (state != CVexaUpdateTask::Complete)
                m_cumulativeFailure = resultIsFailure(item);
            ZUVO_LOG_INFO(QStringLiteral("Non type D Component state is %1.")
                              .arg(CVexaUpdateTask::stateToString(state)));
            // A failure also withdraws a reboot that earlier items asked for; without one the flag
            // can only be raised.
            if (m_cumulativeFailure)
                m_cumulativeReboot = false;
            else if (!m_cumulativeReboot)
                m_cumulativeReboot = resultRequiresReboot(item);
            return 0;
        }
        // The limit is tested after the sleep, so the wait can run past it by about one poll.
        CClock::sleepMs(kPollMs);
        ++polls;
        // With 30 second polls this prints at 20, 40 and so on: 20 * 30 / 60 gives 10 minutes,
        // then 20.
        if (polls % kProgressEveryPolls == 0)
            print(QStringLiteral("Waited for the Vexa task queue for %1 minutes")
                      .arg(polls * (kPollMs / 1000) / 60));
        if (CClock::monotonicMs() - start > limit)
            break;
    }
    // The last read decides the message: an item that is gone is reported as such, anything else
    // as a timeout.
    if (read == RestResult::NotFound)
        print(QStringLiteral("GET command for %1 failed with return code 404, Task queue URI "
                             "might have deleted. Please retry the operation to update other "
                             "pending task queue items.")
                  .arg(link),
              Error);
    else
        print(QStringLiteral("Component %1 not completed within one hour timeout period")
                  .arg(text(item, "Filename")),
              Error);
    return 1;
}

// Compares the boot time recorded with the request to the one the host reports now. When either is
// unknown the answer is false, so a reboot is never assumed.
bool CVEXAQueuedUpdateExecutor::isRebootPerformed()
{
    QDateTime boot;
    const bool known = readBootTime(boot);
    const QString recorded = toolString("LastBootUptime");
    if (recorded.isEmpty() || recorded.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        ZUVO_LOG_INFO(QStringLiteral("Last reboot time is not set, reboot is not yet performed"));
        return false;
    }
    // The margin in isRebootAfter() absorbs small shifts in the computed boot time: recorded
    // 20240301120000 against a boot at 12:00:03 is the same boot, against 12:10:00 a new one.
    if (!known || !isRebootAfter(recorded, boot))
        return false;
    ZUVO_LOG_INFO(QStringLiteral("Requested reboot is already performed"));
    ZUVO_LOG_INFO(QStringLiteral("Recorded last boot time : %1").arg(recorded));
    ZUVO_LOG_INFO(QStringLiteral("Actual last boot time   : %1")
                      .arg(boot.toString(QStringLiteral("yyyyMMddhhmmss"))));
    return true;
}

bool CVEXAQueuedUpdateExecutor::resultRequiresReboot(const HSharedPtr& item)
{
    ZUVO_LOG_INFO(
        QStringLiteral("Task Queue Item Contents : [%1]").arg(item ? item->toJson() : QString()));
    return requestsReboot(resultMessageId(item));
}

// Needs a "result" to judge: a null item or one without that record is not counted as a failure.
bool CVEXAQueuedUpdateExecutor::resultIsFailure(const HSharedPtr& item)
{
    ZUVO_LOG_INFO(
        QStringLiteral("Task Queue Item Contents : [%1]").arg(item ? item->toJson() : QString()));
    bool ok = false;
    const HSharedPtr result = item ? item->getHIntent(QStringLiteral("result"), ok) : HSharedPtr();
    return ok && result && !isSuccessLikeMessageId(resultMessageId(item));
}
