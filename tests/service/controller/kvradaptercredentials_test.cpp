// The stored controller credentials: the connection record and the key file on disk, their
// modes, loading into a fresh adapter, reloads and clears; no secret in any log.
#include "kvradapter.h"

#include "clock.h"
#include "global.h"
#include "locktestsupport.h"
#include "recordclasses.h"
#include "servicetestsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace servicetest;

namespace
{

const QString kRecord = QStringLiteral("/opt/zuvo/vital/CZUVOVexaDetails.json");
const QString kKeyFile = QStringLiteral("/opt/zuvo/vital/zuvo_aes");
const QString kSecret = QStringLiteral("zuvo-pass");

int modeOf(const QString& path)
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QJsonObject record()
{
    return QJsonDocument::fromJson(zuvotest::readFile(kRecord)).object();
}

bool isHex(const QString& s)
{
    return !s.isEmpty() && QRegularExpression("^[0-9a-f]*$").match(s).hasMatch();
}

class StoredCredentials : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_VEXASIM();
        cryptotest::startLogging();
        if (!cryptotest::linkLibrary("libcrypto.so.3", "libcrypto.so.3"))
            GTEST_SKIP() << "no libcrypto.so.3 on this host";
        ASSERT_EQ(CGlobal::loadOpenSslLibrary(), 0);
        registerRecordClasses();
        ASSERT_TRUE(sim.start({"set zark.security 4", "set rest.redact 1"}))
            << sim.error().toStdString();
    }
    void TearDown() override
    {
        // The secret stays out of the agent's log, syslog and the stand-in's kept requests.
        EXPECT_EQ(countInLog(kSecret), 0);
        for (const QString& r : zuvotest::syslogRecords())
            EXPECT_FALSE(r.contains(kSecret)) << r.toStdString();
        for (int i = 1; i <= receivedCount(); ++i)
            EXPECT_FALSE(received(i).contains(kSecret.toUtf8()));
    }
    VexaSim sim;
};

} // namespace

TEST_F(StoredCredentials, FirstSaveOnACleanHostWritesPrivateFiles)
{
    CKVRAdapter adapter(QString(), false, true);
    ASSERT_EQ(adapter.saveCredentials("zuvo", kSecret), 0);

    EXPECT_EQ(modeOf("/opt/zuvo/vital"), 0700);
    EXPECT_EQ(modeOf(kRecord), 0600);
    EXPECT_EQ(modeOf(kKeyFile), 0600);
    const QByteArray key = zuvotest::readFile(kKeyFile);
    EXPECT_EQ(key.size(), 128) << "the wrapped session key, no line end";
    EXPECT_TRUE(isHex(QString::fromLatin1(key)));

    const QJsonObject r = record();
    EXPECT_EQ(r.value("username").toString(), QStringLiteral("zuvo"));
    EXPECT_TRUE(isHex(r.value("password").toString()));
    EXPECT_EQ(r.value("passphrase").toString().size(), 64);
    EXPECT_EQ(r.value("isread").toBool(true), false);
    EXPECT_EQ(r.value("vexaname").toString(), QStringLiteral("localvexa"));
    EXPECT_EQ(countInLog("DB does not contain Vexa credentials, creating a new entry"), 1);
    EXPECT_EQ(countInLog("DB contain Vexa credentials, updating the entry"), 1);

    QString user, password;
    adapter.getCredentials(user, password);
    EXPECT_EQ(user, QStringLiteral("zuvo"));
    EXPECT_EQ(password, kSecret);
    // The new values logged in at once: the secured channel's login, whose session id is the
    // REST token (no session is posted).
    EXPECT_TRUE(adapter.hasRedfishLib());
    EXPECT_TRUE(zuvotest::readFile(VexaSim::stateDir() + "/security.log")
                    .contains("login user=zuvo accepted"));
    EXPECT_EQ(receivedCount(), 0);
    ASSERT_EQ(sim.control("rest.put /redfish/v1/systems/1/wzzuvo/ {\"Mode\":\"auto\"}"), "ok");
    QString response, etag;
    EXPECT_EQ(
        adapter.executeRestCall("rawget", "/redfish/v1/systems/1/wzzuvo/", response, "", etag), 0);
    EXPECT_TRUE(restLog().value(0).contains("token=valid")) << restLog().join('\n').toStdString();
}

