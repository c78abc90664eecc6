#include "wztoolssettingsns.h"

#include "global.h"
#include "logger.h"

namespace {

bool isBaselineUri(const QString& uri)
{
    if (uri == QLatin1String("None"))
        return true;
    const bool scheme = uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                        || uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    return scheme && uri.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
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
        ZUVO_LOG_INFO(QStringLiteral("Unable to find Additional Baseline uri in zuvo settings namespace"));
        valid = false;
    } else if (!isBaselineUri(additional)) {
        ZUVO_LOG_INFO(QStringLiteral("Additional Baseline uri value %1 is invalid").arg(masked(additional)));
        valid = false;
    }

    const QString status = getString(QStringLiteral("RequestStatus"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find request status in zuvo settings namespace"));
        valid = false;
    } else if (!isOneOf(status, {"Idle", "Pending", "Staging", "Staged", "StageFailed", "Installing",
                                 "InstalledPendingReboot", "InstallFailed", "Activating",
                                 "ActivateFailed", "Activated", "ScheduleFailed", "Scheduled"})) {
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
        const int delay = static_cast<int>(reboot->getLongLong(QStringLiteral("DelaySeconds"), ok));
        if (!ok) {
            ZUVO_LOG_INFO(QStringLiteral("Unable to find reboot delay in zuvo settings namespace"));
            valid = false;
        } else if (delay < 60 || delay > 3600) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot delay value %1 is invalid").arg(delay));
            valid = false;
        }
        const QString message = reboot->getString(QStringLiteral("RebootMessage"), ok);
        if (!ok) {
            ZUVO_LOG_INFO(QStringLiteral("Unable to find reboot message in zuvo settings namespace"));
            valid = false;
        } else if (message.size() > 256) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot message value %1 is invalid").arg(message));
            valid = false;
        }
        const QString action = reboot->getString(QStringLiteral("Action"), ok);
        if (!ok) {
            ZUVO_LOG_INFO(QStringLiteral("Unable to find reboot action in zuvo settings namespace"));
            valid = false;
        } else if (!isOneOf(action, {"Always", "Never", "Yes", "No", "IfNeeded"})) {
            ZUVO_LOG_INFO(QStringLiteral("Reboot action value %1 is invalid").arg(action));
            valid = false;
        }
    }

    getBool(QStringLiteral("RebootAllowed"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find reboot allowed flag in zuvo settings namespace"));
        valid = false;
    }
    return valid;
}
