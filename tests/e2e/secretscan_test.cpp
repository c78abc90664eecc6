// The secret scan every end-to-end test ends with: a secret found as text, hex or base64 at
// any alignment, in a file or a recorded output, is named by file and line with the secret
// masked; its own files and the stand-in's two carriers of the baseline URI are not hits; and a
// test that logs its password fails.
#include "e2etestsupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace e2etest;
using zuvotest::SecretHit;

namespace
{

const QByteArray kSecret = "Planted-Pw-42";

QStringList hitLines(const QList<SecretHit>& hits)
{
    QStringList out;
    for (const SecretHit& h : hits)
        out << QStringLiteral("%1:%2 %3").arg(h.where).arg(h.line).arg(h.form);
    out.sort();
    return out;
}

} // namespace

TEST(SecretScan, FindsEveryFormAndNamesFileAndLineWithTheSecretMasked)
{
    ZUVO_REQUIRE_SANDBOX();
    zuvotest::registerSecret("planted password", kSecret);
    const QString log = kLogDir + "/zuvo_planted.log";
    const QString packets = zuvotest::simDir() + "/log/planted.log";
    const QString page = "/var/tmp/planted.json";
    zuvotest::writeFile(log, "one\ntwo " + kSecret + " two\nthree\n");
    zuvotest::writeFile(packets, "a\nb\ndata=00" + kSecret.toHex() + "\nd " +
                                     kSecret.toHex().toUpper() + "\n");
    // Base64 of the secret after one and two other bytes: its own characters differ by shift.
    zuvotest::writeFile(page, "{\"a\":\"" + ("x" + kSecret).toBase64() + "\",\n\"b\":\"" +
                                  ("xy" + kSecret + "z").toBase64() + "\"}\n" + kSecret.toBase64() +
                                  "\n");
    zuvotest::recordConsole("planted output", "fine\nstill fine\n" + kSecret + "\n");

    const QList<SecretHit> hits = zuvotest::scanForSecrets();
    EXPECT_EQ(hitLines(hits),
              QStringList({"/opt/zuvo/tmp/zuvo_planted.log:2 text", packets + ":3 hex",
                           packets + ":4 HEX", "/var/tmp/planted.json:1 base64",
                           "/var/tmp/planted.json:2 base64", "/var/tmp/planted.json:3 base64",
                           "console: planted output:3 text"}))
        << hitLines(hits).join('\n').toStdString();
    for (const SecretHit& h : hits) {
        const QString text = zuvotest::describe(h);
        EXPECT_FALSE(text.toUtf8().contains(kSecret)) << text.toStdString();
        EXPECT_TRUE(text.contains("planted password (************)")) << text.toStdString();
    }
    for (const QString& f : {log, packets, page})
        QFile::remove(f);
    zuvotest::clearSecretScan();
}

TEST(SecretScan, SkipsTheSecretsOwnFilesAndTheStandInsCarriersOnly)
{
    ZUVO_REQUIRE_SANDBOX();
    const QByteArray uri = "https://op:" + kSecret + "@depot.example/baseline.iso";
    const QString own = kVitalDir + "/own.key";
    zuvotest::registerSecret("planted password", kSecret, {own});
    const struct {
        QString path;
        QByteArray content;
        bool hit;
    } cases[] = {
        {own, kSecret, false},
        // The settings page and the virtual-media device as the stand-in keeps them.
        {zuvotest::simDir() + "/vexa/pages.log",
         "/redfish/v1/x {\"UriBaseline\":\"" + uri + "\",\"Other\":1}\n", false},
        {zuvotest::simDir() + "/vexa/pages.log", "/redfish/v1/y {\"Image\": \"" + uri + "\"}\n",
         false},
        // A clear channel's packet log holds the request in hex.
        {zuvotest::simDir() + "/vexa/packets.log",
         "node=1 in " + QByteArray("PATCH / {\"Image\":\"" + uri + "\"}").toHex() + "\n", false},
        // The same secret beside the carriers is a hit.
        {zuvotest::simDir() + "/vexa/pages.log", "/redfish/v1/z {\"Uri\":\"" + uri + "\"}\n", true},
        {zuvotest::simDir() + "/vexa/packets.log",
         "node=1 in " + QByteArray("{\"Password\":\"" + kSecret + "\"}").toHex() + "\n", true},
        // The carriers are exempt at the stand-in only: the agent's copy of the page is a hit.
        {kVitalDir + "/CZUVOSettingsData.json", "{\"UriBaseline\":\"" + uri + "\"}\n", true},
    };
    for (const auto& c : cases) {
        zuvotest::writeFile(c.path, c.content);
        EXPECT_EQ(zuvotest::scanForSecrets().size(), c.hit ? 1 : 0)
            << c.path.toStdString() << ": " << c.content.constData();
        QFile::remove(c.path);
    }
}

