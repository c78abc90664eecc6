// CSetCommandExecutor: the option setters. Each changes only the working record it is given and
// appends its console text to the buffer it is given; the stored namespaces are read through
// the facade and written only by execute.
#include "setcommandexecutor.h"

#include "global.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"
#include "metadatainterface.h"
#include "secretmask.h"
#include "stagingpathrules.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

namespace
{

// Only the owner may list, enter or write the directory; the process umask can take bits away from
// this value but not add any.
constexpr mode_t kStagingMode = 0700;

bool is(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// A substring test, not a comparison: "autostage", "autodeploy" and "autodeployreboot" all contain
// "auto", which lets setMode treat them as one family.
bool has(const QString& a, const char* b)
{
    return a.contains(QLatin1String(b), Qt::CaseInsensitive);
}

QString trueFalse(bool v)
{
    return v ? QStringLiteral("true") : QStringLiteral("false");
}

// The password of a URI's user info, so that no log line shows it.
QString uriPassword(const QString& uri)
{
    return CSecretMask::uriSecret(uri);
}

// The child record taken out of the working copy, changed by change and stored back as a new
// record; false when it is missing or a write fails.
template <typename Change> bool changeChild(CHIntent& record, const QString& name, Change change)
{
    bool ok = false;
    const HSharedPtr stored = record.getHIntent(name, ok);
    if (!ok || !stored)
        return false;
    // The change works on a clone and setHIntent runs only after it has succeeded, so a change
    // that fails halfway is not stored back into the working record.
    HSharedPtr child(stored->clone());
    if (!change(*child))
        return false;
    return record.setHIntent(name, child, true);
}

// Writes the text to the ordinary log and, when a logger exists, to the audit log as well.
void auditModeChange(const QString& text)
{
    ZUVO_LOG(CLogger::Info, text, 7);
    if (g_logger)
        g_logger->auditLog(text, 0, QString(), false, 3, 1);
}

} // namespace

QString CSetCommandExecutor::stagingRefusal(const QString& path)
{
    // absolutePath also folds ".", ".." and doubled slashes, so the comparison refuses "/a/../b"
    // as well as a relative path. The caller has to pass the normalised form, or a trailing slash
    // would be enough for a refusal.
    if (QDir(path).absolutePath() != path)
        return QStringLiteral("it is not an absolute path");
    return CStagingPathRules::refusal(path);
}

// Compares in both directions, first the cleaned paths as text and then their resolved forms.
// Sharing only the start of a name is not nesting: "/a/bc" does not begin with "/a/b/".
bool CSetCommandExecutor::isSameOrNested(const QString& a, const QString& b)
{
    const auto inside = [](const QString& child, const QString& parent) {
        // The slash makes the prefix end at a path component. A parent that already ends in one,
        // such as "/", is kept, because "//" would match no cleaned path.
        const QString prefix = parent.endsWith(QLatin1Char('/')) ? parent : parent + '/';
        return child == parent || child.startsWith(prefix);
    };
    // An empty parent would give the prefix "/" and make every absolute path look nested, so
    // without a previous directory the answer is false.
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QString ca = QDir::cleanPath(a);
    const QString cb = QDir::cleanPath(b);
    if (inside(ca, cb) || inside(cb, ca))
        return true;
    // A link on the way may hide the nesting.
    const QString ra = CStagingPathRules::resolvedForm(ca);
    const QString rb = CStagingPathRules::resolvedForm(cb);
    // An empty resolved form is left out for the same reason as above; the pair then counts as
    // separate if the text comparison found nothing.
    return !ra.isEmpty() && !rb.isEmpty() && (inside(ra, rb) || inside(rb, ra));
}

bool CSetCommandExecutor::setPollingInterval(qint64 minutes, CHIntent& tools, QString& messages)
{
    // Both limits are allowed: 2 and 1440 are stored, 1 and 1441 are refused before the record is
    // touched. A failed write below returns false without a message.
    if (minutes < 2 || minutes > 1440) {
        messages +=
            QStringLiteral("Failed to set PollingIntervalInMinutes: Value given is out of range "
                           "(%1-%2)\n")
                .arg(2)
                .arg(1440);
        return false;
    }
    if (!tools.setLongLong(QStringLiteral("PollingIntervalInMinutes"), minutes))
        return false;
    messages += QStringLiteral("Set PollingIntervalInMinutes : %1\n").arg(minutes);
    return true;
}

bool CSetCommandExecutor::setStageRetryCount(qint64 count, CHIntent& settings, QString& messages)
{
    // Zero is a valid count. mountBaseline mounts before it looks at the retries left, so 0 still
    // means one mount attempt.
    if (count < 0 || count > 10) {
        messages +=
            QStringLiteral("Failed to set StageRetryCount: Value given is out of range (%1-%2)\n")
                .arg(0)
                .arg(10);
        return false;
    }
    if (!settings.setLongLong(QStringLiteral("StageRetryCount"), count))
        return false;
    messages += QStringLiteral("Set StageRetryCount: %1\n").arg(count);
    return true;
}

// Puts the new mode into the working record and asks the caller, through the two flags, to
// register or deregister the service. g_serviceMode is different: it is switched here at once and
// does not wait for the record to be stored.
bool CSetCommandExecutor::setMode(const QString& mode, CHIntent& tools, QString& messages,
                                  bool& registerRequested, bool& deregisterRequested)
{
    const QString stored = storedString(NS_ZUVO, QStringLiteral("Mode"));
    const QString serviceState = storedString(NS_ZUVO, QStringLiteral("ServiceState"));
    const bool disabled = is(serviceState, "Disabled");

    // An unchanged mode returns false with an information line, since there is nothing to store.
    // The exception is an automatic mode whose service is Disabled: the mode stays, but
    // registration is requested and the call succeeds.
    if (stored.compare(mode, Qt::CaseInsensitive) == 0) {
        if (has(stored, "auto") && disabled) {
            registerRequested = true;
            g_serviceMode = true;
            return true;
        }
        printInfo(QStringLiteral("Mode already set to %1").arg(mode));
        return false;
    }
    if (!tools.setString(QStringLiteral("Mode"), mode)) {
        messages += QStringLiteral("Failed to set Mode");
        return false;
    }
    messages += QStringLiteral("Set Mode: %1\n").arg(mode);

    // With g_isEsxi700 set no registration is requested and no text about the service is added;
    // the mode change itself still stands.
    const auto requestRegistration = [&] {
        if (!g_isEsxi700) {
            registerRequested = true;
            messages += QStringLiteral("Service will be registered and started");
        } else {
            registerRequested = false;
        }
    };
    // The cases from here on compare the mode stored before the call with the new one. Only a
    // change between ondemand and an automatic mode, or between automatic modes with a disabled
    // service, affects the service.
    if (is(stored, "ondemand") && has(mode, "auto")) {
        requestRegistration();
        auditModeChange(QStringLiteral("ZUVO's mode of operation is changing from OnDemand to "
                                       "Automatic"));
        g_serviceMode = true;
        return true;
    }
    if (has(stored, "auto") && is(mode, "ondemand")) {
        if (!g_isEsxi700) {
            deregisterRequested = true;
            messages += QStringLiteral("Service will be stopped and unregistered");
        } else {
            deregisterRequested = false;
        }
        auditModeChange(QStringLiteral("ZUVO's mode of operation is changing from Automatic to "
                                       "OnDemand"));
        g_serviceMode = false;
        return true;
    }
    // Moving from autostage to autodeploy needs registration only when the service is Disabled.
    // With the service enabled the new mode in the record is enough, and the method ends at the
    // last return.
    if (has(stored, "auto") && has(mode, "auto") && disabled) {
        requestRegistration();
        auditModeChange(
            QStringLiteral("ZUVO's mode of operation is changing from %1 to %2").arg(stored, mode));
        g_serviceMode = true;
        return true;
    }
    return true;
}

// Works in an order that leaves the recorded directory alone until the end: judge the path, create
// it, open it, check that it is empty, copy staged content, then write the new value. A false
// return at any step leaves the old path in the record.
bool CSetCommandExecutor::setStagingDirectory(const QString& previous, const QString& given,
                                              CHIntent& tools, QString& messages, bool& moved)
{
    // Naming the present directory again, even with a trailing slash, succeeds but does not touch
    // moved, so the caller can tell it from a real change.
    if (QDir::cleanPath(given) == QDir::cleanPath(previous)) {
        printInfo(QStringLiteral("Set StagingDirectory: %1\n").arg(given));
        return true;
    }
    // Trailing and doubled slashes only: "." and ".." parts are for the rules to judge, not
    // to fold away.
    const QString target = CStagingPathRules::normalised(given);
    const QString status = storedString(NS_SETTINGS, SettingsNames::kRequestStatus);
    if (target.startsWith(QLatin1Char('\\'))) {
        messages += QStringLiteral(
            "Failed to set StagingDirectory: Target directory cannot be a UNC path\n");
        return false;
    }
    // The new directory must be one the agent may stage in; the copy and the deletion of the
    // old one must not reach into each other.
    const QString refusal = stagingRefusal(target);
    // The log gets the exact reason, either the rule's own text or the nesting; the console gets
    // only the general line.
    if (!refusal.isEmpty() || isSameOrNested(target, previous)) {
        ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 refused: %2")
                           .arg(CStagingPathRules::printable(target),
                                refusal.isEmpty() ? QStringLiteral("it lies inside or around the "
                                                                   "current staging directory")
                                                  : refusal));
        messages +=
            QStringLiteral("Failed to set StagingDirectory: Target directory is not allowed\n");
        return false;
    }
    // mkdir creates just the last component, so a path whose parent does not exist ends here with
    // a failure. An existing target skips this step and is judged by the open below.
    if (!QFileInfo::exists(target)) {
        const QByteArray native = QFile::encodeName(target);
        if (::mkdir(native.constData(), kStagingMode) != 0) {
            messages += QStringLiteral(
                "Failed to set StagingDirectory: Target directory could not be created\n");
            return false;
        }
    }
    // What was judged by path is judged again as opened: a directory on the way swapped
    // since is seen as what it has become.
    QString late;
    if (!CStagingPathRules::open(target, late).isOpen()) {
        ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 refused: %2")
                           .arg(CStagingPathRules::printable(target), late));
        messages +=
            QStringLiteral("Failed to set StagingDirectory: Target directory is not allowed\n");
        return false;
    }
    // An import or a self update may point at a directory that already has content; in other calls
    // entries found here end the change.
    if (!m_importMode && !m_selfUpdate &&
        !QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) {
        messages +=
            QStringLiteral("Failed to set StagingDirectory: Target directory is not empty\n");
        return false;
    }
    // Staged, Scheduled and InstalledPendingReboot are the states whose staged files are carried
    // along; in Activated, for example, nothing is copied. The copy comes before the path is
    // written, so after a failed copy the record still names the old directory.
    if (is(status, "Staged") || is(status, "Scheduled") || is(status, "InstalledPendingReboot")) {
        if (!CGlobal::copyDirectory(previous, target, QStringList(), true, false, false,
                                    QStringList(), 0)) {
            messages += QStringLiteral("Failed to set StagingDirectory: Copy operation Failed\n");
            return false;
        }
        messages += QStringLiteral("Staged components moved to %1\n").arg(target);
    }
    if (!tools.setString(ZuvoNames::kStagingDirectory, target)) {
        messages += QStringLiteral("Failed to set StagingDirectory\n");
        return false;
    }
    messages += QStringLiteral("Set StagingDirectory: %1\n").arg(target);
    // Set only after the new path is in the record, so it is not raised by a failed change.
    moved = true;
    return true;
}

