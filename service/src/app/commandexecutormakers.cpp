#include "commandexecutormakers.h"

#include "configurecommandexecutor.h"
#include "exportconfigcommandexecutor.h"
#include "helpcommandexecutor.h"
#include "importconfigcommandexecutor.h"
#include "importconfigfromtrvcommandexecutor.h"
#include "setcommandexecutor.h"
#include "startcommandexecutor.h"
#include "stopcommandexecutor.h"
#include "versioncommandexecutor.h"
#include "wztoolslinuxservicemanager.h"

const CCommandExecutorMakers& CCommandExecutorMakers::defaults()
{
    // Filled in by the files that bring the executor classes; an empty maker keeps its rows
    // unsupported.
    static const CCommandExecutorMakers makers = [] {
        CCommandExecutorMakers m;
        m.serviceManager = [](Kvr kvr) { return ServiceManagerPtr::create(kvr); };
        m.help = [](bool service, bool quiet, Meta meta) -> Exec {
            return Exec(new CHelpCommandExecutor(service, quiet, meta));
        };
        m.version = [](bool service, bool quiet, Meta meta, bool shortForm) -> Exec {
            return Exec(new CVersionCommandExecutor(service, quiet, meta, shortForm));
        };
        m.start = [](bool service, bool quiet, ServiceManagerPtr sm, Meta meta, Adapter adapter,
                     bool inProgressOverride) -> Exec {
            return Exec(
                new CStartCommandExecutor(service, quiet, sm, meta, adapter, inProgressOverride));
        };
        m.stop = [](bool service, bool quiet, ServiceManagerPtr sm, Adapter adapter,
                    Meta meta) -> Exec {
            return Exec(new CStopCommandExecutor(service, quiet, sm, adapter, meta));
        };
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
        m.exportConfig = [](bool service, bool quiet, bool isBackup, Meta meta,
                            const ParameterList& parameters, bool fullExport) -> Exec {
            return Exec(new CExportConfigCommandExecutor(service, quiet, isBackup, meta, parameters,
                                                         fullExport));
        };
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
        return m;
    }();
    return makers;
}
