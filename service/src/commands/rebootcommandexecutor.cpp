/*
 * Takes a host restart from the permission check to the esxcli call. execute() asks
 * isCommandAllowed(), syncs the metadata, checks the reboot options, may prompt, records
 * "Activating" and then goes through requestReboot() to rebootSystem(). When the call fails,
 * checkMaintenanceMode() looks for a cause and the state becomes "ActivateFailed"; in queued
 * update mode neither state is written. The override and reboot-allowed flags are read during the
 * permission check, so their setters have to be called before execute().
 */
#include "rebootcommandexecutor.h"

#include "global.h"
#include "hostprocess.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "stagingpathrules.h"
#include "zuvorebootoptions.h"

#include <QDir>
#include <cstdio>
#include <limits>

namespace
{
constexpr int kAuditType = 7;
// Slack for the uptime's whole seconds on both sides of the comparison.
constexpr qint64 kBootSlackSeconds = 5;
// An answer longer than this is cut: one line of a prompt, not a file.
constexpr int kAnswerLimit = 1024;
// Has to match the stored form of LastBootUptime: text that does not parse gives an invalid time,
// which isRebootDetected() then treats as the earliest.
const char kTimeFormat[] = "yyyyMMddhhmmss";
const char kRebootLog[] = "zuvosystemreboot.log";
const char kMaintenanceLog[] = "zuvomaintenancemode.log";
// The host answers a reboot or mode request at once; a tool that hangs is not waited for.
constexpr int kToolLimitMs = 120000;

// The console-output file in the staging directory; none (output discarded) when the directory
// is missing or the staging rules refuse it, so the request is still made. Root writes it: a
// directory someone else can change would let them point it anywhere.
QString outputFile(const QString& stagingDirectory, const char* name)
{
    QString refusal;
    if (!CStagingPathRules::open(stagingDirectory, refusal).isOpen()) {
        // A directory that does not open but comes without a refusal text is passed over without a
        // log entry.
        if (!refusal.isEmpty())
            ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 cannot be used: %2")
                               .arg(CStagingPathRules::printable(stagingDirectory), refusal));
        return QString();
    }
    return QDir(CStagingPathRules::normalised(stagingDirectory)).filePath(QLatin1String(name));
}

// Hands back only the exit status; what the tool printed has to be read from the output file
// afterwards.
int runTool(const QStringList& arguments, const QString& output)
{
    return CHostProcess::run(QStringLiteral("esxcli"), arguments, output,
                             CHostProcess::ReplaceOutput, QString(), kToolLimitMs)
        .status;
}