// Changes the installation options child through changeChild. Keywords are found anywhere in the
// value, so "DOWNGRADE,REWRITE" turns on two options and leaves the firmware and software options
// as they were.
bool CSetCommandExecutor::setForceOptions(const QString& value, CHIntent& settings,
                                          QString& messages)
{
    const QString failure = QStringLiteral("Failed to set ForceOptions\n");
    if (value.isEmpty()) {
        messages += failure;
        return false;
    }
    const QString status = storedString(NS_SETTINGS, SettingsNames::kRequestStatus);
    const bool ok = changeChild(settings, SettingsNames::kInstallationOptions, [&](CHIntent& o) {
        const QString all[] = {SettingsNames::kOptionDowngrade, SettingsNames::kOptionRewrite,
                               SettingsNames::kOptionFirmwareOnly,
                               SettingsNames::kOptionSoftwareOnly};
        if (has(value, "DOWNGRADE") && !o.setBool(SettingsNames::kOptionDowngrade, true))
            return false;
        if (has(value, "REWRITE") && !o.setBool(SettingsNames::kOptionRewrite, true))
            return false;
        if (has(value, "FIRMWARE") && !o.setBool(SettingsNames::kOptionFirmwareOnly, true))
            return false;
        if (has(value, "SOFTWARE") && !o.setBool(SettingsNames::kOptionSoftwareOnly, true))
            return false;
        for (const QString& m : all)
            if (has(value, "ALL") && !o.setBool(m, true))
                return false;
        // Runs after the other keywords and therefore wins: "ALL,None" first sets all four options
        // to true and then ends with all four false.
        for (const QString& m : all)
            if (has(value, "None") && !o.setBool(m, false))
                return false;
        return true;
    });
    if (!ok) {
        messages += failure;
        return false;
    }
    // The same change is stored in each case; only the advice differs. Once staged, the options
    // need a new stage command to have an effect, so the text says so.
    if (is(status, "staged"))
        messages += QStringLiteral("Set ForceOptions: %1\nCurrent deploy status is staged. For "
                                   "force options to take effect reissue the stage command\n")
                        .arg(value);
    else if (is(status, "pending"))
        messages += QStringLiteral("Set ForceOptions: %1\n").arg(value);
    else
        messages += QStringLiteral("Set ForceOptions: %1\nForce options will take effect during "
                                   "next stage/deploy operation\n")
                        .arg(value);
    return true;
}

