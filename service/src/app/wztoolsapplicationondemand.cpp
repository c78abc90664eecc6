// The on-demand runner: one command word from the argument list to its executor and back to
// the result the entry point turns into the exit code.
#include "wztoolsapplication.h"

#include "commandexecutorfactory.h"
#include "commandlineparser.h"
#include "global.h"
#include "logger.h"
#include "secretmask.h"

#include <stdexcept>

namespace
{

// Runs a single command from the process arguments. The line is stripped of the program name and
// the runner's own switches, parsed into a command record, and reduced to an index and a parameter
// list. The index and certain words on the line decide how much controller state is prepared
// before the factory's executor runs. One result value is carried through all these steps, and
// each may turn it into a failure; the controller session is released near the end.
const QString kInvalidCommand =
    QStringLiteral("Command or parameter(s) is invalid or out-of-range. Use zuvo /help to get "
                   "available commands and syntax.");
const QString kNotAllowed = QStringLiteral("Command not allowed.");
const QString kNotSupported = QStringLiteral("Command not supported");
const QString kToolsSetAside = QStringLiteral("The local tool settings could not be read and were "
                                              "set aside; Mode is set to OnDemand");

// Matches a whole argument, not a part of one: "-stop" is not found by searching for "stop".
bool containsWord(const QStringList& list, const QString& word)
{
    return list.contains(word, Qt::CaseInsensitive);
}

void printAndLog(const QString& text)
{
    CGlobal::printToConsole(text, true);
    ZUVO_LOG_INFO(text);
}

} // namespace

// The program name is included as the first element; the runner removes it later.
void CWZTOOLSApplication::collectArguments(QStringList& arguments) const
{
    arguments.clear();
    for (int i = 0; i < m_argc; ++i)
        arguments << QString::fromLocal8Bit(m_argv[i]);
}

void CWZTOOLSApplication::releaseControllerSession()
{
    QString etag;
    kvrAdapter.deleteSession(etag);
}

// The executor through the factory; an index without its executor throws there, which the
// entry point reports as an application error.
int CWZTOOLSApplication::executeCommand(int index, const HIntentList& parameters, bool installer,
                                        int failureResult)
{
    CCommandExecutorFactory factory(&metadata, &kvrAdapter, &kvrInterface, false, m_tarponMode,
                                    false, false);
    CommandExecutorPtr executor;
    // Both a refusal by the factory and an empty executor end in the caller's failureResult, so
    // the result follows the kind of command.
    if (!factory.create(index, parameters, executor, installer) || !executor) {
        ZUVO_LOG_INFO(QStringLiteral("Object creation failed for command command %1").arg(index));
        return failureResult;
    }
    ZUVO_LOG_INFO(
        QStringLiteral("Object creation successfull, executing the command %1").arg(index));
    return executor->execute();
}

// What a command returns when its executor cannot be made: 1 for the commands that need no
// preparation of the controller state, 28 for the others.
int CWZTOOLSApplication::creationFailureResult(int index, const QStringList& arguments)
{
    // Deploy gives 28, while Help and Register give 1. Deploy with "serversettings" on the line
    // also gives 1, because that word lowers its preparation to None.
    return preparationOf(index, arguments) == Preparation::Full ? 28 : 1;
}

// The two words are tested before the index, so they switch off the preparation for whatever
// command they come with.
CWZTOOLSApplication::Preparation CWZTOOLSApplication::preparationOf(int index,
                                                                    const QStringList& arguments)
{
    if (containsWord(arguments, QStringLiteral("offlinehighsecurity")) ||
        containsWord(arguments, QStringLiteral("serversettings")))
        return Preparation::None;
    switch (index) {
    case CCommand::Help:
    case CCommand::DeployFinish:
    case CCommand::Version:
    case CCommand::ClearVexaCreds:
    case CCommand::AddCertificate:
    case CCommand::ClearCertificate:
        return Preparation::None;
    // These two stop for a pending recovery but skip the restore, the migration and the sync of
    // the full preparation.
    case CCommand::Register:
    case CCommand::Deregister:
        return Preparation::RecoveryCheck;
    default:
        // A command index not listed above gets the full preparation, so a new command that must
        // not touch the controller has to be added to a case.
        return Preparation::Full;
    }
}