TEST_F(StoredCredentials, AFreshProcessLoadsWhatWasSaved)
{
    {
        CKVRAdapter first(QString(), false, true);
        ASSERT_EQ(first.saveCredentials("zuvo", kSecret), 0);
        ASSERT_EQ(
            first.saveCertificate("/opt/zuvo/vital/c.pem", "/opt/zuvo/vital/k.pem", "key-pass"), 0);
    }
    const QByteArray keyFile = zuvotest::readFile(kKeyFile);
    const QString passphrase = record().value("passphrase").toString();
    EXPECT_TRUE(isHex(record().value("privatekeypassword").toString()));

    CKVRAdapter second(QString(), false, true);
    EXPECT_EQ(second.reloadCredentials(), 0);
    QString user, password;
    second.getCredentials(user, password);
    EXPECT_EQ(user, QStringLiteral("zuvo"));
    EXPECT_EQ(password, kSecret);
    EXPECT_TRUE(second.hasRedfishLib());

    // Held keys encrypt a new password; the key file and the pass phrase stay.
    ASSERT_EQ(second.saveCredentials("zuvo", "other-pass"), 0);
    EXPECT_EQ(zuvotest::readFile(kKeyFile), keyFile);
    EXPECT_EQ(record().value("passphrase").toString(), passphrase);
    // A service holding values and keys keeps them.
    EXPECT_EQ(second.reloadCredentials(), 1);
    EXPECT_EQ(countInLog("key-pass"), 0);
    EXPECT_EQ(countInLog("other-pass"), 0);
}

TEST_F(StoredCredentials, KeysThatCannotBeLoadedAreNotReplaced)
{
    {
        CKVRAdapter first(QString(), false, true);
        ASSERT_EQ(first.saveCredentials("zuvo", kSecret), 0);
    }
    // A damaged key file: the stored secrets cannot be read, and a save must not hide that
    // behind new keys.
    zuvotest::writeFile(kKeyFile, "abcd");
    const QByteArray recordBefore = zuvotest::readFile(kRecord);
    CKVRAdapter second(QString(), false, true);
    EXPECT_NE(second.saveCredentials("zuvo", "new-pass"), 0);
    EXPECT_EQ(zuvotest::readFile(kKeyFile), QByteArray("abcd"));
    EXPECT_EQ(zuvotest::readFile(kRecord), recordBefore);
    EXPECT_GE(countInLog("Failed to import session key"), 1);

    // An empty key file is a fresh start.
    zuvotest::writeFile(kKeyFile, "");
    CKVRAdapter third(QString(), false, true);
    EXPECT_EQ(third.saveCredentials("zuvo", kSecret), 0);
    EXPECT_EQ(countInLog("File content is empty"), 1);
    EXPECT_EQ(zuvotest::readFile(kKeyFile).size(), 128);
}

TEST_F(StoredCredentials, ReloadWithoutKeyFileResetsAndClearsKeepOrDropTheKeyFile)
{
    CKVRAdapter adapter(QString(), false, true);
    ASSERT_EQ(adapter.saveCredentials("zuvo", kSecret), 0);
    ASSERT_EQ(adapter.saveCertificate("/opt/zuvo/vital/c.pem", "/opt/zuvo/vital/k.pem", "key-pass"),
              0);

    // Clearing the credentials keeps the key file while a certificate is stored.
    EXPECT_EQ(adapter.clearCredentialsInDB(), 0);
    EXPECT_TRUE(QFileInfo::exists(kKeyFile));
    EXPECT_EQ(record().value("username").toString(), QString());
    EXPECT_EQ(adapter.clearCertificateInDB(), 0);
    EXPECT_FALSE(QFileInfo::exists(kKeyFile));
    EXPECT_EQ(record().value("certificatepath").toString(), QString());
    EXPECT_EQ(record().value("passphrase").toString().size(), 64) << "the pass phrase stays";

    // No key file while the adapter holds values: reset, and the client goes with them.
    EXPECT_EQ(adapter.reloadCredentials(), 0);
    QString user, password;
    adapter.getCredentials(user, password);
    EXPECT_TRUE(user.isEmpty());
    EXPECT_TRUE(password.isEmpty());
    EXPECT_FALSE(adapter.hasRedfishLib());

    QFile::remove(kRecord);
    EXPECT_EQ(adapter.clearCredentialsInDB(), 1);
    EXPECT_EQ(countInLog("DB does not contain Vexa credentials, doing nothing"), 1);
}

