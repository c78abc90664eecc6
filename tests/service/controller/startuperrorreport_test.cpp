// The TARPON start-up error report reaches the log upload through its own adapter.
#include "startuperrorreport.h"

#include "cryptotestsupport.h"
#include "global.h"

#include <gtest/gtest.h>

TEST(StartupErrorReport, TarponStartupErrorRunsTheLogUpload)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    installStartupErrorReporter();
    CGlobal::reportStartupError("/opt/zuvo/bin", false, true, false);
    EXPECT_LT(cryptotest::logPos("Started Generation of Gatherlogs for Offline"), 0)
        << "outside TARPON nothing runs";

    // No gathering script here: the upload stops before the controller is asked anything.
    CGlobal::reportStartupError("/opt/zuvo/bin", true, true, false);
    EXPECT_GE(
        cryptotest::logPos("Started Generation of Gatherlogs for Offline : gatherOfflineLogs()"),
        0);
    EXPECT_GE(cryptotest::logPos("Unable to gatherlogs"), 0);
    CGlobal::setStartupErrorReporter(nullptr);
}
