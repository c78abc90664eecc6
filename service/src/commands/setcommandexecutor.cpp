// CSetCommandExecutor: construction, the run over the parameter records and the final writes.
#include "setcommandexecutor.h"

#include "global.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"
#include "metadatainterface.h"
#include "optionrules.h"
#include "stagingpathrules.h"
#include "wztoolsnames.h"
#include "wztoolssettingsnames.h"

#include <QFileInfo>

namespace
{
const QString kTools = NS_ZUVO;
const QString kSettings = NS_SETTINGS;
// Value stored in UpdateSubOperationAllowed whenever dispatch handles a baseline URI, makes the
// administrator the requestor, or drops the baseline in favour of queued updates.
const QString kIgnore = QStringLiteral("Ignore");

// An operator's option; the internal ones are refused silently outside a self-update, and an
// export names them all.
bool isPublicOption(int index)
{
    // Built once, on the first call; later calls only search the finished list. The internal
    // options are filled in as well, because the call fills both tables, and are then dropped.
    static const QList<int> indexes = [] {
        COptionRules::OptionTable publicOptions, internalOptions;
        COptionRules::fillOptionTable(publicOptions, internalOptions);
        return publicOptions.values();
    }();
    return indexes.contains(index);
}

// Base 10 only. Text that is not wholly a number, or that overflows 64 bits, gives 0: "15" gives
// 15, "15min" gives 0. The setter that receives the result cannot tell such a 0 from one the
// operator typed.
qint64 toInteger(const QString& value)
{
    bool ok = false;
    const qint64 n = value.toLongLong(&ok, 10);
    return ok ? n : 0;
}

// What each option's setter writes. These go to the controller whenever the option applies,
// also when the local copy already holds the value: a console may have changed the page.
struct OptionMember {
    int index;
    bool tool; // the tool namespace, else the settings namespace
    const char* member;
};

// An index may have several rows, and each matching row is noted: BaselineUri lists both
// UriBaseline and UpdateSubOperationAllowed. Several indexes may also share a member, as the three
// reboot options do with RebootOptions. The tool flag must agree with the record dispatch changes
// for that option, or the member is named for the wrong namespace write. A new option needs a row
// here, otherwise a value equal to the local one is not sent.
const OptionMember kOptionMembers[] = {
    {COptionRules::PollingIntervalInMinutes, true, "PollingIntervalInMinutes"},
    {COptionRules::Mode, true, "Mode"},
    {COptionRules::StagingDirectory, true, "StagingDirectory"},
    {COptionRules::Force, false, "InstallationOptions"},
    {COptionRules::IgnoreWarnings, false, "IgnoreWarnings"},
    {COptionRules::OptionalComponents, false, "OptionalComponents"},
    {COptionRules::Action, false, "RebootOptions"},
    {COptionRules::RebootMessage, false, "RebootOptions"},
    {COptionRules::RebootDelay, false, "RebootOptions"},
    {COptionRules::BaselineUri, false, "UriBaseline"},
    {COptionRules::BaselineUri, false, "UpdateSubOperationAllowed"},
    {COptionRules::SaveLogs, false, "SaveLogs"},
    {COptionRules::StageRetryCount, false, "StageRetryCount"},
    {COptionRules::TpmBypassFlag, false, "TpmByPassFlag"},
    {COptionRules::OperationRequestor, true, "OperationRequestor"},
    {COptionRules::IsSelfUpdate, true, "IsSelfUpdate"},
    {COptionRules::SelfUpdateStatus, true, "SelfUpdateStatus"},
    {COptionRules::ZuvoCompName, true, "ZUVOCompName"},
    {COptionRules::WzKormPid, true, "WZKORMPID"},
    {COptionRules::RequestStatus, false, "RequestStatus"},
    {COptionRules::BaselineVersion, false, "UriBaselineVersion"},
    {COptionRules::InstallStageOccurredMode, false, "InstallOrStageOccurredViaMode"},
    {COptionRules::Verify, true, "Verify"},
    {COptionRules::RebootAllowed, false, "RebootAllowed"},
    {COptionRules::EnableVexaQueuedUpdates, false, "EnableVexaQueuedUpdates"},
    {COptionRules::DirectDeploy, false, "DirectDeploy"},
    {COptionRules::UpdateSubOperationAllowed, false, "UpdateSubOperationAllowed"},
};

// Keeps first-seen order and skips names already present, so three reboot options in one run still
// name RebootOptions once.
void addMembers(QStringList& to, const QStringList& names)
{
    for (const QString& name : names)
        if (!to.contains(name))
            to << name;
}
} // namespace

