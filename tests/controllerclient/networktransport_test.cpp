// The network road: the Redfish client over the HTTP client and TLS socket against the
// controller stand-in's HTTPS listener (test CA made here with the openssl tool), and the
// HTTP client against a small plain server of the test for framing and limits.
#include "networktransport.h"

#include "debuglog.h"
#include "httpclient.h"
#include "sandboxtest.h"
#include "tlssocket.h"
#include "url.h"
#include "vexasim.h"

#include <QDir>
#include <QElapsedTimer>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using zuvotest::VexaSim;

const QString kPki = "/tmp/pki";
const char kLog[] = "/tmp/network.debug.log";

// Reports a failed run with its arguments and error output. The result is returned as well,
// because EXPECT lets the caller go on and a later step would then work with missing files.
bool openssl(const QStringList& args)
{
    zuvotest::RunResult r = zuvotest::run("openssl", args);
    EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
    return r.exitCode == 0;
}

// A key and a certificate for `name` (subject and alternative names), signed by the test CA
// or, with selfSigned, by itself.
bool makeCertificate(const QString& base, const QString& san, bool selfSigned, bool rsa = false)
{
    // The base name gives both the file names and the subject. listen() builds the same two paths
    // from it, so a certificate made here can be served by passing the same base.
    QString key = kPki + "/" + base + ".key", pem = kPki + "/" + base + ".pem";
    // The -nodes option leaves the key unencrypted, so no passphrase is asked for when it is
    // loaded.
    QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    if (rsa)
        ec = QStringList{"-newkey", "rsa:2048", "-nodes"};
    // With -x509 the request command writes a finished certificate in one step, and the test CA
    // has no part in it.
    if (selfSigned)
        return openssl(QStringList{"req", "-x509"} + ec +
                       QStringList{"-keyout", key, "-out", pem, "-days", "2", "-subj",
                                   "/CN=" + base, "-addext", "subjectAltName=" + san});
    QString csr = kPki + "/" + base + ".csr", ext = kPki + "/" + base + ".ext";
    // Signing with openssl x509 does not take the alternative names from the request by itself, so
    // they are handed over in an extension file.
    zuvotest::writeFile(ext, ("subjectAltName=" + san + "\n").toUtf8());
    return openssl(QStringList{"req"} + ec +
                   QStringList{"-keyout", key, "-out", csr, "-subj", "/CN=" + base}) &&
           openssl({"x509", "-req", "-in", csr, "-CA", kPki + "/ca.pem", "-CAkey", kPki + "/ca.key",
                    "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext});
}

class Network : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_VEXASIM();
        ASSERT_TRUE(QDir().mkpath(kPki));
        ASSERT_TRUE(
            openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", kPki + "/ca.key", "-out", kPki + "/ca.pem", "-days", "2",
                     "-subj", "/CN=Zuvo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
        // Both ways in which the tests address the listener are covered, so a name mismatch has to
        // be made on purpose with another certificate.
        ASSERT_TRUE(makeCertificate("server", "DNS:localhost,IP:127.0.0.1", false));
        // The login body is checked to the letter: keep the kept requests unredacted.
        ASSERT_TRUE(sim.start({"set rest.redact 0"})) << sim.error().toStdString();
        DebugLogStart(nullptr, kLog, nullptr);
        wzsrv::NetSocket::SetTrustedCaFiles({(kPki + "/ca.pem").toStdString()});
        // One test lowers this static time-out, so it is set anew for each test of the fixture.
        wzsrv::NetSocket::SetTimeoutMs(5000);
        listen("server");
    }
    void listen(const QString& base)
    {
        // The answer is either the port or an error text. An error text converts to 0, fails the
        // check below and is printed as the reason. Call server() after this, since the port
        // stored here can differ from the one before.
        QString answer =
            sim.control(QString("rest.https.start %1/%2.pem %1/%2.key").arg(kPki, base));
        port = answer.toInt();
        ASSERT_GT(port, 0) << answer.toStdString();
    }
    // A failed ASSERT leaves this helper but not the calling test, which runs on with the failure
    // recorded.
    void control(const QString& line) { ASSERT_EQ(sim.control(line), "ok") << line.toStdString(); }
    QString server(const char* host) const { return QString("%1:%2").arg(host).arg(port); }
    // Request files are numbered with four digits, so received(1) reads rest/0001.http.
    static QByteArray received(int n)
    {
        return zuvotest::readFile(VexaSim::stateDir() +
                                  QString("/rest/%1.http").arg(n, 4, 10, QChar('0')));
    }
    // Dropping empty parts removes the piece after the final line end; otherwise last() would
    // return an empty string instead of the newest entry.
    static QStringList restLog()
    {
        return QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/rest.log"))
            .split('\n', Qt::SkipEmptyParts);
    }

    VexaSim sim;
    int port = 0;
    wzsrv::HttpResponse response;
};

TEST_F(Network, TrustedChainConnectsAndTransfers)
{
    control("rest.put /redfish/v1/Systems/1 {\"Id\":\"1\"}");
    redfish::Client client(server("127.0.0.1").toUtf8().constData());
    ASSERT_EQ(client.m_Status, 0);
    // A plain address must select the network transport; the cast gives null for another type.
    ASSERT_NE(dynamic_cast<redfish::NetworkTransport*>(client.m_Transport), nullptr);
    ASSERT_EQ(client.Login("zuvo", "zuvo-pass"), 0);
    EXPECT_FALSE(client.m_AuthToken.IsEmpty());
    QByteArray login = received(1);
    EXPECT_TRUE(login.startsWith("POST /redfish/v1/SessionService/Sessions/ HTTP/1.1\r\n"));
    EXPECT_TRUE(login.contains("\r\nHost: 127.0.0.1\r\n"));
    EXPECT_FALSE(login.contains("Authorization"));
    EXPECT_TRUE(login.endsWith("\r\n\r\n{\"UserName\":\"zuvo\",\"Password\":\"zuvo-pass\"}"));

    ASSERT_EQ(client.Request("GET", "/redfish/v1/Systems/1", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(std::string(response.body.data, response.body.length), "{\"Id\":\"1\"}");
    EXPECT_TRUE(restLog().last().contains(" token=valid "));
    EXPECT_EQ(client.Logout(), 0);
    // The logout must also end the session on the controller's side, not just clear the client's
    // own state.
    EXPECT_EQ(sim.control("rest.sessions"), "0");
    // The client asked for keep-alive and the listener kept the one connection.
    EXPECT_EQ(sim.control("rest.https.connections"), "1");
}

TEST_F(Network, HostNamesAreCheckedAgainstTheCertificate)
{
    {
        // The inner scope ends this client before the listener changes to another certificate.
        redfish::Client byName(server("localhost").toUtf8().constData());
        EXPECT_EQ(byName.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    }
    // This certificate is signed by the trusted CA and differs just in its name, so the failure
    // below comes from the name check and not from the chain.
    ASSERT_TRUE(makeCertificate("wrongname", "DNS:other.example", false));
    listen("wrongname");
    redfish::Client byName(server("localhost").toUtf8().constData());
    EXPECT_EQ(byName.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), -7);
    EXPECT_FALSE(byName.m_Transport->IsConnected());
    // An address is not checked by name.
    redfish::Client byAddress(server("127.0.0.1").toUtf8().constData());
    EXPECT_EQ(byAddress.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
}

TEST_F(Network, UntrustedChainFails)
{
    // The names match here and the signature is the certificate's own, which leaves the missing
    // trust as the cause of the failure.
    ASSERT_TRUE(makeCertificate("untrusted", "DNS:localhost,IP:127.0.0.1", true));
    listen("untrusted");
    redfish::Client client(server("127.0.0.1").toUtf8().constData());
    EXPECT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), -7);
    EXPECT_EQ(response.result, -7);
    EXPECT_TRUE(zuvotest::readFile(kLog).contains("NetSocket::Connect: BIO_do_handshake failed\n"));
    EXPECT_TRUE(zuvotest::waitFor([] { return restLog().contains("https handshake failed"); }));
    // No request line in the log means that nothing was sent over the refused connection.
    EXPECT_TRUE(restLog().filter(" HTTP").isEmpty());
}

TEST_F(Network, ChunkedBodiesAreJoinedAndConnectionsFollowKeepAlive)
{
    control("set rest.auth off");
    control("rest.put /x {\"a\":12}");
    // The body is 8 bytes long and arrives in pieces of 5 and 3, which the client has to join.
    control("set rest.https.chunked 5,3");
    redfish::Client client(server("127.0.0.1").toUtf8().constData());
    ASSERT_EQ(client.Request("GET", "/x", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(std::string(response.body.data, response.body.length), "{\"a\":12}");
    EXPECT_STREQ(response.headers.Find("Transfer-Encoding").c_str(), "chunked");

    control("set rest.https.chunked");
    control("set rest.https.keepalive 0");
    // The open connection serves one more request and is closed; then one per request.
    ASSERT_EQ(client.Request("GET", "/x", nullptr, nullptr, 0, &response), 0);
    ASSERT_EQ(client.Request("GET", "/x", nullptr, nullptr, 0, &response), 0);
    ASSERT_EQ(client.Request("GET", "/x", nullptr, nullptr, 0, &response), 0);
    // Four requests took three connections: the first carried two of them, the others one each.
    EXPECT_EQ(sim.control("rest.https.connections"), "3");
}

TEST_F(Network, SlowAndMalformedAnswersEndTheRequest)
{
    redfish::Client client(server("127.0.0.1").toUtf8().constData());
    control("rest.malformed status");
    EXPECT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), -3);
    EXPECT_TRUE(zuvotest::readFile(kLog).contains(
        "HttpClient::ReceiveResponseStatus: Invalid status code\n"));

    // A controller that does not answer in time: the wait is bounded by the socket time-out.
    wzsrv::NetSocket::SetTimeoutMs(500);
    control("rest.delay 2500");
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), -13);
    EXPECT_LT(t.elapsed(), 2000);
    // The next request reconnects.
    wzsrv::NetSocket::SetTimeoutMs(5000);
    EXPECT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
}

