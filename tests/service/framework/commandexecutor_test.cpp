// The executor base against the controller stand-in: console and log output, and the request
// state as the controller sees it (the order of the settings page's writes, the ten
// AdditionalMessageIDs records, the failed-dependency id, how an operation happened).
#include "commandexecutor.h"

#include "kvradapter.h"
#include "messagearguments.h"
#include "messageidcode.h"
#include "metadata/metadatatestsupport.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace metadatatest;
using servicetest::countInLog;

namespace
{

// Exercises the executor base through a subclass whose execute() does nothing, as the tests call
// the message and state methods directly. Results are checked from two sides: the requests sent
// since a remembered requestCount(), which show the order of writes, and the settings page or the
// local copy afterwards, which show the contents. Helpers turn codes into full ids and pad lists
// to the fixed length so that whole lists compare. Executors that only print or build records get
// a null facade; the others need an agent whose namespaces are initialised.
class TestExecutor : public CCommandExecutor
{
public:
    using CCommandExecutor::CCommandExecutor;
    int execute() override { return 0; }
};

// Bodies of the PATCH requests to the settings page from `from` on, in order.
QList<Json::Value> settingsPatches(int from)
{
    QList<Json::Value> out;
    // The lines are numbered from zero here, while bodyOfRequest takes the absolute number: with
    // from = 40, the line at i = 2 is request 42.
    const QStringList lines = requestsFrom(from);
    // The match ends in a blank, so a longer path that merely begins with the settings page's path
    // is not taken.
    for (int i = 0; i < lines.size(); ++i)
        if (lines.at(i).startsWith(QStringLiteral("PATCH ") + kSettings + QLatin1Char(' ')))
            out << parse(bodyOfRequest(from + i));
    return out;
}

// Records with an empty id are kept as empty strings, so the result still shows the number and the
// position of the records.
QStringList messageIds(const Json::Value& list)
{
    QStringList ids;
    for (const Json::Value& r : list)
        ids << QString::fromStdString(r["MessageID"].asString());
    return ids;
}

// One id becomes that id followed by nine empty strings, the form in which unused records appear.
// A list that is already long enough is returned unchanged.
QStringList padded(QStringList ids)
{
    while (ids.size() < CCommandExecutor::kAdditionalMessageCount)
        ids << QString();
    return ids;
}

// Wraps the out parameter so that an id can be used inside an expression; StageComponent gives
// "ZUVO.4.6.0.StageComponent".
QString full(int code)
{
    QString id;
    CGlobal::fullMessageId(code, id);
    return id;
}

} // namespace

TEST(CommandExecutor, PrintsUnlessServiceOrQuietAndLogsByType)
{
    cryptotest::startLogging();
    // Service mode and quiet each suppress the console but not the log. Type 3 does the opposite:
    // it is printed and not logged. Each text is unique to its row, so the log counts of different
    // rows cannot mix.
    const struct {
        bool serviceMode;
        bool quiet;
        const char* text;
        int type;
        const char* printed;
        bool logged;
    } rows[] = {
        {false, false, "  one   two  ", 0, "one two\n", true},
        {false, false, "", 0, "", false},
        {false, false, "typethree", 3, "typethree\n", false},
        {true, false, "servicemode", 1, "", true},
        {false, true, "quietrun", 2, "", true},
    };
    for (const auto& r : rows) {
        TestExecutor e(r.serviceMode, r.quiet, nullptr);
        ::testing::internal::CaptureStdout();
        e.printMessage(r.text, true, true, r.type, 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.printed) << r.text;
        // An empty text cannot be searched for in the log in any meaningful way, so that row
        // checks only the console.
        if (*r.text) {
            EXPECT_EQ(countInLog(QString(r.text).simplified()), r.logged ? 1 : 0) << r.text;
        }
    }
    TestExecutor e(false, false, nullptr);
    ::testing::internal::CaptureStdout();
    // With both flags off the text keeps its blanks and gets no newline, unlike the first row,
    // where "  one   two  " is printed as "one two" and a newline.
    e.printMessage(" kept  as is ", false, false, 0, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " kept  as is ");
    EXPECT_THROW(e.isCommandAllowed(), std::runtime_error);
    EXPECT_FALSE(e.isActivationPending());
}

