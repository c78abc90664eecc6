/*
 * Maps option words to indexes and decides whether a value suits its option. fillOptionTable
 * splits one word table into a public and an internal lookup; an index from either selects the
 * rule in validateOptionValue, which leans on the small parsers and may rewrite the value in
 * place. A refusal normally ends in reportOptionError, which logs it and, unless quiet, prints it.
 * Nothing is remembered between calls: the tables belong to the caller, and the constants here are
 * only read.
 */
#include "optionrules.h"

#include "global.h"
#include "logger.h"
#include "messageidcode.h"

#include <QStringList>

namespace
{

// One row of the word table; isPublic chooses which of the two lookups receives the word.
struct OptionWord {
    const char* word;
    int index;
    bool isPublic;
};

// Words are stored in upper case and become exact hash keys. A new option needs an enum index and
// a row here, and also a case in validateOptionValue if its value is restricted, because an index
// without a case is accepted with any value.
const OptionWord kOptionWords[] = {
    {"POLLINGINTERVALINMINUTES", COptionRules::PollingIntervalInMinutes, true},
    {"MODE", COptionRules::Mode, true},
    {"STAGINGDIRECTORY", COptionRules::StagingDirectory, true},
    {"FORCE", COptionRules::Force, true},
    {"IGNOREWARNINGS", COptionRules::IgnoreWarnings, true},
    {"OPTIONALCOMPONENTS", COptionRules::OptionalComponents, true},
    {"ACTION", COptionRules::Action, true},
    {"REBOOTMESSAGE", COptionRules::RebootMessage, true},
    {"REBOOTDELAY", COptionRules::RebootDelay, true},
    {"BASELINEURI", COptionRules::BaselineUri, true},
    {"SAVELOGS", COptionRules::SaveLogs, true},
    {"STAGERETRYCOUNT", COptionRules::StageRetryCount, true},
    {"TPMBYPASSFLAG", COptionRules::TpmBypassFlag, true},
    {"OPERATIONREQUESTOR", COptionRules::OperationRequestor, false},
    {"ISSELFUPDATE", COptionRules::IsSelfUpdate, false},
    {"SELFUPDATESTATUS", COptionRules::SelfUpdateStatus, false},
    {"ZUVOCOMPNAME", COptionRules::ZuvoCompName, false},
    {"WZKORMPID", COptionRules::WzKormPid, false},
    {"REQUESTSTATUS", COptionRules::RequestStatus, false},
    {"BASELINEVERSION", COptionRules::BaselineVersion, false},
    {"INSTALLSTAGEOCCURREDMODE", COptionRules::InstallStageOccurredMode, true},
    {"VERIFY", COptionRules::Verify, false},
    {"REBOOTALLOWED", COptionRules::RebootAllowed, true},
    {"ENABLEVEXAQUEUEDUPDATES", COptionRules::EnableVexaQueuedUpdates, true},
    {"VEXAUSERNAME", COptionRules::VexaUserName, true},
    {"VEXAPASSWORD", COptionRules::VexaPassword, true},
    {"DIRECTDEPLOY", COptionRules::DirectDeploy, false},
    {"VEXACERTIFICATE", COptionRules::VexaCertificate, true},
    {"UPDATESUBOPERATIONALLOWED", COptionRules::UpdateSubOperationAllowed, false},
};

// Both bounds belong to the range.
struct Range {
    int index;
    qint64 low;
    qint64 high;
};

// RebootDelay, for example, accepts 60 and 3600 and refuses 59 and 3601. These limits are also the
// ones quoted in the refusal message.
const Range kRanges[] = {
    {COptionRules::PollingIntervalInMinutes, 2, 1440},
    {COptionRules::RebootDelay, 60, 3600},
    {COptionRules::StageRetryCount, 0, 10},
};

// Null for an option without a range. isInRange turns that into false, but validateOptionValue
// uses the result unchecked, so each option in its integer case must keep a row in kRanges.
const Range* rangeOf(int optionIndex)
{
    for (const Range& r : kRanges)
        if (r.index == optionIndex)
            return &r;
    return nullptr;
}

// Compares the whole value, ignoring case and without trimming: "true" matches TRUE, while " true"
// and an empty value do not.
bool isOneOf(const QString& value, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (value.compare(QLatin1String(w), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Splitting keeps empty parts, so an empty value arrives as one empty part and is refused, as is
// "SNMP,,DKM".
bool eachPartIsOneOf(const QStringList& parts, std::initializer_list<const char*> words)
{
    for (const QString& part : parts)
        if (!isOneOf(part, words))
            return false;
    return true;
}

// Constructed during this unit's static initialisation, so validateOptionValue must not be called
// from another unit's static initialiser that may run earlier.
const QString kTrueOrFalse = QStringLiteral("Invalid options: Supported values are true or false");

} // namespace

void COptionRules::fillOptionTable(OptionTable& publicOptions, OptionTable& internalOptions)
{
    publicOptions.clear();
    internalOptions.clear();
    // The conditional yields a reference to one of the caller's tables, so the insert changes that
    // table and not a copy.
    for (const OptionWord& o : kOptionWords)
        (o.isPublic ? publicOptions : internalOptions).insert(QLatin1String(o.word), o.index);
}

bool COptionRules::toInteger(const QString& text, qint64& value)
{
    bool ok = false;
    // Base 10 is fixed, so "0x10" fails, and so does 9223372036854775808, one above the 64-bit
    // maximum. On failure the caller's value stays untouched.
    const qint64 v = text.toLongLong(&ok, 10);
    if (ok)
        value = v;
    return ok;
}

bool COptionRules::isInRange(int optionIndex, qint64 value)
{
    const Range* r = rangeOf(optionIndex);
    return r && value >= r->low && value <= r->high;
}

bool COptionRules::isRebootAction(const QString& value)
{
    return isOneOf(value, {"Always", "Never", "Yes", "No", "IfNeeded"});
}

bool COptionRules::parseOptionalComponents(const QString& value)
{
    return eachPartIsOneOf(value.split(QLatin1Char(',')), {"None", "WBEM", "DKM", "SNMP"});
}

bool COptionRules::parseInstallationOptions(QString& value)
{
    const QStringList parts = value.split(QLatin1Char(','));
    // All words are checked before the rewrite: "firmware,all" becomes "ALL", while "ALL,other" is
    // refused and left as it was. Accepted lists without ALL keep their spelling and order.
    if (!eachPartIsOneOf(parts, {"None", "ALL", "SOFTWARE", "FIRMWARE", "REWRITE", "DOWNGRADE"}))
        return false;
    if (parts.contains(QStringLiteral("ALL"), Qt::CaseInsensitive))
        value = QStringLiteral("ALL");
    return true;
}

void COptionRules::reportOptionError(const QString& message, bool quiet)
{
    if (!quiet)
        CGlobal::printToConsole(message, true);
    // Logged even when quiet. The messages built in this unit quote limits and permitted words,
    // not the refused value.
    ZUVO_LOG_INFO(message);
}

bool COptionRules::isInternalOption(int optionIndex, const QString& /*value*/, bool allow,
                                    bool /*quiet*/)
{
    // Narrower than the internal table: DIRECTDEPLOY and UPDATESUBOPERATIONALLOWED are listed
    // there as internal, yet give false here even when allow is true.
    switch (optionIndex) {
    case OperationRequestor:
    case IsSelfUpdate:
    case SelfUpdateStatus:
    case ZuvoCompName:
    case WzKormPid:
    case RequestStatus:
    case BaselineVersion:
    case Verify:
        return allow;
    default:
        return false;
    }
}

bool COptionRules::validateOptionValue(int optionIndex, QString& value, bool quiet)
{
    QString message;
    // Each case returns true on acceptance. To refuse with a report it must set message before
    // break, since the code after the switch reports whatever message holds.
    switch (optionIndex) {
    case PollingIntervalInMinutes:
    case RebootDelay:
    case StageRetryCount: {
        // Text that is not a 64-bit decimal fails like a number out of range; the range is
        // checked on the whole value, not on its low 32 bits.
        qint64 number = 0;
        // With only the low 32 bits, 4294967356 would look like 60 and pass as a RebootDelay;
        // compared as a whole it is refused.
        if (toInteger(value, number) && isInRange(optionIndex, number))
            return true;
        const Range* r = rangeOf(optionIndex);
        message = QStringLiteral("Invalid options: Value given is out of range (%1-%2)")
                      .arg(r->low)
                      .arg(r->high);
        break;
    }
    case Mode:
        if (isOneOf(value, {"ONDEMAND", "AUTOSTAGE", "AUTODEPLOY", "AUTODEPLOYREBOOT"}))
            return true;
        message = QStringLiteral("Invalid options: Supported values are OnDemand, AutoStage, "
                                 "AutoDeploy or AutoDeployReboot");
        break;
    // Only emptiness is refused here. Whether the directory may be used is judged by
    // CStagingPathRules, which this function does not call.
    case StagingDirectory:
        if (!value.isEmpty())
            return true;
        message = QStringLiteral("Invalid options: Staging directory path cannot be empty");
        break;
    case Force:
        if (parseInstallationOptions(value))
            return true;
        message = QStringLiteral("Invalid options: Supported values are %1, %2, %3, %4, %5 or %6")
                      .arg(QStringLiteral("DOWNGRADE"), QStringLiteral("REWRITE"),
                           QStringLiteral("FIRMWARE"), QStringLiteral("SOFTWARE"),
                           QStringLiteral("ALL"), QStringLiteral("None"));
        break;
    case IgnoreWarnings:
    case SaveLogs:
    case TpmBypassFlag:
    case EnableVexaQueuedUpdates:
        if (isOneOf(value, {"TRUE", "FALSE"}))
            return true;
        message = kTrueOrFalse;
        break;
    case OptionalComponents:
        if (parseOptionalComponents(value))
            return true;
        message = QStringLiteral("Invalid options: Supported values are %1, %2, %3, or %4")
                      .arg(QStringLiteral("SNMP"), QStringLiteral("DKM"), QStringLiteral("WBEM"),
                           QStringLiteral("None"));
        break;
    case Action:
        if (isRebootAction(value))
            return true;
        message = QStringLiteral(
            "Invalid options: Supported values for rebootaction are Always, Never or IfNeeded");
        break;
    // 200 characters outside the basic plane take 400 UTF-16 units but count as 200, so they fit
    // the limit of 256. An empty message is accepted.
    case RebootMessage:
        // Characters, not UTF-16 units: a character outside the basic plane counts once.
        if (value.toUcs4().size() <= kMaxRebootMessageLength)
            return true;
        message = QStringLiteral(
                      "Invalid options: Maximum allowed length for rebootmessage is %1 characters")
                      .arg(kMaxRebootMessageLength);
        break;
    case BaselineUri: {
        // Only the start and the end of the text are examined, so a query after ".iso" makes the
        // value fail. None passes without a scheme.
        const bool scheme = value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                            value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
        if (isOneOf(value, {"None"}) ||
            (scheme && value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive)))
            return true;
        message = QStringLiteral(
            "Invalid options: Baselineuri value must start with http/https and end with .iso");
        break;
    }
    case InstallStageOccurredMode: {
        // The install-or-stage mode words are the names of these message ids.
        static const MessageIdCode kModes[] = {
            StagedInOnDemandMode,
            StagedInAutoMode,
            DeployedInOnDemandMode,
            DeployedInAutoMode,
            StagedInOnDemandVexaQueuedMode,
            StagedInAutoVexaQueuedMode,
            DeployedInOnDemandVexaQueuedMode,
            DeployedInAutoVexaQueuedMode,
        };
        if (value.isEmpty() || isOneOf(value, {"None"}))
            return true;
        for (MessageIdCode m : kModes)
            if (value.compare(CGlobal::messageIdName(m), Qt::CaseInsensitive) == 0)
                return true;
        // Returns directly because message is still empty here; a break would log an empty line.
        return false;
    }
    case RebootAllowed:
        if (isOneOf(value, {"TRUE", "FALSE"}))
            return true;
        if (isOneOf(value, {"YES", "NO"})) {
            // Only yes and no are rewritten. A value such as "TRUE" has already been accepted
            // above in its own case, so readers of the value must still ignore case.
            value = isOneOf(value, {"YES"}) ? QStringLiteral("True") : QStringLiteral("False");
            return true;
        }
        message = kTrueOrFalse;
        break;
    // Options without a case, such as VexaUserName and RequestStatus, and unknown indexes are
    // accepted with the value unchanged.
    default:
        return true;
    }
    reportOptionError(message, quiet);
    return false;
}