bool contains(const QString& text, const char* word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

bool equals(const QString& text, const char* word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// Gives an invalid time a value far below any real one, so isRebootDetected() can compare without
// special cases; halving keeps it well clear of the type's limit.
qint64 secondsOrEarliest(const QDateTime& time)
{
    return time.isValid() ? time.toSecsSinceEpoch() : std::numeric_limits<qint64>::min() / 2;
}
} // namespace

CRebootCommandExecutor::CRebootCommandExecutor(bool serviceMode, bool quiet,
                                               MetadataInterface* metadata, bool promptBeforeReboot,
                                               bool queuedUpdateMode)
    : CCommandExecutor(serviceMode, quiet, metadata), m_promptBeforeReboot(promptBeforeReboot),
      m_queuedUpdateMode(queuedUpdateMode)
{
}

CRebootCommandExecutor::~CRebootCommandExecutor() = default;

void CRebootCommandExecutor::setIsRebootAllowedFlag(bool value)
{
    m_isRebootAllowed = value;
}

// With true, isCommandAllowed() returns before it looks at the request state, mode or permissions;
// the two values logged here are among those passed over. The reboot action and the prompt in
// execute() still apply.
void CRebootCommandExecutor::setOverrideFlag(bool value)
{
    m_overrideFlag = value;
    ZUVO_LOG_INFO(QStringLiteral("Overriding the present ZUVO settings to perform reboot action "
                                 "due to reset server task"));
    ZUVO_LOG_INFO(QStringLiteral("The present ZUVO mode value is (%1)")
                      .arg(m_metadata->getString(NS_ZUVO, QStringLiteral("Mode"))));
    ZUVO_LOG_INFO(
        QStringLiteral("The present suboperation allowed value is (%1)")
            .arg(m_metadata->getString(NS_SETTINGS, QStringLiteral("UpdateSubOperationAllowed"))));
}

// Recorded at 1000 s, a boot time of 1005 s gives 1005 < 1005 and no reboot, while 1006 s counts
// as one. An unset recorded time with a valid boot time counts as a reboot; an unset boot time
// does not.
bool CRebootCommandExecutor::isRebootDetected(const QDateTime& recorded, const QDateTime& bootTime)
{
    return secondsOrEarliest(recorded) + kBootSlackSeconds < secondsOrEarliest(bootTime);
}

bool CRebootCommandExecutor::isAutomaticRebootAction(const QString& action)
{
    // Letter case counts: "always" asks for a manual reboot like "Never".
    for (const char* word : {"Always", "IfNeeded", "Yes", "No"})
        if (action == QLatin1String(word))
            return true;
    return false;
}

bool CRebootCommandExecutor::isConfirmation(const QString& answer)
{
    return contains(answer, "yes");
}

// The order of the checks decides: the override wins, then a queued administrator request, then
// the request state. Reboot detection and the console's permissions matter only in
// "InstalledPendingReboot".
bool CRebootCommandExecutor::isCommandAllowed()
{
    const QString requestor = m_metadata->getString(NS_ZUVO, QStringLiteral("OperationRequestor"));
    if (m_overrideFlag)
        return true;
    const bool miniImage = qEnvironmentVariableIntValue("VUVURIRARURE") == 1;
    if (miniImage)
        ZUVO_LOG_INFO(QStringLiteral("VUVURIRARURE flag is enabled\n"));

    const QString status = m_metadata->getString(NS_SETTINGS, QStringLiteral("RequestStatus"));
    const QString lastBoot = m_metadata->getString(NS_ZUVO, QStringLiteral("LastBootUptime"));
    const QString allowed =
        m_metadata->getString(NS_SETTINGS, QStringLiteral("UpdateSubOperationAllowed"));
    const QString mode = m_metadata->getString(NS_ZUVO, QStringLiteral("Mode"));
    const QDateTime recorded = QDateTime::fromString(lastBoot, QLatin1String(kTimeFormat));
    QDateTime bootTime;
    // If bootTime stays unset, isRebootDetected() answers false and the decision falls to the
    // permission checks.
    CGlobal::getHostBootTime(bootTime);

    // Here the flag from setIsRebootAllowedFlag() decides alone, whatever the request state; it is
    // true unless a caller changed it. With the environment variable set to 1 the state checks
    // below apply instead.
    if (equals(requestor, "OS Administrator") && m_queuedUpdateMode && !miniImage)
        return m_isRebootAllowed;

    if (equals(status, "InstalledPendingReboot")) {
        // Tested before the permissions because a host that has already restarted needs the verify
        // step, not a second reboot.
        if (isRebootDetected(recorded, bootTime)) {
            printMessage(QStringLiteral("Reboot detected. Use -verify command to move the state to "
                                        "activated"),
                         true, true, Information, kAuditType);
            return false;
        }
        // Allowed "Deploy" gives WaitingForUpdateManagerInstruction in any automatic mode. Allowed
        // "Deploy,Reboot" with mode "AutoDeploy" passes that test, but the mode lacks "Reboot", so
        // the id is HigherZUVOModeIsNeeded.
        if (contains(mode, "Auto") && !contains(allowed, "Ignore")) {
            int id = 0;
            if (!contains(allowed, "Reboot"))
                id = WaitingForUpdateManagerInstruction;
            else if (!contains(mode, "Reboot"))
                id = HigherZUVOModeIsNeeded;
            if (id != 0) {
                // The state is written back unchanged and only the message id tells the reason, so
                // the command can be tried again once mode or permission changes.
                setStateAndMessage(status, id);
                return false;
            }
        }
        return true;
    }
    if (miniImage) {
        ZUVO_LOG_INFO(QStringLiteral("VUVURIRARURE flag is enabled\n"));
        return true;
    }
    printMessage(
        QStringLiteral("Current deploy status is %1. Activation cannot be performed.").arg(status));
    return false;
}

// Flushes first so that a prompt still buffered on stdout is visible before the read blocks.
// Characters past the limit are still consumed up to the line's end, so they do not turn up in a
// later read. End of input without text gives an empty answer, which does not confirm.
QString CRebootCommandExecutor::readAnswer()
{
    std::fflush(stdout);
    QByteArray line;
    for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin))
        if (line.size() < kAnswerLimit)
            line.append(char(c));
    return QString::fromUtf8(line);
}

// Without a logger the entry is dropped and the command goes on.
void CRebootCommandExecutor::audit(const QString& text, bool flush)
{
    if (!g_logger)
        return;
    g_logger->auditLog(text, 0, QString(), false, 3, 1);
    if (flush)
        g_logger->flushAuditLog();
}

int CRebootCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    m_metadata->syncFromKVR(true, false, false, true);

    // The settings record declares the options with defaults; a record without them gets
    // those defaults rather than no reboot at all.
    HSharedPtr options = m_metadata->getHIntent(NS_SETTINGS, QStringLiteral("RebootOptions"));
    if (!options)
        options = HSharedPtr(new CZUVORebootOptions());
    bool ok = false;
    const QString action = options->getString(QStringLiteral("Action"), ok);
    // Stands before the prompt and the state change: a manual action ends here without a question
    // and without "Activating" being recorded.
    if (!isAutomaticRebootAction(action)) {
        printMessage(QStringLiteral("Manual reboot is required as Operation requestor requested "
                                    "a manual reboot"),
                     true, true, Error);
        return 1;
    }

    // In service mode the question is skipped even when a prompt was requested, so the service
    // never blocks on stdin.
    if (m_promptBeforeReboot && !m_serviceMode) {
        printMessage(
            QStringLiteral(
                "Ready to activate\nneed to reboot the server\nproceed with reboot?[yes/no]:"),
            true, false);
        if (!isConfirmation(readAnswer())) {
            printMessage(QStringLiteral("Activate aborted"), true, true, Error);
            return 1;
        }
    }

    // Recorded before the request because the host may go down soon after accepting it. If this
    // write fails, its result is returned and no reboot is requested.
    if (!m_queuedUpdateMode) {
        const int rc = setStateAndMessage(QStringLiteral("Activating"), Success);
        if (rc != 0)
            return rc;
    }

    QString text = QStringLiteral("ZUVO is requesting system reboot");
    if (m_overrideFlag)
        text += QStringLiteral(" in order to perform reset server task");
    // Flushed at once, since a buffered entry could be lost when the host goes down.
    audit(text, true);

    const QString message = options->getString(QStringLiteral("RebootMessage"), ok);
    const qint64 delay = options->getLongLong(QStringLiteral("DelaySeconds"), ok);
    if (requestReboot(message, delay)) {
        printMessage(QStringLiteral("System is going to be rebooted in %1 seconds")
                         .arg(kRebootDelaySeconds));
        return Success;
    }
    // Replaces "Activating", which would otherwise stay recorded for a reboot that is not coming.
    // If this write fails too, its result is returned in place of RebootError.
    if (!m_queuedUpdateMode) {
        const int rc = setStateAndMessage(QStringLiteral("ActivateFailed"), RebootError);
        if (rc != 0)
            return rc;
    }
    printMessage(QStringLiteral("Reboot Failed"), true, true, Error);
    return RebootError;
}

// Sets the status first, as an accepted reboot leaves only 10 seconds to report it.
bool CRebootCommandExecutor::requestReboot(const QString& message, qint64 delaySeconds)
{
    Q_UNUSED(delaySeconds);
    setGranularStatus(RebootingSystem, QString(), true);
    return rebootSystem(message, kRebootDelaySeconds);
}

bool CRebootCommandExecutor::rebootSystem(const QString& reason, int delaySeconds)
{
    const QString staging = m_metadata->getString(NS_ZUVO, QStringLiteral("StagingDirectory"));
    const QString output = outputFile(staging, kRebootLog);
    const QString program = QStringLiteral("esxcli");
    // The reason, written by a console, is one argument; the quotes are for the log only.
    const QStringList arguments = {QStringLiteral("system"),
                                   QStringLiteral("shutdown"),
                                   QStringLiteral("reboot"),
                                   QStringLiteral("-d"),
                                   QString::number(delaySeconds),
                                   QStringLiteral("-r"),
                                   reason};
    QStringList shown = arguments;
    shown.last() = QLatin1Char('"') + reason + QLatin1Char('"');
    const QString command =
        CHostProcess::commandText(program, shown, QStringLiteral("> 2>&1"), output);
    ZUVO_LOG_INFO(QStringLiteral("Rebooting the system using command (%1)").arg(command));
    if (runTool(arguments, output) == 0)
        return true;

    const QString failure =
        QStringLiteral("Rebooting the system using command (%1) failed").arg(command);
    ZUVO_LOG_ERROR(failure);
    audit(failure, false);
    QString content;
    // With no usable staging directory the path is empty and the tool's output was discarded, so
    // there is nothing to log.
    if (!output.isEmpty() && CGlobal::readTextFile(content, output)) {
        const QString line =
            QStringLiteral("Console log content for the command is : [%1]").arg(content);
        ZUVO_LOG_INFO(line);
        audit(line, false);
    }
    // esxcli turns down a reboot outside maintenance mode, so a failed request is followed by a
    // look at that mode.
    checkMaintenanceMode(staging);
    return false;
}

// Turns a "Disabled" answer into the message id SystemNotInMaintenanceMode and syncs it. Without
// readable output, or with another answer, the metadata stays untouched.
void CRebootCommandExecutor::checkMaintenanceMode(const QString& stagingDirectory)
{
    const QString output = outputFile(stagingDirectory, kMaintenanceLog);
    const QString program = QStringLiteral("esxcli");
    const QStringList arguments = {QStringLiteral("system"), QStringLiteral("maintenanceMode"),
                                   QStringLiteral("get")};
    const QString command =
        CHostProcess::commandText(program, arguments, QStringLiteral("> 2>&1"), output);
    // Its exit status says nothing the output does not.
    runTool(arguments, output);
    QString content;
    if (output.isEmpty() || !CGlobal::readTextFile(content, output))
        return;
    ZUVO_LOG_INFO(
        QStringLiteral("Console log content for the command (%1) is : %2").arg(command, content));
    if (!contains(content, "Disabled"))
        return;
    m_metadata->setString(NS_SETTINGS, QStringLiteral("MessageID"),
                          CGlobal::messageIdName(SystemNotInMaintenanceMode));
    // A failed sync is only logged, because rebootSystem() reports the failed reboot either way.
    if (m_metadata->syncToolsToVZ(true, false) != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Failed to patch Maintenance mode information to VZ"));
}
