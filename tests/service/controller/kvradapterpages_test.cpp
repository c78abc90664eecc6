// Namespace pages against the controller stand-in: the links of the pages, whole-page and
// one-property writes with their read-back, reads with their checks, and the controller's
// message id taken from a failed answer.
#include "kvradapter.h"

#include "allocationcount.h"
#include "kvrtestsupport.h"
#include "tasksettingsns.h"
#include "vexataskqueuens.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"
#include "wztoolssysteminventoryns.h"

#include <gtest/gtest.h>

using namespace kvrtest;
using servicetest::countInLog;

namespace
{

const QString kConsoleTasks =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/tasksettings/");
const QString kBaseline =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");

void registerAgent(CKVRAdapter& adapter)
{
    CWZToolsNS root;
    root = *dataRecord(QStringLiteral("ZUVO_Ryn10.json"));
    CWZToolsSettingsNS settings;
    settings = *dataRecord(QStringLiteral("ZUVOSettings_Ryn10.json"));
    CWZToolsSystemInventoryNS inventory;
    ASSERT_EQ(adapter.registerWithController(root, settings, inventory, false), 0);
}

} // namespace

TEST(KVRAdapterPages, WritesGoToThePageLinksWithTheirReadBack)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kConsoleTasks +
                          " {\"TaskSettings\":[],\"Note\":\"\"}"),
              "ok");
    ASSERT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " {\"BaselineUri\":\"\"}"),
              "ok");
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    QString etag;

    CWZToolsSettingsNS settings;
    settings = *dataRecord(QStringLiteral("ZUVOSettings_Ryn10.json"));
    int from = requestCount();
    EXPECT_EQ(adapter.putSettingsPage(settings, etag), 0);
    EXPECT_EQ(requestsFrom(from),
              QStringList({"PUT " + kSettings + " 200", "GET " + kSettings + " 200"}));
    // The tag as the controller gave it, weak prefix and quotes included.
    EXPECT_TRUE(etag.startsWith("W/\"")) << etag.toStdString();

    // One property: the PATCH body holds that member only.
    CHIntent source;
    source.setString(QStringLiteral("UriBaseline"), QStringLiteral("http://h/b.iso"));
    source.setBool(QStringLiteral("Other"), true);
    from = requestCount();
    EXPECT_EQ(adapter.patchSettingsProperty(source, QStringLiteral("UriBaseline"), 3, etag), 0);
    EXPECT_EQ(requestsFrom(from).value(0), "PATCH " + kSettings + " 200");
    EXPECT_EQ(bodyOfRequest(from), "{\"UriBaseline\":\"http://h/b.iso\"}");
    EXPECT_EQ(resource(sim, kSettings)["UriBaseline"].asString(), "http://h/b.iso");
    EXPECT_EQ(adapter.patchSettingsProperty(source, QStringLiteral("UriBaseline"), 7, etag), 1);

    // The console's task settings are "tasksettings" under wzserversettings.
    CHIntent tasks;
    tasks.setString(QStringLiteral("Note"), QStringLiteral("x"));
    from = requestCount();
    EXPECT_EQ(adapter.patchVZTaskSettingsPage(tasks, etag), 0);
    EXPECT_EQ(requestsFrom(from).value(0), "PATCH " + kConsoleTasks + " 200");
    from = requestCount();
    CHIntent baseline;
    baseline.setString(QStringLiteral("BaselineUri"), QStringLiteral("http://h/b.iso"));
    EXPECT_EQ(
        adapter.patchBaselineSettingsProperty(baseline, QStringLiteral("BaselineUri"), 3, etag), 0);
    EXPECT_EQ(requestsFrom(from).value(0), "PATCH " + kBaseline + " 200");
    CHIntent read;
    EXPECT_EQ(adapter.getVZTaskSettingsPage(read, etag), 0);
    EXPECT_EQ(read.getMemberNames().contains("Note"), true);

    // Root page and its checks: an invalid page is not sent.
    CWZToolsNS root;
    EXPECT_EQ(adapter.getZuvoPage(root, etag), 0);
    EXPECT_EQ(root.getMemberType(QStringLiteral("Mode")), int(QMetaType::QString));
    CWZToolsNS bad = root;
    bad.setString(QStringLiteral("Mode"), QStringLiteral("auto"));
    from = requestCount();
    EXPECT_EQ(adapter.putZuvoPage(bad, etag), 1);
    EXPECT_EQ(requestCount(), from);
    EXPECT_EQ(countInLog("Failed to put into wzzuvo name space"), 1);
    EXPECT_EQ(countInLog("Mode value auto is invalid"), 1);

    // A page the stand-in holds but the check rejects is handed on as read, and said to be so;
    // one that cannot be read leaves the caller's page alone.
    ASSERT_EQ(sim.control("rest.put " + kSettings + " {\"UriBaseline\":\"ftp://x.iso\"}"), "ok");
    CWZToolsSettingsNS kept;
    kept.setString(QStringLiteral("Marker"), QStringLiteral("m"));
    EXPECT_EQ(adapter.getSettingsPage(kept, etag), 26);
    EXPECT_FALSE(kept.hasMember(QStringLiteral("Marker")));
    bool ok = false;
    EXPECT_EQ(kept.getString(QStringLiteral("UriBaseline"), ok), "ftp://x.iso");
    EXPECT_EQ(countInLog("Failed to get data from zuvo settings name space"), 0);
    ASSERT_EQ(sim.control("rest.fault GET " + kSettings + " 500 3"), "ok");
    kept.setString(QStringLiteral("Marker"), QStringLiteral("m"));
    EXPECT_EQ(adapter.getSettingsPage(kept, etag), 1);
    EXPECT_TRUE(kept.hasMember(QStringLiteral("Marker")));
    EXPECT_EQ(countInLog("Failed to get data from zuvo settings name space"), 1);

    // The task queue is read from its fixed link; a legacy adapter sends nothing for it.
    CVEXATaskQueueNS queue;
    ASSERT_EQ(sim.control("rest.put /redfish/v1/updateService/updatetaskqueue/ {\"Members\":[]}"),
              "ok");
    EXPECT_EQ(adapter.getTaskQueuePage(queue, etag), 0);
    EXPECT_TRUE(queue.hasMember(QStringLiteral("Members")));
    EXPECT_EQ(adapter.deleteSession(etag), 1);
}

