/*
 * Supplies the standard set of factory functions that turn already resolved dependencies into
 * concrete command executors. The set is built once, on the first call, and later calls share that
 * read-only table. A caller picks a maker and passes the two mode flags, the facade and whatever
 * else the command needs; the maker forwards these to one constructor and returns the new object
 * as an Exec. Commands that depend on others receive them as finished Exec arguments, so the
 * caller has to build the inner executors first. The makers capture nothing and keep no state
 * between calls.
 */
#include "commandexecutormakers.h"

#include "addcertificatecommandexecutor.h"
#include "brenmoorstatuscommandexecutor.h"
#include "clearstagingdirectorycommandexecutor.h"
#include "clearvexacredscommandexecutor.h"
#include "configurecommandexecutor.h"
#include "deletecertificatecommandexecutor.h"
#include "deregistercommandexecutor.h"
#include "exportconfigcommandexecutor.h"
#include "global.h"
#include "helpcommandexecutor.h"
#include "highsecurityofflinedeploycommandexecutor.h"
#include "importconfigcommandexecutor.h"
#include "importconfigfromtrvcommandexecutor.h"
#include "importkeyscommandexecutor.h"
#include "installcommandexecutor.h"
#include "installfinishcommandexecutor.h"
#include "isselfupdatecommandexecutor.h"
#include "rebootcommandexecutor.h"
#include "recovercommandexecutor.h"
#include "registercommandexecutor.h"
#include "registerprovidercommandexecutor.h"
#include "schedulecommandexecutor.h"
#include "securityutilitylinux.h"
#include "setcommandexecutor.h"
#include "stagecommandexecutor.h"
#include "startcommandexecutor.h"
#include "statuscommandexecutor.h"
#include "stopcommandexecutor.h"
#include "verifycommandexecutor.h"
#include "versioncommandexecutor.h"
#include "vexaqueuedupdateexecutor.h"
#include "wztoolslinuxservicemanager.h"

