// The tool page's content check: which values pass, and the messages of the ones that do not.
#include "wztoolsns.h"

#include "servicetestsupport.h"

#include <gtest/gtest.h>

using servicetest::countInLog;

namespace
{

// A page that passes, with all four checked members set. Each row below changes one member, so a
// refusal can be traced to that change.
CWZToolsNS validPage()
{
    CWZToolsNS page;
    page.setLongLong("PollingIntervalInMinutes", 5);
    page.setString("StagingDirectory", "/tmp/stagingdirectory");
    page.setString("Mode", "autostage");
    page.setString("OperationRequestor", "OS Administrator");
    return page;
}

} // namespace

// Every row starts from a fresh valid page, so no change carries over. The messages are counted
// after the loop, together with those of a page that has no members.
TEST(WZToolsNS, ValidateChecksEachMember)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    struct Case {
        const char* name;
        // Applied to the page before the check; the first row leaves it as it is.
        std::function<void(CWZToolsNS&)> change;
        bool valid;
    };
    // The interval limits are tested on both sides, 1 and 2, 1440 and 1441. The value 4294967301
    // is 2^32 + 5, which would become a valid 5 if it were cut to 32 bits. Mode and requestor are
    // accepted in other letter cases.
    const Case cases[] = {
        {"defaults", [](CWZToolsNS&) {}, true},
        {"interval 1", [](CWZToolsNS& p) { p.setLongLong("PollingIntervalInMinutes", 1); }, false},
        {"interval 2", [](CWZToolsNS& p) { p.setLongLong("PollingIntervalInMinutes", 2); }, true},
        {"interval 1440", [](CWZToolsNS& p) { p.setLongLong("PollingIntervalInMinutes", 1440); },
         true},
        {"interval 1441", [](CWZToolsNS& p) { p.setLongLong("PollingIntervalInMinutes", 1441); },
         false},
        {"interval 2^32+5",
         [](CWZToolsNS& p) { p.setLongLong("PollingIntervalInMinutes", 4294967301LL); }, false},
        {"empty staging", [](CWZToolsNS& p) { p.setString("StagingDirectory", ""); }, false},
        {"relative staging", [](CWZToolsNS& p) { p.setString("StagingDirectory", "stage"); }, true},
        {"mode auto", [](CWZToolsNS& p) { p.setString("Mode", "auto"); }, false},
        {"mode OnDemand", [](CWZToolsNS& p) { p.setString("Mode", "OnDemand"); }, true},
        {"requestor lower case",
         [](CWZToolsNS& p) { p.setString("OperationRequestor", "os administrator"); }, true},
        {"requestor empty", [](CWZToolsNS& p) { p.setString("OperationRequestor", ""); }, false},
        {"interval as text",
         [](CWZToolsNS& p) {
             // The number goes first, so the member is created anew as text instead of being set
             // over an existing number.
             p.removeMember("PollingIntervalInMinutes");
             p.setString("PollingIntervalInMinutes", "5");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWZToolsNS page = validPage();
        c.change(page);
        EXPECT_EQ(page.validate(), c.valid);
    }
    // The message shows the whole number, so it wasn't shortened on the way to the log either.
    EXPECT_EQ(countInLog("PollingIntervalInMinutes value 4294967301 is invalid"), 1);
    // With no members at all, each of the four must log its own line. The check therefore can't
    // stop at the first one missing.
    CWZToolsNS empty;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(empty.validate());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "")
        << "missing members have no option message";
    EXPECT_EQ(countInLog("Unable to find polling interval in zuvo settings namespace"), 1);
    EXPECT_EQ(countInLog("Unable to find Staging directory in zuvo settings namespace"), 1);
    EXPECT_EQ(countInLog("Unable to find mode in zuvo namespace"), 1);
    EXPECT_EQ(countInLog("Unable to find OperationRequestor in wzzuvo namespace"), 1);
    // This line comes from the "mode auto" row; the empty page has no mode to report.
    EXPECT_EQ(countInLog("Mode value auto is invalid"), 1);
    // Checking must not fill in defaults: the page is still empty afterwards.
    EXPECT_TRUE(empty.getMemberNames().isEmpty());
    EXPECT_EQ(empty.getClassName(), "CWZToolsNS");
}

// The MODE and STAGINGDIRECTORY rules are the option rules: their option line is logged before
// the page's own message, and printed nowhere (the operator gave no option).
TEST(WZToolsNS, ValueRulesGiveTheOptionMessageFirst)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const QString modeLine =
        "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot";
    const QString stagingLine = "Invalid options: Staging directory path cannot be empty";
    // Two members are wrong at once, so finding both pairs of messages shows that one bad value
    // doesn't end the check.
    CWZToolsNS page = validPage();
    page.setString("Mode", "auto");
    page.setString("StagingDirectory", "");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(page.validate());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "")
        << "a page is no operator's option: nothing is printed";
    const int staging = cryptotest::logPos(stagingLine);
    const int mode = cryptotest::logPos(modeLine);
    // A negative position would satisfy the less-than comparisons below without the line being in
    // the log, so both are ruled out first. The page's own messages need no such check, since a
    // negative position there fails the comparison.
    ASSERT_GE(staging, 0);
    ASSERT_GE(mode, 0);
    // The two blanks in the message enclose the empty directory value.
    EXPECT_LT(staging, cryptotest::logPos("Staging directory value  is invalid"));
    EXPECT_LT(mode, cryptotest::logPos("Mode value auto is invalid"));
}