// The keys of the agent's stored secrets, made by storing controller credentials: each is
// found once copied out of its file, the session key also in its raw bytes.
TEST(SecretScan, FindsTheAgentsStoredKeysOutsideTheirFiles)
{
    VexaSim sim;
    START_E2E_WITH(sim, highSecurityProfile());
    const RunResult r = runAgent({"-set", "VEXAUSERNAME=zuvo", "VEXAPASSWORD=zuvo-pass"});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    secrets::registerStoredKeys();

    const QByteArray wrapped = zuvotest::readFile(secrets::kKeyFile).trimmed();
    const QByteArray passphrase = jsonObject(zuvotest::readFile(secrets::kRecordFile))
                                      .value("passphrase")
                                      .toString()
                                      .toUtf8();
    CCryptoInterfaceLinux crypto;
    QString key;
    ASSERT_EQ(CGlobal::loadOpenSslLibrary(), 0);
    ASSERT_EQ(crypto.importKey(CCryptoInterface::PassphraseKey, passphrase, false), 0);
    ASSERT_EQ(crypto.importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    ASSERT_EQ(crypto.exportKey(CCryptoInterface::SessionKey, key, false), 0);
    const QByteArray digits = secrets::keyDigits(key);
    ASSERT_FALSE(digits.isEmpty());

    const QString copy = kLogDir + "/zuvo_copied.log";
    const struct {
        QByteArray planted;
        QString named;
    } cases[] = {
        {wrapped, "wrapped stored-secrets key"},
        {passphrase, "stored-secrets pass phrase"},
        {digits, "stored-secrets key"},
        {QByteArray::fromHex(digits).toBase64(), "stored-secrets key bytes"},
    };
    for (const auto& c : cases) {
        zuvotest::writeFile(copy, "x\n" + c.planted + "\n");
        QStringList named;
        for (const SecretHit& h : zuvotest::scanForSecrets())
            named << h.where + ":" + QString::number(h.line) + " " + h.secret.section(" (", 0, 0);
        EXPECT_TRUE(named.contains(copy + ":2 " + c.named)) << named.join('\n').toStdString();
        QFile::remove(copy);
    }
}

// Logs its password on purpose: the console through the run helper, syslog through the
// system's logger. Run only by the next test, which expects it to fail.
TEST(SecretScan, DISABLED_LogsItsPasswordOnPurpose)
{
    ZUVO_REQUIRE_SANDBOX();
    const QString password = "VEXAPASSWORD=" + QString::fromLatin1(kSecret);
    EXPECT_EQ(zuvotest::run("/bin/echo", {password}).exitCode, 0);
    EXPECT_EQ(zuvotest::run("logger", {"-u", "/dev/log", password}).exitCode, 0);
    ASSERT_TRUE(zuvotest::waitFor(
        [] { return !zuvotest::syslogRecords().filter(QString::fromLatin1(kSecret)).isEmpty(); }));
}

TEST(SecretScan, FailsATestThatLogsItsPasswordOnPurpose)
{
    ZUVO_REQUIRE_SANDBOX();
    const zuvotest::RunResult r =
        zuvotest::run(QCoreApplication::applicationFilePath(),
                      {"--gtest_also_run_disabled_tests",
                       "--gtest_filter=SecretScan.DISABLED_LogsItsPasswordOnPurpose"});
    const QString out = QString::fromUtf8(r.out);
    EXPECT_EQ(r.exitCode, 1) << out.toStdString();
    EXPECT_TRUE(out.contains("[  FAILED  ] SecretScan.DISABLED_LogsItsPasswordOnPurpose"))
        << out.toStdString();
    EXPECT_TRUE(out.contains("console: run 1 of echo (stdout):1: password argument "
                             "(************) as text"))
        << out.toStdString();
    EXPECT_TRUE(out.contains(zuvotest::simDir() + "/log/syslog.log:"));
    EXPECT_FALSE(r.out.contains(kSecret)) << out.toStdString();
    // What it logged stays in this sandbox: this test's own scan would find it again.
    QFile::remove(zuvotest::simDir() + "/log/syslog.log");
}