// The table is a function-local static, so it is filled on first use rather than during program
// start-up, and the language guarantees that concurrent first callers see one complete
// initialisation. The lambda called on the spot lets the table be const although it is filled by
// assignment.
const CCommandExecutorMakers& CCommandExecutorMakers::defaults()
{
    // Filled in by the files that bring the executor classes; an empty maker keeps its rows
    // unsupported.
    static const CCommandExecutorMakers makers = [] {
        // All makers start as empty std::function objects. An empty one tests false, which is how
        // a missing command can be recognised beforehand; calling it would throw
        // std::bad_function_call.
        CCommandExecutorMakers m;
        // Each call creates a separate service manager. Commands meant to share one must be handed
        // the same pointer, as start, stop, registerService, deregisterService and verify take it
        // as an argument.
        m.serviceManager = [](Kvr kvr) { return ServiceManagerPtr::create(kvr); };
        m.help = [](bool service, bool quiet, Meta meta) -> Exec {
            return Exec(new CHelpCommandExecutor(service, quiet, meta));
        };
        m.version = [](bool service, bool quiet, Meta meta, bool shortForm) -> Exec {
            return Exec(new CVersionCommandExecutor(service, quiet, meta, shortForm));
        };
        // Facade before adapter here, adapter before facade in stop. The two pointer types differ,
        // so mixing them up does not compile, unlike a swap of neighbouring bools.
        m.start = [](bool service, bool quiet, ServiceManagerPtr sm, Meta meta, Adapter adapter,
                     bool inProgressOverride) -> Exec {
            return Exec(
                new CStartCommandExecutor(service, quiet, sm, meta, adapter, inProgressOverride));
        };
        m.stop = [](bool service, bool quiet, ServiceManagerPtr sm, Adapter adapter,
                    Meta meta) -> Exec {
            return Exec(new CStopCommandExecutor(service, quiet, sm, adapter, meta));
        };
        // --- administration commands ---
        m.securityUtility = [] { return SecurityUtilityPtr::create(); };
        // Takes a finished start executor, so that maker has to run first. The last two bools are
        // the header's "two mode flags": the mode-check skip comes first, then install-only, and
        // exchanging them would still compile.
        m.registerService = [](bool service, bool quiet, ServiceManagerPtr sm, Exec start,
                               const QString& path, Meta meta, bool skipModeCheck,
                               bool installOnly) -> Exec {
            return Exec(new CRegisterCommandExecutor(service, quiet, sm, start, path, meta,
                                                     skipModeCheck, installOnly));
        };
        // The counterpart of registerService: it takes the stop executor in the place where
        // registration takes start.
        m.deregisterService = [](bool service, bool quiet, ServiceManagerPtr sm, Exec stop,
                                 Adapter adapter, Meta meta, bool removeProvider,
                                 bool removeLockFiles) -> Exec {
            return Exec(new CDeregisterCommandExecutor(service, quiet, sm, stop, adapter, meta,
                                                       removeProvider, removeLockFiles));
        };
        m.registerProvider = [](bool service, bool quiet, Meta meta) -> Exec {
            return Exec(new CRegisterProviderCommandExecutor(service, quiet, meta));
        };
        m.importKeys = [](bool service, bool quiet, Meta meta, Kvr kvr, SecurityUtilityPtr sec,
                          const ParameterList& parameters) -> Exec {
            return Exec(new CImportKeysCommandExecutor(service, quiet, meta, kvr, sec, parameters));
        };
        // Shares its signature with help, isSelfUpdate and registerProvider. The compiler would
        // accept any of these lambdas for another, so only the class named after new ties the
        // command to its executor.
        m.clearVexaCreds = [](bool service, bool quiet, Meta meta) -> Exec {
            return Exec(new CClearVEXACredsCommandExecutor(service, quiet, meta));
        };
        m.addCertificate = [](bool service, bool quiet, Meta meta, Adapter adapter,
                              const ParameterList& parameters) -> Exec {
            return Exec(
                new CAddCertificateCommandExecutor(service, quiet, meta, adapter, parameters));
        };
        m.deleteCertificate = [](bool service, bool quiet, Meta meta, Adapter adapter) -> Exec {
            return Exec(new CDeleteCertificateCommandExecutor(service, quiet, meta, adapter));
        };
        // clearStaging and reboot are neighbours of the same type, as are rebootAllowed and
        // tarpon. Their order here must match the header, the constructor and the caller, because
        // a swap compiles silently.
        m.queuedUpdate = [](bool service, bool quiet, Meta meta, Adapter adapter, Exec clearStaging,
                            Exec reboot, SecurityUtilityPtr security, bool rebootAllowed,
                            bool tarpon, const QString& returnCode) -> Exec {
            return Exec(new CVEXAQueuedUpdateExecutor(service, quiet, meta, adapter, clearStaging,
                                                      reboot, security, rebootAllowed, tarpon,
                                                      returnCode));
        };
        // Three executors of one type follow each other: registration, deregistration, backup. The
        // parameter list and the path arrive by reference, and the maker keeps no copy of either.
        m.set = [](bool service, bool quiet, Meta meta, const ParameterList& parameters,
                   Exec registration, Exec deregistration, Exec backup, const QString& path,
                   bool byImport) -> Exec {
            return Exec(new CSetCommandExecutor(service, quiet, meta, parameters, registration,
                                                deregistration, backup, path, byImport));
        };
        m.configure = [](bool service, bool quiet, const ParameterList& parameters, Meta meta,
                         Kvr kvr, Adapter adapter, bool tarpon, bool serverSettings) -> Exec {
            return Exec(new CConfigureCommandExecutor(service, quiet, parameters, meta, kvr,
                                                      adapter, tarpon, serverSettings));
        };
        // The third bool stands before the facade, next to the mode flags, and is what the header
        // calls suppressing self-update items. The full-export choice is the separate bool at the
        // end.
        m.exportConfig = [](bool service, bool quiet, bool isBackup, Meta meta,
                            const ParameterList& parameters, bool fullExport) -> Exec {
            return Exec(new CExportConfigCommandExecutor(service, quiet, isBackup, meta, parameters,
                                                         fullExport));
        };
        m.status = [](bool service, bool quiet, Meta meta, bool tarpon,
                      bool serverSettings) -> Exec {
            return Exec(new CStatusCommandExecutor(service, quiet, meta, tarpon, serverSettings));
        };
        // Same signature as status; only the class built differs.
        m.brenmoorStatus = [](bool service, bool quiet, Meta meta, bool tarpon,
                              bool serverSettings) -> Exec {
            return Exec(
                new CBrenmoorStatusCommandExecutor(service, quiet, meta, tarpon, serverSettings));
        };
        m.clearStaging = [](bool service, bool quiet, Meta meta, bool chained,
                            bool queued) -> Exec {
            return Exec(
                new CClearStagingDirectoryCommandExecutor(service, quiet, meta, chained, queued));
        };
        m.stage = [](bool service, bool quiet, Adapter adapter, Meta meta, Exec clearStaging,
                     SecurityUtilityPtr security, bool tarpon, bool queued) -> Exec {
            return Exec(new CStageCommandExecutor(service, quiet, adapter, meta, clearStaging,
                                                  security, tarpon, queued));
        };
        m.isSelfUpdate = [](bool service, bool quiet, Meta meta) -> Exec {
            return Exec(new CIsSelfUpdateCommandExecutor(service, quiet, meta));
        };
        // The set executor is built by the caller beforehand; its own last argument, byImport, is
        // fixed at that point and cannot be changed from here.
        m.importConfig = [](bool service, bool quiet, Meta meta, const ParameterList& parameters,
                            Exec set, bool importEverything, bool tarpon) -> Exec {
            return Exec(new CImportConfigCommandExecutor(service, quiet, meta, parameters, set,
                                                         importEverything, tarpon));
        };
        m.importConfigFromTrv = [](bool service, bool quiet, Meta meta, Adapter adapter, Kvr kvr,
                                   const ParameterList& parameters, Exec set) -> Exec {
            return Exec(new CImportConfigFromTRVCommandExecutor(service, quiet, meta, adapter, kvr,
                                                                parameters, set));
        };
        m.reboot = [](bool service, bool quiet, Meta meta, bool prompt, bool queued) -> Exec {
            return Exec(new CRebootCommandExecutor(service, quiet, meta, prompt, queued));
        };
        // The constructor takes one argument more than the maker: a callable for the update
        // manager check. It is passed as a function, not a value, so the process state is read
        // when the executor asks, not when it is built.
        m.verify = [](bool service, bool quiet, Meta meta, Exec deregister, ServiceManagerPtr sm,
                      SecurityUtilityPtr security, bool chain, bool forced) -> Exec {
            // The agent process of a "verifying" mark holds the run lock; its update manager,
            // in a group of its own, may outlive it. An unreadable list counts as alive.
            return Exec(new CVerifyCommandExecutor(service, quiet, meta, deregister, sm, security,
                                                   chain, forced,
                                                   [] { return CGlobal::isUpdateManagerAlive(); }));
        };
        // The offline flag reaches the schedule through its deploy executor.
        m.schedule = [](bool service, bool quiet, Meta meta, Exec stage, Exec install,
                        bool) -> Exec {
            // The maker's sixth argument is unnamed and dropped, so true and false build the same
            // executor. It stays in the lambda because the header's signature has six parameters.
            return Exec(new CScheduleCommandExecutor(service, quiet, meta, stage, install));
        };
        // Four executors in a row: stage, reboot, registration, verify. The backup is a shared
        // pointer, so the caller can keep hold of the same object.
        m.install = [](bool service, bool quiet, Meta meta, Adapter adapter, Kvr kvr, Exec stage,
                       Exec reboot, Exec reg, Exec verify, SecurityUtilityPtr security,
                       bool rebootAfter, bool tarpon, ConfigurationBackupPtr backup) -> Exec {
            return Exec(new CInstallCommandExecutor(service, quiet, meta, adapter, kvr, stage,
                                                    reboot, reg, verify, security, rebootAfter,
                                                    tarpon, backup));
        };
        // When a run of this class returns kRecoveryWaits, CInterruptedRequestRecovery::step()
        // clears its done mark and runs the recovery again at a later step.
        m.recover = [](bool service, bool quiet, Meta meta, Adapter adapter,
                       Exec installFinish) -> Exec {
            return Exec(new CRecoverCommandExecutor(service, quiet, meta, adapter, installFinish));
        };
        // Five executors in a row, and the order is not that of install: there is no stage, and
        // provider and install follow verify. Among the bools, initialise comes ahead of the
        // rebootAfter and tarpon pair that install also ends with.
        m.installFinish = [](bool service, bool quiet, Meta meta, Adapter adapter, Kvr kvr,
                             Exec reboot, Exec reg, Exec verify, Exec provider, Exec install,
                             const QString& returnCode, bool initialise, bool rebootAfter,
                             bool tarpon, ConfigurationBackupPtr services) -> Exec {
            return Exec(new CInstallFinishCommandExecutor(
                service, quiet, meta, adapter, kvr, reboot, reg, verify, provider, install,
                returnCode, initialise, rebootAfter, tarpon, services));
        };
        m.highSecurityOfflineDeploy = [](bool service, bool quiet, Meta meta, bool tarpon) -> Exec {
            return Exec(
                new CHighSecurityOfflineDeployCommandExecutor(service, quiet, meta, tarpon));
        };
        return m;
    }();
    // The reference stays valid until the static is destroyed at program exit. Code that needs a
    // different maker has to copy the struct and change the copy.
    return makers;
}
