// The progress watcher ends promptly once told to stop, after one last pass.
#include "kormgranularupdate.h"

#include "cryptotestsupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

TEST(KormGranularUpdate, StopEndsTheThreadAfterOneLastPass)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    CKormGranularUpdate watcher(QStringList(), nullptr);
    watcher.start();
    ASSERT_TRUE(zuvotest::waitFor([&] { return watcher.isRunning(); }));
    EXPECT_EQ(watcher.passes(), 0) << "the first pass comes after the first period";
    QElapsedTimer clock;
    clock.start();
    watcher.stop();
    ASSERT_TRUE(watcher.wait(5000));
    EXPECT_LT(clock.elapsed(), CKormGranularUpdate::kPollMs) << "stop does not wait for the period";
    EXPECT_EQ(watcher.passes(), 1);
    EXPECT_LT(cryptotest::logPos("Stopped File Watcher"), cryptotest::logPos("File watcher ended"));
}
