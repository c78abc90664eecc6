// CRedfishLib against the controller stand-in: the login choice by security state, the
// operations and their result codes, session renewal, the ETag, and the BLOB commands.
#include "redfishlib.h"

#include "controllerpki.h"
#include "peervalues.h"
#include "servicetestsupport.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace servicetest;

namespace
{

const QString kPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");

QString sessionsPost()
{
    return QStringLiteral("POST /redfish/v1/SessionService/Sessions/");
}

struct ChannelTraffic {
    QStringList requests; // "METHOD PATH STATUS" of the REST engine
    int plain = 0, protectedPackets = 0, certificates = 0;
};

// A session in Production (POST, a GET, the DELETE at destruction) against a stand-in of the
// given profile, and the host's packets the stand-in saw. Exempt packets (status, certificate,
// key agreement, ping) travel in clear on every channel and are not counted.
ChannelTraffic sessionTraffic(const QStringList& profile)
{
    ChannelTraffic t;
    VexaSim sim;
    cryptotest::startLogging();
    if (!sim.start(profile + QStringList{"set zark.security 3"})) {
        // The function returns a value, so ASSERT macros cannot be used here. The failure is
        // recorded and the empty counts go back to the caller.
        ADD_FAILURE() << sim.error().toStdString();
        return t;
    }
    EXPECT_EQ(sim.control("rest.put " + kPage + " {\"Mode\":\"auto\"}"), "ok");
    {
        // The inner block ends the client before the logs are read. Its destructor sends the
        // DELETE, which would otherwise be absent from t.requests.
        CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
        QByteArray response;
        QString etag;
        EXPECT_EQ(lib.executeRedfishCall("rawget", kPage, "", response, etag), 0);
        EXPECT_TRUE(response.contains("\"Mode\":\"auto\""));
    }
    t.requests = restRequests();
    // Takes the command as four hex digits, the service as a decimal number and the flags as two
    // hex digits. Lines of another form are passed over.
    const QRegularExpression rx("cmd=([0-9A-F]{4}) svc=(\\d+) flags=([0-9A-F]{2})");
    for (const QString& line : sim.requests()) {
        const QRegularExpressionMatch m = rx.match(line);
        if (!m.hasMatch())
            continue;
        const QString cmd = m.captured(1);
        // Must come before the filter below, which drops command 0140 along with the other exempt
        // ones.
        t.certificates += cmd == "0140" ? 1 : 0;
        // Packets of a service other than 0 and the four exempt commands are left out. What
        // remains is counted as protected or plain by one bit of its flags.
        if (m.captured(2) != "0" || cmd == "0002" || cmd == "0140" || cmd == "0141" ||
            cmd == "0FFF")
            continue;
        if (m.captured(3).toUInt(nullptr, 16) & peer::kNexoFlagProtected)
            ++t.protectedPackets;
        else
            ++t.plain;
    }
    return t;
}

// Built from kPage, which must stay defined above it: constants of one file are initialised in the
// order they stand. The session number 1 in the DELETE also says that a single session was opened.
const QStringList kSessionRequests = {sessionsPost() + " 201", "GET " + kPage + " 200",
                                      "DELETE /redfish/v1/SessionService/Sessions/1 204"};

} // namespace

TEST(RedfishLibSession, ProductionLogsInWithEmptyCredentials)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 3", "set rest.production 1");
    {
        // The client gets real credentials although the POST below must carry empty ones: in
        // Production the configured values are not sent. The block ends the client so that its
        // DELETE can be checked afterwards.
        CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
        // Requests are numbered from 1, so received(1) below is the login POST. The test stops
        // here if there is none to look at.
        ASSERT_EQ(receivedCount(), 1);
        EXPECT_EQ(restRequests().value(0), sessionsPost() + " 201");
        EXPECT_EQ(bodyOf(received(1)), "{\"UserName\":\"\",\"Password\":\"\"}");
        EXPECT_TRUE(headerNames(restLog().value(0)).indexOf("X-TWYN-KVR-PROVIDER-ID") < 0);
        EXPECT_EQ(countInLog("Vexa is in production mode, passing default credentials"), 1);
        EXPECT_EQ(countInLog("Channel close return code is"), 0) << "the channel is not reopened";
        EXPECT_EQ(countInLog("In CRedfishLib(), retCode of login is 0"), 1);
    }
    // Destruction ends the session.
    EXPECT_TRUE(restRequests().last().startsWith("DELETE /redfish/v1/SessionService/Sessions/"));
}

