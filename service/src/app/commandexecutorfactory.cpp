/*
 * Turns a command index into an executor that is ready to run, wired together from the functions
 * in m_makers. create opens a Row and hands it to make, whose switch picks the case. A case first
 * passes its readiness test to require, then writes the Verify field where its command calls for
 * that, and only then builds. Building goes from the inside out, since an outer executor takes its
 * inner ones as arguments, and parts built over one Row share its helpers. The order matters: a
 * write or a build placed before require could leave a changed setting behind a command that then
 * throws.
 */
#include "commandexecutorfactory.h"

#include "command.h"
#include "kvrinterface.h"
#include "logger.h"
#include "metadatainterface.h"
#include "wztoolsapplication.h"

#include <QCoreApplication>
#include <stdexcept>

namespace
{
const char kUnsupported[] = "Failed to initialize command execution object; unsupported command";
const QString kTools = QStringLiteral("WZZUVO");
const QString kVerify = QStringLiteral("Verify");
const QString kAutoVerify = QStringLiteral("autoVerify");
const QString kNoAutoVerify = QStringLiteral("noAutoVerify");

QString nameOf(const HSharedPtr& parameter)
{
    // A null entry in the list counts as nameless, so the helpers below can walk a list without
    // testing each pointer.
    if (!parameter)
        return QString();
    bool ok = false;
    return parameter->getString(QStringLiteral("parameter_name"), ok);
}

bool isNamed(const HSharedPtr& parameter, const char* name)
{
    // The literals passed in are lower case and the comparison ignores case, so "NoAutoVerify"
    // matches "noautoverify". A null entry never matches, because no caller passes an empty name.
    return nameOf(parameter).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

bool anyNamed(const QList<HSharedPtr>& parameters, const char* name)
{
    for (const HSharedPtr& p : parameters)
        if (isNamed(p, name))
            return true;
    return false;
}

// For options that count only in first place. With the parameters "x", "force", VERIFY is forced
// because it uses anyNamed, while ACTIVATE still asks for confirmation because it looks here. The
// empty test has to come first, as QList::first must not be called on an empty list.
bool firstNamed(const QList<HSharedPtr>& parameters, const char* name)
{
    return !parameters.isEmpty() && isNamed(parameters.first(), name);
}

// The trimmed value of a first parameter named zuvoreturncode, else the fallback.
QString returnCodeText(const QList<HSharedPtr>& parameters, const QString& fallback)
{
    // Passing this test also proves that the list has a first entry and that it is not null, which
    // the dereference below relies on. The fallback is for an absent or differently named first
    // parameter only.
    if (!firstNamed(parameters, "zuvoreturncode"))
        return fallback;
    bool ok = false;
    return parameters.first()->getString(QStringLiteral("parameter_value"), ok).trimmed();
}

QString applicationPath()
{
    return QCoreApplication::applicationFilePath();
}

// Builds the export as if the operator had given a FILENAME parameter, with the quiet argument
// fixed to true. It tests the maker itself because the static backupConfiguration and the backup
// object given to the deploy executor get here without passing through require.
CommandExecutorPtr backupWith(const CCommandExecutorMakers& makers, bool serviceMode,
                              bool suppressSelfUpdateItems, const QString& fileName,
                              MetadataInterface* metadata, bool fullExport)
{
    if (!makers.exportConfig)
        throw std::runtime_error(kUnsupported);
    HSharedPtr parameter(new CHIntent(QStringLiteral("parameter")));
    parameter->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
    parameter->setString(QStringLiteral("parameter_value"),
                         CConfigurationBackup::filePath(fileName));
    return makers.exportConfig(serviceMode, true, suppressSelfUpdateItems, metadata,
                               QList<HSharedPtr>{parameter}, fullExport);
}

// The backup as the deploy executor reaches it; it outlives the factory.
class CFactoryConfigurationBackup : public CConfigurationBackup
{
public:
    explicit CFactoryConfigurationBackup(const CCommandExecutorMakers& makers) : m_makers(makers) {}
    CommandExecutorPtr backupConfiguration(bool serviceMode, bool suppressSelfUpdateItems,
                                           const QString& fileName, MetadataInterface* metadata,
                                           bool fullExport) const override
    {
        return backupWith(m_makers, serviceMode, suppressSelfUpdateItems, fileName, metadata,
                          fullExport);
    }
    // This and the three overrides after it pass their arguments straight to static functions of
    // the application class. Only backupConfiguration goes through the makers, so replacing the
    // makers changes the backup but not these four.
    int restoreInstallingBackup(bool serviceMode, MetadataInterface* metadata, CKVRAdapter* adapter,
                                CKVRInterface* kvrInterface, bool tarponMode) const override
    {
        return CWZTOOLSApplication::restoreInstallingBackup(serviceMode, metadata, adapter,
                                                            kvrInterface, tarponMode);
    }
    int importSettingsFromBackup(bool serviceMode, MetadataInterface* metadata,
                                 CKVRAdapter* adapter, CKVRInterface* kvrInterface, bool tarponMode,
                                 const QString& path, bool importEverything) const override
    {
        return CWZTOOLSApplication::importSettingsFromBackup(
            serviceMode, metadata, adapter, kvrInterface, tarponMode, path, importEverything);
    }
    void createSetModeCommand(MetadataInterface* metadata, CKVRAdapter* adapter,
                              CKVRInterface* kvrInterface, bool tarponMode,
                              bool vexaQueuedMode) const override
    {
        CWZTOOLSApplication::createSetModeCommand(metadata, adapter, kvrInterface, tarponMode,
                                                  vexaQueuedMode);
    }
    int createQueuedUpdateExecutor(bool vexaQueuedMode, MetadataInterface* metadata,
                                   CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                   bool tarponMode, const QString& returnCode) const override
    {
        return CWZTOOLSApplication::createQueuedUpdateExecutor(
            vexaQueuedMode, metadata, adapter, kvrInterface, tarponMode, returnCode);
    }

private:
    // A copy and not a reference: the installer holds this object and can ask for a backup when
    // the factory, usually a stack object, is already gone.
    CCommandExecutorMakers m_makers;
};
} // namespace

// The objects one row shares: one service manager, one security utility, one clear-staging
// executor.
struct CCommandExecutorFactory::Row {
    // A reference, so a Row must not outlive its factory. Rows are locals of the factory's methods
    // and are passed down by reference only.
    const CCommandExecutorFactory& f;
    ServiceManagerPtr sm;
    SecurityUtilityPtr sec;
    CommandExecutorPtr cs;

