// The option words of SET and of the settings files, and the rules their values must follow.
// The command record, the settings-file imports and the page checks all decide through these
// functions, so a value the command line refuses is refused on a page as well.
#pragma once

#include <QHash>
#include <QString>

class COptionRules
{
public:
    // Option indexes; there is no index 0.
    enum Option : int {
        PollingIntervalInMinutes = 1,
        Mode = 2,
        StagingDirectory = 3,
        Force = 4,
        IgnoreWarnings = 5,
        OptionalComponents = 6,
        Action = 7,
        RebootMessage = 8,
        RebootDelay = 9,
        BaselineUri = 10,
        SaveLogs = 11,
        StageRetryCount = 12,
        TpmBypassFlag = 13,
        OperationRequestor = 14,
        IsSelfUpdate = 15,
        SelfUpdateStatus = 16,
        ZuvoCompName = 17,
        WzKormPid = 18,
        RequestStatus = 19,
        BaselineVersion = 20,
        InstallStageOccurredMode = 21,
        Verify = 22,
        RebootAllowed = 23,
        EnableVexaQueuedUpdates = 24,
        VexaUserName = 25,
        VexaPassword = 26,
        DirectDeploy = 27,
        VexaCertificate = 28,
        UpdateSubOperationAllowed = 29,
    };

    // Upper-case option word -> option index.
    using OptionTable = QHash<QString, int>;

    static constexpr int kMaxRebootMessageLength = 256;

    // Empties both tables, then puts the 19 words a user may set into publicOptions and the 10
    // state keys only a settings file carries into internalOptions.
    static void fillOptionTable(OptionTable& publicOptions, OptionTable& internalOptions);

    // Whether the value is acceptable for the option; may rewrite it (FORCE to "ALL",
    // REBOOTALLOWED yes/no to "True"/"False"). A refused value is reported once through
    // reportOptionError, except for INSTALLSTAGEOCCURREDMODE, which fails silently.
    static bool validateOptionValue(int optionIndex, QString& value, bool quiet);

    // Prints the message (unless quiet) and always logs it.
    static void reportOptionError(const QString& message, bool quiet);

    // allow, for the state keys a self-update may carry through; false for any other index.
    static bool isInternalOption(int optionIndex, const QString& value, bool allow, bool quiet);

    // Comma-separated lists; parts are neither trimmed nor skipped when empty.
    static bool parseOptionalComponents(const QString& value);
    // A list naming ALL becomes "ALL"; a refused list is left unchanged.
    static bool parseInstallationOptions(QString& value);

    // --- the parts of the rules the page checks use without an option message ---
    // The decimal integer of the whole text (blanks around it allowed) in 64 bits.
    static bool toInteger(const QString& text, qint64& value);
    // The integer options (POLLINGINTERVALINMINUTES, REBOOTDELAY, STAGERETRYCOUNT): whether the
    // value lies in the option's range; false for any other index.
    static bool isInRange(int optionIndex, qint64 value);
    // Always, Never, Yes, No or IfNeeded, ignoring case.
    static bool isRebootAction(const QString& value);
};