TEST(RedfishLibSession, GenerationFiveInProductionSeesOnlyProtectedPackets)
{
    ZUVO_REQUIRE_VEXASIM();
    const ChannelTraffic t = sessionTraffic(QStringList());
    EXPECT_EQ(t.requests, kSessionRequests);
    // These two checks give the last one its meaning: a run in which no packet was seen would also
    // have a plain count of 0.
    EXPECT_GT(t.certificates, 0);
    EXPECT_GT(t.protectedPackets, 0);
    EXPECT_EQ(t.plain, 0) << "a packet went in clear";
}

TEST(RedfishLibSession, GenerationFourGetsPlainPacketsAndTheSameResults)
{
    ZUVO_REQUIRE_VEXASIM();
    const ChannelTraffic t = sessionTraffic(VexaSim::plainProfile());
    // The same list as for generation 5: the protection of the channel changes the packets, not
    // the REST requests or their results.
    EXPECT_EQ(t.requests, kSessionRequests);
    EXPECT_EQ(t.certificates, 0) << "no key agreement with a controller before generation 5";
    EXPECT_EQ(t.protectedPackets, 0);
    EXPECT_GT(t.plain, 0);
}

TEST(RedfishLibSession, OutsideProductionReopensTheChannelAndUsesTheCredentials)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    // The log lines follow the path of the login: the state is recognised, the channel is closed
    // and created again, and then the configured credentials are used.
    EXPECT_EQ(countInLog("Vexa is in High Security mode"), 1);
    EXPECT_EQ(countInLog("Channel close return code is 0"), 1);
    EXPECT_EQ(countInLog("Channel create return code is 0"), 1);
    EXPECT_EQ(countInLog("Passing available Vexa credentials to login"), 1);
    EXPECT_EQ(countInLog("In CRedfishLib(), retCode of login is 0"), 1);
    // The credentials log the secured channel in; its session id is the REST token.
    const QString security =
        QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/security.log"));
    EXPECT_TRUE(security.contains("login user=zuvo accepted")) << security.toStdString();
    EXPECT_EQ(receivedCount(), 0) << "no session POST";
    // The password was used to log in, so its absence from the agent's log has to be checked as
    // well.
    EXPECT_EQ(countInLog("zuvo-pass"), 0);
}

TEST(RedfishLibSession, SecuredChannelSessionIdIsTheTokenWithoutASessionPost)
{
    ZUVO_REQUIRE_VEXASIM();
    const char sessionId[] = "0123456789abcdefghijABCDEFGHIJ42";
    zuvotest::ControllerPki pki;
    ASSERT_TRUE(zuvotest::makeControllerPki("/tmp/pki", pki));
    VexaSim sim;
    cryptotest::startLogging();
    // Started by hand because the settings are a list put together at run time from the key files
    // made above.
    ASSERT_TRUE(sim.start(QStringList{"set zark.security 4"} +
                          zuvotest::securedControllerProfile(pki, "zuvo", "zuvo-pass", sessionId)))
        << sim.error().toStdString();
    {
        CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
        EXPECT_EQ(countInLog("In CRedfishLib(), retCode of login is 0"), 1);
        EXPECT_EQ(receivedCount(), 0) << "no session POST";
        QByteArray response;
        QString etag;
        EXPECT_EQ(lib.executeRedfishCall("rawget", "/redfish/v1/", "", response, etag), 0);
        // Since the login sent no request, the GET is the first one and received(1) is that GET.
        ASSERT_EQ(receivedCount(), 1);
        // The line ends on both sides make this match the whole header line, so a longer token or
        // a different header name does not pass.
        EXPECT_TRUE(received(1).contains(QByteArray("\r\nX-Auth-Token: ") + sessionId + "\r\n"));
        EXPECT_TRUE(restLog().value(0).contains("token=valid")) << restLog().value(0).toStdString();
    }
    // Checked after the client is gone: with no session of its own opened, it must not send a
    // DELETE either.
    EXPECT_TRUE(restRequests().filter("SessionService").isEmpty());
    EXPECT_EQ(countInLog("zuvo-pass"), 0);
}