// Works like setForceOptions, but has no "ALL" keyword. "DKM,SNMP" turns those two on and does not
// touch WBEM.
bool CSetCommandExecutor::setOptionalComponents(const QString& value, CHIntent& settings,
                                                QString& messages)
{
    const QString failure = QStringLiteral("Failed to set OptionalComponents\n");
    if (value.isEmpty()) {
        messages += failure;
        return false;
    }
    const QString status = storedString(NS_SETTINGS, SettingsNames::kRequestStatus);
    const bool ok = changeChild(settings, QStringLiteral("OptionalComponents"), [&](CHIntent& o) {
        const QString all[] = {QStringLiteral("DKM"), QStringLiteral("SNMP"),
                               QStringLiteral("WBEM")};
        for (const QString& m : all)
            if (value.contains(m, Qt::CaseInsensitive) && !o.setBool(m, true))
                return false;
        // Evaluated last, so "None" switches off even a component named in the same value.
        for (const QString& m : all)
            if (has(value, "None") && !o.setBool(m, false))
                return false;
        return true;
    });
    if (!ok) {
        messages += failure;
        return false;
    }
    if (is(status, "staged"))
        messages += QStringLiteral("Set OptionalComponents: %1\nCurrent deploy status is staged. "
                                   "For OptionalComponents to take effect reissue the stage "
                                   "command\n")
                        .arg(value);
    else if (is(status, "pending"))
        messages += QStringLiteral("Set OptionalComponents: %1\n").arg(value);
    else
        messages += QStringLiteral("Set OptionalComponents: %1\nOptionalComponents settings will "
                                   "take effect during next stage/deploy operation\n")
                        .arg(value);
    return true;
}

