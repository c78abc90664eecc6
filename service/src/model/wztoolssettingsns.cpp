/*
 * Checks the agent's settings page member by member and collects the top-level names that cannot
 * be used. invalidMembers goes through both baseline URIs, the request status, the operation mode,
 * the reboot options and the reboot permission without stopping at the first failure, so one call
 * logs all it finds. validate reduces that list to yes or no. URIs pass through masked before they
 * reach the log.
 */
#include "wztoolssettingsns.h"

#include "global.h"
#include "logger.h"
#include "optionrules.h"

namespace
{

// The BASELINEURI option's rule; its option message is logged.
bool isBaselineUri(const QString& uri)
{
    QString value = uri;
    return COptionRules::validateOptionValue(COptionRules::BaselineUri, value, true);
}

// Compares whole words without regard to case: "OFFLINE" matches "Offline", "Off" does not.
bool isOneOf(const QString& value, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (value.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Takes its argument by value because the masking works in place; the caller's URI keeps its
// credentials.
QString masked(QString uri)
{
    CGlobal::maskUriCredentials(uri);
    return uri;
}

} // namespace

CWZToolsSettingsNS::CWZToolsSettingsNS()
{
    setClassName(QStringLiteral("CWZToolsSettingsNS"));
}

bool CWZToolsSettingsNS::validate() const
{
    return invalidMembers().isEmpty();
}

// The names come back in check order, each at most once, and an empty list means the page may be
// used.
QStringList CWZToolsSettingsNS::invalidMembers() const
{
    const QString baselineName = QStringLiteral("UriBaseline");
    const QString additionalName = QStringLiteral("AdditionalBaseline");
    const QString statusName = QStringLiteral("RequestStatus");
    const QString modeName = QStringLiteral("OperationMode");
    const QString rebootName = QStringLiteral("RebootOptions");
    const QString allowedName = QStringLiteral("RebootAllowed");
    QStringList invalid;
    // A sub-record is refused whole: the members name top-level members.
    const auto refuse = [&invalid](const QString& name) {
        if (!invalid.contains(name))
            invalid << name;
    };
    bool ok = false;

    const QString baseline = getString(baselineName, ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find Baseline uri in zuvo settings namespace"));
        refuse(baselineName);
    } else if (!isBaselineUri(baseline)) {
        ZUVO_LOG_INFO(QStringLiteral("Baseline uri value %1 is invalid").arg(masked(baseline)));
        refuse(baselineName);
    }

    // The additional baseline follows the same rule as the main one and has to be present: a page
    // without the member is refused, even if its main baseline is valid.
    const QString additional = getString(additionalName, ok);
    if (!ok) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find Additional Baseline uri in zuvo settings namespace"));
        refuse(additionalName);
    } else if (!isBaselineUri(additional)) {
        ZUVO_LOG_INFO(
            QStringLiteral("Additional Baseline uri value %1 is invalid").arg(masked(additional)));
        refuse(additionalName);
    }

    // Idle is tested separately and the remaining states come from the shared g_installStates, so
    // a state added to that list is accepted here without a change.
    const QString status = getString(statusName, ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find request status in zuvo settings namespace"));
        refuse(statusName);
    } else if (!isOneOf(status, {"Idle"}) &&
               !g_installStates.contains(status, Qt::CaseInsensitive)) {
        ZUVO_LOG_INFO(QStringLiteral("Request Status value %1 is invalid").arg(status));
        refuse(statusName);
    }

    const QString mode = getString(modeName, ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find Operation Mode in zuvo settings namespace"));
        refuse(modeName);
    } else if (!isOneOf(mode, {"Offline", "Online"})) {
        ZUVO_LOG_INFO(QStringLiteral("Operation Mode value %1 is invalid").arg(mode));
        refuse(modeName);
    }

    const HSharedPtr reboot = getHIntent(rebootName, ok);
    // A null sub-record counts as missing even if the getter reports success, because the else
    // branch dereferences it three times.
    if (!ok || !reboot) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find reboot options in zuvo settings namespace"));
        refuse(rebootName);
    } else {
        // Read as 64 bits and compared whole: 4294967301, whose low 32 bits are 5, is not mistaken
        // for a delay of 5.
        const qlonglong delay = reboot->getLongLong(QStringLiteral("DelaySeconds"), ok);
        if (!ok) {
            ZUVO_LOG_INFO(QStringLiteral("Unable to find reboot delay in zuvo settings namespace"));
            refuse(rebootName);
        } else if (!COptionRules::isInRange(COptionRules::RebootDelay, delay)) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot delay value %1 is invalid").arg(delay));
            refuse(rebootName);
        }
        const QString message = reboot->getString(QStringLiteral("RebootMessage"), ok);
        if (!ok) {
            ZUVO_LOG_INFO(
                QStringLiteral("Unable to find reboot message in zuvo settings namespace"));
            // The delay may already have refused RebootOptions. With both delay and message bad,
            // two lines are logged but the name is listed once, which is why refuse looks before
            // it adds.
            refuse(rebootName);
        } else if (QString value = message;
                   !COptionRules::validateOptionValue(COptionRules::RebootMessage, value, true)) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot message value %1 is invalid").arg(message));
            refuse(rebootName);
        }
        const QString action = reboot->getString(QStringLiteral("Action"), ok);
        if (!ok) {
            ZUVO_LOG_INFO(
                QStringLiteral("Unable to find reboot action in zuvo settings namespace"));
            refuse(rebootName);
        } else if (!COptionRules::isRebootAction(action)) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot action value %1 is invalid").arg(action));
            refuse(rebootName);
        }
    }

    // Only the presence of a readable boolean matters here, so the value is dropped: false is as
    // valid as true.
    getBool(allowedName, ok);
    if (!ok) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find reboot allowed flag in zuvo settings namespace"));
        refuse(allowedName);
    }
    return invalid;
}