// A controller holds few sessions and ends idle ones: the agent ends each of its own and
// opens a new one when the controller ended it. REST sessions are opened only where the channel
// is not secured (a secured channel's session id is the token).
TEST(RedfishLibSession, SessionsAreEndedAndRenewedWithinTheControllersLimit)
{
    VexaSim sim;
    // With a limit of 1, a session left open by one client would stand in the way of the next, so
    // the loop below proves that the destructor ends it.
    START_CONTROLLER(sim, "set zark.generation 4", "set zark.security 3",
                     "set rest.session.limit 1", "set rest.session.timeout 60");
    ASSERT_EQ(sim.control("rest.put " + kPage + " {\"Mode\":\"auto\"}"), "ok");
    QByteArray response;
    QString etag;
    for (int i = 0; i < 3; ++i) {
        // Created inside the loop so that it is destroyed at the end of the pass, before the next
        // client logs in.
        CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
        EXPECT_EQ(lib.executeRedfishCall("rawget", kPage, "", response, etag), 0) << i;
    }
    EXPECT_EQ(sim.control("rest.sessions"), "0") << "no session left behind";

    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    ASSERT_EQ(lib.executeRedfishCall("rawget", kPage, "", response, etag), 0);
    ASSERT_EQ(sim.control("rest.clock 61"), "ok");
    EXPECT_EQ(lib.executeRedfishCall("rawget", kPage, "", response, etag), 0);
    EXPECT_TRUE(response.contains("auto"));
    // The renewed session has taken the place of the ended one. The count would be 0 if the GET
    // had gone through without a new login.
    EXPECT_EQ(sim.control("rest.sessions"), "1");
    EXPECT_TRUE(zuvotest::readFile(VexaSim::stateDir() + "/session.log").contains("timed out"));
}

TEST(RedfishLibSession, LoginChoicesWithoutRequests)
{
    struct Case {
        const char* name;
        const char* security;
        QString user, password;
        int rc;
        const char* line;
    };
    // A login with nothing to log in with counts as success, and so does an unknown state. A user
    // without a password is an error. None of the three sends a request.
    const Case cases[] = {
        {"nothing configured, not Production", "4", "", "", 0,
         "In CRedfishLib(), retCode of login is 0"},
        {"user without password", "4", "zuvo", "", -1, "Unable to login to Vexa -1"},
        {"unknown state 7", "7", "", "", 0, "Security State in Vexa is unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VexaSim sim;
        START_CONTROLLER(sim, QString("set zark.security %1").arg(c.security));
        const QString result = QString("In CRedfishLib(), retCode of login is %1").arg(c.rc);
        // The log keeps the lines of the earlier rows, and two rows give the same result line, so
        // the counts are compared with those taken just before the client is made.
        const int before = countInLog(result);
        const int linesBefore = countInLog(c.line);
        {
            CRedfishLib lib(c.user, c.password, true, "", "", "");
            EXPECT_EQ(receivedCount(), 0);
            EXPECT_EQ(countInLog(result), before + 1);
            EXPECT_EQ(countInLog(c.line), linesBefore + 1);
        }
        sim.stop();
    }
}

TEST(RedfishLibOperations, PatchAnswered401TwiceRenewsTwiceWithoutAThirdPatch)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 3");
    ASSERT_EQ(sim.control("rest.put " + kPage + " {\"Mode\":\"auto\"}"), "ok");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    // Set after the client has logged in. The 2 at the end makes two PATCH requests fail, so the
    // one repeated after the first renewal is refused as well.
    ASSERT_EQ(sim.control("rest.fault PATCH " + kPage + " 401 2"), "ok");
    QByteArray response;
    QString etag;
    EXPECT_EQ(lib.executeRedfishCall("rawpatch", kPage, "{\"Mode\":\"manual\"}", response, etag),
              22);
    QStringList seen;
    // Keeps the method and the status and drops the path between them, so a request logged with
    // status 401 becomes "PATCH 401".
    for (const QString& r : restRequests())
        seen << r.section(' ', 0, 0) + " " + r.section(' ', 2, 2);
    // The first refusal leads to a new session and a second PATCH. The second refusal still renews
    // the session, but the call then gives up with 22. The list ends with a POST because the
    // client is alive and has not sent its last DELETE.
    EXPECT_EQ(seen, (QStringList{"POST 201", "PATCH 401", "DELETE 204", "POST 201", "PATCH 401",
                                 "DELETE 204", "POST 201"}));
    // Writes carry the provider id, session requests do not.
    for (const QString& line : restLog()) {
        const bool write = line.startsWith("PATCH");
        EXPECT_EQ(headerNames(line).contains("X-TWYN-KVR-PROVIDER-ID"), write)
            << line.toStdString();
    }
    // Request 1 is the login POST, so request 2 is the first PATCH.
    EXPECT_TRUE(received(2).contains("X-TWYN-KVR-PROVIDER-ID: ZUVO-PROVIDER\r\n"));
}