// An empty text or a negative delay means that the part was not given and stays as stored. With an
// empty action, an empty message and delay 0, only DelaySeconds is written, because 0 is a real
// delay.
bool CSetCommandExecutor::setRebootOptions(const QString& action, const QString& message,
                                           qint64 delay, CHIntent& settings, QString& messages)
{
    // The success lines are collected here and reach messages only after the child is stored. If
    // the second write fails, the user sees the failure line and not the line for the first
    // option.
    QString text;
    const bool ok = changeChild(settings, QStringLiteral("RebootOptions"), [&](CHIntent& o) {
        if (!action.isEmpty()) {
            const bool written = o.setString(QStringLiteral("Action"), action);
            text += QStringLiteral("Set RebootAction: %1\n").arg(action);
            if (!written)
                return false;
        }
        if (!message.isEmpty()) {
            if (!o.setString(QStringLiteral("RebootMessage"), message))
                return false;
            text += QStringLiteral("Set RebootMessage: %1\n").arg(message);
        }
        if (delay >= 0) {
            if (!o.setLongLong(QStringLiteral("DelaySeconds"), delay))
                return false;
            text += QStringLiteral("Set RebootDelay: %1\n").arg(delay);
        }
        return true;
    });
    if (!ok) {
        messages += QStringLiteral("Failed to set RebootOptions\n");
        return false;
    }
    text += QStringLiteral(
        "RebootOptions settings will take effect during the next activation operation\n");
    messages += text;
    return true;
}

