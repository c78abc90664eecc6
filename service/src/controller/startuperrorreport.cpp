/*
 * Hands CGlobal a callback that gathers the offline logs from the staging folder through an
 * adapter and an interface that live just for that one call.
 */
#include "startuperrorreport.h"

#include "global.h"
#include "kvradapter.h"
#include "kvrinterface.h"

int reportStartupErrorToController(const QString& appDir, bool redfish, bool miniImage,
                                   const QString& stagingDir)
{
    // The interface goes before the adapter it uses.
    CKVRAdapter adapter(appDir, true, redfish);
    CKVRInterface kvr(adapter, true, miniImage);
    return kvr.gatherOfflineLogs(stagingDir, QStringLiteral("Error"));
}

void installStartupErrorReporter()
{
    CGlobal::setStartupErrorReporter(
        [](const QString& appDir, bool redfish, bool miniImage, const QString& stagingDir) {
            // The callback returns nothing, so the upload's result ends here.
            reportStartupErrorToController(appDir, redfish, miniImage, stagingDir);
        });
}
