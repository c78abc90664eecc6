// The end of the service's polling loop: a stop signal, or a tick or wait pass that throws,
// each recorded by the stop steps for what it is.
#include "wztoolsapplication.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(WZToolsApplicationService, TheStopEntrySaysWhyThePollingLoopEnded)
{
    const QString signal = QStringLiteral("In killSignalHandler(); received kill signal\n");
    const QString error =
        QStringLiteral("Service stopping: the polling loop ended on an application error\n");
    g_stopRequested.store(false);
    int ticks = 0;
    // The stop arrives during the third wait pass: no tick after it.
    EXPECT_EQ(CWZTOOLSApplication::runPollingLoop([&] { ++ticks; },
                                                  [&] {
                                                      if (ticks == 3)
                                                          g_stopRequested.store(true);
                                                  }),
              signal);
    EXPECT_EQ(ticks, 3);

    g_stopRequested.store(false);
    EXPECT_EQ(CWZTOOLSApplication::runPollingLoop([] { throw std::runtime_error("boom"); }, [] {}),
              error);
    EXPECT_EQ(CWZTOOLSApplication::runPollingLoop([] {}, [] { throw 7; }), error);
    EXPECT_FALSE(g_stopRequested.load()) << "no stop was asked for";
}
