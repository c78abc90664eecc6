// Secured NEXO channels against the controller stand-in: key agreement by RSA and by ECDHE, the
// certificate checks, logins, packet protection both ways, and what the stand-in saw (its
// packet log, its security log and its raw request log). Certificates are made at test time by
// the openssl command-line tool in the test's private /tmp.
#include "credentials.h"
#include "debuglog.h"
#include "nexo.h"
#include "nexosec.h"
#include "peervalues.h"
#include "sandboxtest.h"
#include "vexasim.h"

#include <QDir>
#include <QFile>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

using namespace zuvotest;

namespace
{

const char* kLog = "/tmp/nexosec-debug.log";
const QString kPki = "/tmp/pki";
const char* kUser = "operator";
const char* kPassword = "S3cret-Pass!";

QString pki(const QString& name)
{
    return kPki + "/" + name;
}

// The ASSERT ends just this helper, so makePki() goes on to its next certificate after a failed
// command. The failure still counts as fatal inside SetUp(), and gtest then skips the test body.
// The message carries the command line and the tool's error output.
void openssl(const QStringList& args)
{
    RunResult r = run("openssl", args, std::chrono::milliseconds(60000));
    ASSERT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
}

// Spliced between "genpkey" and "-out" by the helpers below, so these lists may hold nothing but
// algorithm options.
const QStringList kRsa = {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
const QStringList kEc = {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"};

// The certificate is signed with its own key (req -x509), which makes it a root. The name serves
// both as file name and as common name, so "ca" gives ca.key, ca.crt and /CN=ca.
void makeCa(const QString& name)
{
    openssl(QStringList{"genpkey"} + kRsa + QStringList{"-out", pki(name + ".key")});
    openssl({"req", "-new", "-x509", "-key", pki(name + ".key"), "-out", pki(name + ".crt"),
             "-days", "30", "-subj", "/CN=" + name, "-sha256"});
}

// Works in three steps: a key, a signing request, then a certificate issued by the CA. The CA's
// .key and .crt must already be on disk, so makeCa(ca) has to run first.
void makeSigned(const QString& name, const QStringList& algorithm, const QString& ca)
{
    openssl(QStringList{"genpkey"} + algorithm + QStringList{"-out", pki(name + ".key")});
    openssl({"req", "-new", "-key", pki(name + ".key"), "-out", pki(name + ".csr"), "-subj",
             "/CN=" + name});
    // -CAcreateserial creates the CA's serial number file on first use; signing with a fresh CA
    // has no serial to take otherwise.
    openssl({"x509", "-req", "-in", pki(name + ".csr"), "-CA", pki(ca + ".crt"), "-CAkey",
             pki(ca + ".key"), "-CAcreateserial", "-out", pki(name + ".crt"), "-days", "30",
             "-sha384"});
}

// The test CA, controller certificates (RSA 2048 by default, EC P-384, self-signed, one of a CA
// nobody trusts) and a client certificate for the certificate login.
void makePki()
{
    QDir().mkpath(kPki);
    makeCa("ca");
    makeCa("otherca");
    makeSigned("ctl-rsa", kRsa, "ca");
    makeSigned("ctl-ec", kEc, "ca");
    makeSigned("ctl-foreign", kRsa, "otherca");
    makeSigned("client", kEc, "ca");
    // These two need a subject of their own choosing, which makeCa() cannot give because it
    // derives the subject from the file name.
    struct {
        const char* name;
        const char* subject;
    } selfSigned[] = {
        {"ctl-self", "/CN=ctl-self"},
        // A factory certificate: issued by the maker's default issuer.
        {"ctl-factory", "/CN=Default Issuer (Do not trust)/O=Vexa Works/OU=Controller Firmware"
                        "/L=Tarrow/ST=Calder/C=ZZ"},
    };
    for (const auto& c : selfSigned) {
        openssl(QStringList{"genpkey"} + kRsa + QStringList{"-out", pki(QString(c.name) + ".key")});
        openssl({"req", "-new", "-x509", "-key", pki(QString(c.name) + ".key"), "-out",
                 pki(QString(c.name) + ".crt"), "-days", "30", "-subj", c.subject, "-sha256"});
    }
}

// Builds a request whose bytes behind the header are all zero. The size goes into the header's
// 16-bit length field as well, so it must fit there and leave room for the header. Tests that look
// for one packet in the log pass a sequence of their own.
std::vector<uint8_t> packet(uint16_t command, size_t size, uint16_t sequence = 0x4242,
                            uint8_t service = 0)
{
    std::vector<uint8_t> p(size, 0);
    NexoWriteHeader(p.data(), {uint16_t(size), sequence, command, service, 0});
    return p;
}

constexpr uint16_t kPelloc = 0x0124;

class NexoSecurity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_VEXASIM();
        makePki();
        // The test CA is trusted through OpenSSL's default CA file.
        setenv("SSL_CERT_FILE", pki("ca.crt").toUtf8().constData(), 1);
        DebugLogStart(nullptr, kLog, nullptr);
    }

    void TearDown() override
    {
        if (ch)
            NexoClose(ch);
        if (initialized)
            NexoTerminate();
        sim.stop();
    }

    // The extra settings come after the profile, so a test can replace a default: "set
    // zark.security 4" overrides the 3 given here. No handshake is expected yet. With CNSA on old
    // firmware NexoCreate() still returns 0 and the refusal first shows in pelloc(), which leaves
    // room to install credentials between the two calls.
    void start(const QStringList& extra = QStringList(), const QString& cert = "ctl-rsa")
    {
        QStringList profile = {"nodes 4",
                               "set zark.security 3",
                               "set sec.cert " + pki(cert + ".crt"),
                               "set sec.key " + pki(cert + ".key"),
                               QString("set sec.user ") + kUser,
                               QString("set sec.password ") + kPassword,
                               "set sec.rawlog on"};
        ASSERT_TRUE(sim.start(profile + extra)) << sim.error().toStdString();
        ASSERT_EQ(NexoInitialize(nullptr), 0);
        // Set after the call has succeeded, so that TearDown() calls NexoTerminate() for a library
        // that really was initialized.
        initialized = true;
        ASSERT_EQ(NexoCreate(&ch, 0), 0);
    }

    // Sends the 8-byte request with a fresh sequence number, 0x101 for the first one, and returns
    // the library's error code. On a new channel this first exchange also brings on key agreement
    // and login, so its result tells whether the handshake worked. A null handle means the
    // fixture's channel.
    int pelloc(HCHANNEL h = nullptr)
    {
        std::vector<uint8_t> rq = packet(kPelloc, 8, ++seq);
        // 24 bytes is the size of the answer in clear; on the wire it is 40 once protected.
        uint8_t rs[24] = {};
        return NexoPacketExchange(h ? h : ch, rq.data(), rs, int(sizeof rs), 5000);
    }

    int useUser(const char* user, const char* password)
    {
        Credentials c = {};
        c.CredentialType = CREDTYPE_USER_PASSWORD;
        c.user.pszUserName = user;
        c.user.pszPassword = password;
        return NexoUseCredentials(&c);
    }

    // Reads the whole file anew at each call and yields one string, so contains() on it looks for
    // a piece of text anywhere in the log so far.
    QString debugLog() const { return QString::fromUtf8(readFile(kLog)); }
    // Yields a list with one entry per line. contains() on it therefore wants a complete line,
    // while filter() accepts a part of one; the tests use both on purpose.
    QStringList secLog() const
    {
        return QString::fromUtf8(readFile(VexaSim::stateDir() + "/security.log"))
            .split('\n', Qt::SkipEmptyParts);
    }
    std::string ctl(const QString& line) { return sim.control(line).toStdString(); }

    VexaSim sim;
    HCHANNEL ch = nullptr;
    bool initialized = false;
    uint16_t seq = 0x100;
};

} // namespace

