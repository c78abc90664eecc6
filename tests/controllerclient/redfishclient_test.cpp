// The Redfish client over the local transport against the controller stand-in's REST engine:
// what the controller receives (request lines, headers in order, bodies, session requests)
// and what the client makes of the answers.
#include "redfishclient.h"

#include "debuglog.h"
#include "localtransport.h"
#include "networktransport.h"
#include "nexo.h"
#include "nexosec.h"
#include "sandboxtest.h"
#include "vexasim.h"
#include "zarkcommands.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

using zuvotest::VexaSim;

const char kLog[] = "/tmp/redfish.debug.log";

class Redfish : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_VEXASIM();
        // A controller whose channels stay in clear while logins still need credentials.
        // The session bodies are checked to the letter: keep them unredacted.
        ASSERT_TRUE(sim.start({"set zark.generation 4", "set rest.redact 0"}))
            << sim.error().toStdString();
        DebugLogStart(nullptr, kLog, nullptr);
        ASSERT_EQ(NexoInitialize(nullptr), 0);
        // Turned on for each test because the client accepts empty user names while it is off, and
        // UserNamesAreCheckedUnlessSecurityIsDisabled turns it off.
        NexoEnableSecurity();
        // Set last, so that TearDown() leaves everything alone after a skipped or failed SetUp().
        m_started = true;
    }
    // The order follows the dependencies: the client uses the channel in holder, and the channel
    // needs the initialized library.
    void TearDown() override
    {
        if (!m_started)
            return;
        client.Close();
        holder.Close();
        NexoTerminate();
    }
    // A failed ASSERT leaves just this helper; the test is marked as failed but its body runs on.
    void control(const QString& line) { ASSERT_EQ(sim.control(line), "ok") << line.toStdString(); }
    void attach() { ASSERT_EQ(client.UseLocalServer(&holder), 0); }
    void login()
    {
        attach();
        ASSERT_EQ(client.Login("zuvo", "zuvo-pass"), 0);
    }
    // One line per received request, read anew at each call, so the size of the list also tells
    // how many requests there were.
    static QStringList restLog()
    {
        return QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/rest.log"))
            .split('\n', Qt::SkipEmptyParts);
    }
    // The n-th request text the controller received (1-based).
    static QByteArray received(int n)
    {
        // The number is padded to four digits, so request 1 is read from 0001.http.
        return zuvotest::readFile(VexaSim::stateDir() +
                                  QString("/rest/%1.http").arg(n, 4, 10, QChar('0')));
    }
    static int receivedCount()
    {
        return int(QDir(VexaSim::stateDir() + "/rest").entryList(QDir::Files).size());
    }
    // The body starts 4 bytes after the start of the blank line's CR LF CR LF. The request must
    // contain that sequence, or the result is a meaningless slice.
    static QByteArray bodyOf(const QByteArray& request)
    {
        return request.mid(request.indexOf("\r\n\r\n") + 4);
    }
    // Cuts out the list between "headers=" (8 characters) and the next blank. For
    // "headers=Host,Accept token=none" the blank is at 19, so 19 - 0 - 8 = 11 characters remain:
    // "Host,Accept".
    static QString headerNames(const QString& logLine)
    {
        int at = logLine.indexOf("headers=");
        return logLine.mid(at + 8, logLine.indexOf(' ', at) - at - 8);
    }
    // The appended line feed ties the match to the end of a log line, so a longer path or an added
    // suffix does not count. The start is left open for whatever precedes the message.
    static bool logged(const char* line)
    {
        return zuvotest::readFile(kLog).contains(QByteArray(line) + "\n");
    }
    std::string body(const wzsrv::HttpResponse& r)
    {
        return std::string(r.body.data, r.body.length);
    }

    VexaSim sim;
    // Declared before client, so C++ destroys it after client, which may still refer to it.
    Vexa::Channel holder;
    redfish::Client client;
    wzsrv::HttpResponse response;
    bool m_started = false;
};

TEST_F(Redfish, GetSendsTheRequestLineAndStandardHeaders)
{
    attach();
    // Null header list, null body and length 0 are the valid form of a request without extras.
    ASSERT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.status, 200u);
    EXPECT_STREQ(response.reason.c_str(), "OK");
    QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(body(response))).object();
    EXPECT_EQ(root["Id"].toString(), "RootService");

    QByteArray rq = received(1);
    // The text is compared as a whole, so an added header or a changed order fails here. Without a
    // body there is neither Content-Type nor Content-Length, and before a login no X-Auth-Token.
    EXPECT_EQ(
        rq, "GET /redfish/v1/ HTTP/1.1\r\nOData-Version: 4.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
            "Accept-Encoding: identity\r\nConnection: Keep-Alive\r\n"
            "User-Agent: libwzsrv/2.0.0.0 (VOrodu)\r\n\r\n");
    EXPECT_EQ(restLog(), QStringList{"GET /redfish/v1/ 200 headers=OData-Version,Host,Accept,"
                                     "Accept-Encoding,Connection,User-Agent token=none body=0"});
}