TEST(KVRAdapterPages, MissingPagesAndFailedReads)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    QString etag;
    // Not registered: the namespace answers 404, three times.
    CWZToolsNS root;
    root.setString(QStringLiteral("Marker"), QStringLiteral("m"));
    EXPECT_EQ(adapter.getZuvoPage(root, etag), 72);
    EXPECT_TRUE(root.hasMember(QStringLiteral("Marker")));
    EXPECT_EQ(countInLog("Failed to get data from zuvo name space"), 1);
    EXPECT_EQ(countInLog("Vexa Error Msg ID is Base.1.8.ResourceMissingAtURI"), 1)
        << "the answer of the last attempt is examined once";
    EXPECT_EQ(g_lastvexaerrormsgid, "Base.1.8.ResourceMissingAtURI");
    CWZToolsSettingsNS settings;
    EXPECT_EQ(adapter.getSettingsPage(settings, etag), 1);

    // Registered but never written: 204, the page is missing (20).
    registerAgent(adapter);
    EXPECT_TRUE(adapter.isNamespacePagePresent(etag));
    ASSERT_EQ(sim.control("rest.delete " + kSettings), "ok");
    EXPECT_EQ(adapter.getSettingsPage(settings, etag), 20);
    ASSERT_EQ(sim.control("kvr.forget"), "ok");
    EXPECT_FALSE(adapter.isNamespacePagePresent(etag));

    // A failed read of a console page is not examined.
    g_lastvexaerrormsgid = QStringLiteral("before");
    const int before = countInLog("Vexa Error Msg ID is");
    CHIntent page;
    EXPECT_EQ(adapter.getBaselineSettingsPage(page, etag), 72);
    EXPECT_EQ(g_lastvexaerrormsgid, "before");
    EXPECT_EQ(countInLog("Vexa Error Msg ID is"), before);
}

