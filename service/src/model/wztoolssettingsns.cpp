#include "wztoolssettingsns.h"

#include "global.h"
#include "logger.h"
#include "optionrules.h"

namespace
{

// The BASELINEURI option's rule, with its option message on a refusal.
bool isBaselineUri(const QString& uri)
{
    QString value = uri;
    return COptionRules::validateOptionValue(COptionRules::BaselineUri, value, false);
}

bool isOneOf(const QString& value, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (value.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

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
    bool valid = true;
    bool ok = false;

    const QString baseline = getString(QStringLiteral("UriBaseline"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find Baseline uri in zuvo settings namespace"));
        valid = false;
    } else if (!isBaselineUri(baseline)) {
        ZUVO_LOG_INFO(QStringLiteral("Baseline uri value %1 is invalid").arg(masked(baseline)));
        valid = false;
    }

    const QString additional = getString(QStringLiteral("AdditionalBaseline"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find Additional Baseline uri in zuvo settings namespace"));
        valid = false;
    } else if (!isBaselineUri(additional)) {
        ZUVO_LOG_INFO(
            QStringLiteral("Additional Baseline uri value %1 is invalid").arg(masked(additional)));
        valid = false;
    }

    const QString status = getString(QStringLiteral("RequestStatus"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find request status in zuvo settings namespace"));
        valid = false;
    } else if (!isOneOf(status, {"Idle"}) &&
               !g_installStates.contains(status, Qt::CaseInsensitive)) {
        ZUVO_LOG_INFO(QStringLiteral("Request Status value %1 is invalid").arg(status));
        valid = false;
    }

    const QString mode = getString(QStringLiteral("OperationMode"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find Operation Mode in zuvo settings namespace"));
        valid = false;
    } else if (!isOneOf(mode, {"Offline", "Online"})) {
        ZUVO_LOG_INFO(QStringLiteral("Operation Mode value %1 is invalid").arg(mode));
        valid = false;
    }

    const HSharedPtr reboot = getHIntent(QStringLiteral("RebootOptions"), ok);
    if (!ok || !reboot) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find reboot options in zuvo settings namespace"));
        valid = false;
    } else {
        const qlonglong delay = reboot->getLongLong(QStringLiteral("DelaySeconds"), ok);
        if (!ok) {
            ZUVO_LOG_INFO(QStringLiteral("Unable to find reboot delay in zuvo settings namespace"));
            valid = false;
        } else if (!COptionRules::isInRange(COptionRules::RebootDelay, delay)) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot delay value %1 is invalid").arg(delay));
            valid = false;
        }
        const QString message = reboot->getString(QStringLiteral("RebootMessage"), ok);
        if (!ok) {
            ZUVO_LOG_INFO(
                QStringLiteral("Unable to find reboot message in zuvo settings namespace"));
            valid = false;
        } else if (QString value = message;
                   !COptionRules::validateOptionValue(COptionRules::RebootMessage, value, false)) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot message value %1 is invalid").arg(message));
            valid = false;
        }
        const QString action = reboot->getString(QStringLiteral("Action"), ok);
        if (!ok) {
            ZUVO_LOG_INFO(
                QStringLiteral("Unable to find reboot action in zuvo settings namespace"));
            valid = false;
        } else if (!COptionRules::isRebootAction(action)) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot action value %1 is invalid").arg(action));
            valid = false;
        }
    }

    getBool(QStringLiteral("RebootAllowed"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find reboot allowed flag in zuvo settings namespace"));
        valid = false;
    }
    return valid;
}
