// The decisions of STAGE and CLEARSTAGING apart from their I/O: the staging budget, the gate,
// the additional ids of a stage result, the checks of names and URIs that come from outside,
// and the free-space arithmetic. Static functions of plain values, tested as tables.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class CStageRules
{
public:
    // One stage has 120 minutes from its start; the update manager's stage run needs more than
    // five of them left.
    static constexpr qint64 kStagingLimitMs = 7200000;
    static constexpr qint64 kLeastStageRunMs = 300000;
    static constexpr int kCopyLimitMs = 7200000;
    static constexpr quint64 kUpdateManagerMarginBytes = 1000000000ULL;
    static constexpr int kMaxRetryCount = 10;
    // A day: the pause's milliseconds stay well inside an int.
    static constexpr int kMaxRetryDelaySeconds = 86400;
    // A detail message id with no name: no detail.
    static constexpr int kNoDetail = 112;

    // --- the budget, as a function of the staging timer's milliseconds ---
    static bool isPastBudget(qint64 elapsedMs) { return elapsedMs > kStagingLimitMs; }
    // FileCopyError within the budget, StagingTimeOutOccurred after it.
    static int copyFailureId(qint64 elapsedMs);
    static qint64 remainingMs(qint64 elapsedMs) { return kStagingLimitMs - elapsedMs; }
    static bool stageRunMayStart(qint64 remainingMs) { return remainingMs > kLeastStageRunMs; }
    // The update manager's stage run: 2, 3 and 4 succeed, 0 and everything else fail.
    static bool isStageRunSuccess(int code) { return code == 2 || code == 3 || code == 4; }
    static int elapsedMinutes(qint64 elapsedMs) { return int(elapsedMs / 60000); }

    // --- settings from outside ---
    // The mount loop ends whatever is stored: 0..10 retries, pauses of 0 s up to a day.
    static int clampRetryCount(int stored);
    static int clampRetryDelaySeconds(int stored);
    // "http://" or "https://" ... ".iso", without regard to case.
    static bool isBaselineUri(const QString& uri);
    // RebootOptions whose Action is exactly one of these stay as they are.
    static bool isRebootActionKept(const QString& action);

    // --- names from data (baseline database, install set, reports, ZUVOCompName) ---
    // A name the staging steps may turn into a path or a filter: not empty, no "/", "\",
    // "..", or control character.
    static bool isPlainName(const QString& name);
    // The name as a directory-listing filter that matches only itself.
    static QString escapeWildcards(const QString& name);
    // "<name minus .scexe or its last four characters>*", escaped but for the trailing "*".
    static QString keepPattern(const QString& fileName);
    // ".rpm" (with case) replaced by "*.compsig", the rest escaped.
    static QString compsigFilter(const QString& fileName);
    // The self-discovery clean-up's folder: the name's part before its first "." + "_conf".
    static QString selfDiscoveryConfFolder(const QString& fileName);
    // The copy's folder: the name with ".rpm" removed (any case) + "_conf".
    static QString componentConfFolder(const QString& fileName);

    // --- the agent's own package ---
    static bool isOwnPackage(const QString& fileName);
    // The lower-cased name's text after the first "zuvo-" (up to a second "zuvo-"), cut before
    // the first ".linux"; empty without "zuvo-".
    static QString ownPackageVersion(const QString& fileName);

    // --- free space ---
    static quint64 updateManagerBytesRequired(quint64 size)
    {
        return 2 * size + kUpdateManagerMarginBytes;
    }
    static quint64 componentBytesRequired(quint64 size) { return 2 * size; }
    // Free space that could not be read never blocks staging.
    static bool hasRoom(quint64 required, bool freeKnown, quint64 freeBytes)
    {
        return !freeKnown || required <= freeBytes;
    }

    // --- the gate ---
    enum GateOutcome {
        Allowed,
        OfflineEnvironmentOnlineMode,
        OnlineEnvironmentOfflineMode,
        StateNotAllowed,
        UpdateManagerRunning,
        WaitingForInstruction,
    };
    struct GateInput {
        bool offlineEnvironment;
        QString operationMode;
        QString requestStatus;
        bool updateManagerRunning;
        QString mode;
        QString updateSubOperationAllowed;
    };
    static GateOutcome gate(const GateInput& input);

    // --- the additional ids of a stage result ---
    struct ResultInput {
        QString state;
        bool schedulePending;
        QString scheduleStatus;
        QString scheduleOption;
        bool hasFailedDependencies;
        QStringList failedDependencyFiles;
        int detailId;
        QStringList detailArguments;
    };
    struct ResultRecord {
        QString state;
        QList<int> additionalIds;
        QList<QStringList> arguments;
    };
    static ResultRecord stageResult(const ResultInput& input);

    // --- clear staging ---
    static bool clearAllowed(const QString& requestStatus, bool chained, bool vexaQueued);
    // The stored staging directory, or the current default when it is the old one (any case).
    static QString currentStagingDirectory(const QString& stored, bool& replaced);
    static QString defaultStagingDirectory();

    // "Vexa<generation> <version with two decimals>".
    static QString vexaVersionText(int generation, float version);
};
