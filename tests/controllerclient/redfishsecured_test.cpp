// The Redfish client on a secured, logged-in channel: the channel's session id is the token, so
// no session is created over REST and every request carries that id.
#include "redfishclient.h"

#include "debuglog.h"
#include "localtransport.h"
#include "nexo.h"
#include "nexosec.h"
#include "sandboxtest.h"
#include "vexasim.h"

#include <QDir>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace zuvotest;

namespace {

const char kLog[] = "/tmp/redfish-secured.debug.log";
const QString kPki = "/tmp/pki";
const char kSessionId[] = "S3ss10nIdOfTheSecuredChannel0042"; // 32 printable characters

void openssl(const QStringList& args)
{
    RunResult r = run("openssl", args, std::chrono::milliseconds(60000));
    ASSERT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
}

// A test CA and an RSA controller certificate it signed.
void makePki()
{
    QDir().mkpath(kPki);
    const QStringList rsa = {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
    openssl(QStringList{"genpkey"} + rsa + QStringList{"-out", kPki + "/ca.key"});
    openssl({"req", "-new", "-x509", "-key", kPki + "/ca.key", "-out", kPki + "/ca.crt", "-days",
             "2", "-subj", "/CN=Zuvo Test CA", "-sha256"});
    openssl(QStringList{"genpkey"} + rsa + QStringList{"-out", kPki + "/ctl.key"});
    openssl({"req", "-new", "-key", kPki + "/ctl.key", "-out", kPki + "/ctl.csr", "-subj",
             "/CN=controller"});
    openssl({"x509", "-req", "-in", kPki + "/ctl.csr", "-CA", kPki + "/ca.crt", "-CAkey",
             kPki + "/ca.key", "-CAcreateserial", "-out", kPki + "/ctl.crt", "-days", "2"});
}

QStringList restLog()
{
    return QString::fromUtf8(readFile(VexaSim::stateDir() + "/rest.log"))
        .split('\n', Qt::SkipEmptyParts);
}

} // namespace

TEST(RedfishSecured, ChannelSessionIdIsTheTokenAndNoSessionIsPosted)
{
    ZUVO_REQUIRE_VEXASIM();
    makePki();
    // The sandbox keeps channels in clear; this one negotiates as a host outside it does.
    unsetenv(kNexoChannelsInClearVariable);
    setenv("SSL_CERT_FILE", (kPki + "/ca.crt").toUtf8().constData(), 1);
    VexaSim sim;
    ASSERT_TRUE(sim.start({"set zark.security 3", "set sec.cert " + kPki + "/ctl.crt",
                           "set sec.key " + kPki + "/ctl.key", "set sec.user operator",
                           "set sec.password S3cret-Pass!",
                           QString("set sec.sessionid ") + kSessionId}))
        << sim.error().toStdString();
    DebugLogStart(nullptr, kLog, nullptr);
    ASSERT_EQ(NexoInitialize(nullptr), 0);
    {
        Vexa::Channel holder;
        redfish::Client client;
        ASSERT_EQ(client.UseLocalServer(&holder), 0);
        ASSERT_EQ(client.Login("operator", "S3cret-Pass!"), 0);
        EXPECT_STREQ(client.m_AuthToken.c_str(), kSessionId);

        wzsrv::HttpResponse response;
        ASSERT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
        EXPECT_EQ(response.status, 200u);
        QStringList log = restLog();
        ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
        EXPECT_TRUE(log[0].startsWith("GET /redfish/v1/ 200 ")) << log[0].toStdString();
        EXPECT_TRUE(log[0].contains("X-Auth-Token")) << log[0].toStdString();
        EXPECT_TRUE(log[0].contains("token=valid")) << log[0].toStdString();
        QByteArray rq = readFile(VexaSim::stateDir() + "/rest/0001.http");
        EXPECT_TRUE(rq.contains(QByteArray("\r\nX-Auth-Token: ") + kSessionId + "\r\n"));
        client.Close();
        holder.Close();
    }
    NexoTerminate();
    EXPECT_TRUE(restLog().filter("SessionService").isEmpty()) << "no session over REST";
}