// Stores the URI, then works out what follows from it: pendingRequested asks the caller for the
// pending state, the old version is emptied, and the queued updates flag is turned off for a real
// baseline.
bool CSetCommandExecutor::setBaselineUri(const QString& uri, CHIntent& settings, QString& messages,
                                         bool& pendingRequested, bool queuedFlagCall)
{
    // Before anything logs the URI: its password stays out of every log and record.
    CLogger::addSecret(uriPassword(uri));
    pendingRequested = false;
    bool result = settings.setString(SettingsNames::kUriBaseline, uri);
    if (!result) {
        messages += QStringLiteral("Failed to set Baseline URI\n");
        return false;
    }
    // Masking is done on a copy because the record has just received the URI as given, and only
    // the console text should have its credentials hidden.
    QString masked = uri;
    CGlobal::maskUriCredentials(masked);
    messages += QStringLiteral("Set Baseline URI: %1\n").arg(masked);

    const QString status = storedString(NS_SETTINGS, SettingsNames::kRequestStatus);
    const QString mode = storedString(NS_ZUVO, QStringLiteral("Mode"));
    // Skipped for a call that comes from the queued flag, for an import, and when the request is
    // already pending. The version is emptied because it belonged to the previous baseline;
    // failing to empty it is only logged.
    if (!queuedFlagCall && !m_importMode && !is(status, "pending")) {
        pendingRequested = true;
        if (settings.setString(SettingsNames::kUriBaselineVersion, QString()))
            ZUVO_LOG_INFO(QStringLiteral("Cleared Baseline version"));
        else
            ZUVO_LOG_INFO(QStringLiteral("Failed to clear Baseline version"));
        if (mode.startsWith(QLatin1String("Auto"), Qt::CaseInsensitive))
            messages += QStringLiteral("The Mode is already set to Auto. Service will pick up the "
                                       "new baseline setting automatically\n");
        else
            messages += QStringLiteral("Issue stage/deploy/deployreboot command for the new "
                                       "baseline setting to take effect\n");
    }
    // A baseline other than "None" ends queued updates. The flag is read from the stored settings
    // and changed in the working record; this write then decides the return value, even though the
    // URI is already in the record.
    if (!is(uri, "None") &&
        m_metadata->getBool(NS_SETTINGS, SettingsNames::kEnableVexaQueuedUpdates)) {
        result = settings.setBool(SettingsNames::kEnableVexaQueuedUpdates, false);
        ZUVO_LOG_INFO(result ? QStringLiteral("Succesfully disabled enablevexaqueuedupdates flag")
                             : QStringLiteral("Failed to disable enablevexaqueuedupdates flag"));
    }
    return result;
}