TEST_F(NexoSecurity, RsaByDefaultProtectsEveryPacketThatIsNotExempt)
{
    start();
    // This one call runs certificate request, key agreement and the command itself, and all three
    // are looked up in the logs below.
    EXPECT_EQ(pelloc(), 0);
    EXPECT_TRUE(debugLog().contains("NexoSec_NegotiateEncryption: Using RSA key agreement"));
    EXPECT_TRUE(secLog().contains("keyagreement method=RSA ok"))
        << secLog().join('\n').toStdString();
    // Certificate and key agreement travel in clear with flags 1; the protected request is 48
    // bytes longer, its answer 16.
    EXPECT_EQ(sim.requests().filter("cmd=0140 svc=0 flags=01").size(), 1);
    EXPECT_EQ(sim.requests().filter("len=901 ").filter("cmd=0141 svc=0 flags=01").size(), 1);
    // 8 bytes in clear plus 48 make 56, and the 24-byte answer plus 16 makes 40. The blank that
    // ends "len=56 " keeps the filter from matching a longer number such as 560.
    EXPECT_EQ(sim.requests().filter("len=56 ").filter("cmd=0124 svc=0 flags=01").size(), 1);
    EXPECT_EQ(sim.packets(" out ").filter("len=40 ").filter("cmd=0124 svc=0 flags=01").size(), 1);

    // Exempt packets stay in clear on the secured channel: ping, a status query, service 17.
    sim.clearPackets();
    EXPECT_EQ(NexoPing(ch), 0);
    std::vector<uint8_t> st = packet(0x0002, 8, 0x7001);
    std::vector<uint8_t> rs(100);
    EXPECT_EQ(NexoPacketExchange(ch, st.data(), rs.data(), int(rs.size()), 5000), 0);
    std::vector<uint8_t> lb =
        packet(peer::kNexoLoopbackCommand, 16, 0x7002, peer::kNexoServiceLoopback);
    EXPECT_EQ(NexoPacketExchange(ch, lb.data(), rs.data(), int(rs.size()), 5000), 0);
    QStringList in = sim.requests();
    EXPECT_EQ(in.filter("len=16 seq=FFEE cmd=0FFF svc=0 flags=00").size(), 1)
        << in.join('\n').toStdString();
    EXPECT_EQ(in.filter("len=8 seq=7001 cmd=0002 svc=0 flags=00").size(), 1);
    EXPECT_EQ(in.filter("len=16 seq=7002 cmd=0001 svc=238 flags=00").size(), 1);

    // A 4048-byte packet becomes exactly 4096 bytes (the stand-in answers the unknown command
    // with an error response, protected too); 4049 bytes cannot be protected.
    sim.clearPackets();
    std::vector<uint8_t> big = packet(0x0333, 4048, 0x7003);
    // The error response reaches the caller as ENOEXEC. It is 12 bytes long in clear and 28 with
    // the 16 bytes of protection, so it fits the 100-byte buffer.
    EXPECT_EQ(NexoPacketExchange(ch, big.data(), rs.data(), int(rs.size()), 5000), ENOEXEC);
    EXPECT_EQ(sim.requests().filter("len=4096 seq=7003 cmd=0333 svc=0 flags=01").size(), 1);
    EXPECT_EQ(sim.packets(" out ").filter("len=28 seq=7003 cmd=FFFF svc=0 flags=01").size(), 1);
    // 4049 + 48 would be 4097, one byte over the limit. The library has to refuse it before
    // sending, which is why sequence 7004 must not turn up among the requests.
    std::vector<uint8_t> tooBig = packet(0x0333, 4049, 0x7004);
    EXPECT_EQ(NexoPacketExchange(ch, tooBig.data(), rs.data(), int(rs.size()), 5000), EINVAL);
    EXPECT_TRUE(sim.requests().filter("seq=7004").isEmpty());
    EXPECT_TRUE(debugLog().contains("NexoSec_PrepareSendPacket: Packet is too large"));

    // Default credentials: no login, so no session id to hand out.
    uint8_t key[32];
    uint32_t len = sizeof key;
    EXPECT_EQ(NexoGetSessionKey(ch, key, &len), EOPNOTSUPP);
    EXPECT_TRUE(secLog().filter("login").isEmpty());
}

