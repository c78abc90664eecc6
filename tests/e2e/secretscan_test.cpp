// The secret scan every end-to-end test ends with: a secret found as text, hex or base64 at
// any alignment, in a file or a recorded output, is named by file and line with the secret
// masked; its own files and the stand-in's two carriers of the baseline URI are not hits; and a
// test that logs its password fails.
#include "e2etestsupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <gtest/gtest.h>

using namespace e2etest;
using zuvotest::SecretHit;

namespace
{

const QByteArray kSecret = "Planted-Pw-42";

// Shown by a program that forwards its output to the test's.
bool forwardEcho(const QString& text)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start("/bin/echo", {text});
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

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
    // Where the controller client library's debug log goes unless told otherwise.
    const QString libraryLog = "/tmp/server.debug.log";
    zuvotest::writeFile(log, "one\ntwo " + kSecret + " two\nthree\n");
    zuvotest::writeFile(libraryLog, "WZE: Vexa::BLOB::Write: " + kSecret + "\n");
    zuvotest::writeFile(packets, "a\nb\ndata=00" + kSecret.toHex() + "\nd " +
                                     kSecret.toHex().toUpper() + "\n");
    // Base64 of the secret after one and two other bytes: its own characters differ by shift.
    zuvotest::writeFile(page, "{\"a\":\"" + ("x" + kSecret).toBase64() + "\",\n\"b\":\"" +
                                  ("xy" + kSecret + "z").toBase64() + "\"}\n" + kSecret.toBase64() +
                                  "\n");
    zuvotest::recordConsole("planted output", "fine\nstill fine\n" + kSecret + "\n");
    // A secret of its own: this program's output is kept for the scans of the tests after it.
    const QByteArray forwarded = "Forwarded-Pw-7";
    zuvotest::registerSecret("forwarded password", forwarded);
    ASSERT_TRUE(forwardEcho("shown " + forwarded));
    zuvotest::settleOwnConsole();

    QList<SecretHit> hits = zuvotest::scanForSecrets();
    int shown = 0;
    for (int i = hits.size() - 1; i >= 0; --i) {
        if (hits[i].secret.startsWith("forwarded password")) {
            EXPECT_EQ(hits[i].where, zuvotest::ownConsolePath());
            EXPECT_EQ(hits[i].form, "text");
            ++shown;
            hits.removeAt(i);
        }
    }
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(hitLines(hits),
              QStringList({"/opt/zuvo/tmp/zuvo_planted.log:2 text", packets + ":3 hex",
                           packets + ":4 HEX", "/tmp/server.debug.log:1 text",
                           "/var/tmp/planted.json:1 base64", "/var/tmp/planted.json:2 base64",
                           "/var/tmp/planted.json:3 base64", "console: planted output:3 text"}))
        << hitLines(hits).join('\n').toStdString();
    for (const SecretHit& h : hits) {
        const QString text = zuvotest::describe(h);
        EXPECT_FALSE(text.toUtf8().contains(kSecret)) << text.toStdString();
        EXPECT_TRUE(text.contains("planted password (************)")) << text.toStdString();
    }
    for (const QString& f : {log, packets, page, libraryLog})
        QFile::remove(f);
    zuvotest::clearSecretScan();
}

TEST(SecretScan, SkipsTheSecretsOwnPlacesOnly)
{
    ZUVO_REQUIRE_SANDBOX();
    const QByteArray uri = "https://op:" + kSecret + "@depot.example/baseline.iso";
    const QString own = kVitalDir + "/own.key";
    zuvotest::registerSecret("planted password", kSecret, {own});
    secrets::registerStoredUri();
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
        // The carriers are exempt at the controller's stand-in only.
        {zuvotest::simDir() + "/log/syslog.log", "zuvo: {\"UriBaseline\":\"" + uri + "\"}\n", true},
        {kLogDir + "/zuvo_1.log", "PATCH {\"Image\":\"" + uri + "\"}\n", true},
        // The agent's copy of the settings page keeps the URI as set, in its UriBaseline only.
        {kVitalDir + "/CZUVOSettingsData.json", "{\"UriBaseline\":\"" + uri + "\"}\n", false},
        {kVitalDir + "/CZUVOSettingsData.json",
         "{\"UriBaseline\":\"None\",\"MessageArgs\":[\"" + uri + "\"]}\n", true},
    };
    for (const auto& c : cases) {
        zuvotest::writeFile(c.path, c.content);
        EXPECT_EQ(zuvotest::scanForSecrets().size(), c.hit ? 1 : 0)
            << c.path.toStdString() << ": " << c.content.constData();
        QFile::remove(c.path);
    }
}