TEST(CommandExecutor, AdditionalMessagesAreAlwaysTenRecords)
{
    cryptotest::startLogging();
    TestExecutor e(false, false, nullptr);
    const auto ids = [](const HIntentList& list) {
        QStringList out;
        for (const HSharedPtr& r : list) {
            bool ok = false;
            out << r->getString(QStringLiteral("MessageID"), ok);
        }
        return out;
    };

    // Arguments go with codes by position. One argument list for three codes serves the first, and
    // the other records must lack the MessageArgs member entirely.
    const HIntentList three = e.buildAdditionalMessage({121, 122, 123}, {{"a", "b"}}, QString());
    EXPECT_EQ(ids(three), padded({full(121), full(122), full(123)}));
    bool ok = false;
    EXPECT_EQ(three.at(0)->getStringList(QStringLiteral("MessageArgs"), ok),
              QStringList({"a", "b"}));
    for (int i = 1; i < three.size(); ++i)
        EXPECT_FALSE(three.at(i)->hasMember(QStringLiteral("MessageArgs"))) << i;

    // Gives 114 to 123 and then 114 and 115 again: two codes more than there are records, so the
    // surplus has to be dropped.
    QList<int> twelve;
    for (int i = 0; i < 12; ++i)
        twelve << 114 + (i % 10);
    EXPECT_EQ(e.buildAdditionalMessage(twelve, {}, QString()).size(), 10);

    // The controller's error id and the update manager's id take the first places.
    g_lastvexaerrormsgid = QStringLiteral("Vexa.1.0.Busy");
    const HIntentList both = e.buildAdditionalMessage(twelve, {}, QStringLiteral("KORM.1.Done"));
    // Cleared before the assertions, because a failing ASSERT would leave the test and carry the
    // global value into later ones.
    g_lastvexaerrormsgid.clear();
    ASSERT_EQ(both.size(), 10);
    EXPECT_EQ(ids(both).mid(0, 3), QStringList({"Vexa.1.0.Busy", "KORM.1.Done", full(114)}));
    // Two places are taken by the ids in front, which leaves eight for codes: 114 to 121. The last
    // four of the twelve are dropped.
    EXPECT_EQ(ids(both).last(), full(121));
}