TEST_F(NexoSecurity, ForceEcdheEvenEmptyNegotiatesByEcdheWithAnEcCertificate)
{
    setenv(kNexoForceEcdheVariable, "", 1);
    // The EC certificate makes a fall-back to RSA visible: RSA key agreement refuses such a
    // certificate, as ControllerCertificateChecks shows, so pelloc() could not return 0 by that
    // way.
    start({}, "ctl-ec");
    EXPECT_EQ(pelloc(), 0);
    EXPECT_TRUE(debugLog().contains("NexoSec_NegotiateEncryption: Using ECDHE key agreement"));
    EXPECT_TRUE(debugLog().contains("NexoSec_KeyAgreement_ECDHE: Vexa's ECDH public key verified"));
    EXPECT_TRUE(secLog().contains("keyagreement method=ECDHE ok"));
    // A second key agreement (reset) starts new nonces and still agrees.
    ASSERT_EQ(NexoReset(ch, 1), 0);
    EXPECT_EQ(pelloc(), 0);
    // One agreement comes from the first pelloc() and one from the reset; the pelloc() after the
    // reset uses the new keys and adds none.
    EXPECT_EQ(secLog().filter("keyagreement method=ECDHE ok").size(), 2);
}

TEST_F(NexoSecurity, CnsaNeedsFirmware140AndThenUsesEcdhe)
{
    start({"set zark.security 6", "set zark.fw.major 1", "set zark.fw.minor 39"});
    ASSERT_EQ(useUser(kUser, kPassword), 0);
    EXPECT_EQ(pelloc(), EACCES);
    EXPECT_TRUE(debugLog().contains(
        "NexoSec_NegotiateEncryption: SuiteB/CNSA requires Vexa 5 v1.40 or later"));
    // The version is checked before the certificate request 0x0140 goes out, so a refused
    // controller sees no part of the handshake.
    EXPECT_TRUE(sim.requests().filter("cmd=0140").isEmpty());

    ASSERT_EQ(ctl("set zark.fw.minor 40"), "ok");
    // The reset makes the library negotiate again under the new firmware version; the earlier
    // refusal must not stick to the channel.
    ASSERT_EQ(NexoReset(ch, 1), 0);
    EXPECT_EQ(pelloc(), 0);
    EXPECT_TRUE(debugLog().contains("NexoSec_NegotiateEncryption: Using ECDHE key agreement"));
    EXPECT_TRUE(secLog().contains("keyagreement method=ECDHE ok"));
}

