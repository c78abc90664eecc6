// The operation requestor rules: who the agent reports to, from the console's page.
#include "kvrconsolerules.h"

#include "cryptotestsupport.h"

#include <gtest/gtest.h>

// Feeds requestorAction() a page, whether that page was available, and the current requestor, and
// checks which change of requestor it asks for. Pending always hands over to the console, while
// Uninitialized takes the role from a console requestor and asks for a reset too. In other states
// the queued-updates flag decides, and its absence changes nothing. The log is checked once after
// the table, for the unavailable page and for a state that was read.
TEST(OperationRequestor, RuleTable)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    using R = CKVRConsoleRules;
    struct Case {
        const char* name;
        // Kept apart from the JSON because an empty page and an unavailable one differ: only the
        // unavailable one moves a console requestor to the administrator.
        bool available;
        const char* json;
        const char* requestor;
        R::RequestorAction expected;
    };
    const Case cases[] = {
        {"page unavailable, console requestor", false, "{}", "WZCorlane", R::SetAdministrator},
        {"page unavailable, other spelling", false, "{}", "WZE Corlane", R::SetAdministrator},
        {"page unavailable, administrator", false, "{}", "OS Administrator", R::KeepRequestor},
        {"no InstallState", true, R"({"Name":"x"})", "WZCorlane", R::KeepRequestor},
        {"pending", true, R"({"InstallState":{"State":"Pending"}})", "OS Administrator",
         R::SetConsole},
        {"uninitialized, console", true, R"({"InstallState":{"State":"uninitialized"}})",
         "WZCorlane", R::SetAdministratorAndReset},
        {"uninitialized, other spelling", true, R"({"InstallState":{"State":"Uninitialized"}})",
         "wze corlane", R::SetAdministratorAndReset},
        {"uninitialized, administrator", true, R"({"InstallState":{"State":"Uninitialized"}})",
         "OS Administrator", R::KeepRequestor},
        {"other state, queued updates on", true,
         R"({"EnableVexaQueuedUpdates":true,"InstallState":{"State":"Staged"}})",
         "OS Administrator", R::SetConsole},
        {"other state, queued updates off", true,
         R"({"EnableVexaQueuedUpdates":false,"InstallState":{"State":"Staged"}})",
         "OS Administrator", R::KeepRequestor},
        {"other state, no queued flag", true, R"({"InstallState":{"State":"Staged"}})", "WZCorlane",
         R::KeepRequestor},
    };
    for (const Case& c : cases) {
        HSharedPtr page = CHIntent::fromJson(QString::fromUtf8(c.json));
        // Keeps the dereference below valid when fromJson returns null.
        if (!page)
            page.reset(new CHIntent());
        EXPECT_EQ(R::requestorAction(c.available, c.requestor, *page), c.expected) << c.name;
    }
    const QString log = cryptotest::squeezed(cryptotest::logText());
    EXPECT_TRUE(log.contains(cryptotest::squeezed("Unable to read from wzserversettings")));
    EXPECT_GE(cryptotest::logPos("state is  Staged"), 0);
}