// A console may write any member into its pages: one of chains of nested objects, read
// through the agent's REST client, costs per object what a member of flat records costs.
TEST(KVRAdapterPages, NestedMembersOfAConsolePageCostWhatFlatOnesCost)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    const auto pageWith = [](int depth, int chains) {
        QString chain;
        for (int i = 1; i < depth; ++i)
            chain += QStringLiteral("{\"a\":");
        chain += QStringLiteral("{\"v\":\"t\"}") + QString(depth - 1, QLatin1Char('}'));
        QStringList all;
        for (int i = 0; i < chains; ++i)
            all.append(chain);
        return QStringLiteral("{\"BaselineUri\":\"\",\"Notes\":[") + all.join(QLatin1Char(',')) +
               QStringLiteral("]}");
    };
    // The stand-in takes a page of at most 64 KB on its control line.
    constexpr int kDepth = 987, kChains = 8;
    const auto perObject = [&](int depth, int chains) {
        const QString text = pageWith(depth, chains);
        EXPECT_EQ(sim.control("rest.put " + kConsolePageRules + kBaseline + " " + text), "ok");
        CHIntent page;
        QString etag;
        const long before = zuvotest::g_allocations;
        EXPECT_EQ(adapter.getBaselineSettingsPage(page, etag), 0);
        const long used = zuvotest::g_allocations - before;
        EXPECT_EQ(page.getListSize(QStringLiteral("Notes")), chains);
        return double(used) / double(text.count(QLatin1Char('{')));
    };
    // Once first: the session's own requests are not the page's.
    perObject(2, 1);
    const double deep = perObject(kDepth, kChains);
    const double flat = perObject(2, kChains * kDepth / 2);
    EXPECT_LT(deep, 3 * flat) << "per object: " << deep << " in chains " << kDepth << " deep, "
                              << flat << " in chains 2 deep";
}

TEST(KVRAdapterPages, CreatedRootPageGetsItsDefaults)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    registerAgent(adapter);
    QString etag;
    CWZToolsNS page;
    page = *dataRecord(QStringLiteral("ZUVO_Ryn10.json"));
    page.setString(QStringLiteral("StagingDirectory"), QStringLiteral("/var/tmp/mine"));
    page.removeMember(QStringLiteral("ServiceVersion"));
    // Without a local tool record the staging directory is the default one.
    EXPECT_EQ(adapter.createZuvoPage(page, etag), 0);
    EXPECT_EQ(resource(sim, kRoot)["StagingDirectory"].asString(), "/tmp/stagingdirectory");
    EXPECT_EQ(resource(sim, kRoot)["ServiceVersion"].asString(), "4.6.0.");
    // With one, the caller's stays.
    zuvotest::writeFile(QStringLiteral("/opt/zuvo/vital/CZUVOData.json"),
                        "{\"Mode\":\"autostage\"}");
    page.setString(QStringLiteral("StagingDirectory"), QStringLiteral("/var/tmp/mine"));
    EXPECT_EQ(adapter.createZuvoPage(page, etag), 0);
    EXPECT_EQ(resource(sim, kRoot)["StagingDirectory"].asString(), "/var/tmp/mine");
    // A record the reader throws on (a number inside an array) counts as none.
    zuvotest::writeFile(QStringLiteral("/opt/zuvo/vital/CZUVOData.json"), "{\"Mode\":[1]}");
    page.setString(QStringLiteral("StagingDirectory"), QStringLiteral("/var/tmp/mine"));
    EXPECT_EQ(adapter.createZuvoPage(page, etag), 0);
    EXPECT_EQ(resource(sim, kRoot)["StagingDirectory"].asString(), "/tmp/stagingdirectory");
    EXPECT_EQ(countInLog("Failed to read the metadata file /opt/zuvo/vital/CZUVOData.json: Type "
                         "is not convertible to string"),
              1);
}

TEST(KVRAdapterPages, LegacyLinks)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(
        sim.control("rest.put /rest/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings "
                    "{\"A\":1}"),
        "ok");
    CKVRAdapter adapter(QString(), false, false);
    CHIntent source;
    source.setLongLong(QStringLiteral("A"), 2);
    QString etag;
    const int from = requestCount();
    EXPECT_EQ(adapter.patchBaselineSettingsProperty(source, QStringLiteral("A"), 4, etag), 0);
    EXPECT_EQ(requestsFrom(from).filter("PATCH").value(0).section(' ', 0, 1),
              "PATCH /rest/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings");
    CVEXATaskQueueNS queue;
    const int before = requestCount();
    EXPECT_EQ(adapter.getTaskQueuePage(queue, etag), 0);
    EXPECT_EQ(requestCount(), before);
    EXPECT_EQ(countInLog("Skip reading Vexa Task Queue as system is not a Ryn10 system"), 1);
}
