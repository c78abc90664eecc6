// The stand-in's update task queue as its REST engine keeps it.
#include "sandboxtest.h"
#include "vexasim.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace zuvotest;

TEST(VexaTaskQueue, SetBuildsTheCollectionAndItsMembers)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    ASSERT_TRUE(sim.start()) << sim.error().toStdString();

    // Each word makes one task, and ids start at 1 in the order given: 1 is Completed, 2
    // InProgress, 3 Pending.
    ASSERT_EQ(sim.control("taskqueue.set Completed InProgress Pending"), "ok");
    // The agent's spelling of the link reaches the same collection.
    const QJsonObject queue =
        QJsonDocument::fromJson(
            sim.control("rest.get /redfish/v1/updateService/updatetaskqueue/").toUtf8())
            .object();
    // Qt holds JSON numbers as doubles. Text "3" would fail here with a clear message, where toInt
    // alone would just report 0.
    ASSERT_TRUE(queue.value("Members@odata.count").isDouble()) << "a JSON number, not text";
    EXPECT_EQ(queue.value("Members@odata.count").toInt(), 3);
    // Links only, as a controller keeps its collections ("?$expand=." gives the tasks).
    const QJsonArray members = queue.value("Members").toArray();
    ASSERT_EQ(members.size(), 3);
    // The whole key list is compared, so a member that also carried its State inline would fail.
    // Index 1 is the task with id 2.
    EXPECT_EQ(members[1].toObject().keys(), QStringList({"@odata.id"}));
    EXPECT_EQ(members[1].toObject().value("@odata.id").toString(),
              "/redfish/v1/UpdateService/UpdateTaskQueue/2/");
    const QJsonObject second =
        QJsonDocument::fromJson(
            sim.control("rest.get /redfish/v1/UpdateService/UpdateTaskQueue/2").toUtf8())
            .object();
    EXPECT_EQ(second.value("State").toString(), "InProgress");
    const QJsonObject task =
        QJsonDocument::fromJson(
            sim.control("rest.get /redfish/v1/UpdateService/UpdateTaskQueue/3").toUtf8())
            .object();
    EXPECT_EQ(task.value("State").toString(), "Pending");

    ASSERT_EQ(sim.control("taskqueue.set"), "ok");
    const QJsonObject empty =
        QJsonDocument::fromJson(
            sim.control("rest.get /redfish/v1/UpdateService/UpdateTaskQueue").toUtf8())
            .object();
    // The default of -1 tells a missing count from a real zero.
    EXPECT_EQ(empty.value("Members@odata.count").toInt(-1), 0);
    // Checked apart from emptiness, because toArray turns a missing or wrongly typed value into an
    // empty array too.
    EXPECT_TRUE(empty.value("Members").isArray());
    EXPECT_TRUE(empty.value("Members").toArray().isEmpty());
}