TEST_F(Redfish, SessionLoginRequestsAndLogout)
{
    // Creates the resource that the PATCH below changes.
    control("rest.put /redfish/v1/Systems/1 {\"Id\":\"1\",\"PowerState\":\"On\"}");
    login();
    EXPECT_FALSE(client.m_AuthToken.IsEmpty());
    EXPECT_STREQ(client.m_Location.c_str(), "/redfish/v1/SessionService/Sessions/1");
    EXPECT_EQ(bodyOf(received(1)), "{\"UserName\":\"zuvo\",\"Password\":\"zuvo-pass\"}");
    EXPECT_TRUE(received(1).startsWith("POST /redfish/v1/SessionService/Sessions/ HTTP/1.1\r\n"));
    EXPECT_TRUE(logged("redfish::Client::Login: AuthToken = (hidden)"));
    EXPECT_TRUE(
        logged("redfish::Client::Login: Location  = /redfish/v1/SessionService/Sessions/1"));
    // The token must not leak into the debug log by any other message either.
    EXPECT_FALSE(zuvotest::readFile(kLog).contains(client.m_AuthToken.c_str()));

    // With a body and a token: the caller's headers, then the body's, token, version, standard.
    HttpHeaderList extra;
    extra.Add("If-Match", "*");
    const char patch[] = "{\"PowerState\":\"Off\"}";
    // sizeof counts the terminating zero, so 1 is taken off: the body is 20 bytes long.
    ASSERT_EQ(client.Request("PATCH", "/redfish/v1/Systems/1/", &extra, patch, sizeof patch - 1,
                             &response),
              0);
    EXPECT_NE(response.headers.Find("ETag").length, 0u);
    EXPECT_EQ(sim.control("rest.get /redfish/v1/systems/1"),
              "{\"Id\":\"1\",\"PowerState\":\"Off\"}");
    QStringList log = restLog();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(headerNames(log[1]),
              "If-Match,Content-Type,Content-Length,X-Auth-Token,"
              "OData-Version,Host,Accept,Accept-Encoding,Connection,User-Agent");
    EXPECT_TRUE(log[1].contains(" token=valid "));

    // Logout sends a DELETE to the location learned at login and then forgets both token and
    // location. The session count of 0 confirms that the controller dropped the session.
    ASSERT_EQ(client.Logout(), 0);
    EXPECT_TRUE(client.m_AuthToken.IsEmpty());
    EXPECT_TRUE(client.m_Location.IsEmpty());
    EXPECT_TRUE(restLog().last().startsWith("DELETE /redfish/v1/SessionService/Sessions/1 204 "));
    EXPECT_EQ(sim.control("rest.sessions"), "0");
}

TEST_F(Redfish, RefusedAndExpiredSessionsGiveHttpStatusErrors)
{
    attach();
    // -12 stands for an HTTP error status, as GetErrorName() words it. The code is also kept in
    // m_Status, and no token is stored.
    ASSERT_EQ(client.Login("zuvo", "wrong"), -12);
    EXPECT_TRUE(client.m_AuthToken.IsEmpty());
    EXPECT_EQ(client.m_Status, -12);
    EXPECT_TRUE(logged("redfish::Transport::Login: Login failed"));

    ASSERT_EQ(client.Login("zuvo", "zuvo-pass"), 0);
    // The controller forgets the session while the client still holds its token, so the next
    // request carries a token that the log calls invalid.
    control("rest.expire");
    ASSERT_EQ(client.Request("GET", "/redfish/v1/Systems", nullptr, nullptr, 0, &response), -12);
    // The response is filled in although the call returned an error, so a caller can still read
    // the status and the extended error in the body.
    EXPECT_EQ(response.status, 401u);
    QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(body(response))).object();
    EXPECT_TRUE(e["error"].toObject().contains("@Message.ExtendedInfo"));
    EXPECT_TRUE(restLog().last().contains(" token=invalid "));
}