TEST_F(Network, CertificateLoginPresentsTheClientCertificate)
{
    // The client certificate has an RSA key and comes from the same CA that the listener is told
    // to accept for clients.
    ASSERT_TRUE(makeCertificate("client", "DNS:client.example", false, true));
    control("set rest.https.clientca " + kPki + "/ca.pem");
    // The listener is started again after the client CA has been set, and the client below takes
    // the port from this start.
    listen("server");
    // The credentials hold bare pointers into these arrays, so the arrays must live until the
    // login has returned.
    QByteArray cert = (kPki + "/client.pem").toUtf8(), key = (kPki + "/client.key").toUtf8();
    Credentials c{};
    c.CredentialType = CREDTYPE_CERTIFICATE;
    c.cert.pszCertificateFile = cert.constData();
    c.cert.pszPrivateKeyFile = key.constData();
    redfish::Client client(server("127.0.0.1").toUtf8().constData());
    ASSERT_EQ(client.Login(&c), 0);
    EXPECT_FALSE(client.m_AuthToken.IsEmpty());
    // The session's last segment is kept in lower case.
    EXPECT_STREQ(client.m_Location.c_str(), "/redfish/v1/SessionService/Sessions/cert1/");
    // A certificate login fetches this page instead of posting a user name and password to the
    // session service.
    EXPECT_TRUE(restLog().first().startsWith("GET /html/login_cert.html 200 "));
    ASSERT_EQ(client.Request("GET", "/redfish/v1/SessionService/Sessions", nullptr, nullptr, 0,
                             &response),
              0);
    EXPECT_EQ(client.Logout(), 0);
    EXPECT_EQ(sim.control("rest.sessions"), "0");

    // Without the certificate the same page is refused.
    redfish::Client plain(server("127.0.0.1").toUtf8().constData());
    // A 401 answer is turned into -12, while the response still holds the status that was
    // received.
    EXPECT_EQ(plain.Request("GET", "/html/login_cert.html", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.status, 401u);
}

TEST_F(Network, ServerNamesNeverCarryCredentials)
{
    // User name and password in the address are dropped; the request must reach the listener
    // without them.
    redfish::Client client(("https://root:secret@" + server("127.0.0.1")).toUtf8().constData());
    ASSERT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_FALSE(received(1).contains("Authorization"));

    redfish::Client bad("/no/host"); // no host: attached all the same, the first request tells
    EXPECT_EQ(bad.m_Status, 0);
    EXPECT_FALSE(bad.m_Transport->IsConnected());
    EXPECT_EQ(bad.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), -11);

    // This test writes no SMBIOS image, so there is no host interface to find. The call fails with
    // -6 and leaves the client without a transport.
    redfish::Client vnic;
    EXPECT_EQ(vnic.SetServerName("VNIC:"), -6);
    EXPECT_EQ(vnic.m_Transport, nullptr);
}

