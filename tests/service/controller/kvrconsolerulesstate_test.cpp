// What the agent publishes to the console: the failed request state after the console changed
// its state, and the additional-message list.
#include "kvrconsolerules.h"

#include <gtest/gtest.h>

// The phase decides the failure, whatever the letter case: staged and ACTIVATED map as Staged and
// Activated would, and InstalledPendingReboot still counts as installing. An empty result means
// there is no failed state to set. Idle and Pending give it because no phase has begun, and
// StageFailed gives it so that a failure is not mapped a second time.
TEST(ConsolePublication, FailedRequestStates)
{
    const struct {
        const char* state;
        const char* written;
    } cases[] = {{"Staging", "StageFailed"},
                 {"staged", "StageFailed"},
                 {"Installing", "InstallFailed"},
                 {"InstalledPendingReboot", "InstallFailed"},
                 {"Activating", "ActivateFailed"},
                 {"ACTIVATED", "ActivateFailed"},
                 {"Idle", ""},
                 {"Pending", ""},
                 {"StageFailed", ""},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(CKVRConsoleRules::failedRequestState(c.state), c.written) << c.state;
}

TEST(ConsolePublication, AdditionalMessageListHasTenSlots)
{
    struct Case {
        const char* name;
        QString args;
        bool split;
        bool hasArgs;
        QStringList expected;
    };
    const Case cases[] = {
        {"split keeps empty parts", "a,,b", true, true, {"a", "", "b"}},
        {"unsplit keeps the whole text", "a,,b", false, true, {"a,,b"}},
        {"no arguments, no MessageArgs", "", true, false, {}},
    };
    for (const Case& c : cases) {
        const HIntentList list =
            CKVRConsoleRules::additionalMessageList("ZUVO.4.6.0.Success", c.args, c.split);
        // The size does not depend on the arguments: slot 0 carries the message, and slots 1 to 9
        // are fillers that hold an empty MessageID and nothing else.
        ASSERT_EQ(list.size(), 10) << c.name;
        bool ok = false;
        EXPECT_EQ(list[0]->getString("MessageID", ok), "ZUVO.4.6.0.Success") << c.name;
        // Without arguments the member is left out rather than written as an empty array, even
        // when splitting is asked for.
        EXPECT_EQ(list[0]->hasMember("MessageArgs"), c.hasArgs) << c.name;
        if (c.hasArgs) {
            EXPECT_EQ(list[0]->getStringList("MessageArgs", ok), c.expected) << c.name;
        }
        for (int i = 1; i < 10; ++i) {
            EXPECT_EQ(list[i]->getMemberNames(), QStringList{"MessageID"}) << c.name << i;
            EXPECT_EQ(list[i]->getString("MessageID", ok), "") << c.name << i;
        }
    }
}