TEST_F(Redfish, LoginWithoutTokenAndWithAbsoluteLocation)
{
    control("set rest.session.notoken 1");
    attach();
    // The one-argument form takes user and password as one string with a colon between them. An
    // answer without a token still counts as a successful login.
    ASSERT_EQ(client.Login("zuvo:zuvo-pass"), 0);
    EXPECT_TRUE(client.m_AuthToken.IsEmpty());
    EXPECT_TRUE(logged("redfish::Client::Login: No AuthToken generated"));
    // Without a token the logout sends nothing.
    int before = receivedCount();
    EXPECT_EQ(client.Logout(), 0);
    EXPECT_EQ(receivedCount(), before);

    control("set rest.session.notoken 0");
    control("set rest.session.location absolute");
    ASSERT_EQ(client.Login("zuvo:zuvo-pass"), 0);
    // Just the path of the absolute URL is kept, which is what a later DELETE needs. The session
    // has number 2 because the login without a token had already created number 1.
    EXPECT_STREQ(client.m_Location.c_str(), "/redfish/v1/SessionService/Sessions/2");
}

TEST_F(Redfish, UserNamesAreCheckedUnlessSecurityIsDisabled)
{
    attach();
    // These four are refused by the client itself with -2: an empty or null user, a null password,
    // and a string without a colon. The count of 0 shows that nothing was sent.
    EXPECT_EQ(client.Login("", "x"), -2);
    EXPECT_EQ(client.Login(nullptr, "x"), -2);
    EXPECT_EQ(client.Login("zuvo", nullptr), -2);
    EXPECT_EQ(client.Login("nocolon"), -2);
    EXPECT_EQ(receivedCount(), 0);

    // A controller in Production takes empty credentials.
    control("set rest.production 1");
    // With security off the client lets an empty user name through and leaves the decision to the
    // controller.
    NexoDisableSecurity();
    ASSERT_EQ(client.Login("", "ignored"), 0);
    // With an empty user name the given password is dropped as well: "ignored" does not appear in
    // the body.
    EXPECT_EQ(bodyOf(received(1)), "{\"UserName\":\"\",\"Password\":\"\"}");
    ASSERT_EQ(client.Logout(), 0);
    // Outside Production the controller refuses them.
    control("set rest.production");
    control("set zark.security 4");
    // Here the client still sends the empty pair, and the refusal is the controller's: -12 for its
    // error status, not the -2 of the client's own check.
    EXPECT_EQ(client.Login("", ""), -12);
}

TEST_F(Redfish, QuotesInCredentialsAreEscaped)
{
    control("set rest.user a\"b\\c");
    control("set rest.password p:\"1\tx");
    attach();
    ASSERT_EQ(client.Login("a\"b\\c:p:\"1\tx"), 0); // the password keeps its further colon
    EXPECT_EQ(bodyOf(received(1)), "{\"UserName\":\"a\\\"b\\\\c\",\"Password\":\"p:\\\"1\\tx\"}");
}

