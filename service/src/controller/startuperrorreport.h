// The TARPON start-up error report: the update manager's logs of the failed staging go to
// the controller's BLOB store, through an adapter and interface of the report's own.
#pragma once

#include <QString>

// Hands the report to CGlobal::reportStartupError; the program calls it once at start.
void installStartupErrorReporter();
// The report itself: the result of the log upload.
int reportStartupErrorToController(const QString& appDir, bool redfish, bool miniImage,
                                   const QString& stagingDir);