TEST(CommandExecutor, StateAndMessageReachTheControllerInOrder)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    TestExecutor e(false, false, &agent.facade);

    // Starts from a value other than "Ignore", so that the change made by the final state can be
    // seen.
    ASSERT_EQ(agent.facade.setString("Settings", "UpdateSubOperationAllowed", "Stage"), 0);
    ASSERT_EQ(agent.facade.setString("Settings", "InstallOrStageOccurredViaMode", ""), 0);
    QList<int> ids{StageComponent};
    QList<QStringList> args;
    // Taken after the two preparing writes, so their requests are not counted as part of the call.
    int from = requestCount();
    EXPECT_EQ(e.setStateAndMessage("StageFailed", StageComponent, ids, false, args, QString()), 0);
    const QList<Json::Value> patches = settingsPatches(from);
    QStringList written;
    // jsoncpp returns the member names of one body sorted, so only the order between PATCHes is
    // real. UpdateSubOperationAllowed is expected ahead of MessageID, which sorting would put
    // first, so it must have gone out in an earlier request.
    for (const Json::Value& p : patches)
        for (const std::string& name : p.getMemberNames())
            written << QString::fromStdString(name);
    EXPECT_EQ(written.mid(0, 3),
              QStringList({"UpdateSubOperationAllowed", "MessageID", "RequestStatus"}));
    const Json::Value page = resource(sim, kSettings);
    EXPECT_EQ(page["UpdateSubOperationAllowed"].asString(), "Ignore");
    EXPECT_EQ(page["MessageID"].asString(), "StageComponent");
    EXPECT_EQ(page["RequestStatus"].asString(), "StageFailed");
    EXPECT_EQ(messageIds(page["AdditionalMessageIDs"]), padded({"ZUVO.4.6.0.StageComponent"}));
    EXPECT_EQ(messageIds(local("CZUVOSettingsData")["AdditionalMessageIDs"]),
              padded({"ZUVO.4.6.0.StageComponent"}));
    // StageFailed is not a state that records how an operation happened, so the field stays as it
    // was cleared above.
    EXPECT_EQ(page["InstallOrStageOccurredViaMode"].asString(), "");
    EXPECT_EQ(countInLog("State successfully set to StageFailed"), 1);

    // A code without a name clears the controller's list and, for a final state, still sets
    // UpdateSubOperationAllowed, but writes no state. The list goes by a PATCH of its own: a
    // whole page would carry the page as read over a console's change since.
    ASSERT_EQ(agent.facade.setString("Settings", "UpdateSubOperationAllowed", "Stage"), 0);
    // Filled again because the call takes the list by reference and may add to it, as the
    // failed-dependency test shows.
    ids = {StageComponent};
    from = requestCount();
    EXPECT_EQ(e.setStateAndMessage("installfailed", 0, ids, false, args, QString()), 0);
    written.clear();
    for (const Json::Value& p : settingsPatches(from))
        for (const std::string& name : p.getMemberNames())
            written << QString::fromStdString(name);
    EXPECT_EQ(written, QStringList({"AdditionalMessageIDs", "UpdateSubOperationAllowed"}));
    EXPECT_EQ(countRequests(from, "PUT", kSettings), 0);
    // Cleared, not removed: the next message's PATCH needs the member on the page.
    EXPECT_TRUE(resource(sim, kSettings)["AdditionalMessageIDs"].isArray());
    EXPECT_EQ(resource(sim, kSettings)["AdditionalMessageIDs"].size(), 0u);
    // Still the state from the first call: without a message name "installfailed" was not written.
    EXPECT_EQ(resource(sim, kSettings)["RequestStatus"].asString(), "StageFailed");
    ids = {StageComponent};
    EXPECT_EQ(e.setStateAndMessage("StageFailed", StageComponent, ids, false, args, QString()), 0);
    EXPECT_EQ(messageIds(resource(sim, kSettings)["AdditionalMessageIDs"]),
              padded({"ZUVO.4.6.0.StageComponent"}))
        << "a message after the clear reaches the controller";
}

TEST(CommandExecutor, HowTheOperationHappenedFollowsTheExactState)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    // Service mode selects Auto and its absence OnDemand; Staging counts as staged, Installing and
    // Activated as deployed. The match depends on case, so "staging" and "activated" record
    // nothing.
    const struct {
        bool serviceMode;
        const char* state;
        const char* via;
    } rows[] = {
        {false, "Staging", "StagedInOnDemandMode"},
        {true, "Staging", "StagedInAutoMode"},
        {true, "Installing", "DeployedInAutoMode"},
        {false, "Activated", "DeployedInOnDemandMode"},
        {false, "staging", ""},
        {true, "activated", ""},
    };
    for (const auto& r : rows) {
        // Reset for each row; otherwise the value left by the "Activated" row would still be there
        // when "staging" expects an empty one.
        ASSERT_EQ(agent.facade.setString("Settings", "InstallOrStageOccurredViaMode", ""), 0);
        TestExecutor e(r.serviceMode, false, &agent.facade);
        EXPECT_EQ(e.setStateAndMessage(r.state, Success), 0) << r.state;
        EXPECT_EQ(resource(sim, kSettings)["InstallOrStageOccurredViaMode"].asString(), r.via)
            << r.state;
        // The request state is written exactly as given, even where its spelling keeps the mode
        // from being recorded.
        EXPECT_EQ(resource(sim, kSettings)["RequestStatus"].asString(), r.state);
    }
}