// Collects member names from two sources. The table counts only if the setter took the value, and
// covers values equal to the local copy; the comparison with the earlier copies runs regardless
// and catches side effects the table does not list. With OperationRequestor set to the
// administrator, the table gives OperationRequestor and the comparison gives
// UpdateSubOperationAllowed, if that was not "Ignore" before.
void CSetCommandExecutor::noteMembers(Run& run, int index, const CHIntent& toolsBefore,
                                      const CHIntent& settingsBefore)
{
    if (run.applied)
        for (const OptionMember& m : kOptionMembers)
            if (m.index == index)
                addMembers(m.tool ? run.toolMembers : run.settingsMembers,
                           {QLatin1String(m.member)});
    addMembers(run.toolMembers, MetadataInterface::changedMembers(toolsBefore, run.tools));
    addMembers(run.settingsMembers,
               MetadataInterface::changedMembers(settingsBefore, run.settings));
}

// The three helper executors may be null: without a backup that step is skipped, while a missing
// registration or deregistration makes a Mode change that asks for it end with result 1.
CSetCommandExecutor::CSetCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                                         const QList<HSharedPtr>& parameters,
                                         CommandExecutorPtr registration,
                                         CommandExecutorPtr deregistration,
                                         CommandExecutorPtr backup, const QString& applicationPath,
                                         bool importMode)
    : CCommandExecutor(serviceMode, quiet, metadata), m_parameters(parameters),
      m_register(registration), m_deregister(deregistration), m_backup(backup),
      m_applicationPath(applicationPath), m_importMode(importMode)
{
}

CSetCommandExecutor::~CSetCommandExecutor() = default;

// Replaces the whole list; the next execute works through the new records in their order.
void CSetCommandExecutor::setParameterList(QList<HSharedPtr> parameters)
{
    m_parameters = parameters;
}

void CSetCommandExecutor::printInfo(const QString& text)
{
    printMessage(text, true, true, Information, 0);
}

// Only reports. The caller sets the result itself, and a failed removal of the old staging
// directory is printed here without failing the command.
void CSetCommandExecutor::printError(const QString& text)
{
    printMessage(text, true, true, Error, 0);
}

void CSetCommandExecutor::printWarning(const QString& text)
{
    printMessage(text, true, true, Warning, 0);
}

QString CSetCommandExecutor::storedString(const QString& ns, const QString& property)
{
    return m_metadata->getString(ns, property);
}