// A record file the reader throws on (a number inside an array) is no record: the clear and
// the load fail, the file stays as it was, and the process goes on.
TEST_F(StoredCredentials, RecordTheReaderThrowsOnIsNoRecord)
{
    const QByteArray unreadable = "{\"vexaname\":\"localvexa\",\"username\":[1]}";
    QDir().mkpath("/opt/zuvo/vital");
    zuvotest::writeFile(kRecord, unreadable);
    CKVRAdapter adapter(QString(), false, true);
    EXPECT_EQ(adapter.clearCredentialsInDB(), 1);
    EXPECT_EQ(adapter.loadCredentialsFromDB(false), 1);
    EXPECT_EQ(zuvotest::readFile(kRecord), unreadable);
    EXPECT_GE(countInLog("Type is not convertible to string"), 1);
}

// The service's isread hand-over and the migration rewrite the record too: a store or clear
// that cannot have the record's lock changes nothing.
TEST(StoredCredentialsLock, StoreAndClearWaitForTheRecordLock)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    CKVRAdapter adapter(QString(), false, true);
    ASSERT_EQ(adapter.storeCredentialsInDB("enc:phrase", "enc:user", "enc:pw"), 0);
    const QByteArray before = zuvotest::readFile(kRecord);
    {
        locktest::LockHolder holder("CZUVOVexaDetails");
        ASSERT_TRUE(holder.held());
        const CVirtualClock clock; // the 10 s bounds pass in virtual time
        EXPECT_EQ(adapter.storeCredentialsInDB(QString(), "enc:other", QString()), 1);
        EXPECT_EQ(adapter.clearCredentialsInDB(), 1);
        EXPECT_EQ(zuvotest::readFile(kRecord), before);
    }
    EXPECT_EQ(adapter.storeCredentialsInDB(QString(), "enc:other", QString()), 0);
    EXPECT_EQ(record().value("username").toString(), QStringLiteral("enc:other"));
    EXPECT_EQ(record().value("password").toString(), QStringLiteral("enc:pw"));
}

// The client certificate check before anything is stored: PEM or DER certificates, keys with
// and without a password, and whatever else a path may name.
TEST(ClientCertificateCheck, OnlyARegularCertificateAndItsOwnKeyPass)
{
    REQUIRE_CRYPTO_LOADED();
    const QString dir = QStringLiteral("/tmp/clientpki");
    QDir().mkpath(dir + "/sub");
    const auto openssl = [](const QStringList& args) {
        const zuvotest::RunResult r = cryptotest::openssl(args);
        ASSERT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << r.err.toStdString();
    };
    const QStringList ec = {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"};
    openssl(QStringList{"genpkey"} + ec + QStringList{"-out", dir + "/c.key"});
    openssl({"req", "-new", "-x509", "-key", dir + "/c.key", "-out", dir + "/c.pem", "-days", "2",
             "-subj", "/CN=client"});
    openssl({"x509", "-in", dir + "/c.pem", "-outform", "DER", "-out", dir + "/c.der"});
    openssl({"pkey", "-in", dir + "/c.key", "-aes256", "-passout", "pass:pw-1", "-out",
             dir + "/enc.key"});
    openssl(QStringList{"genpkey"} + ec + QStringList{"-out", dir + "/other.key"});
    ASSERT_TRUE(QFile::link(dir + "/c.pem", dir + "/link.pem"));
    zuvotest::writeFile(dir + "/empty.pem", "");

    using C = CKVRAdapter;
    const struct {
        const char* certificate;
        const char* key;
        const char* password;
        int expected;
    } rows[] = {
        {"c.pem", "c.key", "", C::CertificateUsable},
        {"c.der", "c.key", "", C::CertificateUsable},
        {"link.pem", "enc.key", "pw-1", C::CertificateUsable},
        {"c.pem", "enc.key", "wrong", C::PrivateKeyMismatch},
        {"c.pem", "enc.key", "", C::PrivateKeyMismatch},
        {"c.pem", "other.key", "", C::PrivateKeyMismatch},
        {"c.pem", "sub", "", C::PrivateKeyMismatch},
        {"c.pem", "", "", C::PrivateKeyMismatch},
        {"c.key", "c.key", "", C::CertificateInvalid},
        {"empty.pem", "c.key", "", C::CertificateInvalid},
        {"sub", "c.key", "", C::CertificateInvalid},
        {"missing.pem", "c.key", "", C::CertificateInvalid},
    };
    for (const auto& r : rows) {
        const QString key = *r.key ? dir + "/" + r.key : QString();
        EXPECT_EQ(CKVRAdapter::checkClientCertificate(dir + "/" + r.certificate, key, r.password),
                  r.expected)
            << r.certificate << " " << r.key << " " << r.password;
    }
    EXPECT_EQ(countInLog("pw-1"), 0);
}