// A value other than true or false and a failed write end in the same failure line; the text for
// the accepted value is written as True or False whatever case was given.
bool CSetCommandExecutor::setTrueFalse(const QString& member, const QString& value,
                                       CHIntent& settings, QString& messages)
{
    if ((is(value, "true") || is(value, "false")) && settings.setBool(member, is(value, "true"))) {
        messages +=
            QStringLiteral("Set %1: %2\n")
                .arg(member, is(value, "true") ? QStringLiteral("True") : QStringLiteral("False"));
        return true;
    }
    messages += QStringLiteral("Failed to set %1\n").arg(member);
    return false;
}

bool CSetCommandExecutor::setRebootAllowed(const QString& value, CHIntent& settings,
                                           QString& messages)
{
    // Every value other than "true" in some case is stored as false, without the refusal that
    // setTrueFalse gives.
    const bool allowed = is(value, "TRUE");
    const bool written = settings.setBool(QStringLiteral("RebootAllowed"), allowed);
    messages += (written ? QStringLiteral("Successfully set reboot allowed flag to : %1")
                         : QStringLiteral("Failed to set reboot allowed flag to : %1"))
                    .arg(trueFalse(allowed));
    return written;
}

bool CSetCommandExecutor::setEnableQueuedUpdates(const QString& value, CHIntent& settings,
                                                 QString& messages)
{
    // The flag can be set only when the adapter reports Redfish; otherwise the record stays
    // unchanged.
    if (!m_metadata->kvrInterface()->adapter().isRedfish()) {
        messages +=
            QStringLiteral("Set enable Vexa queued flag is valid only on systems Ryn10 and above");
        return false;
    }
    // A value that is neither true nor false is refused without a console line, unlike the adapter
    // test above.
    if (!is(value, "TRUE") && !is(value, "FALSE"))
        return false;
    const bool enabled = is(value, "TRUE");
    const bool written = settings.setBool(SettingsNames::kEnableVexaQueuedUpdates, enabled);
    messages += (written ? QStringLiteral("Successfully set Enable Vexa queued update to : %1")
                         : QStringLiteral("Failed to set Enable Vexa queued update to : %1"))
                    .arg(trueFalse(enabled));
    return written;
}

// Strict about the value but silent: both a wrong value and a failed write only return false.
bool CSetCommandExecutor::setIsSelfUpdate(const QString& value, CHIntent& tools)
{
    if (!is(value, "true") && !is(value, "false"))
        return false;
    return tools.setBool(ZuvoNames::kIsSelfUpdate, is(value, "true"));
}

bool CSetCommandExecutor::setDirectDeploy(const QString& value, CHIntent& settings)
{
    // Anything but "true" stores false. When true, stageBaselineComponents copies the components
    // in every layout and stageRun does not launch the update manager to analyse them.
    const bool direct = is(value, "true");
    const bool written = settings.setBool(QStringLiteral("DirectDeploy"), direct);
    ZUVO_LOG_INFO(QStringLiteral("Setting DIRECT_DEPLOY=%1").arg(direct ? 1 : 0));
    return written;
}

bool CSetCommandExecutor::setUpdateManagerPid(const QString& value, CHIntent& tools)
{
    bool ok = false;
    qint64 pid = value.toLongLong(&ok, 10);
    // A text that is not a whole decimal number, such as "12ab", is stored as 0 instead of being
    // refused.
    return tools.setLongLong(QStringLiteral("WZKORMPID"), ok ? pid : 0);
}

// logFormat needs a %1 for the value. The line is logged whether or not the write succeeded; only
// the return value tells the outcome.
bool CSetCommandExecutor::setLoggedText(CHIntent& record, const QString& member,
                                        const QString& value, const QString& logFormat)
{
    const bool written = record.setString(member, value);
    ZUVO_LOG_INFO(logFormat.arg(value));
    return written;
}