// The order matters: the stored start's migration sees the untouched argument list, the switches
// go before parsing, and the session is released only after the last step that may use the
// controller.
int CWZTOOLSApplication::runOnDemandCommand()
{
    ZUVO_LOG_INFO(QStringLiteral("Executing OnDemand mode command"));
    CCommandLineParser parser(&metadata);
    QStringList arguments;
    collectArguments(arguments);
    // --- preparation: stored on-demand start ---
    migrateOnStoredOnDemandStart(arguments);
    // --- end of preparation ---

    if (!arguments.isEmpty())
        arguments.removeFirst();
    // "--silent" is taken off the line and has no other effect.
    for (int i = 0; i < arguments.size(); ++i) {
        // Only the first occurrence is removed; a second one stays on the line for the parser.
        if (arguments.at(i).compare(QLatin1String("--silent"), Qt::CaseInsensitive) == 0) {
            arguments.removeAt(i);
            break;
        }
    }
    bool installer = false;
    if (containsWord(arguments, QStringLiteral("-installer"))) {
        installer = true;
        // Goes backwards because each removal shifts the later elements, which have been checked
        // by then. All occurrences are removed.
        for (int i = arguments.size() - 1; i >= 0; --i)
            if (arguments.at(i).compare(QLatin1String("-installer"), Qt::CaseInsensitive) == 0)
                arguments.removeAt(i);
        ZUVO_LOG_INFO(QStringLiteral("Detected Installer parameter, truncating it to %1")
                          .arg(CSecretMask::maskArguments(arguments)));
    }

    // Starts as a failure, so the branches that only print a message need not set it.
    int result = 1;
    int index = 0;
    bool ok = false;
    HSharedPtr command;
    if (!parser.parse(arguments)) {
        // Both spellings of the service words are checked, since the line did not parse and there
        // is no index to go by. On ESXi 7.0 hosts they are reported as not allowed rather than
        // invalid.
        const bool serviceControl = containsWord(arguments, QStringLiteral("-register")) ||
                                    containsWord(arguments, QStringLiteral("/register")) ||
                                    containsWord(arguments, QStringLiteral("-stop")) ||
                                    containsWord(arguments, QStringLiteral("/stop")) ||
                                    containsWord(arguments, QStringLiteral("-start")) ||
                                    containsWord(arguments, QStringLiteral("/start"));
        printAndLog(g_isEsxi700 && serviceControl ? kNotAllowed : kInvalidCommand);
    } else if (!(command = parser.getCommand())) {
        printAndLog(kNotSupported);
    } else {
        index = int(command->getLongLong(QStringLiteral("command_index"), ok));
        ZUVO_LOG_INFO(QStringLiteral("Executing command %1").arg(index));
        if (!ok) {
            // The console gets the general message, while the log names the actual cause.
            CGlobal::printToConsole(kNotSupported, true);
            ZUVO_LOG_INFO(QStringLiteral("Failed to retrieve command index"));
        } else {
            HIntentList parameters;
            const HSharedPtr holder = command->getHIntent(QStringLiteral("parameters"), ok);
            if (holder)
                parameters = holder->getHIntentList(QStringLiteral("parameter"), ok);
            // Set before the command runs, so that a refused preparation or a failure still leaves
            // it on. Only a Configure that returns 0 clears it again; a Deploy keeps it.
            if (index == CCommand::Deploy || index == CCommand::Configure)
                g_gatherLogsAtExit = true;
            // Comes before the preparation, whose steps already talk to the controller. A refusal
            // is only remembered here and turned into a failure after the run.
            const bool credentialsTaken = handleVEXACredentials(index, command, parameters);
            // --- preparation: recovery check and controller state ---
            // Pages published for a tool copy set aside: the operator checks the settings
            // before anything runs on them.
            const auto toolsReplaced = [&] {
                if (!jsonInterface.takeToolsRecordReplaced())
                    return false;
                printAndLog(kToolsSetAside);
                result = 1;
                return true;
            };
            // The preparation runs first because it can itself create the records that the second
            // test asks about. When it refuses, it has already set the result, and the second test
            // is skipped.
            if (prepareCommand(index, arguments, result) && !toolsReplaced()) {
                result = executeCommand(index, parameters, installer,
                                        creationFailureResult(index, arguments));
                if (index == CCommand::Configure && result == 0)
                    g_gatherLogsAtExit = false;
            }
            // Asked again for a copy set aside while the command ran, and for the case where a
            // refused preparation skipped the first test. It turns even a successful result into
            // 1.
            toolsReplaced();
            // SET still applies its options, but refused credentials fail the command.
            if (!credentialsTaken && result == 0)
                result = 1;
            // Also reached when the command was not run; outside the mini image it does nothing.
            finishMiniImageCommand(index);
            // --- end of preparation ---
        }
    }

    // Guarded because the logger is a global pointer that may be null.
    if (g_logger)
        g_logger->flushAuditLog();
    // These three commands end without a session delete; the others give the session back here
    // whatever their result.
    if (index != CCommand::Help && index != CCommand::Version && index != CCommand::ClearVexaCreds)
        releaseControllerSession();
    return result;
}