TEST(RedfishLibOperations, StatusMappingBodiesAndEtags)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    struct Case {
        const char* name;
        QByteArray answer;
        QString operation;
        int rc;
        QString etag;
    };
    // Builds a whole HTTP answer with a matching length. The headers argument must bring its own
    // line ends, since the length line follows it directly.
    auto http = [](const QByteArray& status, const QByteArray& headers, const QByteArray& body) {
        return "HTTP/1.1 " + status + "\r\n" + headers +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    // For a lower-case rawget, a 200 whose body is empty or not JSON becomes 23, while RAWGET
    // takes the same "hello" and returns 0: the operation is found in either case, the body check
    // is not. The other rows turn a status into a code, such as 404 into 72 and 500 into 18.
    const Case cases[] = {
        // The ETag as the controller gave it: an If-Match takes no other form of it.
        {"plain text body", http("200 OK", "ETag: W/\"abc\"\r\n", "hello"), "rawget", 23,
         "W/\"abc\""},
        {"empty body", http("200 OK", "", ""), "rawget", 23, ""},
        {"upper-case word is not examined", http("200 OK", "ETag: \"abc\"\r\n", "hello"), "RAWGET",
         0, "\"abc\""},
        {"unquoted etag", http("200 OK", "ETag: 17\r\n", "{}"), "rawget", 0, "17"},
        {"204", http("204 No Content", "", ""), "rawdelete", 20, ""},
        {"302", http("302 Found", "", ""), "rawget", 32, ""},
        {"404", http("404 Not Found", "", "{}"), "rawpost", 72, ""},
        {"400", http("400 Bad Request", "", "{}"), "rawput", 21, ""},
        {"500", http("500 Internal Server Error", "", "{}"), "rawget", 18, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zuvotest::writeFile(VexaSim::stateDir() + "/redfish/answer", c.answer);
        // Filled beforehand so that an answer without an ETag must clear the old value; an etag
        // left alone would still read "stale".
        QByteArray response = "stale";
        QString etag = "stale";
        EXPECT_EQ(lib.executeRedfishCall(c.operation, kPage, "{}", response, etag), c.rc);
        EXPECT_EQ(etag, c.etag);
    }
    // Without this the canned answer of the last row would still be in place for later requests.
    QFile::remove(VexaSim::stateDir() + "/redfish/answer");
    QByteArray response;
    QString etag;
    EXPECT_EQ(lib.executeRedfishCall("rawfrob", kPage, "", response, etag), 1);
    EXPECT_EQ(countInLog("The provided operation does not correspond to any of the existing calls"),
              1);
}

// A refused request's body goes to the log with its password members and the user info of its
// addresses masked, each address within its own string; nothing else changes.
TEST(RedfishLibOperations, ARefusedBodyIsLoggedWithoutItsPasswords)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    zuvotest::writeFile(VexaSim::stateDir() + "/redfish/answer",
                        "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\n\r\n{}");
    QByteArray response;
    QString etag;
    // The password in the address holds a slash and a hash sign, which would end the host part for
    // a plain URL parser, so the masking has to run on to the at sign. The note has an at sign but
    // no scheme and must stay as it is.
    EXPECT_EQ(lib.executeRedfishCall("rawput", kPage,
                                     "{\"UserName\":\"op\",\"NewPassword\":\"Nw/9-pass\",\"Image\":"
                                     "\"https://op:Ui/8#k@depot/b.iso\",\"Note\":\"a:b@c\"}",
                                     response, etag),
              21);
    QFile::remove(VexaSim::stateDir() + "/redfish/answer");
    EXPECT_EQ(
        countInLog("Content provided for the Transaction is : {\"UserName\":\"op\","
                   "\"NewPassword\":\"<********>\",\"Image\":\"https://<********>depot/b.iso\","
                   "\"Note\":\"a:b@c\"}"),
        1)
        << agentLog().right(2000).toStdString();
    // Looks through the whole log, because the exact line above would not show a password written
    // by another line.
    EXPECT_FALSE(agentLog().contains("Nw/9-pass"));
    EXPECT_FALSE(agentLog().contains("Ui/8#k"));
}

