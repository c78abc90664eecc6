// The stage gate and the recording of a stage result.
#include "stagecommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "stagerules.h"
#include "stopsignals.h"

// Reads the whole gate input first and leaves the decision to CStageRules::gate, so the process
// check runs even when a mode mismatch settles the outcome. What remains here is the effect of an
// outcome: four refusals print a message, while the waiting case writes a state record.
bool CStageCommandExecutor::isCommandAllowed()
{
    CStageRules::GateInput in;
    in.offlineEnvironment = m_offlineEnvironment;
    in.requestStatus = m_metadata->getString(NS_SETTINGS, QStringLiteral("RequestStatus"));
    in.operationMode = m_metadata->getString(NS_SETTINGS, QStringLiteral("OperationMode"));
    in.updateManagerRunning = CGlobal::isKormServiceRunning();
    in.mode = m_metadata->getString(NS_ZUVO, QStringLiteral("Mode"));
    in.updateSubOperationAllowed =
        m_metadata->getString(NS_SETTINGS, QStringLiteral("UpdateSubOperationAllowed"));

    // The switch has no default, and code after it returns true. A new GateOutcome without its own
    // returning case would therefore let staging proceed.
    switch (CStageRules::gate(in)) {
    case CStageRules::OfflineEnvironmentOnlineMode:
        printMessage(QStringLiteral("Mode is recognised as Online but Environment is Offline. "
                                    "Command will not proceed"),
                     true, true, Error, 0);
        return false;
    case CStageRules::OnlineEnvironmentOfflineMode:
        printMessage(QStringLiteral("Mode is recognised as Offline, but the Environment is Online. "
                                    "Command will not proceed"),
                     true, true, Error, 0);
        return false;
    case CStageRules::StateNotAllowed:
        printMessage(QStringLiteral("Current deploy status is %1. Staging not allowed")
                         .arg(in.requestStatus),
                     true, true, Information, 0);
        return false;
    case CStageRules::UpdateManagerRunning:
        printMessage(QStringLiteral("An instance of KORM is already running. Staging not allowed"),
                     true, true, Information, 0);
        return false;
    case CStageRules::WaitingForInstruction:
        // The state stays; the console learns that the agent waits for its go-ahead.
        setStateAndMessage(in.requestStatus, WaitingForUpdateManagerInstruction);
        return false;
    case CStageRules::Allowed:
        break;
    }
    if (m_offlineEnvironment)
        ZUVO_LOG_INFO(QStringLiteral("Stage Command, Mode is recognised as Offline"));
    return true;
}

// Records the outcome through setStateAndMessage and then prints it. The return value is messageId
// once the record is written, so a caller can hand it on as its own result code.
int CStageCommandExecutor::setStageResult(const QString& state, const QString& message,
                                          int messageId, bool activatedByStaging, int detailId,
                                          const QStringList& detailArguments,
                                          const QString& updateManagerMessage)
{
    CStageRules::ResultInput in;
    in.state = state;
    in.schedulePending = m_metadata->isSchedulePending();
    // The schedule texts matter to stageResult only while a schedule is pending; otherwise they
    // stay empty and are not looked at.
    if (in.schedulePending) {
        in.scheduleStatus = m_metadata->getScheduleStatusText();
        in.scheduleOption = m_metadata->getScheduleOptions();
    }
    in.hasFailedDependencies = m_hasFailedDependencies;
    // A null record or one without a readable ComponentFileName is left out of the list. The flag
    // set above is independent of it, so the dependency id can still be recorded with an empty
    // file text.
    for (const HSharedPtr& record : m_failedDependencyComponents) {
        bool ok = false;
        const QString name =
            record ? record->getString(QStringLiteral("ComponentFileName"), ok) : QString();
        if (ok)
            in.failedDependencyFiles << name;
    }
    in.detailId = detailId;
    in.detailArguments = detailArguments;

    // The recorded state can differ from the one passed in: StageFailed under a waiting schedule
    // is written as Scheduled. The stop-signal check below compares the passed state, so it still
    // recognises that failure.
    CStageRules::ResultRecord record = CStageRules::stageResult(in);
    const int written =
        setStateAndMessage(record.state, messageId, record.additionalIds, activatedByStaging,
                           record.arguments, updateManagerMessage);
    // A failed write ends here with its own code in place of messageId, and neither message below
    // is printed.
    if (written != 0)
        return written;
    // A step a stop signal cut short failed; the console hears why after the record.
    if (CStopSignals::signal() != 0 && state == QLatin1String("StageFailed"))
        printMessage(QStringLiteral("Staging was stopped by %1")
                         .arg(CStopSignals::signalText(CStopSignals::signal())),
                     true, true, Error, 0);
    printMessage(message, true, true, Information, 0);
    return messageId;
}
