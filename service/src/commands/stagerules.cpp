/*
 * Turns plain values into staging decisions: whether a run may start, what a result record holds,
 * and how names become filters, folders or versions. Callers gather settings and file names, pass
 * them in and act on the returned value; nothing here reads files or metadata, and the one side
 * effect is a log warning for an oversized retry delay. No state is kept between calls, so the
 * functions can be used in any order. State and mode texts mostly go through two small helpers
 * that ignore case, one for whole-text equality and one for containment.
 */
#include "stagerules.h"

#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"

namespace
{

const QString kOldDefaultStaging = QStringLiteral("/opt/wz/wzzuvo/stagingdirectory");

bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

bool has(const QString& text, const char* word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

} // namespace

// The limit itself is still inside the budget: 7200000 ms gives FileCopyError, 7200001 ms gives
// StagingTimeOutOccurred.
int CStageRules::copyFailureId(qint64 elapsedMs)
{
    return isPastBudget(elapsedMs) ? StagingTimeOutOccurred : FileCopyError;
}

int CStageRules::clampRetryCount(int stored)
{
    return qBound(0, stored, kMaxRetryCount);
}

int CStageRules::clampRetryDelaySeconds(int stored)
{
    // Only a value that is too large is logged. A negative one silently becomes 0, an immediate
    // retry.
    if (stored > kMaxRetryDelaySeconds)
        ZUVO_LOG_WARN(QStringLiteral("StageRetryDelay %1 is above a day; retrying after %2 seconds")
                          .arg(stored)
                          .arg(kMaxRetryDelaySeconds));
    return qBound(0, stored, kMaxRetryDelaySeconds);
}

// The text must end in ".iso", so a query string after the extension makes the check fail.
bool CStageRules::isBaselineUri(const QString& uri)
{
    return (uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) &&
           uri.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// Unlike most comparisons here this one respects case: "no" is not kept.
bool CStageRules::isRebootActionKept(const QString& action)
{
    return action == QLatin1String("IfNeeded") || action == QLatin1String("No");
}

bool CStageRules::isPlainName(const QString& name)
{
    // Trimming serves only to reject names made of blanks; a name with outer blanks can still
    // pass. ".." is refused anywhere, so "a..b.rpm" fails too.
    if (name.trimmed().isEmpty() || name.contains(QLatin1Char('/')) ||
        name.contains(QLatin1Char('\\')) || name.contains(QLatin1String("..")))
        return false;
    // Format characters, such as a zero-width space or a direction override, are refused along
    // with control characters, since they are invisible in a listing or log.
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return false;
    }
    return true;
}

// "a*b" becomes "a[*]b". A lone "]" needs no treatment, because it has no special meaning without
// an opening bracket.
QString CStageRules::escapeWildcards(const QString& name)
{
    // Directory listings read "*", "?" and "[" as wildcards; a set of one is the literal.
    QString out;
    out.reserve(name.size() + 8);
    for (const QChar c : name) {
        if (c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('['))
            out += QLatin1Char('[') + QString(c) + QLatin1Char(']');
        else
            out += c;
    }
    return out;
}

// "tool.scexe" loses six characters and gives "tool*"; "fw-1.2.rpm" loses four and gives
// "fw-1.2*". The lower bound of 0 matters because left() with a negative length returns the whole
// text.
QString CStageRules::keepPattern(const QString& fileName)
{
    const int cut = fileName.endsWith(QLatin1String(".scexe"), Qt::CaseInsensitive) ? 6 : 4;
    return escapeWildcards(fileName.left(qMax(0, fileName.size() - cut))) + QLatin1Char('*');
}

QString CStageRules::compsigFilter(const QString& fileName)
{
    const QString rpm = QStringLiteral(".rpm");
    // Splitting comes before escaping so that the "*" added by the join stays a wildcard: "fw.rpm"
    // splits into "fw" and "", which join to "fw*.compsig".
    QStringList pieces = fileName.split(rpm);
    for (QString& piece : pieces)
        piece = escapeWildcards(piece);
    return pieces.join(QStringLiteral("*.compsig"));
}

// Cuts at the first dot, so "tool-1.2.rpm" gives "tool-1_conf", whereas componentConfFolder gives
// "tool-1.2_conf" for the same name.
QString CStageRules::selfDiscoveryConfFolder(const QString& fileName)
{
    return fileName.section(QLatin1Char('.'), 0, 0) + QStringLiteral("_conf");
}

QString CStageRules::componentConfFolder(const QString& fileName)
{
    QString base = fileName;
    base.remove(QStringLiteral(".rpm"), Qt::CaseInsensitive);
    return base + QStringLiteral("_conf");
}

bool CStageRules::isOwnPackage(const QString& fileName)
{
    return fileName.toLower().contains(QLatin1String("zuvo"));
}

// "zuvo-3.5.0-1.linux.x86_64.rpm" gives "3.5.0-1". Without ".linux" the rest of the name stays,
// extension included.
QString CStageRules::ownPackageVersion(const QString& fileName)
{
    const QString lower = fileName.toLower();
    const QString marker = QStringLiteral("zuvo-");
    const int first = lower.indexOf(marker);
    if (first < 0)
        return QString();
    const int start = first + marker.size();
    const int second = lower.indexOf(marker, start);
    QString version = second < 0 ? lower.mid(start) : lower.mid(start, second - start);
    const int linux = version.indexOf(QLatin1String(".linux"));
    if (linux >= 0)
        version = version.left(linux);
    return version;
}

// The first matching rule wins, so a mode mismatch is reported before a wrong status, and a wrong
// status before a running update manager. An operation mode other than "Offline", the empty one
// included, counts as online.
CStageRules::GateOutcome CStageRules::gate(const GateInput& in)
{
    const bool offlineMode = same(in.operationMode, "Offline");
    if (in.offlineEnvironment && !offlineMode)
        return OfflineEnvironmentOnlineMode;
    if (!in.offlineEnvironment && offlineMode)
        return OnlineEnvironmentOfflineMode;
    if (!same(in.requestStatus, "Pending") && !same(in.requestStatus, "Staged") &&
        !same(in.requestStatus, "Scheduled"))
        return StateNotAllowed;
    if (in.updateManagerRunning)
        return UpdateManagerRunning;
    // Containment is enough: any mode text with "Auto" in it waits unless the permission text
    // includes "Stage" or "Ignore". An empty permission therefore waits.
    if (has(in.mode, "Auto") && !has(in.updateSubOperationAllowed, "Ignore") &&
        !has(in.updateSubOperationAllowed, "Stage"))
        return WaitingForInstruction;
    return Allowed;
}

// additionalIds and arguments are parallel lists. An id without arguments still gets an empty
// entry, or later arguments would belong to the wrong id.
CStageRules::ResultRecord CStageRules::stageResult(const ResultInput& in)
{
    ResultRecord out;
    out.state = in.state;
    // A waiting schedule takes the result over; "Activated" is exact here.
    if (in.schedulePending && in.state != QLatin1String("Activated") &&
        same(in.scheduleStatus, "Waiting")) {
        if (same(in.scheduleOption, "StageImmediatelyAndRetryAtDeployTime") &&
            same(in.state, "StageFailed")) {
            out.additionalIds << RetryStageAtScheduleTime;
            out.arguments << QStringList();
        }
        out.state = QStringLiteral("Scheduled");
    }
    // Tests the incoming state, because out.state may already be "Scheduled". The files form a
    // single argument: "a.rpm" and "b.rpm" become "a.rpm,b.rpm".
    if (in.hasFailedDependencies && same(in.state, "StageFailed")) {
        out.additionalIds << FailedDependencyComponent;
        out.arguments << QStringList(in.failedDependencyFiles.join(QLatin1Char(',')));
    }
    if (in.detailId != kNoDetail) {
        out.additionalIds << in.detailId;
        out.arguments << in.detailArguments;
    }
    return out;
}

// A chained call with queued work is allowed even during Installing, so that test must stay first.
// A Staged request is cleared only by a chained call, and states not named here are allowed.
bool CStageRules::clearAllowed(const QString& requestStatus, bool chained, bool vexaQueued)
{
    if (chained && vexaQueued)
        return true;
    if (same(requestStatus, "Staging") || same(requestStatus, "Installing") ||
        same(requestStatus, "InstalledPendingReboot"))
        return false;
    if (same(requestStatus, "Staged"))
        return chained;
    return true;
}

QString CStageRules::defaultStagingDirectory()
{
    return ZUVO_TEMP_DIR + QLatin1Char('/') + STAGING_DIRECTORY_NAME;
}

QString CStageRules::currentStagingDirectory(const QString& stored, bool& replaced)
{
    replaced = stored.compare(kOldDefaultStaging, Qt::CaseInsensitive) == 0;
    return replaced ? defaultStagingDirectory() : stored;
}

QString CStageRules::vexaVersionText(int generation, float version)
{
    return QStringLiteral("Vexa%1 %2").arg(generation).arg(double(version), 0, 'f', 2);
}
