// Publication of the agent's request state to the console page.
#include "kvrconsolerules.h"

#include "globalconstants.h"
#include "logger.h"
#include "operatingsystemsettingsnames.h"
#include "wztoolssettingsnames.h"

namespace
{
bool sameAny(const QString& a, std::initializer_list<QString> names)
{
    for (const QString& n : names)
        if (a.compare(n, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

constexpr int kAdditionalMessageSlots = 10;
} // namespace

// Maps the phase the request was in to that phase's failure, ignoring case; a state outside the
// three groups, such as one that has already failed, gives an empty text.
QString CKVRConsoleRules::failedRequestState(const QString& requestState)
{
    if (sameAny(requestState, {ConsoleNames::kStaging, ConsoleNames::kStaged}))
        return ConsoleNames::kStageFailed;
    if (sameAny(requestState, {ConsoleNames::kInstalling, ConsoleNames::kInstalledPendingReboot}))
        return ConsoleNames::kInstallFailed;
    if (sameAny(requestState, {ConsoleNames::kActivating, ConsoleNames::kActivated}))
        return SettingsNames::kActivateFailed;
    return QString();
}

HIntentList CKVRConsoleRules::additionalMessageList(const QString& messageId,
                                                    const QString& arguments, bool split)
{
    HIntentList list;
    HSharedPtr first(new CHIntent());
    first->setString(ConsoleNames::kMessageId, messageId);
    // Splitting "a,,b" keeps three arguments with an empty middle one, so later ones hold their
    // positions; unsplit it stays one argument with its commas. With no arguments the member is
    // not set at all.
    if (!arguments.isEmpty())
        first->setStringList(ConsoleNames::kMessageArgs,
                             split ? arguments.split(QLatin1Char(','), Qt::KeepEmptyParts)
                                   : QStringList{arguments});
    list.append(first);
    // The console shows a fixed number of message slots: the rest are cleared.
    for (int i = 1; i < kAdditionalMessageSlots; ++i) {
        HSharedPtr empty(new CHIntent());
        empty->setString(ConsoleNames::kMessageId, QString());
        list.append(empty);
    }
    return list;
}