TEST_F(NexoSecurity, LoginTravelsProtectedAndYieldsTheSessionId)
{
    start({"set zark.security 4"});
    ASSERT_EQ(useUser(kUser, kPassword), 0);
    // The login is not called for by the test: it happens within this exchange, after the key
    // agreement and before the command.
    EXPECT_EQ(pelloc(), 0);
    EXPECT_TRUE(secLog().contains(QString("login user=%1 accepted").arg(kUser)));
    // 316 is a 268-byte login request plus the 48 bytes of protection. The library picks the
    // sequence FF05 itself; pelloc() counts up from 0x101.
    EXPECT_EQ(sim.requests().filter("len=316 seq=FF05 cmd=0078 svc=0 flags=01").size(), 1);
    QByteArray raw = readFile(VexaSim::stateDir() + "/security-raw.log");
    // Without this check the two searches below would pass on a log that was never written. The
    // raw log holds bytes as hex digits, hence toHex().
    ASSERT_FALSE(raw.isEmpty());
    EXPECT_FALSE(raw.contains(QByteArray(kPassword).toHex())) << "the password went in clear";
    EXPECT_FALSE(raw.contains(QByteArray(kUser).toHex()));

    uint8_t id[40] = {};
    // len carries the room in and the length out. 31 is one byte short of the 32-byte id and must
    // give ERANGE; the second call offers 40 and gets 32 back.
    uint32_t len = 31;
    EXPECT_EQ(NexoGetSessionKey(ch, id, &len), ERANGE);
    len = sizeof id;
    ASSERT_EQ(NexoGetSessionKey(ch, id, &len), 0);
    EXPECT_EQ(len, 32u);
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(isalnum(id[i])) << "session ids are printable (they become the REST token)";
    uint32_t bits = 0;
    EXPECT_EQ(NexoGetUserPrivileges(&bits), 0);
    EXPECT_EQ(bits, 0x1FFu);
    EXPECT_EQ(NexoGetUserPrivileges(nullptr), EINVAL);

    // Closing the channel ends its session.
    EXPECT_EQ(NexoClose(ch), 0);
    // Keeps TearDown() from closing the same channel a second time.
    ch = nullptr;
    EXPECT_TRUE(secLog().contains("logout"));

    // A channel in clear is refused above the Production state.
    NexoDisableSecurity();
    // A second channel is created while security is off, so that its request goes out unprotected.
    // The refusal is the controller's, not the library's, as the entry in the security log shows.
    HCHANNEL plain = nullptr;
    ASSERT_EQ(NexoCreate(&plain, 0), 0);
    EXPECT_EQ(pelloc(plain), EACCES);
    EXPECT_TRUE(secLog().contains("refused plain cmd=0124"));
    NexoClose(plain);
    EXPECT_EQ(NexoVerifyCredentials(), EOPNOTSUPP) << "nothing to verify while disabled";
    // The user credentials installed at the start outlive the disabling, so verification works
    // again without another NexoUseCredentials().
    NexoEnableSecurity();
    EXPECT_EQ(NexoVerifyCredentials(), 0);
    EXPECT_TRUE(debugLog().contains("NexoVerifyCredentials: Credentials are valid"));
}

