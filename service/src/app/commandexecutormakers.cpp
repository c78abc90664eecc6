#include "commandexecutormakers.h"

#include "clearstagingdirectorycommandexecutor.h"
#include "helpcommandexecutor.h"
#include "isselfupdatecommandexecutor.h"
#include "securityutilitylinux.h"
#include "stagecommandexecutor.h"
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
        m.securityUtility = []() { return SecurityUtilityPtr::create(); };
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
        return m;
    }();
    return makers;
}
