// STAGE, CLEARSTAGING and ISSELFUPDATE through the program against the stand-ins: what the
// operator reads, the exit code, the controller's pages and the staging directory.
#include "e2etestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <json/json.h>

#include <gtest/gtest.h>

using namespace e2etest;

namespace
{

const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
// The console's baseline page: present, so that no read of it waits out its retries.
const QString kConsolePage =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");

Json::Value parse(const QString& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    const std::string s = text.toStdString();
    std::string errs;
    r->parse(s.data(), s.data() + s.size(), &v, &errs);
    return v;
}

QString compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return QString::fromStdString(Json::writeString(b, v));
}

Json::Value page(VexaSim& sim, const QString& path)
{
    return parse(sim.control("rest.get " + path));
}

// Members of a controller page replaced as a console would.
void setMembers(VexaSim& sim, const QString& path, const Json::Value& members)
{
    Json::Value p = page(sim, path);
    for (const std::string& name : members.getMemberNames())
        p[name] = members[name];
    ASSERT_EQ(sim.control("rest.put " + path + " " + compact(p)), "ok");
}

QString text(const Json::Value& v, const char* name)
{
    return QString::fromStdString(v[name].asString());
}

// The agent's first run makes its pages on the controller.
#define START_STAGE_E2E(sim)                                                                       \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH " + kConsolePage + " {}"), "ok");      \
        const RunResult first = runAgent({"-isselfupdate"});                                       \
        ASSERT_FALSE(page(sim, kSettings).isNull()) << first.out.toStdString();                    \
        Json::Value onDemand;                                                                      \
        onDemand["Mode"] = "OnDemand";                                                             \
        onDemand["StagingDirectory"] = kStaging.toStdString();                                     \
        setMembers(sim, kRoot, onDemand);                                                          \
        Json::Value legacy;                                                                        \
        legacy["EnableVexaQueuedUpdates"] = false;                                                 \
        setMembers(sim, kSettings, legacy);                                                        \
    } while (0)

} // namespace

TEST(StageE2E, IsSelfUpdateAnswersWithOneAndSilentPrintsNothing)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    RunResult r = runAgent({"-isselfupdate"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "no\n") << r.err.toStdString();
    Json::Value tools;
    tools["IsSelfUpdate"] = true;
    setMembers(sim, kRoot, tools);
    r = runAgent({"-isselfupdate"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "yes\n");
    r = runAgent({"-isselfupdate", "--silent"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
}

// The settings page's writes of the runs from request `from` on.
int settingsWrites(int from)
{
    int n = 0;
    for (const QString& line : servicetest::restRequests().mid(from))
        n += line.startsWith("PATCH " + kSettings) || line.startsWith("PUT " + kSettings);
    return n;
}

TEST(StageE2E, GateRefusesIdleAndWaitsForTheConsole)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    // With a baseline named: without one the runner itself has nothing to stage.
    Json::Value s;
    s["RequestStatus"] = "Idle";
    s["UriBaseline"] = "http://depot/sp.iso";
    setMembers(sim, kSettings, s);
    int from = servicetest::restRequests().size();
    RunResult r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Current deploy status is Idle. Staging not allowed\n"))
        << r.out.toStdString();
    EXPECT_EQ(settingsWrites(from), 0);
    EXPECT_EQ(text(page(sim, kSettings), "RequestStatus"), "Idle");

    Json::Value tools;
    tools["Mode"] = "autodeploy";
    tools["ServiceState"] = "Enabled";
    setMembers(sim, kRoot, tools);
    s["RequestStatus"] = "Pending";
    s["UpdateSubOperationAllowed"] = "";
    setMembers(sim, kSettings, s);
    r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    const Json::Value after = page(sim, kSettings);
    EXPECT_EQ(text(after, "MessageID"), "WaitingForUpdateManagerInstruction")
        << r.out.toStdString();
    EXPECT_EQ(text(after, "RequestStatus"), "Pending");
}

TEST(StageE2E, BusyMediaIsTriedThreeTimes)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    ASSERT_EQ(sim.control("kvr.vmbusy on"), "ok");
    Json::Value s;
    s["RequestStatus"] = "Pending";
    s["UriBaseline"] = "http://depot/sp.iso";
    s["StageRetryCount"] = 2;
    s["StageRetryDelay"] = 1;
    setMembers(sim, kSettings, s);
    const int from = servicetest::restRequests().size();
    const RunResult r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.count("Vexa Virtual Media is busy"), 3) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(
        "Mount attempt failed sleeping for 1 seconds before retry 1 out of total 2 retries."));
    EXPECT_TRUE(r.out.contains(
        "Mount attempt failed sleeping for 1 seconds before retry 2 out of total 2 retries."));
    EXPECT_EQ(text(page(sim, kSettings), "MessageID"), "VirtualMediaBusy");
    const QStringList requests = servicetest::restRequests();
    for (int i = from; i < requests.size(); ++i) {
        if (requests[i].startsWith("PATCH /redfish/v1/Managers/1/VirtualMedia/2/")) {
            EXPECT_FALSE(servicetest::bodyOf(servicetest::received(i + 1)).contains("null"));
        }
    }
    ASSERT_EQ(sim.control("kvr.vmbusy off"), "ok");
}

TEST(StageE2E, ClearStagingByState)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    zuvotest::writeFile(kStaging + "/a.scexe", "pkg");
    Json::Value s;
    s["RequestStatus"] = "Staged";
    setMembers(sim, kSettings, s);
    RunResult r = runAgent({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Current deploy status is Staged. Staging directory cannot be "
                               "cleared in this state"))
        << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/a.scexe"));

    s["RequestStatus"] = "Idle";
    setMembers(sim, kSettings, s);
    r = runAgent({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Cleared Staging directory")) << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/a.scexe"));
    EXPECT_TRUE(QFileInfo(kStaging).isDir());

    Json::Value tools;
    tools["StagingDirectory"] = "/etc";
    setMembers(sim, kRoot, tools);
    r = runAgent({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Failed to clear staging directory")) << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists("/etc/passwd"));
}