TEST_F(NexoSecurity, WrongCredentialsAreRefusedWithAccessDenied)
{
    start({"set zark.security 4"});
    // One row has a wrong password for a known user, the other the right password for an unknown
    // one. Both must end in the same EACCES, so a caller cannot tell which part was wrong.
    struct Row {
        const char* user;
        const char* password;
    } rows[] = {{kUser, "wrong"}, {"nobody", kPassword}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.user);
        ASSERT_EQ(useUser(r.user, r.password), 0);
        // The same channel is used for both rows: a failed login leaves it able to try again with
        // the next credentials.
        EXPECT_EQ(pelloc(), EACCES);
        EXPECT_TRUE(debugLog().contains("NexoSecurity: Login command failed (00000001)"));
        EXPECT_TRUE(secLog().contains(QString("login user=%1 refused").arg(r.user)));
        EXPECT_EQ(NexoVerifyCredentials(), EACCES);
        EXPECT_TRUE(debugLog().contains("NexoVerifyCredentials: Credentials ARE NOT valid"));
    }
    // A record the library cannot use leaves nothing installed.
    Credentials bad = {};
    bad.CredentialType = CREDTYPE_USER_PASSWORD;
    EXPECT_NE(NexoUseCredentials(&bad), 0);
    EXPECT_EQ(NexoUseCredentials(nullptr), EINVAL);
    EXPECT_FALSE(NexoSec_HaveCredentials());
    // A client certificate with a key of another pair: 13, and nothing installed.
    QByteArray cert = pki("client.crt").toUtf8();
    // This key is also EC P-384, so kind and curve agree with the client certificate and the
    // differing pair alone can cause the refusal.
    QByteArray key = pki("ctl-ec.key").toUtf8();
    Credentials mismatch = {};
    mismatch.CredentialType = CREDTYPE_CERTIFICATE;
    mismatch.cert.pszCertificateFile = cert.constData();
    mismatch.cert.pszPrivateKeyFile = key.constData();
    EXPECT_EQ(NexoUseCredentials(&mismatch), EACCES);
    EXPECT_FALSE(NexoSec_HaveCredentials());
}

TEST_F(NexoSecurity, ABadTagFailsOneReceiveAndTheNextPacketStillDecrypts)
{
    start();
    // Type None asks for protection without a login: the key agreement runs, yet there is no
    // session id to fetch at the end.
    Credentials none = {};
    none.CredentialType = CREDTYPE_NONE;
    ASSERT_EQ(NexoUseCredentials(&none), 0);
    // Gets the handshake out of the way first, so that the one spoiled tag falls on the answer to
    // the next pelloc() and not on a handshake packet.
    ASSERT_EQ(pelloc(), 0);
    ASSERT_EQ(ctl("sec.badtag 1"), "ok");
    EXPECT_EQ(pelloc(), EACCES);
    EXPECT_TRUE(debugLog().contains("NexoSec_ProcessRecvPacket: GCM tag mismatch"));
    // The receive counter moved past the spoiled answer.
    EXPECT_EQ(pelloc(), 0);
    EXPECT_EQ(pelloc(), 0);
    uint8_t id[32];
    uint32_t len = sizeof id;
    EXPECT_EQ(NexoGetSessionKey(ch, id, &len), EOPNOTSUPP) << "type None logs in nowhere";
}