TEST_F(Redfish, LineFeedsInBodiesBecomeCrLfOnlyUntyped)
{
    control("set rest.auth off");
    attach();
    // body is what the caller passes and sent what must arrive. "a\nb" grows from 3 to 4 bytes,
    // and Content-Length has to give the new size. One CR anywhere leaves the body as it is, even
    // if the LF has none before it, and so does a Content-Type set by the caller.
    struct Case {
        const char* name;
        QByteArray body;
        const char* callerType;
        QByteArray sent;
        const char* length;
        const char* type;
    } cases[] = {
        {"bare lf", "a\nb", nullptr, "a\r\nb", "4", "application/json"},
        {"caller type", "a\nb", "text/plain", "a\nb", "3", "text/plain"},
        {"has cr", "a\nb\r", nullptr, "a\nb\r", "4", "application/json"},
        {"no lf", "ab", nullptr, "ab", "2", "application/json"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new list for each case, so that the text/plain of one case does not carry over to the
        // next.
        HttpHeaderList extra;
        if (c.callerType)
            extra.Add("Content-Type", c.callerType);
        // The result is left unchecked since the test is about the request the controller
        // received, not about its answer.
        client.Request("POST", "/redfish/v1/Things", &extra, c.body.constData(),
                       uint64_t(c.body.size()), &response);
        QByteArray rq = received(++n);
        EXPECT_EQ(bodyOf(rq), c.sent) << c.name;
        EXPECT_TRUE(rq.contains(QByteArray("\r\nContent-Length: ") + c.length + "\r\n")) << c.name;
        EXPECT_TRUE(rq.contains(QByteArray("\r\nContent-Type: ") + c.type + "\r\n")) << c.name;
        EXPECT_FALSE(restLog().last().contains("error=")) << restLog().last().toStdString();
    }

    // A body without length or a length without body is refused before anything is sent.
    EXPECT_EQ(client.Request("POST", "/x", nullptr, "ab", 0, &response), -2);
    EXPECT_EQ(client.Request("POST", "/x", nullptr, nullptr, 2, &response), -2);
    EXPECT_EQ(client.Request("", "/x", nullptr, nullptr, 0, &response), -2);
    EXPECT_EQ(client.Request("GET", nullptr, nullptr, nullptr, 0, &response), -2);
    // n is 4 here, one request per case, so none of the four refused calls reached the controller.
    EXPECT_EQ(receivedCount(), n);
}

TEST_F(Redfish, PermanentRedirectIsFollowedOnceForAnAbsoluteLocation)
{
    control("set rest.auth off");
    control("rest.put /redfish/v1/Systems/1 {\"Id\":\"1\"}");
    attach();
    control("rest.redirect GET /redfish/v1/Systems/One https://10.0.0.1:443/redfish/v1/Systems/1/");
    ASSERT_EQ(client.Request("GET", "/redfish/v1/Systems/One", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.status, 200u);
    EXPECT_TRUE(logged("redfish::Client::Transaction: Redirect to /redfish/v1/Systems/1/"));
    QStringList log = restLog();
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[1].startsWith("GET /redfish/v1/Systems/1/ 200 "));

    control("rest.redirect GET /redfish/v1/Systems/Two /redfish/v1/Systems/1/");
    // A location with a bare path is not followed: the 308 goes back to the caller as -12, and the
    // log grows by one line, from 2 to 3.
    EXPECT_EQ(client.Request("GET", "/redfish/v1/Systems/Two", nullptr, nullptr, 0, &response),
              -12);
    EXPECT_EQ(response.status, 308u);
    EXPECT_EQ(restLog().size(), 3);

    // This rule matches any path and works twice, so the followed request is redirected again. The
    // client stops there and returns the second 308; two more requests make 5, and an endless loop
    // is ruled out.
    control("rest.redirect GET * https://h/redfish/v1/Systems/1 2");
    EXPECT_EQ(client.Request("GET", "/redfish/v1/Systems/Three", nullptr, nullptr, 0, &response),
              -12);
    EXPECT_EQ(response.status, 308u);
    EXPECT_EQ(restLog().size(), 5);
}

TEST_F(Redfish, ODataVersionCanBeLeftOutUntilTheClose)
{
    attach();
    client.m_NoODataVersion = true;
    ASSERT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_FALSE(received(1).contains("OData-Version"));
    // Close() puts m_NoODataVersion back to its default and m_Status to -1. It also detaches the
    // transport, so attach() is needed before the next request.
    client.Close();
    EXPECT_EQ(client.m_Status, -1);
    attach();
    ASSERT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_TRUE(received(2).contains("\r\nOData-Version: 4.0\r\n"));
}

TEST_F(Redfish, MalformedAnswersAndFaultsFromTheController)
{
    attach();
    struct Case {
        const char* kind;
        int result;
    } cases[] = {{"status", -3}, {"http10", -3}, {"noheaders", -3}};
    for (const Case& c : cases) {
        // Each command spoils one answer, so it is given again for every case. All three kinds
        // come back as -3, the code for an answer the client cannot parse, rather than as an HTTP
        // status.
        control(QString("rest.malformed %1").arg(c.kind));
        EXPECT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), c.result)
            << c.kind;
    }
    // The fault is set for two requests. The first two calls spell the path differently, without
    // the final slash and in capitals, and both use it up; the third gets a normal answer.
    control("rest.fault GET /redfish/v1 503 2");
    EXPECT_EQ(client.Request("GET", "/redfish/v1", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(client.Request("GET", "/REDFISH/v1/", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);

    control("rest.delay 300");
    // A late answer is waited for and is no error.
    EXPECT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
}

TEST_F(Redfish, TokensThatWouldSplitAHeaderAreRefused)
{
    attach();
    // Sent as it is, this token would end its header line and start a new one, X-Evil. The refusal
    // comes when the token is handed over, before any request could use it.
    EXPECT_EQ(client.UseExistingSession("abc\r\nX-Evil: 1", nullptr), -2);
    EXPECT_EQ(client.UseExistingSession("abc\n", "/s/1"), -2);
    // Here the token is fine and the empty location is refused.
    EXPECT_EQ(client.UseExistingSession("abc", ""), -2);
    Credentials token{};
    token.CredentialType = CREDTYPE_SESSION_TOKEN;
    std::strcpy(token.szToken, "tok\nen");
    // The record gives the token's length separately; "tok\nen" is 6 bytes. This path reports the
    // bad token as -4, where UseExistingSession() returns -2.
    token.cbToken = 6;
    EXPECT_EQ(client.Login(&token), -4);
    EXPECT_TRUE(client.m_AuthToken.IsEmpty());

    std::strcpy(token.szToken, "good-token");
    token.cbToken = 10;
    ASSERT_EQ(client.Login(&token), 0);
    // The token was supplied from outside, so destroying the client must not end that session.
    EXPECT_FALSE(client.m_LogoutOnDestroy);
    client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response);
    EXPECT_TRUE(received(1).contains("\r\nX-Auth-Token: good-token\r\n"));
}

TEST_F(Redfish, ExistingSessionIsUsedAndItsLocationEnded)
{
    login();
    std::string token = client.m_AuthToken.c_str();
    // A second client on the same channel. It never logs in, and takes over the first client's
    // session by token and location.
    redfish::Client other;
    ASSERT_EQ(other.UseLocalServer(&holder), 0);
    ASSERT_EQ(other.UseExistingSession(token.c_str(), "/redfish/v1/SessionService/Sessions/1"), 0);
    // A client that already has a session refuses another with -4. The request after it still
    // succeeds, so the first token was kept.
    EXPECT_EQ(other.UseExistingSession("x", nullptr), -4);
    ASSERT_EQ(
        other.Request("GET", "/redfish/v1/SessionService/Sessions", nullptr, nullptr, 0, &response),
        0);
    // The location given above is what lets this client end a session it did not open; the
    // controller then counts 0 sessions.
    EXPECT_EQ(other.Logout(), 0);
    EXPECT_EQ(sim.control("rest.sessions"), "0");
}

TEST_F(Redfish, ServerNamesChooseTheTransport)
{
    // The name "local:" is matched without regard to case. Created this way, the transport uses a
    // channel of its own instead of a borrowed one, and the request below leaves that channel
    // open.
    redfish::Client a("LoCaL:");
    EXPECT_EQ(a.m_Status, 0);
    auto* local = dynamic_cast<redfish::LocalTransport*>(a.m_Transport);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->m_Channel, &local->m_OwnChannel);
    // A client that has its transport cannot be given another server: -4.
    EXPECT_EQ(a.SetServerName("nexo:"), -4);
    ASSERT_EQ(a.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_NE(local->m_OwnChannel.handle, nullptr);

    // Without a server each operation returns -11, while an unusable server name or a null channel
    // gives -2.
    redfish::Client b;
    EXPECT_EQ(b.SetServerName(""), -2);
    EXPECT_EQ(b.SetServerName(nullptr), -2);
    EXPECT_EQ(b.Request("GET", "/", nullptr, nullptr, 0, &response), -11);
    EXPECT_EQ(b.Login("u", "p"), -11);
    EXPECT_EQ(b.Logout(), -11);
    EXPECT_EQ(b.UseLocalServer(nullptr), -2);

    redfish::Client c;
    c.SetServerName("local:x");
    // The name has to be exactly "local:"; with anything behind the colon it is not taken as the
    // local transport.
    EXPECT_EQ(dynamic_cast<redfish::LocalTransport*>(c.m_Transport), nullptr);

    EXPECT_STREQ(redfish::Client::GetErrorName(-12), "HTTP server returned error status.");
    EXPECT_STREQ(redfish::Client::GetErrorName(0), "No error.");
    // Numbers outside the table, below it as well as above 0, get a fixed text and not a null
    // pointer.
    EXPECT_STREQ(redfish::Client::GetErrorName(-35), "UNKNOWN");
    EXPECT_STREQ(redfish::Client::GetErrorName(1), "UNKNOWN");
}

TEST(RedfishNoController, ChannelFailureIsTranslated)
{
    ZUVO_REQUIRE_SANDBOX();
    ASSERT_EQ(NexoInitialize(nullptr), 0);
    {
        // The inner block destroys client and channel before NexoTerminate() is called.
        Vexa::Channel holder;
        redfish::Client client;
        ASSERT_EQ(client.UseLocalServer(&holder), 0);
        wzsrv::HttpResponse r;
        int rc = client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &r);
        EXPECT_EQ(rc, redfish::TranslateNexoError(holder.lastError));
        // Needed beside the comparison above, which would also hold if no error had been recorded
        // at all.
        EXPECT_NE(rc, 0);
        // The response carries the same code as the return value, so a caller who keeps just the
        // response still sees the failure.
        EXPECT_EQ(r.result, rc);
    }
    NexoTerminate();
}

} // namespace