    // The first call makes the manager and later calls return the same one. In a deploy the start,
    // register, stop, deregister and verify executors therefore all receive one service manager.
    ServiceManagerPtr serviceManager()
    {
        if (!sm)
            sm = f.m_makers.serviceManager(f.m_kvrInterface);
        return sm;
    }
    SecurityUtilityPtr security()
    {
        if (!sec)
            sec = f.m_makers.securityUtility();
        return sec;
    }
    // The clear-staging executor that works inside a stage or queued update. It is made with true
    // and the queued mode as its last arguments, where the CLEARSTAGING command passes false for
    // both, so the two are not interchangeable.
    CommandExecutorPtr clearStaging()
    {
        if (!cs)
            cs = f.m_makers.clearStaging(f.m_serviceMode, f.m_quiet, f.m_metadata, true,
                                         f.m_vexaQueuedMode);
        return cs;
    }
};

// Delegates to the constructor below with the default makers, so the members are set in one place.
CCommandExecutorFactory::CCommandExecutorFactory(MetadataInterface* metadata, CKVRAdapter* adapter,
                                                 CKVRInterface* kvrInterface, bool serviceMode,
                                                 bool tarponMode, bool quiet, bool vexaQueuedMode)
    : CCommandExecutorFactory(metadata, adapter, kvrInterface, serviceMode, tarponMode, quiet,
                              vexaQueuedMode, CCommandExecutorMakers::defaults())
{
}

// The three pointers are kept but never deleted here; the caller owns them and must keep them
// alive while the factory is used. The makers are copied.
CCommandExecutorFactory::CCommandExecutorFactory(MetadataInterface* metadata, CKVRAdapter* adapter,
                                                 CKVRInterface* kvrInterface, bool serviceMode,
                                                 bool tarponMode, bool quiet, bool vexaQueuedMode,
                                                 const CCommandExecutorMakers& makers)
    : m_adapter(adapter), m_kvrInterface(kvrInterface), m_metadata(metadata),
      m_serviceMode(serviceMode), m_tarponMode(tarponMode), m_quiet(quiet),
      m_vexaQueuedMode(vexaQueuedMode), m_makers(makers)
{
}

CommandExecutorPtr CCommandExecutorFactory::backupConfiguration(bool serviceMode,
                                                                bool suppressSelfUpdateItems,
                                                                const QString& fileName,
                                                                MetadataInterface* metadata,
                                                                bool fullExport)
{
    return backupWith(CCommandExecutorMakers::defaults(), serviceMode, suppressSelfUpdateItems,
                      fileName, metadata, fullExport);
}

// Looks at every position in the list, unlike DEPLOYREBOOT, which accepts noautoverify only as the
// first parameter. As the flags are only ever raised, the caller must start them at false.
void CCommandExecutorFactory::scanDeployParameters(const QList<HSharedPtr>& parameters,
                                                   bool& noAutoVerify, bool& offlineHighSecurity)
{
    if (anyNamed(parameters, "noautoverify"))
        noAutoVerify = true;
    if (anyNamed(parameters, "offlinehighsecurity"))
        offlineHighSecurity = true;
}

// --- which makers a block needs ---

void CCommandExecutorFactory::require(std::initializer_list<bool> present) const
{
    // The whole list is evaluated before this loop starts, so an entry that depends on a condition
    // has to carry it itself, as "!administrator || queuedReady()" does in ACTIVATE.
    for (bool p : present)
        if (!p)
            throw std::runtime_error(kUnsupported);
}

// The readiness tests mirror the block methods further down: each names the makers its block
// calls, directly or through a Row. A block that starts using another maker needs it added here
// too, or the gap shows only halfway through a build.
bool CCommandExecutorFactory::stageReady() const
{
    return m_makers.stage && m_makers.clearStaging && m_makers.securityUtility;
}

bool CCommandExecutorFactory::regReady() const
{
    return m_makers.registerService && m_makers.serviceManager && m_makers.start;
}

bool CCommandExecutorFactory::deregReady() const
{
    return m_makers.deregisterService && m_makers.serviceManager && m_makers.stop;
}

// Includes the deregister makers because verify builds a deregister executor, and with it a stop
// executor, to hand to the verifier.
bool CCommandExecutorFactory::verifyReady() const
{
    return m_makers.verify && m_makers.securityUtility && deregReady();
}

bool CCommandExecutorFactory::installReady() const
{
    // The deploy backs up the settings through the export executor before it installs.
    return m_makers.install && stageReady() && m_makers.reboot && regReady() && verifyReady() &&
           m_makers.exportConfig;
}

bool CCommandExecutorFactory::queuedReady() const
{
    return m_makers.queuedUpdate && m_makers.clearStaging && m_makers.reboot &&
           m_makers.securityUtility;
}

// The set executor carries a registration, a deregistration and a settings backup, hence the
// export maker beside the two service groups.
bool CCommandExecutorFactory::setReady() const
{
    return m_makers.set && regReady() && deregReady() && m_makers.exportConfig;
}

// A finish carries a complete installer of its own, so it needs all that an install needs and two
// makers more.
bool CCommandExecutorFactory::installFinishReady() const
{
    return m_makers.installFinish && m_makers.registerProvider && installReady();
}

// --- blocks ---

CommandExecutorPtr CCommandExecutorFactory::stage(Row& row, bool tarpon, bool queued)
{
    return m_makers.stage(m_serviceMode, m_quiet, m_adapter, m_metadata, row.clearStaging(),
                          row.security(), tarpon, queued);
}

CommandExecutorPtr CCommandExecutorFactory::reg(Row& row, bool a, bool b)
{
    // The start executor is built first because the register executor takes it as an argument;
    // both get the row's one service manager.
    const CommandExecutorPtr start = m_makers.start(m_serviceMode, m_quiet, row.serviceManager(),
                                                    m_metadata, m_adapter, m_vexaQueuedMode);
    return m_makers.registerService(m_serviceMode, m_quiet, row.serviceManager(), start,
                                    applicationPath(), m_metadata, a, b);
}

// Only the DEREGISTER command passes true for removeProvider, and its deleteLockFiles follows
// invokedByInstaller. The deregistrations nested in verify and set pass false for both, so they
// ask for neither removal.
CommandExecutorPtr CCommandExecutorFactory::dereg(Row& row, bool removeProvider,
                                                  bool deleteLockFiles)
{
    const CommandExecutorPtr stop =
        m_makers.stop(m_serviceMode, m_quiet, row.serviceManager(), m_adapter, m_metadata);
    return m_makers.deregisterService(m_serviceMode, m_quiet, row.serviceManager(), stop, m_adapter,
                                      m_metadata, removeProvider, deleteLockFiles);
}

// chain is true when the verifier is part of a deploy or its finish, and false for the VERIFY
// command and for recovery. forced can be true only from VERIFY with a force parameter.
CommandExecutorPtr CCommandExecutorFactory::verify(Row& row, bool chain, bool forced)
{
    const CommandExecutorPtr deregister = dereg(row, false, false);
    return m_makers.verify(m_serviceMode, m_quiet, m_metadata, deregister, row.serviceManager(),
                           row.security(), chain, forced);
}

CommandExecutorPtr CCommandExecutorFactory::reboot(bool confirm, bool queued)
{
    return m_makers.reboot(m_serviceMode, m_quiet, m_metadata, confirm, queued);
}

CommandExecutorPtr CCommandExecutorFactory::queued(Row& row, const CommandExecutorPtr& reboot,
                                                   bool rebootAllowed, bool tarpon,
                                                   const QString& code)
{
    return m_makers.queuedUpdate(m_serviceMode, m_quiet, m_metadata, m_adapter, row.clearStaging(),
                                 reboot, row.security(), rebootAllowed, tarpon, code);
}

// The caller supplies the stage, reboot, register and verify executors, so it can share them with
// another executor, as installFinish and SCHEDULEDDEPLOY do. The backup object is new for each
// installer and carries its own copy of the makers.
CommandExecutorPtr CCommandExecutorFactory::install(Row& row, const CommandExecutorPtr& stage,
                                                    const CommandExecutorPtr& reboot,
                                                    const CommandExecutorPtr& reg,
                                                    const CommandExecutorPtr& verify,
                                                    bool rebootAfter, bool tarpon)
{
    return m_makers.install(m_serviceMode, m_quiet, m_metadata, m_adapter, m_kvrInterface, stage,
                            reboot, reg, verify, row.security(), rebootAfter, tarpon,
                            ConfigurationBackupPtr(new CFactoryConfigurationBackup(m_makers)));
}

// Registration and deregistration are built over the same row and so act on one service manager.
// The backup leaves out the self-update items and is not a full export. byImport is false for the
// SET command and true when an import applies its settings through this executor.
CommandExecutorPtr CCommandExecutorFactory::set(Row& row, const QList<HSharedPtr>& parameters,
                                                bool byImport)
{
    const CommandExecutorPtr registration = reg(row, false, false);
    const CommandExecutorPtr deregistration = dereg(row, false, false);
    const CommandExecutorPtr backup = backupWith(
        m_makers, m_serviceMode, true, QStringLiteral("backup_cfg.dat"), m_metadata, false);
    return m_makers.set(m_serviceMode, m_quiet, m_metadata, parameters, registration,
                        deregistration, backup, applicationPath(), byImport);
}

// Serves both DEPLOYFINISH and RECOVERY, which differ in the flags derived from recovery. A finish
// registers with true, true and verifies with chain true; recovery passes false for all of these.
// The reboot step is a queued one only for a recovery in queued mode.
CommandExecutorPtr CCommandExecutorFactory::installFinish(Row& row, bool recovery,
                                                          const QString& code)
{
    // Recovery registers and verifies as a plain run would; a finish does so as a deploy.
    const CommandExecutorPtr rebootStep = reboot(false, recovery ? m_vexaQueuedMode : false);
    const CommandExecutorPtr registration = reg(row, !recovery, !recovery);
    const CommandExecutorPtr provider =
        m_makers.registerProvider(m_serviceMode, m_quiet, m_metadata);
    const CommandExecutorPtr verification = verify(row, !recovery, false);
    const CommandExecutorPtr staging = stage(row, false, false);
    // The installer receives the same reboot, registration and verification executors that the
    // finish executor gets below, not second copies. Any state set on one of them is seen from
    // both sides.
    const CommandExecutorPtr installer =
        install(row, staging, rebootStep, registration, verification, true, false);
    return m_makers.installFinish(
        m_serviceMode, m_quiet, m_metadata, m_adapter, m_kvrInterface, rebootStep, registration,
        verification, provider, installer, code, !recovery, false, false,
        ConfigurationBackupPtr(new CFactoryConfigurationBackup(m_makers)));
}

// Stores the Verify value through the controller interface or directly in the metadata. Only
// DEPLOY goes through the controller; DEPLOYREBOOT and SCHEDULEDDEPLOY write to the metadata.
void CCommandExecutorFactory::writeVerify(const QString& value, const QString& message,
                                          bool throughController)
{
    int rc = 0;
    if (throughController) {
        QString etag;
        // The call needs somewhere to put the etag; nothing here reads it afterwards.
        rc = m_kvrInterface->setString(kTools, kVerify, value, etag);
    } else {
        rc = m_metadata->setString(kTools, kVerify, value);
    }
    // The executor is built whatever the write did; only a success is worth a line.
    if (rc == 0)
        ZUVO_LOG_INFO(message);
}

// Public, so it repeats the readiness test and opens its own Row instead of relying on make.
// DEPLOY in queued mode ends up here, with rebootAllowed false and a reboot step that does not ask
// for confirmation.
CommandExecutorPtr CCommandExecutorFactory::createQueuedUpdateChain()
{
    require({queuedReady()});
    Row row{*this, {}, {}, {}};
    return queued(row, reboot(false, true), false, m_tarponMode, QString());
}

// The chain of a plain DEPLOY: its reboot step asks for confirmation, and rebootAfter is false.
// DEPLOYREBOOT turns both of these around.
CommandExecutorPtr CCommandExecutorFactory::createDeployChain()
{
    require({installReady()});
    Row row{*this, {}, {}, {}};
    const CommandExecutorPtr staging = stage(row, m_tarponMode, false);
    const CommandExecutorPtr rebootStep = reboot(true, m_vexaQueuedMode);
    const CommandExecutorPtr registration = reg(row, true, true);
    const CommandExecutorPtr verification = verify(row, true, false);
    return install(row, staging, rebootStep, registration, verification, false, m_tarponMode);
}

// --- create ---

bool CCommandExecutorFactory::create(int commandIndex, QList<HSharedPtr> parameters,
                                     CommandExecutorPtr& executor, bool invokedByInstaller)
{
    // make fills a local pointer, so the caller's executor changes only on success. It keeps its
    // old value both when make returns false and when a maker throws partway.
    Row row{*this, {}, {}, {}};
    CommandExecutorPtr built;
    if (!make(commandIndex, parameters, row, built, invokedByInstaller))
        return false;
    executor = built;
    return true;
}

bool CCommandExecutorFactory::make(int index, const QList<HSharedPtr>& parameters, Row& row,
                                   CommandExecutorPtr& out, bool invokedByInstaller)
{
    const CCommandExecutorMakers& m = m_makers;
    // Worked out for every index, though only STATUS and CONFIGURE pass it on.
    const bool serverSettings = anyNamed(parameters, "serversettings");
    const bool sm = m_serviceMode;
    const bool q = m_quiet;

    switch (index) {
    case CCommand::Register:
        require({regReady()});
        out = reg(row, false, false);
        return true;
    case CCommand::Deregister:
        require({deregReady()});
        out = dereg(row, true, invokedByInstaller);
        return true;
    case CCommand::Status:
        // The choice follows whether the controller has a queued update pending, not
        // m_vexaQueuedMode, so either status executor can be built in either mode.
        if (m_kvrInterface->isQueuedUpdatePending()) {
            require({bool(m.brenmoorStatus)});
            out = m.brenmoorStatus(sm, q, m_metadata, m_tarponMode, serverSettings);
        } else {
            require({bool(m.status)});
            out = m.status(sm, q, m_metadata, m_tarponMode, serverSettings);
        }
        return true;
    case CCommand::Stage:
        require({stageReady()});
        out = stage(row, m_tarponMode, m_vexaQueuedMode);
        return true;
    case CCommand::Deploy: {
        bool noAutoVerify = false;
        bool offline = false;
        scanDeployParameters(parameters, noAutoVerify, offline);
        // Offline high security wins over everything else: it returns before the Verify field is
        // written, even when noautoverify was given as well.
        if (offline) {
            require({bool(m.highSecurityOfflineDeploy)});
            out = m.highSecurityOfflineDeploy(sm, q, m_metadata, m_tarponMode);
            return true;
        }
        // Tested before the write below, so an unsupported deploy leaves the Verify field as it
        // was. The chain methods test again, but by then the value would already be stored.
        require({m_vexaQueuedMode ? queuedReady() : installReady()});
        const QString value = noAutoVerify ? kNoAutoVerify : kAutoVerify;
        writeVerify(value, QStringLiteral("successfully set verify field to %1\n").arg(value),
                    true);
        out = m_vexaQueuedMode ? createQueuedUpdateChain() : createDeployChain();
        return true;
    }
    case CCommand::DeployReboot: {
        require({m_vexaQueuedMode ? queuedReady() : installReady()});
        const QString end = m_vexaQueuedMode ? QStringLiteral("\n") : QString();
        // With no parameters the field becomes autoVerify, with noautoverify first it becomes
        // noAutoVerify, and with any other first parameter the stored value stays. DEPLOY differs:
        // unless it is offline, it writes one of the two values every time.
        if (parameters.isEmpty())
            writeVerify(kAutoVerify,
                        QStringLiteral("successfully set verify field to autoverify") + end, false);
        else if (firstNamed(parameters, "noautoverify"))
            writeVerify(kNoAutoVerify,
                        QStringLiteral("successfully set verify field to noautoverify") + end,
                        false);
        if (m_vexaQueuedMode) {
            // Here rebootAllowed is true, where the queued chain of DEPLOY passes false; that is
            // what separates the two commands in queued mode.
            out = queued(row, reboot(false, m_vexaQueuedMode), true, false, QString());
        } else {
            const CommandExecutorPtr staging = stage(row, false, false);
            // Asking for DEPLOYREBOOT is the operator's consent to its reboot: no prompt.
            const CommandExecutorPtr rebootStep = reboot(false, false);
            const CommandExecutorPtr registration = reg(row, true, true);
            const CommandExecutorPtr verification = verify(row, true, false);
            out = install(row, staging, rebootStep, registration, verification, true, false);
        }
        return true;
    }
    case CCommand::Activate: {
        const bool confirm = !firstNamed(parameters, "force");
        // The requestor is read only in queued mode, because the && stops early otherwise. The
        // comparison ignores case.
        const bool administrator =
            m_vexaQueuedMode &&
            m_metadata->getString(kTools, QStringLiteral("OperationRequestor"))
                    .compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0;
        // The queued-update makers are demanded only when the probe below will be built; for any
        // other requestor the reboot maker is enough.
        require({bool(m.reboot), !administrator || queuedReady()});
        out = reboot(confirm, m_vexaQueuedMode);
        if (administrator) {
            // A temporary queued-update executor answers whether its reboot is due; it and its
            // helpers go with this call.
            Row decision{*this, {}, {}, {}};
            const CommandExecutorPtr probe = queued(decision, out, true, false, QString());
            // The flag goes on the reboot executor that is returned. The probe was given that same
            // executor as its reboot step, but it is only asked a question here and never run.
            out->setIsRebootAllowedFlag(probe->isActivationPending());
        }
        return true;
    }
    case CCommand::Help:
        require({bool(m.help)});
        out = m.help(sm, q, m_metadata);
        return true;
    case CCommand::Configure:
        require({bool(m.configure)});
        out = m.configure(sm, q, parameters, m_metadata, m_kvrInterface, m_adapter, m_tarponMode,
                          serverSettings);
        return true;
    case CCommand::ImportKeys:
        require({bool(m.importKeys), bool(m.securityUtility)});
        out = m.importKeys(sm, q, m_metadata, m_kvrInterface, row.security(), parameters);
        return true;
    case CCommand::ExportConfig:
        require({bool(m.exportConfig)});
        out = m.exportConfig(sm, q, false, m_metadata, parameters, false);
        return true;
    case CCommand::Set:
        require({setReady()});
        out = set(row, parameters, false);
        return true;
    case CCommand::ClearStaging:
        require({bool(m.clearStaging)});
        // Calls the maker directly and not row.clearStaging(), whose last two arguments are meant
        // for staging inside a larger chain.
        out = m.clearStaging(sm, q, m_metadata, false, false);
        return true;
    case CCommand::ImportConfig:
        require({bool(m.importConfig), setReady()});
        // The import applies its settings through a set executor that is built from the same
        // parameters with byImport true.
        out = m.importConfig(sm, q, m_metadata, parameters, set(row, parameters, true),
                             anyNamed(parameters, "importeverything"), m_tarponMode);
        return true;
    case CCommand::ImportConfigFromTrv:
        require({bool(m.importConfigFromTrv), setReady()});
        {
            // Always silent towards the console, the SET it applies through and that one's
            // REGISTER and DEREGISTER included.
            const bool quiet = m_quiet;
            // The blocks take their quiet argument from m_quiet and not from a parameter, so the
            // member is switched for the length of the set call and then put back. With m_quiet
            // false on entry, the set, register, start, deregister and stop executors still get
            // true.
            m_quiet = true;
            const CommandExecutorPtr applier = set(row, parameters, true);
            m_quiet = quiet;
            out = m.importConfigFromTrv(sm, true, m_metadata, m_adapter, m_kvrInterface, parameters,
                                        applier);
            return true;
        }
    case CCommand::Stop:
        require({bool(m.stop), bool(m.serviceManager)});
        out = m.stop(sm, q, row.serviceManager(), m_adapter, m_metadata);
        return true;
    case CCommand::Start:
        require({bool(m.start), bool(m.serviceManager)});
        out = m.start(sm, q, row.serviceManager(), m_metadata, m_adapter, m_vexaQueuedMode);
        return true;
    case CCommand::Version:
        require({bool(m.version)});
        out = m.version(sm, q, m_metadata, firstNamed(parameters, "short"));
        return true;
    case CCommand::DeployFinish: {
        // Without a zuvoreturncode in first place the code is "1"; with one whose value is " 0 "
        // it is "0". VEXAQUEUEDUPDATE falls back to an empty text instead.
        const QString code = returnCodeText(parameters, QStringLiteral("1"));
        if (m_vexaQueuedMode) {
            require({queuedReady()});
            out = queued(row, reboot(false, m_vexaQueuedMode), false, false, code);
        } else {
            require({installFinishReady()});
            out = installFinish(row, false, code);
        }
        return true;
    }
    case CCommand::VexaQueuedUpdate: {
        // The only path that returns false. Callers can thus tell a command that does not apply in
        // this mode from an unsupported one, which throws.
        if (!m_vexaQueuedMode)
            return false;
        require({queuedReady()});
        out = queued(row, reboot(false, m_vexaQueuedMode), false, false,
                     returnCodeText(parameters, QString()));
        return true;
    }
    case CCommand::Verify:
        require({verifyReady()});
        out = verify(row, false, anyNamed(parameters, "force"));
        return true;
    case CCommand::Recovery:
        // The code is fixed to "1" here, and the parameters are not looked at.
        require({bool(m.recover), installFinishReady()});
        out =
            m.recover(sm, q, m_metadata, m_adapter, installFinish(row, true, QStringLiteral("1")));
        return true;
    case CCommand::IsSelfUpdate:
        require({bool(m.isSelfUpdate)});
        out = m.isSelfUpdate(sm, q, m_metadata);
        return true;
    case CCommand::ScheduledDeploy: {
        require({bool(m.schedule), installReady()});
        // Given any parameter, the scheduled deploy keeps the Verify value that is already stored.
        if (parameters.isEmpty())
            writeVerify(kAutoVerify,
                        QStringLiteral("successfully set verify field to autoverify\n"), false);
        // The same parts as createDeployChain, but built here because the schedule executor needs
        // the staging executor itself as well as the installer that contains it, and because
        // rebootAfter varies.
        const CommandExecutorPtr staging = stage(row, m_tarponMode, false);
        const CommandExecutorPtr rebootStep = reboot(true, m_vexaQueuedMode);
        const CommandExecutorPtr registration = reg(row, true, true);
        const CommandExecutorPtr verification = verify(row, true, false);
        // Read while building, so a later change of Mode does not reach this executor.
        // "AutoDeployReboot" gives true, "AutoDeploy" gives false.
        const bool rebootAfter =
            m_metadata->getString(kTools, QStringLiteral("Mode"))
                .compare(QLatin1String("autodeployreboot"), Qt::CaseInsensitive) == 0;
        const CommandExecutorPtr installer = install(row, staging, rebootStep, registration,
                                                     verification, rebootAfter, m_tarponMode);
        out = m.schedule(sm, q, m_metadata, staging, installer, m_tarponMode);
        return true;
    }
    case CCommand::ClearVexaCreds:
        require({bool(m.clearVexaCreds)});
        out = m.clearVexaCreds(sm, q, m_metadata);
        return true;
    case CCommand::AddCertificate:
        require({bool(m.addCertificate)});
        out = m.addCertificate(sm, q, m_metadata, m_adapter, parameters);
        return true;
    case CCommand::ClearCertificate:
        require({bool(m.deleteCertificate)});
        out = m.deleteCertificate(sm, q, m_metadata, m_adapter);
        return true;
    default:
        throw std::runtime_error(kUnsupported);
    }
}