// A URI's password as operators type it, from the command line: registered whole and found in
// one piece, across the log's wrapped lines (a slice's blanks trimmed), in a process's command
// line and environment while it runs; the stand-in's session tokens count as well.
TEST(SecretScan, FindsUriPasswordsWrappedSampledAndSessionTokens)
{
    ZUVO_REQUIRE_SANDBOX();
    const QByteArray password = "Qv/8?k#m@n:p q";
    zuvotest::registerArgumentSecrets({"-set", "BASELINEURI=https://op:" + password + "@depot/b"});
    const QString log = kLogDir + "/zuvo_wrapped.log";
    zuvotest::writeFile(log, "[INFO] :: uri https://op:Qv/8?k#m@n:p\nq@depot/b\nother\n");
    const QString page = "/var/tmp/whole.json";
    zuvotest::writeFile(page, "{\"x\":\"" + password + "\"}\n");
    QStringList found = hitLines(zuvotest::scanForSecrets());
    EXPECT_EQ(found, QStringList({log + ":1 text", page + ":1 text"}))
        << found.join('\n').toStdString();
    QFile::remove(log);
    QFile::remove(page);

    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HELD", QString::fromLatin1(password));
    holder.setProcessEnvironment(env);
    holder.start("/bin/sh", {"-c", "read x", "sh", QString::fromLatin1(password)});
    ASSERT_TRUE(holder.waitForStarted(10000));
    const QString pid = QString::number(holder.processId());
    zuvotest::sampleProcesses(holder.processId(), "a holder");
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));
    found = hitLines(zuvotest::scanForSecrets());
    EXPECT_EQ(found, QStringList({"console: cmdline of process " + pid + " (a holder):1 text",
                                  "console: environ of process " + pid + " (a holder):1 text"}))
        << found.join('\n').toStdString();
    zuvotest::clearSecretScan();

    // A token the stand-in handed out: its own list and the request texts it kept are no hits.
    const QByteArray token = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const QString tokens = VexaSim::stateDir() + "/session-tokens";
    const QString kept = VexaSim::stateDir() + "/rest/0001.http";
    zuvotest::writeFile(tokens, token + "\n");
    zuvotest::writeFile(kept, "GET / HTTP/1.1\r\nX-Auth-Token: " + token + "\r\n\r\n");
    zuvotest::writeFile(log, "[INFO] :: X-Auth-Token: " + token + "\n");
    zuvotest::registerSecret("planted password", kSecret);
    found = hitLines(zuvotest::scanForSecrets());
    EXPECT_EQ(found, QStringList({log + ":1 text"})) << found.join('\n').toStdString();
    for (const QString& f : {tokens, kept, log})
        QFile::remove(f);
    zuvotest::clearSecretScan();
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

// Logs its password on purpose: the console through the run helper and through a program
// forwarding its output, syslog through the system's logger. Run only by the next test, which
// expects it to fail.
TEST(SecretScan, DISABLED_LogsItsPasswordOnPurpose)
{
    ZUVO_REQUIRE_SANDBOX();
    const QString password = "VEXAPASSWORD=" + QString::fromLatin1(kSecret);
    EXPECT_EQ(zuvotest::run("/bin/echo", {password}).exitCode, 0);
    EXPECT_TRUE(forwardEcho(password));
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
    EXPECT_TRUE(out.contains(zuvotest::simDir() + "/log/syslog.log:")) << out.toStdString();
    EXPECT_TRUE(out.contains(zuvotest::ownConsolePath() + ":")) << out.toStdString();
    // The output holds the forwarded password itself; the reports of the hits do not.
    const QStringList reports = out.split('\n').filter("a secret left where it does not belong");
    EXPECT_GE(reports.size(), 3) << out.toStdString();
    for (const QString& line : reports)
        EXPECT_FALSE(line.contains(QString::fromLatin1(kSecret))) << line.toStdString();
    // What it logged stays in this sandbox: this test's own scan would find it again.
    QFile::remove(zuvotest::simDir() + "/log/syslog.log");
}
