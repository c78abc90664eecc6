// The main job through the same driver as the run command: the queued update and the signed
// baseline carried to their published results, then the service stopped; and its failure variants.
// Each case ends with the secret scan of the other end-to-end tests (e2etestsupport.h).
#include "e2etestsupport.h"
#include "mainjob.h"
#include "sandboxtest.h"

#include <gtest/gtest.h>

namespace
{

int runJob(const QString& variant, QString& shown)
{
    QTextStream out(&shown);
    const int rc = mainjob::run({variant}, out);
    out.flush();
    // What the operator saw joins the scan.
    zuvotest::recordConsole(QStringLiteral("the main job's milestones"), shown.toUtf8());
    // The output goes to the test's log as it would to the operator's screen.
    std::fputs(shown.toUtf8().constData(), stdout);
    return rc;
}

} // namespace

TEST(MainJob, QueuedUpdateAndSignedBaselineArePublished)
{
    ZUVO_REQUIRE_SANDBOX();
    QString shown;
    const int rc = runJob(QString(), shown);
    if (rc == 77)
        GTEST_SKIP() << shown.toStdString();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(shown.contains("MISSED"));
    EXPECT_TRUE(shown.contains("] status: "));
}

// Each variant in a sandbox of its own.
class MainJobVariant : public ::testing::TestWithParam<const char*>
{
};

TEST_P(MainJobVariant, ReachesItsFailureAndNoFurther)
{
    ZUVO_REQUIRE_SANDBOX();
    QString shown;
    const int rc = runJob(QString::fromLatin1(GetParam()), shown);
    if (rc == 77)
        GTEST_SKIP() << shown.toStdString();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(shown.contains("MISSED"));
}

INSTANTIATE_TEST_SUITE_P(MainJob, MainJobVariant,
                         ::testing::Values("badsignature", "failinginstall", "killed"));