TEST_F(NexoSecurity, ControllerCertificateChecks)
{
    start();
    struct Row {
        const char* name;
        QStringList settings;
        // Covers self-signed and factory certificates alone: the row with an unknown CA is refused
        // although it is true there.
        bool accept;
        int expected;
        const char* logLine;
    } rows[] = {
        // A controller nobody gave a certificate presents its factory one (the stand-in's default).
        {"the stand-in's own factory certificate",
         {"set sec.cert", "set sec.key"},
         true,
         0,
         "NexoSec_NegotiateEncryption: Default Vexa certificate can't be validated"},
        {"self-signed, accepted with a warning",
         {"set sec.cert " + pki("ctl-self.crt"), "set sec.key " + pki("ctl-self.key")},
         true,
         0,
         "NexoSec_NegotiateEncryption: Certificate is self-signed and can't be validated"},
        {"self-signed, refused by the setting",
         {},
         false,
         EACCES,
         "NexoSec_NegotiateEncryption: Unable to validate certificate"},
        {"factory certificate, accepted with a warning",
         {"set sec.cert " + pki("ctl-factory.crt"), "set sec.key " + pki("ctl-factory.key")},
         true,
         0,
         "NexoSec_NegotiateEncryption: Default Vexa certificate can't be validated"},
        {"chain to an unknown CA",
         {"set sec.cert " + pki("ctl-foreign.crt"), "set sec.key " + pki("ctl-foreign.key")},
         true,
         EACCES,
         "NexoSec_NegotiateEncryption: Unable to validate certificate"},
        {"certificate length beyond its field",
         {"set sec.cert " + pki("ctl-rsa.crt"), "set sec.key " + pki("ctl-rsa.key"),
          "set sec.certlen.lie 4000"},
         true,
         EACCES,
         "NexoSec_NegotiateEncryption: Certificate answer lengths exceed their fields"},
        {"RSA key agreement needs an RSA certificate",
         {"set sec.certlen.lie 0", "set sec.cert " + pki("ctl-ec.crt"),
          "set sec.key " + pki("ctl-ec.key")},
         true,
         EACCES,
         "NexoSec_KeyAgreement_RSA: Certificate must use RSA public key"},
        {"CA-signed",
         {"set sec.cert " + pki("ctl-rsa.crt"), "set sec.key " + pki("ctl-rsa.key")},
         true,
         0,
         "NexoReset: CHANNEL"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const QString& s : r.settings)
            ASSERT_EQ(ctl(s), "ok");
        NexoSetAcceptUnvalidatedCertificates(r.accept);
        // Some messages belong to two rows, such as "Unable to validate certificate". Looking only
        // at the text behind this mark keeps an earlier row's message from satisfying a later one.
        int mark = debugLog().size();
        // The reset negotiates by itself, so a rejected certificate shows in its own result and no
        // packet has to be sent first.
        EXPECT_EQ(NexoReset(ch, 1), r.expected);
        EXPECT_TRUE(debugLog().mid(mark).contains(r.logLine)) << debugLog().mid(mark).toStdString();
        if (r.expected == 0) {
            EXPECT_EQ(pelloc(), 0);
        }
    }
    // Puts the setting back, as it belongs to the library and not to this channel.
    NexoSetAcceptUnvalidatedCertificates(true);
}

TEST_F(NexoSecurity, CertificateLoginSignsTheKeyAgreementDigest)
{
    // Exactly 32 characters (11 + 10 + 11), the length of a session id, so the final comparison
    // can cover the whole buffer.
    const char* kId = "CertSession0123456789abcdefghijk";
    start({"set zark.security 5", "set sec.clientca " + pki("ca.crt"),
           QString("set sec.sessionid ") + kId});
    QByteArray cert = pki("client.crt").toUtf8();
    QByteArray key = pki("client.key").toUtf8();
    Credentials c = {};
    c.CredentialType = CREDTYPE_CERTIFICATE;
    c.cert.pszCertificateFile = cert.constData();
    c.cert.pszPrivateKeyFile = key.constData();
    ASSERT_EQ(NexoUseCredentials(&c), 0);
    EXPECT_EQ(pelloc(), 0);
    EXPECT_TRUE(secLog().contains("certlogin accepted")) << secLog().join('\n').toStdString();
    // 3648 is a 3600-byte request plus the 48 bytes of protection, so the certificate login too
    // travels protected.
    EXPECT_EQ(sim.requests().filter("len=3648 seq=FF07 cmd=014A svc=0 flags=01").size(), 1);
    uint32_t bits = 0;
    EXPECT_EQ(NexoGetUserPrivileges(&bits), 0);
    EXPECT_EQ(bits, 0x7FFFFFFFu);
    uint8_t id[32];
    uint32_t len = sizeof id;
    ASSERT_EQ(NexoGetSessionKey(ch, id, &len), 0);
    // The id has no terminating zero, so its length is given explicitly.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(id), 32), QByteArray(kId));
}

TEST_F(NexoSecurity, GenerationFourStaysInClear)
{
    // The generation outweighs the security state: even at 5 no certificate is asked for, and the
    // request keeps its 8 bytes and flags 00. Credentials are present all the same, though the
    // test installed none.
    start({"set zark.generation 4", "set zark.security 5"});
    EXPECT_EQ(pelloc(), 0);
    EXPECT_TRUE(NexoSec_HaveCredentials());
    EXPECT_EQ(NexoGetSecurityLevel(), 1);
    EXPECT_TRUE(sim.requests().filter("cmd=0140").isEmpty());
    EXPECT_EQ(sim.requests().filter("len=8 ").filter("cmd=0124 svc=0 flags=00").size(), 1);
    uint8_t id[32];
    uint32_t len = sizeof id;
    EXPECT_EQ(NexoGetSessionKey(ch, id, &len), EOPNOTSUPP);
}
