// The Redfish client on a secured, logged-in channel: the channel's session id is the token, so
// no session is created over REST and every request carries that id.
#include "redfishclient.h"

#include "controllerpki.h"
#include "debuglog.h"
#include "localtransport.h"
#include "nexo.h"
#include "nexosec.h"
#include "sandboxtest.h"
#include "vexasim.h"

#include <gtest/gtest.h>

using namespace zuvotest;

namespace
{

const char kLog[] = "/tmp/redfish-secured.debug.log";
const char kSessionId[] = "S3ss10nIdOfTheSecuredChannel0042"; // 32 printable characters

// Empty parts are dropped, so the newline that ends the log adds no entry and the size of the list
// is the number of logged lines.
QStringList restLog()
{
    return QString::fromUtf8(readFile(VexaSim::stateDir() + "/rest.log"))
        .split('\n', Qt::SkipEmptyParts);
}

} // namespace

TEST(RedfishSecured, ChannelSessionIdIsTheTokenAndNoSessionIsPosted)
{
    ZUVO_REQUIRE_VEXASIM();
    ControllerPki pki;
    ASSERT_TRUE(makeControllerPki("/tmp/pki", pki));
    VexaSim sim;
    ASSERT_TRUE(sim.start(QStringList{"set zark.security 3"} +
                          securedControllerProfile(pki, "operator", "S3cret-Pass!", kSessionId)))
        << sim.error().toStdString();
    DebugLogStart(nullptr, kLog, nullptr);
    ASSERT_EQ(NexoInitialize(nullptr), 0);
    {
        // The holder is declared before the client that uses it, and the client is closed first
        // below, so the channel outlives its user. Both are gone before NexoTerminate.
        Vexa::Channel holder;
        redfish::Client client;
        ASSERT_EQ(client.UseLocalServer(&holder), 0);
        ASSERT_EQ(client.Login("operator", "S3cret-Pass!"), 0);
        EXPECT_STREQ(client.m_AuthToken.c_str(), kSessionId);

        wzsrv::HttpResponse response;
        ASSERT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
        EXPECT_EQ(response.status, 200u);
        QStringList log = restLog();
        // Login ran before this request, so a single logged line also shows that the login itself
        // sent nothing over REST.
        ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
        EXPECT_TRUE(log[0].startsWith("GET /redfish/v1/ 200 ")) << log[0].toStdString();
        EXPECT_TRUE(log[0].contains("X-Auth-Token")) << log[0].toStdString();
        EXPECT_TRUE(log[0].contains("token=valid")) << log[0].toStdString();
        QByteArray rq = readFile(VexaSim::stateDir() + "/rest/0001.http");
        // The line breaks on both sides pin the whole header line: an id with extra characters
        // before or after it would not match.
        EXPECT_TRUE(rq.contains(QByteArray("\r\nX-Auth-Token: ") + kSessionId + "\r\n"));
        client.Close();
        holder.Close();
    }
    NexoTerminate();
    // Read again after the client has closed, so a session request sent while closing would be
    // caught too.
    EXPECT_TRUE(restLog().filter("SessionService").isEmpty()) << "no session over REST";
}
