// The controller-queued update run against the controller stand-in, the esxcli stand-in and
// recording doubles for the clear-staging and reboot executors: what the controller's queue
// items and the agent's pages hold afterwards, what was installed, printed and audited.
#include "vexaqueuedupdatetestsupport.h"

#include "vexaupdatetask.h"

using namespace queuedtest;
using servicetest::countInLog;

namespace
{
std::string member(const Json::Value& v, const char* name)
{
    return v[name].asString();
}
} // namespace

TEST_F(QueuedUpdateTest, MainJobInstallsTwoDueAgentItemsInQueueOrder)
{
    putRepositoryFile("a.zip", bundleComponent("drva_1.0.0-1OEM.700_x.zip"));
    putRepositoryFile("b.zip", bundleComponent("drvb_2.0.0-1OEM.700_x.zip"));
    const QString first = add(agentItem("a.zip"));
    const QString second = add(agentItem("b.zip"));
    ASSERT_EQ(first, itemLink(1));

    auto run = executor();
    EXPECT_EQ(run->execute(), 0);

    EXPECT_EQ(countInLog("Number of entries in the task queue is 2"), 1);
    EXPECT_TRUE(audited("Number of entries in the task queue is 2"));
    for (const QString& link : {first, second}) {
        const QList<Json::Value> patches = patchesOf(link);
        ASSERT_EQ(patches.size(), 2) << link;
        EXPECT_EQ(compact(patches[0]), R"({"ResultLog":"!ZUVO!","State":"InProgress"})");
        EXPECT_EQ(member(patches[1], "State"), "Complete");
        EXPECT_EQ(compact(patches[1]["Result"]), R"({"MessageId":"Success"})");
        EXPECT_NE(member(patches[1], "ResultLog").find("Return Code : 0"), std::string::npos);
    }
    EXPECT_EQ(member(item(1), "State"), "Complete");
    EXPECT_EQ(member(item(2), "State"), "Complete");
    const QStringList applies = installtest::esxcliCalls().filter("software component apply");
    ASSERT_EQ(applies.size(), 2);
    EXPECT_TRUE(applies[0].contains("drva_1.0.0-1OEM.700_x.zip"));
    EXPECT_TRUE(applies[1].contains("drvb_2.0.0-1OEM.700_x.zip"));
    EXPECT_EQ(member(settings(), "InstallOrStageOccurredViaMode"), "DeployedInAutoVexaQueuedMode");
    EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/tmp/localhost/a.log"));
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/tmp/localhost/b.log"));
    EXPECT_EQ(installtest::treeOf(kStaging), QStringList());
    EXPECT_EQ(countInLog("Cumulative Reboot  : FALSE"), 2);
    EXPECT_EQ(m_calls, QStringList()) << "staging did not exist: created, not cleared";
}