// The failed-dependency message goes out with its one argument: the names joined, or the empty
// text when no record has a readable name.
TEST(CommandExecutor, FailedDependenciesJoinTheMessages)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.json.setBool("CSystemInventory", "HasFailedDependencies", true, "", false), 0);
    // Stores one record per entry. A null entry gives a record that has some other member but no
    // ComponentFileName.
    const auto failedRecords = [&agent](std::initializer_list<const char*> names) {
        HIntentList failed;
        for (const char* name : names) {
            HSharedPtr r(new CHIntent(QStringLiteral("FailedDependencyComponents")));
            if (name)
                r->setString(QStringLiteral("ComponentFileName"), QString::fromLatin1(name));
            else
                r->setString(QStringLiteral("Other"), QStringLiteral("x"));
            failed << r;
        }
        return agent.json.setHIntentList("CSystemInventory", "FailedDependencyComponents", failed,
                                         "", false);
    };
    TestExecutor e(false, false, &agent.facade);

    // The dependency message goes with the install and activation states, not with Staging, and
    // keepActivated suppresses it for Activated. The lower-case "installedpendingreboot" row is
    // matched too.
    const struct {
        const char* state;
        bool keepActivated;
        bool named; // a record with a readable name
        bool added;
    } rows[] = {
        {"InstallFailed", false, true, true}, {"installedpendingreboot", false, true, true},
        {"Activated", false, true, true},     {"Activated", true, true, false},
        {"Staging", false, true, false},      {"InstallFailed", false, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.state) + (r.named ? "" : ", no name"));
        // The nameless record sits between two named ones, so the expected "a.zip,b.zip" also
        // shows that it leaves no empty piece between the commas.
        ASSERT_EQ(r.named ? failedRecords({"a.zip", nullptr, "b.zip"}) : failedRecords({nullptr}),
                  0);
        // Both lists are in and out parameters. args starts with an empty entry for
        // RebootingSystem, so what the call appends lands at index 1, beside its code.
        QList<int> ids{RebootingSystem};
        QList<QStringList> args{{}};
        e.setStateAndMessage(r.state, Success, ids, r.keepActivated, args, QString());
        const Json::Value list = resource(sim, kSettings)["AdditionalMessageIDs"];
        const QString joined = r.named ? "a.zip,b.zip" : "";
        if (r.added) {
            EXPECT_EQ(ids, QList<int>({RebootingSystem, FailedDependencyComponent}));
            // value(1) returns an empty list if nothing was appended, where at(1) would abort. The
            // expected list holds one string even when that string is empty.
            EXPECT_EQ(args.value(1), QStringList(joined));
            EXPECT_EQ(messageIds(list),
                      padded({full(RebootingSystem), full(FailedDependencyComponent)}));
            ASSERT_EQ(list[1]["MessageArgs"].size(), 1u);
            EXPECT_EQ(list[1]["MessageArgs"][0].asString(), joined.toStdString());
        } else {
            EXPECT_EQ(ids, QList<int>({RebootingSystem}));
            EXPECT_EQ(messageIds(list), padded({full(RebootingSystem)}));
        }
        EXPECT_EQ(zuvotest::argumentMisfits(sim.control("rest.get " + kSettings).toUtf8()),
                  QStringList());
    }
}

TEST(CommandExecutor, AdditionalAndGranularMessages)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    TestExecutor e(false, false, &agent.facade);

    // An empty list is refused with return code 1, and the unchanged request count shows that the
    // controller is not contacted.
    QList<int> none;
    int from = requestCount();
    EXPECT_EQ(e.setAdditionalMessage(none), 1);
    EXPECT_EQ(requestCount(), from) << "an empty list sends nothing";

    QList<int> ids{VirtualMediaMountRetry, CopyingRequiredFiles};
    from = requestCount();
    EXPECT_EQ(e.setAdditionalMessage(ids), 0);
    EXPECT_EQ(countRequests(from, "PUT", kSettings), 0) << "the list is not cleared first";
    EXPECT_EQ(messageIds(resource(sim, kSettings)["AdditionalMessageIDs"]),
              padded({full(VirtualMediaMountRetry), full(CopyingRequiredFiles)}));

    e.setGranularStatus(LaunchKORMStaging, QStringLiteral("x.zip"), false);
    // A granular status leaves a single record in the local copy, not a list padded to ten, so the
    // expected list is written without padded().
    EXPECT_EQ(messageIds(local("CZUVOSettingsData")["AdditionalMessageIDs"]),
              QStringList({full(LaunchKORMStaging)}));
    EXPECT_EQ(countInLog("Granular status update  is : " + full(LaunchKORMStaging)), 1);
    EXPECT_EQ(countInLog("Granular status Args are : x.zip"), 1);
}
