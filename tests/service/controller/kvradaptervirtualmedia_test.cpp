// Virtual media and the manager queries against the controller stand-in: the device lookup by
// media type, the insert and eject bodies, the busy answer, and the console, clock and
// certificate-login queries.
#include "kvradapter.h"

#include "kvrtestsupport.h"

#include <gtest/gtest.h>

using namespace kvrtest;
using servicetest::countInLog;

namespace
{

const QString kFloppy = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1/");
const QString kDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");
const QString kImage = QStringLiteral("http://depot/baseline.iso");

// Indexes of the logged requests with this method and path.
QList<int> requestIndexes(int from, const QString& methodAndPath)
{
    QList<int> out;
    const QStringList all = servicetest::restRequests();
    for (int i = from; i < all.size(); ++i)
        if (all[i].section(' ', 0, 1) == methodAndPath)
            out << i;
    return out;
}

} // namespace

TEST(KVRAdapterVirtualMedia, MountAndEjectPatchTheDeviceOfTheType)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    QString etag;
    EXPECT_EQ(adapter.isVirtualMediaInserted(QStringLiteral("Floppy"), etag), 0);

    // The floppy device was found first; a DVD request still gets the DVD device.
    int from = requestCount();
    EXPECT_EQ(adapter.mountVirtualMedia(kImage, QStringLiteral("DVD"), etag), 0);
    EXPECT_TRUE(requestIndexes(from, "PATCH " + kFloppy).isEmpty());
    const QList<int> patches = requestIndexes(from, "PATCH " + kDvd);
    ASSERT_EQ(patches.size(), 1);
    // Members are compared as JSON: the record does not keep an order of its members.
    EXPECT_EQ(parse(bodyOfRequest(patches[0])),
              parse("{\"Image\":\"http://depot/"
                    "baseline.iso\",\"Oem\":{\"Wze\":{\"BootOnNextServerReset\":false}}}"))
        << bodyOfRequest(patches[0]).toStdString();
    EXPECT_EQ(adapter.isVirtualMediaInserted(QStringLiteral("dvd"), etag), 1);
    EXPECT_EQ(countInLog("Vexa Virtual media is mounted :YES"), 1);

    from = requestCount();
    EXPECT_EQ(adapter.unmountVirtualMedia(QStringLiteral("DVD")), 0);
    const QList<int> ejects = requestIndexes(from, "PATCH " + kDvd);
    ASSERT_EQ(ejects.size(), 1);
    EXPECT_EQ(bodyOfRequest(ejects[0]), "{\"Image\":null}");
    EXPECT_FALSE(resource(sim, kDvd)["Inserted"].asBool());

    // Other types carry the image alone; the lookup is cached per type.
    from = requestCount();
    EXPECT_EQ(adapter.mountVirtualMedia(kImage, QStringLiteral("CD"), etag), 0);
    const QList<int> cd = requestIndexes(from, "PATCH " + kDvd);
    ASSERT_EQ(cd.size(), 1);
    EXPECT_EQ(bodyOfRequest(cd[0]), "{\"Image\":\"http://depot/baseline.iso\"}");
    from = requestCount();
    EXPECT_EQ(adapter.mountVirtualMedia(kImage, QStringLiteral("CD"), etag), 0);
    EXPECT_EQ(requestsFrom(from).filter("GET /redfish/v1/Managers/ ").size(), 0);
}

TEST(KVRAdapterVirtualMedia, BusyDeviceAndMissingDevice)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    QString etag;
    // Refused on every attempt; the read-back of the device itself succeeds.
    ASSERT_EQ(sim.control("kvr.vmbusy 3"), "ok");
    EXPECT_EQ(adapter.mountVirtualMedia(kImage, QStringLiteral("DVD"), etag), 29);

    // Refused for another reason: the PATCH's own code, though the device reads back fine.
    ASSERT_EQ(sim.control("rest.fault PATCH " + kDvd + " 400 3"), "ok");
    EXPECT_EQ(adapter.mountVirtualMedia(kImage, QStringLiteral("DVD"), etag), 21);
    ASSERT_EQ(sim.control("rest.fault PATCH " + kDvd + " 500 3"), "ok");
    EXPECT_EQ(adapter.unmountVirtualMedia(QStringLiteral("DVD")), 18);

    // No device offers the type: nothing is patched.
    const int from = requestCount();
    EXPECT_EQ(adapter.mountVirtualMedia(kImage, QStringLiteral("BluRay"), etag), 1);
    EXPECT_EQ(adapter.unmountVirtualMedia(QStringLiteral("BluRay")), 1);
    EXPECT_EQ(requestsFrom(from).filter("PATCH").size(), 0);
    EXPECT_EQ(countInLog("Not able to retreive the virtual media path"), 2);
    EXPECT_EQ(adapter.isVirtualMediaInserted(QStringLiteral("BluRay"), etag), 0);
    EXPECT_EQ(countInLog("Unable to get Virtual Media path"), 1);
}

TEST(KVRAdapterVirtualMedia, ManagerQueries)
{
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    QString etag;
    EXPECT_FALSE(adapter.isManagedByCorlane());
    ASSERT_EQ(
        sim.control(
            "rest.put /redfish/v1/ {\"Oem\":{\"Wze\":{\"Manager\":["
            "{\"ExternalManager\":\"WZE Corlane\"},{\"ExternalManager\":\"wze corlane 2\"}]}}}"),
        "ok");
    EXPECT_TRUE(adapter.isManagedByCorlane());
    EXPECT_EQ(countInLog("Server Managed by Corlane"), 2);
    EXPECT_FALSE(adapter.isManagedByFerrow());

    EXPECT_TRUE(adapter.isLinkReachable(etag));
    ASSERT_EQ(sim.control("rest.put /redfish/v1/Managers/1/DateTime/ "
                          "{\"DateTime\":\"2026-12-21T10:00:00+00:00\"}"),
              "ok");
    EXPECT_EQ(adapter.getVexaDateTime(etag), "2026-12-21T10:00:00+00:00");
    ASSERT_EQ(sim.control("rest.put /redfish/v1/Managers/1/DateTime/ {\"Other\":1}"), "ok");
    EXPECT_EQ(adapter.getVexaDateTime(etag), "");
    EXPECT_EQ(countInLog("Unable to get VEXA Time at this moment."), 0);

    ASSERT_EQ(
        sim.control("rest.put /redfish/v1/Managers/1/SecurityService/CertificateAuthentication/ "
                    "{\"CertificateLoginEnabled\":true}"),
        "ok");
    bool login = false, strict = true;
    EXPECT_EQ(adapter.getCertificateLoginSettings(login, strict), 0);
    EXPECT_TRUE(login);
    EXPECT_FALSE(strict);
    EXPECT_EQ(countInLog("isCertificateLoginEnabled is - 1 and isStrictCACModeEnabled is - 0"), 1);
}