// The SMBIOS image with a host-interface record whose Redfish service is 127.0.0.1:port.
void writeHostInterface(uint16_t port)
{
    // The service address goes to bytes 52 to 55 and the port to bytes 84 and 85, low byte first:
    // port 443, or 0x01BB, is stored as BB 01.
    QByteArray data(100, '\0');
    data[51] = 1;
    data[52] = 127, data[53] = 0, data[54] = 0, data[55] = 1;
    data[84] = char(port & 0xFF);
    data[85] = char(port >> 8);
    QByteArray s;
    s += char(42);
    // The length counts the 4-byte header, the 10 interface bytes, the 3 bytes of protocol count,
    // type and size, and the data: 4 + 10 + 3 + 100 = 117. The two zeros at the end are not
    // counted.
    s += char(4 + 10 + 3 + data.size());
    s += QByteArray("\x50\x00", 2);
    s += QByteArray("\x40\x08\x02\0\0\0\0\0\0\0", 10); // network, 8 bytes, device type 2
    s += char(1);
    s += char(4);
    s += char(data.size());
    s += data;
    // Two zero bytes close an SMBIOS structure that has no strings.
    s += QByteArray(2, '\0');
    QDir().mkpath("/vmfs/devices/char/mem");
    // The filler puts the record at offset 31 of the image.
    zuvotest::writeFile("/vmfs/devices/char/mem/smbios", QByteArray(31, '_') + s);
}