TEST(RedfishLibOperations, RequestWithoutAnswerDoesNotTakeThePreviousStatus)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    ASSERT_EQ(sim.control("rest.put " + kPage + " {\"Mode\":\"auto\"}"), "ok");
    CRedfishLib lib("zuvo", "zuvo-pass", true, "", "", "");
    QByteArray response;
    QString etag;
    // Leaves a 200 behind as the last status, which the next request must not take over.
    ASSERT_EQ(lib.executeRedfishCall("rawget", kPage, "", response, etag), 0);
    // The carriage fails: no HTTP answer reaches the client.
    ASSERT_EQ(sim.control("set blob.status.redfish 500"), "ok");
    const int rc = lib.executeRedfishCall("rawget", kPage, "", response, etag);
    EXPECT_NE(rc, 0) << "a request without an answer is a failure, not the earlier 200";
    EXPECT_EQ(lib.lastHttpStatus(), 0);
}

TEST(RedfishLibBlob, CommandsOverTheStore)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 3");
    CRedfishLib lib("", "", true, "", "", "");
    zuvotest::writeFile("/tmp/a.txt", "first");
    QByteArray out;
    QString etag;
    // Shares out and etag between the calls, so what a command returned stays in out until it is
    // set again.
    auto run = [&](const QString& command) {
        return lib.executeRedfishCall("wzgooey", command, "", out, etag);
    };
    EXPECT_EQ(run("--write --key A --namespace tmp -f /tmp/a.txt"), 0);
    EXPECT_EQ(run("--write --key B --namespace tmp -f /tmp/a.txt"), 0);
    // Cleared so that the comparison below sees the output of the listing alone.
    out = "";
    EXPECT_EQ(run("--list --namespace tmp"), 0);
    // The listing gives one key per line, with a line end after the last one too.
    EXPECT_EQ(out, QByteArray("A\nB\n"));
    EXPECT_EQ(run("--read --key A --namespace tmp -f /tmp/back.txt"), 0);
    EXPECT_EQ(zuvotest::readFile("/tmp/back.txt"), QByteArray("first"));
    EXPECT_EQ(run("--delete --key A --namespace tmp"), 0);
    EXPECT_EQ(countInLog("Name A deleted from tmp"), 1);

    EXPECT_EQ(run("--info --key A"), 1);
    EXPECT_EQ(countInLog("--info --key A is not a valid Blob operation, could not perform."), 1);
    EXPECT_EQ(run("--read --key A --namespace tmp"), 1);
    EXPECT_EQ(countInLog("Cannot read from the blob, one of the argument value is empty"), 1);
    // Reads B, since A has been deleted by now: the key exists, so the failure comes from the
    // target file.
    EXPECT_EQ(run("--read --key B --namespace tmp -f /nonexistent/dir/file"), 1);
    EXPECT_EQ(countInLog("Unable to write to file"), 1);
}

