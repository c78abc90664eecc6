/*
 * Decides from plain values how a deploy may proceed; nothing here keeps state or writes anything,
 * so the caller has to act on the answer. Request states are compared as whole words, while the
 * console's allowed operations are searched for words inside a longer text, both ignoring letter
 * case.
 */
#include "installrules.h"

#include "messageidcode.h"

namespace
{
bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

bool has(const QString& text, const char* word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}
} // namespace

bool CInstallRules::isStateDeployable(const QString& state, bool deployWithReboot)
{
    return same(state, "Pending") || same(state, "Staged") || same(state, "Scheduled") ||
           (deployWithReboot && same(state, "InstalledPendingReboot"));
}

int CInstallRules::subOperationRefusal(const QString& mode, const QString& allowed)
{
    // A mode without "Auto", or "Ignore" among the allowed words, skips both refusals. Mode
    // "AutoStage" with allowed "Stage" passes the next check but fails the last one, giving
    // HigherZUVOModeIsNeeded.
    if (!has(mode, "Auto") || has(allowed, "Ignore"))
        return 0;
    if (!has(allowed, "Deploy") && !has(allowed, "Stage"))
        return WaitingForUpdateManagerInstruction;
    if (!has(mode, "Deploy"))
        return HigherZUVOModeIsNeeded;
    return 0;
}

bool CInstallRules::needsStage(const QString& state, const QStringList& additionalIds,
                               const QString& retryStageFullId)
{
    if (same(state, "Pending"))
        return true;
    return same(state, "Scheduled") &&
           additionalIds.contains(retryStageFullId, Qt::CaseInsensitive);
}

bool CInstallRules::isStageResultUsable(int result)
{
    return result == Success || result == 2 || result == 3 || result == 4;
}

bool CInstallRules::isDeployAllowed(const QString& allowed)
{
    return has(allowed, "Ignore") || has(allowed, "Deploy");
}

int CInstallRules::pendingRebootMessageId(const QString& mode, const QString& allowed)
{
    // The mode must be exactly "autodeploy": "AutoDeployReboot" fails this comparison and gets
    // Success even when the allowed text contains "reboot".
    return same(mode, "autodeploy") && has(allowed, "reboot") ? int(HigherZUVOModeIsNeeded)
                                                              : int(Success);
}

bool CInstallRules::registersForAutoVerify(const QString& mode, const QString& verify,
                                           const QString& state)
{
    return has(mode, "ondemand") && same(verify, "autoVerify") &&
           (same(state, "InstalledPendingReboot") || same(state, "Activating"));
}
