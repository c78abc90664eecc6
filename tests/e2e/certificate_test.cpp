// ADDCERTIFICATE at a terminal, CLEARCERTIFICATE and CLEARVEXACREDS, against the controller
// stand-in in High Security on a secured channel: what the operator sees (the key path
// echoed, the password not), the stored record, the certificate login the stand-in saw, and
// the password in no file, log or syslog record.
#include "e2etestsupport.h"
#include "kvradapter.h"
#include "ptydriver.h"
#include "recordclasses.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace e2etest;
using zuvotest::PtyAnswer;
using zuvotest::PtyResult;

namespace
{

const QString kPki = QStringLiteral("/tmp/pki");
const QString kRecord = kVitalDir + QStringLiteral("/CZUVOVexaDetails.json");
const QString kKeyFile = kVitalDir + QStringLiteral("/zuvo_aes");
const QByteArray kKeyPassword = "Key-Secret-77";
const QByteArray kPathPrompt = "Enter private key path :";
const QByteArray kYesNoPrompt = "Does private key has an associated password(yes/no) :";
const QByteArray kPasswordPrompt = "Enter private key password :";
const QString kConnected = QStringLiteral("Successfully connected to Vexa. Use the command zuvo "
                                          "-clearcertificate to clear stored Vexa certificate.");
const QString kUnconnected =
    QStringLiteral("Vexa connection was unsuccessful. Try again or verify Vexa is in CAC mode "
                   "and that this certificate has been imported");

// Reports a failed call with EXPECT and also returns it, because a fatal ASSERT cannot be used in
// a function that returns a value; makeClientPki stops at the first false.
bool openssl(const QStringList& args)
{
    const RunResult r = cryptotest::openssl(args);
    EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
    return r.exitCode == 0;
}

QString pki(const QString& name)
{
    return kPki + "/" + name;
}

// The stand-in's client CA and one nobody trusts, a client certificate of each, the client's
// key also encrypted with the password, and a key of no certificate.
bool makeClientPki()
{
    QDir().mkpath(kPki);
    // genpkey takes -pkeyopt only after -algorithm, so this list has to keep its order.
    const QStringList ec = {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"};
    for (const char* ca : {"clientca", "otherca"})
        if (!openssl(QStringList{"genpkey"} + ec + QStringList{"-out", pki(ca) + ".key"}) ||
            !openssl({"req", "-new", "-x509", "-key", pki(ca) + ".key", "-out", pki(ca) + ".crt",
                      "-days", "2", "-subj", QString("/CN=") + ca}))
            return false;
    // Each pair is a leaf and its issuer. Both leaves are made the same way, so "foreign" differs
    // from "client" only in its name, key and CA.
    for (const auto& c :
         {std::make_pair("client", "clientca"), std::make_pair("foreign", "otherca")})
        if (!openssl(QStringList{"genpkey"} + ec + QStringList{"-out", pki(c.first) + ".key"}) ||
            !openssl({"req", "-new", "-key", pki(c.first) + ".key", "-out", pki(c.first) + ".csr",
                      "-subj", QString("/CN=") + c.first}) ||
            !openssl({"x509", "-req", "-in", pki(c.first) + ".csr", "-CA", pki(c.second) + ".crt",
                      "-CAkey", pki(c.second) + ".key", "-CAcreateserial", "-out",
                      pki(c.first) + ".crt", "-days", "2", "-sha384"}))
            return false;
    // client-enc.key is the same key as client.key, so it still matches client.crt once decrypted.
    // stray.key is a well-formed key that belongs to no certificate.
    return openssl({"pkey", "-in", pki("client.key"), "-aes256", "-passout",
                    "pass:" + QString::fromLatin1(kKeyPassword), "-out", pki("client-enc.key")}) &&
           openssl(QStringList{"genpkey"} + ec + QStringList{"-out", pki("stray.key")});
}

PtyResult addCertificate(const QString& certificate, const QList<PtyAnswer>& answers)
{
    return zuvotest::runInPty(agentPath(), {"-addcertificate", certificate}, answers);
}

// The first trim drops the final line end, which would otherwise make the last piece empty. An
// empty screen gives an empty string, so a comparison fails without a crash.
QString lastLine(const QByteArray& screen)
{
    return QString::fromUtf8(screen).trimmed().split('\n').last().trimmed();
}

// The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. A file that
// cannot be examined gives -1, which equals no mode.
int modeOf(const QString& path)
{
    struct stat st {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// What ADDCERTIFICATE stores (the start-up migration rewrites the rest of the record).
QStringList storedCertificate()
{
    // Flattened to four strings so that one EXPECT_EQ compares them all. An absent text field
    // reads as empty and an absent isread as "f".
    const QJsonObject r = jsonObject(zuvotest::readFile(kRecord));
    return {r.value("certificatepath").toString(), r.value("privatekeypath").toString(),
            r.value("privatekeypassword").toString(), r.value("isread").toBool() ? "t" : "f"};
}

// Reads the whole log anew at each call, so a filter covers everything since the log began, not
// just the latest run.
QStringList securityLog()
{
    return QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/security.log"))
        .split('\n', Qt::SkipEmptyParts);
}

} // namespace

TEST(AddCertificate, StoresACertificateTheControllerTakesAndNothingElse)
{
    VexaSim sim;
    ZUVO_REQUIRE_SANDBOX();
    ZUVO_REQUIRE_VEXASIM();
    if (!linkCrypto())
        GTEST_SKIP() << "no libcrypto.so.3 on this host";
    ASSERT_TRUE(makeClientPki());
    // Firmware 2.10 is the lowest version the command accepts, and only clientca is given to the
    // controller as client CA.
    ASSERT_TRUE(sim.start({"set zark.security 4", "set zark.generation 5", "set zark.fw.major 2",
                           "set zark.fw.minor 10", "set sec.clientca " + pki("clientca.crt")}))
        << sim.error().toStdString();
    installDataFiles();
    // Relative paths as typed in the folder of the files.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(kPki));

    PtyResult r = addCertificate(
        "client.crt",
        {{kPathPrompt, "client-enc.key"}, {kYesNoPrompt, "Yes"}, {kPasswordPrompt, kKeyPassword}});
    EXPECT_EQ(r.exitCode, 0) << r.screen.toStdString();
    // All three prompts must have appeared for their answers to be typed.
    EXPECT_EQ(r.answered, 3);
    EXPECT_EQ(lastLine(r.screen), kConnected) << r.screen.toStdString();
    EXPECT_TRUE(r.screen.contains(kPathPrompt + "\nclient-enc.key\n")) << r.screen.toStdString();
    EXPECT_TRUE(r.screen.contains(kYesNoPrompt + "\nYes\n")) << r.screen.toStdString();
    // Nothing stands between the two line ends, where the path and the "Yes" above were echoed.
    EXPECT_TRUE(r.screen.contains(kPasswordPrompt + "\n\n")) << r.screen.toStdString();
    EXPECT_FALSE(r.screen.contains(kKeyPassword));

    EXPECT_EQ(modeOf(kRecord), 0600);
    const QStringList stored = storedCertificate();
    const QJsonObject record = jsonObject(zuvotest::readFile(kRecord));
    // The names were typed relative to the current folder but must be stored absolute, since a
    // later reader may run in another folder: "client.crt" becomes "/tmp/pki/client.crt".
    EXPECT_EQ(record.value("certificatepath").toString(), pki("client.crt"));
    EXPECT_EQ(record.value("privatekeypath").toString(), pki("client-enc.key"));
    const QString encrypted = record.value("privatekeypassword").toString();
    EXPECT_FALSE(encrypted.isEmpty());
    EXPECT_NE(encrypted.toUtf8(), kKeyPassword);
    // The default of true makes a missing isread fail here, where storedCertificate would read it
    // as "f".
    EXPECT_FALSE(record.value("isread").toBool(true));
    EXPECT_TRUE(QFileInfo::exists(kKeyFile));
    // The controller saw a certificate login and no password login.
    EXPECT_FALSE(securityLog().filter("certlogin accepted").isEmpty())
        << securityLog().join('\n').toStdString();
    // The anchor keeps "certlogin" lines out, as they also contain the word "login".
    EXPECT_TRUE(securityLog().filter(QRegularExpression("^login user=.* accepted")).isEmpty())
        << securityLog().join('\n').toStdString();

    // A certificate of a CA the controller does not trust: nothing changes.
    r = addCertificate(pki("foreign.crt"),
                       {{kPathPrompt, pki("foreign.key").toUtf8()}, {kYesNoPrompt, "y"}});
    // The key does match this certificate, so the local checks pass and the refusal has to come
    // from the controller; the "certlogin refused" entry below confirms that the login was tried.
    EXPECT_EQ(r.exitCode, 1) << r.screen.toStdString();
    EXPECT_EQ(lastLine(r.screen), kUnconnected) << r.screen.toStdString();
    EXPECT_EQ(storedCertificate(), stored);
    EXPECT_FALSE(securityLog().filter("certlogin refused").isEmpty());

    // Key files that are not the certificate's: a clear line, nothing stored.
    const struct {
        // The file as typed at the prompt. The expected line shows a relative name of an existing
        // key as an absolute path, but repeats the name of a missing file as typed.
        const char* key;
        QString line;
    } badKeys[] = {
        {"stray.key", "The private key " + pki("stray.key") + " does not match the certificate"},
        {"/tmp/pki", "The private key /tmp/pki does not match the certificate"},
        {"client.key.missing",
         "The file client.key.missing is not present in the provided location"},
    };
    for (const auto& b : badKeys) {
        // The certificate is good in each round, so the key file alone decides the outcome.
        r = addCertificate("client.crt", {{kPathPrompt, b.key}, {kYesNoPrompt, "no"}});
        EXPECT_EQ(r.exitCode, 1) << b.key << "\n" << r.screen.toStdString();
        EXPECT_EQ(lastLine(r.screen), b.line) << r.screen.toStdString();
        EXPECT_EQ(storedCertificate(), stored) << b.key;
    }
    // The wrong password for the key.
    r = addCertificate("client.crt", {{kPathPrompt, "client-enc.key"},
                                      {kYesNoPrompt, "yes please"},
                                      {kPasswordPrompt, "not-the-password"}});
    // A key that cannot be decrypted is reported with the same line as a key that does not match.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLine(r.screen),
              "The private key " + pki("client-enc.key") + " does not match the certificate");
    // A file that is no certificate.
    r = addCertificate("client.key", {});
    // client.key exists and is readable but holds a key. The empty answer list and the prompt
    // count of 0 show that the certificate is checked before any question is asked.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLine(r.screen), "The file " + pki("client.key") + " is not a valid certificate");
    EXPECT_EQ(r.screen.count(kPathPrompt), 0);

    // No terminal, and the input ends at once.
    QProcess p;
    // The null device gives end of input at the first read, so the agent must give up instead of
    // waiting; the time limit below catches a hang.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(agentPath(), {"-addcertificate", "client.crt"});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(lastLine(p.readAllStandardOutput()),
              "No answer was read: the input ended. Nothing was stored.");
    EXPECT_EQ(storedCertificate(), stored);

    // An older controller refuses the command before anything is asked.
    ASSERT_EQ(sim.control("set zark.fw.minor 9"), "ok");
    r = addCertificate("client.crt", {});
    EXPECT_EQ(r.exitCode, 1);
    // The version parts must be compared as numbers: 2.9 is older than 2.10 because 9 is less than
    // 10, although as text or as a decimal 2.9 would rank higher.
    EXPECT_EQ(lastLine(r.screen), "Adding certificates is supported only for Vexa 5 with version "
                                  "greater than or equal to 2.10");
    EXPECT_EQ(r.screen.count(kPathPrompt), 0);
    EXPECT_EQ(storedCertificate(), stored);
    // The current folder belongs to the whole process, so later tests would inherit it.
    QDir::setCurrent(previous);

    // The end scan looks for the key password (typed at its prompt) in every file and output.
}

TEST(ClearCredentials, CertificateThenUserAndTheKeyFileGoesUnlessARequestRuns)
{
    VexaSim sim;
    START_E2E(sim);
    // This test calls the storage code directly, so it has to do in its own process the set-up
    // that an agent run does for itself.
    registerRecordClasses();
    cryptotest::startLogging();
    ASSERT_EQ(CGlobal::loadOpenSslLibrary(), 0);
    {
        // The inner block ends the adapter's life before another process, the agent, works on the
        // same record.
        CKVRAdapter adapter(QString(), false, true);
        ASSERT_EQ(adapter.saveCredentials("zuvo", "zuvo-pass"), 0);
        ASSERT_EQ(adapter.saveCertificate("/opt/zuvo/c.pem", "/opt/zuvo/k.pem", "k-pass"), 0);
    }
    // Without this check, the key file's absence at the end would prove nothing.
    ASSERT_TRUE(QFileInfo::exists(kKeyFile));

    RunResult r = runAgent({"-clearcertificate"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(r.out).trimmed(),
              "Removed Vexa certificate details from database.");
    QJsonObject record = jsonObject(zuvotest::readFile(kRecord));
    // The default "x" makes a missing field fail: clearing must leave the field in place with an
    // empty value.
    EXPECT_EQ(record.value("certificatepath").toString("x"), "");
    EXPECT_EQ(record.value("privatekeypassword").toString("x"), "");
    EXPECT_EQ(record.value("username").toString(), "zuvo");
    // The user's credentials are still stored, so the key file has to stay; it goes only once the
    // second clear has removed them too.
    EXPECT_TRUE(QFileInfo::exists(kKeyFile));

    r = runAgent({"-clearvexacreds"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(r.out).trimmed(), "Removed Vexa credentials from database.");
    record = jsonObject(zuvotest::readFile(kRecord));
    EXPECT_EQ(record.value("username").toString("x"), "");
    EXPECT_EQ(record.value("password").toString("x"), "");
    EXPECT_FALSE(QFileInfo::exists(kKeyFile));

    // A request in progress keeps the stored material.
    zuvotest::writeFile(kVitalDir + "/CZUVOSettingsData.json", R"({"RequestStatus":"installing"})");
    r = runAgent({"-clearcertificate"});
    EXPECT_EQ(r.exitCode, 1);
    // The refusal repeats the status found in the settings file, here "installing".
    EXPECT_EQ(QString::fromUtf8(r.out).trimmed(),
              "Current deploy status is installing. Vexa certificates cannot be cleared in this "
              "state");
    r = runAgent({"-clearvexacreds"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(QString::fromUtf8(r.out).trimmed(),
              "Current deploy status is installing. Vexa credentials cannot be cleared in this "
              "state");
}
