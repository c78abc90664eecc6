/*
 * Removes the stored controller credentials after checking that no request is running. The status
 * is read from the settings at each call, and a refusal returns before the stored record is
 * touched.
 */
#include "clearvexacredscommandexecutor.h"

#include "metadatainterface.h"

namespace
{
constexpr int kRefused = 15;
} // namespace

CClearVEXACredsCommandExecutor::CClearVEXACredsCommandExecutor(bool serviceMode, bool quiet,
                                                               MetadataInterface* metadata)
    : CCommandExecutor(serviceMode, quiet, metadata)
{
}

CClearVEXACredsCommandExecutor::~CClearVEXACredsCommandExecutor() = default;

// Compares the whole word: "staging" matches, while "Staged" or an empty status counts as not in
// progress.
bool CClearVEXACredsCommandExecutor::isRequestInProgress(const QString& requestStatus)
{
    for (const char* state : {"Staging", "Installing", "Activating"})
        if (requestStatus.compare(QLatin1String(state), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool CClearVEXACredsCommandExecutor::isCommandAllowed()
{
    const QString status =
        m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    if (!isRequestInProgress(status))
        return true;
    printMessage(QStringLiteral("Current deploy status is %1. Vexa credentials cannot be cleared "
                                "in this state")
                     .arg(status));
    return false;
}

int CClearVEXACredsCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return kRefused;
    // Only 0 counts as removed; any other result gives the same message and exit code 1.
    if (m_metadata->removeControllerCredentials() == 0) {
        printMessage(QStringLiteral("Removed Vexa credentials from database."));
        return 0;
    }
    printMessage(QStringLiteral("Unable to remove Vexa credentials from database."));
    return 1;
}