TEST(RedfishLibBlob, ParserTable)
{
    struct Case {
        QString command;
        bool usable;
        QString ns, key, file;
    };
    // A list needs the namespace, a delete also the key, and a read or write the file as well. The
    // parts that were found are handed out even when the command is not usable. Two blanks after
    // "--key" give an empty key, because the value ends at the first blank.
    const Case cases[] = {
        {"--list --namespace tmp", true, "tmp", "", ""},
        {"--list --namespace ", false, "", "", ""},
        {"--read --key A --namespace tmp", false, "tmp", "A", ""},
        {"--read --key  A --namespace tmp -f /x", false, "tmp", "", "/x"},
        {"--delete --key A --namespace tmp", true, "tmp", "A", ""},
        // "-f" inside the key takes the namespace switch as the file.
        {"--write --key a-file --namespace tmp -f /x", false, "", "a-file", "/x"},
        {"--write --key K --namespace tmp -f /x", true, "tmp", "K", "/x"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a value from the row before cannot pass for a parsed
        // one.
        QString ns, key, file;
        EXPECT_EQ(CRedfishLib::parseBlobCommand(c.command, ns, key, file), c.usable)
            << c.command.toStdString();
        EXPECT_EQ(ns, c.ns) << c.command.toStdString();
        EXPECT_EQ(key, c.key) << c.command.toStdString();
        EXPECT_EQ(file, c.file) << c.command.toStdString();
    }
    // Three library errors have a code of their own. The others tried here, another negative one
    // and a positive one, fall back to 1.
    EXPECT_EQ(CRedfishLib::mapLibraryError(-13), 128);
    EXPECT_EQ(CRedfishLib::mapLibraryError(-8), 125);
    EXPECT_EQ(CRedfishLib::mapLibraryError(-5), 124);
    EXPECT_EQ(CRedfishLib::mapLibraryError(-12), 1);
    EXPECT_EQ(CRedfishLib::mapLibraryError(3), 1);
}

TEST(RedfishLibOperations, CompressedPutSendsTheBytesAsTheyAreAndIsNeverRepeated)
{
    VexaSim sim;
    START_CONTROLLER(sim, "set zark.security 4");
    CRedfishLib lib("zuvo", "zuvo-pass", false, "", "", "");
    // The fourth byte is zero, so code that took the length from a terminator would send three
    // bytes. That is why the size is passed next to the pointer.
    const QByteArray gz = QByteArray::fromHex(
        "1f8b0800000000000003ab56ca4dcd2d4a2d56b252c848cdc9c957aa0500bd4ad3a310000000");
    struct Case {
        QByteArray status;
        int rc;
    };
    for (const Case& c : {Case{"201 Created", 0}, Case{"204 No Content", 20},
                          Case{"415 Unsupported Media Type", 1}}) {
        zuvotest::writeFile(VexaSim::stateDir() + "/redfish/answer",
                            "HTTP/1.1 " + c.status + "\r\nContent-Length: 2\r\n\r\n{}");
        // Taken anew in each pass, since the log also holds the lines of the passes before. The
        // error line may be added when the result is 1 and not for 201 or 204.
        const int before = countInLog("Error value from Transaction is");
        EXPECT_EQ(lib.rawPutCompressed("/redfish/v1/schemastore/en/ZUVO.v4_6_0.json/",
                                       gz.constData(), gz.size(), true),
                  c.rc)
            << c.status.toStdString();
        EXPECT_EQ(countInLog("Error value from Transaction is") > before, c.rc == 1);
    }
    // A single line for the refused status shows that the request was not sent a second time.
    EXPECT_EQ(countInLog("HTTP status: 415"), 1);
    // The carried request as the controller got it: the three headers and the bytes unchanged.
    const QByteArray request = zuvotest::readFile(VexaSim::stateDir() + "/redfish.request");
    EXPECT_TRUE(request.contains("X-TWYN-KVR-PROVIDER-ID: ZUVO-PROVIDER\r\n"))
        << "the argument decides, not the object";
    EXPECT_TRUE(request.contains("Content-Encoding: gzip\r\n"));
    // The body comes last in the request, so this compares it whole: the bytes are neither packed
    // again nor turned into text.
    EXPECT_TRUE(request.endsWith(gz));
    EXPECT_FALSE(request.contains("OData-Version")) << "legacy: no OData-Version after the login";
}