TEST_F(Network, VnicReachesTheHostInterfaceService)
{
    // The image must be in place before SetServerName looks for the host interface, and it needs
    // the port that SetUp obtained from listen().
    writeHostInterface(uint16_t(port));
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    ASSERT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.status, 200u);
    EXPECT_TRUE(received(1).contains("\r\nHost: 127.0.0.1\r\n"));
}

// A one-connection plain server: answers each request with the next canned text and keeps
// what it received.
class PlainServer
{
public:
    // The address is left with port 0, so the system picks a free port and getsockname reads it
    // back. The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns.
    explicit PlainServer(std::vector<std::string> answers) : m_answers(std::move(answers))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // The thread is joined before the listening socket is closed, because run() polls and accepts
    // on that descriptor until it ends.
    ~PlainServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port = 0;
    // A request is added before its answer is sent, so a caller that has received the answer finds
    // the request here.
    std::string received;
    // Counted by the server thread and read by the test, hence atomic.
    std::atomic<int> connections{0};

private:
    void run()
    {
        // The position in the answers carries over to the next connection, so a client that
        // reconnects gets the following text and not the first one again.
        size_t next = 0;
        while (!m_stop && next < m_answers.size()) {
            pollfd p{m_fd, POLLIN, 0};
            // The short wait lets the loop look at m_stop about ten times a second while no client
            // connects.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            int c = ::accept(m_fd, nullptr, nullptr);
            ++connections;
            std::string got;
            char buf[4096];
            while (next < m_answers.size()) {
                pollfd q{c, POLLIN, 0};
                // Three seconds without data end this connection and lead back to accepting the
                // next one.
                if (::poll(&q, 1, 3000) <= 0)
                    break;
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, size_t(n));
                // A request counts as complete at its empty line. That suits requests without a
                // body, which is what the test below sends.
                if (got.find("\r\n\r\n") == std::string::npos)
                    continue;
                received += got;
                got.clear();
                const std::string& a = m_answers[next++];
                // With MSG_NOSIGNAL a connection closed by the client makes send fail; otherwise
                // the signal could end the whole test program.
                if (::send(c, a.data(), a.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
            ::close(c);
        }
    }
    std::vector<std::string> m_answers;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(HttpClientPlain, FramingLimitsAndCredentials)
{
    ZUVO_REQUIRE_SANDBOX();
    wzsrv::NetSocket::SetTimeoutMs(3000);
    // Each completed request uses up the next text, so the order here must match the order of the
    // sends below. A request added in the middle needs its answer at the same place.
    PlainServer srv({"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
                     "HTTP/1.1 404 Not Found \r\nContent-Length: 2\r\n\r\n{}",
                     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"
                     "FFFFFFFFFF\r\n",
                     "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"});
    wzsrv::Url url;
    ASSERT_TRUE(wzsrv::Url::Parse(&url, ("http://127.0.0.1:" + std::to_string(srv.port)).c_str()));
    wzsrv::HttpClient http;
    ASSERT_EQ(http.SetServer(url), 0);
    wzsrv::HttpRequest rq;
    rq.method.Assign("get");
    rq.uri.Assign("/a");
    wzsrv::HttpResponse r;
    EXPECT_EQ(http.ReceiveResponse(&r), -20); // nothing pending
    ASSERT_EQ(http.SendRequest(rq), 0);
    // Result -20 stands for a call out of turn: receiving with no request sent, or sending while
    // an answer is still due.
    EXPECT_EQ(http.SendRequest(rq), -20);
    ASSERT_EQ(http.ReceiveResponse(&r), 0); // HTTP/1.0 is taken here
    EXPECT_EQ(r.status, 200u);
    // The HTTP/1.0 answer asked for keep-alive, so the connection stays open and serves the next
    // request too.
    EXPECT_TRUE(http.IsConnected());
    EXPECT_EQ(srv.received.find("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 0u);

    ASSERT_EQ(http.SendRequest(rq), 0);
    ASSERT_EQ(http.ReceiveResponse(&r), 0);
    EXPECT_EQ(r.status, 404u);
    // The space that follows the reason in the status line is removed.
    EXPECT_STREQ(r.reason.c_str(), "Not Found");
    EXPECT_EQ(std::string(r.body.data, r.body.length), "{}");
    EXPECT_FALSE(http.IsConnected()); // no keep-alive asked: closed

    // A new connection, and a length beyond the cap is refused without reading it.
    ASSERT_EQ(http.SendRequest(rq), 0);
    EXPECT_EQ(http.ReceiveResponse(&r), -17);
    // The first two requests shared one connection, and the third had to open the second.
    EXPECT_EQ(srv.connections.load(), 2);
    // So is a chunk size beyond it, and a header line without a colon is malformed.
    ASSERT_EQ(http.SendRequest(rq), 0);
    EXPECT_EQ(http.ReceiveResponse(&r), -17);
    ASSERT_EQ(http.SendRequest(rq), 0);
    EXPECT_EQ(http.ReceiveResponse(&r), -3);
    // A refused answer costs the connection, so each of the last two requests opened a new one: 2
    // + 2 = 4.
    EXPECT_EQ(srv.connections.load(), 4);

    // A password is not sent without TLS.
    Credentials c{};
    c.CredentialType = CREDTYPE_USER_PASSWORD;
    c.user.pszUserName = "root";
    c.user.pszPassword = "secret";
    ASSERT_EQ(http.UseCredentials(&c), 0);
    EXPECT_EQ(http.SendRequest(rq), -8);
    EXPECT_EQ(srv.received.find("Authorization"), std::string::npos);
}

TEST(NetSocket, AddressLiteralsAndArguments)
{
    // Short numeric forms, brackets and a numeric zone count as addresses.
    for (const char* h : {"127.0.0.1", "::1", "[fe80::1%2]", "10.1"})
        EXPECT_TRUE(wzsrv::NetSocket::IsAddressLiteral(h)) << h;
    // Digits without a dot and a zone given by interface name do not count as addresses.
    for (const char* h : {"localhost", "bmc.example", "1234", "dead:beef:xyz", "[fe80::1%eth0]"})
        EXPECT_FALSE(wzsrv::NetSocket::IsAddressLiteral(h)) << h;
    wzsrv::NetSocket s;
    // An empty host and port 0 are refused as arguments, and the socket stays closed.
    EXPECT_EQ(s.Connect("", 443, true, nullptr), -2);
    EXPECT_EQ(s.Connect("h", 0, true, nullptr), -2);
    EXPECT_FALSE(s.IsOpen());
}

} // namespace