// Looks only at the start and the end of the text, in any letter case; host and path are not
// examined. A file share path fails on the prefix, and a web address with a query after ".iso"
// fails on the ending.
bool CSetCommandExecutor::isBaselineUriValid(int index, const QString& value)
{
    if (index != COptionRules::BaselineUri)
        return true;
    if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        return true;
    const bool web = value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                     value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    return web && value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// Names from the latest run, without repeats. A record that carries no parameter_name is never
// listed, even when its option was refused.
QStringList CSetCommandExecutor::failedOptions() const
{
    return m_failedOptions;
}

// Holds settings members only, not those of the tool namespace. The changed members are added just
// before the namespace write, so they are listed even if that write then fails.
QStringList CSetCommandExecutor::settingsWritten() const
{
    return m_settingsWritten;
}

// Reads both namespaces once, applies the records in order to these working copies, and leaves the
// writing to finish, so many options cost one write per namespace. A refused or invalid option
// does not stop the ones after it.
int CSetCommandExecutor::execute()
{
    m_failedOptions.clear();
    m_settingsWritten.clear();
    Run run;
    run.tools = m_metadata->readToolsFromDB();
    run.settings = m_metadata->readToolsSettingsFromDB();
    // A refusal on the command line fails the command even when other options were written.
    int refusal = 0;

    for (const HSharedPtr& parameter : m_parameters) {
        if (!parameter)
            continue;
        bool ok = false;
        const qlonglong wide = parameter->getLongLong(QStringLiteral("parameter_index"), ok);
        // A record without a readable index is skipped silently: it neither fails the command nor
        // appears among the failed options.
        if (!ok)
            continue;
        // Only the low 32 bits count, reinterpreted as a signed int: 4294967306 becomes 10, and -1
        // stays -1.
        const int index = int(quint32(quint64(wide) & 0xffffffffu));
        const QString value = parameter->getString(QStringLiteral("parameter_value"), ok);
        // Noted before the gate judges the option, so it holds even if the option itself is
        // refused. The Mode case in dispatch reads the flag, so an IsSelfUpdate record must stand
        // before the Mode record to influence it.
        if (index == COptionRules::IsSelfUpdate && ok &&
            value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            m_selfUpdate = true;
        if (!ok)
            continue;
        // The options refused or not applied, by name, for an import that names them.
        const auto notApplied = [this, &parameter] {
            bool named = false;
            const QString name = parameter->getString(QStringLiteral("parameter_name"), named);
            if (named && !name.isEmpty() && !m_failedOptions.contains(name))
                m_failedOptions << name;
        };
        if (!isOptionChangeAllowed(index, value)) {
            // Kept in two places on purpose: finish overwrites run.result when it writes a
            // namespace, while refusal survives until the end. If a later record is refused for
            // another reason, the later code wins, for example 15 and then 16 gives 16.
            run.result = kRefused;
            refusal = kRefused;
            // Internal options and values equal to the stored ones still count as refused with 15;
            // they are just not named.
            if (isPublicOption(index) && !isAlreadyStored(index, value))
                notApplied();
            continue;
        }
        if (!isBaselineUriValid(index, value)) {
            printError(QStringLiteral("Argument value provided is invalid %1").arg(index));
            run.result = kInvalidValue;
            refusal = kInvalidValue;
            notApplied();
            continue;
        }
        // The flag is set aside and cleared so that after dispatch it speaks for this option
        // alone. If the first option failed and the second works, the second is not named as
        // failed, yet the flag is true again once the earlier value is merged back.
        const bool failedBefore = run.setterFailed;
        run.setterFailed = false;
        run.applied = false;
        // Both copies must be taken before dispatch, since noteMembers finds side effects by
        // comparing them with the changed records.
        const CHIntent toolsBefore(run.tools);
        const CHIntent settingsBefore(run.settings);
        dispatch(run, index, value);
        noteMembers(run, index, toolsBefore, settingsBefore);
        if (run.setterFailed)
            notApplied();
        run.setterFailed |= failedBefore;
    }

    // Printed before anything is written, so these messages describe the working copies and may be
    // followed by a write error.
    if (!run.settingsMessages.isEmpty())
        printMessage(run.settingsMessages, false, true, Information, 0);
    if (!run.toolMessages.isEmpty())
        printMessage(run.toolMessages, false, true, Information, 0);

    finish(run);
    // A failed write or service action ends here, without a backup. So does a run whose only
    // outcome was a refusal: nothing was written, and run.result still holds 15 or 16, in import
    // mode too.
    if (run.result != 0)
        return run.result;
    // Also reached when no option changed anything but none was refused. The backup's own result
    // is ignored.
    if (m_backup)
        m_backup->execute();
    // An import that got this far succeeds even if some options were refused; failedOptions tells
    // the caller which.
    if (m_importMode)
        return 0;
    // A refusal outranks a failed setter: one option refused with 15, one written and one failed
    // gives 15, not 1.
    if (refusal == 0 && run.setterFailed)
        return kSetterFailed;
    return refusal;
}

// Passes one option to its setter and records the outcome in run. The setters get the working
// records, and the changed flags decide which namespaces finish writes. An index without a case
// leaves run as it was, so it counts neither as applied nor as failed.
void CSetCommandExecutor::dispatch(Run& run, int index, const QString& value)
{
    CHIntent& tools = run.tools;
    CHIntent& settings = run.settings;
    QString& sm = run.settingsMessages;
    QString& tm = run.toolMessages;
    // A setter's false means its option changed nothing: on the command line that is a failure,
    // except for a Mode that is already the requested one.
    const auto tool = [&run](bool changed) {
        // toolChanged and setterFailed accumulate, while applied is overwritten, because
        // noteMembers asks about the current option only.
        run.toolChanged |= changed;
        run.setterFailed |= !changed;
        run.applied = changed;
    };
    const auto setting = [&run](bool changed) {
        run.settingsChanged |= changed;
        run.setterFailed |= !changed;
        run.applied = changed;
    };

    switch (index) {
    case COptionRules::PollingIntervalInMinutes:
        tool(setPollingInterval(toInteger(value), tools, tm));
        break;
    case COptionRules::Mode: {
        QString mode = value;
        bool ok = false;
        // Read from the working copy, so a value set by an earlier record of the same import
        // counts.
        const QString via = settings.getString(SettingsNames::kInstallOrStageOccurredViaMode, ok);
        if (m_metadata->kvrInterface()->adapter().isRedfish() && ok && m_selfUpdate &&
            m_importMode &&
            (via.compare(QLatin1String("DeployedInOnDemandVexaQueuedMode"), Qt::CaseInsensitive) ==
                 0 ||
             via.compare(QLatin1String("DeployedInOnDemandMode"), Qt::CaseInsensitive) == 0))
            mode = QStringLiteral("autostage");
        // Compares with the mode after the possible switch to "autostage", not with the value in
        // the record.
        const bool alreadySet =
            storedString(kTools, QStringLiteral("Mode")).compare(mode, Qt::CaseInsensitive) == 0;
        const bool changed =
            setMode(mode, tools, tm, run.registerRequested, run.deregisterRequested);
        run.toolChanged |= changed;
        run.setterFailed |= !changed && !alreadySet;
        run.applied = changed;
        // Set even if setMode changed nothing; finish looks at it only once the tool namespace has
        // been written.
        run.modeGiven = true;
        break;
    }
    case COptionRules::StagingDirectory: {
        bool ok = false;
        // Kept in run because finish removes the old directory after the new path is stored. If
        // the member cannot be read, the option is passed over without counting as a failure.
        run.previousStagingDirectory = tools.getString(ZuvoNames::kStagingDirectory, ok);
        if (!ok)
            break;
        tool(setStagingDirectory(run.previousStagingDirectory, value, tools, tm, run.stagingMoved));
        break;
    }
    case COptionRules::Force:
        setting(setForceOptions(value, settings, sm));
        break;
    case COptionRules::IgnoreWarnings:
        setting(setTrueFalse(SettingsNames::kIgnoreWarnings, value, settings, sm));
        break;
    case COptionRules::OptionalComponents:
        setting(setOptionalComponents(value, settings, sm));
        break;
    case COptionRules::Action:
        // The three reboot options share one setter: each passes its own value and fills the other
        // two places with an empty string or -1. A delay that is not a number arrives as 0, not as
        // -1.
        setting(setRebootOptions(value, QString(), -1, settings, sm));
        break;
    case COptionRules::RebootMessage:
        setting(setRebootOptions(QString(), value, -1, settings, sm));
        break;
    case COptionRules::RebootDelay:
        setting(setRebootOptions(QString(), QString(), toInteger(value), settings, sm));
        break;
    case COptionRules::BaselineUri:
        setting(setBaselineUri(value, settings, sm, run.pendingRequested, false));
        // Done whatever the setter returned, but it reaches the controller only if this or another
        // option marks the settings as changed.
        settings.setString(SettingsNames::kUpdateSubOperationAllowed, kIgnore);
        break;
    case COptionRules::SaveLogs:
        setting(setTrueFalse(QStringLiteral("SaveLogs"), value, settings, sm));
        break;
    case COptionRules::StageRetryCount:
        setting(setStageRetryCount(toInteger(value), settings, tm));
        break;
    case COptionRules::TpmBypassFlag:
        setting(setTrueFalse(QStringLiteral("TpmByPassFlag"), value, settings, sm));
        break;
    case COptionRules::OperationRequestor:
        tool(tools.setString(ZuvoNames::kOperationRequestor, value));
        if (value.compare(ZuvoNames::kRequestorAdministrator, Qt::CaseInsensitive) == 0) {
            settings.setString(SettingsNames::kUpdateSubOperationAllowed, kIgnore);
            // The tool helper marks only the tool namespace. Without this line, the "Ignore" just
            // set would stay in the working copy unless another option changed the settings.
            run.settingsChanged = true;
        }
        break;
    case COptionRules::IsSelfUpdate:
        tool(setIsSelfUpdate(value, tools));
        break;
    case COptionRules::SelfUpdateStatus:
        tool(tools.setString(QStringLiteral("SelfUpdateStatus"), value));
        break;
    case COptionRules::ZuvoCompName:
        tool(tools.setString(QStringLiteral("ZUVOCompName"), value));
        break;
    case COptionRules::WzKormPid:
        tool(setUpdateManagerPid(value, tools));
        break;
    case COptionRules::RequestStatus:
        setting(settings.setString(SettingsNames::kRequestStatus, value));
        break;
    case COptionRules::BaselineVersion:
        setting(settings.setString(SettingsNames::kUriBaselineVersion, value));
        break;
    case COptionRules::InstallStageOccurredMode:
        setting(setLoggedText(settings, SettingsNames::kInstallOrStageOccurredViaMode, value,
                              QStringLiteral("Setting occuredmode=%1")));
        break;
    case COptionRules::Verify:
        tool(setLoggedText(tools, QStringLiteral("Verify"), value,
                           QStringLiteral("Setting autoVerify=%1")));
        break;
    case COptionRules::RebootAllowed:
        setting(setRebootAllowed(value, settings, sm));
        break;
    case COptionRules::EnableVexaQueuedUpdates:
        setting(setEnableQueuedUpdates(value, settings, sm));
        // Queued updates and a baseline URI exclude each other.
        if (run.settingsChanged && !m_importMode &&
            value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
            // Withdraws a pending request made by an earlier baseline option in the same run. The
            // call below gets a throwaway flag, so clearing the baseline cannot raise the request
            // again.
            run.pendingRequested = false;
            sm += QLatin1Char('\n');
            bool ignored = false;
            setBaselineUri(SettingsNames::kNoBaseline, settings, sm, ignored, true);
            settings.setString(SettingsNames::kUpdateSubOperationAllowed, kIgnore);
        }
        break;
    case COptionRules::DirectDeploy:
        setting(setDirectDeploy(value, settings));
        break;
    case COptionRules::UpdateSubOperationAllowed:
        setting(setLoggedText(settings, SettingsNames::kUpdateSubOperationAllowed, value,
                              QStringLiteral("Setting updatesuboperationallowed = %1")));
        break;
    case COptionRules::VexaUserName:
    case COptionRules::VexaPassword:
        // On the command line the runner has dealt with them; a settings file's credentials
        // are stored by nothing, so an import names them as not applied.
        run.setterFailed |= m_importMode;
        break;
    default:
        break;
    }
}

// Writes straight through the facade, not through the working copies, so it belongs after the
// namespace writes; a requestor given as an option would otherwise be written over it.
// DirectDeploy is switched off only once the requestor is stored. A failure is logged and leaves
// the command's result alone.
void CSetCommandExecutor::requestorStep()
{
    if (m_metadata->setString(kTools, ZuvoNames::kOperationRequestor,
                              ZuvoNames::kRequestorAdministrator) == 0) {
        ZUVO_LOG_INFO(QStringLiteral("Set operation requestor to OS Administrator"));
        m_metadata->setBool(kSettings, QStringLiteral("DirectDeploy"), false);
        m_settingsWritten << QStringLiteral("DirectDeploy");
    } else {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to set operation requestor to OS Administrator"));
    }
}

// Writes the settings first, then the tool namespace, then runs the steps that depend on the
// stored tool values. A failed settings write leaves the tool namespace untouched, but a failed
// tool write does not undo the settings. run.result holds the latest step's code, so a successful
// write replaces an earlier 15 with 0.
void CSetCommandExecutor::finish(Run& run)
{
    if (run.settingsChanged) {
        CWZToolsSettingsNS copy(run.settings);
        m_settingsWritten << run.settingsMembers;
        run.result = m_metadata->setToolsSettings(copy, run.settingsMembers);
        if (run.result != 0) {
            printError(QStringLiteral("Failed to write into ZUVO settings namespace"));
            if (run.pendingRequested)
                requestorStep();
            return;
        }
        if (run.pendingRequested) {
            // Written separately after the settings, so the pending state is never stored ahead of
            // the baseline it refers to. If this write fails, it is only logged and the command
            // goes on.
            if (m_metadata->setString(kSettings, SettingsNames::kRequestStatus,
                                      QStringLiteral("Pending")) == 0) {
                ZUVO_LOG(CLogger::Info, QStringLiteral("Install state set to pending"), 7);
                m_settingsWritten << SettingsNames::kRequestStatus;
                run.result = 0;
            } else {
                ZUVO_LOG_ERROR(QStringLiteral("Failed to set deploy state to pending"));
            }
        }
    }

    if (run.toolChanged) {
        CWZToolsNS copy(run.tools);
        run.result = m_metadata->setTools(copy, run.toolMembers);
        if (run.result != 0) {
            printError(QStringLiteral("Failed to write into ZUVO namespace"));
            if (run.pendingRequested)
                requestorStep();
            return;
        }
        const QString old = CStagingPathRules::normalised(run.previousStagingDirectory);
        // Reached only after the new path is stored, so a failed write cannot leave the stored
        // path pointing at a deleted directory. An old path that no longer exists, or is not a
        // directory, is passed over without a message.
        if (run.stagingMoved && QFileInfo(old).isDir()) {
            // Only a directory the staging rules would let the agent empty is removed.
            const QString refusal = stagingRefusal(old);
            if (!refusal.isEmpty())
                ZUVO_LOG_WARN(QStringLiteral("Previous staging directory %1 is left in place: %2")
                                  .arg(old, refusal));
            else if (CGlobal::removeDirectory(old))
                printInfo(QStringLiteral("Previous staging directory %1 deleted").arg(old));
            else
                printError(
                    QStringLiteral("Failed to remove previous staging directory %1").arg(old));
        }
        // The result of this write is not looked at, so it cannot fail the command.
        if (run.modeGiven && g_isEsxi700)
            m_metadata->setString(kTools, QStringLiteral("ServiceState"),
                                  g_serviceMode ? QStringLiteral("Running")
                                                : QStringLiteral("Disabled"));
        // Registration wins if two Mode records in one run asked for both. The action's result
        // replaces that of the write, so a failure here makes execute return it and skip the
        // backup.
        if (run.registerRequested) {
            run.result = m_register ? m_register->execute() : 1;
        } else if (run.deregisterRequested) {
            run.result = m_deregister ? m_deregister->execute() : 1;
        }
    }

    // Runs even when the service action above failed. The two early returns make the same call
    // themselves, so a pending request leads to it exactly once on each path.
    if (run.pendingRequested)
        requestorStep();
}
