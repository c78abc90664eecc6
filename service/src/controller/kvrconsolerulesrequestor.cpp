// Who asked for the current update: the console while it drives the server, the
// administrator otherwise.
#include "kvrconsolerules.h"

#include "globalconstants.h"
#include "logger.h"
#include "operatingsystemsettingsnames.h"

CKVRConsoleRules::RequestorAction CKVRConsoleRules::requestorAction(bool consolePageAvailable,
                                                                    const QString& requestor,
                                                                    const CHIntent& consolePage)
{
    // Both of the console's spellings name the console as requestor.
    const bool console = isConsoleRequestor(requestor);
    // Without a console page the console cannot be driving the update, so its name is replaced;
    // other requestors go on to the page checks below.
    if (!consolePageAvailable && console)
        return SetAdministrator;
    bool ok = false;
    HSharedPtr installState = consolePage.getHIntent(ConsoleNames::kInstallState, ok);
    if (!ok || !installState) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to read from wzserversettings"));
        return KeepRequestor;
    }
    // A flag that is absent or unreadable counts as off.
    bool queued = consolePage.getBool(ConsoleNames::kEnableVexaQueuedUpdates, ok);
    if (!ok)
        queued = false;
    const QString state = installState->getString(ConsoleNames::kState, ok);
    ZUVO_LOG_INFO(QStringLiteral("state is  %1").arg(state));
    if (state.compare(ConsoleNames::kPending, Qt::CaseInsensitive) == 0)
        return SetConsole;
    // An uninitialized console page decides even with queued updates enabled: the flag counts only
    // for the remaining states. The reset is asked for only when the console was still the
    // recorded requestor.
    if (state.compare(ConsoleNames::kUninitialized, Qt::CaseInsensitive) == 0)
        return console ? SetAdministratorAndReset : KeepRequestor;
    return queued ? SetConsole : KeepRequestor;
}
